// What the desktop views read of the model from their own thread while the worker changes it: a
// file's name, revision count and revisions (one consistent snapshot with the workspace's current
// revision of it), and the greatest known change-list id below a bound. A reader thread plays the
// view while the worker receives change lists that add revisions and rename the file by letter
// case; the ThreadSanitizer build runs this program too (make tsan).
#include <atomic>
#include <limits>
#include <thread>

#include "TavrinSCM/NameComparison.h"
#include "Workspace/tests/WorkspaceTestSupport.h"

namespace tavrin::workspacetest {
namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new WorkspaceTestEnvironment);

std::shared_ptr<ChangeList> ChangeListOf(std::uint64_t id, const std::string& op, const std::string& file,
                                         std::uint32_t revision, const std::string& renamedTo = {}) {
  auto changeList = std::make_shared<ChangeList>();
  changeList->Id = id;
  changeList->R = "Game";
  changeList->B = "main";
  changeList->U = "bobby";
  changeList->D = "work";
  auto operation = std::make_shared<ChangeList::Operation>();
  operation->Op = op;
  operation->F = file;
  operation->RUID = Utils::GenerateUID(file);
  operation->R = revision;
  operation->FS = 1;
  operation->MD5 = revision;
  if (!renamedTo.empty()) {
    operation->MD = std::make_shared<ChangeList::MoveInformation>();
    operation->MD->File = renamedTo;
    operation->MD->UID = Utils::GenerateUID(renamedTo);
  }
  changeList->O->push_back(operation);
  return changeList;
}

class ConcurrentReadTest : public WorkspaceFixture {
 protected:
  // Receives the change lists and processes them as a refresh does.
  void Receive(const ChangeListArray& changeLists) {
    ASSERT_TRUE(OnWorker(*workspace_, [&](Workspace& w) {
      auto link = w.Model().CopyListOfRepositoryLinks().at(0);
      for (const auto& changeList : changeLists) w.SubmittedChangeLists().AddReceived(*link, changeList);
      w.Received().ProcessPending(*link, nullptr);
    }));
  }
};

TEST_F(ConcurrentReadTest, AViewReadsNamesAndRevisionsWhileTheWorkerReceivesChangeLists) {
  Start();
  Receive({ChangeListOf(1000, "add", "/src/a.txt", 1)});
  const std::uint64_t wuid = Utils::GenerateUID("/src/a.txt");
  const auto file = workspace_->Model().GetWorkspaceFileByWUID(wuid);
  ASSERT_TRUE(file);

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> faults{0};
  std::thread view([&] {
    std::int32_t lastCount = 0;
    while (!done.load()) {
      // What a command reads: the one snapshot its predicates and sources agree on.
      const WorkspaceFileState state = workspace_->GetFileRevisionState(*file);
      const auto& revisions = state.Revisions;
      const bool consistent = revisions.Count == static_cast<std::int32_t>(revisions.Operations.size()) &&
                              state.Current <= revisions.Count && revisions.Count >= lastCount &&
                              revisions.OperationAtRevision(revisions.Count) != nullptr &&
                              NameComparison::EqualsIgnoreCase(revisions.Name, "/src/a.txt");
      if (!consistent) ++faults;
      lastCount = revisions.Count;
      // What a row draws: the name, the own name and the count, each read on its own.
      if (!NameComparison::EqualsIgnoreCase(file->LockedFileName(), "a.txt") || file->RevisionCount() < lastCount)
        ++faults;
      if (workspace_->GetGreatestKnownChangeListIdNotAbove(std::numeric_limits<std::uint64_t>::max()) < 1000) ++faults;
      ++reads;
    }
  });

  // Revisions 2 to 60, every third an edit that renames the file by letter case.
  std::uint32_t revision = 1;
  for (int batch = 0; batch < 20; ++batch) {
    ChangeListArray changeLists;
    for (int i = 0; i < 3; ++i) {
      ++revision;
      const bool rename = i == 2;
      const std::string from = batch % 2 == 0 ? "/src/a.txt" : "/src/A.txt";
      const std::string to = batch % 2 == 0 ? "/src/A.txt" : "/src/a.txt";
      changeLists.push_back(ChangeListOf(1000 + revision, "edit", from, revision, rename ? to : std::string()));
    }
    Receive(changeLists);
  }
  // The reader has seen the model change under it.
  ASSERT_TRUE(WaitUntil([&] { return reads.load() > 100; }, 30s));
  done = true;
  view.join();

  EXPECT_EQ(faults.load(), 0);
  const auto state = workspace_->GetFileRevisionState(*file);
  EXPECT_EQ(state.Revisions.Count, 61);
  EXPECT_EQ(file->RevisionCount(), 61);
  EXPECT_EQ(state.Revisions.OperationAtRevision(61)->R, 61u);
  EXPECT_EQ(state.Revisions.OperationAtRevision(0), nullptr);
  EXPECT_EQ(state.Revisions.OperationAtRevision(62), nullptr);
  EXPECT_EQ(file->LockedName(), "/src/a.txt") << "twenty renames back and forth end where they began";
}

TEST_F(ConcurrentReadTest, GreatestKnownChangeListIdNotAbove) {
  Start();
  EXPECT_EQ(workspace_->GetGreatestKnownChangeListIdNotAbove(5000), 0u) << "nothing known";
  Receive({ChangeListOf(3, "add", "/a.txt", 1), ChangeListOf(1004, "edit", "/a.txt", 2),
           ChangeListOf(5000, "edit", "/a.txt", 3)});
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 0},       {2, 0},       {3, 3},       {1003, 3},
      {1004, 1004}, {4999, 1004}, {5000, 5000}, {std::numeric_limits<std::uint64_t>::max(), 5000},
  };
  for (const auto& [bound, expected] : cases)
    EXPECT_EQ(workspace_->GetGreatestKnownChangeListIdNotAbove(bound), expected) << "not above " << bound;
}

}  // namespace
}  // namespace tavrin::workspacetest
