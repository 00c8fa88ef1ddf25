// The controller's queue, its connection gate, connecting and leaving a hosted server (password,
// saved login, trust on first use, OpenID Connect) and its shutdown.
#include <chrono>

#include "Common/crypto/LogInToken.h"
#include "Common/oidc/OIDCLoopbackListener.h"
#include "Common/tests/OIDCTestProvider.h"
#include "UI/Controller/tests/ControllerTestSupport.h"

namespace tavrin::controllertest {
namespace {

using Clock = std::chrono::steady_clock;

// Starts the server but not the controller, so that a test can first write a saved login, choose a
// temporary controller or start several controllers in turn.
class ControllerConnectionTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    server_.Start();
  }
  // The base is torn down before the server stops, so the server outlasts that step.
  void TearDown() override {
    ControllerTest::TearDown();
    server_.Stop();
  }
  // Reads the login file from disk on each call, so the tests see what was really written and not
  // what a controller holds in memory.
  std::unique_ptr<LogInToken> SavedToken() const {
    return Utils::LoadAndDeserializeFromProtectedFile<LogInToken>((appData_ / "token").string());
  }
  LiveServer server_;
};

// Uses the base fixture because no server is needed: the requests are turned away before they
// could reach one.
TEST_F(ControllerTest, WhileNotConnectedOnlyConnectAndShutdownRun) {
  TavrinDC& controller = StartController();
  LogMark mark;
  // Completion handlers may run on another thread, so the list is locked both where it is written
  // and where it is read.
  std::mutex lock;
  std::vector<std::int32_t> completed;
  std::vector<std::shared_ptr<Request>> requests = {
      std::make_shared<TavrinDC::RequestDisconnect>(), std::make_shared<TavrinDC::RequestCreateRepository>(),
      std::make_shared<TavrinDC::RequestCheckVersion>(), std::make_shared<TavrinDC::RequestReloadWorkspace>(),
      std::make_shared<TavrinDC::DeskClientRequest>(2)};
  for (auto& request : requests) {
    request->AddCompletedHandler([&](Request& done) {
      std::lock_guard guard(lock);
      completed.push_back(done.TypeCode());
    });
    controller.AddRequest(request);
  }
  // A request counts as completed once its handlers have run.
  auto seen = [&] {
    std::lock_guard guard(lock);
    return completed;
  };
  // Waiting for the last request is enough, because the queue finishes them in order. The type
  // codes seen, 1, 4, 28, 32 and 2, follow the order of the list above.
  ASSERT_TRUE(WaitUntil([&] { return requests.back()->Completed(); }, 10s));
  EXPECT_EQ(seen(), (std::vector<std::int32_t>{1, 4, 28, 32, 2}));  // in queue order
  for (auto& request : requests) {
    ASSERT_TRUE(request->Result());
    EXPECT_EQ(request->Result()->Code, ResultCode::UserNotLoggedIn);
  }
  const auto lines = mark.Lines();
  // Five requests, five lines: the refusal is logged once for each request.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ERROR|Not logged in"), 5);

  // A connect to nothing runs and fails; OnFailedToConnect tells the window.
  EventRecorder events(controller);
  // The 64 characters stand where other tests pass the server's thumbprint; a SHA-256 value in hex
  // has 32 x 2 = 64 digits. With a thumbprint given and no trust callback, no question can hold up
  // this connect.
  controller.Connect("127.0.0.1:1", "nobody", "x", false, std::nullopt, std::string(64, 'A'), std::nullopt, true,
                     nullptr, nullptr);
  // Connect() does not hand its request to the test, so it is taken from the progress view. Fetch
  // it right after the call, since a later request would take its place there.
  auto connect = views_.LastProgress();
  ASSERT_TRUE(WaitUntil([&] { return connect->Completed(); }, 30s));
  ASSERT_TRUE(connect->Result());
  EXPECT_NE(connect->Result()->Code, ResultCode::Ok);
  // The whole list is compared as soon as the request completes, so the event has to be raised
  // before completion, and no other event may come with it.
  EXPECT_EQ(events.Events(), std::vector<std::string>{"FailedToConnect"});
  EXPECT_FALSE(controller.IsConnected());
  EXPECT_EQ(connect->GetStatus(), "Connecting to 127.0.0.1:1");
}

