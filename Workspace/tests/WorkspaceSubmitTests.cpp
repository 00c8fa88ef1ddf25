// Submit from a workspace against a live server and its default file server: the push client
// alone, change lists and selections submitted (add, edit, delete), files that cannot be
// submitted, a refused submit, and a workspace process killed in the middle of a submit.
#include <sys/wait.h>

#include <atomic>
#include <cctype>
#include <memory>

#include "Common/crypto/SelfSignedClientCertificate.h"
#include "Common/net/TlsSessionStore.h"
#include "Common/tests/TestProcess.h"
#include "Workspace/WorkspaceFailpoints.h"
#include "Workspace/model/WorkspaceModel.h"
#include "Workspace/ops/WorkspaceChangeLists.h"
#include "Workspace/store/RevisionTables.h"
#include "Workspace/tests/SubmitTestSupport.h"
#include "Workspace/transfer/Submitter.h"

namespace tavrin::workspacetest {
namespace {

// Opens "add" operations on the files through a protocol client of the workspace's user and asks
// the server for a submit of them; gives the push contract (or fails the test).
struct ContractMaker {
  std::unique_ptr<TavrinClient> client;
  std::vector<std::uint64_t> ids;

  std::optional<FileServerPushContractRequest> Submit(LiveWorkspace& workspace,
                                                      const std::vector<std::pair<std::string, std::int64_t>>& files) {
    const auto link = workspace->Model().CopyListOfRepositoryLinks().front();
    if (ids.empty()) {
      FileOperationList list;
      for (const auto& [path, size] : files)
        list.FileOps->push_back(std::make_shared<FileOperation>("Game", "main", link->UID(), workspace.Name(), path,
                                                                Utils::GenerateUID(path), "add", 0));
      const FileOpResult opened = client->FileOp("Game", "main", list);
      EXPECT_EQ(opened.Code, ResultCode::Ok) << opened.ToString();
      if (!opened.FileOpsToAdd) return std::nullopt;
      for (const auto& op : *opened.FileOpsToAdd) ids.push_back(op->SID);
    }
    std::vector<FileOperationSubmitInfo> infos;
    for (std::size_t i = 0; i < ids.size(); ++i) infos.emplace_back(ids[i], 1, files[i].second, 0);
    SubmitFileOpsResult submitted = client->SubmitFileOperations(workspace.Name(), "Game", "main", "pushed", infos);
    EXPECT_EQ(submitted.Code, ResultCode::Ok) << submitted.ToString();
    if (!submitted.FTContract) return std::nullopt;
    return *submitted.FTContract;
  }
};

// Runs the push on the workspace's worker; the result and the request that carried the progress.
TavrinResult PushResult(LiveWorkspace& workspace, const FileServerPushContractRequest& contract, Request& progress) {
  TavrinResult result(ResultCode::Failed);
  EXPECT_TRUE(OnWorker(*workspace, [&](Workspace& w) {
    auto link = w.Model().CopyListOfRepositoryLinks().front();
    result = w.Submits().ExecuteFTContract(link.get(), contract, progress);
  }));
  return result;
}
ResultCode Push(LiveWorkspace& workspace, const FileServerPushContractRequest& contract, Request& progress) {
  return PushResult(workspace, contract, progress).Code;
}

// The push client carries out a contract the server issued for operations opened outside the
// workspace: both files (one of them spans two blocks) reach FS-DEFAULT, the server writes the
// change list, the progress counts the files and the workspace notes their new revision.
TEST_F(SubmitTest, ThePushClientCarriesOutAContract) {
  LiveWorkspace alice(server_, "alice", kAlicePass);
  ASSERT_TRUE(alice.Ready());
  UseDefaultFileServer(alice);
  const std::string small = "small file\n";
  const std::string large = Pattern(11u << 20, 7);
  WriteFile(alice.Folder() / "a.txt", small);
  WriteFile(alice.Folder() / "art/big.bin", large);
  alice.ReconcileAll();

  ContractMaker maker{server_.LogIn("alice", kAlicePass), {}};
  const auto contract = maker.Submit(alice, {{"/a.txt", static_cast<std::int64_t>(small.size())},
                                             {"/art/big.bin", static_cast<std::int64_t>(large.size())}});
  ASSERT_TRUE(contract);
  EXPECT_EQ(contract->FSName, "FS-DEFAULT");

  Request progress;
  ASSERT_EQ(Push(alice, *contract, progress), ResultCode::Ok);
  EXPECT_EQ(progress.Current.load(), 2.0f);
  EXPECT_EQ(progress.Total.load(), 2.0f);

  const ChangeListArray lists = ServerChangeLists();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0]->D, "pushed");
  EXPECT_EQ(DepotBytes("/a.txt", 1), small);
  EXPECT_EQ(DepotBytes("/art/big.bin", 1), large);

  std::unordered_map<std::uint64_t, std::int32_t> noted;
  ASSERT_TRUE(OnWorker(*alice, [&](Workspace& w) { noted = w.Revisions().CopyJustSubmitted(); }));
  EXPECT_EQ(noted[Utils::GenerateUID("/a.txt")], 1);
  EXPECT_EQ(noted[Utils::GenerateUID("/art/big.bin")], 1);
}

