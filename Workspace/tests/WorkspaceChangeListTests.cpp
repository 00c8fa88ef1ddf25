// Workspace change lists against a live server: the default list, lists with server-allocated ids
// created, edited, moved between and deleted, what is kept on disk, a server that allocates no id,
// a save that fails, and the stash-binding query.
#include <atomic>
#include <fstream>
#include <thread>

#include "Workspace/tests/FileOpTestSupport.h"

namespace tavrin::workspacetest {
namespace {

// Reads the saved change lists straight from cls.json under the metadata root, so that a test can
// compare what was written with what the workspace holds in memory. A load that yields nothing
// becomes an empty vector, so a size check fails instead of a null pointer being followed.
std::vector<WorkspaceCL> OnDisk(LiveWorkspace& workspace) {
  auto list = Utils::LoadAndDeserializeFromFile<std::vector<WorkspaceCL>>(
      workspace->MetadataRoot() + "workspacecls/cls.json", std::nullopt, true);
  return list ? *list : std::vector<WorkspaceCL>();
}

std::shared_ptr<const TavrinResult> CreateCL(LiveWorkspace& workspace, const std::string& description) {
  auto request = std::make_shared<RequestCreateWorkspaceCL>();
  request->Description = description;
  return RunFor(*workspace, request);
}

// Moves the files into the target list. A null target leaves TargetChangeList unset, which asks
// for a new list with an id from the server, described by the given text. The request carries a
// clone of the target and not the live list itself.
std::shared_ptr<const TavrinResult> MoveTo(LiveWorkspace& workspace, const std::vector<std::string>& paths,
                                           std::shared_ptr<WorkspaceCL> target, const std::string& description = "") {
  auto request = std::make_shared<RequestMoveFileOpsToWorkspaceCL>();
  request->FileWUIDs = UIDsOf(paths);
  if (target) request->TargetChangeList = target->CloneMe();
  request->Description = description;
  return RunFor(*workspace, request);
}

// Bob's own pending edits of the files (the server's own operations, entered as a refresh does).
void OpenOwnEdits(LiveServer& server, LiveWorkspace& bob, const std::vector<std::string>& paths) {
  // The edits are sent through a second login of the same user, so the workspace learns of them
  // only when ReceiveFileOps runs at the end. The helper returns void because the ASSERT macros
  // need that; a failed one ends the helper and not the calling test.
  OtherUser bobClient(server, "bobby", kBobbyWord);
  ASSERT_TRUE(bobClient.client.IsLoggedIn());
  for (const auto& path : paths) {
    // The callers' files were submitted once, so an edit of them names revision 2.
    auto operation = OtherUser::Make(path, "edit", 2);
    // The workspace name and the link's UID tie the operation to this workspace; the user name
    // alone would not say which workspace opened the file. Taking front() needs at least one
    // repository link.
    operation->W = bob.Name();
    operation->RL = bob->Model().CopyListOfRepositoryLinks().front()->UID();
    ASSERT_TRUE(bobClient.Send(operation).Succeeded());
  }
  ReceiveFileOps(server, *bob, "bobby", kBobbyWord);
}

using WorkspaceChangeListTest = LiveFileOpTest;

TEST_F(WorkspaceChangeListTest, TheDefaultChangeListCannotBeEditedOrDeleted) {
  LiveWorkspace bob(server_, "bobby", kBobbyWord);
  ASSERT_TRUE(bob.Ready());
  const auto all = bob->ChangeLists().GetAllWorkspaceCLs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->Id, 0u);
  EXPECT_EQ(all[0]->Name(), "default");
  EXPECT_EQ(all[0]->Description, "<default change list>");
  // This compares pointers: the lookup by id has to give the very object that the full list holds.
  EXPECT_EQ(bob->GetWorkspaceCL(0), all[0]);
  ASSERT_EQ(OnDisk(bob).size(), 1u);

  // Raised on the workspace's worker, which may raise it again after this test's locals are gone.
  auto updates = std::make_shared<std::atomic<int>>(0);
  bob->AddWorkspaceCLUpdatedHandler([updates] { ++*updates; });
  auto remove = std::make_shared<RequestDeleteWorkspaceCL>();
  remove->ChangeList = all[0]->CloneMe();
  // Deleting the default list is not reported as an error. The result is Ok, and only the update
  // counter and the unchanged list count show that nothing happened.
  ASSERT_EQ(RunFor(*bob, remove)->Code, ResultCode::Ok);
  EXPECT_EQ(updates->load(), 0);
  EXPECT_EQ(bob->ChangeLists().GetAllWorkspaceCLs().size(), 1u);

