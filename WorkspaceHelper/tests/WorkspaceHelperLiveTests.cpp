// WorkspaceHelper against a real server and its default file server: loading with the connection
// values and the saved login binding, the refusals of loading and of requests, and the wait for a
// request that ends when its workspace is unloaded or stops.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "Common/Json/JsonUtils.h"
#include "Common/base/ErrorCodeTranslator.h"
#include "Common/crypto/LogInToken.h"
#include "TestSupport/WorkspaceFileOps.h"
#include "Workspace/model/WorkspaceModel.h"
#include "Workspace/ops/WorkspaceChangeLists.h"
#include "Workspace/session/ServerSession.h"
#include "WorkspaceHelper/tests/HelperLiveTestSupport.h"

namespace tavrin::workspacetest {
namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new WorkspaceTestEnvironment);

constexpr const char* kUser = "helper-user";
constexpr const char* kPassword = "Helper.Pass-1";

bool HelperLogHas(const std::string& text) {
  for (const auto& line : TestLog::Instance().LinesOf("[WorkspaceHelper]"))
    if (line.find(text) != std::string::npos) return true;
  return false;
}

class WorkspaceHelperLive : public HelperLiveSuite {
 protected:
  static void SetUpTestSuite() { StartServer(kUser, kPassword); }
  static void TearDownTestSuite() { StopServer(); }
  void SetUp() override { WriteDescription("helper"); }

  // The saved login binding holds the values the loads used.
  void ExpectBindingSaved() const {
    std::string endpoint, user;
    std::optional<TavrinKey> key;
    bool mustTrust = true;
    std::optional<CertificateReference> certificate;
    std::optional<std::string> thumbprint;
    ASSERT_NE(Utils::LoadFromLogInToken(endpoint, user, key, mustTrust, certificate, thumbprint), nullptr);
    EXPECT_EQ(endpoint, server_->Endpoint());
    EXPECT_EQ(user, kUser);
    EXPECT_TRUE(key.has_value());
    EXPECT_EQ(thumbprint, server_->Thumbprint());
  }
};

TEST_F(WorkspaceHelperLive, LoadRefusalsLeaveNothingLoaded) {
  const struct {
    std::string Payload;
    std::optional<std::string> Msg;
  } cases[] = {
      {"", std::nullopt},
      {"null", std::nullopt},
      {"not json", std::nullopt},
      {R"({"Workspace":1})", std::nullopt},
      {"{}", "No workspace was specified"},
      {R"({"Workspace":""})", "No workspace was specified"},
      {R"({"Workspace":"no-such-workspace"})", "Failed to setup workspace"},
      {R"({"Workspace":"../escape"})", "Failed to setup workspace"},
      {R"({"Workspace":"a/b"})", "Failed to setup workspace"},
      {R"({"Workspace":"."})", "Failed to setup workspace"},
  };
  // A load first unloads: a loaded workspace is gone after a refused load.
  ASSERT_EQ(Helper().LoadWorkspace(LoadPayload(kPassword)).Code, ResultCode::Ok);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Payload);
    const auto result = Helper().LoadWorkspace(c.Payload);
    EXPECT_EQ(result.Code, ResultCode::InvalidParameters);
    EXPECT_EQ(result.Msg, c.Msg);
    EXPECT_EQ(Helper().LoadedWorkspace(), nullptr);
  }
  const auto notLoaded = Helper().ProcessRequest("Save", "{}");
  EXPECT_EQ(notLoaded->Code, ResultCode::Failed);
  EXPECT_EQ(notLoaded->Msg, "Workspace not loaded.");
  EXPECT_TRUE(HelperLogHas("Workspace not loaded!"));
}

