// Applying merge-resolution sessions: a whole advance-to-latest session merged with git merge-file,
// kept and chosen, then applied; the structural choices as file operations; a failed step that
// brings the change list back from the recovery stash; a process killed while applying, which
// leaves the recovery stash behind for the user to retrieve.
#include <gtest/gtest.h>

#include "Workspace/WorkspaceFailpoints.h"
#include "Workspace/merge/MergeApplyRecovery.h"
#include "Workspace/merge/MergeSessions.h"
#include "Workspace/merge/RevisionUndo.h"
#include "Workspace/tests/MergeTestSupport.h"

namespace tavrin::workspacetest {
namespace {

using ItemStatus = MergeResolutionItemStatus;
using Choice = MergeResolutionStructuralResolution;

class MergeApplyTest : public MergeSessionTest {
 protected:
  MergeResolutionSession Create(std::uint64_t changeList) {
    auto create = CreateRequest(changeList);
    const auto created = RunForResult(Bobby(), create);
    EXPECT_EQ(created->Code, ResultCode::Ok) << created->ToString();
    return create->Session.value_or(MergeResolutionSession());
  }

  // Advances the item with the strategy (and git merge-file as the tool); the item afterwards.
  MergeResolutionSessionItem Advance(const MergeResolutionSession& session, const std::string& path,
                                     MergeResolutionStrategy strategy) {
    auto advance = std::make_shared<RequestAdvanceMergeResolutionItem>();
    advance->SessionId = session.SessionId;
    advance->ItemId = ItemOf(session, path)->ItemId;
    advance->Strategy = static_cast<std::int32_t>(strategy);
    advance->TryAutoMerge = strategy == MergeResolutionStrategy::Auto;
    advance->MergeTool = GitMergeFileTool();
    const auto advanced = RunForResult(Bobby(), advance);
    EXPECT_EQ(advanced->Code, ResultCode::Ok) << path << ": " << advanced->ToString();
    return advance->Item.value_or(MergeResolutionSessionItem());
  }
  void Keep(const MergeResolutionSession& session, const std::string& path) {
    auto keep = std::make_shared<RequestUseCurrentMergeResolutionItem>();
    keep->SessionId = session.SessionId;
    keep->ItemId = ItemOf(session, path)->ItemId;
    EXPECT_EQ(RunForResult(Bobby(), keep)->Code, ResultCode::Ok) << path;
  }
  void Choose(const MergeResolutionSession& session, const std::string& path, Choice choice) {
    auto structural = std::make_shared<RequestResolveStructuralMergeResolutionItem>();
    structural->SessionId = session.SessionId;
    structural->ItemId = ItemOf(session, path)->ItemId;
    structural->Resolution = static_cast<std::int32_t>(choice);
    EXPECT_EQ(RunForResult(Bobby(), structural)->Code, ResultCode::Ok) << path;
  }
  std::shared_ptr<RequestApplyMergeResolutionSession> ApplyRequest(const Guid& id) {
    auto apply = std::make_shared<RequestApplyMergeResolutionSession>();
    apply->SessionId = id;
    return apply;
  }

  // The operation of bobby's on the file ("" when none) and the change list holding it.
  std::string OperationOf(const std::string& path, std::uint64_t* changeList = nullptr) {
    const auto ops = Bobby().FileOps().GetAllLocalFileOpsForWUID(Utils::GenerateUID(path));
    if (changeList) {
      const auto holder = Bobby().GetWorkspaceCLContainingFile(Utils::GenerateUID(path));
      *changeList = holder ? holder->Id : 0;
    }
    return ops.empty() || !ops.front() ? "" : ops.front()->Op.value_or("");
  }

  std::vector<std::shared_ptr<StashChangeList>> RecoveryStashes(const MergeResolutionSession& session) {
    std::vector<std::shared_ptr<StashChangeList>> found;
    for (const auto& stash : Bobby().Stashes().GetAllLocalStashes())
      if (stash && stash->Description == MergeApplyRecovery::Description(session)) found.push_back(stash);
    return found;
  }

  // The state of one file of bobby's: content, revision and pending operation.
  struct FileState {
    std::string Content;
    std::int32_t Revision;
    std::string Operation;
    friend bool operator==(const FileState&, const FileState&) = default;
    friend std::ostream& operator<<(std::ostream& out, const FileState& s) {
      return out << "{" << s.Content << "|r" << s.Revision << "|" << s.Operation << "}";
    }
  };
  FileState StateOf(const std::string& path) {
    const fs::path disk = bobby_->Folder() / path.substr(1);
    return {fs::exists(disk) ? ReadBytes(disk) : "<none>", Revision(Bobby(), path), OperationOf(path)};
  }
  // The file's state, and the change list that holds its operation when it has one.
  void ExpectState(const std::string& path, const FileState& expected, std::uint64_t changeList) {
    SCOPED_TRACE(path);
    EXPECT_EQ(StateOf(path), expected);
    std::uint64_t holder = 0;
    OperationOf(path, &holder);
    if (!expected.Operation.empty()) {
      EXPECT_EQ(holder, changeList);
    }
  }