// A push that cannot be carried out ends with the reason and leaves nothing on the server; the
// same operations are then pushed under a new contract.
TEST_F(SubmitTest, APushThatCannotBeCarriedOutEndsWithItsReason) {
  LiveWorkspace alice(server_, "alice", kAlicePass);
  ASSERT_TRUE(alice.Ready());
  UseDefaultFileServer(alice);
  const std::string content = "content of a\n";
  WriteFile(alice.Folder() / "a.txt", content);
  alice.ReconcileAll();
  ContractMaker maker{server_.LogIn("alice", kAlicePass), {}};
  const std::vector<std::pair<std::string, std::int64_t>> files{{"/a.txt", static_cast<std::int64_t>(content.size())}};

  struct Case {
    const char* name;
    std::function<void(FileServerPushContractRequest&, Request&)> spoil;
    ResultCode expected;
  };
  const std::vector<Case> cases{
      {"cancelled before the first block", [](FileServerPushContractRequest&, Request& r) { r.Cancel = true; },
       ResultCode::FileTransferCanceled},
      {"the file server's certificate is not the one the contract names",
       [](FileServerPushContractRequest& c, Request&) {
         c.FileServerCertificateSha256Thumbprint = Crypto::GenerateSelfSignedCertificate().Sha256Thumbprint();
       },
       ResultCode::InvalidServerCertificate},
      {"a contract the file server does not hold", [](FileServerPushContractRequest& c, Request&) { c.Id += 1000; },
       ResultCode::ConnectionToFileServerFailed},
      {"a file server nobody knows", [](FileServerPushContractRequest& c, Request&) { c.FSName = "FS-NOWHERE"; },
       ResultCode::CannotResolveHost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto contract = maker.Submit(alice, files);
    ASSERT_TRUE(contract);
    Request progress;
    c.spoil(*contract, progress);
    EXPECT_EQ(Push(alice, *contract, progress), c.expected);
    EXPECT_TRUE(ServerChangeLists().empty());
  }

  // A file missing on disk stops the splitter with its own code.
  fs::remove(alice.Folder() / "a.txt");
  {
    auto contract = maker.Submit(alice, files);
    ASSERT_TRUE(contract);
    Request progress;
    EXPECT_NE(Push(alice, *contract, progress), ResultCode::Ok);
    EXPECT_TRUE(ServerChangeLists().empty());
  }

  WriteFile(alice.Folder() / "a.txt", content);
  auto contract = maker.Submit(alice, files);
  ASSERT_TRUE(contract);
  Request progress;
  EXPECT_EQ(Push(alice, *contract, progress), ResultCode::Ok);
  EXPECT_EQ(ServerChangeLists().size(), 1u);
  EXPECT_EQ(DepotBytes("/a.txt", 1), content);
}

// The file server's storage is full: the push fails with the file server's own words on it (the
// blocks sent behind the refused one, which find the contract ended, do not hide them), nothing
// lands, and the same contract's files go through once there is room.
TEST_F(SubmitTest, AFullFileServerStorageIsNamedInThePushsResult) {
  LiveWorkspace alice(server_, "alice", kAlicePass);
  ASSERT_TRUE(alice.Ready());
  UseDefaultFileServer(alice);
  const std::string big(25 * 1024 * 1024 + 3, 'x');  // three blocks
  WriteFile(alice.Folder() / "big.bin", big);
  WriteFile(alice.Folder() / "a.txt", "a");
  alice.ReconcileAll();
  ContractMaker maker{server_.LogIn("alice", kAlicePass), {}};
  const std::vector<std::pair<std::string, std::int64_t>> files{{"/big.bin", static_cast<std::int64_t>(big.size())},
                                                                {"/a.txt", 1}};
  const std::string incoming = (server_.Folder() / "fs" / "FS-DEFAULT" / "~incoming").string();
  auto contract = maker.Submit(alice, files);
  ASSERT_TRUE(contract);
  Utils::Testing::SetFullFolder(incoming);
  Request progress;
  const TavrinResult full = PushResult(alice, *contract, progress);
  Utils::Testing::SetFullFolder("");
  EXPECT_EQ(full.Code, ResultCode::FileTransferError);
  EXPECT_EQ(full.Msg, "The file server could not store the files: the file system mounted at '" +
                          Utils::MountPointOf(incoming) + "' is full.");
  EXPECT_TRUE(ServerChangeLists().empty());

  contract = maker.Submit(alice, files);
  ASSERT_TRUE(contract);
  Request again;
  EXPECT_EQ(Push(alice, *contract, again), ResultCode::Ok);
  EXPECT_EQ(DepotBytes("/big.bin", 1), big);
}

}  // namespace
}  // namespace tavrin::workspacetest