TEST_F(WorkspaceHelperLive, LoadsServesAndUnloads) {
  const auto loaded = Helper().LoadWorkspace(LoadPayload(kPassword));
  ASSERT_EQ(loaded.Code, ResultCode::Ok) << loaded.ToString();
  ASSERT_TRUE(loaded.Description);
  EXPECT_EQ(loaded.Description->Name, name_);
  EXPECT_EQ(loaded.Description->WorkspacePath, folder_.string());
  EXPECT_EQ(loaded.Description->Username, kUser);
  ASSERT_EQ(loaded.Description->RepositoryLinks->size(), 1u);
  const auto& link = *loaded.Description->RepositoryLinks->front();
  EXPECT_EQ(link.Repository, "Game");
  EXPECT_EQ(link.Branch, "main");
  const auto links = Helper().LoadedWorkspace()->Model().CopyListOfRepositoryLinks();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(link.UID, std::to_string(links.front()->UID()));
  EXPECT_TRUE(HelperLogHas("Loaded and initialized workspace '" + name_ + "'"));

  // The binding is saved with the values in use.
  ExpectBindingSaved();

  // Requests the table does not hold, and refusals of a handler, each with its exact answer.
  const struct {
    const char* Name;
    const char* Payload;
    ResultCode Code;
    std::optional<std::string> Msg;
  } requests[] = {
      {"save", "{}", ResultCode::Failed, "unknown request: save"},
      {"", "", ResultCode::Failed, "unknown request: "},
      {"EDITWORKSPACE", "{}", ResultCode::Failed, "unknown request: EDITWORKSPACE"},
      {"EditWorkspace", "not json", ResultCode::InvalidParameters, "invalid request data."},
      {"EditWorkspace", "null", ResultCode::InvalidParameters, "invalid request data."},
      {"EditWorkspace", "", ResultCode::InvalidParameters, "invalid request data."},
      {"EditWorkspace", R"({"PrimaryFSName":5})", ResultCode::InvalidParameters, "invalid request data."},
      {"EditWorkspace", "{}", ResultCode::InvalidParameters, "no edit options were specified."},
      {"EditWorkspace", R"({"PrimaryFSName":" ","SecondaryFSEndpoint":""})", ResultCode::InvalidParameters,
       "no edit options were specified."},
      {"UndoRevision", R"({"CLID":7})", ResultCode::InvalidParameters, "invalid request data."},
      {"UndoRevision", "{}", ResultCode::InvalidParameters, "missing clid"},
      {"UndoRevision", R"({"CLID":" "})", ResultCode::InvalidParameters, "missing clid"},
      {"UndoRevision", R"({"CLID":"0"})", ResultCode::InvalidParameters, "invalid clid"},
      {"UndoRevision", R"({"CLID":"seven"})", ResultCode::InvalidParameters, "invalid clid"},
      {"UndoRevision", R"({"CLID":"7","TargetCLID":"x"})", ResultCode::InvalidParameters, "invalid target clid"},
      {"UndoRevision", R"({"CLID":"7","TargetCLID":" 912 "})", ResultCode::InvalidParameters,
       "unknown target changelist: 912"},
      {"UndoRevision", R"({"CLID":"987654","TargetCLID":" 0 "})", ResultCode::InvalidParameters,
       "Unknown changelist: 987654"},
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(std::string(r.Name) + " " + r.Payload);
    const auto result = Helper().ProcessRequest(r.Name, r.Payload);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->Code, r.Code);
    EXPECT_EQ(result->Msg, r.Msg);
  }
  EXPECT_TRUE(HelperLogHas("Invalid request: save"));
  EXPECT_TRUE(HelperLogHas("Failed to deserialize 'EditWorkspaceParams'"));
  EXPECT_TRUE(HelperLogHas("ProcessRequest result: Failed"));

  // A settings request reaches the workspace: an unknown primary file server is refused there.
  const auto edited = Helper().ProcessRequest("EditWorkspace", R"({"PrimaryFSName":"FS-NOWHERE"})");
  EXPECT_EQ(edited->Code, ResultCode::InvalidParameters) << edited->ToString();

  // Reuse: the name in another case matches; another password does not.
  WorkspaceHelper::LoadWorkspaceRequest same;
  same.Workspace = name_;
  for (auto& ch : *same.Workspace) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(Helper().CanReuseLoadedWorkspace(&same));
  same.Password = "other";
  EXPECT_FALSE(Helper().CanReuseLoadedWorkspace(&same));
  same.Password = kPassword;
  EXPECT_TRUE(Helper().CanReuseLoadedWorkspace(&same));
  EXPECT_FALSE(Helper().CanReuseLoadedWorkspace(nullptr));

  EXPECT_EQ(Helper().GetNumFailedWorkspaceGlobalMutexAcquisitions(), 0);

  EXPECT_EQ(Helper().UnloadWorkspace(), "{}");
  EXPECT_EQ(Helper().LoadedWorkspace(), nullptr);
  EXPECT_TRUE(HelperLogHas("Unloaded workspace '" + name_ + "'"));
  EXPECT_EQ(Helper().UnloadWorkspace(), "{}");

  // A later load that names no password logs in with the key held from the earlier one.
  WorkspaceHelper::LoadWorkspaceRequest again;
  again.Workspace = name_;
  const auto reloaded = Helper().LoadWorkspace(Utils::SerializeObjectToJsonString(again));
  EXPECT_EQ(reloaded.Code, ResultCode::Ok) << reloaded.ToString();
}