  auto edit = std::make_shared<RequestEditWorkspaceCL>();
  edit->ChangeList = all[0]->CloneMe();
  edit->Description = "renamed";
  ASSERT_EQ(RunFor(*bob, edit)->Code, ResultCode::Ok);
  // Unlike the delete, the edit does raise an update, although the description stays as it was
  // both in memory and on disk.
  EXPECT_EQ(updates->load(), 1);
  EXPECT_EQ(bob->GetWorkspaceCL(0)->Description, "<default change list>");
  EXPECT_EQ(OnDisk(bob).front().Description, "<default change list>");
}

TEST_F(WorkspaceChangeListTest, ChangeListsAreCreatedEditedMovedBetweenAndDeleted) {
  ASSERT_NE(alice_->Submit(server_, {{"/a.txt", "a"}, {"/b.txt", "b"}, {"/c.txt", "c"}}), 0u);
  auto bob = Bob();
  ASSERT_TRUE(bob->Ready());
  OpenOwnEdits(server_, *bob, {"/a.txt", "/b.txt", "/c.txt"});
  // Own operations that arrive by a refresh name no change list, so their files land in the
  // default one, id 0.
  for (const char* path : {"/a.txt", "/b.txt", "/c.txt"}) EXPECT_EQ(ChangeListOf(*bob, path), 0u) << path;

  // Raised on the workspace's worker, which may raise it again after this test's locals are gone.
  auto updates = std::make_shared<std::atomic<int>>(0);
  (*bob)->AddWorkspaceCLUpdatedHandler([updates] { ++*updates; });
  ASSERT_EQ(CreateCL(*bob, "first")->Code, ResultCode::Ok);
  ASSERT_EQ((*bob)->ChangeLists().GetAllWorkspaceCLs().size(), 2u);
  // The default list is at index 0 and new lists follow in the order they were created, so the
  // first created one is at index 1.
  const auto first = (*bob)->ChangeLists().GetAllWorkspaceCLs()[1];
  EXPECT_GE(first->Id, 1000u);  // a server-wide id
  EXPECT_EQ(first->Name(), "CL-" + std::to_string(first->Id));
  EXPECT_EQ(first->User, "bobby");
  EXPECT_TRUE(first->Date && !first->Date->empty());
  EXPECT_NE(first->GUID, first->StashBinding);
  EXPECT_EQ(updates->load(), 1);

  auto edit = std::make_shared<RequestEditWorkspaceCL>();
  edit->ChangeList = first->CloneMe();
  edit->Description = "first, edited";
  ASSERT_EQ(RunFor(**bob, edit)->Code, ResultCode::Ok);
  // The request held only a clone, yet the pointer taken before the edit shows the new text: the
  // edit changes the live list in place and does not replace it.
  EXPECT_EQ(first->Description, "first, edited");

  // Into an existing list, with an empty description that changes nothing.
  ASSERT_EQ(MoveTo(*bob, {"/a.txt", "/b.txt"}, first)->Code, ResultCode::Ok);
  EXPECT_EQ(first->Description, "first, edited");
  // Into a new list made with a server id: the files leave the first one in the same step.
  ASSERT_EQ(MoveTo(*bob, {"/b.txt", "/c.txt"}, nullptr, "second")->Code, ResultCode::Ok);
  ASSERT_EQ((*bob)->ChangeLists().GetAllWorkspaceCLs().size(), 3u);
  const auto second = (*bob)->ChangeLists().GetAllWorkspaceCLs()[2];
  EXPECT_EQ(second->Description, "second");
  EXPECT_NE(second->Id, first->Id);
  // The first list held a and b. Moving b and c out leaves it with a alone, gives the second list
  // b and c, and empties the default list, which had kept c until now. A file is thus in one list
  // at a time.
  EXPECT_EQ(first->GetCopyOfAllFileWUIDs(), UIDsOf({"/a.txt"}));
  EXPECT_EQ(second->GetCopyOfAllFileWUIDs(), UIDsOf({"/b.txt", "/c.txt"}));
  EXPECT_EQ((*bob)->GetWorkspaceCL(0)->GetFileCount(), 0u);

  // What is on disk is what is in memory.
  const auto kept = OnDisk(*bob);
  ASSERT_EQ(kept.size(), 3u);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto live = (*bob)->ChangeLists().GetAllWorkspaceCLs()[i];
    EXPECT_EQ(kept[i].Id, live->Id);
    EXPECT_EQ(kept[i].Description, live->Description);
    EXPECT_EQ(kept[i].GetCopyOfAllFileWUIDs(), live->GetCopyOfAllFileWUIDs());
    EXPECT_EQ(kept[i].StashBinding, live->StashBinding);
  }

