// Received change lists processed into the workspace: file states against the disk, the folder
// history and the change-list tags (kept across a restart), the batches and the most recent Ids.
#include <set>
#include <span>

#include "Common/crypto/Md5.h"
#include "Common/text/Text.h"
#include "TestSupport/TestLog.h"
#include "Workspace/model/WorkspaceModel.h"
#include "Workspace/store/ReceivedChangeLists.h"
#include "Workspace/store/RepositoryChangeLists.h"
#include "Workspace/store/RevisionTables.h"
#include "Workspace/tests/WorkspaceTestSupport.h"

namespace tavrin::workspacetest {
namespace {

// Test shorthand for one operation. MakeReceivedChangeList derives the size and the hash from
// `content`, so a test states a revision's text once and can write the same text to disk to make
// the two match.
struct ReceivedOp {
  std::string op;
  std::string file;
  std::uint32_t revision;
  std::string content;  // the revision's bytes (empty for a delete)
};

// Hashes just the characters, without a terminating zero, so the result can equal the hash of a
// workspace file holding the same text. The file state tests depend on that match.
UInt128 Md5OfText(const std::string& text) {
  return Md5Of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Builds a change list in memory as if it had been received. Only the Id, the operations and the
// description vary. Each RUID comes from GenerateUID on the path, the same key RevisionOf and
// NotAtLatest look up.
std::shared_ptr<ChangeList> MakeReceivedChangeList(std::uint64_t id, const std::vector<ReceivedOp>& specs,
                                                   const std::string& description = "work") {
  auto changeList = std::make_shared<ChangeList>();
  changeList->Id = id;
  changeList->R = "Game";
  changeList->B = "main";
  changeList->U = "alice";
  changeList->D = description;
  for (const auto& spec : specs) {
    auto op = std::make_shared<ChangeList::Operation>();
    op->Op = spec.op;
    op->F = spec.file;
    op->RUID = Utils::GenerateUID(spec.file);
    op->R = spec.revision;
    op->FS = static_cast<std::int64_t>(spec.content.size());
    // The MD5 of an empty text is not zero, so a delete is given 0 explicitly instead of the hash
    // of its empty content.
    op->MD5 = spec.op == "delete" ? 0 : Md5OfText(spec.content);
    changeList->O->push_back(op);
  }
  return changeList;
}

// A change list of `count` operations (for batching only).
std::shared_ptr<ChangeList> ChangeListOfSize(std::uint64_t id, std::size_t count) {
  // One real operation is built and its pointer then repeated, so 25000 entries cost one object.
  // They all share it: changing one entry would change every entry, which is fine for counting
  // only.
  auto changeList = MakeReceivedChangeList(id, {{"edit", "/x.txt", 2, "x"}});
  changeList->O->resize(count, changeList->O->front());
  return changeList;
}

// A batch closes after the change list that takes its sum past 10000, and a change list is never
// split. With 4000, 4000, 4000 the sum is 8000 after two, so the third still joins and makes
// 12000. With 10000, 1, 5 the sum of 10000 is not past the limit, the 1 makes 10001 and closes the
// batch, and the 5 starts the next.
TEST(ReceivedChangeListBatchTest, BatchClosesOncePastTenThousandOperations) {
  struct Case {
    std::string name;
    std::vector<std::size_t> sizes;
    std::vector<std::vector<std::uint64_t>> batches;  // Ids (1-based positions)
  };
  const Case cases[] = {
      {"a large change list first stands alone", {25000, 10}, {{1}, {2}}},
      {"three of 4000 share one batch of 12000", {4000, 4000, 4000}, {{1, 2, 3}}},
      {"exactly 10000 stays open", {10000, 1, 5}, {{1, 2}, {3}}},
      {"a partial batch closes at the end", {3, 4}, {{1, 2}}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeListArray changeLists;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) changeLists.push_back(ChangeListOfSize(i + 1, c.sizes[i]));
    std::vector<std::vector<std::uint64_t>> ids;
    for (const auto& batch : RepositoryChangeLists::SplitIntoBatches(changeLists)) {
      ids.emplace_back();
      for (const auto& changeList : batch) ids.back().push_back(changeList->Id);
    }
    EXPECT_EQ(ids, c.batches);
  }
}

class ReceivedChangeListsTest : public WorkspaceFixture {
 protected:
  // Looked up anew on each call, so a test does not hold on to a link from before a restart. at(0)
  // throws when the workspace has no link.
  std::shared_ptr<RepositoryLink> Link() const { return workspace_->Model().CopyListOfRepositoryLinks().at(0); }

  // Receives the change lists and processes them as a refresh does; the result of the processing.
  bool ReceiveAndProcess(const ChangeListArray& changeLists, Request* request = nullptr) {
    // Written by the lambda through a reference, so the work must have ended before the return
    // below reads it. It stays false if the work never ran. An empty list adds nothing and so only
    // asks whether something was still pending.
    bool processed = false;
    EXPECT_TRUE(OnWorker(*workspace_, [&](Workspace& w) {
      auto link = Link();
      for (const auto& changeList : changeLists) w.SubmittedChangeLists().AddReceived(*link, changeList);
      processed = w.Received().ProcessPending(*link, request);
    }));
    return processed;
  }
  // What a test checks after this has to have outlived the shutdown, either saved or rebuilt at
  // the start.
  void Restart() {
    workspace_->Shutdown();
    Start();
  }
  std::int32_t RevisionOf(const std::string& path) const {
    return workspace_->Revisions().CurrentRevision(Utils::GenerateUID(path));
  }
  bool NotAtLatest(const std::string& path) const {
    return workspace_->Revisions().FilesNotAtLatest().contains(Utils::GenerateUID(path));
  }
  fs::path Metadata(const std::string& name) const { return fs::path(workspace_->MetadataRoot()) / name; }
};

TEST_F(ReceivedChangeListsTest, FileStatesFollowTheDiskAndTheNewestOperation) {
  // The contents choose the outcome: head.txt holds the text of revision 2, old.txt that of
  // revision 1, local.txt that of no revision, and gone.txt is not on disk at all.
  WriteFile(folder_ / "head.txt", "two");
  WriteFile(folder_ / "old.txt", "one");
  WriteFile(folder_ / "local.txt", "mine");
  // Written long ago: only a settled write time is cached.
  for (const char* name : {"head.txt", "old.txt", "local.txt"})
    fs::last_write_time(folder_ / name, fs::file_time_type::clock::now() - std::chrono::hours(30));
  Start();
  ASSERT_TRUE(ReceiveAndProcess({
      MakeReceivedChangeList(3, {{"add", "/head.txt", 1, "one"},
                                 {"add", "/old.txt", 1, "one"},
                                 {"add", "/local.txt", 1, "one"},
                                 {"add", "/gone.txt", 1, "g"}}),
      MakeReceivedChangeList(
          4, {{"edit", "/head.txt", 2, "two"}, {"edit", "/old.txt", 2, "two"}, {"delete", "/gone.txt", 2, ""}}),
  }));

  struct Expect {
    std::string path;
    std::int32_t revision;
    bool newer, modified, present, deleted;
  };
  // The revision is the one whose hash matches the disk: "two" gives 2 and "one" gives 1, which is
  // behind. "mine" matches none, so it is 0, modified and behind. The deleted file is absent, as
  // its head wants, so it counts as being at revision 2.
  const Expect expected[] = {
      {"/head.txt", 2, false, false, true, false},
      {"/old.txt", 1, true, false, true, false},
      {"/local.txt", 0, true, true, true, false},
      {"/gone.txt", 2, false, false, false, true},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.path);
    auto file = File(e.path);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->Has(kPresentOnDepot));
    EXPECT_EQ(file->Has(kNewRevisionAvailable), e.newer);
    // The flag on the file and the set in the revision tables record the same fact separately, so
    // both are checked and must agree.
    EXPECT_EQ(NotAtLatest(e.path), e.newer);
    EXPECT_EQ(file->Has(kModified), e.modified);
    EXPECT_EQ(file->Has(kPresentOnWorkspace), e.present);
    EXPECT_EQ(file->Has(kDeletedAtHead), e.deleted);
    EXPECT_EQ(RevisionOf(e.path), e.revision);
    // A modified file gets no cached write time, although its time on disk is as old as the
    // others'.
    const bool cached = e.present && !e.modified;
    EXPECT_EQ(workspace_->Revisions().LastWriteTime(file->WUID()) != 0, cached);
  }