TEST_F(ControllerConnectionTest, APasswordConnectLoadsTheServerAndIsRemembered) {
  TavrinDC& controller = StartController();
  EventRecorder events(controller);
  LogMark mark;
  auto connect = ConnectAndWait(server_, kAdmin, kAdminPassword);
  EXPECT_EQ(connect->Result(), nullptr) << connect->Result()->ToString();  // success has no result
  EXPECT_TRUE(controller.IsConnected());
  EXPECT_TRUE(controller.IsAdmin());
  EXPECT_FALSE(controller.IsTemporaryAdmin());
  EXPECT_EQ(controller.UserName(), kAdmin);
  EXPECT_EQ(controller.ServerName(), "TEST");
  EXPECT_TRUE(mark.Has("INFO|Connected to " + server_.Endpoint()));
  const auto branches = controller.RepositoryBranches();
  ASSERT_EQ(branches.size(), 1u);
  EXPECT_EQ(branches[0].first, "Game");
  EXPECT_EQ(branches[0].second, std::vector<std::string>{"main"});
  // The file server list can arrive after the connect has completed. Without this wait the event
  // list below could lack its last entry.
  ASSERT_TRUE(WaitUntil([&] { return controller.GetFSDatabase() != nullptr; }, 10s));
  // The order is part of the contract: the users are loaded before Connected is raised, so a
  // handler of Connected can already read them, and the file servers come last.
  EXPECT_EQ(events.Events(), (std::vector<std::string>{"AvailableWorkspaceModified", "UserDatabaseUpdated", "Connected",
                                                       "AllWorkspacesLoaded", "FSDatabaseUpdated"}));

  // The saved login and the remembered connection, pinned to the server's certificate.
  auto token = SavedToken();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->Endpoint, server_.Endpoint());
  EXPECT_EQ(token->User, kAdmin);
  EXPECT_EQ(token->ServerCertificateSha256Thumbprint, server_.Thumbprint());
  EXPECT_TRUE(token->IsValidNow());
  const auto last = controller.Settings().GetLastConnectionParams();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Server, server_.Endpoint());
  EXPECT_EQ(last->ServerCertificateSha256Thumbprint, server_.Thumbprint());

  // Requests complete in queue order; the refresh a handler queues runs after those waiting.
  std::mutex lock;
  std::vector<std::string> order;
  auto note = [&](const std::string& what) {
    std::lock_guard guard(lock);
    order.push_back(what);
  };
  // Records the refresh in the same list as the two requests, so that their relative order can be
  // compared.
  const int handle = controller.OnUserDatabaseUpdated.Add([&] { note("users refreshed"); });
  auto group = std::make_shared<TavrinDC::RequestCreateUserGroup>();
  group->GroupName = "Artists";
  group->AddCompletedHandler([&](Request&) { note("group"); });
  auto folder = std::make_shared<TavrinDC::RequestGetFolderInfo>();
  folder->Repository = "Game";
  folder->Branch = "main";
  folder->AddCompletedHandler([&](Request&) { note("folder"); });
  // A type code the controller has no handling for still completes, without a result, and does not
  // block the queue.
  auto unknown = std::make_shared<TavrinDC::DeskClientRequest>(99);
  // The queue starts as group, folder, unknown. Finishing the group queues a refresh behind those
  // still waiting, which gives group, folder, unknown, refresh. The unknown request notes nothing,
  // so three notes are expected.
  controller.AddRequest(group);
  controller.AddRequest(folder);
  ASSERT_TRUE(Run(unknown));
  EXPECT_EQ(unknown->Result(), nullptr);
  auto noted = [&] {
    std::lock_guard guard(lock);
    return order;
  };
  // Run() returned when the unknown request was done, but the refresh stands behind it, so the
  // third note may still be on its way.
  ASSERT_TRUE(WaitUntil([&] { return noted().size() == 3; }, 10s));
  EXPECT_EQ(noted(), (std::vector<std::string>{"group", "folder", "users refreshed"}));
  // The reconnect below raises this event again, and the handler would go on adding to the list.
  controller.OnUserDatabaseUpdated.Remove(handle);

  // Connecting while connected disconnects first.
  events.Clear();
  ConnectAndWait(server_, kAdmin, kAdminPassword);
  // Waits for the event and not for the database itself, because the events were cleared and this
  // one must therefore come from the second connect.
  ASSERT_TRUE(WaitUntil([&] { return events.Saw("FSDatabaseUpdated"); }, 10s));
  const auto seen = events.Events();
  // Guards the index below. Just the first event is pinned: Disconnected has to come before
  // anything the new connection raises.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "Disconnected");
  EXPECT_TRUE(controller.IsConnected());

  // Disconnect clears the connection.
  events.Clear();
  ASSERT_TRUE(Run(std::make_shared<TavrinDC::RequestDisconnect>()));
  EXPECT_EQ(events.Events(), std::vector<std::string>{"Disconnected"});
  EXPECT_FALSE(controller.IsConnected());
  EXPECT_EQ(controller.ServerEndpoint(), std::nullopt);
  EXPECT_TRUE(controller.RepositoryBranches().empty());
}

