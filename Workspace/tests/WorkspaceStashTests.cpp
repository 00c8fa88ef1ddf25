// Stashes kept on the server against a live server: alice stashes her work remotely with bobby as a
// viewer and bobby retrieves it (an add becomes an edit when the depot has the file by then, a file
// he may only read is copied without an operation, his own work, opened or not, is backed up
// first, a new change list bound to the stash gathers the operations); a pulled file whose bytes
// do not match its MD5 fails the retrieval and changes nothing; a stash naming a file outside the
// workspace is refused before anything is backed up.
#include <fstream>

#include "Common/base/TavrinStringExtension.h"
#include "Common/crypto/Md5.h"
#include "Common/files/UtilsPaths.h"
#include "Workspace/tests/SubmitTestSupport.h"

namespace tavrin::workspacetest {
namespace {

using Retrieve = RequestRetrieveStash;

std::int32_t IdOf(const std::string& user) { return TavrinStringExtension::TavrinHashCode(user); }

class StashTest : public SubmitTest {
 protected:
  // A remote stash of the change list with bobby as viewer; the stash as the server lists it.
  std::shared_ptr<StashChangeList> StashRemotely(LiveWorkspace& workspace, std::uint64_t clid,
                                                 const std::string& description) {
    auto stash = std::make_shared<RequestStashChangeList>();
    stash->SourceChangeList = workspace->GetWorkspaceCL(clid)->CloneMe();
    stash->Description = description;
    stash->Local = false;
    stash->TargetStashGUID = NewGuidString();
    stash->Reviewers = {IdOf("bobby")};
    const auto result = RunForResult(*workspace, stash);
    const auto* stored = dynamic_cast<const StashChangeListResult*>(result.get());
    EXPECT_TRUE(stored && stored->Code == ResultCode::Ok) << result->ToString();
    return stored ? stored->NewStashChangeList : nullptr;
  }

  // The stash as the viewer's workspace lists it after following the server.
  std::shared_ptr<StashChangeList> Follow(LiveWorkspace& workspace, const std::string& guid) {
    EXPECT_TRUE(OnWorker(*workspace, [](Workspace& w) { w.Stashes().UpdateActiveRemoteStashes(); }));
    return workspace->Stashes().GetRemoteStashByGUID(guid);
  }

  std::shared_ptr<const TavrinResult> RetrieveInto(LiveWorkspace& workspace,
                                                   const std::shared_ptr<StashChangeList>& stash,
                                                   std::vector<std::uint64_t> backup) {
    auto retrieve = std::make_shared<Retrieve>();
    retrieve->Stash = stash;
    retrieve->Revision = stash;
    retrieve->StashIsLocal = stash->IsLocal;
    retrieve->Backup = !backup.empty();
    retrieve->WUIDsToBackup = std::move(backup);
    return RunForResult(*workspace, retrieve);
  }

