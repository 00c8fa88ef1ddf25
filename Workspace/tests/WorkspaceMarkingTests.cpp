// Marking files against a live server: add of a folder (files named twice taken once, already
// marked files not sent again, another user seeing the marks), edit with lock and delete with the
// revisions they send, a refusal of the server reported per file, add-or-edit and automatic marking
// choosing the operation of each file, and the early refusals.
#include "Workspace/model/WorkspaceModel.h"
#include "Workspace/ops/WorkspaceChangeLists.h"
#include "Workspace/store/RevisionTables.h"
#include "Workspace/tests/FileOpTestSupport.h"

namespace tavrin::workspacetest {
namespace {

// A result of another type gives null here, so each test asserts the pointer before it reads a
// field through it.
std::shared_ptr<const FileOpResult> AsFileOps(const std::shared_ptr<const TavrinResult>& result) {
  return std::dynamic_pointer_cast<const FileOpResult>(result);
}

// The operations the result sent back, as "op R" per repository path.
std::map<std::string, std::string> Sent(const FileOpResult& result) {
  // The key is the repository path, so operations on one file share an entry and are joined in the
  // order they were sent: an edit followed by a lock reads "edit 4, lock 3". A file sent twice
  // shows up as "add 1, add 1" and fails the comparison. A result without a list gives an empty
  // map.
  std::map<std::string, std::string> out;
  for (const auto& operation : result.FileOpsToAdd.value_or(FileOperationArray())) {
    auto& entry = out[operation->F.value_or("")];
    if (!entry.empty()) entry += ", ";
    entry += operation->Op.value_or("") + " " + std::to_string(operation->R);
  }
  return out;
}

using WorkspaceMarkingTest = LiveFileOpTest;

TEST_F(WorkspaceMarkingTest, AddingAFolderSendsEachFileOnceAndOthersSeeTheMarks) {
  auto bob = Bob();
  ASSERT_TRUE(bob->Ready());
  // The files lie on disk before the reconcile, which is how the workspace gets to know them; each
  // has its own path as content, so no two are alike.
  for (const char* path : {"art/a.png", "art/b.png", "art/sub/c.png"}) WriteFile(bob->Folder() / path, path);
  bob->ReconcileAll();

  // The handler is registered before the first mark and adds up the reports of both requests, so
  // the check at the end of the second covers the two of them.
  std::vector<std::vector<FileOperationError>> errors;
  (*bob)->AddFileOperationErrorsHandler([&](const std::vector<FileOperationError>& list) { errors.push_back(list); });
  auto mark = std::make_shared<RequestMarkForAdd>();
  // a.png is selected twice, through its folder and by its own id. No target list is set, so the
  // request has to make a new change list, which takes the description.
  mark->DirectoryWUIDs = UIDsOf({"/art"});
  mark->FileWUIDs = UIDsOf({"/art/a.png"});
  mark->Description = "art";
  const auto first = AsFileOps(RunFor(**bob, mark));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Code, ResultCode::Ok) << first->ToString();
  EXPECT_EQ(Sent(*first), (std::map<std::string, std::string>{
                              {"/art/a.png", "add 1"}, {"/art/b.png", "add 1"}, {"/art/sub/c.png", "add 1"}}));
  const auto cl = (*bob)->ChangeLists().GetWorkspaceCLContainingFile(Utils::GenerateUID("/art/a.png"));
  ASSERT_TRUE(cl);
  // The default list has id 0; an id of 1000 or more shows that the files went into a list made
  // for this request.
  EXPECT_GE(cl->Id, 1000u);
  EXPECT_EQ(cl->Description, "art");
  for (const char* path : {"/art/a.png", "/art/b.png", "/art/sub/c.png"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(bob->File(path)->Has(kMarkedForAdd));
    EXPECT_EQ(ChangeListOf(*bob, path), cl->Id);
  }

  // Again, into the same list with an empty description: nothing to send, nothing changed.
  auto again = std::make_shared<RequestMarkForAdd>();
  again->DirectoryWUIDs = UIDsOf({"/art"});
  // The target is a copy of the list the files are already in, so neither a new operation nor a
  // move is left to do.
  again->TargetChangeList = cl->CloneMe();
  const auto second = AsFileOps(RunFor(**bob, again));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Code, ResultCode::Ok);
  // Both lists are present but empty: a request with nothing to send still succeeds.
  EXPECT_TRUE(second->FileOpsToAdd->empty());
  EXPECT_TRUE(second->FileOpIDsToRemove->empty());
  EXPECT_EQ(cl->Description, "art");
  EXPECT_TRUE(errors.empty());

