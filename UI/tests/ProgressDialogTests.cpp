// The progress dialogs: what they show of a request, how they close and report, cancel; on
// requests driven by the test and on a real workspace sync against a hosted server.
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "Common/text/Text.h"
#include "TestSupport/WorkspaceSync.h"
#include "UI/Localization/ResultMessageResolver.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/ProcessingRequest.h"
#include "UI/tests/UITestSupport.h"
#include "Workspace/WorkspaceFailpoints.h"

namespace tavrin::uitest {
namespace {

using namespace std::chrono_literals;

class ProgressDialogTest : public UITest {
 protected:
  static std::shared_ptr<Request> Running(const char* status) {
    auto request = std::make_shared<Request>(25, UserTextId::Workspace_Title_SyncToRevision);
    request->MarkInProgress();
    request->OverrideStatusMessage(true, std::string(status), std::string("details"));
    return request;
  }
  static QString Text(QWidget* dialog, const char* name) { return dialog->findChild<QLabel*>(name)->text(); }
};

TEST_F(ProgressDialogTest, FormatBytesUsesUnitsOf1024AndThreeDecimals) {
  const std::pair<std::uint64_t, const char*> cases[] = {{0, "0.000 B"},
                                                         {1023, "1023.000 B"},
                                                         {1536, "1.500 KB"},
                                                         {1048576, "1.000 MB"},
                                                         {1024ULL * 1024 * 1024 * 1024 * 1024, "1024.000 TB"}};
  for (const auto& [count, text] : cases) EXPECT_EQ(ProcessingRequest::FormatBytes(count), text) << count;
  ApplyCulture("fr-FR");
  EXPECT_EQ(ProcessingRequest::FormatBytes(1536), "1,500 KB");
}

TEST_F(ProgressDialogTest, ShowsTheRequestAndClosesSoonAfterItCompleted) {
  auto request = std::make_shared<Request>(25, UserTextId::Workspace_Title_SyncToRevision);
  auto* dialog = new ProcessingRequest();
  QPointer<ProcessingRequest> alive(dialog);
  dialog->Init(nullptr, request);
  dialog->ShowDialog();
  ASSERT_TRUE(WaitFor([&] { return Text(dialog, "StatusTB") == "Waiting for previous request to complete"; }));
  EXPECT_EQ(dialog->windowTitle(), QString::fromStdString(request->Title()));
  request->MarkInProgress();
  request->OverrideStatusMessage(true, std::string("Syncing"), std::string("a.txt"));
  request->Total = 0;  // counts as 1
  request->Current = 1;
  ASSERT_TRUE(WaitFor([&] { return Text(dialog, "StatusTB") == "Syncing"; }));
  EXPECT_EQ(Text(dialog, "tbAdditionalInfo"), "a.txt");
  EXPECT_EQ(Text(dialog, "tbBytesTransferred"), "");              // nothing transferred
  ASSERT_TRUE(WaitFor([&] { return dialog->BarValue() > 50; }));  // moving toward 100
  const auto completed = std::chrono::steady_clock::now();
  request->Complete();
  ASSERT_TRUE(WaitFor([&] { return alive.isNull(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - completed, 180ms);
}

TEST_F(ProgressDialogTest, CancelSetsTheFlagOnceAndClosingEarlyCancels) {
  auto request = Running("Working");
  auto* dialog = new ProcessingRequest();
  dialog->Init(nullptr, request);
  dialog->ShowDialog();
  auto* cancel = dialog->findChild<QPushButton*>("btnCancel");
  cancel->click();
  EXPECT_TRUE(request->Cancel);
  EXPECT_FALSE(cancel->isEnabled());
  request->Cancel = false;  // taken by the worker; the dialog must not set it a second time
  dialog->Cancel();
  // Refreshes after it: the dialog shows a new status.
  request->OverrideStatusMessage(true, std::string("Still working"), std::string("details"));
  ASSERT_TRUE(WaitFor([&] { return Text(dialog, "StatusTB") == "Still working"; }));
  EXPECT_FALSE(request->Cancel);
  EXPECT_TRUE(dialog->isVisible());  // it stays open until the request ends

  auto other = Running("Working");
  QPointer<ProcessingRequest> second(new ProcessingRequest());
  second->Init(nullptr, other);
  second->ShowDialog();
  second->close();
  EXPECT_TRUE(other->Cancel);
  ASSERT_TRUE(WaitFor([&] { return second.isNull(); }));
  dialog->close();
}

// The dialog follows a sub-request while it runs but stays with the request it was opened for:
// the submit's later failure is still reported.
TEST_F(ProgressDialogTest, ShowsTheInnerRequestButReportsTheOuterOne) {
  auto outer = Running("Submitting");
  auto inner = std::make_shared<Request>(6, UserTextId::Workspace_Title_SubmittingToServer);
  inner->MarkInProgress();
  inner->OverrideStatusMessage(true, std::string("Uploading"), std::string("big.bin"));
  outer->SetSubRequest(inner);
  QPointer<ProcessingRequest> dialog(new ProcessingRequest());
  dialog->Init(nullptr, outer);
  dialog->ShowDialog();
  ASSERT_TRUE(WaitFor([&] { return Text(dialog, "StatusTB") == "Uploading"; }));
  EXPECT_EQ(dialog->windowTitle(), QString::fromStdString(inner->Title()));
  inner->Complete();
  // The inner request is done; the outer still runs: the dialog stays, showing the outer.
  ASSERT_TRUE(WaitFor([&] { return Text(dialog, "StatusTB") == "Submitting"; }));
  // Refreshes after that one still find it open: it shows the outer request's new status.
  outer->OverrideStatusMessage(true, std::string("Still submitting"), std::string("details"));
  ASSERT_TRUE(WaitFor([&] { return dialog && Text(dialog, "StatusTB") == "Still submitting"; }));
  ASSERT_FALSE(dialog.isNull());
  outer->SetResult(std::make_shared<TavrinResult>(ResultCode::ConnectionLost));
  outer->Complete();
  ErrorMessage* failure = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (failure = FindTopLevel<ErrorMessage>()) != nullptr; }));
  EXPECT_EQ(failure->windowTitle(), "Failed");
  EXPECT_EQ(failure->findChild<QLabel*>("tbMessage")->text(),
            QString::fromStdString(Text::Get(UserTextId::Result_ConnectionLost)));
  failure->findChild<QPushButton*>("btnOk")->click();
  ASSERT_TRUE(WaitFor([&] { return dialog.isNull(); }));
}

TEST_F(ProgressDialogTest, TheCompactDialogClimbsTo99BeforeItCloses) {
  auto request = Running("Merging");
  request->Complete();
  QPointer<ProcessingRequestSmall> dialog(new ProcessingRequestSmall());
  dialog->Init(nullptr, request);
  const auto started = std::chrono::steady_clock::now();
  dialog->ShowDialog();
  ASSERT_TRUE(WaitFor([&] { return dialog.isNull(); }));
  // Fifteen 16 ms ticks at least.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
}

// ---- A real sync ----

using workspacetest::DepotWriter;
using workspacetest::LiveServer;
using workspacetest::ReloadableWorkspace;

constexpr const char* kUser = "syncer";
constexpr const char* kPassword = "Sync.Pass-1";

class ProgressOnSyncTest : public ProgressDialogTest {
 protected:
  void SetUp() override {
    ProgressDialogTest::SetUp();
    server_.Start();
    ASSERT_FALSE(HasFatalFailure());
    server_.CreateUser(kUser, kPassword, true);
    ASSERT_TRUE(workspacetest::WaitUntil([&] { return server_.FileServer() != nullptr; }, 30s));
    depot_ = std::make_unique<DepotWriter>(server_);
    ASSERT_TRUE(depot_->Ready());
  }
  void TearDown() override {
    depot_.reset();
    ProgressDialogTest::TearDown();
  }
  // Queues the sync with a dialog on it and records the bar while it runs; the dialog closes.
  // onSample runs after each sample.
  std::shared_ptr<RequestSyncToRevision> SyncUnderDialog(Workspace& workspace, std::uint64_t changeList,
                                                         std::vector<double>& bar,
                                                         std::function<void()> onSample = {}) {
    auto sync = std::make_shared<RequestSyncToRevision>();
    sync->DirectoryWUIDs = {0};
    sync->ChangeListId = changeList;
    workspace.AddRequest(sync);
    auto* dialog = new ProcessingRequest();
    QPointer<ProcessingRequest> alive(dialog);
    dialog->Init(nullptr, sync);
    dialog->ShowDialog();
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
      if (alive) bar.push_back(alive->BarValue());
      if (onSample) onSample();
    });
    sampler.start(5);
    EXPECT_TRUE(WaitFor([&] { return sync->Completed(); }, 120000));
    return sync;
  }
  LiveServer server_;
  std::unique_ptr<DepotWriter> depot_;
};