// The same connect with a regular controller writes the login file, so the missing files are due
// to the temporary mode.
TEST_F(ControllerConnectionTest, ATemporaryControllerWritesNoLoginNoSessionsAndNoConnection) {
  TavrinDC& controller = StartController(true);
  ConnectAndWait(server_, kAdmin, kAdminPassword);
  EXPECT_TRUE(controller.IsConnected());
  EXPECT_FALSE(fs::exists(appData_ / "token"));
  EXPECT_FALSE(fs::exists(appData_ / "oidc.session"));
  EXPECT_FALSE(fs::exists(appData_ / "TavrinDC.json"));
}

TEST_F(ControllerConnectionTest, TrustOnFirstUseAcceptedPinsTheServerAndTheNextConnectAsksNothing) {
  TavrinDC& controller = StartController();
  // Set before connecting, because the question comes up while the connect is running.
  views_.answerTrust = true;
  auto connect = ConnectAndWait(server_, kAdmin, kAdminPassword, true);
  EXPECT_EQ(connect->Result(), nullptr);
  // Asserted before the first question is indexed. It also shows that one connect asks once.
  ASSERT_EQ(views_.questions.size(), 1u);
  EXPECT_EQ(views_.questions[0]->Thumbprint(), server_.Thumbprint());
  EXPECT_EQ(views_.questions[0]->Endpoint(), server_.Endpoint());
  EXPECT_EQ(controller.ServerCertificateSha256Thumbprint(), server_.Thumbprint());
  auto token = SavedToken();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->ServerCertificateSha256Thumbprint, server_.Thumbprint());
  EXPECT_EQ(controller.Settings().GetLastConnectionParams()->ServerCertificateSha256Thumbprint, server_.Thumbprint());

  // A new start connects with the saved login, pinned, without asking.
  controller_->Shutdown();
  controller_.reset();
  TavrinDC& next = StartController();
  ASSERT_TRUE(next.SavedLogInToken());
  next.AutoConnectIfPossible(nullptr);
  auto again = views_.LastProgress();
  // The views are shared by both controllers. If the old request were still the last one shown, it
  // would already be completed and the wait below would pass at once.
  ASSERT_NE(again, connect);
  ASSERT_TRUE(WaitUntil([&] { return again->Completed(); }, 60s));
  EXPECT_EQ(again->Result(), nullptr);
  EXPECT_EQ(again->GetStatus(), "Connecting to " + server_.Endpoint());
  EXPECT_TRUE(next.IsConnected());
  // The count covers both controllers: the one question from the first connect and none from the
  // second.
  EXPECT_EQ(views_.questions.size(), 1u);
  EXPECT_EQ(views_.connectionDialogs, 0);
}