// A one-shot command writes the binding while its requests run; the unload waits for the save.
TEST_F(WorkspaceHelperLive, ABindingSavedAlongsideIsWrittenByTheUnload) {
  std::error_code ec;
  std::filesystem::remove(Utils::GetLogInTokenPath(), ec);
  Helper().SetSaveBindingAlongside(true);
  const auto loaded = Helper().LoadWorkspace(LoadPayload(kPassword));
  const auto reconciled = Helper().ProcessRequest("ReconcileStatus", "");
  Helper().UnloadWorkspace();
  Helper().SetSaveBindingAlongside(false);
  ASSERT_EQ(loaded.Code, ResultCode::Ok) << loaded.ToString();
  ASSERT_TRUE(reconciled);
  EXPECT_EQ(reconciled->Code, ResultCode::Ok);
  ExpectBindingSaved();
}

// A load whose log-in values come once the workspace has begun to load: the completion runs with
// the workspace started and no log-in tried, and the log-in uses what it brings. (A certificate it
// names that cannot be read is said as before the start: the command-line tests run that one, in a
// process of its own, since the helper keeps a certificate reference from load to load.)
TEST_F(WorkspaceHelperLive, ALoadCompletedAfterItsStartLogsInWithWhatTheCompletionBrings) {
  WorkspaceHelper::LoadWorkspaceRequest bare;
  bare.Workspace = name_;
  bool startedFirst = false;
  const auto loaded = Helper().LoadWorkspace(Utils::SerializeObjectToJsonString(bare), {}, [&](auto& request) {
    const auto started = Helper().LoadedWorkspace();
    startedFirst = started && started->LoginState() == 0 && started->Session().FailedLoginCount() == 0;
    request.ServerAddress = server_->Endpoint();
    request.Username = user_;
    request.Password = kPassword;
    request.ServerCertificateSha256Thumbprint = server_->Thumbprint();
  });
  ASSERT_EQ(loaded.Code, ResultCode::Ok) << loaded.ToString();
  EXPECT_TRUE(startedFirst);
  ASSERT_NE(Helper().LoadedWorkspace(), nullptr);
  EXPECT_EQ(Helper().LoadedWorkspace()->LoginState(), 2);
  EXPECT_EQ(loaded.Description->Username, kUser);
  ExpectBindingSaved();
}

TEST_F(WorkspaceHelperLive, WrongPasswordKeepsTheWorkspaceAndRefusesRequests) {
  const auto loaded = Helper().LoadWorkspace(LoadPayload("Wrong.Pass-9"));
  ASSERT_NE(loaded.Code, ResultCode::Ok);
  EXPECT_EQ(loaded.Msg, ErrorCodeTranslator::GetMessage(loaded.Code));
  EXPECT_EQ(Utils::SerializeObjectToJsonString(*loaded.Description), R"({"RepositoryLinks":[]})");
  ASSERT_NE(Helper().LoadedWorkspace(), nullptr);
  const auto refused = Helper().ProcessRequest("RefreshWorkspace", "");
  EXPECT_EQ(refused->Code, ResultCode::UserNotLoggedIn);
  // A failure without a text of its own is given its code's.
  EXPECT_EQ(refused->Msg, ErrorCodeTranslator::GetLocalizedMessage(ResultCode::UserNotLoggedIn, "en-US"));
  // The good password works again for the next load.
  EXPECT_EQ(Helper().LoadWorkspace(LoadPayload(kPassword)).Code, ResultCode::Ok);
}

// The worker is held by a request of the test until the waiter has answered, so the awaited
// request cannot run first; then the workspace is unloaded, or shut down under the helper.
TEST_F(WorkspaceHelperLive, WaitEndsWithFailureWhenTheWorkspaceUnloadsOrStops) {
  for (const bool unload : {true, false}) {
    SCOPED_TRACE(unload ? "unloaded" : "shut down");
    ASSERT_EQ(Helper().LoadWorkspace(LoadPayload(kPassword)).Code, ResultCode::Ok);
    auto workspace = Helper().LoadedWorkspace();
    std::atomic<bool> running{false}, answered{false};
    auto blocker = std::make_shared<RequestInvoke>([&](Workspace&) -> std::shared_ptr<const TavrinResult> {
      running = true;
      WaitUntil([&] { return answered.load(); }, 120s);
      return nullptr;
    });
    workspace->AddRequest(blocker);
    ASSERT_TRUE(WaitUntil([&] { return running.load(); }, 60s));

    WorkspaceHelper::ResultPtr result;
    std::thread waiter([&] {
      result = Helper().WaitForRequestToProcess(workspace, std::make_shared<RequestRefreshWorkspace>());
      answered = true;
    });
    // Both return once the worker ended, which is after the waiter answered.
    if (unload)
      Helper().UnloadWorkspace();
    else
      workspace->Shutdown();
    waiter.join();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->Code, ResultCode::Failed);
    EXPECT_EQ(result->Msg, unload ? "The workspace was unloaded before the request completed."
                                  : "The workspace stopped before the request completed.");
    EXPECT_EQ(Helper().UnloadWorkspace(), "{}");
  }
}