  // The id of alice's newest change list, with that description (0 when it is not), once she has
  // asked the server for it (her workspace may not have received her own latest submit yet).
  std::uint64_t AlicesNewest(const std::string& description) {
    Refresh(Alice());
    const auto newest = Alice().GetChangeListById(Newest(Alice()));
    return newest && newest->D == description ? newest->Id : 0;
  }

  // A new workspace change list of bobby's and a reverse cherry-pick session of the submitted
  // change list into it.
  void ReverseInNewChangeList(std::uint64_t reversed, std::uint64_t& id, MergeResolutionSession& session) {
    auto made = std::make_shared<RequestCreateWorkspaceCL>();
    made->Description = "reversal of " + std::to_string(reversed);
    ASSERT_EQ(RunForResult(Bobby(), made)->Code, ResultCode::Ok);
    for (const auto& changeList : Bobby().ChangeLists().GetAllWorkspaceCLs())
      if (changeList->Description == made->Description) id = changeList->Id;
    ASSERT_NE(id, 0u);
    auto create = std::make_shared<RequestCreateMergeResolutionSession>();
    create->SourceType = static_cast<std::int32_t>(MergeResolutionSessionSourceType::ReverseCherryPick);
    create->WorkspaceCLId = id;
    create->SourceChangeListId = reversed;
    const auto created = RunForResult(Bobby(), create);
    ASSERT_EQ(created->Code, ResultCode::Ok) << created->ToString();
    ASSERT_TRUE(create->Session);
    session = *create->Session;
  }