namespace tavrin::workspacetest {
namespace {

bool HasOp(const ChangeList& cl, const std::string& op, const std::string& path, std::uint32_t revision) {
  for (const auto& o : cl.O ? *cl.O : ChangeList::OperationList())
    if (o && o->Op == std::string_view(op) && o->F == path && o->R == revision) return true;
  return false;
}

// A change list marked in one workspace and submitted becomes one server change list: the files
// at revision 1 on FS-DEFAULT, the change list gone from the workspace with nothing left pending.
// Then an edit and a delete submitted as selections give revision 2 of each file.
TEST_F(SubmitTest, SubmittedChangeListsBecomeServerChangeLists) {
  LiveWorkspace alice(server_, "alice", kAlicePass);
  ASSERT_TRUE(alice.Ready());
  UseDefaultFileServer(alice);
  const std::string large = Pattern(11u << 20, 3);
  const std::uint64_t id = AddFiles(alice, {{"/a.txt", "first a\n"}, {"/art/big.bin", large}}, "first drop");
  ASSERT_NE(id, 0u);
  // Raised on the workspace's worker, which may still raise it after this test's locals are gone.
  auto updates = std::make_shared<std::atomic<int>>(0);
  alice->AddChangeListsUpdatedHandler([updates] { ++*updates; });

  const auto submitted = SubmitChangeList(alice, id, "first drop");
  ASSERT_EQ(submitted->Code, ResultCode::Ok) << submitted->ToString();
  auto lists = ServerChangeLists();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0]->D, "first drop");
  EXPECT_EQ(lists[0]->U, "alice");
  EXPECT_TRUE(HasOp(*lists[0], "add", "/a.txt", 1));
  EXPECT_TRUE(HasOp(*lists[0], "add", "/art/big.bin", 1));
  EXPECT_EQ(DepotBytes("/a.txt", 1), "first a\n");
  EXPECT_EQ(DepotBytes("/art/big.bin", 1), large);
  EXPECT_EQ(ServerPendingOperations(), 0u);
  EXPECT_EQ(alice->ChangeLists().GetWorkspaceCL(id), nullptr) << "the submitted change list is deleted";
  EXPECT_NE(alice->ChangeLists().GetWorkspaceCL(0), nullptr) << "the default change list stays";
  EXPECT_GT(updates->load(), 0);
  for (const char* path : {"/a.txt", "/art/big.bin"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(alice.FlagsOf(path) & kMarkedForAdd);
    EXPECT_TRUE(alice.FlagsOf(path) & kPresentOnDepot);
  }

  // The refresh the submit queued gives the files revision 1; an edit builds on it.
  ASSERT_TRUE(WaitUntil([&] { return alice->Revisions().CurrentRevision(Utils::GenerateUID("/a.txt")) == 1; }, 30s));
  auto edit = std::make_shared<RequestMarkForEdit>();
  edit->FileWUIDs = WUIDs({"/a.txt"});
  ASSERT_EQ(RunForResult(*alice, edit)->Code, ResultCode::Ok);
  WriteFile(alice.Folder() / "a.txt", "second a\n");
  const auto edited = SubmitFiles(alice, {"/a.txt"}, "edit a");
  ASSERT_EQ(edited->Code, ResultCode::Ok) << edited->ToString();
  EXPECT_EQ(DepotBytes("/a.txt", 2), "second a\n");

  auto remove = std::make_shared<RequestMarkForDelete>();
  remove->FileWUIDs = WUIDs({"/art/big.bin"});
  ASSERT_EQ(RunForResult(*alice, remove)->Code, ResultCode::Ok);
  EXPECT_FALSE(fs::exists(alice.Folder() / "art/big.bin"));
  const auto deleted = SubmitFiles(alice, {"/art/big.bin"}, "drop big");
  ASSERT_EQ(deleted->Code, ResultCode::Ok) << deleted->ToString();

  lists = ServerChangeLists();
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_TRUE(HasOp(*lists[1], "edit", "/a.txt", 2));
  EXPECT_TRUE(HasOp(*lists[2], "delete", "/art/big.bin", 2));
  EXPECT_EQ(ServerPendingOperations(), 0u);
  EXPECT_TRUE(alice.FlagsOf("/art/big.bin") & kDeletedAtHead);
}

// With TLS sessions kept, a submit opens its link to the file server while it checks the files and
// the server makes the contract, pinned to the certificate of the session kept from the last link
// there: each submit lands. A kept session of another certificate (the file server's certificate
// changed since, say) gives a link whose handshake is refused; the submit then lands through a
// link of the contract's own, and the session of the file server's certificate is kept again.
TEST_F(SubmitTest, ALinkOpenedBeforeTheContractServesOnlyTheCertificateItsKeptSessionNames) {
  auto params = server_.Params("alice", kAlicePass);
  const std::string sessions = (AppDataFolder() / "tls-sessions").string();
  params.TlsSessionFile = sessions;
  LiveWorkspace alice(server_, "alice", kAlicePass, {{"/", "Game", "main"}}, params);
  ASSERT_TRUE(alice.Ready());
  UseDefaultFileServer(alice);
  const std::uint64_t id = AddFiles(alice, {{"/a.txt", "a 1\n"}}, "first");
  ASSERT_NE(id, 0u);
  ASSERT_EQ(SubmitChangeList(alice, id, "first")->Code, ResultCode::Ok);
  ASSERT_TRUE(WaitUntil([&] { return alice->Revisions().CurrentRevision(Utils::GenerateUID("/a.txt")) == 1; }, 30s));
  // Sessions are kept for the file server's endpoint, the user and the certificate this end
  // presents (the workspace's, else the process's own).
  const std::string endpoint = "127.0.0.1:" + std::to_string(server_.FileServer()->ListeningPort());
  const X509Certificate presented =
      params.ClientCertificate ? params.ClientCertificate : SelfSignedClientCertificate::Get();
  std::string owner = "alice\n";
  for (const char c : presented.Sha256Thumbprint())
    owner += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string fileServers = TlsSessionStore::KeptThumbprint(sessions, endpoint, owner);
  ASSERT_FALSE(fileServers.empty());

  const std::string other = Crypto::GenerateSelfSignedCertificate().Sha256Thumbprint();
  struct Case {
    const char* label;
    bool otherCertificateKept;
  };
  int revision = 1;
  for (const Case& c : {Case{"the kept session names the file server's certificate", false},
                        Case{"the kept session names another certificate", true}}) {
    SCOPED_TRACE(c.label);
    if (c.otherCertificateKept) {
      const auto session = TlsSessionStore::Find(sessions, endpoint, owner, fileServers);
      ASSERT_FALSE(session.empty());
      ASSERT_TRUE(TlsSessionStore::Keep(sessions, endpoint, owner, other, session));
    }
    auto edit = std::make_shared<RequestMarkForEdit>();
    edit->FileWUIDs = WUIDs({"/a.txt"});
    ASSERT_EQ(RunForResult(*alice, edit)->Code, ResultCode::Ok);
    const std::string content = "a " + std::to_string(++revision) + "\n";
    WriteFile(alice.Folder() / "a.txt", content);
    const auto submitted = SubmitFiles(alice, {"/a.txt"}, "edit");
    ASSERT_EQ(submitted->Code, ResultCode::Ok) << submitted->ToString();
    EXPECT_EQ(DepotBytes("/a.txt", revision), content);
    EXPECT_EQ(TlsSessionStore::KeptThumbprint(sessions, endpoint, owner), fileServers);
    ASSERT_TRUE(
        WaitUntil([&] { return alice->Revisions().CurrentRevision(Utils::GenerateUID("/a.txt")) == revision; }, 30s));
  }
}

}  // namespace
}  // namespace tavrin::workspacetest