  LiveWorkspace alice(server_, "alice", kAliceWord);
  ASSERT_TRUE(alice.Ready());
  // Alice's workspace has none of these files on disk. It learns of them from the pending
  // operations it receives, hence the check that each file exists before its flags are read.
  ReceiveFileOps(server_, *alice, "alice", kAliceWord);
  for (const char* path : {"/art/a.png", "/art/b.png", "/art/sub/c.png"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(alice.File(path));
    EXPECT_TRUE(alice.File(path)->Has(kMarkedForAddByOther));
    EXPECT_FALSE(alice.File(path)->Has(kMarkedForAdd));
  }
}

// A deleted workspace takes its marks off the server: nothing is left for the other users.
TEST_F(WorkspaceMarkingTest, DeletingTheWorkspaceClosesItsMarksOnTheServer) {
  auto bob = Bob();
  ASSERT_TRUE(bob->Ready());
  WriteFile(bob->Folder() / "art/a.png", "a");
  bob->ReconcileAll();
  auto mark = std::make_shared<RequestMarkForAdd>();
  mark->FileWUIDs = UIDsOf({"/art/a.png"});
  const auto marked = AsFileOps(RunFor(**bob, mark));
  ASSERT_TRUE(marked);
  ASSERT_EQ(marked->Code, ResultCode::Ok) << marked->ToString();
  // Asks the server anew at each call, through alice's client and not bob's workspace, so the
  // count shows what another user would get. An answer without a list counts as empty.
  const auto pending = [&] {
    return alice_->client.RequestFileOps("Game", "main", {}).FileOpIDs.value_or(UInt64List());
  };
  ASSERT_EQ(pending().size(), 1u);

  EXPECT_EQ(RunFor(**bob, std::make_shared<RequestDeleteWorkspace>(false))->Code, ResultCode::Ok);
  EXPECT_TRUE(pending().empty());
  // Only the mark on the server goes; the user's file stays in the folder.
  EXPECT_TRUE(fs::exists(bob->Folder() / "art/a.png"));
}

TEST_F(WorkspaceMarkingTest, EditWithLockAndDeleteSendTheirRevisionsAndARefusalIsReportedPerFile) {
  // After the three submits x and z are at revision 3 and y is still at 1. The revision numbers
  // expected below follow from this.
  ASSERT_NE(alice_->Submit(server_, {{"/x.txt", "x1"}, {"/z.txt", "z1"}, {"/y.txt", "y1"}}), 0u);
  ASSERT_NE(alice_->Submit(server_, {{"/x.txt", "x2"}, {"/z.txt", "z2"}}, "edit", 1), 0u);
  ASSERT_NE(alice_->Submit(server_, {{"/x.txt", "x3"}, {"/z.txt", "z3"}}, "edit", 2), 0u);
  ASSERT_TRUE(alice_->Open("/y.txt", "lock", 1));
  LiveWorkspace bob(server_, "bobby", kBobbyWord);
  ASSERT_TRUE(bob.Ready());
  // The contents equal x at revision 3 and y at revision 1, which lets the workspace recognise the
  // revisions it holds. z is not written: bob knows its three revisions but has no copy.
  WriteFile(bob.Folder() / "x.txt", "x3");
  WriteFile(bob.Folder() / "y.txt", "y1");
  ReceiveChangeLists(server_, *bob, "bobby", kBobbyWord);
  ReceiveFileOps(server_, *bob, "bobby", kBobbyWord);
  ASSERT_EQ(bob->Revisions().CurrentRevision(Utils::GenerateUID("/x.txt")), 3);
  ASSERT_EQ(bob.File("/z.txt")->RevisionCount(), 3);
  // The file is made read-only so that the check after the edit proves that marking gives the
  // owner write access back.
  fs::permissions(bob.Folder() / "x.txt", fs::perms::owner_read, fs::perm_options::replace);

  // Naming the default list as target keeps the marks in list 0; the add without a target in the
  // first test made a new list instead.
  const WorkspaceCL defaultList = bob->ChangeLists().GetWorkspaceCL(0)->CloneMe();
  auto edit = std::make_shared<RequestMarkForEdit>();
  edit->FileWUIDs = UIDsOf({"/x.txt"});
  edit->TargetChangeList = defaultList;
  edit->LockAsWell = true;
  const auto edited = AsFileOps(RunFor(*bob, edit));
  ASSERT_TRUE(edited);
  ASSERT_EQ(edited->Code, ResultCode::Ok) << edited->ToString();
  // The edit carries the revision it will create, 3 + 1 = 4, while the lock carries the one it
  // holds, 3.
  EXPECT_EQ(Sent(*edited), (std::map<std::string, std::string>{{"/x.txt", "edit 4, lock 3"}}));
  EXPECT_EQ(bob.FlagsOf("/x.txt") & (kCheckedOut | kLocked), kCheckedOut | kLocked);
  EXPECT_EQ(ChangeListOf(bob, "/x.txt"), 0u);
  EXPECT_TRUE((fs::status(bob.Folder() / "x.txt").permissions() & fs::perms::owner_write) != fs::perms::none);

  auto remove = std::make_shared<RequestMarkForDelete>();
  remove->FileWUIDs = UIDsOf({"/z.txt"});
  remove->TargetChangeList = defaultList;
  const auto deleted = AsFileOps(RunFor(*bob, remove));
  ASSERT_TRUE(deleted);
  ASSERT_EQ(deleted->Code, ResultCode::Ok) << deleted->ToString();
  // z has three revisions, so its delete goes out as 4, even though there is no local copy.
  EXPECT_EQ(Sent(*deleted), (std::map<std::string, std::string>{{"/z.txt", "delete 4"}}));
  EXPECT_TRUE(bob.File("/z.txt")->Has(kMarkedForDelete));

  // Alice holds the lock of y: the server refuses the pair, file by file.
  std::vector<FileOperationError> reported;
  // Registered only now, and each call replaces the earlier list, so what is compared below comes
  // from the refused request.
  bob->AddFileOperationErrorsHandler([&](const std::vector<FileOperationError>& list) { reported = list; });
  auto refused = std::make_shared<RequestMarkForEdit>();
  refused->FileWUIDs = UIDsOf({"/y.txt"});
  refused->TargetChangeList = defaultList;
  refused->LockAsWell = true;
  const auto answer = AsFileOps(RunFor(*bob, refused));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Code, ResultCode::Failed);
  ASSERT_TRUE(answer->Errors);
  // The edit and the lock of y are two operations but give one error, as errors are counted by
  // file.
  EXPECT_EQ(*answer->Errors, (std::vector<FileOperationError>{{"/y.txt", ResultCode::FileLockedByOtherUser}}));
  EXPECT_EQ(reported, *answer->Errors);
  EXPECT_FALSE(bob.File("/y.txt")->Has(kCheckedOut));
  // No value means that the file is in no change list, which differs from 0, the id of the default
  // list.
  EXPECT_FALSE(ChangeListOf(bob, "/y.txt"));
}

TEST_F(WorkspaceMarkingTest, AddOrEditAndAutomaticMarkingChooseTheOperationOfEachFile) {
  ASSERT_NE(alice_->Submit(server_, {{"/keep.txt", "keep"}, {"/gone.txt", "gone"}, {"/same.txt", "same"}}), 0u);
  LiveWorkspace bob(server_, "bobby", kBobbyWord);
  ASSERT_TRUE(bob.Ready());
  // Each file holds its own name, just as submitted, so the workspace first recognises revision 1
  // of all three. The changes come after that; made earlier, they would leave no known revision to
  // differ from.
  for (const char* name : {"keep", "gone", "same"}) WriteFile(bob.Folder() / (std::string(name) + ".txt"), name);
  ReceiveChangeLists(server_, *bob, "bobby", kBobbyWord);
  ReceiveFileOps(server_, *bob, "bobby", kBobbyWord);
  WriteFile(bob.Folder() / "keep.txt", "keep, changed");
  WriteFile(bob.Folder() / "fresh.txt", "fresh");
  fs::remove(bob.Folder() / "gone.txt");
  // The reconcile sets the hints from which automatic marking picks its operation: modified gives
  // edit, missing gives delete, extra gives add.
  bob.ReconcileAll();
  ASSERT_TRUE(bob.File("/keep.txt")->Has(kHintModified));
  ASSERT_TRUE(bob.File("/gone.txt")->Has(kHintMissing));
  ASSERT_TRUE(bob.File("/fresh.txt")->Has(kHintExtra));

  // Automatic marking takes only hinted files below the folder: "same.txt" stays as it is.
  auto automatic = std::make_shared<RequestMarkForAuto>();
  // Id 0 stands for the root folder, so the whole workspace is selected.
  automatic->DirectoryWUIDs = {0};
  const auto chosen = AsFileOps(RunFor(*bob, automatic));
  ASSERT_TRUE(chosen);
  ASSERT_EQ(chosen->Code, ResultCode::Ok) << chosen->ToString();
  // keep.txt is at revision 1 and its edit goes out as 2. The delete of the missing gone.txt
  // carries 1, not its revision count plus one as the explicit delete of z did.
  EXPECT_EQ(Sent(*chosen), (std::map<std::string, std::string>{
                               {"/keep.txt", "edit 2"}, {"/fresh.txt", "add 1"}, {"/gone.txt", "delete 1"}}));
  // Without a target these marks land in the default list; RequestMarkForAdd would make a new one.
  for (const char* path : {"/keep.txt", "/fresh.txt", "/gone.txt"}) EXPECT_EQ(ChangeListOf(bob, path), 0u) << path;
  EXPECT_FALSE(bob.File("/same.txt")->Has(kCheckedOut));

  // Add-or-edit of a list that already holds the files moves them without asking the server.
  ASSERT_TRUE(OnWorker(*bob, [](Workspace& w) { w.ChangeLists().CreateWorkspaceCL(8800, "target"); }));
  auto addOrEdit = std::make_shared<RequestAddOrEdit>();
  // same.txt is unmarked and in no list, while keep.txt is already checked out in list 0. Only the
  // first needs the server.
  addOrEdit->FileWUIDs = UIDsOf({"/same.txt", "/keep.txt"});
  addOrEdit->TargetChangeList = bob->ChangeLists().GetWorkspaceCL(8800)->CloneMe();
  const auto mixed = AsFileOps(RunFor(*bob, addOrEdit));
  ASSERT_TRUE(mixed);
  ASSERT_EQ(mixed->Code, ResultCode::Ok) << mixed->ToString();
  EXPECT_EQ(Sent(*mixed), (std::map<std::string, std::string>{{"/same.txt", "edit 2"}}));
  EXPECT_EQ(ChangeListOf(bob, "/same.txt"), 8800u);
  EXPECT_EQ(ChangeListOf(bob, "/keep.txt"), 8800u);
}

TEST_F(WorkspaceMarkingTest, RefusalsBeforeAnythingIsSent) {
  LiveWorkspace bob(server_, "bobby", kBobbyWord);
  ASSERT_TRUE(bob.Ready());
  WriteFile(bob.Folder() / "new.txt", "new");
  bob.ReconcileAll();
  WorkspaceCL missing;
  missing.Id = 424242;

  struct Case {
    const char* what;
    // Each request is built when its case runs, against the workspace as it is by then.
    std::function<std::shared_ptr<Request>()> make;
    bool stopServer;
    ResultCode expected;
  };
  const Case cases[] = {
      {"empty selection",
       [&] {
         auto r = std::make_shared<RequestMarkForAdd>();
         // The id belongs to no known file, so the selection ends up empty although one id was
         // passed.
         r->FileWUIDs = UIDsOf({"/nothing.txt"});
         r->TargetChangeList = bob->ChangeLists().GetWorkspaceCL(0)->CloneMe();
         return r;
       },
       false, ResultCode::InvalidFileOperation},
      {"change list that is gone",
       [&] {
         auto r = std::make_shared<RequestAddOrEdit>();
         r->FileWUIDs = UIDsOf({"/new.txt"});
         r->TargetChangeList = missing;
         return r;
       },
       false, ResultCode::InvalidParameters},
      {"no change-list id from the server",
       [&] {
         auto r = std::make_shared<RequestMarkForAdd>();
         // With no target a new change list is needed, and its id comes from the server.
         r->FileWUIDs = UIDsOf({"/new.txt"});
         return r;
       },
       true, ResultCode::ConnectionLost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The server is not started again, so the case that stops it has to stay last.
    if (c.stopServer) server_.Stop();
    EXPECT_EQ(RunFor(*bob, c.make())->Code, c.expected);
    EXPECT_FALSE(bob.File("/new.txt")->Has(kMarkedForAdd));
    // The one list is the default one: a refused request leaves no new list behind.
    EXPECT_EQ(bob->ChangeLists().GetAllWorkspaceCLs().size(), 1u);
  }
}

TEST_F(WorkspaceMarkingTest, ASelectionOverTwoLinksSendsOneListPerLinkInTheOrderMet) {
  auto admin = server_.Admin();
  ASSERT_EQ(admin->CreateRepository("Vault").Code, ResultCode::Ok);
  ASSERT_EQ(admin->SetRepositoryAccess("Writers", "Vault", AccessLevel::Write, false).Code, ResultCode::Ok);
  LiveWorkspace bob(server_, "bobby", kBobbyWord, {{"/", "Game", "main"}, {"/vault", "Vault", "main"}});
  ASSERT_TRUE(bob.Ready());
  WriteFile(bob.Folder() / "g.txt", "game");
  WriteFile(bob.Folder() / "vault" / "v.txt", "vault");
  bob.ReconcileAll();

  auto mark = std::make_shared<RequestMarkForAdd>();
  // The file of the second link is named first, so the order expected below can only come from the
  // selection and not from the order of the links.
  mark->FileWUIDs = UIDsOf({"/vault/v.txt", "/g.txt"});
  mark->TargetChangeList = bob->ChangeLists().GetWorkspaceCL(0)->CloneMe();
  const auto marked = AsFileOps(RunFor(bob, mark));
  ASSERT_TRUE(marked);
  ASSERT_EQ(marked->Code, ResultCode::Ok) << marked->ToString();
  ASSERT_EQ(marked->FileOpsToAdd->size(), 2u);
  const auto& first = *marked->FileOpsToAdd->at(0);
  const auto& second = *marked->FileOpsToAdd->at(1);
  EXPECT_EQ(first.Repo, "Vault");
  // Paths sent are relative to the link: /vault/v.txt in the workspace is /v.txt in Vault.
  EXPECT_EQ(first.F, "/v.txt");
  EXPECT_EQ(second.Repo, "Game");
  EXPECT_EQ(second.F, "/g.txt");
  EXPECT_NE(first.RL, second.RL);
  for (const char* path : {"/vault/v.txt", "/g.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(bob.File(path)->Has(kMarkedForAdd));
    EXPECT_EQ(ChangeListOf(bob, path), 0u);
  }
}

TEST_F(WorkspaceMarkingTest, IgnoredFilesAreTakenOnlyWithAnExceptionOrANewerRevision) {
  ASSERT_NE(alice_->Submit(server_, {{"/old.log", "old"}, {"/plain.log", "plain"}, {"/keep.log", "keep"}}), 0u);
  LiveWorkspace bob(server_, "bobby", kBobbyWord);
  ASSERT_TRUE(bob.Ready());
  // old.log is left out on purpose: with no local copy, its revision 1 counts as a newer one.
  WriteFile(bob.Folder() / "plain.log", "plain");
  WriteFile(bob.Folder() / "keep.log", "keep");
  ReceiveChangeLists(server_, *bob, "bobby", kBobbyWord);
  ReceiveFileOps(server_, *bob, "bobby", kBobbyWord);
  auto ignore = std::make_shared<RequestAddRemoveIgnore>();
  ignore->LinkUID = bob->Model().CopyListOfRepositoryLinks().front()->UID();
  ignore->Extensions = {".log"};
  ignore->Exceptions = {"/keep.log"};
  ASSERT_TRUE(RunRequest(*bob, ignore));
  // The flags are checked after this reconcile, once the ignore rule is in place; they are what
  // the selection below depends on.
  bob.ReconcileAll();
  ASSERT_TRUE(bob.File("/plain.log")->Has(kIgnore));
  ASSERT_TRUE(bob.File("/old.log")->Has(kNewRevisionAvailable));
  ASSERT_FALSE(bob.File("/plain.log")->Has(kNewRevisionAvailable));

  auto edit = std::make_shared<RequestMarkForEdit>();
  edit->DirectoryWUIDs = {0};
  // plain.log is also named directly, to show that this does not get an ignored file past the
  // rule.
  edit->FileWUIDs = UIDsOf({"/plain.log"});
  edit->TargetChangeList = bob->ChangeLists().GetWorkspaceCL(0)->CloneMe();
  const auto edited = AsFileOps(RunFor(bob, edit));
  ASSERT_TRUE(edited);
  ASSERT_EQ(edited->Code, ResultCode::Ok) << edited->ToString();
  // old.log has no local revision, so its edit goes out as 0 + 1 = 1; keep.log, the exception, is
  // at revision 1 and goes out as 2.
  EXPECT_EQ(Sent(*edited), (std::map<std::string, std::string>{{"/old.log", "edit 1"}, {"/keep.log", "edit 2"}}));
  EXPECT_FALSE(bob.File("/plain.log")->Has(kCheckedOut));
}

TEST_F(WorkspaceMarkingTest, ACancelStopsTheFolderCollectionAndMarksWhatWasCollected) {
  LiveWorkspace bob(server_, "bobby", kBobbyWord);
  ASSERT_TRUE(bob.Ready());
  WriteFile(bob.Folder() / "art" / "a.png", "a");
  WriteFile(bob.Folder() / "one.txt", "one");
  bob.ReconcileAll();

  auto mark = std::make_shared<RequestMarkForAdd>();
  mark->DirectoryWUIDs = UIDsOf({"/art"});
  mark->FileWUIDs = UIDsOf({"/one.txt"});
  mark->TargetChangeList = bob->ChangeLists().GetWorkspaceCL(0)->CloneMe();
  mark->Cancel = true;  // before the collection starts: no folder is collected
  const auto marked = AsFileOps(RunFor(bob, mark));
  ASSERT_TRUE(marked);
  // A cancel at this stage is no failure: the file named directly is still marked and the result
  // is Ok.
  ASSERT_EQ(marked->Code, ResultCode::Ok) << marked->ToString();
  EXPECT_EQ(Sent(*marked), (std::map<std::string, std::string>{{"/one.txt", "add 1"}}));
  EXPECT_FALSE(bob.File("/art/a.png")->Has(kMarkedForAdd));
}

}  // namespace
}  // namespace tavrin::workspacetest
