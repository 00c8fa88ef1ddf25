// Local revisions of workspace change lists against a live server: each saved revision is a local
// stash with copies of the change list's added and edited files, the earlier state kept as its
// previous revision; the default change list first moves into a new one; a missing file fails the
// save and changes nothing; submitting the change list deletes its revisions.
#include "Common/base/TavrinStringExtension.h"
#include "Common/crypto/Md5.h"
#include "Workspace/stash/WorkspaceStashes.h"
#include "Workspace/tests/SubmitTestSupport.h"

namespace tavrin::workspacetest {
namespace {

using SaveRevision = RequestSaveLocalChangeListRevision;

UInt128 TextMd5(const std::string& text) {
  return ::tavrin::Md5Of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::shared_ptr<const StashChangeListResult> SaveLocalRevision(Workspace& workspace, std::uint64_t id,
                                                               const std::string& description) {
  auto save = std::make_shared<SaveRevision>();
  if (auto cl = workspace.ChangeLists().GetWorkspaceCL(id)) save->ChangeList = cl->CloneMe();
  save->Description = description;
  auto result = RunForResult(workspace, save);
  auto stashed = std::dynamic_pointer_cast<const StashChangeListResult>(result);
  EXPECT_TRUE(stashed) << result->ToString();
  return stashed ? stashed : std::make_shared<StashChangeListResult>(result->Code);
}

const StashChangeList::Operation* OperationOn(const StashChangeList& stash, const std::string& file) {
  for (const auto& op : *stash.StashOperations)
    if (op->WorkspaceFile == file) return op.get();
  return nullptr;
}

class LocalStashTest : public SubmitTest {};

TEST_F(LocalStashTest, EachSavedRevisionKeepsTheChangeListsFilesAndTheEarlierState) {
  LiveWorkspace alice(server_, "alice", kAlicePass);
  ASSERT_TRUE(alice.Ready());
  UseDefaultFileServer(alice);
  const std::string large = Pattern(3u << 20, 7);
  const std::uint64_t id = AddFiles(alice, {{"/a.txt", "first a\n"}, {"/art/big.bin", large}}, "work");
  ASSERT_NE(id, 0u);
  const auto root = alice->Stashes().StashRootPath();
  ASSERT_TRUE(root);

  const auto first = SaveLocalRevision(*alice, id, "first state");
  ASSERT_EQ(first->Code, ResultCode::Ok) << first->ToString();
  const auto one = first->NewStashChangeList;
  ASSERT_TRUE(one && one->GUID);
  EXPECT_TRUE(one->IsLocal);
  EXPECT_TRUE(one->IsChangeListRevision);
  EXPECT_EQ(one->NumRevisions(), 1);
  EXPECT_NE(one->Id, 0u);
  EXPECT_EQ(one->Name(), "ST-" + std::to_string(one->Id));
  EXPECT_EQ(one->User, "alice");
  EXPECT_EQ(one->Workspace, alice.Name());
  EXPECT_EQ(one->StashBinding, alice->ChangeLists().GetWorkspaceCL(id)->StashBinding);
  EXPECT_EQ(*one->Owners, std::vector<std::int32_t>{TavrinStringExtension::TavrinHashCode("alice")});
  ASSERT_EQ(one->StashOperations->size(), 2u);
  const auto* big = OperationOn(*one, "/art/big.bin");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Op, "add");
  EXPECT_EQ(big->File, "/art/big.bin");
  EXPECT_EQ(big->Repository, "Game");
  EXPECT_EQ(big->FS, static_cast<std::int64_t>(large.size()));
  EXPECT_EQ(big->MD5, TextMd5(large));
  const fs::path oneFolder = fs::path(*root) / "Local" / *one->GUID;
  EXPECT_EQ(ReadBytes(oneFolder / "a.txt"), "first a\n");
  EXPECT_EQ(ReadBytes(oneFolder / "art/big.bin"), large);
  auto cl = alice->ChangeLists().GetWorkspaceCL(id);
  EXPECT_EQ(cl->RevisionCount, 1);
  EXPECT_EQ(cl->RevisionStashGUID, one->GUID);
  EXPECT_EQ(cl->Description, "first state");

  // A second revision holds the first as its earlier state; both folders stay.
  WriteFile(alice.Folder() / "a.txt", "second a\n");
  const auto second = SaveLocalRevision(*alice, id, "second state");
  ASSERT_EQ(second->Code, ResultCode::Ok) << second->ToString();
  const auto two = second->NewStashChangeList;
  ASSERT_TRUE(two && two->GUID);
  EXPECT_NE(two->GUID, one->GUID);
  EXPECT_EQ(two->NumRevisions(), 2);
  ASSERT_EQ(two->PreviousRevisions->size(), 1u);
  EXPECT_EQ(two->PreviousRevisions->front()->GUID, one->GUID);
  EXPECT_TRUE(two->PreviousRevisions->front()->PreviousRevisions->empty());
  EXPECT_EQ(OperationOn(*two, "/a.txt")->MD5, TextMd5("second a\n"));
  EXPECT_EQ(ReadBytes(fs::path(*root) / "Local" / *two->GUID / "a.txt"), "second a\n");
  EXPECT_EQ(ReadBytes(oneFolder / "a.txt"), "first a\n");
  cl = alice->ChangeLists().GetWorkspaceCL(id);
  EXPECT_EQ(cl->RevisionCount, 2);
  EXPECT_EQ(cl->RevisionStashGUID, two->GUID);
  auto all = alice->Stashes().GetAllLocalStashes();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->GUID, two->GUID);
  EXPECT_EQ(alice->Stashes().GetLocalStashByGUID(*one->GUID), nullptr);