  // Deleting without revert: the files go to the default list and their edits stay pending.
  auto remove = std::make_shared<RequestDeleteWorkspaceCL>();
  remove->ChangeList = second->CloneMe();
  ASSERT_EQ(RunFor(**bob, remove)->Code, ResultCode::Ok);
  // The local pointer keeps the deleted list object alive, so its id can still be used to show
  // that the lookup no longer finds it.
  EXPECT_FALSE((*bob)->GetWorkspaceCL(second->Id));
  EXPECT_EQ(ChangeListOf(*bob, "/b.txt"), 0u);
  EXPECT_EQ(ChangeListOf(*bob, "/c.txt"), 0u);
  EXPECT_EQ(ChangeListOf(*bob, "/a.txt"), first->Id);
  EXPECT_TRUE(bob->File("/b.txt")->Has(kCheckedOut));
  EXPECT_EQ(OnDisk(*bob).size(), 2u);

  // A file whose operation leaves is dropped from the list at the next save.
  OtherUser bobClient(server_, "bobby", kBobbyWord);
  // The revert goes through another client, so the workspace still counts the edit as pending
  // until ReceiveFileOps fetches the change.
  auto revert = OtherUser::Make("/a.txt", "revert", 2);
  revert->W = bob->Name();
  ASSERT_TRUE(bobClient.Send(revert).Succeeded());
  ReceiveFileOps(server_, **bob, "bobby", kBobbyWord);
  EXPECT_FALSE(ChangeListOf(*bob, "/a.txt"));
  // Creating a list is used here to cause a save. The second list is gone by now, so index 1 on
  // disk is the first list again, and its only file, a.txt, has left it.
  ASSERT_EQ(CreateCL(*bob, "third")->Code, ResultCode::Ok);
  EXPECT_EQ(OnDisk(*bob)[1].GetFileCount(), 0u);
}

// Other threads read copies: each is whole (a description written on the worker meanwhile is in it
// entirely or not at all) and stays as it was taken.
TEST_F(WorkspaceChangeListTest, CopiesAreWholeAndStayAsTaken) {
  ASSERT_NE(alice_->Submit(server_, {{"/a.txt", "a"}}), 0u);
  auto bob = Bob();
  ASSERT_TRUE(bob->Ready());
  OpenOwnEdits(server_, *bob, {"/a.txt"});
  ASSERT_EQ(CreateCL(*bob, "edit 0")->Code, ResultCode::Ok);
  const std::uint64_t id = (*bob)->ChangeLists().GetAllWorkspaceCLs()[1]->Id;
  const auto taken = (*bob)->ChangeLists().CopyWorkspaceCL(id);
  ASSERT_TRUE(taken);

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  // The reader takes copies by both routes, the whole set and the single list, while the worker
  // rewrites the description. It only counts failures, and the test thread judges the count after
  // the join.
  std::thread reader([&] {
    while (!stop) {
      for (const WorkspaceCL& copy : (*bob)->ChangeLists().CopyWorkspaceChangeLists()) {
        const std::string text = copy.Description.value_or("");
        // Only the list with this id is checked, because the default list's description does not
        // begin with "edit ". A missing description reads as empty text and so counts as torn.
        if (copy.Id == id && text.rfind("edit ", 0) != 0) ++torn;
      }
      if (const auto one = (*bob)->ChangeLists().CopyWorkspaceCL(id);
          !one || one->Description.value_or("").rfind("edit ", 0) != 0)
        ++torn;
    }
  });
  for (int i = 1; i <= 20; ++i) {
    auto edit = std::make_shared<RequestEditWorkspaceCL>();
    // Each round sends a clone of the same early copy, which still says "edit 0". The live list
    // takes the new description from the request, so the age of the copy does not matter.
    edit->ChangeList = taken->CloneMe();
    edit->Description = "edit " + std::to_string(i) + std::string(200, 'x');
    ASSERT_EQ(RunFor(**bob, edit)->Code, ResultCode::Ok);
  }
  // The flag has to be set before the join, or the reader would loop forever. The join in turn has
  // to come before the locals captured by reference go out of scope.
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // Twenty edits later the early copy still has its first text, while a fresh copy has the last
  // one.
  EXPECT_EQ(taken->Description, "edit 0");
  EXPECT_EQ((*bob)->ChangeLists().CopyWorkspaceCL(id)->Description, "edit 20" + std::string(200, 'x'));

  // The new list never received a file, so the file's holder is still the default list. An unknown
  // id and an unknown file each give an empty result.
  const auto holding = (*bob)->ChangeLists().CopyWorkspaceCLContainingFile(Utils::GenerateUID("/a.txt"));
  ASSERT_TRUE(holding);
  EXPECT_EQ(holding->Id, 0u);
  EXPECT_EQ(holding->GetCopyOfAllFileWUIDs(), UIDsOf({"/a.txt"}));
  EXPECT_FALSE((*bob)->ChangeLists().CopyWorkspaceCL(4242));
  EXPECT_FALSE((*bob)->ChangeLists().CopyWorkspaceCLContainingFile(Utils::GenerateUID("/none.txt")));
}