TEST_F(ProgressOnSyncTest, TheBarMovesWhileFilesArriveAndAFailureShowsItsText) {
  std::vector<DepotWriter::Change> changes;
  for (int i = 0; i < 6; ++i)
    changes.push_back({"/big" + std::to_string(i) + ".bin", std::string(3 << 20, char('a' + i))});
  const std::uint64_t first = depot_->Submit(changes);
  ASSERT_NE(first, 0u);
  // The pull holds once two of the six files arrived, until the bar was seen between the ends: on
  // a fast machine the whole sync would otherwise fit between two samples.
  ASSERT_TRUE(WorkspaceFailpoints::Install(std::string("hold:") +
                                           std::string(WorkspaceFailpoints::kPullAfterFileReplaced) + "#2"));
  ReloadableWorkspace ws(server_, kUser, kPassword);
  struct HoldRemover {  // lets a held pull go before the workspace shuts down
    ~HoldRemover() {
      WorkspaceFailpoints::LetGo();
      workspacetest::WaitUntil([] { return !WorkspaceFailpoints::Holding(); }, 30s);
      WorkspaceFailpoints::Install("");
    }
  } holdRemover;
  ASSERT_TRUE(ws.Start());
  depot_->Feed(*ws);

  std::vector<double> bar;
  auto sync = SyncUnderDialog(*ws, first, bar, [&] {
    if (WorkspaceFailpoints::Holding() && !bar.empty() && bar.back() > 0 && bar.back() < 100)
      WorkspaceFailpoints::LetGo();
  });
  ASSERT_TRUE(sync->Result());
  EXPECT_EQ(sync->Result()->Code, ResultCode::Ok);
  ASSERT_FALSE(bar.empty());
  EXPECT_TRUE(std::any_of(bar.begin(), bar.end(), [](double v) { return v > 0 && v < 100; }))
      << "the bar never stood between 0 and 100";
  ASSERT_TRUE(WaitFor([&] { return FindTopLevel<ProcessingRequest>() == nullptr; }));
  EXPECT_EQ(FindTopLevel<ErrorMessage>(), nullptr);  // a success reports nothing

  // A revision damaged on the file server: the sync fails and the dialog says why.
  const std::uint64_t second = depot_->Submit({{"/big0.bin", std::string("replaced")}});
  std::optional<fs::path> stored;
  for (const auto& entry : fs::recursive_directory_iterator(server_.Folder() / "fs"))
    if (entry.is_regular_file() && entry.path().filename() == "big0.bin,2") stored = entry.path();
  ASSERT_TRUE(stored);
  workspacetest::WriteFile(*stored, "REPLACED");
  depot_->Feed(*ws);
  bar.clear();
  auto failed = SyncUnderDialog(*ws, second, bar);
  ASSERT_TRUE(failed->Result());
  EXPECT_NE(failed->Result()->Code, ResultCode::Ok);
  ErrorMessage* failure = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (failure = FindTopLevel<ErrorMessage>()) != nullptr; }));
  EXPECT_EQ(failure->windowTitle(), "Failed");
  EXPECT_EQ(failure->findChild<QLabel*>("tbMessage")->text(),
            QString::fromStdString(ResultMessageResolver::GetMessage(failed->Result().get())));
  failure->findChild<QPushButton*>("btnOk")->click();
  ASSERT_TRUE(WaitFor([&] { return FindTopLevel<ProcessingRequest>() == nullptr; }));
}

