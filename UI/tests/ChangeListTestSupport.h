#pragma once
// Support for the tests of the change-list views: a hosted server on which alice may write the
// repository "Game", a workspace of hers (held as the views hold one) that reaches the default file
// server, and the requests that make history: files added and submitted, files edited and
// submitted, a workspace change list, stashes. Requests are run to completion while the test
// waits; the views' own requests are followed through their windows.
#include <QAbstractItemView>
#include <QPushButton>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport/WorkspaceSubmit.h"
#include "UI/tests/UITestSupport.h"

namespace tavrin::uitest {

using workspacetest::kAlicePass;

class LiveChangeListTest : public UITest {
 protected:
  void SetUp() override {
    UITest::SetUp();
    server_.Start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(WaitFor([&] { return server_.FileServer() != nullptr; }, 30000));
    ASSERT_TRUE(
        WaitFor([&] { return server_.Server().FileServers().GetFSConnectionByName("FS-DEFAULT") != nullptr; }, 30000));
    server_.CreateUser("alice", kAlicePass);
    ASSERT_EQ(server_.Admin()->SetRepositoryAccess("Writers", "Game", AccessLevel::Write, false).Code, ResultCode::Ok);
    folder_ = MakeTempDir("ui-changelists");
    workspace_ = std::make_shared<Workspace>();
    WorkspaceDesc settings = workspacetest::MakeSettings(workspacetest::UniqueName("cl"), folder_);
    settings.Username = "alice";
    ASSERT_TRUE(workspace_->Initialize(settings, server_.Params("alice", kAlicePass)).Succeeded());
    ASSERT_TRUE(WaitFor([&] { return workspace_->IsStartupDone() && workspace_->LoginState() == 2; }, 60000));
    WorkspaceDesc::PreferredEndpoint primary;
    primary.FSName = "FS-DEFAULT";
    primary.Endpoint = "127.0.0.1:" + std::to_string(server_.FileServer()->ListeningPort());
    ASSERT_TRUE(workspace_->SetFSPreferredEndpoints(primary, std::nullopt));
    ASSERT_TRUE(WaitFor(
        [&] {
          for (const auto& link : workspace_->Model().CopyListOfRepositoryLinks())
            if (!link->Session().branchInfo.has_value()) return false;
          return true;
        },
        60000));
  }
  void TearDown() override {
    // Windows first: they may still hold the workspace.
    UITest::TearDown();
    workspace_->Shutdown();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  std::shared_ptr<const TavrinResult> Run(const std::shared_ptr<Request>& request) {
    workspace_->AddRequest(request);
    if (!WaitFor([&] { return request->Completed(); }, 120000))
      return std::make_shared<TavrinResult>(ResultCode::Timeout);
    const auto result = request->Result();
    return result ? result : std::make_shared<TavrinResult>(ResultCode::Ok);
  }

  // Waits until every request queued on the workspace so far has run and what their completions
  // posted to the user-interface thread has run too.
  bool OnWorkerDone() {
    auto barrier =
        std::make_shared<RequestInvoke>([](Workspace&) -> std::shared_ptr<const TavrinResult> { return nullptr; });
    workspace_->AddRequest(barrier);
    if (!WaitFor([&] { return barrier->Completed(); }, 60000)) return false;
    return RunPostedCalls();
  }

  // Writes the files, reconciles and marks them for add in a new workspace change list; its id.
  std::uint64_t AddFiles(const std::vector<std::pair<std::string, std::string>>& files,
                         const std::string& description) {
    std::vector<std::string> paths;
    for (const auto& [path, content] : files) {
      workspacetest::WriteFile(folder_ / path.substr(1), content);
      paths.push_back(path);
    }
    EXPECT_EQ(Run(std::make_shared<RequestReconcileDirectory>(workspace_->WorkspacePath(), true, false))->Code,
              ResultCode::Ok);
    auto mark = std::make_shared<RequestMarkForAdd>();
    mark->FileWUIDs = workspacetest::WUIDs(paths);
    mark->Description = description;
    const auto marked = Run(mark);
    EXPECT_EQ(marked->Code, ResultCode::Ok) << marked->ToString();
    const auto changeList = workspace_->GetWorkspaceCLContainingFile(Utils::GenerateUID(paths.front()));
    return changeList ? changeList->Id : 0;
  }

  // Submits the workspace change list; the submitted change list as the workspace then holds it.
  std::shared_ptr<ChangeList> Submit(std::uint64_t workspaceChangeList, const std::string& description) {
    auto submit = std::make_shared<RequestSubmitWorkspaceCL>();
    submit->ChangeList = workspace_->GetWorkspaceCL(workspaceChangeList)->CloneMe();
    submit->Description = description;
    const auto submitted = Run(submit);
    EXPECT_EQ(submitted->Code, ResultCode::Ok) << submitted->ToString();
    EXPECT_EQ(Run(std::make_shared<RequestRefreshWorkspace>())->Code, ResultCode::Ok);
    const auto history = workspace_->GetChangeListHistoryForDirectory(0);
    return history.empty() ? nullptr : workspace_->GetChangeListById(history.back());
  }
  std::shared_ptr<ChangeList> SubmitNewFiles(const std::vector<std::pair<std::string, std::string>>& files,
                                             const std::string& description) {
    return Submit(AddFiles(files, description), description);
  }
  // Opens the file for edit, gives it the content and submits it.
  std::shared_ptr<ChangeList> SubmitEdit(const std::string& path, const std::string& content,
                                         const std::string& description) {
    auto edit = std::make_shared<RequestMarkForEdit>();
    edit->FileWUIDs = {Utils::GenerateUID(path)};
    edit->Description = description;
    EXPECT_EQ(Run(edit)->Code, ResultCode::Ok);
    workspacetest::WriteFile(folder_ / path.substr(1), content);
    const auto changeList = workspace_->GetWorkspaceCLContainingFile(Utils::GenerateUID(path));
    return changeList ? Submit(changeList->Id, description) : nullptr;
  }

  // A stash of the workspace change list, kept locally or on the server.
  std::shared_ptr<StashChangeList> Stash(std::uint64_t workspaceChangeList, bool local) {
    auto stash = std::make_shared<RequestStashChangeList>();
    stash->SourceChangeList = workspace_->GetWorkspaceCL(workspaceChangeList)->CloneMe();
    stash->Description = local ? "kept here" : "kept on the server";
    stash->Local = local;
    stash->TargetStashGUID = NewGuidString();
    const auto result = Run(stash);
    const auto* stored = dynamic_cast<const StashChangeListResult*>(result.get());
    EXPECT_TRUE(stored && stored->Code == ResultCode::Ok) << result->ToString();
    return stored ? stored->NewStashChangeList : nullptr;
  }

  workspacetest::LiveServer server_;
  fs::path folder_;
  std::shared_ptr<Workspace> workspace_;
};

// Clicks the middle of a row of a list (twice for a double click).
inline void ClickRow(QAbstractItemView* view, int row, bool twice = false, Qt::MouseButton button = Qt::LeftButton) {
  const QRect rect = view->visualRect(view->model()->index(row, 0));
  // A double click is a click, then the press that the system reports as the second of two.
  QTest::mouseClick(view->viewport(), button, {}, rect.center());
  if (twice) QTest::mouseDClick(view->viewport(), button, {}, rect.center());
}

}  // namespace tavrin::uitest