namespace tavrin::workspacetest {
namespace {

// Operations that do not match the disk are reported per file and nothing is sent; they stay
// pending and go through once the disk agrees. An unchanged edit alone is nothing to submit.
TEST_F(SubmitTest, FilesThatCannotBeSubmittedAreReportedAndStayPending) {
  LiveWorkspace alice(server_, "alice", kAlicePass);
  ASSERT_TRUE(alice.Ready());
  UseDefaultFileServer(alice);
  const std::uint64_t base = AddFiles(alice, {{"/base.txt", "base\n"}, {"/other.txt", "other\n"}}, "base");
  ASSERT_EQ(SubmitChangeList(alice, base, "base")->Code, ResultCode::Ok);
  ASSERT_TRUE(
      WaitUntil([&] { return alice->Revisions().CurrentRevision(Utils::GenerateUID("/other.txt")) == 1; }, 30s));

  std::vector<FileOperationError> reported;
  alice->AddFileOperationErrorsHandler([&](const std::vector<FileOperationError>& errors) { reported = errors; });
  ASSERT_NE(AddFiles(alice, {{"/new.txt", "new\n"}}, "new"), 0u);
  fs::remove(alice.Folder() / "new.txt");
  auto remove = std::make_shared<RequestMarkForDelete>();
  remove->FileWUIDs = WUIDs({"/other.txt"});
  ASSERT_EQ(RunForResult(*alice, remove)->Code, ResultCode::Ok);
  WriteFile(alice.Folder() / "other.txt", "other is back\n");
  auto edit = std::make_shared<RequestMarkForEdit>();
  edit->FileWUIDs = WUIDs({"/base.txt"});
  ASSERT_EQ(RunForResult(*alice, edit)->Code, ResultCode::Ok);
  const std::size_t pending = ServerPendingOperations();
  ASSERT_EQ(pending, 3u);

  struct Case {
    const char* path;
    ResultCode expected;
    std::optional<ResultCode> fileError;
  };
  const Case cases[] = {
      {"/not-in-the-workspace.txt", ResultCode::InvalidFileOperation, std::nullopt},
      {"/new.txt", ResultCode::Failed, ResultCode::FileDoesNotExist},
      {"/other.txt", ResultCode::Failed, ResultCode::FileStillPresent},
      {"/base.txt", ResultCode::NoFilesToSubmit, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    reported.clear();
    const auto refused = SubmitFiles(alice, {c.path}, "refused");
    EXPECT_EQ(refused->Code, c.expected);
    if (c.fileError) {
      ASSERT_EQ(reported.size(), 1u);
      EXPECT_EQ(reported[0].ErrorCode, *c.fileError);
      // The failure says why: the file and its error, never a bare "Failed".
      EXPECT_EQ(refused->Msg.value_or(""), std::string(c.path) + " - ErrorCode " + ResultCodeName(*c.fileError) +
                                               "\nOperation failed on 1 files.");
    } else {
      EXPECT_TRUE(reported.empty());
    }
    EXPECT_EQ(ServerChangeLists().size(), 1u);
    EXPECT_EQ(ServerPendingOperations(), pending);
  }
  EXPECT_TRUE(alice.FlagsOf("/new.txt") & kMarkedForAdd);
  EXPECT_TRUE(alice.FlagsOf("/other.txt") & kMarkedForDelete);
  EXPECT_TRUE(alice.FlagsOf("/base.txt") & kCheckedOut);

  // Once the disk agrees the add and the delete go through; the unchanged edit is not sent.
  WriteFile(alice.Folder() / "new.txt", "new\n");
  fs::remove(alice.Folder() / "other.txt");
  const auto submitted = SubmitFiles(alice, {"/new.txt", "/other.txt", "/base.txt"}, "fixed");
  ASSERT_EQ(submitted->Code, ResultCode::Ok) << submitted->ToString();
  const auto lists = ServerChangeLists();
  ASSERT_EQ(lists.size(), 2u);
  ASSERT_TRUE(lists[1]->O);
  EXPECT_EQ(lists[1]->O->size(), 2u);
  EXPECT_TRUE(HasOp(*lists[1], "add", "/new.txt", 1));
  EXPECT_TRUE(HasOp(*lists[1], "delete", "/other.txt", 2));
  EXPECT_EQ(DepotBytes("/new.txt", 1), "new\n");
}

// A submit the server refuses leaves the change list, its files and their operations as they
// were; once the reason is gone the same change list is submitted.
TEST_F(SubmitTest, ARefusedSubmitLeavesTheChangeListReadyToSubmitAgain) {
  LiveWorkspace alice(server_, "alice", kAlicePass);
  ASSERT_TRUE(alice.Ready());
  UseDefaultFileServer(alice);
  const std::uint64_t id = AddFiles(alice, {{"/r1.txt", "one\n"}, {"/r2.txt", "two\n"}}, "refused first");
  ASSERT_NE(id, 0u);
  auto admin = server_.Admin();
  ASSERT_EQ(admin->SetRepositoryAccess("Writers", "Game", AccessLevel::Read, false).Code, ResultCode::Ok);

  const auto refused = SubmitChangeList(alice, id, "refused first");
  EXPECT_NE(refused->Code, ResultCode::Ok) << refused->ToString();
  EXPECT_TRUE(ServerChangeLists().empty());
  const auto kept = alice->ChangeLists().GetWorkspaceCL(id);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->GetFileCount(), 2u);
  for (const char* path : {"/r1.txt", "/r2.txt"}) EXPECT_TRUE(alice.FlagsOf(path) & kMarkedForAdd) << path;

  ASSERT_EQ(admin->SetRepositoryAccess("Writers", "Game", AccessLevel::Write, false).Code, ResultCode::Ok);
  const auto submitted = SubmitChangeList(alice, id, "refused first");
  ASSERT_EQ(submitted->Code, ResultCode::Ok) << submitted->ToString();
  ASSERT_EQ(ServerChangeLists().size(), 1u);
  EXPECT_EQ(DepotBytes("/r2.txt", 1), "two\n");
  EXPECT_EQ(alice->ChangeLists().GetWorkspaceCL(id), nullptr);
}

}  // namespace
}  // namespace tavrin::workspacetest