  // The list on disk holds the same, read again as another workspace would.
  alice->Stashes().LoadLocalStashedItems();
  all = alice->Stashes().GetAllLocalStashes();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->GUID, two->GUID);
  EXPECT_EQ(all[0]->NumRevisions(), 2);
  EXPECT_TRUE(all[0]->IsLocal);

  // Once submitted, the change list goes and its revisions with it.
  const auto submitted = SubmitChangeList(alice, id, "work");
  ASSERT_EQ(submitted->Code, ResultCode::Ok) << submitted->ToString();
  EXPECT_TRUE(alice->Stashes().GetAllLocalStashes().empty());
  EXPECT_FALSE(fs::exists(oneFolder));
  EXPECT_FALSE(fs::exists(fs::path(*root) / "Local" / *two->GUID));
}

TEST_F(LocalStashTest, TheDefaultChangeListMovesIntoANewOneAndAMissingFileChangesNothing) {
  LiveWorkspace alice(server_, "alice", kAlicePass);
  ASSERT_TRUE(alice.Ready());
  WriteFile(alice.Folder() / "notes.txt", "notes\n");
  WriteFile(alice.Folder() / "gone.txt", "soon gone\n");
  alice.ReconcileAll();
  auto mark = std::make_shared<RequestAddOrEdit>();
  mark->FileWUIDs = WUIDs({"/notes.txt", "/gone.txt"});
  ASSERT_EQ(RunForResult(*alice, mark)->Code, ResultCode::Ok);
  ASSERT_EQ(alice->ChangeLists().GetWorkspaceCL(0)->GetFileCount(), 2);

  // A file opened for add but missing on disk: reported, no stash, the list as it was.
  fs::remove(alice.Folder() / "gone.txt");
  std::vector<FileOperationError> reported;
  alice->AddFileOperationErrorsHandler([&](const std::vector<FileOperationError>& errors) { reported = errors; });
  const auto failed = SaveLocalRevision(*alice, 0, "notes");
  EXPECT_EQ(failed->Code, ResultCode::Failed);
  EXPECT_FALSE(failed->NewStashChangeList);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].File, "/gone.txt");
  EXPECT_EQ(reported[0].ErrorCode, ResultCode::FileDoesNotExist);
  EXPECT_TRUE(alice->Stashes().GetAllLocalStashes().empty());
  // The files had already moved into a new change list, which has no revision.
  const auto moved = alice->ChangeLists().GetWorkspaceCLContainingFile(Utils::GenerateUID("/notes.txt"));
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->Id, 0u);
  EXPECT_EQ(moved->RevisionCount, 0);
  EXPECT_FALSE(moved->RevisionStashGUID);
  EXPECT_EQ(alice->ChangeLists().GetWorkspaceCL(0)->GetFileCount(), 0);

  // The file back: the revision is saved in the new list.
  WriteFile(alice.Folder() / "gone.txt", "back again\n");
  const auto saved = SaveLocalRevision(*alice, moved->Id, "notes");
  ASSERT_EQ(saved->Code, ResultCode::Ok) << saved->ToString();
  EXPECT_EQ(alice->ChangeLists().GetWorkspaceCL(moved->Id)->RevisionCount, 1);
  EXPECT_EQ(saved->NewStashChangeList->StashOperations->size(), 2u);

  // Deleting the change list deletes its revision stash.
  auto remove = std::make_shared<RequestDeleteWorkspaceCL>();
  remove->ChangeList = alice->ChangeLists().GetWorkspaceCL(moved->Id)->CloneMe();
  ASSERT_TRUE(RunRequest(*alice, remove));
  EXPECT_TRUE(alice->Stashes().GetAllLocalStashes().empty());

  // A change list that does not exist is refused.
  auto unknown = std::make_shared<SaveRevision>();
  unknown->ChangeList = WorkspaceCL();
  unknown->ChangeList->Id = 987654321;
  EXPECT_EQ(RunForResult(*alice, unknown)->Code, ResultCode::InvalidParameters);
}

}  // namespace
}  // namespace tavrin::workspacetest
