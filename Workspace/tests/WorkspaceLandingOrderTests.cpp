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
  ASSERT_EQ(RunForResult(workspace, std::make_shared<RequestRefreshWorkspace>())->Code, ResultCode::Ok);
  auto sync = std::make_shared<RequestSyncToRevision>();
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
  auto longSubmit = std::make_shared<RequestSubmitWorkspaceCL>();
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

// A long upload (held after its first block for as long as the test likes, as a large file over a
// slow link would take minutes) does not hide the change lists landing after it: each of three
// later submits reaches Carol with the one refresh and sync she makes right after it landed; the
// long one reaches her once it lands. A reader that pages the old way (without a settled point)
// still sees only the change lists below the upload, so that it never skips it.
TEST_F(SubmitTest, ChangeListsLandingAboveALongUploadReachReadersAtOnce) {
  server_.CreateUser("carol", kCarolPass);
  FailpointRemover remover;
  LiveWorkspace alice(server_, "alice", kAlicePass);
  LiveWorkspace bobby(server_, "bobby", kBobbyPass);
  LiveWorkspace carol(server_, "carol", kCarolPass);
  ASSERT_TRUE(alice.Ready() && bobby.Ready() && carol.Ready());
  UseDefaultFileServer(alice);
  UseDefaultFileServer(bobby);
  UseDefaultFileServer(carol);

  const std::string large = Pattern(11u << 20, 9);  // two blocks: the hold comes after the first
  const std::uint64_t longCL = AddFiles(alice, {{"/long/big.bin", large}}, "long upload");
  ASSERT_TRUE(WorkspaceFailpoints::Install("hold:push-after-block-sent"));
  auto longSubmit = std::make_shared<RequestSubmitWorkspaceCL>();
  longSubmit->ChangeList = alice->GetWorkspaceCL(longCL)->CloneMe();
  longSubmit->Description = "long upload";
  alice->AddRequest(longSubmit);
  ASSERT_TRUE(WaitUntil([] { return WorkspaceFailpoints::Holding(); }, 60s));

  std::vector<std::uint64_t> later;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    const std::string path = "/later/" + std::to_string(round) + ".txt";
    const std::string text = "landed " + std::to_string(round) + "\n";
    const std::uint64_t id = AddFiles(bobby, {{path, text}}, "later");
    const auto landed = SubmitChangeList(bobby, id, "later " + std::to_string(round));
    ASSERT_EQ(landed->Code, ResultCode::Ok) << landed->ToString();
    later.push_back(AssignedId(landed));
    SyncToNewest(*carol);
    EXPECT_EQ(ReadBytes(carol.Folder() / path.substr(1)), text) << "the change list that landed";
    EXPECT_FALSE(fs::exists(carol.Folder() / "long/big.bin"));
  }
  {
    // The old way of paging: nothing above the upload still running.
    auto admin = server_.Admin();
    const RequestChangeListsResult page = admin->RequestChangeLists("Game", "main", 0);
    ASSERT_EQ(page.Code, ResultCode::Ok);
    EXPECT_TRUE(page.ChangeLists.value_or(ChangeListArray()).empty());
    EXPECT_EQ(page.HigherCLID, 0);
  }

  WorkspaceFailpoints::LetGo();
  ASSERT_TRUE(WaitUntil([&] { return longSubmit->Completed(); }, 120s));
  ASSERT_EQ(longSubmit->Result()->Code, ResultCode::Ok) << longSubmit->Result()->ToString();
  ASSERT_LT(AssignedId(longSubmit->Result()), later.front()) << "the long upload took the lower id";
  SyncToNewest(*carol);
  EXPECT_TRUE(ReadBytes(carol.Folder() / "long/big.bin") == large) << "the long upload's file";
  for (int round = 1; round <= 3; ++round)
    EXPECT_EQ(ReadBytes(carol.Folder() / ("later/" + std::to_string(round) + ".txt")),
              "landed " + std::to_string(round) + "\n");
  const RepositoryLinkDesc& link = carol->Model().CopyListOfRepositoryLinks().front()->Description();
  EXPECT_EQ(link.MostRecentCLID, later.back());
  EXPECT_EQ(link.Settled(), later.back()) << "settled once the long upload landed";

  // Carol started again from what she saved: every change list once, each file's history in order.
  carol->Shutdown();
  const auto again = StartWorkspace(carol.Name(), carol.Folder(), "carol", kCarolPass);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Model().CopyListOfRepositoryLinks().front()->Description().Settled(), later.back());
  for (std::uint64_t id : later) EXPECT_TRUE(again->SubmittedChangeLists().Get(id)) << id;
  EXPECT_TRUE(again->SubmittedChangeLists().Get(AssignedId(longSubmit->Result())));
}

}  // namespace
}  // namespace tavrin::workspacetest