namespace tavrin::workspacetest {
namespace {

// A workspace process ended in the middle of a submit (once the server accepted it, or after a
// first block of the push) leaves the change list and the operations as they were: loaded again,
// the workspace submits the same change list and the server ends up with exactly one change list.
TEST_F(SubmitTest, AWorkspaceEndedMidSubmitSubmitsTheSameChangeListAgain) {
  for (const char* failpoint : {"submit-after-server-accepted", "push-after-block-sent"}) {
    SCOPED_TRACE(failpoint);
    const std::size_t before = ServerChangeLists().size();
    const testsupport::TempFolder temporary("workspace-submit-kill");
    const fs::path& folder = temporary.path();
    const std::string name = UniqueName("ws-kill");
    const std::string large = Pattern(11u << 20, 11);
    std::uint64_t id = 0;
    {
      auto workspace = StartWorkspace(name, folder, "alice", kAlicePass);
      ASSERT_TRUE(workspace);
      UseDefaultFileServer(*workspace);
      id = AddFiles(*workspace, folder, {{"/kill/" + name + ".txt", "small\n"}, {"/kill/" + name + ".bin", large}},
                    "killed");
      ASSERT_NE(id, 0u);
      workspace->Shutdown();
    }

    const auto host = ::tavrin::testing::RunProcess(
        {"env", std::string(WorkspaceFailpoints::kEnvironmentVariable) + "=" + failpoint, TAVRIN_WORKSPACE_TEST_HOST,
         AppDataFolder().string(), server_.Endpoint(), server_.Thumbprint(), "alice", folder.string(), name,
         "submit-cl", std::to_string(id)},
        std::string(kAlicePass) + "\n");
    ASSERT_EQ(host.exitCode, WorkspaceFailpoints::kExitCode) << host.out;
    EXPECT_EQ(ServerChangeLists().size(), before) << "no change list was written";

    auto workspace = StartWorkspace(name, folder, "alice", kAlicePass);
    ASSERT_TRUE(workspace);
    ASSERT_EQ(RunForResult(*workspace, std::make_shared<RequestRefreshWorkspace>())->Code, ResultCode::Ok);
    const auto kept = workspace->ChangeLists().GetWorkspaceCL(id);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->GetFileCount(), 2u);
    const auto file = workspace->Model().GetWorkspaceFileByWUID(Utils::GenerateUID("/kill/" + name + ".bin"));
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->Has(kMarkedForAdd));

    const auto submitted = SubmitChangeList(*workspace, id, "killed, then submitted");
    ASSERT_EQ(submitted->Code, ResultCode::Ok) << submitted->ToString();
    EXPECT_EQ(ServerChangeLists().size(), before + 1);
    EXPECT_EQ(DepotBytes("/kill/" + name + ".bin", 1), large);
    workspace->Shutdown();
  }
}

}  // namespace
}  // namespace tavrin::workspacetest