TEST_F(ControllerConnectionTest, TrustOnFirstUseRefusedFailsTheLogin) {
  TavrinDC& controller = StartController();
  EventRecorder events(controller);
  LogMark mark;
  views_.answerTrust = false;
  auto connect = ConnectAndWait(server_, kAdmin, kAdminPassword, true);
  ASSERT_TRUE(connect->Result());
  EXPECT_NE(connect->Result()->Code, ResultCode::Ok);
  EXPECT_EQ(views_.questions.size(), 1u);
  EXPECT_FALSE(controller.IsConnected());
  // A refusal is reported as a failed connect, unlike a cancelled one, which raises no event at
  // all.
  EXPECT_EQ(events.Events(), std::vector<std::string>{"FailedToConnect"});
  EXPECT_TRUE(mark.Has("ERROR|Connection failed. Result=" + connect->Result()->ToString()));
  EXPECT_FALSE(fs::exists(appData_ / "token"));
}

TEST_F(ControllerConnectionTest, AutoConnectNeedsTheSettingAndAFreshLogin) {
  // A saved login that expired an hour ago.
  LogInToken token = Utils::CreateLogInToken(server_.Endpoint(), kAdmin, Crypto::GenerateTavrinKey(kAdminPassword),
                                             false, nullptr, DateTime::UtcNow().Ticks - 3600 * DateTime::TicksPerSecond,
                                             std::nullopt, std::nullopt, server_.Thumbprint());
  ASSERT_TRUE(Utils::SerializeToProtectedFile(token, (appData_ / "token").string()));
  TavrinDC& controller = StartController();
  // The expired login is still loaded at start. Its age is judged in AutoConnectIfPossible(),
  // which drops it and opens the connection dialog.
  ASSERT_TRUE(controller.SavedLogInToken());
  controller.AutoConnectIfPossible(nullptr);
  EXPECT_EQ(views_.connectionDialogs, 1);
  EXPECT_FALSE(controller.SavedLogInToken());  // forgotten, but the file stays
  EXPECT_TRUE(fs::exists(appData_ / "token"));
  EXPECT_TRUE(views_.progress.empty());

  // A fresh login, with automatic connection switched off.
  controller_->Shutdown();
  controller_.reset();
  token.TimeStamp = DateTime::UtcNow().Ticks + 3600 * DateTime::TicksPerSecond;
  ASSERT_TRUE(Utils::SerializeToProtectedFile(token, (appData_ / "token").string()));
  TavrinDC& off = StartController();
  off.Settings().SetAutoConnect(false);
  off.AutoConnectIfPossible(nullptr);
  EXPECT_EQ(views_.connectionDialogs, 2);
  EXPECT_FALSE(off.IsConnected());
  // Returns true when it had to open the dialog. Once connected, the same call below returns false
  // and the count stays at 3.
  EXPECT_TRUE(off.BringUpConnectWindowIfNotConnected(nullptr));
  EXPECT_EQ(views_.connectionDialogs, 3);

  // Switched on: it connects with the saved login.
  off.Settings().SetAutoConnect(true);
  controller_->Shutdown();
  controller_.reset();
  TavrinDC& on = StartController();
  on.AutoConnectIfPossible(nullptr);
  auto connect = views_.LastProgress();
  ASSERT_TRUE(connect);
  ASSERT_TRUE(WaitUntil([&] { return connect->Completed(); }, 60s));
  EXPECT_TRUE(on.IsConnected());
  EXPECT_FALSE(on.BringUpConnectWindowIfNotConnected(nullptr));
  EXPECT_EQ(views_.connectionDialogs, 3);
}

