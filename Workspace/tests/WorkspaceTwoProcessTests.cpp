// Two programs on one workspace: one holds it loaded all along (as the desktop client does), the
// other loads it for each command (the test host, as tavcli does). Each changes the workspace in
// turn (sync, add, submit, edit, revert); after every step both see what a fresh load of the
// workspace sees once reconciled: the revisions and states one saved are not lost to, or hidden
// from, the other.
#include "Workspace/model/WorkspaceModel.h"
#include "Workspace/ops/WorkspaceChangeLists.h"
#include "Workspace/store/RevisionSnapshot.h"
#include "Workspace/store/RevisionTables.h"
#include "Workspace/tests/SyncTestSupport.h"

namespace tavrin::workspacetest {
namespace {

constexpr const char* kTwinUser = "twin";
constexpr const char* kTwinPassword = "Twin.Pass-1";

// What a view of a file shows: its revision and the state bits the views list.
using View = std::map<std::string, std::pair<std::int32_t, std::int32_t>>;
constexpr std::int32_t kShown = kPresentOnWorkspace | kPresentOnDepot | kNewRevisionAvailable | kCheckedOut |
                                kModified | kMarkedForAdd | kMarkedForDelete | kDeletedAtHead | kHintModified |
                                kHintMissing | kHintExtra;

View ViewOf(Workspace& workspace) {
  View view;
  for (const auto& file : workspace.Model().CopyListOfWorkspaceFiles())
    if (file->Flags() & (kPresentOnWorkspace | kPresentOnDepot))
      view[file->Name()] = {workspace.Revisions().CurrentRevision(file->WUID()), file->Flags() & kShown};
  return view;
}

// What the revision tables hold of each file of the model, as a start-up read them.
using Tables = std::map<std::string, std::tuple<std::int32_t, std::int64_t, bool, bool>>;
Tables TablesOf(Workspace& workspace) {
  Tables tables;
  const RevisionTables& revisions = workspace.Revisions();
  for (const auto& file : workspace.Model().CopyListOfWorkspaceFiles())
    tables[file->Name()] = {revisions.CurrentRevision(file->WUID()), revisions.LastWriteTime(file->WUID()),
                            revisions.IsNotAtLatest(file->WUID()), revisions.IsDeletedAtHead(file->WUID())};
  return tables;
}

std::string Describe(const View& view) {
  std::string text;
  for (const auto& [path, state] : view) {
    char flags[16];
    std::snprintf(flags, sizeof flags, "%x", static_cast<unsigned>(state.second));
    text += path + " #" + std::to_string(state.first) + " flags 0x" + flags + "\n";
  }
  return text;
}

class WorkspaceTwoProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Start();
    ASSERT_FALSE(HasFatalFailure());
    server_.CreateUser(kTwinUser, kTwinPassword, true);
    ASSERT_TRUE(WaitUntil([&] { return server_.FileServer() != nullptr; }, 30s));
    depot_ = std::make_unique<DepotWriter>(server_);
    ASSERT_TRUE(depot_->Ready());
    held_ = std::make_unique<ReloadableWorkspace>(server_, kTwinUser, kTwinPassword);
    ASSERT_TRUE(held_->Start());
  }
  void TearDown() override {
    held_.reset();
    depot_.reset();
  }

  // The other program: one command of the test host on the held workspace.
  void Other(const std::vector<std::string>& command) {
    const auto run = held_->RunHost(command, "");
    ASSERT_EQ(run.exitCode, 0) << run.out;
  }