namespace tavrin::workspacetest {
namespace {

// A workspace process ended once the server took a submit and the workspace saved what it retired,
// before the refresh the submit queued ran: a file written again meanwhile (to another size, or to
// the same size) is an edit made on top of the submitted revision, seen by the next process's
// refresh and reconcile and submitted as the revision after it; the file left alone is at the
// submitted revision, unmodified.
TEST_F(SubmitTest, AFileWrittenAgainAfterASubmitEndedBeforeItsRefreshIsAnEditOnTopOfIt) {
  const testsupport::TempFolder temporary("workspace-submit-refresh");
  const fs::path& folder = temporary.path();
  const std::string name = UniqueName("ws-refresh");
  struct Case {
    const char* path;
    const char* again;  // written after the ended submit; none for the file left alone
  };
  const Case cases[] = {{"/again/longer.txt", "written again, longer\n"},
                        {"/again/same-size.txt", "owt\n"},
                        {"/again/alone.txt", nullptr}};
  std::uint64_t editedId = 0;
  {
    auto workspace = StartWorkspace(name, folder, "alice", kAlicePass);
    ASSERT_TRUE(workspace);
    UseDefaultFileServer(*workspace);
    std::vector<std::pair<std::string, std::string>> files;
    for (const Case& c : cases) files.emplace_back(c.path, "one\n");
    const std::uint64_t id = AddFiles(*workspace, folder, files, "first");
    ASSERT_EQ(SubmitChangeList(*workspace, id, "first")->Code, ResultCode::Ok);
    for (const Case& c : cases)
      ASSERT_TRUE(
          WaitUntil([&] { return workspace->Revisions().CurrentRevision(Utils::GenerateUID(c.path)) == 1; }, 30s));
    auto edit = std::make_shared<RequestMarkForEdit>();
    for (const Case& c : cases) edit->FileWUIDs.push_back(Utils::GenerateUID(c.path));
    ASSERT_EQ(RunForResult(*workspace, edit)->Code, ResultCode::Ok);
    const auto edited = workspace->ChangeLists().GetWorkspaceCLContainingFile(Utils::GenerateUID(cases[0].path));
    ASSERT_NE(edited, nullptr);
    ASSERT_EQ(edited->GetFileCount(), std::size(cases));
    editedId = edited->Id;
    for (const Case& c : cases) WriteFile(folder / (c.path + 1), "two\n");
    workspace->Shutdown();
  }

  const auto host = ::tavrin::testing::RunProcess(
      {"env", std::string(WorkspaceFailpoints::kEnvironmentVariable) + "=submit-before-refresh",
       TAVRIN_WORKSPACE_TEST_HOST, AppDataFolder().string(), server_.Endpoint(), server_.Thumbprint(), "alice",
       folder.string(), name, "submit-cl", std::to_string(editedId)},
      std::string(kAlicePass) + "\n");
  ASSERT_EQ(host.exitCode, WorkspaceFailpoints::kExitCode) << host.out;
  for (const Case& c : cases) ASSERT_EQ(DepotBytes(c.path, 2), "two\n") << c.path;
  for (const Case& c : cases) {
    if (!c.again) continue;
    const fs::path path = folder / (c.path + 1);
    WriteFile(path, c.again);
    fs::last_write_time(path, fs::last_write_time(path) + 5s);  // whatever the clock's grain
  }

  auto workspace = StartWorkspace(name, folder, "alice", kAlicePass);
  ASSERT_TRUE(workspace);
  UseDefaultFileServer(*workspace);
  ASSERT_EQ(RunForResult(*workspace, std::make_shared<RequestRefreshWorkspace>())->Code, ResultCode::Ok);
  EXPECT_FALSE(fs::exists(AppDataFolder() / "workspaces" / name / "submitted.json")) << "the notes were taken";
  ASSERT_TRUE(
      RunRequest(*workspace, std::make_shared<RequestReconcileDirectory>(workspace->WorkspacePath(), true, false)));
  std::vector<std::string> again;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::uint64_t wuid = Utils::GenerateUID(c.path);
    const auto file = workspace->Model().GetWorkspaceFileByWUID(wuid);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(workspace->Revisions().CurrentRevision(wuid), 2);
    EXPECT_FALSE(file->Has(kNewRevisionAvailable));
    EXPECT_EQ(file->Has(kModified), c.again != nullptr);
    EXPECT_EQ(file->Has(kHintModified), c.again != nullptr);
    if (c.again) again.push_back(c.path);
  }