// A ticker on the waiting thread runs there while the wait lasts (the request ends only once it
// ran three times), and no more once it is gone.
TEST_F(WorkspaceHelperLive, AWaitTickerRunsOnTheWaitingThreadWhileTheRequestRuns) {
  ASSERT_EQ(Helper().LoadWorkspace(LoadPayload(kPassword)).Code, ResultCode::Ok);
  auto workspace = Helper().LoadedWorkspace();
  std::atomic<int> ticks{0};
  std::atomic<bool> elsewhere{false};
  const auto waiting = std::this_thread::get_id();
  auto held = std::make_shared<RequestInvoke>([&](Workspace&) -> std::shared_ptr<const TavrinResult> {
    WaitUntil([&] { return ticks.load() >= 3; }, 120s);
    return std::make_shared<TavrinResult>(ResultCode::Ok);
  });
  int afterWait = 0;
  {
    const WorkspaceHelper::WaitTicker ticker(1ms, [&] {
      if (std::this_thread::get_id() != waiting) elsewhere = true;
      ++ticks;
    });
    const auto result = Helper().WaitForRequestToProcess(workspace, held);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->Code, ResultCode::Ok);
    afterWait = ticks.load();
  }
  EXPECT_GE(afterWait, 3);
  EXPECT_FALSE(elsewhere.load());
  auto quick = std::make_shared<RequestInvoke>(
      [](Workspace&) -> std::shared_ptr<const TavrinResult> { return std::make_shared<TavrinResult>(ResultCode::Ok); });
  ASSERT_EQ(Helper().WaitForRequestToProcess(workspace, quick)->Code, ResultCode::Ok);
  EXPECT_EQ(ticks.load(), afterWait);
}

// Without the fetch after the log-in the loaded workspace holds no file-server database; the
// settings edit that names a file server fetches it.
TEST_F(WorkspaceHelperLive, ALoadWithoutTheFileServersLeavesThemToWhatNeedsThem) {
  Helper().SetFetchFileServersAfterLogin(false);
  const auto loaded = Helper().LoadWorkspace(LoadPayload(kPassword));
  Helper().SetFetchFileServersAfterLogin(true);
  ASSERT_EQ(loaded.Code, ResultCode::Ok) << loaded.ToString();
  auto workspace = Helper().LoadedWorkspace();
  EXPECT_EQ(workspace->Session().GetFileServerDatabase(), nullptr);
  WorkspaceHelper::EditWorkspaceParams settings;
  settings.PrimaryFSName = "FS-DEFAULT";
  const auto edited = Helper().ProcessRequest("EditWorkspace", Utils::SerializeObjectToJsonString(settings));
  ASSERT_EQ(edited->Code, ResultCode::Ok) << edited->ToString();
  EXPECT_NE(workspace->Session().GetFileServerDatabase(), nullptr);

  Helper().UnloadWorkspace();
  ASSERT_EQ(Helper().LoadWorkspace(LoadPayload(kPassword)).Code, ResultCode::Ok);
  EXPECT_NE(Helper().LoadedWorkspace()->Session().GetFileServerDatabase(), nullptr);
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The reconcile report: files on disk that the depot does not know, ordered by path ignoring case;
// every payload, none and text that is not JSON included, asks for the same report, also from a
// workspace loaded to send its first refresh's request while it loads.
TEST_F(WorkspaceHelperLive, ReconcileStatusReportsExtraFilesInPathOrder) {
  WriteFile(folder_ / "a.txt", "a");
  WriteFile(folder_ / "B" / "c.txt", "c");
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "refresh sent ahead" : "refresh as it comes");
    Helper().SetRefreshAhead(ahead);
    const auto loaded = Helper().LoadWorkspace(LoadPayload(kPassword));
    Helper().SetRefreshAhead(false);
    ASSERT_EQ(loaded.Code, ResultCode::Ok) << loaded.ToString();
    for (const char* payload : {"", "{}", "null", "not json"}) {
      SCOPED_TRACE(payload);
      const auto result = Helper().ProcessRequest("ReconcileStatus", payload);
      ASSERT_EQ(result->Code, ResultCode::Ok) << result->ToString();
      EXPECT_EQ(WorkspaceHelper::SerializeReply(*result),
                R"({"ExtraCount":2,"Files":[{"File":"/a.txt","Extra":true},{"File":"/B/c.txt","Extra":true}]})");
    }
    Helper().UnloadWorkspace();
  }
}

