// The log-in exchange on a raw TLS link, for the rules that a well-behaved client never breaks.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "Common/base/TransportRecords.h"
#include "Common/crypto/Crypto.h"
#include "Common/net/TcpConnection.h"
#include "Common/net/TcpConnectionListener.h"
#include "Common/oidc/LoginMessages.h"
#include "Server/RequestContext.h"
#include "ServerTestSupport.h"
#include "TavrinSCM/RegisterJsonTypes.h"
#include "TavrinSCM/admin/AdminRequests.h"
#include "TavrinSCM/admin/ResultRecords.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// Takes a server through its log-in exchange over a bare link, so that each record can be sent
// early, wrong or late. The fixture starts a server with two users; Connect sends Auth and hands
// back the LoginResult, Answer turns its challenge and a password into the next record, and the
// tests check what is then served and when the link ends. The keep-alive tests set up their own
// server or listener, because they hold a worker or choose the ping period. Their ping handlers
// run on other threads, so the count is shared under a mutex and a condition variable.
class ServerLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::QuietLog();
    server_.Initialize(testing::TestParams(folder_.Path()));
    // Waits for Running before anything else, because the users, the listening port and the
    // certificate below are asked of a started server.
    ASSERT_EQ(server_.WaitUntilStarted(60s), TavrinServer::Status::Running);
    ASSERT_TRUE(server_.CreateAdministrator("admin1", "secret-1").Succeeded());
    // A user whose name and login name differ.
    ASSERT_TRUE(server_
                    .ExecuteHostRequest(std::make_shared<CreateUserRequest>("dev1", "Dev.Login", "Password", "pw-dev",
                                                                            false, std::nullopt, "Admin",
                                                                            NullableStringList{std::string("Admin")}))
                    ->Succeeded());
  }

  // A pinned link that has sent its Auth; the LoginResult in `login`.
  TcpConnection::Ptr Connect(const std::string& loginName, std::shared_ptr<LoginResult>& login) {
    auto link = TcpConnection::Create(&LogManager::GetLogger("[test]"), TcpConnectionFrameLimits::ServerConnection(),
                                      TcpConnectionTimeouts::Default(), false);
    // Pins the thumbprint of the server's own certificate, and takes the port from the server,
    // since the test does not choose it.
    const bool up = link->SetUpAsClientSide("127.0.0.1", server_.ListeningPort(), {}, false,
                                            server_.ServerCertificate().Sha256Thumbprint(), std::nullopt);
    // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function that
    // returns a value. The callers stop the test themselves when `login` is null.
    EXPECT_TRUE(up);
    auto auth = std::make_shared<Auth>();
    auth->User = loginName;
    auth->ClientVersion = Version::Current();
    auto reply = link->SendRequest(auth, 10000);
    // The cast leaves `login` null both when no reply came and when the reply is some other
    // record; the message below tells the two apart.
    login = std::dynamic_pointer_cast<LoginResult>(reply);
    EXPECT_TRUE(login) << (reply ? json::WriteForLog(*reply) : std::string("no reply")) << " " << link->FaultReason();
    return link;
  }

  // Decrypts the challenge with the key made from the password, adds a hyphen and the name, and
  // encrypts the whole with the same key. A challenge that decrypts to "abc" gives "abc-admin1"
  // for admin1. The LoginResult must hold a password challenge.
  static std::string Answer(const LoginResult& login, const std::string& password, const std::string& name) {
    const TavrinKey key = Crypto::GenerateTavrinKey(password);
    return Crypto::EncryptString(*Crypto::DecryptString(*login.PW->Challenge, key) + "-" + name, key);
  }

  // Polls up to 500 times, 10 ms apart, so it gives up after about five seconds. The wait is
  // needed because the reply can arrive before the link is seen to end.
  static bool WaitClosed(const TcpConnection::Ptr& link) {
    for (int i = 0; i < 500 && !link->Terminated(); ++i) std::this_thread::sleep_for(10ms);
    return link->Terminated();
  }

  // Declared before the server so that it is destroyed after it: members go in reverse order, and
  // the server's files lie in this folder.
  testing::TempFolder folder_;
  TavrinServer server_;
};

TEST_F(ServerLinkTest, ARequestBeforeTheChallengeIsAnsweredIsRefusedAndTheLinkClosed) {
  std::shared_ptr<LoginResult> login;
  auto link = Connect("admin1", login);
  ASSERT_TRUE(login && login->PW) << "a password challenge";
  auto reply =
      std::dynamic_pointer_cast<TavrinResult>(link->SendRequest(std::make_shared<GetUserDatabaseRequest>(), 10000));
  // The refusal arrives as an ordinary reply first, and only then does the link end.
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Code, ResultCode::InvalidCredentials);
  EXPECT_TRUE(WaitClosed(link));
}