  // A later add of the deleted file clears the deletion; a file brought to its head is no longer behind.
  WriteFile(folder_ / "gone.txt", "back");
  WriteFile(folder_ / "old.txt", "two");
  // head.txt still holds "two" while its new head is "three", so it falls behind. old.txt now
  // holds "two", the content of both revision 2 and revision 3, and the newer one must win.
  ASSERT_TRUE(ReceiveAndProcess(
      {MakeReceivedChangeList(6, {{"add", "/gone.txt", 3, "back"}, {"edit", "/head.txt", 3, "three"}}),
       MakeReceivedChangeList(7, {{"edit", "/old.txt", 3, "two"}})}));
  EXPECT_FALSE(File("/gone.txt")->Has(kDeletedAtHead));
  EXPECT_EQ(RevisionOf("/gone.txt"), 3);
  EXPECT_TRUE(File("/head.txt")->Has(kNewRevisionAvailable));
  EXPECT_TRUE(NotAtLatest("/head.txt"));
  EXPECT_EQ(RevisionOf("/old.txt"), 3) << "an edit to the same content is the newest revision";
  EXPECT_FALSE(NotAtLatest("/old.txt"));

  Restart();
  EXPECT_EQ(RevisionOf("/gone.txt"), 3);
  EXPECT_TRUE(NotAtLatest("/head.txt"));
  EXPECT_FALSE(NotAtLatest("/old.txt"));
}

TEST_F(ReceivedChangeListsTest, TheStatusEndsOnATextNeverOnAKey) {
  WriteFile(folder_ / "same.txt", "one");
  Start();
  struct Case {
    std::string name;
    ChangeListArray changeLists;
    std::string status, more;
  };
  // The rows share one workspace and run in order, hence the rising Ids. same.txt is on disk with
  // matching content; behind.txt is missing there, so its row goes on to the saving step and ends
  // with that status and no count.
  const Case cases[] = {
      {"every file at its newest revision",
       {MakeReceivedChangeList(3, {{"add", "/same.txt", 1, "one"}}, "#tag")},
       Text::Get(UserTextId::Workspace_Status_ProcessingFiles),
       Text::Get(UserTextId::Workspace_Status_ProgressCountTotal, 1, 1)},
      {"a file behind",
       {MakeReceivedChangeList(4, {{"add", "/behind.txt", 1, "b"}}, "#tag")},
       Text::Get(UserTextId::Workspace_Status_SavingFileRevisions),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    ASSERT_TRUE(ReceiveAndProcess(c.changeLists, &request));
    EXPECT_EQ(request.GetStatus(), c.status);
    EXPECT_EQ(request.GetStatusAdditionalInfo(), c.more);
  }
}

TEST_F(ReceivedChangeListsTest, FolderHistoryTagsAndMostRecentIdsAreKept) {
  Start();
  EXPECT_FALSE(ReceiveAndProcess({})) << "nothing pending";
  // Both change lists are processed in one call and share a batch, named after its first and last
  // Id: 3-5, though there is no change list 4. Id 9 comes in a later call and gets a batch of its
  // own.
  ASSERT_TRUE(ReceiveAndProcess({
      MakeReceivedChangeList(3, {{"add", "/src/deep/b.txt", 1, "b"}, {"add", "/src/c.txt", 1, "c"}}, "#bug 12 first"),
      MakeReceivedChangeList(5, {{"add", "/top.txt", 1, "t"}}, "#Feature and #bug 13"),
  }));
  ASSERT_TRUE(ReceiveAndProcess({MakeReceivedChangeList(9, {{"edit", "/src/c.txt", 2, "cc"}}, "plain")}));
  EXPECT_FALSE(ReceiveAndProcess({})) << "the pending list was cleared";
  EXPECT_EQ(workspace_->Settings().MostRecentCLID, 9u);
  EXPECT_EQ(Link()->Description().MostRecentCLID, 9u);
  EXPECT_TRUE(fs::exists(RepositoryChangeLists::BatchPath(*Link(), 3, 5)));
  EXPECT_TRUE(fs::exists(RepositoryChangeLists::BatchPath(*Link(), 9, 9)));
  EXPECT_TRUE(fs::exists(Metadata("FolderHistory.json")));
  EXPECT_TRUE(fs::exists(Metadata("ChangelistTags.json")));

  // Run after processing, after a restart and after each damage to the tags file, always with the
  // same answers. Change list 3 touches /src through two files but is listed there once, and a
  // folder's history includes its subfolders. "#Feature" is found as "feature".
  auto check = [&] {
    using Ids = std::vector<std::uint64_t>;
    EXPECT_EQ(workspace_->SubmittedChangeLists().FolderHistory(Utils::GenerateUID("/src/deep")), (Ids{3}));
    EXPECT_EQ(workspace_->SubmittedChangeLists().FolderHistory(Utils::GenerateUID("/src")), (Ids{3, 9}));
    EXPECT_EQ(workspace_->SubmittedChangeLists().FolderHistory(0), (Ids{3, 5, 9})) << "the workspace root";
    EXPECT_EQ(workspace_->SubmittedChangeLists().IdsForTag("bug"), (Ids{3, 5}));
    EXPECT_EQ(workspace_->SubmittedChangeLists().IdsForTag("feature"), (Ids{5}));
    EXPECT_EQ(workspace_->SubmittedChangeLists().TagNames(), (std::vector<std::string>{"bug", "feature"}));
  };
  check();

  // Read from disk while the workspace is still running, so the Id must have been saved by the
  // processing itself and not by the shutdown.
  auto saved = Utils::LoadAndDeserializeFromFile<WorkspaceDesc>(workspace_->SettingsPath(), std::nullopt, true);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->MostRecentCLID, 9u) << "the settings file holds the workspace's most recent Id";

  Restart();
  SCOPED_TRACE("reloaded");
  check();

  // Tags that are gone or unreadable are rebuilt from the change lists.
  for (const std::string damage : {"", "{\"bug\":"}) {
    SCOPED_TRACE("tags file: '" + damage + "'");
    // The file is damaged only while the workspace is stopped, so the next start is what meets the
    // damage.
    workspace_->Shutdown();
    if (damage.empty())
      fs::remove(Metadata("ChangelistTags.json"));
    else
      WriteFile(Metadata("ChangelistTags.json"), damage);
    Start();
    check();
  }
}

// A link description lost (an older program left it empty) sets the link back to change list 0:
// the next refresh settles every change list it holds again. They are in their batches already, so
// no batch of other bounds holds them a second time, and a start-up without the digest, which
// reads every batch, adds each change list once.
TEST_F(ReceivedChangeListsTest, ChangeListsSettledAgainAfterALostLinkDescriptionStayInTheirOwnBatches) {
  const testsupport::TestLog& log = testsupport::TestLog::Instance();
  if (!log.Available()) GTEST_SKIP() << "the process log was configured elsewhere";
  Start();
  ASSERT_TRUE(ReceiveAndProcess({MakeReceivedChangeList(3, {{"add", "/src/c.txt", 1, "c"}}),
                                 MakeReceivedChangeList(5, {{"add", "/top.txt", 1, "t"}})}));
  ASSERT_TRUE(ReceiveAndProcess({MakeReceivedChangeList(9, {{"edit", "/src/c.txt", 2, "cc"}})}));
  const fs::path batches = fs::path(RepositoryChangeLists::Folder(*Link())) / "json" / "0";
  auto batchNames = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(batches)) names.insert(entry.path().filename().string());
    return names;
  };
  const std::set<std::string> before = batchNames();
  ASSERT_EQ(before, (std::set<std::string>{"3-5.json", "9-9.json"}));

  // The path is taken while the workspace runs; the file is overwritten only after the shutdown.
  const std::string description = Link()->DescriptionPath();
  workspace_->Shutdown();
  WriteFile(description, "");
  Start();
  // Confirms that the link really fell back to 0; otherwise the settling below would have nothing
  // to prove.
  ASSERT_EQ(Link()->Description().MostRecentCLID, 0u);
  bool settled = false;
  ASSERT_TRUE(
      OnWorker(*workspace_, [&](Workspace& w) { settled = w.Received().FinishEndedProcessing(*Link(), nullptr); }));
  EXPECT_TRUE(settled);
  EXPECT_EQ(Link()->Description().MostRecentCLID, 9u);
  EXPECT_EQ(batchNames(), before) << "each change list stays in one batch";

  // Without the digest the start reads the batch files themselves, so a change list held by two of
  // them would show up twice in a file's history.
  workspace_->Shutdown();
  fs::remove(fs::path(RepositoryChangeLists::Folder(*Link())) / "digest.bin");
  Start();
  // One entry each from change lists 3 and 9; top.txt has only the one from 5.
  EXPECT_EQ(File("/src/c.txt")->History().size(), 2u);
  EXPECT_EQ(File("/top.txt")->History().size(), 1u);
  // Only lines carrying this workspace's name are searched, so output from other tests in the same
  // process does not count.
  for (const std::string& line : log.LinesOf("[workspace][" + name_ + "]"))
    EXPECT_EQ(line.find("more than once"), std::string::npos) << line;
}

}  // namespace
}  // namespace tavrin::workspacetest