// Discovery: every stored workspace whose folder holds the path, nested ones included.
TEST_F(WorkspaceHelperLive, DiscoveryListsEveryWorkspaceHoldingThePath) {
  const fs::path inner = folder_ / "sub";
  const std::string innerName = UniqueName("helper-inner");
  auto settings = MakeSettings(innerName, inner);
  settings.Username = kUser;
  const auto innerPath = Utils::GetWorkspaceDescriptionPath(innerName);
  ASSERT_TRUE(innerPath);
  WriteFile(*innerPath, Utils::SerializeObjectToJsonString(settings));

  const auto found = Helper().GetAvailableWorkspacesByPath((inner / "deep" / "file.txt").string());
  EXPECT_EQ(found.Code, ResultCode::Ok);
  std::set<std::string> names;
  for (const auto& desc : *found.WorkspaceDescriptions) {
    if (desc->Name == name_) {
      EXPECT_EQ(desc->WorkspacePath, folder_.string());
    }
    names.insert(desc->Name.value_or(""));
  }
  EXPECT_EQ(names, (std::set<std::string>{name_, innerName}));
  const auto outer = Helper().GetAvailableWorkspacesByPath((folder_ / "x").string());
  ASSERT_EQ(outer.WorkspaceDescriptions->size(), 1u);
  EXPECT_EQ(outer.WorkspaceDescriptions->front()->Name, name_);

  const auto blank = Helper().GetAvailableWorkspacesByPath(std::string(" "));
  EXPECT_EQ(blank.Code, ResultCode::InvalidParameters);
  EXPECT_TRUE(blank.WorkspaceDescriptions->empty());
  EXPECT_EQ(Helper().GetAvailableWorkspacesByPath_S(R"({"ProjectPath":" "})"),
            R"({"WorkspaceDescriptions":[],"Code":-2080374784})");
  EXPECT_EQ(Helper().GetAvailableWorkspacesByPath_S("not json"), R"({"Code":-1})");
  std::error_code ec;
  fs::remove(*innerPath, ec);
}

// Sync through the helper: files another client submitted reach the workspace folder, and a
// destination folder receives them without touching the workspace.
TEST_F(WorkspaceHelperLive, SyncBringsSubmittedFiles) {
  OtherUser other(*server_, kUser, kPassword);
  ASSERT_TRUE(other.client.IsLoggedIn());
  const std::uint64_t clid = other.Submit(*server_, {{"/lib/one.txt", "one"}, {"/lib/two.txt", "two"}});
  ASSERT_NE(clid, 0u);
  ASSERT_EQ(Helper().LoadWorkspace(LoadPayload(kPassword)).Code, ResultCode::Ok);
  // The file server's endpoint through the settings request (the test's file server has a port of its own).
  WorkspaceHelper::EditWorkspaceParams settings;
  settings.PrimaryFSName = "FS-DEFAULT";
  settings.PrimaryFSEndpoint = " 127.0.0.1:" + std::to_string(server_->FileServer()->ListeningPort()) + " ";
  const auto edited = Helper().ProcessRequest("EditWorkspace", Utils::SerializeObjectToJsonString(settings));
  ASSERT_EQ(edited->Code, ResultCode::Ok) << edited->ToString();

  const testsupport::TempFolder outFolder("helper-sync-out");
  const fs::path& out = outFolder.path();
  WorkspaceHelper::SyncToRevisionParams toFolder;
  toFolder.DestinationPath = (out / "copy").string();
  const auto copied = Helper().ProcessRequest("Sync", Utils::SerializeObjectToJsonString(toFolder));
  EXPECT_EQ(copied->Code, ResultCode::Ok) << copied->ToString();
  EXPECT_TRUE(fs::exists(out / "copy" / "lib" / "one.txt"));
  EXPECT_FALSE(fs::exists(folder_ / "lib" / "one.txt"));

  const auto synced = Helper().ProcessRequest("Sync", "{}");
  ASSERT_EQ(synced->Code, ResultCode::Ok) << synced->ToString();
  std::ifstream in(folder_ / "lib" / "two.txt");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "two");

  // Clean to the most recent change list: a file the depot does not know leaves the disk.
  WriteFile(folder_ / "junk.txt", "junk");
  const auto cleaned = Helper().ProcessRequest("CleanWorkspace", "{}");
  EXPECT_EQ(cleaned->Code, ResultCode::Ok) << cleaned->ToString();
  EXPECT_FALSE(fs::exists(folder_ / "junk.txt"));
  EXPECT_TRUE(fs::exists(folder_ / "lib" / "one.txt"));
}