TEST_F(ProgressOnSyncTest, CancelReachesTheRunningSync) {
  std::vector<DepotWriter::Change> changes;
  for (int i = 0; i < 12; ++i)
    changes.push_back({"/f" + std::to_string(i) + ".bin", std::string(2 << 20, char('k' + i))});
  const std::uint64_t first = depot_->Submit(changes);
  ReloadableWorkspace ws(server_, kUser, kPassword);
  ASSERT_TRUE(ws.Start());
  depot_->Feed(*ws);
  auto sync = std::make_shared<RequestSyncToRevision>();
  sync->DirectoryWUIDs = {0};
  sync->ChangeListId = first;
  ws->AddRequest(sync);
  QPointer<ProcessingRequest> dialog(new ProcessingRequest());
  dialog->Init(nullptr, sync);
  dialog->ShowDialog();
  ASSERT_TRUE(WaitFor([&] { return sync->InProgress(); }, 30000));
  dialog->findChild<QPushButton*>("btnCancel")->click();
  EXPECT_TRUE(sync->Cancel);
  ASSERT_TRUE(WaitFor([&] { return sync->Completed(); }, 120000));
  // The dialog closes through the normal path; what a cancelled sync reports is the sync's own.
  ASSERT_TRUE(WaitFor([&] {
    if (auto* failure = FindTopLevel<ErrorMessage>()) failure->close();
    return dialog.isNull();
  }));
}

}  // namespace
}  // namespace tavrin::uitest