TEST_F(ControllerConnectionTest, ShutdownWhileTheTrustQuestionIsOpenEndsAtOnce) {
  StartController();
  // Nobody answers the question.
  controller_->Connect(server_.Endpoint(), kAdmin, kAdminPassword, false, std::nullopt, std::nullopt, std::nullopt,
                       true, nullptr, controller_->MakeTrustOnFirstUseCallback(nullptr, server_.Endpoint()));
  auto connect = views_.LastProgress();
  // Makes sure the connect is really held up by the open question before the shutdown starts;
  // otherwise the test could shut down at an earlier stage.
  ASSERT_TRUE(WaitUntil([&] { return views_.LastQuestion() != nullptr; }, 30s));
  auto question = views_.LastQuestion();
  std::atomic<bool> windowTold{false};
  question->SetWithdrawnHandler([&] { windowTold = true; });
  const auto started = Clock::now();
  controller_->Shutdown();
  // With nobody to answer, the connect would go on waiting. The limit proves that the shutdown
  // withdraws the question and does not wait for a reply.
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_TRUE(question->IsWithdrawn());
  EXPECT_TRUE(windowTold);
  EXPECT_TRUE(connect->Completed());
  EXPECT_EQ(connect->Result(), nullptr);  // cancelled: no result
  EXPECT_FALSE(controller_->IsConnected());
  EXPECT_FALSE(fs::exists(appData_ / "token"));
  // The shutdown request was shown and completed; a second call does nothing.
  EXPECT_EQ(views_.LastProgress()->TypeCode(), TavrinDC::RequestShutdown::kType);
  EXPECT_TRUE(views_.LastProgress()->Completed());
  controller_->Shutdown();
}

TEST_F(ControllerConnectionTest, ClosingTheProgressWithdrawsTheQuestionAndEndsTheConnect) {
  TavrinDC& controller = StartController();
  EventRecorder events(controller);
  controller.Connect(server_.Endpoint(), kAdmin, kAdminPassword, false, std::nullopt, std::nullopt, std::nullopt, true,
                     nullptr, controller.MakeTrustOnFirstUseCallback(nullptr, server_.Endpoint()));
  auto connect = views_.LastProgress();
  ASSERT_TRUE(WaitUntil([&] { return views_.LastQuestion() != nullptr; }, 30s));
  // The flag is set directly, without a window. The waiting connect has to notice it by itself,
  // within the five seconds allowed below.
  connect->Cancel = true;
  ASSERT_TRUE(WaitUntil([&] { return connect->Completed(); }, 5s));
  EXPECT_TRUE(views_.LastQuestion()->IsWithdrawn());
  EXPECT_EQ(connect->Result(), nullptr);
  EXPECT_FALSE(controller.IsConnected());
  EXPECT_TRUE(events.Events().empty());
}

// ---- OpenID Connect ----