// Refusals of the file requests, in the order they are checked; "$W" stands for the workspace folder.
TEST_F(WorkspaceHelperLive, FileRequestRefusals) {
  ASSERT_EQ(Helper().LoadWorkspace(LoadPayload(kPassword)).Code, ResultCode::Ok);
  const struct {
    const char* Name;
    const char* Payload;
    const char* Msg;
  } cases[] = {
      {"MarkForAdd", "not json", "invalid request data."},
      {"MarkForAdd", R"({"CLID":"7x","Files":["$W/a"]})", "invalid clid (expected an integer >= 0)."},
      {"MarkForAdd", R"({"CLID":" 987654 ","Files":["$W/a"]})", "changelist not found: 987654"},
      {"MarkForAdd", R"({"Files":["",null]})", "no files or directories were specified."},
      {"MarkForAdd", R"({"Files":["/etc/passwd"]})", "file must be inside the workspace: /etc/passwd"},
      {"MarkForEdit", R"({"Files":["$W/../outside"]})", "file must be inside the workspace: $W/../outside"},
      {"MarkForEdit", R"({"Directories":["$W-other/x"]})", "directory must be inside the workspace: $W-other/x"},
      {"MarkForDelete", R"({"CLID":"-","Files":["$W/a"]})", "invalid clid (expected an integer >= 0)."},
      {"MarkForDelete", "{}", "no files or directories were specified."},
      {"Save", "[]", "invalid request data."},
      {"Save", R"({"Lock":true,"Files":[""]})", "no files were specified."},
      {"Revert", R"({"UnchangedOnly":true})", "no files or directories were specified."},
      {"Move", "{}", "destination is required."},
      {"Move", R"({"Destination":"/elsewhere/b","Files":["$W/a"]})",
       "destination must be inside the workspace: /elsewhere/b"},
      {"Move", R"({"Destination":"$W"})", "destination must be inside the workspace: $W"},
      {"Move", R"({"Destination":"b","CLID":"x","Files":["a"]})", "invalid clid (expected an integer >= 0)."},
      {"Move", R"({"Destination":"b","Files":["a"],"Directories":["d"]})",
       "exactly one source file or directory must be specified."},
      {"Move", R"({"Destination":"b"})", "exactly one source file or directory must be specified."},
      {"Move", R"({"Destination":"b","Files":["/etc/hosts"]})", "source file must be inside the workspace."},
      {"Move", R"({"Destination":"b","Directories":["$W/../.."]})", "source directory must be inside the workspace."},
      {"Move", R"({"Destination":"b","Files":[" "]})", "a source file or directory must be specified."},
      {"Sync", "not json", "invalid request data."},
      {"Sync", R"({"CLID":"abc"})", "invalid request data."},
      {"Sync", R"({"CLID":"987654"})", "Invalid CLID"},
      {"Sync", R"({"Directories":["/elsewhere"]})", "Directory must be under workspace root"},
      {"Sync", R"({"Directories":["$W/../x"]})", "Directory must be under workspace root"},
      {"Sync", R"({"Files":["/etc/hosts"]})", "file must be inside the workspace: /etc/hosts"},
      {"Sync", R"({"SyncOnlyFilesFromChangeList":true,"CLID":" 0 "})",
       "clid is required when syncing only files from a changelist"},
      {"Sync", R"({"DestinationPath":"/proc/no-such-place/out"})", "Invalid destination path"},
      {"CleanWorkspace", "not json", "invalid request data."},
      {"CleanWorkspace", R"({"CLID":"abc"})", "invalid request data."},
      {"CleanWorkspace", R"({"CLID":"987654"})", "Invalid CLID"},
  };
  const std::string root = folder_.string();
  for (const auto& c : cases) {
    const std::string payload = ReplaceAll(c.Payload, "$W", root);
    SCOPED_TRACE(std::string(c.Name) + " " + payload);
    const auto result = Helper().ProcessRequest(c.Name, payload);
    EXPECT_EQ(result->Code, ResultCode::InvalidParameters);
    EXPECT_EQ(result->Msg, ReplaceAll(c.Msg, "$W", root));
  }
  EXPECT_TRUE(HelperLogHas("Add request missing files or directories."));
  EXPECT_TRUE(HelperLogHas("Delete request missing files or directories."));
  EXPECT_TRUE(HelperLogHas("Edit request missing files."));
  EXPECT_TRUE(HelperLogHas("Failed to deserialize 'SaveParams'"));
}

