// Change lists that land out of id order: a submission takes its id when it starts and its change
// list lands when its upload ends, so a long upload lands after shorter submissions with higher
// ids. Every workspace still receives every change list, whenever it refreshes.
#include <memory>

#include "Workspace/WorkspaceFailpoints.h"
#include "Workspace/tests/SubmitTestSupport.h"

namespace tavrin::workspacetest {
namespace {

constexpr const char* kCarolPass = "Carol.Pass-1";

// Removes the failpoint a test installed in this process; made before the workspaces, so that it
// acts once they are gone.
struct FailpointRemover {
  ~FailpointRemover() { WorkspaceFailpoints::Install(""); }
};

// Refreshes the workspace and syncs all of it to the newest change list it knows.
void SyncToNewest(Workspace& workspace) {
  ASSERT_EQ(RunForResult(workspace, std::make_shared<Workspace::RequestRefreshWorkspace>())->Code, ResultCode::Ok);
  auto sync = std::make_shared<Workspace::RequestSyncToRevision>();
  sync->DirectoryWUIDs = {0};
  sync->ChangeListId = workspace.Settings().MostRecentCLID;
  const auto synced = RunForResult(workspace, sync);
  ASSERT_EQ(synced->Code, ResultCode::Ok) << synced->ToString();
}

std::uint64_t AssignedId(const std::shared_ptr<const TavrinResult>& result) {
  const auto submitted = std::dynamic_pointer_cast<const SubmitFileOpsResult>(result);
  return submitted ? submitted->AssignedId : 0;
}

// Alice's long upload takes its id first and is held after its first block; Bobby's small submit
// takes the next id and lands; Carol syncs in between, then again once Alice's change list landed:
// she gets both files. A workspace made after both landings gets both with one sync as well.
TEST_F(SubmitTest, AChangeListLandingBelowANewerOneReachesEveryWorkspace) {
  server_.CreateUser("carol", kCarolPass);
  FailpointRemover remover;
  LiveWorkspace alice(server_, "alice", kAlicePass);
  LiveWorkspace bobby(server_, "bobby", kBobbyPass);
  LiveWorkspace carol(server_, "carol", kCarolPass);
  ASSERT_TRUE(alice.Ready() && bobby.Ready() && carol.Ready());
  UseDefaultFileServer(alice);
  UseDefaultFileServer(bobby);
  UseDefaultFileServer(carol);
  const std::uint64_t seed = AddFiles(bobby, {{"/seed.txt", "history before\n"}}, "seed");
  ASSERT_EQ(SubmitChangeList(bobby, seed, "seed")->Code, ResultCode::Ok);

  const std::string large = Pattern(11u << 20, 5);  // two blocks: the hold comes after the first
  const std::uint64_t longCL = AddFiles(alice, {{"/long/big.bin", large}}, "long upload");
  const std::uint64_t shortCL = AddFiles(bobby, {{"/short/small.txt", "small\n"}}, "short");
  ASSERT_TRUE(WorkspaceFailpoints::Install("hold:push-after-block-sent"));
  auto longSubmit = std::make_shared<Workspace::RequestSubmitWorkspaceCL>();
  longSubmit->ChangeList = alice->GetWorkspaceCL(longCL)->CloneMe();
  longSubmit->Description = "long upload";
  alice->AddRequest(longSubmit);
  ASSERT_TRUE(WaitUntil([] { return WorkspaceFailpoints::Holding(); }, 60s));

  const auto shortResult = SubmitChangeList(bobby, shortCL, "short");
  ASSERT_EQ(shortResult->Code, ResultCode::Ok) << shortResult->ToString();
  SyncToNewest(*carol);
  EXPECT_EQ(ReadBytes(carol.Folder() / "seed.txt"), "history before\n");

  WorkspaceFailpoints::LetGo();
  ASSERT_TRUE(WaitUntil([&] { return longSubmit->Completed(); }, 120s));
  ASSERT_EQ(longSubmit->Result()->Code, ResultCode::Ok) << longSubmit->Result()->ToString();
  ASSERT_LT(AssignedId(longSubmit->Result()), AssignedId(shortResult)) << "the long upload took the lower id";

  SyncToNewest(*carol);
  EXPECT_TRUE(ReadBytes(carol.Folder() / "long/big.bin") == large) << "the long upload's file";
  EXPECT_EQ(ReadBytes(carol.Folder() / "short/small.txt"), "small\n");

  LiveWorkspace later(server_, "carol", kCarolPass);
  ASSERT_TRUE(later.Ready());
  UseDefaultFileServer(later);
  SyncToNewest(*later);
  EXPECT_TRUE(ReadBytes(later.Folder() / "long/big.bin") == large) << "the long upload's file";
  EXPECT_EQ(ReadBytes(later.Folder() / "short/small.txt"), "small\n");
}

}  // namespace
}  // namespace tavrin::workspacetest