TEST_F(ServerLinkTest, TheAnswerCarriesTheLoginNameInAnyCaseButNotTheUserName) {
  struct Case {
    const char* Typed;  // sent in Auth
    const char* InAnswer;
    bool LogsIn;
  };
  // The third row differs in case both from the stored login name and from what was typed. The
  // last row has the right password and fails on the name alone. It stands last because it leaves
  // a log-in delay on the address that all rows connect from.
  const Case cases[] = {{"Dev.Login", "Dev.Login", true},
                        {"dev.login", "dev.login", true},
                        {"DEV.LOGIN", "dev.Login", true},
                        {"Dev.Login", "dev1", false}};
  // Gives each group created below its own name, Group1 to Group3, as all rounds share one server.
  int round = 0;
  for (const auto& c : cases) {
    ++round;
    SCOPED_TRACE(std::string(c.Typed) + " / " + c.InAnswer);
    std::shared_ptr<LoginResult> login;
    auto link = Connect(c.Typed, login);
    ASSERT_TRUE(login && login->PW);
    auto reply = std::dynamic_pointer_cast<LogInChallengeResponseResult>(link->SendRequest(
        std::make_shared<LogInChallengeResponseRequest>(Answer(*login, "pw-dev", c.InAnswer), std::nullopt), 10000));
    ASSERT_TRUE(reply);
    if (c.LogsIn) {
      EXPECT_EQ(reply->Code, ResultCode::Ok);
      EXPECT_TRUE(reply->SessionId && reply->SessionId->size() == 36u);
      // Requests now run as the user's name, which is an administrator.
      auto users = std::dynamic_pointer_cast<TavrinResult>(
          link->SendRequest(std::make_shared<CreateUserGroupRequest>("Group" + std::to_string(round)), 10000));
      ASSERT_TRUE(users);
      EXPECT_EQ(users->Code, ResultCode::Ok);
      link->Close();
    } else {
      EXPECT_EQ(reply->Code, ResultCode::InvalidCredentials);
      EXPECT_EQ(reply->Msg, "Disconnect");
      EXPECT_TRUE(WaitClosed(link)) << "one guess per link";
      // The failed answer is also counted against the address, not just against the link that
      // ended.
      EXPECT_GT(server_.LoginDelayForAddress("127.0.0.1").count(), 0);
    }
  }
}

TEST_F(ServerLinkTest, LogOutAnswersAndEndsTheLink) {
  std::shared_ptr<LoginResult> login;
  auto link = Connect("admin1", login);
  ASSERT_TRUE(login && login->PW);
  auto proof = std::dynamic_pointer_cast<TavrinResult>(link->SendRequest(
      std::make_shared<LogInChallengeResponseRequest>(Answer(*login, "secret-1", "admin1"), std::nullopt), 10000));
  // The log-in has to be complete first; otherwise the next request would be refused as one sent
  // before the answer, and the link would end for that reason.
  ASSERT_TRUE(proof && proof->Succeeded());
  auto out = std::dynamic_pointer_cast<TavrinResult>(
      link->SendRequest(std::make_shared<LogOutRequest>(std::string("done")), 10000));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Code, ResultCode::Ok);
  EXPECT_TRUE(WaitClosed(link));
}