  fs::path DepotStashFile(const std::string& guid, const std::string& file) {
    return server_.Folder() / "fs" / "FS-DEFAULT" / Utils::ToLowerInvariant("test/stashes/" + guid + file);
  }
};

TEST_F(StashTest, AViewerRetrievesARemoteStashIntoANewChangeListBoundToIt) {
  LiveWorkspace alice(server_, "alice", kAlicePass);
  ASSERT_TRUE(alice.Ready());
  UseDefaultFileServer(alice);
  const std::uint64_t base = AddFiles(alice, {{"/shared.txt", "v1\n"}, {"/docs/readme.txt", "r1\n"}}, "base");
  ASSERT_EQ(SubmitChangeList(alice, base, "base")->Code, ResultCode::Ok);
  ASSERT_TRUE(RunRequest(*alice, std::make_shared<RequestRefreshWorkspace>()));

  // alice edits two files and adds two; she stashes the change list on the server for bobby.
  auto edit = std::make_shared<RequestMarkForEdit>();
  edit->FileWUIDs = WUIDs({"/shared.txt", "/docs/readme.txt"});
  edit->Description = "work";
  ASSERT_EQ(RunForResult(*alice, edit)->Code, ResultCode::Ok);
  const std::uint64_t work = alice->GetWorkspaceCLContainingFile(Utils::GenerateUID("/shared.txt"))->Id;
  WriteFile(alice.Folder() / "shared.txt", "v2 by alice\n");
  WriteFile(alice.Folder() / "docs/readme.txt", "r2 by alice\n");
  WriteFile(alice.Folder() / "new.txt", "new by alice\n");
  WriteFile(alice.Folder() / "later.txt", "later by alice\n");
  alice.ReconcileAll();
  auto add = std::make_shared<RequestMarkForAdd>();
  add->FileWUIDs = WUIDs({"/new.txt", "/later.txt"});
  add->TargetChangeList = alice->GetWorkspaceCL(work)->CloneMe();
  ASSERT_EQ(RunForResult(*alice, add)->Code, ResultCode::Ok);
  const auto stored = StashRemotely(alice, work, "half done #build 7");
  ASSERT_TRUE(stored && stored->GUID);
  EXPECT_FALSE(stored->IsLocal);
  EXPECT_NE(stored->Id, 0u);
  EXPECT_EQ(stored->StashOperations->size(), 4u);
  EXPECT_EQ(*stored->Reviewers, std::vector<std::int32_t>{IdOf("bobby")});
  EXPECT_NE(std::find(stored->Owners->begin(), stored->Owners->end(), IdOf("alice")), stored->Owners->end());
  // Stashing took nothing away from alice: her work stays pending, bound to the stash.
  EXPECT_EQ(alice->GetWorkspaceCL(work)->GetFileCount(), 4u);
  StashChangeList::RevisionList boundLocal, boundRemote;
  alice->Stashes().GetAssociatedStashItemsForLocalChangeList(*alice->GetWorkspaceCL(work), boundLocal, boundRemote);
  EXPECT_TRUE(boundLocal.empty());
  ASSERT_EQ(boundRemote.size(), 1u);
  EXPECT_EQ(boundRemote.front()->GUID, stored->GUID);
  EXPECT_TRUE(
      alice->Stashes().IsStashFileCompatibleWithThisWorkspace("/new.txt", "Game", Utils::GenerateUID("/new.txt")));
  EXPECT_FALSE(
      alice->Stashes().IsStashFileCompatibleWithThisWorkspace("/new.txt", "Other", Utils::GenerateUID("/new.txt")));

  // Since then the writers may only read "/docs", and bobby has submitted "/later.txt" himself.
  auto admin = server_.Admin();
  ASSERT_EQ(
      admin->SetFolderAccess("Writers", "Game", "main", Utils::GenerateUID("/docs"), AccessLevel::Read, false).Code,
      ResultCode::Ok);
  LiveWorkspace bobby(server_, "bobby", kBobbyPass);
  ASSERT_TRUE(bobby.Ready());
  UseDefaultFileServer(bobby);
  const std::uint64_t his = AddFiles(bobby, {{"/later.txt", "later by bobby\n"}}, "his");
  ASSERT_EQ(SubmitChangeList(bobby, his, "his")->Code, ResultCode::Ok);
  // His own edit of "/shared.txt" would be overwritten: it goes to a backup stash first.
  ASSERT_TRUE(RunRequest(*bobby, std::make_shared<RequestRefreshWorkspace>()));
  auto sync = std::make_shared<RequestSyncToRevision>();
  sync->ChangeListId = bobby->Settings().MostRecentCLID;
  sync->DirectoryWUIDs = {0};
  ASSERT_EQ(RunForResult(*bobby, sync)->Code, ResultCode::Ok);
  auto mine = std::make_shared<RequestMarkForEdit>();
  mine->FileWUIDs = WUIDs({"/shared.txt"});
  ASSERT_EQ(RunForResult(*bobby, mine)->Code, ResultCode::Ok);
  WriteFile(bobby.Folder() / "shared.txt", "bobby's own edit\n");
  // A change he never opened is kept by the backup as well.
  WriteFile(bobby.Folder() / "later.txt", "bobby's unsaved change\n");
  bobby.ReconcileAll();

  const auto seen = Follow(bobby, *stored->GUID);
  ASSERT_TRUE(seen);
  std::vector<std::uint64_t> atRisk;
  EXPECT_FALSE(bobby->Stashes().CanSafelyRetrieveStashWithoutLosingWork(*seen, atRisk));
  EXPECT_EQ(atRisk, WUIDs({"/shared.txt", "/later.txt"}));
  const auto retrieved = RetrieveInto(bobby, seen, atRisk);
  ASSERT_EQ(retrieved->Code, ResultCode::Ok) << retrieved->ToString();

  // The stashed content, a backup of his edit, and the stashed operations in a new change list.
  EXPECT_EQ(ReadBytes(bobby.Folder() / "shared.txt"), "v2 by alice\n");
  EXPECT_EQ(ReadBytes(bobby.Folder() / "new.txt"), "new by alice\n");
  EXPECT_EQ(ReadBytes(bobby.Folder() / "later.txt"), "later by alice\n");
  EXPECT_EQ(ReadBytes(bobby.Folder() / "docs/readme.txt"), "r2 by alice\n");
  const auto backups = bobby->Stashes().GetAllLocalStashes();
  ASSERT_EQ(backups.size(), 2u);  // the backup, then alice's stash from the remote table
  const auto& backup = backups.front();
  EXPECT_TRUE(backup->IsLocal);
  EXPECT_EQ(backup->Description, "Files that were backed up in order to retrieve stash '" + *seen->Name() + "'");
  ASSERT_EQ(backup->StashOperations->size(), 2u);
  EXPECT_EQ(backup->StashOperations->at(0)->WorkspaceFile, "/shared.txt");
  EXPECT_EQ(backup->StashOperations->at(1)->WorkspaceFile, "/later.txt");
  EXPECT_EQ(backup->StashOperations->at(1)->Op, "edit");
  const fs::path kept(*bobby->Stashes().GetPathToLocalStash(*backup));
  EXPECT_EQ(ReadBytes(kept / "shared.txt"), "bobby's own edit\n");
  EXPECT_EQ(ReadBytes(kept / "later.txt"), "bobby's unsaved change\n");

  const auto target = bobby->ChangeLists().GetWorkspaceCLWithStashBinding(*seen->StashBinding);
  ASSERT_TRUE(target);
  EXPECT_NE(target->Id, 0u);
  EXPECT_EQ(target->Description, "half done #build 7\n#Stash " + *seen->Name());
  auto opOf = [&](const std::string& path) -> std::string {
    const auto op = bobby->FileOps().GetAllLocalFileOpsForWUID(Utils::GenerateUID(path));
    return op.empty() ? "<none>" : op.front()->Op.value_or("");
  };
  EXPECT_EQ(opOf("/shared.txt"), "edit");
  EXPECT_EQ(opOf("/new.txt"), "add");
  EXPECT_EQ(opOf("/later.txt"), "edit");          // the depot has it by now
  EXPECT_EQ(opOf("/docs/readme.txt"), "<none>");  // read only: copied, nothing opened
  for (const char* path : {"/shared.txt", "/new.txt", "/later.txt"})
    EXPECT_TRUE(target->Contains(Utils::GenerateUID(path))) << path;
  // The pulled copies are gone from the remote-stash folder.
  EXPECT_FALSE(fs::exists(*bobby->Stashes().GetPathToRemoteStashOnLocalDisk(*seen)));
}

TEST_F(StashTest, APulledFileThatDoesNotMatchItsMD5FailsTheRetrievalAndChangesNothing) {
  LiveWorkspace alice(server_, "alice", kAlicePass);
  LiveWorkspace bobby(server_, "bobby", kBobbyPass);
  ASSERT_TRUE(alice.Ready() && bobby.Ready());
  UseDefaultFileServer(alice);
  UseDefaultFileServer(bobby);
  const std::uint64_t work = AddFiles(alice, {{"/a.txt", "alpha content\n"}, {"/b.txt", "beta content\n"}}, "work");
  const auto stored = StashRemotely(alice, work, "to share");
  ASSERT_TRUE(stored && stored->GUID);
  // The file server's copy of "/b.txt" changes on its disk, keeping its size.
  const fs::path depot = DepotStashFile(*stored->GUID, "/b.txt");
  ASSERT_EQ(ReadBytes(depot), "beta content\n");
  WriteFile(depot, "BETA CONTENT\n");

  const auto seen = Follow(bobby, *stored->GUID);
  ASSERT_TRUE(seen);
  const auto retrieved = RetrieveInto(bobby, seen, {});
  EXPECT_EQ(retrieved->Code, ResultCode::FileTransferError) << retrieved->ToString();
  EXPECT_FALSE(fs::exists(bobby.Folder() / "a.txt"));
  EXPECT_FALSE(fs::exists(bobby.Folder() / "b.txt"));
  EXPECT_TRUE(bobby->FileOps().GetAllLocalFileOpsForWUID(Utils::GenerateUID("/a.txt")).empty());
  EXPECT_EQ(bobby->ChangeLists().GetAllWorkspaceCLs().size(), 1u);  // the default change list only
  EXPECT_FALSE(fs::exists(*bobby->Stashes().GetPathToRemoteStashOnLocalDisk(*seen)));
}

TEST_F(StashTest, AStashNamingAFileOutsideTheWorkspaceIsRefusedBeforeAnythingIsBackedUp) {
  // A stash made by another program for bobby: a delete of a name that leads out of a workspace.
  StashChangeList hostile;
  hostile.GUID = NewGuidString();
  hostile.User = "alice";
  hostile.Workspace = "alices-ws";
  hostile.Description = "look at this";
  hostile.RepositoryMap = RepositoryMap("Game-main");
  hostile.RepositoryMap->Entries->push_back(RepositoryMap::Entry{"/", "Game", "main"});
  hostile.Reviewers->push_back(IdOf("bobby"));
  auto op = std::make_shared<StashChangeList::Operation>();
  op->Repository = "Game";
  op->Branch = "main";
  op->File = "/../../outside.txt";
  op->WorkspaceFile = "/../../outside.txt";
  op->WUID = Utils::GenerateUID(*op->WorkspaceFile);
  op->Op = "delete";
  hostile.StashOperations->push_back(op);
  {
    // The server refuses the name at receipt...
    auto alice = server_.LogIn("alice", kAlicePass);
    ASSERT_EQ(alice->SubmitStash(hostile, false).Code, ResultCode::InvalidParameters);
    // ...so the stash reaches it as a damaged or hostile server would keep it: stored under a
    // harmless name that is then rewritten in its file.
    op->File = op->WorkspaceFile = "/outside.txt";
    ASSERT_EQ(alice->SubmitStash(hostile, false).Code, ResultCode::Ok);
  }
  server_.Stop();
  bool rewritten = false;
  for (const auto& entry : fs::recursive_directory_iterator(server_.Folder() / "servers")) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    std::string text = ReadBytes(entry.path());
    if (text.find("look at this") == std::string::npos) continue;
    for (std::size_t at = text.find("\"/outside.txt\""); at != std::string::npos;
         at = text.find("\"/outside.txt\"", at))
      text.replace(at, 14, "\"/../../outside.txt\"");
    WriteFile(entry.path(), text);
    rewritten = true;
  }
  ASSERT_TRUE(rewritten);
  server_.Start();
  LiveWorkspace bobby(server_, "bobby", kBobbyPass);
  ASSERT_TRUE(bobby.Ready());