  // Applies the session, every item of which comes back Resolved.
  void ApplyResolved(const MergeResolutionSession& session) {
    auto apply = ApplyRequest(session.SessionId);
    const auto applied = RunForResult(Bobby(), apply);
    ASSERT_EQ(applied->Code, ResultCode::Ok) << applied->ToString();
    ASSERT_TRUE(apply->Session);
    for (const auto& item : *apply->Session->Items)
      EXPECT_EQ(item->Status, ItemStatus::Resolved)
          << *item->WorkspaceRelativePath << " " << item->LastErrorMessage.value_or("");
  }
};

// A whole session: a content merge by git merge-file, a file kept as it is and a deletion kept;
// after apply each file is at its target revision with its resolution, the
// session, its storage folder and the recovery stash are gone, and the change list submits.
TEST_F(MergeApplyTest, AFullAdvanceToLatestSessionIsResolvedAndApplied) {
  Seed({{"/a.txt", "one\ntwo\nthree\nfour\nfive\n"}, {"/b.txt", "b1\n"}, {"/d.txt", "d1\n"}});
  const std::uint64_t id =
      BobbyChanges({{"/a.txt", "ONE\ntwo\nthree\nfour\nfive\n"}, {"/b.txt", "b-bobby\n"}, {"/d.txt", "d-bobby\n"}});
  AliceSubmits({{"/a.txt", "one\ntwo\nthree\nfour\nFIVE\n"}, {"/b.txt", "b2\n"}, {"/d.txt", std::nullopt}});
  Refresh(Bobby());
  const MergeResolutionSession session = Create(id);
  ASSERT_EQ(session.Items->size(), 3u);

  // Nothing is applied while an item waits.
  EXPECT_EQ(RunForResult(Bobby(), ApplyRequest(session.SessionId))->Code, ResultCode::FailedParameterValidation);
  EXPECT_EQ(RunForResult(Bobby(), ApplyRequest(Guid()))->Code, ResultCode::InvalidParameters);

  const auto merged = Advance(session, "/a.txt", MergeResolutionStrategy::ThreeWay);
  EXPECT_EQ(merged.Status, ItemStatus::Resolved);
  EXPECT_EQ(ReadBytes(*merged.MergeOutputFile), "ONE\ntwo\nthree\nfour\nFIVE\n");
  Keep(session, "/b.txt");
  Choose(session, "/d.txt", Choice::KeepDeletion);
  EXPECT_EQ(ReadBytes(bobby_->Folder() / "a.txt"), "ONE\ntwo\nthree\nfour\nfive\n") << "untouched until applied";

  auto apply = ApplyRequest(session.SessionId);
  const auto applied = RunForResult(Bobby(), apply);
  ASSERT_EQ(applied->Code, ResultCode::Ok) << applied->ToString();
  ASSERT_TRUE(apply->Session);
  for (const auto& item : *apply->Session->Items) {
    SCOPED_TRACE(*item->WorkspaceRelativePath);
    EXPECT_EQ(item->Status, ItemStatus::Resolved);
    EXPECT_EQ(item->CurrentRevision, 2u);
    EXPECT_FALSE(item->NeedsAcceptStep);
  }
  EXPECT_EQ(StateOf("/a.txt"), (FileState{"ONE\ntwo\nthree\nfour\nFIVE\n", 2, "edit"}));
  EXPECT_EQ(StateOf("/b.txt"), (FileState{"b-bobby\n", 2, "edit"}));
  EXPECT_EQ(StateOf("/d.txt").Operation, "") << "the deletion is kept: d leaves the change list";
  EXPECT_FALSE(fs::exists(bobby_->Folder() / "d.txt"));

  EXPECT_FALSE(Bobby().MergeSessions().GetMergeResolutionSessionForWorkspaceCL(id));
  EXPECT_EQ(ReadBytes(Bobby().MetadataRoot() + "merge-sessions/sessions.json").find(session.SessionId.ToString()),
            std::string::npos);
  EXPECT_FALSE(fs::exists(CheckpointFolder(session)));
  EXPECT_TRUE(RecoveryStashes(session).empty());
  EXPECT_EQ(RunForResult(Bobby(), ApplyRequest(session.SessionId))->Code, ResultCode::Failed) << "applied once";

  const auto submitted = SubmitChangeList(Bobby(), id, "merged");
  ASSERT_EQ(submitted->Code, ResultCode::Ok) << submitted->ToString();
  SyncLatest(Alice());
  EXPECT_EQ(ReadBytes(alice_->Folder() / "a.txt"), "ONE\ntwo\nthree\nfour\nFIVE\n");
  EXPECT_EQ(ReadBytes(alice_->Folder() / "b.txt"), "b-bobby\n");
}

// Each structural choice becomes its file operations in the session's change list.
TEST_F(MergeApplyTest, StructuralChoicesBecomeFileOperations) {
  Seed({{"/e1.txt", "e1\n"}, {"/e2.txt", "e2\n"}, {"/d1.txt", "d1\n"}, {"/d2.txt", "d2\n"}});
  const std::uint64_t id = BobbyChanges(
      {{"/e1.txt", "e1-bobby\n"}, {"/e2.txt", "e2-bobby\n"}, {"/d1.txt", std::nullopt}, {"/d2.txt", std::nullopt}});
  AliceSubmits(
      {{"/e1.txt", std::nullopt}, {"/e2.txt", std::nullopt}, {"/d1.txt", "d1-alice\n"}, {"/d2.txt", "d2-alice\n"}});
  Refresh(Bobby());
  const MergeResolutionSession session = Create(id);
  ASSERT_EQ(session.Items->size(), 4u);

  struct Row {
    const char* Path;
    Choice Chosen;
    FileState Expected;
  } rows[] = {
      {"/e1.txt", Choice::KeepDeletion, {"<none>", 2, ""}},
      {"/e2.txt", Choice::PreserveLocalAsAdd, {"e2-bobby\n", 2, "add"}},
      {"/d1.txt", Choice::KeepDeletion, {"<none>", 2, "delete"}},
      {"/d2.txt", Choice::KeepServer, {"d2-alice\n", 2, ""}},
  };
  for (const Row& row : rows) Choose(session, row.Path, row.Chosen);
  ASSERT_NO_FATAL_FAILURE(ApplyResolved(session));
  for (const Row& row : rows) ExpectState(row.Path, row.Expected, id);
  EXPECT_TRUE(RecoveryStashes(session).empty());
}

// Both sides added the same file: bobby keeps his content as an edit of alice's revision, which
// his workspace never had before the apply.
TEST_F(MergeApplyTest, AFileAddedOnBothSidesIsKeptAsAnEditOfTheServersRevision) {
  Seed({{"/s.txt", "s\n"}});
  const std::uint64_t id = AddFiles(Bobby(), bobby_->Folder(), {{"/n.txt", "n-bobby\n"}}, "bobby");
  ASSERT_NE(id, 0u);
  const std::uint64_t theirs = AddFiles(*alice_, {{"/n.txt", "n-alice\n"}}, "alice");
  ASSERT_EQ(SubmitChangeList(*alice_, theirs, "alice")->Code, ResultCode::Ok);
  Refresh(Bobby());
  const MergeResolutionSession session = Create(id);
  ASSERT_EQ(session.Items->size(), 1u);

  Choose(session, "/n.txt", Choice::PreserveLocalAsEdit);
  auto apply = ApplyRequest(session.SessionId);
  const auto applied = RunForResult(Bobby(), apply);
  ASSERT_EQ(applied->Code, ResultCode::Ok)
      << applied->ToString() << " "
      << (apply->Session ? apply->Session->Items->front()->LastErrorMessage.value_or("") : std::string());
  std::uint64_t holder = 0;
  EXPECT_EQ(StateOf("/n.txt"), (FileState{"n-bobby\n", 1, "edit"}));
  OperationOf("/n.txt", &holder);
  EXPECT_EQ(holder, id);
  EXPECT_TRUE(RecoveryStashes(session).empty());

  const auto submitted = SubmitChangeList(Bobby(), id, "kept");
  ASSERT_EQ(submitted->Code, ResultCode::Ok) << submitted->ToString();
  SyncLatest(Alice());
  EXPECT_EQ(ReadBytes(alice_->Folder() / "n.txt"), "n-bobby\n");
}

// The structural choices for files added on both sides (the server's added, later edited or
// deleted again) and for a local move of a file edited on the server, each applied into the
// session's change list: the resulting content, revision and operation, and the change list
// submits with them.
TEST_F(MergeApplyTest, AddedAndMovedFilesBecomeFileOperations) {
  Seed({{"/m.txt", "one\ntwo\nthree\n"}});
  struct Row {
    const char* Path;
    std::optional<std::string> Later;  // alice's second revision: an edit, or none for a delete
    Choice Chosen;                     // MergeContent: advanced with git merge-file
    FileState Expected;
  } rows[] = {
      {"/aa-keep.txt", "", Choice::KeepServer, {"aa-keep alice\n", 1, ""}},
      {"/aa-merge.txt", "", Choice::MergeContent, {"aa-merge bobby\n", 1, "edit"}},
      {"/ae-keep.txt", "ae-keep alice 2\n", Choice::KeepServer, {"ae-keep alice 2\n", 2, ""}},
      {"/ae-local.txt", "ae-local alice 2\n", Choice::PreserveLocalAsEdit, {"ae-local bobby\n", 2, "edit"}},
      {"/ae-merge.txt", "ae-merge alice 2\n", Choice::MergeContent, {"ae-merge bobby\n", 2, "edit"}},
      {"/ad-keep.txt", std::nullopt, Choice::KeepServer, {"<none>", 2, ""}},
      {"/ad-local.txt", std::nullopt, Choice::PreserveLocalAsAdd, {"ad-local bobby\n", 2, "add"}},
  };
  const auto named = [](const Row& row, const char* who) {
    return std::string(row.Path).substr(1, std::string(row.Path).find('.') - 1) + " " + who + "\n";
  };
  // Bobby adds every file and moves m.txt (editing it at its new place) in one change list.
  std::vector<std::pair<std::string, std::string>> bobbys, alices;
  for (const Row& row : rows) {
    bobbys.emplace_back(row.Path, named(row, "bobby"));
    alices.emplace_back(row.Path, named(row, "alice"));
  }
  const std::uint64_t id = AddFiles(Bobby(), bobby_->Folder(), bobbys, "bobby");
  ASSERT_NE(id, 0u);
  auto move = std::make_shared<RequestMove>();
  move->SourceFileWUIDs = {Utils::GenerateUID("/m.txt")};
  move->SourcePath = "/m.txt";
  move->DestinationPath = "/m2.txt";
  move->TargetChangeList = Bobby().GetWorkspaceCL(id)->CloneMe();
  ASSERT_EQ(RunForResult(Bobby(), move)->Code, ResultCode::Ok);
  WriteFile(bobby_->Folder() / "m2.txt", "ONE\ntwo\nthree\n");
  // Alice adds the same files, then edits or deletes some of them and edits m.txt.
  const std::uint64_t theirs = AddFiles(*alice_, alices, "alice");
  ASSERT_EQ(SubmitChangeList(*alice_, theirs, "alice adds")->Code, ResultCode::Ok);
  std::map<std::string, std::optional<std::string>> later{{"/m.txt", "one\ntwo\nTHREE\n"}};
  for (const Row& row : rows)
    if (!row.Later || !row.Later->empty()) later.emplace(row.Path, row.Later);
  AliceSubmits(later, "alice changes");
  Refresh(Bobby());
  const MergeResolutionSession session = Create(id);
  ASSERT_EQ(session.Items->size(), std::size(rows) + 1);

  for (const Row& row : rows) {
    if (row.Chosen != Choice::MergeContent) {
      Choose(session, row.Path, row.Chosen);
      continue;
    }
    EXPECT_EQ(Advance(session, row.Path, MergeResolutionStrategy::ThreeWay).StructuralResolution, Choice::MergeContent)
        << row.Path;
  }
  EXPECT_EQ(Advance(session, "/m.txt", MergeResolutionStrategy::ThreeWay).StructuralResolution, Choice::MergeContent);

  ASSERT_NO_FATAL_FAILURE(ApplyResolved(session));
  for (const Row& row : rows) ExpectState(row.Path, row.Expected, id);
  // The move stays, and its destination holds both sides' edits.
  EXPECT_EQ(StateOf("/m.txt"), (FileState{"<none>", 2, "delete"}));
  EXPECT_EQ(StateOf("/m2.txt").Content, "ONE\ntwo\nTHREE\n");
  EXPECT_EQ(StateOf("/m2.txt").Operation, "add");
  EXPECT_TRUE(RecoveryStashes(session).empty());

  const auto submitted = SubmitChangeList(Bobby(), id, "resolved");
  ASSERT_EQ(submitted->Code, ResultCode::Ok) << submitted->ToString();
  SyncLatest(Alice());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Path);
    const fs::path path = alice_->Folder() / std::string(row.Path).substr(1);
    EXPECT_EQ(fs::exists(path) ? ReadBytes(path) : "<none>", row.Expected.Content);
  }
  EXPECT_FALSE(fs::exists(alice_->Folder() / "m.txt"));
  EXPECT_EQ(ReadBytes(alice_->Folder() / "m2.txt"), "ONE\ntwo\nTHREE\n");
}