class ControllerOidcTest : public ControllerConnectionTest {
 protected:
  void SetUp() override {
    ControllerConnectionTest::SetUp();
    auto& provider = oidctest::OidcProvider::Instance();
    // Stops the test here if the provider could not be set up, so that its problem is reported and
    // not a confusing sign-in failure later.
    ASSERT_TRUE(provider.Problem().empty()) << "The sign-in tests need their provider: " << provider.Problem();
    OIDCConfiguration settings;
    settings.Authority = provider.Issuer();
    settings.ClientId = "tavrin-test";
    settings.Scopes = "openid profile";
    // The port is picked at run time, so the tests do not depend on a fixed one being free.
    settings.RedirectUri =
        "http://127.0.0.1:" + std::to_string(OIDCLoopbackListener::GetEphemeralPort()) + "/callback/";
    auto admin = server_.Admin();
    ASSERT_EQ(admin->UpdateOpenIdConnectConfiguration(settings).Code, ResultCode::Ok);
    // 'Alice' is the user name and 'alice' the login name, with no password and 'Admin' as the
    // group. The sign-in test relies on this when it expects the name 'Alice' and admin rights.
    ASSERT_EQ(admin
                  ->CreateUser("Alice", "alice", "Sso", std::nullopt, false, std::nullopt, "Admin",
                               NullableStringList{std::string("Admin")})
                  .Code,
              ResultCode::Ok);
    browser_ = std::make_unique<oidctest::TestBrowser>(provider.Issuer());
  }
  // Call this before Connect(), since the hook changes the options used for the sign-in. The hook
  // captures the fixture and hands out the address of its session store, so both must outlive any
  // sign-in in progress.
  void UseBrowser(TavrinDC& controller) {
    controller.SetOidcOptionsHook([this](OIDCTokenAcquireOptions& options) {
      options.OpenBrowser = browser_->Launcher();
      options.SessionStore = &store_;
      options.InteractiveTimeout = 60s;
      options.HttpTimeout = 10s;
    });
  }
  OIDCSessionStore store_;
  std::unique_ptr<oidctest::TestBrowser> browser_;
};

TEST_F(ControllerOidcTest, TheUserSignsInThroughTheProvider) {
  TavrinDC& controller = StartController();
  UseBrowser(controller);
  std::atomic<bool> sawSignInStatus{false};
  // The password is empty because the provider does the sign-in. The thumbprint is given, so no
  // trust question gets in the way.
  controller.Connect(server_.Endpoint(), "alice", "", false, std::nullopt, server_.Thumbprint(), std::nullopt, true,
                     nullptr, nullptr);
  auto connect = views_.LastProgress();
  // The status text is there just while the browser is open, so a second thread samples it every 5
  // ms. Its loop ends when the connect completes, which lets the join below return.
  std::thread watch([&] {
    while (!connect->Completed()) {
      if (connect->GetStatusAdditionalInfo() == "Complete authentication in your browser.") sawSignInStatus = true;
      std::this_thread::sleep_for(5ms);
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return connect->Completed(); }, 90s));
  watch.join();
  browser_->Join();
  EXPECT_EQ(connect->Result(), nullptr) << connect->Result()->ToString() << " "
                                        << ::testing::PrintToString(browser_->Problems());
  EXPECT_TRUE(controller.IsConnected());
  // The connect was made with the login name 'alice'; the controller reports the user name that
  // the server has on record.
  EXPECT_EQ(controller.UserName(), "Alice");
  EXPECT_TRUE(controller.IsAdmin());
  EXPECT_TRUE(sawSignInStatus);
}

TEST_F(ControllerOidcTest, ShutdownDuringTheBrowserSignInEndsAtOnce) {
  StartController();
  // Set before connecting, so that the sign-in stays open until the shutdown interrupts it.
  browser_->idle = true;  // the user never signs in
  UseBrowser(*controller_);
  controller_->Connect(server_.Endpoint(), "alice", "", false, std::nullopt, server_.Thumbprint(), std::nullopt, true,
                       nullptr, nullptr);
  auto connect = views_.LastProgress();
  // The status text shows that the browser step has begun, the stage this test wants to interrupt.
  ASSERT_TRUE(
      WaitUntil([&] { return connect->GetStatusAdditionalInfo() == "Complete authentication in your browser."; }, 30s));
  const auto started = Clock::now();
  controller_->Shutdown();
  // The sign-in itself may last 60 seconds in UseBrowser(), so finishing in under 5 shows that the
  // shutdown breaks it off and does not wait for it to time out.
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_TRUE(connect->Completed());
  EXPECT_FALSE(controller_->IsConnected());
}

}  // namespace
}  // namespace tavrin::controllertest
