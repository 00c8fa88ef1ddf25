// A server process ended in the middle of a workspace's submit and started again on the same folder
// and port: the workspace, whose submit lost its answer, logs in again and asks whether the change
// list of the id it reserved landed before it reports anything. Landed, the submit succeeds and
// nothing stays pending anywhere; not landed, it fails and the same change list goes through later.
#include <memory>

#include "Client/TavrinClient.h"
#include "Common/crypto/Crypto.h"
#include "Server/tests/ServingHost.h"
#include "Workspace/ops/WorkspaceChangeLists.h"
#include "Workspace/tests/WorkspaceTestSupport.h"

namespace tavrin::workspacetest {
namespace {

using ::tavrin::testing::ServingHost;

constexpr const char* kServerName = "CrashServer";
constexpr const char* kAdmin = "root";
constexpr const char* kPassword = "Root.Pass-1";

// A null result reads as Ok, so a caller must first make sure that the request has completed; the
// submit below is waited for with Completed() before its code is read.
std::shared_ptr<const TavrinResult> ResultOf(const std::shared_ptr<Request>& request) {
  auto result = request->Result();
  return result ? result : std::make_shared<TavrinResult>(ResultCode::Ok);
}

// One place for the server to end: Failpoint is handed to the second server run through the
// environment, and Lands picks which set of expectations the row is held to.
struct CrashRow {
  const char* Where;
  const char* Failpoint;
  bool Lands;  // the change list is on disk when the server ends
};

// Each row takes three server runs on one storage folder: a plain one for the set-up, one armed
// with the failpoint that ends during the submit, and a plain one that the waiting workspace finds
// again. A separate client then compares the server's own state with what the submit reported.
TEST(WorkspaceSubmitServerCrashTest, ASubmitWhoseServerEndedAsksWhetherItsChangeListLanded) {
  const CrashRow rows[] = {
      {"change list written, operations not retired", "submit-after-changelist", true},
      {"operations completed, change list not written", "submit-before-changelist", false},
  };
  for (const CrashRow& row : rows) {
    SCOPED_TRACE(row.Where);
    // New folders for each row keep the counts below exact: one change list, or two pending
    // operations, can only come from this row's submit.
    const testsupport::TempFolder storageFolder("submit-server-crash");
    const fs::path& storage = storageFolder.path();
    const testsupport::TempFolder temporary("submit-server-crash-ws");
    const fs::path& folder = temporary.path();
    // A first run makes the administrator and the repository, and chooses the port kept after.
    int port = 0;
    {
      ServingHost host(storage.string(), kServerName, {"admin", kAdmin, kPassword}, "", "");
      ASSERT_TRUE(host.WaitUntilReady()) << host.Output();
      port = host.ServerPort;
      TavrinClient admin;
      admin.Initialize("crash-admin", "127.0.0.1:" + std::to_string(port));
      ASSERT_EQ(
          admin.Login(kAdmin, Crypto::GenerateTavrinKey(kPassword), false, {}, nullptr, {}, 300000, host.Pin).Code,
          ResultCode::Ok);
      ASSERT_EQ(admin.CreateRepository("Game").Code, ResultCode::Ok);
      admin.LogOut("done");
      // The first run has to be gone before the next one takes over its folder and port.
      ASSERT_EQ(host.Stop(), 0) << host.Output();
    }

    // Held by pointer so that it can be destroyed before the third run starts, while the workspace
    // lives on.
    auto ending = std::make_unique<ServingHost>(storage.string(), kServerName,
                                                std::vector<std::string>{"port", std::to_string(port)},
                                                ServerFailpoints::kEnvironmentVariable, row.Failpoint);
    ASSERT_TRUE(ending->WaitUntilReady()) << ending->Output();
    // Copied because the host is destroyed before the last log-in, which presents this same pin to
    // the third run.
    const std::string pin = ending->Pin;
    Workspace workspace;
    WorkspaceDesc settings = MakeSettings(UniqueName("ws-crash"), folder);
    settings.Username = kAdmin;
    WorkspaceDesc::PreferredEndpoint primary;
    primary.FSName = "FS-DEFAULT";
    // Unlike the main port, the file server's port is not fixed by an argument, so it is read from
    // the running host and set again after the restart.
    primary.Endpoint = "127.0.0.1:" + std::to_string(ending->FileServerPort);
    settings.PrimaryFS = primary;
    WorkspaceInitializationParams params;
    params.ServerEndpoint = "127.0.0.1:" + std::to_string(port);
    params.ServerCertificateSha256Thumbprint = pin;
    params.LoginNameOverride = kAdmin;
    params.UserKey = Crypto::GenerateTavrinKey(kPassword);
    // With watching and the reconcile at start off, the explicit reconcile below is what makes the
    // new files known before they are marked for add.
    params.WatchFiles = false;
    params.ReconcileOnStart = false;
    ASSERT_TRUE(workspace.Initialize(settings, params).Succeeded());
    ASSERT_TRUE(WaitUntil([&] { return workspace.IsStartupDone() && workspace.LoginState() == 2; }, 60s));
    WriteFile(folder / "a.txt", "first file\n");
    WriteFile(folder / "b/c.txt", "second file\n");
    ASSERT_TRUE(
        RunRequest(workspace, std::make_shared<RequestReconcileDirectory>(workspace.WorkspacePath(), true, false)));
    auto mark = std::make_shared<RequestMarkForAdd>();
    mark->FileWUIDs = {Utils::GenerateUID("/a.txt"), Utils::GenerateUID("/b/c.txt")};
    mark->Description = "crash";
    ASSERT_TRUE(RunRequest(workspace, mark));
    ASSERT_EQ(ResultOf(mark)->Code, ResultCode::Ok) << ResultOf(mark)->ToString();
    const auto changeList = workspace.ChangeLists().GetWorkspaceCLContainingFile(Utils::GenerateUID("/a.txt"));
    ASSERT_TRUE(changeList);

    auto submit = std::make_shared<RequestSubmitWorkspaceCL>();
    submit->ChangeList = changeList->CloneMe();
    submit->Description = "crash";
    // Queued without waiting: the submit cannot finish until this thread has started the server
    // again.
    workspace.AddRequest(submit);
    // The special exit code proves that the failpoint was reached and that the server did not end
    // for another reason.
    EXPECT_EQ(ending->Wait(), ServerFailpoints::kExitCode) << ending->Output();
    ending.reset();
    ServingHost again(storage.string(), kServerName, {"port", std::to_string(port)}, "", "");
    ASSERT_TRUE(again.WaitUntilReady()) << again.Output();
    ASSERT_TRUE(WaitUntil([&] { return submit->Completed(); }, 240s));

    const auto result = ResultOf(submit);
    TavrinClient admin;
    admin.Initialize("crash-admin", "127.0.0.1:" + std::to_string(port));
    ASSERT_EQ(admin.Login(kAdmin, Crypto::GenerateTavrinKey(kPassword), false, {}, nullptr, {}, 300000, pin).Code,
              ResultCode::Ok);
    // Operations still pending on the server; a reply without a list counts as 0.
    const auto serverPending = [&] {
      return admin.RequestFileOps("Game", "main", {}).FileOpIDs.value_or(UInt64List()).size();
    };
    if (row.Lands) {
      EXPECT_EQ(result->Code, ResultCode::Ok) << result->ToString();
      // Exactly one: a submit sent again after the restart would show up as a second change list.
      EXPECT_EQ(admin.RequestChangeLists("Game", "main", 0).ChangeLists.value_or(ChangeListArray()).size(), 1u);
      EXPECT_EQ(serverPending(), 0u);
      EXPECT_EQ(workspace.ChangeLists().GetWorkspaceCL(changeList->Id), nullptr);
    } else {
      EXPECT_NE(result->Code, ResultCode::Ok);
      // One for each added file, "/a.txt" and "/b/c.txt": both are still pending after the
      // restart.
      EXPECT_EQ(serverPending(), 2u);
      // The same change list goes through once the server is back.
      auto retry = std::make_shared<RequestSubmitWorkspaceCL>();
      // Looked up again by its old id, which works only because the failed submit left the change
      // list in the workspace.
      retry->ChangeList = workspace.ChangeLists().GetWorkspaceCL(changeList->Id)->CloneMe();
      retry->Description = "crash, again";
      ASSERT_TRUE(WaitUntil([&] { return workspace.LoginState() == 2; }, 60s));
      primary.Endpoint = "127.0.0.1:" + std::to_string(again.FileServerPort);
      ASSERT_TRUE(workspace.SetFSPreferredEndpoints(primary, std::nullopt));
      ASSERT_TRUE(RunRequest(workspace, retry));
      EXPECT_EQ(ResultOf(retry)->Code, ResultCode::Ok) << ResultOf(retry)->ToString();
      EXPECT_EQ(serverPending(), 0u);
    }
    admin.LogOut("done");
    workspace.Shutdown();
    EXPECT_EQ(again.Stop(), 0) << again.Output();
  }
}

}  // namespace
}  // namespace tavrin::workspacetest