// Reversing one of alice's change lists in bobby's workspace through a reverse cherry-pick
// session: each kind of reversed operation (an edit, an add, a delete, a move, a case-only
// rename), at the head or
// followed by later revisions, with its choice where it has one; after apply, the files and the
// operations in the session's change list, which submits and undoes the change on the server.
TEST_F(MergeApplyTest, AReverseCherryPickSessionBecomesTheReversingOperations) {
  Seed({{"/e-merge.txt", "one\ntwo\nthree\nfour\nfive\n"},
        {"/e-keepdel.txt", "e-keepdel 1\n"},
        {"/e-restore.txt", "e-restore 1\n"},
        {"/g-head.txt", "g-head 1\n"},
        {"/m.txt", "m 1\n"},
        {"/r-case.txt", "r-case 1\n"}});
  // Alice's change list X, then later revisions of some of its files.
  SyncLatest(Alice());
  auto edit = std::make_shared<RequestMarkForEdit>();
  edit->FileWUIDs = WUIDs({"/e-merge.txt", "/e-keepdel.txt", "/e-restore.txt"});
  ASSERT_EQ(RunForResult(Alice(), edit)->Code, ResultCode::Ok);
  WriteFile(alice_->Folder() / "e-merge.txt", "ONE\ntwo\nthree\nfour\nfive\n");
  WriteFile(alice_->Folder() / "e-keepdel.txt", "e-keepdel 2\n");
  WriteFile(alice_->Folder() / "e-restore.txt", "e-restore 2\n");
  auto remove = std::make_shared<RequestMarkForDelete>();
  remove->FileWUIDs = WUIDs({"/g-head.txt"});
  ASSERT_EQ(RunForResult(Alice(), remove)->Code, ResultCode::Ok);
  auto move = std::make_shared<RequestMove>();
  move->SourceFileWUIDs = WUIDs({"/m.txt"});
  move->SourcePath = "/m.txt";
  move->DestinationPath = "/m2.txt";
  ASSERT_EQ(RunForResult(Alice(), move)->Code, ResultCode::Ok);
  auto rename = std::make_shared<RequestRename>();
  rename->FileWUID = Utils::GenerateUID("/r-case.txt");
  rename->OldName = "r-case.txt";
  rename->NewName = "R-Case.txt";
  ASSERT_EQ(RunForResult(Alice(), rename)->Code, ResultCode::Ok);
  AddFiles(*alice_,
           {{"/a-del.txt", "a-del 1\n"},
            {"/a-keep.txt", "a-keep 1\n"},
            {"/a-head.txt", "a-head 1\n"},
            {"/a-gone.txt", "a-gone 1\n"}},
           "adds");
  const std::vector<std::string> changed{"/e-merge.txt", "/e-keepdel.txt", "/e-restore.txt", "/g-head.txt",
                                         "/m.txt",       "/m2.txt",        "/a-del.txt",     "/a-keep.txt",
                                         "/a-head.txt",  "/a-gone.txt",    "/R-Case.txt"};
  ASSERT_EQ(SubmitFiles(*alice_, changed, "the change")->Code, ResultCode::Ok);
  const std::uint64_t reversed = AlicesNewest("the change");
  ASSERT_NE(reversed, 0u);
  AliceSubmits({{"/e-merge.txt", "ONE\ntwo\nthree\nfour\nFIVE\n"},
                {"/e-keepdel.txt", std::nullopt},
                {"/e-restore.txt", std::nullopt},
                {"/a-del.txt", "a-del 2\n"},
                {"/a-keep.txt", "a-keep 2\n"},
                {"/a-gone.txt", std::nullopt},
                {"/m2.txt", "m 2\n"},
                {"/R-Case.txt", "r-case 2\n"}},
               "later");
  SyncLatest(Bobby());

  std::uint64_t id = 0;
  MergeResolutionSession session;
  ASSERT_NO_FATAL_FAILURE(ReverseInNewChangeList(reversed, id, session));

  struct Row {
    const char* Path;
    std::optional<Choice> Chosen;  // none: merged with git merge-file, or settled by the plan
    bool Merged;
    FileState Expected;
    const char* After = nullptr;  // the file's name after apply, when it changes
  } rows[] = {
      // An edit followed by a later edit: the reversed change is taken out of the current content.
      {"/e-merge.txt", std::nullopt, true, {"one\ntwo\nthree\nfour\nFIVE\n", 3, "edit"}},
      // An edit of a file deleted later: the deletion kept, or the content before the edit added.
      {"/e-keepdel.txt", Choice::KeepDeletion, false, {"<none>", 3, ""}},
      {"/e-restore.txt", Choice::PreserveLocalAsAdd, false, {"e-restore 1\n", 3, "add"}},
      // An add followed by a later edit: deleted, or kept as it is at head.
      {"/a-del.txt", Choice::KeepDeletion, false, {"<none>", 2, "delete"}},
      {"/a-keep.txt", Choice::KeepServer, false, {"a-keep 2\n", 2, ""}},
      // An add still at head is deleted; one deleted later stays so.
      {"/a-head.txt", std::nullopt, false, {"<none>", 1, "delete"}},
      {"/a-gone.txt", std::nullopt, false, {"<none>", 2, ""}},
      // A delete still at head: the content before it is added again.
      {"/g-head.txt", std::nullopt, false, {"g-head 1\n", 2, "add"}},
      // A move whose destination was edited later: moved back, keeping the later edit.
      {"/m2.txt", std::nullopt, true, {"<none>", 2, "delete"}},
      // A case-only rename edited later: renamed back, keeping the later edit.
      {"/R-Case.txt", std::nullopt, true, {"r-case 2\n", 3, "edit"}, "/r-case.txt"},
  };
  ASSERT_EQ(session.Items->size(), std::size(rows));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Path);
    ASSERT_TRUE(ItemOf(session, row.Path));
    if (row.Chosen) Choose(session, row.Path, *row.Chosen);
    if (row.Merged) {
      EXPECT_EQ(Advance(session, row.Path, MergeResolutionStrategy::ThreeWay).Status, ItemStatus::Resolved);
    }
  }
  EXPECT_EQ(ReadBytes(bobby_->Folder() / "e-merge.txt"), "ONE\ntwo\nthree\nfour\nFIVE\n") << "untouched until applied";

  ASSERT_NO_FATAL_FAILURE(ApplyResolved(session));
  for (const Row& row : rows) ExpectState(row.After ? row.After : row.Path, row.Expected, id);
  EXPECT_FALSE(fs::exists(bobby_->Folder() / "R-Case.txt"));
  EXPECT_EQ(StateOf("/m.txt").Content, "m 2\n");
  EXPECT_EQ(StateOf("/m.txt").Operation, "add");
  EXPECT_FALSE(Bobby().MergeSessions().GetMergeResolutionSessionForWorkspaceCL(id));
  EXPECT_TRUE(RecoveryStashes(session).empty());

  const auto submitted = SubmitChangeList(Bobby(), id, "undo the change");
  ASSERT_EQ(submitted->Code, ResultCode::Ok) << submitted->ToString();
  SyncLatest(Alice());
  const std::map<std::string, std::string> expected{{"e-merge.txt", "one\ntwo\nthree\nfour\nFIVE\n"},
                                                    {"e-keepdel.txt", "<none>"},
                                                    {"e-restore.txt", "e-restore 1\n"},
                                                    {"a-del.txt", "<none>"},
                                                    {"a-keep.txt", "a-keep 2\n"},
                                                    {"a-head.txt", "<none>"},
                                                    {"a-gone.txt", "<none>"},
                                                    {"g-head.txt", "g-head 1\n"},
                                                    {"m2.txt", "<none>"},
                                                    {"m.txt", "m 2\n"},
                                                    {"r-case.txt", "r-case 2\n"},
                                                    {"R-Case.txt", "<none>"}};
  for (const auto& [name, content] : expected) {
    const fs::path path = alice_->Folder() / name;
    EXPECT_EQ(fs::exists(path) ? ReadBytes(path) : "<none>", content) << name;
  }
}