TEST_F(WorkspaceChangeListTest, WithoutAnIdFromTheServerNothingIsCreatedOrMoved) {
  ASSERT_NE(alice_->Submit(server_, {{"/a.txt", "a"}}), 0u);
  auto bob = Bob();
  ASSERT_TRUE(bob->Ready());
  OpenOwnEdits(server_, *bob, {"/a.txt"});
  // The server stops only after the edit has been received, so the file is already in the default
  // list and any later change of its place would show. Both requests need a new id from the server
  // and end with ConnectionLost.
  server_.Stop();
  ASSERT_EQ(CreateCL(*bob, "lost")->Code, ResultCode::ConnectionLost);
  ASSERT_EQ(MoveTo(*bob, {"/a.txt"}, nullptr, "lost")->Code, ResultCode::ConnectionLost);
  EXPECT_EQ((*bob)->ChangeLists().GetAllWorkspaceCLs().size(), 1u);
  EXPECT_EQ(ChangeListOf(*bob, "/a.txt"), 0u);
}

TEST_F(WorkspaceChangeListTest, AFailedSaveLeavesTheChangeListsAsTheyWere) {
  LiveWorkspace bob(server_, "bobby", kBobbyWord);
  ASSERT_TRUE(bob.Ready());
  ASSERT_EQ(CreateCL(bob, "kept")->Code, ResultCode::Ok);
  const auto kept = bob->ChangeLists().GetAllWorkspaceCLs()[1];
  // A folder where the safe save writes its new text first: every save fails, the file stays.
  const fs::path blocker = bob->MetadataRoot() + "workspacecls/cls.json.tmp";
  // The inner folder keeps cls.json.tmp from being empty, so a plain remove of that path fails as
  // well and the obstacle stays for all three requests.
  fs::create_directories(blocker / "blocker");

  const auto created = CreateCL(bob, "never");
  EXPECT_NE(created->Code, ResultCode::Ok);
  auto edit = std::make_shared<RequestEditWorkspaceCL>();
  edit->ChangeList = kept->CloneMe();
  edit->Description = "never";
  // Only the create has its result code checked. For the edit and the delete, the test looks at
  // the state they leave behind.
  RunFor(*bob, edit);
  auto remove = std::make_shared<RequestDeleteWorkspaceCL>();
  remove->ChangeList = kept->CloneMe();
  RunFor(*bob, remove);

  const auto all = bob->ChangeLists().GetAllWorkspaceCLs();
  ASSERT_EQ(all.size(), 2u);
  // The same object is still in place, so the failed delete left the original list there and not a
  // copy of it.
  EXPECT_EQ(all[1], kept);
  EXPECT_EQ(kept->Description, "kept");
  ASSERT_EQ(OnDisk(bob).size(), 2u);
  EXPECT_EQ(OnDisk(bob)[1].Description, "kept");
}