  const std::uint64_t mine = AddFiles(bobby, {{"/own.txt", "own\n"}}, "own");
  ASSERT_NE(mine, 0u);
  StashChangeList::RevisionList remote;
  ASSERT_TRUE(OnWorker(*bobby, [](Workspace& w) { w.Stashes().UpdateActiveRemoteStashes(); }));
  for (const auto& [guid, stash] : bobby->Stashes().CopyRemoteStashes()) remote.push_back(stash);
  ASSERT_EQ(remote.size(), 1u);
  const auto retrieved = RetrieveInto(bobby, remote.front(), WUIDs({"/own.txt"}));
  EXPECT_EQ(retrieved->Code, ResultCode::InvalidParameters) << retrieved->ToString();
  EXPECT_NE(retrieved->Msg.value_or("").find("outside.txt"), std::string::npos);
  // No backup stash was made, no change list, and the name reached no path.
  for (const auto& stash : bobby->Stashes().GetAllLocalStashes()) EXPECT_FALSE(stash->IsLocal);
  EXPECT_EQ(bobby->ChangeLists().GetAllWorkspaceCLs().size(), 2u);
  EXPECT_FALSE(bobby->Model().GetWorkspaceFileByWUID(op->WUID));
}

}  // namespace
}  // namespace tavrin::workspacetest