  auto edit = std::make_shared<RequestMarkForEdit>();
  edit->FileWUIDs = WUIDs(again);
  ASSERT_EQ(RunForResult(*workspace, edit)->Code, ResultCode::Ok);
  auto submit = std::make_shared<RequestSubmitWorkspaceFiles>();
  submit->FileWUIDs = WUIDs(again);
  submit->Description = "written again";
  const auto submitted = RunForResult(*workspace, submit);
  ASSERT_EQ(submitted->Code, ResultCode::Ok) << submitted->ToString();
  for (const Case& c : cases) {
    if (c.again) {
      EXPECT_EQ(DepotBytes(c.path, 3), c.again) << c.path;
    }
  }
  workspace->Shutdown();
}

// A submit of two links' files whose second link the server refuses ends with that failure, but
// the first link's change list landed: what it changed is kept as after a whole submit, so that
// the next process (which finds that file written again) takes it at its new revision, with the
// new bytes an edit on top of it, and the refused link's file keeps its open edit.
TEST_F(SubmitTest, AFileOfALinkWhoseChangeListLandedIsAtItsNewRevisionWhenAnotherLinkIsRefused) {
  auto admin = server_.Admin();
  ASSERT_EQ(admin->CreateRepository("Vault").Code, ResultCode::Ok);
  ASSERT_EQ(admin->SetRepositoryAccess("Writers", "Vault", AccessLevel::Write, false).Code, ResultCode::Ok);
  const testsupport::TempFolder temporary("workspace-submit-two-links");
  const fs::path& folder = temporary.path();
  const std::string name = UniqueName("ws-two-links");
  const std::vector<RepositoryMap::Entry> entries = {{"/", "Game", "main"}, {"/vault", "Vault", "main"}};
  const std::vector<std::string> paths = {"/game.txt", "/vault/key.txt"};  // Game's first
  std::uint64_t editedId = 0;
  {
    auto workspace = StartWorkspace(name, folder, "alice", kAlicePass, entries);
    ASSERT_TRUE(workspace);
    UseDefaultFileServer(*workspace);
    for (const std::string& path : paths) {
      const std::uint64_t id = AddFiles(*workspace, folder, {{path, "one\n"}}, "first");
      ASSERT_EQ(SubmitChangeList(*workspace, id, "first")->Code, ResultCode::Ok) << path;
      ASSERT_TRUE(
          WaitUntil([&] { return workspace->Revisions().CurrentRevision(Utils::GenerateUID(path)) == 1; }, 30s));
    }
    auto edit = std::make_shared<RequestMarkForEdit>();
    edit->FileWUIDs = WUIDs(paths);
    ASSERT_EQ(RunForResult(*workspace, edit)->Code, ResultCode::Ok);
    const auto edited = workspace->ChangeLists().GetWorkspaceCLContainingFile(Utils::GenerateUID(paths[0]));
    ASSERT_NE(edited, nullptr);
    ASSERT_EQ(edited->GetFileCount(), paths.size());
    editedId = edited->Id;
    for (const std::string& path : paths) WriteFile(folder / path.substr(1), "two\n");
    workspace->Shutdown();
  }
  ASSERT_EQ(admin->SetRepositoryAccess("Writers", "Vault", AccessLevel::Read, false).Code, ResultCode::Ok);

  // The process ends where a whole submit's would, after its saves and before its refresh.
  const auto host = ::tavrin::testing::RunProcess(
      {"env", std::string(WorkspaceFailpoints::kEnvironmentVariable) + "=submit-before-refresh",
       TAVRIN_WORKSPACE_TEST_HOST, AppDataFolder().string(), server_.Endpoint(), server_.Thumbprint(), "alice",
       folder.string(), name, "submit-cl", std::to_string(editedId)},
      std::string(kAlicePass) + "\n");
  EXPECT_EQ(host.exitCode, WorkspaceFailpoints::kExitCode) << host.out;
  ASSERT_EQ(DepotBytes(paths[0], 2), "two\n") << "Game's change list landed";
  const fs::path game = folder / paths[0].substr(1);
  WriteFile(game, "written again, longer\n");
  fs::last_write_time(game, fs::last_write_time(game) + 5s);  // whatever the clock's grain

  auto workspace = StartWorkspace(name, folder, "alice", kAlicePass, entries);
  ASSERT_TRUE(workspace);
  UseDefaultFileServer(*workspace);
  ASSERT_EQ(RunForResult(*workspace, std::make_shared<RequestRefreshWorkspace>())->Code, ResultCode::Ok);
  ASSERT_TRUE(
      RunRequest(*workspace, std::make_shared<RequestReconcileDirectory>(workspace->WorkspacePath(), true, false)));
  const std::uint64_t gameId = Utils::GenerateUID(paths[0]);
  const std::uint64_t vaultId = Utils::GenerateUID(paths[1]);
  EXPECT_EQ(workspace->Revisions().CurrentRevision(gameId), 2);
  ASSERT_NE(workspace->Model().GetWorkspaceFileByWUID(gameId), nullptr);
  EXPECT_TRUE(workspace->Model().GetWorkspaceFileByWUID(gameId)->Has(kModified));
  EXPECT_EQ(workspace->Revisions().CurrentRevision(vaultId), 1);
  const auto stillOpen = workspace->ChangeLists().GetWorkspaceCLContainingFile(vaultId);
  ASSERT_NE(stillOpen, nullptr) << "the refused link's edit stays open";
  EXPECT_EQ(workspace->ChangeLists().GetWorkspaceCLContainingFile(gameId), nullptr);

  // The file written again is an edit on top of revision 2.
  auto again = std::make_shared<RequestMarkForEdit>();
  again->FileWUIDs = {gameId};
  ASSERT_EQ(RunForResult(*workspace, again)->Code, ResultCode::Ok);
  const auto changeList = workspace->ChangeLists().GetWorkspaceCLContainingFile(gameId);
  ASSERT_NE(changeList, nullptr);
  auto submit = std::make_shared<RequestSubmitWorkspaceFiles>();
  submit->FileWUIDs = {gameId};
  submit->Description = "again";
  const auto submitted = RunForResult(*workspace, submit);
  EXPECT_EQ(submitted->Code, ResultCode::Ok) << submitted->ToString();
  EXPECT_EQ(DepotBytes(paths[0], 3), "written again, longer\n");
  workspace->Shutdown();
}

}  // namespace
}  // namespace tavrin::workspacetest

namespace tavrin::workspacetest {
namespace {

// Submitting one half of a move sends both halves: the server's change list holds the delete of
// the source and the add of the destination, and the destination's bytes reach FS-DEFAULT.
TEST_F(SubmitTest, OneHalfOfAMoveTakesTheOtherAlong) {
  LiveWorkspace alice(server_, "alice", kAlicePass);
  ASSERT_TRUE(alice.Ready());
  UseDefaultFileServer(alice);
  const std::uint64_t id =
      AddFiles(alice, {{"/from/source.txt", "moved by its source\n"}, {"/from/dest.txt", "moved by its destination\n"}},
               "before the moves");
  ASSERT_EQ(SubmitChangeList(alice, id, "before the moves")->Code, ResultCode::Ok);
  ASSERT_TRUE(
      WaitUntil([&] { return alice->Revisions().CurrentRevision(Utils::GenerateUID("/from/dest.txt")) == 1; }, 30s));

  struct Case {
    const char* from;
    const char* to;
    const char* submitted;  // the half named in the submit
    const char* content;
  };
  const Case cases[] = {
      {"/from/source.txt", "/to/source.txt", "/from/source.txt", "moved by its source\n"},
      {"/from/dest.txt", "/to/dest.txt", "/to/dest.txt", "moved by its destination\n"},
  };
  std::size_t expectedLists = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.submitted);
    auto move = std::make_shared<RequestMove>();
    move->SourceFileWUIDs = WUIDs({c.from});
    move->SourcePath = c.from;
    move->DestinationPath = c.to;
    move->Description = "moving";
    ASSERT_EQ(RunForResult(*alice, move)->Code, ResultCode::Ok);
    const auto submitted = SubmitFiles(alice, {c.submitted}, "moved");
    ASSERT_EQ(submitted->Code, ResultCode::Ok) << submitted->ToString();
    const auto lists = ServerChangeLists();
    ASSERT_EQ(lists.size(), ++expectedLists);
    EXPECT_TRUE(HasOp(*lists.back(), "delete", c.from, 2));
    EXPECT_TRUE(HasOp(*lists.back(), "add", c.to, 1));
    EXPECT_EQ(DepotBytes(c.to, 1), c.content);
    EXPECT_EQ(ServerPendingOperations(), 0u);
  }
}

}  // namespace
}  // namespace tavrin::workspacetest