// The reverse of a delete whose file was added again and then edited or deleted again: nothing to
// do, the later revisions stand.
TEST_F(MergeApplyTest, AReverseCherryPickOfDeletesFollowedByLaterRevisionsLeavesThem) {
  Seed({{"/d-edit.txt", "d-edit 1\n"}, {"/d-del.txt", "d-del 1\n"}});
  SyncLatest(Alice());
  auto remove = std::make_shared<RequestMarkForDelete>();
  remove->FileWUIDs = WUIDs({"/d-edit.txt", "/d-del.txt"});
  ASSERT_EQ(RunForResult(Alice(), remove)->Code, ResultCode::Ok);
  const auto holder = Alice().GetWorkspaceCLContainingFile(Utils::GenerateUID("/d-edit.txt"));
  ASSERT_TRUE(holder);
  ASSERT_EQ(SubmitChangeList(*alice_, holder->Id, "the change")->Code, ResultCode::Ok);
  const std::uint64_t reversed = AlicesNewest("the change");
  ASSERT_NE(reversed, 0u);
  const std::uint64_t again = AddFiles(*alice_, {{"/d-edit.txt", "d-edit 3\n"}, {"/d-del.txt", "d-del 3\n"}}, "again");
  ASSERT_NE(again, 0u);
  ASSERT_EQ(SubmitChangeList(*alice_, again, "added again")->Code, ResultCode::Ok);
  AliceSubmits({{"/d-edit.txt", "d-edit 4\n"}, {"/d-del.txt", std::nullopt}}, "later");
  SyncLatest(Bobby());

  std::uint64_t id = 0;
  MergeResolutionSession session;
  ASSERT_NO_FATAL_FAILURE(ReverseInNewChangeList(reversed, id, session));
  ASSERT_EQ(session.Items->size(), 2u);
  for (const auto& item : *session.Items) EXPECT_EQ(item->Status, ItemStatus::Resolved) << *item->WorkspaceRelativePath;

  ASSERT_NO_FATAL_FAILURE(ApplyResolved(session));
  ExpectState("/d-edit.txt", {"d-edit 4\n", 4, ""}, id);
  ExpectState("/d-del.txt", {"<none>", 4, ""}, id);
  EXPECT_TRUE(Bobby().GetWorkspaceCL(id)->GetCopyOfAllFileWUIDs().empty());
  EXPECT_FALSE(Bobby().MergeSessions().GetMergeResolutionSessionForWorkspaceCL(id));
}