TEST_F(WorkspaceChangeListTest, TheStashBindingQueryGivesTheEarliestChangeList) {
  LiveWorkspace bob(server_, "bobby", kBobbyWord);
  ASSERT_TRUE(bob.Ready());
  std::shared_ptr<WorkspaceCL> early, late;
  // The lists are made directly on the worker with ids chosen by the test, so no server id is
  // requested.
  ASSERT_TRUE(OnWorker(*bob, [&](Workspace& w) {
    late = w.ChangeLists().CreateWorkspaceCL(7001, "late");
    early = w.ChangeLists().CreateWorkspaceCL(7002, "early");
  }));
  ASSERT_TRUE(early && late);
  // The list created second gets a timestamp 10 below the other and the same binding. With late at
  // T and early at T - 10, the query gives early, so the timestamp decides and not the order of
  // creation.
  early->Timestamp = late->Timestamp - 10;
  early->StashBinding = late->StashBinding;
  EXPECT_EQ(bob->ChangeLists().GetWorkspaceCLWithStashBinding(*late->StashBinding), early);
  EXPECT_FALSE(bob->ChangeLists().GetWorkspaceCLWithStashBinding("no such binding"));
  EXPECT_FALSE(bob->GetWorkspaceCL(12345));
}

TEST_F(WorkspaceChangeListTest, RevertingAChangeListWithTheUnchangedOnlySwitchKeepsModifiedFiles) {
  ASSERT_NE(alice_->Submit(server_, {{"/u.txt", "u"}, {"/m.txt", "m"}, {"/v.txt", "v"}}), 0u);
  LiveWorkspace bob(server_, "bobby", kBobbyWord);
  ASSERT_TRUE(bob.Ready());
  // Each file's text is its own name without the extension, the same bytes that were submitted:
  // u.txt holds "u". Bob's copies therefore count as unchanged until one is rewritten.
  for (const char* name : {"u", "m", "v"}) WriteFile(bob.Folder() / (std::string(name) + ".txt"), name);
  ReceiveChangeLists(server_, *bob, "bobby", kBobbyWord);
  ReceiveFileOps(server_, *bob, "bobby", kBobbyWord);
  OpenOwnEdits(server_, bob, {"/u.txt", "/m.txt", "/v.txt"});
  // The file v.txt stays in the default list, outside the reverts of the mixed list, and is used
  // for the delete further down.
  ASSERT_EQ(MoveTo(bob, {"/u.txt", "/m.txt"}, nullptr, "mixed")->Code, ResultCode::Ok);
  const auto mixed = bob->GetWorkspaceCLContainingFile(Utils::GenerateUID("/u.txt"));
  ASSERT_TRUE(mixed);
  WriteFile(bob.Folder() / "m.txt", "m, changed");

  auto revert = std::make_shared<RequestRevertWorkspaceCL>();
  revert->ChangeList = mixed->CloneMe();
  revert->UnchangedOnly = true;
  ASSERT_EQ(RunFor(bob, revert)->Code, ResultCode::Ok);
  // The unchanged file loses both its edit and its place in the list, while the modified one keeps
  // both, so the list itself has to survive the revert.
  EXPECT_FALSE(bob.File("/u.txt")->Has(kCheckedOut));
  EXPECT_FALSE(ChangeListOf(bob, "/u.txt"));
  EXPECT_TRUE(bob.File("/m.txt")->Has(kCheckedOut));
  EXPECT_EQ(ChangeListOf(bob, "/m.txt"), mixed->Id);
  EXPECT_EQ(revert->Total.load(), 3.0f);

  // Only modified files left: nothing is reverted.
  auto again = std::make_shared<RequestRevertWorkspaceCL>();
  again->ChangeList = mixed->CloneMe();
  again->UnchangedOnly = true;
  ASSERT_EQ(RunFor(bob, again)->Code, ResultCode::Ok);
  EXPECT_TRUE(bob.File("/m.txt")->Has(kCheckedOut));

  // Deleting a change list with the revert switch ends its operations and the list.
  ASSERT_EQ(MoveTo(bob, {"/v.txt"}, nullptr, "to revert")->Code, ResultCode::Ok);
  const auto doomed = bob->GetWorkspaceCLContainingFile(Utils::GenerateUID("/v.txt"));
  ASSERT_TRUE(doomed);
  auto remove = std::make_shared<RequestDeleteWorkspaceCL>();
  remove->ChangeList = doomed->CloneMe();
  // With this switch the file does not fall back to the default list, as it does on a plain
  // delete. Its edit ends, and the operation is gone from the table too.
  remove->RevertFiles = true;
  ASSERT_EQ(RunFor(bob, remove)->Code, ResultCode::Ok);
  EXPECT_FALSE(bob->GetWorkspaceCL(doomed->Id));
  EXPECT_FALSE(bob.File("/v.txt")->Has(kCheckedOut));
  EXPECT_FALSE((*bob).FileOps().GetFileOpFromLocalUserForWUID(Utils::GenerateUID("/v.txt"), "edit"));
}

}  // namespace
}  // namespace tavrin::workspacetest