namespace tavrin::workspacetest {
namespace {

// Removes the failpoint the test installed in this process; made before the workspaces, so that it
// acts once they are gone.
struct HoldRemover {
  ~HoldRemover() { WorkspaceFailpoints::Install(""); }
};

// A file written to once its bytes were sent, before the refresh that ends its submit, is not taken
// for the revision it was submitted as (its size alike, its content and write time not): the
// workspace holds it modified on top of that revision, a later reconcile still sees the edit, and
// a sync that keeps modified files leaves it when a newer revision lands. The file submitted and
// left alone is at its revision, unmodified.
TEST_F(SubmitTest, AFileWrittenToDuringItsSubmitStaysModified) {
  HoldRemover remover;
  LiveWorkspace alice(server_, "alice", kAlicePass);
  LiveWorkspace bobby(server_, "bobby", kBobbyPass);
  ASSERT_TRUE(alice.Ready() && bobby.Ready());
  UseDefaultFileServer(alice);
  UseDefaultFileServer(bobby);
  const std::string submittedText = "as submitted\n";
  const std::string editedText = "written over\n";  // the same size
  ASSERT_EQ(submittedText.size(), editedText.size());
  const std::uint64_t id = AddFiles(alice, {{"/kept.txt", submittedText}, {"/edited.txt", submittedText}}, "during");

  ASSERT_TRUE(WorkspaceFailpoints::Install("hold:push-after-block-sent"));
  auto submit = std::make_shared<RequestSubmitWorkspaceCL>();
  submit->ChangeList = alice->ChangeLists().GetWorkspaceCL(id)->CloneMe();
  submit->Description = "during";
  alice->AddRequest(submit);
  ASSERT_TRUE(WaitUntil([] { return WorkspaceFailpoints::Holding(); }, 60s));
  const fs::path edited = alice.Folder() / "edited.txt";
  WriteFile(edited, editedText);
  fs::last_write_time(edited, fs::last_write_time(edited) + 5s);  // whatever the clock's grain
  WorkspaceFailpoints::LetGo();
  ASSERT_TRUE(WaitUntil([&] { return submit->Completed(); }, 120s));
  ASSERT_EQ(submit->Result()->Code, ResultCode::Ok) << submit->Result()->ToString();
  EXPECT_EQ(DepotBytes("/edited.txt", 1), submittedText) << "what was read before the edit";

  // The refresh the submit queued has run once this one has.
  ASSERT_EQ(RunForResult(*alice, std::make_shared<RequestRefreshWorkspace>())->Code, ResultCode::Ok);
  const std::uint64_t editedWUID = Utils::GenerateUID("/edited.txt");
  const std::uint64_t keptWUID = Utils::GenerateUID("/kept.txt");
  EXPECT_EQ(alice->Revisions().CurrentRevision(keptWUID), 1);
  EXPECT_EQ(alice->Revisions().CurrentRevision(editedWUID), 1) << "the edit is made on top of revision 1";
  EXPECT_EQ(alice.FlagsOf("/kept.txt") & (kModified | kNewRevisionAvailable), 0);
  EXPECT_NE(alice.FlagsOf("/edited.txt") & kModified, 0);
  EXPECT_EQ(alice.FlagsOf("/edited.txt") & kNewRevisionAvailable, 0);
  alice.ReconcileAll();
  EXPECT_EQ(alice.FlagsOf("/kept.txt") & (kModified | kHintModified), 0);
  EXPECT_NE(alice.FlagsOf("/edited.txt") & kModified, 0);
  EXPECT_NE(alice.FlagsOf("/edited.txt") & kHintModified, 0);

  // Bobby lands revision 2 of both files; Alice's sync that keeps modified files takes the one she
  // left alone and keeps her edit.
  ASSERT_EQ(RunForResult(*bobby, std::make_shared<RequestRefreshWorkspace>())->Code, ResultCode::Ok);
  auto bobbySync = std::make_shared<RequestSyncToRevision>();
  bobbySync->DirectoryWUIDs = {0};
  bobbySync->ChangeListId = bobby->Settings().MostRecentCLID;
  ASSERT_EQ(RunForResult(*bobby, bobbySync)->Code, ResultCode::Ok);
  auto markForEdit = std::make_shared<RequestMarkForEdit>();
  markForEdit->FileWUIDs = {editedWUID, keptWUID};
  ASSERT_EQ(RunForResult(*bobby, markForEdit)->Code, ResultCode::Ok);
  WriteFile(bobby.Folder() / "edited.txt", "bobby's\n");
  WriteFile(bobby.Folder() / "kept.txt", "bobby's\n");
  const auto landed = SubmitFiles(bobby, {"/edited.txt", "/kept.txt"}, "bobby's");
  ASSERT_EQ(landed->Code, ResultCode::Ok) << landed->ToString();

  ASSERT_EQ(RunForResult(*alice, std::make_shared<RequestRefreshWorkspace>())->Code, ResultCode::Ok);
  auto sync = std::make_shared<RequestSyncToRevision>();
  sync->DirectoryWUIDs = {0};
  sync->ChangeListId = alice->Settings().MostRecentCLID;
  sync->KeepModified = true;
  const auto synced = RunForResult(*alice, sync);
  ASSERT_EQ(synced->Code, ResultCode::Ok) << synced->ToString();
  EXPECT_EQ(ReadBytes(alice.Folder() / "kept.txt"), "bobby's\n");
  EXPECT_EQ(ReadBytes(edited), editedText) << "the edit is kept";
}

}  // namespace
}  // namespace tavrin::workspacetest