// The second of three steps fails: the first step's change is undone by retrieving the recovery
// stash, the failing item is reported in the copy handed back, and the session is gone.
TEST_F(MergeApplyTest, AFailedStepBringsTheChangeListBackFromTheRecoveryStash) {
  struct Remover {
    ~Remover() { WorkspaceFailpoints::Install(""); }
  } remover;
  Seed({{"/p.txt", "p1\n"}, {"/q.txt", "q1\n"}, {"/r.txt", "r1\n"}});
  const std::uint64_t id = BobbyEdits({{"/p.txt", "p-bobby\n"}, {"/q.txt", "q-bobby\n"}, {"/r.txt", "r-bobby\n"}});
  AliceSubmitsEdits({{"/p.txt", "p2\n"}, {"/q.txt", "q2\n"}, {"/r.txt", "r2\n"}});
  Refresh(Bobby());
  const MergeResolutionSession session = Create(id);
  ASSERT_EQ(session.Items->size(), 3u);
  std::vector<std::string> order, outputs;
  for (const auto& item : *session.Items) {
    order.push_back(*item->WorkspaceRelativePath);
    outputs.push_back(
        Advance(session, order.back(), MergeResolutionStrategy::ForcedRevision).MergeOutputFile.value_or(""));
  }
  const std::map<std::string, FileState> before{
      {"/p.txt", StateOf("/p.txt")}, {"/q.txt", StateOf("/q.txt")}, {"/r.txt", StateOf("/r.txt")}};
  ASSERT_EQ(before.at("/p.txt"), (FileState{"p-bobby\n", 1, "edit"}));

  // The second step finds its stored output gone.
  ASSERT_TRUE(WorkspaceFailpoints::Install("hold:" + std::string(WorkspaceFailpoints::kApplyBeforeStep) + "#2"));
  auto apply = ApplyRequest(session.SessionId);
  Bobby().AddRequest(apply);
  ASSERT_TRUE(WaitUntil([] { return WorkspaceFailpoints::Holding(); }, 60s));
  EXPECT_EQ(StateOf(order[0]).Revision, 2) << "the first step ran";
  ASSERT_TRUE(fs::remove(outputs[1]));
  WorkspaceFailpoints::LetGo();
  ASSERT_TRUE(WaitUntil([&] { return apply->Completed(); }, 120s));
  ASSERT_TRUE(apply->Result());
  EXPECT_EQ(apply->Result()->Code, ResultCode::InvalidParameters) << apply->Result()->ToString();

  ASSERT_TRUE(apply->Session);
  const auto* failed = ItemOf(*apply->Session, order[1]);
  EXPECT_EQ(failed->Status, ItemStatus::Failed);
  EXPECT_EQ(failed->LastErrorCode, ResultCode::InvalidParameters);
  EXPECT_EQ(failed->LastErrorMessage, "Failed to accept merged result.");
  EXPECT_EQ(ItemOf(*apply->Session, order[0])->CurrentRevision, 2u);
  for (const auto& [path, state] : before) {
    SCOPED_TRACE(path);
    std::uint64_t holder = 0;
    EXPECT_EQ(StateOf(path), state);
    OperationOf(path, &holder);
    EXPECT_EQ(holder, id) << "back in the change list";
  }
  EXPECT_FALSE(Bobby().MergeSessions().GetMergeResolutionSessionForWorkspaceCL(id));
  EXPECT_FALSE(fs::exists(CheckpointFolder(session)));
  EXPECT_TRUE(RecoveryStashes(session).empty()) << "deleted once retrieved";
}