// A file opened for add through the helper: the reply lists the operation under its link and the
// file's state (present on disk, opened for add); a file named twice has one state.
TEST_F(WorkspaceHelperLive, MarkForAddAnswersOperationsAndStates) {
  WriteFile(folder_ / "src" / "new.txt", "new content");
  ASSERT_EQ(Helper().LoadWorkspace(LoadPayload(kPassword)).Code, ResultCode::Ok);
  ASSERT_TRUE(RunRequest(*Helper().LoadedWorkspace(),
                         std::make_shared<RequestReconcileDirectory>(folder_.string(), true, false)));
  const std::string file = (folder_ / "src" / "new.txt").string();
  WorkspaceHelper::MarkForAddParams params;
  params.CLID = " 0 ";
  params.Files = WorkspaceHelper::StringList{file, (folder_ / "src" / "." / "new.txt").string()};
  const auto result = Helper().ProcessRequest("MarkForAdd", Utils::SerializeObjectToJsonString(params));
  ASSERT_EQ(result->Code, ResultCode::Ok) << result->ToString();
  const auto* reply = dynamic_cast<const WorkspaceHelper::MarkForAddResult*>(result.get());
  ASSERT_NE(reply, nullptr);
  const std::uint64_t wuid = Utils::GenerateUID("/src/new.txt");
  ASSERT_TRUE(reply->FileStatesPerWUID);
  ASSERT_EQ(reply->FileStatesPerWUID->size(), 1u);
  const std::int32_t* state = reply->FileStatesPerWUID->Find(wuid);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(*state & (16 | 32), 16 | 32) << *state;
  ASSERT_EQ(reply->RepositoryFileOps->size(), 1u);
  const auto& link = *reply->RepositoryFileOps->front();
  ASSERT_EQ(link.Ops->size(), 1u);
  const auto& op = *link.Ops->front();
  EXPECT_EQ(op.Op, "add");
  EXPECT_EQ(op.SID_AsString, std::to_string(op.SID));
  EXPECT_EQ(op.RL_AsString, link.UID);
  EXPECT_EQ(Helper().LoadedWorkspace()->ChangeLists().GetWorkspaceCL(0)->Contains(wuid), true);

  // The workspace folder itself selects the whole workspace; no file named, so no file states.
  WorkspaceHelper::MarkForAddParams whole;
  whole.Directories = WorkspaceHelper::StringList{folder_.string() + "/"};
  const auto all = Helper().ProcessRequest("MarkForAdd", Utils::SerializeObjectToJsonString(whole));
  ASSERT_EQ(all->Code, ResultCode::Ok) << all->ToString();
  const std::string written = WorkspaceHelper::SerializeReply(*all);
  EXPECT_NE(written.find(R"("FileStatesPerWUID":{})"), std::string::npos) << written;

  // The operation listed through the filters: users (trimmed, empty parts dropped, any case) and
  // a part of the path in any case.
  const struct {
    const char* Payload;
    std::size_t Count;
  } lists[] = {
      {"{}", 1},
      {R"({"Users":" , ,"})", 1},
      {R"({"Users":" someone , HELPER-user ,,"})", 1},
      {R"({"Users":"someone,,"})", 0},
      {R"({"FileContains":" NEW.T ","Refresh":false})", 1},
      {R"({"FileContains":"zzz"})", 0},
  };
  for (const auto& l : lists) {
    SCOPED_TRACE(l.Payload);
    const auto listed = Helper().ProcessRequest("ListOps", l.Payload);
    const auto* ops = dynamic_cast<const WorkspaceHelper::ListOpsResult*>(listed.get());
    ASSERT_NE(ops, nullptr) << listed->ToString();
    EXPECT_EQ(ops->Operations->size(), l.Count);
    EXPECT_EQ(ops->OperationCount, static_cast<std::int32_t>(l.Count));
    if (l.Count == 0) {
      EXPECT_EQ(WorkspaceHelper::SerializeReply(*ops), R"({"Operations":[]})");
    }
  }
  EXPECT_EQ(Helper().ProcessRequest("ListOps", "not json")->Msg, "invalid request data.");

  // The status poll: the file's state, the operations only when the caller's stamp is old.
  WorkspaceHelper::UpdateStatusParams poll;
  poll.FileOpTS = "0";
  poll.CLID = "0";
  poll.Files = WorkspaceHelper::StringList{file};
  const auto polled = Helper().ProcessRequest("UpdateStatus", Utils::SerializeObjectToJsonString(poll));
  const auto* status = dynamic_cast<const WorkspaceHelper::UpdateStatusResult*>(polled.get());
  ASSERT_NE(status, nullptr) << polled->ToString();
  const std::int32_t* bits = status->FileStatesPerWUID->Find(std::to_string(wuid));
  ASSERT_NE(bits, nullptr);
  EXPECT_EQ(*bits & (16 | 32), 16 | 32);
  EXPECT_EQ(status->FileOpTimeStampAsString, std::to_string(status->FileOpTimeStamp));
  ASSERT_EQ(status->RepositoryFileOps->size(), 1u);
  EXPECT_EQ(status->RepositoryFileOps->front()->Ops->size(), 1u);
  poll.FileOpTS = " " + std::to_string(status->FileOpTimeStamp) + " ";
  const auto again = Helper().ProcessRequest("UpdateStatus", Utils::SerializeObjectToJsonString(poll));
  const auto* unchanged = dynamic_cast<const WorkspaceHelper::UpdateStatusResult*>(again.get());
  ASSERT_NE(unchanged, nullptr) << again->ToString();
  if (unchanged->FileOpTimeStamp == status->FileOpTimeStamp) {
    EXPECT_TRUE(unchanged->RepositoryFileOps->empty());
  }

  const struct {
    const char* FileOpTS;
    const char* CLID;
    const char* Msg;
  } refusals[] = {
      {"abc", "0", "invalid timestamp"},
      {nullptr, "0", "invalid timestamp"},
      {"0", "x", "Invalid CLID"},
      {"0", "", "Invalid CLID"},
  };
  for (const auto& r : refusals) {
    WorkspaceHelper::UpdateStatusParams bad;
    if (r.FileOpTS) bad.FileOpTS = r.FileOpTS;
    bad.CLID = r.CLID;
    const auto refused = Helper().ProcessRequest("UpdateStatus", Utils::SerializeObjectToJsonString(bad));
    EXPECT_EQ(refused->Code, ResultCode::InvalidParameters);
    EXPECT_EQ(refused->Msg, r.Msg);
  }
  EXPECT_EQ(Helper().ProcessRequest("UpdateStatus", "null")->Msg, "Invalid request data.");
  EXPECT_TRUE(HelperLogHas("updateStatusParams == null"));

  // Reverted through the helper: the operation is gone from the reply's list.
  WorkspaceHelper::RevertParams revert;
  revert.Files = WorkspaceHelper::StringList{file};
  const auto reverted = Helper().ProcessRequest("Revert", Utils::SerializeObjectToJsonString(revert));
  const auto* revertReply = dynamic_cast<const WorkspaceHelper::RervertResult*>(reverted.get());
  ASSERT_NE(revertReply, nullptr) << reverted->ToString();
  ASSERT_EQ(revertReply->RepositoryFileOps->size(), 1u);
  EXPECT_TRUE(revertReply->RepositoryFileOps->front()->Ops->empty());
  const std::int32_t* after = revertReply->FileStatesPerWUID->Find(wuid);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(*after & 32, 0);
}