// A request that waits behind a busy worker keeps its link alive with pings.
TEST(ServerKeepAliveTest, AWaitingRequestIsPingedUntilItsAnswerComes) {
  testing::TempFolder folder;
  testing::QuietLog();
  std::promise<void> release;
  // A shared future can be copied into the handler, which keeps its own copy for whichever thread
  // raises the status.
  std::shared_future<void> released = release.get_future().share();
  TavrinServer server;
  // The worker is held inside the Running notice, as a long request would hold it.
  server.AddStatusHandler([released](TavrinServer::Status status, const std::optional<std::string>&) {
    if (status == TavrinServer::Status::Running) released.wait();
  });
  // Comes after the handler is added, so that the Running notice cannot pass without being held.
  server.Initialize(testing::TestParams(folder.Path()));
  ASSERT_EQ(server.WaitUntilStarted(60s), TavrinServer::Status::Running);

  auto link = TcpConnection::Create(&LogManager::GetLogger("[test]"), TcpConnectionFrameLimits::ServerConnection(),
                                    TcpConnectionTimeouts::Default(), false);
  std::mutex lock;
  std::condition_variable pinged;
  int pings = 0;
  // Added before the link is set up, so that no ping can arrive uncounted.
  link->OnPingReceived.Add([&](const TcpConnection::Ptr&) {
    std::lock_guard guard(lock);
    ++pings;
    pinged.notify_all();
  });
  ASSERT_TRUE(link->SetUpAsClientSide("127.0.0.1", server.ListeningPort(), {}, false,
                                      server.ServerCertificate().Sha256Thumbprint(), std::nullopt));
  std::shared_ptr<json::Record> reply;
  // SendRequest blocks until the reply comes, so it runs on its own thread while this one watches
  // for pings and then frees the worker.
  std::thread login([&] {
    auto auth = std::make_shared<Auth>();
    auth->User = "nobody";
    auth->ClientVersion = Version::Current();
    reply = link->SendRequest(auth, 60000);
  });
  {
    std::unique_lock guard(lock);
    // Not an ASSERT: leaving here would skip the release and the join below, and destroying a
    // thread that was not joined ends the process.
    EXPECT_TRUE(pinged.wait_for(guard, 20s, [&] { return pings > 0; })) << "a ping while the log-in waits";
  }
  // Must come before the join, since the log-in thread is waiting for an answer that the held
  // worker has yet to give.
  release.set_value();
  login.join();
  auto result = std::dynamic_pointer_cast<LoginResult>(reply);
  ASSERT_TRUE(result) << "the answer still comes after the pings";
  // An unknown name gets a challenge like any other.
  EXPECT_EQ(result->Code, ResultCode::Ok);
  EXPECT_TRUE(result->PW);
  link->Close();
  server.Shutdown(true);
}

// The keep-alive's timer thread sleeps a period at a time while it has, or just had, requests,
// and until one comes after that: a request registered in either state is pinged every period.
TEST(ServerKeepAliveTest, RequestsArePingedWhicheverWayTheTimerSleptBefore) {
  testing::QuietLog();
  // No server here registers the records a link carries (run alone, nothing else has).
  RegisterAllJsonTypes();
  // Port 0 lets the system pick a free port, which is why the port is read only after Start.
  TcpConnectionListener listener("[keep-alive test]", 0);
  listener.SetBindAddress("127.0.0.1");
  std::mutex lock;
  std::condition_variable pinged;
  int pings = 0;
  // The pings are counted at the listener's end, because this test's contexts send them from the
  // client link. Returning true accepts the link.
  listener.AuthenticateConnection.Set([&](const TcpConnection::Ptr& link) {
    link->OnPingReceived.Add([&](const TcpConnection::Ptr&) {
      std::lock_guard guard(lock);
      ++pings;
      pinged.notify_all();
    });
    return true;
  });
  ASSERT_TRUE(listener.Start());
  auto link = TcpConnection::Create(&LogManager::GetLogger("[test]"), TcpConnectionFrameLimits::ServerConnection(),
                                    TcpConnectionTimeouts::Default(), false);
  ASSERT_TRUE(link->SetUpAsClientSide("127.0.0.1", listener.Port(), {}, false,
                                      listener.Certificate().Sha256Thumbprint(), std::nullopt));
  auto auth = std::make_shared<Auth>();
  auth->User = "pinged";
  ASSERT_TRUE(link->SendCommand(auth)) << link->FaultReason();

  constexpr auto kPeriod = 100ms;
  auto scheduler = std::make_shared<KeepAliveScheduler>(kPeriod);
  // Waits for a total since the test began, not for new pings, so a later caller has to add the
  // count it starts from.
  auto awaitPings = [&](int count) {
    std::unique_lock guard(lock);
    return pinged.wait_for(guard, 10s, [&] { return pings >= count; });
  };
  auto request = std::make_shared<GetUserDatabaseRequest>();
  auto pendingFor = [&] { return RequestContext::ForConnection("pinged", request, link, nullptr); };
  // Registered while the timer has had nothing for several periods (it sleeps until woken).
  std::this_thread::sleep_for(4 * kPeriod);
  auto first = pendingFor();
  first->StartKeepAlive(scheduler);
  EXPECT_TRUE(awaitPings(2)) << "pinged period after period";
  first->StopKeepAlive();
  // Registered right after another request went (the timer sleeps a period by itself).
  int before;
  {
    // Read under the lock because the handler may still be counting on another thread.
    std::lock_guard guard(lock);
    before = pings;
  }
  auto second = pendingFor();
  second->StartKeepAlive(scheduler);
  // Asks for two more, so a single late ping from the first request is not enough to pass.
  EXPECT_TRUE(awaitPings(before + 2));
  second->StopKeepAlive();
  // The timer stops before the link closes, and the link before its listener, so nothing is left
  // pinging a closed link.
  scheduler->Stop();
  link->Close();
  listener.Stop();
}

}  // namespace
}  // namespace tavrin