  // The held workspace does one unit of work (a reconcile, before any refresh: the revisions it
  // saves must not undo the other program's), then refreshes; a workspace loaded afresh on the same
  // files refreshes and reconciles; both show the same.
  void ExpectBothAgree(const std::string& step) {
    SCOPED_TRACE(step);
    held_->ReconcileAll();
    ASSERT_TRUE(RunRequest(**held_, std::make_shared<RequestRefreshWorkspace>()));
    const View held = ViewOf(**held_);

    auto settings = Utils::GetWorkspaceDescription<WorkspaceDesc>(held_->Name());
    ASSERT_TRUE(settings);
    // A start-up that takes the revision tables from their snapshot reads what one that rebuilds
    // them from their files reads.
    Tables fromSnapshot;
    {
      Workspace first;
      ASSERT_TRUE(first.Initialize(*settings, server_.Params(kTwinUser, kTwinPassword)).Succeeded());
      ASSERT_TRUE(WaitUntil([&] { return first.IsStartupDone() && first.LoginState() == 2; }, 60s));
      snapshotsUsed_ += first.Revisions().LoadedFromSnapshot() ? 1 : 0;
      fromSnapshot = TablesOf(first);
      first.Shutdown();
    }
    fs::remove(fs::path((*held_)->MetadataRoot()) / RevisionSnapshot::kFileName);

    Workspace fresh;
    ASSERT_TRUE(fresh.Initialize(*settings, server_.Params(kTwinUser, kTwinPassword)).Succeeded());
    ASSERT_TRUE(WaitUntil([&] { return fresh.IsStartupDone() && fresh.LoginState() == 2; }, 60s));
    EXPECT_FALSE(fresh.Revisions().LoadedFromSnapshot());
    EXPECT_EQ(TablesOf(fresh), fromSnapshot);
    ASSERT_TRUE(RunRequest(fresh, std::make_shared<RequestRefreshWorkspace>()));
    ASSERT_TRUE(RunRequest(fresh, std::make_shared<RequestReconcileDirectory>(fresh.WorkspacePath(), true, false)));
    const View loaded = ViewOf(fresh);
    fresh.Shutdown();
    EXPECT_EQ(held, loaded) << "held:\n" << Describe(held) << "loaded afresh:\n" << Describe(loaded);
    for (const auto& [path, state] : loaded)
      EXPECT_EQ(state.second & (kNewRevisionAvailable | kHintModified | kHintMissing), 0) << path << " in " << step;
  }

  std::shared_ptr<const TavrinResult> Held(const std::shared_ptr<Request>& request) {
    EXPECT_TRUE(RunRequest(**held_, request));
    return request->Result();
  }

  LiveServer server_;
  int snapshotsUsed_ = 0;
  std::unique_ptr<DepotWriter> depot_;
  std::unique_ptr<ReloadableWorkspace> held_;
};

TEST_F(WorkspaceTwoProcessTest, EachSeesWhatTheOtherSaved) {
  const fs::path folder = held_->Folder();
  depot_->Submit({{"/a.txt", "a one"}, {"/src/b.txt", "b one"}, {"/src/c.txt", "c one"}});

  Other({"refresh-sync"});
  EXPECT_EQ(ReadAll(folder / "a.txt"), "a one");
  ExpectBothAgree("the other program synced");

  const std::uint64_t second = depot_->Submit({{"/a.txt", "a two"}, {"/d.txt", "d one"}, {"/src/c.txt", std::nullopt}});
  ASSERT_TRUE(RunRequest(**held_, std::make_shared<RequestRefreshWorkspace>()));
  EXPECT_EQ(held_->Sync(second), ResultCode::Ok);
  ExpectBothAgree("the held workspace synced");

  Other({"refresh-sync"});
  ExpectBothAgree("the other program synced to what it already had");

  WriteFile(folder / "src" / "e.txt", "e new");
  Other({"mark", "add", "/src/e.txt"});
  ExpectBothAgree("the other program marked a file for add");

  auto submit = std::make_shared<RequestSubmitWorkspaceCL>();
  submit->ChangeList = (*held_)->ChangeLists().GetWorkspaceCL(0)->CloneMe();
  submit->Description = "the other program's add";
  const auto submitted = Held(submit);
  ASSERT_TRUE(submitted && submitted->Succeeded()) << (submitted ? submitted->ToString() : "no result");
  ExpectBothAgree("the held workspace submitted it");

  WriteFile(folder / "a.txt", "a edited");
  Other({"mark", "edit", "/a.txt"});
  ExpectBothAgree("the other program marked an edit");
  Other({"revert", "/a.txt"});
  EXPECT_EQ(ReadAll(folder / "a.txt"), "a two");
  ExpectBothAgree("the other program reverted it");

  depot_->Submit({{"/src/b.txt", "b two"}, {"/d.txt", std::nullopt}});
  Other({"refresh-sync"});
  EXPECT_FALSE(fs::exists(folder / "d.txt"));
  EXPECT_EQ(ReadAll(folder / "src" / "b.txt"), "b two");
  ExpectBothAgree("the other program synced a delete");
  EXPECT_EQ(held_->RevisionOf("/src/b.txt"), 2);
  EXPECT_GT(snapshotsUsed_, 0) << "no start-up took the revision tables from their snapshot";
}

}  // namespace
}  // namespace tavrin::workspacetest