// The process killed at each point of the apply leaves the recovery stash; retrieving it brings the
// change list back, and the session, still listed (an item whose file a step had changed is found
// drifted and resolved again), then applies.
TEST_F(MergeApplyTest, AProcessKilledWhileApplyingLeavesTheRecoveryStash) {
  Seed({{"/p.txt", "p1\n"}, {"/q.txt", "q1\n"}});
  const std::uint64_t id = BobbyEdits({{"/p.txt", "p-bobby\n"}, {"/q.txt", "q-bobby\n"}});
  AliceSubmitsEdits({{"/p.txt", "p2\n"}, {"/q.txt", "q2\n"}});
  Refresh(Bobby());
  const MergeResolutionSession session = Create(id);
  ASSERT_EQ(session.Items->size(), 2u);
  Advance(session, "/p.txt", MergeResolutionStrategy::ForcedRevision);
  Keep(session, "/q.txt");
  const FileState p{"p-bobby\n", 1, "edit"}, q{"q-bobby\n", 1, "edit"};
  ASSERT_EQ(StateOf("/p.txt"), p);

  const std::string afterStep(WorkspaceFailpoints::kApplyAfterStep);
  for (const std::string& point :
       {std::string(WorkspaceFailpoints::kApplyAfterRecoveryStash), afterStep + "#1", afterStep + "#2"}) {
    SCOPED_TRACE(point);
    bobby_->Stop();
    const auto run = bobby_->RunHost({"apply-session", session.SessionId.ToString()}, point);
    ASSERT_EQ(run.exitCode, WorkspaceFailpoints::kExitCode) << run.out;
    ASSERT_TRUE(bobby_->Start());
    Refresh(Bobby());
    const auto stashes = RecoveryStashes(session);
    ASSERT_EQ(stashes.size(), 1u);
    auto retrieve = std::make_shared<RequestRetrieveStash>();
    retrieve->Stash = stashes[0];
    retrieve->Revision = stashes[0];
    retrieve->TargetChangeList = Bobby().GetWorkspaceCL(id)->CloneMe();
    const auto retrieved = RunForResult(Bobby(), retrieve);
    ASSERT_EQ(retrieved->Code, ResultCode::Ok) << retrieved->ToString();
    EXPECT_EQ(StateOf("/p.txt"), p);
    EXPECT_EQ(StateOf("/q.txt"), q);
    // A file that a step had changed was found changed at the restart: its item is resolved again.
    const MergeResolutionSession now = Get(session.SessionId);
    EXPECT_EQ(ItemOf(now, "/p.txt")->Status,
              point == afterStep + "#1" || point == afterStep + "#2" ? ItemStatus::Pending : ItemStatus::Resolved);
    if (ItemOf(now, "/p.txt")->Status != ItemStatus::Resolved)
      Advance(now, "/p.txt", MergeResolutionStrategy::ForcedRevision);
    auto remove = std::make_shared<RequestDeleteStash>();
    remove->StashGUID = *stashes[0]->GUID;
    ASSERT_EQ(RunForResult(Bobby(), remove)->Code, ResultCode::Ok);
  }
  const auto applied = RunForResult(Bobby(), ApplyRequest(session.SessionId));
  ASSERT_EQ(applied->Code, ResultCode::Ok) << applied->ToString();
  EXPECT_EQ(StateOf("/p.txt"), (FileState{"p2\n", 2, "edit"}));
  EXPECT_EQ(StateOf("/q.txt"), (FileState{"q-bobby\n", 2, "edit"}));
  EXPECT_TRUE(RecoveryStashes(session).empty());
}