// A caller that prints only the outcome turns the files' details off: a marking and a revert are
// carried out as before, and their replies carry neither the files' states nor the operations.
TEST_F(WorkspaceHelperLive, RepliesWithoutFileDetailsStillMarkAndRevert) {
  WriteFile(folder_ / "src" / "new.txt", "new content");
  ASSERT_EQ(Helper().LoadWorkspace(LoadPayload(kPassword)).Code, ResultCode::Ok);
  ASSERT_TRUE(RunRequest(*Helper().LoadedWorkspace(),
                         std::make_shared<RequestReconcileDirectory>(folder_.string(), true, false)));
  struct DetailsBackOn {
    ~DetailsBackOn() { Helper().SetFileDetailsInReplies(true); }
  } backOn;
  Helper().SetFileDetailsInReplies(false);
  const std::string file = (folder_ / "src" / "new.txt").string();
  const std::uint64_t wuid = Utils::GenerateUID("/src/new.txt");
  auto bare = [](const std::shared_ptr<const TavrinResult>& result) {
    const auto* reply = dynamic_cast<const WorkspaceHelper::FileOpsReply*>(result.get());
    return reply && !reply->FileStatesPerWUID && (!reply->RepositoryFileOps || reply->RepositoryFileOps->empty());
  };

  WorkspaceHelper::MarkForAddParams add;
  add.Files = WorkspaceHelper::StringList{file};
  const auto added = Helper().ProcessRequest("MarkForAdd", Utils::SerializeObjectToJsonString(add));
  ASSERT_EQ(added->Code, ResultCode::Ok) << added->ToString();
  EXPECT_TRUE(bare(added)) << WorkspaceHelper::SerializeReply(*added);
  EXPECT_TRUE(Helper().LoadedWorkspace()->ChangeLists().GetWorkspaceCL(0)->Contains(wuid));
  EXPECT_TRUE(Helper().LoadedWorkspace()->Model().GetWorkspaceFileByWUID(wuid)->Has(kMarkedForAdd));

  WorkspaceHelper::RevertParams revert;
  revert.Files = WorkspaceHelper::StringList{file};
  const auto reverted = Helper().ProcessRequest("Revert", Utils::SerializeObjectToJsonString(revert));
  ASSERT_EQ(reverted->Code, ResultCode::Ok) << reverted->ToString();
  EXPECT_TRUE(bare(reverted)) << WorkspaceHelper::SerializeReply(*reverted);
  EXPECT_FALSE(Helper().LoadedWorkspace()->ChangeLists().GetWorkspaceCL(0)->Contains(wuid));
  EXPECT_FALSE(Helper().LoadedWorkspace()->Model().GetWorkspaceFileByWUID(wuid)->Has(kMarkedForAdd));
}

}  // namespace
}  // namespace tavrin::workspacetest