// A change list of the repository (bobby's link holds it, as if the server had sent it) whose one
// operation is an `op` of revision `revision` of /u.txt, seeded at revision 1.
class UndoTest : public MergeApplyTest {
 protected:
  std::shared_ptr<ChangeList> Received(const std::string& repository, const char* op, std::uint32_t revision,
                                       const std::optional<std::string>& moveSource = std::nullopt) {
    auto changeList = std::make_shared<ChangeList>();
    changeList->Id = Newest(Bobby()) + 1000;
    changeList->R = repository;
    changeList->B = "main";
    auto operation = std::make_shared<ChangeList::Operation>();
    operation->Op = op;
    operation->F = "/u.txt";
    operation->RUID = Utils::GenerateUID("/u.txt");
    operation->R = revision;
    if (moveSource) {
      operation->MS = std::make_shared<ChangeList::MoveInformation>();
      operation->MS->File = *moveSource;
      operation->MS->UID = Utils::GenerateUID(*moveSource);
    }
    changeList->O->push_back(operation);
    EXPECT_TRUE(OnWorker(Bobby(), [&](Workspace& w) {
      const auto links = w.Model().CopyListOfRepositoryLinks();
      ASSERT_EQ(links.size(), 1u);
      ASSERT_EQ(links.front()->Repository(), "Game");
      ASSERT_TRUE(w.SubmittedChangeLists().AddReceived(*links.front(), changeList));
    }));
    return changeList;
  }
  std::shared_ptr<const TavrinResult> Undo(std::uint64_t id) {
    auto undo = std::make_shared<RequestUndoRevision>();
    undo->ChangeListId = id;
    return RunForResult(Bobby(), undo);
  }
};

// A change list that the workspace holds of a repository it does not link (its one link names
// another) is refused before anything changes.
TEST_F(UndoTest, AChangeListOfARepositoryTheWorkspaceDoesNotLinkIsRefused) {
  Seed({{"/u.txt", "u1\n"}});
  const auto foreign = Received("Elsewhere", "edit", 1);
  ASSERT_TRUE(Bobby().GetChangeListById(foreign->Id));
  const std::size_t changeLists = Bobby().ChangeLists().GetAllWorkspaceCLs().size();

  const auto refused = Undo(foreign->Id);
  EXPECT_EQ(refused->Code, ResultCode::InvalidParameters);
  EXPECT_EQ(refused->Msg, "Workspace does not reference the repository associated with this changelist.");
  EXPECT_EQ(Bobby().ChangeLists().GetAllWorkspaceCLs().size(), changeLists);
  EXPECT_EQ(StateOf("/u.txt"), (FileState{"u1\n", 1, ""}));
}

// A move undone at head goes back to the source path that the change list names; that path comes
// from the server, and one that leads out of the workspace is refused before anything moves.
TEST_F(UndoTest, AMoveGoesBackOnlyToAPathInsideTheWorkspace) {
  Seed({{"/u.txt", "u1\n"}});
  const auto moved = Received("Game", "add", 2, "/../../escaped.txt");
  ASSERT_EQ(bobby_->File("/u.txt")->RevisionCount(), 2);
  const std::size_t changeLists = Bobby().ChangeLists().GetAllWorkspaceCLs().size();

  const auto refused = Undo(moved->Id);
  EXPECT_EQ(refused->Code, ResultCode::FailedParameterValidation);
  EXPECT_NE(refused->Msg.value_or("").find("is not a path of the workspace"), std::string::npos) << refused->ToString();
  EXPECT_EQ(Bobby().ChangeLists().GetAllWorkspaceCLs().size(), changeLists)
      << "the change list made for the undo is gone";
  EXPECT_EQ(ReadBytes(bobby_->Folder() / "u.txt"), "u1\n");
  EXPECT_EQ(OperationOf("/u.txt"), "");
  EXPECT_FALSE(fs::exists(bobby_->Folder().parent_path() / "escaped.txt"));
  EXPECT_FALSE(fs::exists(bobby_->Folder().parent_path().parent_path() / "escaped.txt"));
}

}  // namespace
}  // namespace tavrin::workspacetest
