// The framed TLS transport over real sockets on 127.0.0.1: frames both ways, every fault reason,
// requests and their time-outs, set-up deadlines and the listener's sweep.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "Common/Json/TypeRegistry.h"
#include "Common/base/TavrinResult.h"
#include "Common/base/TransportRecords.h"
#include "Common/net/TcpConnection.h"
#include "Common/net/TcpConnectionListener.h"
#include "Common/tests/TransportTestSupport.h"

namespace tavrin {
namespace {

using namespace transporttest;
using namespace std::chrono_literals;

// Builds the record that serves both as the log-in and as an ordinary command. Later tests put a
// marker into User and look for it in the reply.
std::shared_ptr<Auth> MakeAuth(const std::string& user) {
  auto auth = std::make_shared<Auth>();
  auth->User = user;
  auth->Token = "Token";
  return auth;
}

// The record travels as a JSON string inside the envelope's JSON, and nothing is escaped here: the
// caller passes escapedJson with a backslash before each quote. Payloads without quotes, such as
// {} or [1,2], can go in as they are.
std::string EnvelopeJson(const std::string& type, const std::string& escapedJson) {
  return R"({"ObjectType":")" + type + R"(","ObjectJson":")" + escapedJson + R"("})";
}
// The name is inserted without escaping, so it must hold no quote or backslash. For "a" the whole
// envelope is 74 bytes long, which leaves room for the padding that the exact-limit test adds.
std::string AuthEnvelope(const std::string& user) {
  return EnvelopeJson("TavrinSCM.Auth, TavrinSCM", R"({\"User\":\")" + user + R"(\"})");
}

// Changes only the two set-up deadlines; the other time-outs keep the values a new
// TcpConnectionTimeouts starts with.
std::shared_ptr<const TcpConnectionTimeouts> ShortTimeouts(std::chrono::milliseconds tls,
                                                           std::chrono::milliseconds auth) {
  auto timeouts = std::make_shared<TcpConnectionTimeouts>();
  timeouts->TlsHandshakeTimeout = tls;
  timeouts->ApplicationAuthenticationTimeout = auth;
  return timeouts;
}

// Holds one listener and the client links of a test. A test starts a listener before it calls
// Connect or ServerLink, since both use listener_ without a check. The callbacks of the links and
// the listener run on other threads, so tests poll with WaitUntil and shared data is atomic or
// under a lock.
class TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    json::RegisterJsonEngineTypes();
    TestLog::Instance();
    // The two certificates are made once and shared by the whole suite. Their common names differ,
    // and so do their thumbprints, which lets a test tell which end's certificate it is looking
    // at.
    serverCertificate_ = new X509Certificate(MakeCertificate({.commonName = "transport-server"}));
    clientCertificate_ = new X509Certificate(MakeCertificate({.commonName = "transport-client"}));
  }

  static void TearDownTestSuite() {
    delete serverCertificate_;
    delete clientCertificate_;
    serverCertificate_ = clientCertificate_ = nullptr;
  }

  // Runs after a failed ASSERT too, since that only leaves the test body. The listener must be
  // stopped here, before the members are destroyed: its OnConnectionLost callback captures this,
  // and lost_ and lostLock_ go before listener_ does.
  void TearDown() override {
    for (auto& link : clients_) link->Close();
    if (listener_) listener_->Stop();
  }

  // A listener on 127.0.0.1 and a free port; OnConnectionLost calls are counted per link.
  TcpConnectionListener& StartListener(std::shared_ptr<const TcpConnectionFrameLimits> limits = nullptr,
                                       std::shared_ptr<const TcpConnectionTimeouts> timeouts = nullptr,
                                       std::function<bool(const TcpConnection::Ptr&)> authenticate = nullptr,
                                       std::chrono::milliseconds sweepInterval = 50ms) {
    // A logger name of its own for each listener keeps the log checks from matching lines written
    // by an earlier one.
    listenerName_ = UniqueLoggerName("listener");
    listener_ = std::make_unique<TcpConnectionListener>(listenerName_, 0, *serverCertificate_, std::move(limits),
                                                        std::move(timeouts));
    listener_->SetBindAddress("127.0.0.1");
    listener_->SetSweepInterval(sweepInterval);
    if (!authenticate) authenticate = [](const TcpConnection::Ptr&) { return true; };
    // Both callbacks are set before Start, because a peer may connect as soon as the port is open.
    listener_->AuthenticateConnection.Set(std::move(authenticate));
    listener_->OnConnectionLost.Set([this](const TcpConnection::Ptr& link) {
      std::lock_guard lock(lostLock_);
      lost_.push_back(link);
    });
    // EXPECT rather than ASSERT: a fatal assertion returns without a value and so cannot be used
    // in a function that returns one. The helpers below follow the same rule.
    EXPECT_TRUE(listener_->Start());
    return *listener_;
  }

  // A client link pinned to the server certificate.
  TcpConnection::Ptr Connect(
      std::shared_ptr<const TcpConnectionFrameLimits> limits = TcpConnectionFrameLimits::FileServerConnection()) {
    // Overwritten by each call, so clientLogger_ names the logger of the latest client only.
    clientLogger_ = UniqueLoggerName("client");
    auto link = TcpConnection::Create(&LogManager::GetLogger(clientLogger_), std::move(limits),
                                      TcpConnectionTimeouts::Default(), false);
    // Stored before the set-up, so that TearDown closes the link even when the handshake fails.
    clients_.push_back(link);
    EXPECT_TRUE(link->SetUpAsClientSide("127.0.0.1", listener_->Port(), *clientCertificate_, false,
                                        serverCertificate_->Sha256Thumbprint(), std::nullopt))
        << link->FaultReason();
    return link;
  }

  // The server-side link of the only connection.
  TcpConnection::Ptr ServerLink() {
    TcpConnection::Ptr link;
    // Polls because the listener may take up the connection a little after the client believes it
    // is connected. If the number of links does not become exactly one within the wait, the result
    // is null, and callers check for that.
    WaitUntil([&] {
      auto all = listener_->Connections();
      if (all.size() != 1) return false;
      link = all.front();
      return true;
    });
    return link;
  }

  // A crafted peer that has sent its Auth; the server side of its link once it is established.
  TcpConnection::Ptr RawAuthenticatedPeer(RawTlsClient& peer, const std::string& user = "alice") {
    // The peer must be the listener's only connection, or ServerLink cannot pick out its link. A
    // null result has already been recorded as a failure; callers still need their own ASSERT
    // before using it.
    EXPECT_TRUE(peer.Connect(listener_->Port(), *clientCertificate_));
    EXPECT_TRUE(peer.Send(CommandFrame(AuthEnvelope(user))));
    auto server = ServerLink();
    EXPECT_TRUE(server != nullptr);
    if (server) {
      EXPECT_TRUE(WaitUntil([&] { return server->GetSetupState() == TcpConnection::SetupState::Established; }));
    }
    return server;
  }

  // Sends the Auth that a listener expects as the first record and waits until the server side is
  // Established. Callbacks that a test sets on the server link afterwards therefore see the frames
  // that follow, not the log-in. Like ServerLink, it needs a listener without other connections.
  TcpConnection::Ptr AuthenticatedPair(TcpConnection::Ptr& server) {
    auto client = Connect();
    EXPECT_TRUE(client->SendCommand(MakeAuth("alice")));
    server = ServerLink();
    EXPECT_TRUE(server != nullptr);
    EXPECT_TRUE(WaitUntil([&] { return server->GetSetupState() == TcpConnection::SetupState::Established; }));
    return client;
  }

  // Returns a copy taken under the lock, so a test can index it while the callback may still be
  // adding links.
  std::vector<TcpConnection::Ptr> Lost() {
    std::lock_guard lock(lostLock_);
    return lost_;
  }

  // A listener with two reactor threads that answers every command with itself.
  bool StartEchoListener(const char* name, std::optional<std::chrono::milliseconds> sweepInterval = std::nullopt) {
    listenerName_ = UniqueLoggerName(name);
    listener_ = std::make_unique<TcpConnectionListener>(listenerName_, 0, *serverCertificate_,
                                                        TcpConnectionFrameLimits::ServerListener());
    listener_->SetBindAddress("127.0.0.1");
    if (sweepInterval) listener_->SetSweepInterval(*sweepInterval);
    // The limits go in before Start. The reactor test later checks that no more than these two
    // threads serve its 40 links.
    listener_->SetLimits({.ReactorThreads = 2});
    // The echo callback is installed while the Auth is being judged, before the link becomes
    // Established, so no later command can arrive without a handler. OnConnectionLost is not set
    // here, so Lost() stays empty for tests that use this listener.
    listener_->AuthenticateConnection.Set([](const TcpConnection::Ptr& link) {
      link->OnCommandReceived.Set(
          [](const TcpConnection::Ptr& self, std::shared_ptr<json::Record> record) { self->SendCommand(record); });
      return true;
    });
    return listener_->Start();
  }

  static X509Certificate* serverCertificate_;
  static X509Certificate* clientCertificate_;
  std::unique_ptr<TcpConnectionListener> listener_;
  std::string listenerName_;
  std::string clientLogger_;
  std::vector<TcpConnection::Ptr> clients_;
  // Guards lost_, which the listener's callback fills while the test thread polls it.
  std::mutex lostLock_;
  std::vector<TcpConnection::Ptr> lost_;
};

X509Certificate* TransportTest::serverCertificate_ = nullptr;
X509Certificate* TransportTest::clientCertificate_ = nullptr;

// ---------------------------------------------------------------------------------------------

TEST(TcpConnectionBasics, PresetsAndDefaults) {
  // In round units, 268435456 is 256 MiB, 536870912 is 512 MiB and 10485760 is 10 MiB. The command
  // limit of ServerConnection is twice that of ServerListener. A raw limit of 0 turns raw frames
  // off, as the "raw refused" case below shows.
  EXPECT_EQ(TcpConnectionFrameLimits::ServerListener()->MaxAuthFrameSize, 512);
  EXPECT_EQ(TcpConnectionFrameLimits::ServerListener()->MaxCommandFrameSize, 268435456);
  EXPECT_EQ(TcpConnectionFrameLimits::ServerListener()->MaxRawDataFrameSize, 0);
  EXPECT_EQ(TcpConnectionFrameLimits::FileServerListener()->MaxRawDataFrameSize, 10485760);
  EXPECT_EQ(TcpConnectionFrameLimits::ServerConnection()->MaxCommandFrameSize, 536870912);
  EXPECT_EQ(TcpConnectionFrameLimits::ServerConnection()->MaxRawDataFrameSize, 0);
  EXPECT_EQ(TcpConnectionFrameLimits::FileServerConnection()->MaxCommandFrameSize, 536870912);
  EXPECT_EQ(TcpConnectionFrameLimits::FileServerConnection()->MaxRawDataFrameSize, 10485760);
  EXPECT_EQ(TcpConnectionTimeouts::Default()->TlsHandshakeTimeout, 15s);
  EXPECT_EQ(TcpConnectionTimeouts::Default()->ApplicationAuthenticationTimeout, 15s);

  // A try block instead of EXPECT_THROW, because the message is checked too: it must name the
  // missing argument. ADD_FAILURE catches a Create that does not throw.
  try {
    TcpConnection::Create(nullptr, nullptr, TcpConnectionTimeouts::Default(), false);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "frameLimits");
  }
  try {
    TcpConnection::Create(nullptr, TcpConnectionFrameLimits::ServerListener(), nullptr, false);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "connectionTimeouts");
  }

  auto link = TcpConnection::Create(nullptr, TcpConnectionFrameLimits::ServerListener(),
                                    TcpConnectionTimeouts::Default(), false);
  // Before any set-up the link is neither ready nor ended: Ready, Terminated and Faulted are all
  // false, so a false Ready alone does not mean that a link is over.
  EXPECT_FALSE(link->Ready());
  EXPECT_FALSE(link->Terminated());
  EXPECT_FALSE(link->Faulted());
  EXPECT_EQ(link->GetSetupState(), TcpConnection::SetupState::Created);
  EXPECT_TRUE(link->TimeoutEnabled());
  EXPECT_EQ(link->TimeoutSeconds(), 60);
  // Not ready: nothing is sent, nothing faults.
  EXPECT_FALSE(link->SendCommand(std::make_shared<Ping>()));
  EXPECT_FALSE(link->SendRawData(std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(link->Faulted());
  link->Close();
  link->Close();  // harmless twice
  EXPECT_TRUE(link->Terminated());
  // A link closed before it was ever set up ends with its set-up marked as failed, not in the
  // Created state it had.
  EXPECT_EQ(link->GetSetupState(), TcpConnection::SetupState::Failed);
}

TEST(TcpConnectionBasics, DeadlinesAddTheSpanToTheBase) {
  // Timestamps count nanoseconds: 1500 ms after a base of 1000 gives 1500001000.
  EXPECT_EQ(TcpConnection::GetTimeoutDeadlineTimestamp(1500ms, 1000), 1000 + 1'500'000'000);
  auto before = TcpConnection::CurrentTimestamp();
  // With a base of 0 the span is added to the current time. The result must lie between the clock
  // readings taken before and after the call, each plus 2 s; the + 1 lets it equal the upper one.
  auto deadline = TcpConnection::GetTimeoutDeadlineTimestamp(2s, 0);
  EXPECT_GE(deadline, before + 2'000'000'000);
  EXPECT_LT(deadline, TcpConnection::CurrentTimestamp() + 2'000'000'000 + 1);
}

// ---------------------------------------------------------------------------------------------

TEST_F(TransportTest, PingsRequestsAndRawFramesFlowBothWays) {
  StartListener();
  TcpConnection::Ptr server;
  std::atomic<int> serverPings{0};
  auto client = AuthenticatedPair(server);
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->ReceivedAuth());
  EXPECT_EQ(server->ReceivedAuth()->User, "alice");
  EXPECT_EQ(client->Name(), "127.0.0.1:" + std::to_string(listener_->Port()));
  // rfind with start position 0 tests for a prefix. Only the address can be checked, since the
  // client's port is picked by the system.
  EXPECT_EQ(server->Name().rfind("127.0.0.1:", 0), 0u);
  // Both ends present a certificate, and each end must see the other's, not its own.
  EXPECT_EQ(server->RemoteCertificate().Sha256Thumbprint(), clientCertificate_->Sha256Thumbprint());
  EXPECT_EQ(client->RemoteCertificate().Sha256Thumbprint(), serverCertificate_->Sha256Thumbprint());

  // Server answers every command with an Auth naming what it got.
  server->OnCommandReceived.Set([](const TcpConnection::Ptr& link, std::shared_ptr<json::Record> record) {
    auto auth = std::dynamic_pointer_cast<Auth>(record);
    // Anything but an Auth with a User is answered with "reply-to-?", so a wrongly read record
    // fails the comparison in the test instead of dereferencing null.
    link->SendCommand(MakeAuth("reply-to-" + (auth && auth->User ? *auth->User : std::string("?"))));
  });
  server->OnPingReceived.Add([&](const TcpConnection::Ptr&) { ++serverPings; });
  std::vector<std::vector<std::uint8_t>> serverRaw;
  std::mutex rawLock;
  // Set before the client sends any raw data, so no frame is missed. The handler runs off the test
  // thread, hence the lock around serverRaw.
  server->OnRawDataReceived.Set([&](const TcpConnection::Ptr&, std::vector<std::uint8_t> data) {
    std::lock_guard lock(rawLock);
    serverRaw.push_back(std::move(data));
  });

  // Sent while the client has no command callback: the reply comes back as the return value of
  // SendRequest. The 5000 is its time-out in milliseconds.
  auto reply = std::dynamic_pointer_cast<Auth>(client->SendRequest(MakeAuth("bob"), 5000));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->User, "reply-to-bob");

  // Pings reach every ping handler in order and never the command callback.
  std::vector<int> order;
  std::mutex orderLock;
  std::atomic<int> clientCommands{0};
  client->OnPingReceived.Add([&](const TcpConnection::Ptr&) {
    std::lock_guard lock(orderLock);
    order.push_back(1);
  });
  client->OnPingReceived.Add([&](const TcpConnection::Ptr&) {
    std::lock_guard lock(orderLock);
    order.push_back(2);
  });
  // Must stay at 0: the only command the server sends the client from here on is a ping, and pings
  // have their own handlers.
  client->OnCommandReceived.Set([&](const TcpConnection::Ptr&, std::shared_ptr<json::Record>) { ++clientCommands; });
  ASSERT_TRUE(server->SendCommand(std::make_shared<Ping>()));
  ASSERT_TRUE(client->SendCommand(std::make_shared<Ping>()));
  // Waits for two entries before comparing them, so the check of the order does not run between
  // the first handler and the second.
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(orderLock);
    return order.size() == 2;
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(WaitUntil([&] { return serverPings == 1; }));
  EXPECT_EQ(clientCommands, 0);

  // Raw frames, including the empty one (sent as four bytes, never read past the buffer).
  std::vector<std::uint8_t> block(1000);
  // The pattern starts 0, 7, 14, the three bytes expected when the block is sent with a length of
  // 3 below. Neighbouring bytes differ, so a shifted block would not compare equal.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(client->SendRawData(block));
  // The second argument is the number of bytes to send, and 0 gives a frame of four bytes, filled
  // with zeros past the data: {9, 8} arrives as {9, 8, 0, 0}, and the empty span on the next line
  // as four zeros.
  ASSERT_TRUE(client->SendRawData(std::vector<std::uint8_t>{9, 8}, 0));
  ASSERT_TRUE(client->SendRawData(std::span<const std::uint8_t>(), 0));
  ASSERT_TRUE(client->SendRawData(block, 3));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(rawLock);
    return serverRaw.size() == 4;
  }));
  // Read without the lock: the four frames sent have all arrived and no other raw frame goes to
  // the server in this test.
  EXPECT_EQ(serverRaw[0], block);
  EXPECT_EQ(serverRaw[1], (std::vector<std::uint8_t>{9, 8, 0, 0}));
  EXPECT_EQ(serverRaw[2], (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(serverRaw[3], (std::vector<std::uint8_t>{0, 7, 14}));

  // A large raw block toward the client, received whole.
  std::vector<std::uint8_t> big(3 * 1024 * 1024 + 17);
  // The low byte of i alone repeats every 256 bytes. Mixing in i >> 9 changes the pattern from one
  // 512-byte stretch to the next, so neighbouring stretches that were swapped or repeated would
  // show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i ^ (i >> 9));
  std::vector<std::uint8_t> received;
  std::atomic<bool> gotBig{false};
  client->OnRawDataReceived.Set([&](const TcpConnection::Ptr&, std::vector<std::uint8_t> data) {
    // Not under a lock: the data is stored first and the atomic flag set after it, so once the
    // test sees gotBig the contents of received are visible too. Swapping the two lines would
    // break that.
    received = std::move(data);
    gotBig = true;
  });
  ASSERT_TRUE(server->SendRawData(big));
  ASSERT_TRUE(WaitUntil([&] { return gotBig.load(); }));
  EXPECT_EQ(received, big);

  // Every byte sent by one end was received by the other, headers included.
  EXPECT_TRUE(WaitUntil([&] { return client->TotalBytesSent() == server->TotalBytesReceived(); }));
  // The two directions are counted apart, so a mismatch points to one of them. Both are polled,
  // since the two ends do not update their counters at the same moment.
  EXPECT_TRUE(WaitUntil([&] { return server->TotalBytesSent() == client->TotalBytesReceived(); }));
  EXPECT_EQ(server->TotalBytesReceived() - client->TotalBytesSent(), 0);
  EXPECT_FALSE(client->Faulted());
  EXPECT_FALSE(server->Faulted());

  // The log checks are skipped when the test log is not available; the rest of the test does not
  // depend on it.
  if (TestLog::Instance().Available()) {
    EXPECT_TRUE(TestLog::Instance().Has(clientLogger_, " INFO|Client-side SSL authentication successful on " +
                                                           client->Name() +
                                                           ". Server cert=" + serverCertificate_->Sha256Thumbprint()));
    EXPECT_TRUE(
        TestLog::Instance().Has(listenerName_, " INFO|Client established connection. Endpoint is " + server->Name()));
    EXPECT_TRUE(TestLog::Instance().Has(listenerName_, " INFO|Server-side SSL authentication successful on " +
                                                           server->Name() +
                                                           ". Client cert=" + clientCertificate_->Sha256Thumbprint()));
  }
}

TEST_F(TransportTest, ConcurrentSendersNeverInterleaveFrames) {
  StartListener();
  TcpConnection::Ptr server;
  auto client = AuthenticatedPair(server);
  ASSERT_TRUE(server);
  std::atomic<int> raw{0}, commands{0}, bad{0};
  server->OnRawDataReceived.Set([&](const TcpConnection::Ptr&, std::vector<std::uint8_t> data) {
    // A sender fills its blocks with one value, from 1 to 4, so a byte that differs from the first
    // one of its block shows that parts of two frames were mixed.
    for (auto b : data) {
      if (b != data[0]) ++bad;
    }
    ++raw;
  });
  server->OnCommandReceived.Set([&](const TcpConnection::Ptr&, std::shared_ptr<json::Record>) { ++commands; });
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      // The block lengths differ by thread, from 200000 to 203000 bytes, so frame boundaries of
      // the four senders do not line up.
      std::vector<std::uint8_t> block(200000 + t * 1000, static_cast<std::uint8_t>(t + 1));
      for (int i = 0; i < 20; ++i) {
        // The results are not checked here; a send that failed would leave the totals below short
        // of 80.
        client->SendRawData(block);
        client->SendCommand(MakeAuth("t" + std::to_string(t)));
      }
    });
  }
  // Meanwhile the server writes toward the client on the same link.
  std::thread back([&] {
    std::vector<std::uint8_t> block(100000, 0x5A);
    for (int i = 0; i < 20; ++i) server->SendRawData(block);
  });
  for (auto& s : senders) s.join();
  back.join();
  // Four senders with 20 rounds each make 80 raw frames and 80 commands. Only after the last has
  // arrived is the count of bad bytes final.
  EXPECT_TRUE(WaitUntil([&] { return raw == 80 && commands == 80; }));
  EXPECT_EQ(bad, 0);
  EXPECT_FALSE(server->Faulted()) << server->FaultReason();
  EXPECT_FALSE(client->Faulted()) << client->FaultReason();
}

// ---------------------------------------------------------------------------------------------
// Every fault reason of the read path, from a crafted frame.

struct FaultCase {
  const char* name;
  bool authenticateFirst;  // send a valid Auth before the crafted bytes
  // Sent as they are. The length in the header may differ from the payload that follows, which is
  // how a case tests that a frame is judged by its header alone.
  std::string bytes;
  // Must equal FaultReason exactly, and must stand in brackets at the end of the listener's
  // "Client faulted" line.
  std::string reason;
  std::shared_ptr<const TcpConnectionFrameLimits> limits;
  std::function<bool(const TcpConnection::Ptr&)> authenticate;
  std::shared_ptr<const TcpConnectionTimeouts> timeouts = nullptr;
};

// Links that must log in after their first record (a minute for it), with log-in frames of at most
// 1 KiB.
std::shared_ptr<const TcpConnectionTimeouts> LoginTimeouts(std::chrono::milliseconds login = 60000ms) {
  // The minute is far longer than a case takes, so the log-in deadline cannot end the link before
  // the size rule does.
  auto timeouts = std::make_shared<TcpConnectionTimeouts>();
  timeouts->LoginTimeout = login;
  return timeouts;
}

TEST_F(TransportTest, EveryReadFaultReasonComesFromACraftedFrame) {
  auto accept = [](const TcpConnection::Ptr&) { return true; };
  // FrameBytes takes the announced length, the kind (0 for a command, 1 for raw data) and the
  // payload. The size cases go one byte over: 17 against 16 for raw data, 4097 against 4096 for a
  // command, 513 against 512 for the first frame, 1025 against 1024 before the log-in. Make takes
  // these limits in the order first frame, command, raw data, log-in.
  const std::vector<FaultCase> cases = {
      {"zero length", true, FrameBytes(0, 0, ""), "Invalid command size", nullptr, accept},
      {"negative length", true, FrameBytes(-5, 0, ""), "Invalid command size", nullptr, accept},
      {"kind two", true, FrameBytes(3, 2, "abc"), "Invalid command type", nullptr, accept},
      {"raw refused", true, FrameBytes(3, 1, "abc"), "Raw data frames are disabled",
       TcpConnectionFrameLimits::ServerListener(), accept},
      {"raw too large", true, FrameBytes(17, 1, std::string(17, 'r')), "Raw data frame exceeds configured size limit",
       TcpConnectionFrameLimits::Make(512, 4096, 16), accept},
      // Only the header is sent: the fault comes before any payload byte.
      {"command too large", true, FrameBytes(4097, 0, ""), "Command frame exceeds configured size limit",
       TcpConnectionFrameLimits::Make(512, 4096, 16), accept},
      {"not json", true, CommandFrame("this is not json"), "Deserialization error", nullptr, accept},
      {"unknown type", true, CommandFrame(EnvelopeJson("TavrinSCM.NoSuchRecord, TavrinSCM", "{}")),
       "Deserialization error", nullptr, accept},
      {"type in other case", true, CommandFrame(EnvelopeJson("tavrinscm.ping, TavrinSCM", "{}")),
       "Deserialization error", nullptr, accept},
      {"missing ObjectJson", true, CommandFrame(R"({"ObjectType":"TavrinSCM.Ping, TavrinSCM"})"),
       "Deserialization error", nullptr, accept},
      {"ObjectJson of the wrong kind", true, CommandFrame(EnvelopeJson("TavrinSCM.Auth, TavrinSCM", "[1,2]")),
       "Deserialization error", nullptr, accept},
      {"raw first frame", false, FrameBytes(3, 1, "abc"), "Auth error", nullptr, accept},
      {"long first frame", false, FrameBytes(513, 0, std::string(513, ' ')), "Auth error", nullptr, accept},
      {"first record not an Auth", false, CommandFrame(EnvelopeJson("TavrinSCM.Ping, TavrinSCM", "{}")),
       "Failed to authenticate", nullptr, accept},
      {"Auth refused", false, CommandFrame(AuthEnvelope("mallory")), "Failed to authenticate", nullptr,
       [](const TcpConnection::Ptr&) { return false; }},
      {"authentication callback raises", false, CommandFrame(AuthEnvelope("x")), "The Authentication callback failed",
       nullptr, [](const TcpConnection::Ptr&) -> bool { throw std::runtime_error("auth store offline"); }},
      // The envelope's type named twice: the later one would run.
      {"type named twice", true,
       CommandFrame(R"({"ObjectType":"TavrinSCM.Ping, TavrinSCM","OBJECTTYPE":"TavrinSCM.Auth, TavrinSCM",)"
                    R"("ObjectJson":"{}"})"),
       "Deserialization error", nullptr, accept},
      // Before the log-in, a frame larger than a log-in needs is refused from its header.
      {"log-in frame too large", true, FrameBytes(1025, 0, ""), "Frame exceeds the log-in size limit",
       TcpConnectionFrameLimits::Make(512, 4096, 0, 1024), accept, LoginTimeouts()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartListener(c.limits, c.timeouts, c.authenticate);
    RawTlsClient peer;
    ASSERT_TRUE(peer.Connect(listener_->Port(), *clientCertificate_));
    // Fetched before the crafted bytes are sent: after the fault the listener drops the link, and
    // Connections() no longer has it.
    auto server = ServerLink();
    ASSERT_TRUE(server);
    // Without this step the crafted bytes are the first frame of the link and are judged by the
    // rules for the Auth.
    if (c.authenticateFirst) {
      ASSERT_TRUE(peer.Send(CommandFrame(AuthEnvelope("alice"))));
      ASSERT_TRUE(WaitUntil([&] { return server->GetSetupState() == TcpConnection::SetupState::Established; }));
    }
    const std::string name = server->Name();
    ASSERT_TRUE(peer.Send(c.bytes));
    ASSERT_TRUE(WaitUntil([&] { return server->Faulted(); }));
    EXPECT_EQ(server->FaultReason(), c.reason);
    // The sweep removes it, logs it and reports it once.
    ASSERT_TRUE(WaitUntil([&] { return Lost().size() == 1; }));
    EXPECT_EQ(Lost().front(), server);
    EXPECT_TRUE(listener_->Connections().empty());
    EXPECT_TRUE(peer.PeerClosed());
    if (TestLog::Instance().Available()) {
      EXPECT_TRUE(TestLog::Instance().Has(listenerName_, " INFO|Client faulted: " + name + " (" + c.reason + ")"));
      // An exception from the callback is logged as an error of its own besides the fault line.
      // Only its beginning is compared, because the text of the exception follows.
      if (std::string(c.name) == "authentication callback raises") {
        EXPECT_TRUE(TestLog::Instance().HasPrefix(
            listenerName_, "ERROR|The Authentication callback failed on connection '" + name + "': "));
      }
    }
    // The listener is stopped before lost_ is cleared, so that no late report lands in the list of
    // the next case, which expects exactly one entry.
    listener_->Stop();
    std::lock_guard lock(lostLock_);
    lost_.clear();
  }
}

TEST_F(TransportTest, FramesOfExactlyTheLimitAreAccepted) {
  // The limits are 512 bytes for the Auth, 200 for a command and 16 for raw data. The test hits
  // each one exactly, to go with the cases above that are one byte over.
  StartListener(TcpConnectionFrameLimits::Make(512, 200, 16));
  RawTlsClient peer;
  ASSERT_TRUE(peer.Connect(listener_->Port(), *clientCertificate_));
  auto server = ServerLink();
  ASSERT_TRUE(server);
  std::string first = AuthEnvelope("a");
  // The envelope is 74 bytes long, so 438 blanks are added. It must not be longer than 512, or the
  // unsigned subtraction would wrap to a huge length.
  first += std::string(512 - first.size(), ' ');  // trailing blanks are valid JSON
  ASSERT_TRUE(peer.Send(CommandFrame(first)));
  ASSERT_TRUE(WaitUntil([&] { return server->GetSetupState() == TcpConnection::SetupState::Established; }));
  std::atomic<int> commands{0}, raws{0};
  server->OnCommandReceived.Set([&](const TcpConnection::Ptr&, std::shared_ptr<json::Record>) { ++commands; });
  server->OnRawDataReceived.Set([&](const TcpConnection::Ptr&, std::vector<std::uint8_t> data) {
    if (data.size() == 16) ++raws;
  });
  std::string command = AuthEnvelope("b");
  // The same padding up to the command limit: 200 minus 74 gives 126 blanks.
  command += std::string(200 - command.size(), ' ');
  ASSERT_TRUE(peer.Send(CommandFrame(command)));
  ASSERT_TRUE(peer.Send(FrameBytes(16, 1, std::string(16, 'x'))));
  // A single fault would end the link, so both counts reaching 1 shows that neither frame at its
  // limit was refused.
  EXPECT_TRUE(WaitUntil([&] { return commands == 1 && raws == 1; }));
  EXPECT_FALSE(server->Faulted()) << server->FaultReason();
}

// ---------------------------------------------------------------------------------------------
// Requests

TEST_F(TransportTest, RequestOutlivesItsTimeOutWhileThePeerKeepsSending) {
  StartListener();
  TcpConnection::Ptr server;
  auto client = AuthenticatedPair(server);
  ASSERT_TRUE(server);
  std::thread pinger;
  server->OnCommandReceived.Set([&](const TcpConnection::Ptr& link, std::shared_ptr<json::Record>) {
    // The pings come from a thread of their own, so the callback returns at once. The lambda holds
    // the link by value, which keeps it alive as long as the thread uses it.
    pinger = std::thread([link] {
      // Pings every 60 ms for 700 ms, well past the 200 ms time-out, then the reply.
      for (int i = 0; i < 12; ++i) {
        // The gap must stay well below the 200 ms time-out. At 60 ms a ping can be some 140 ms
        // late before the request gives up, while the twelve gaps together take at least 720 ms.
        std::this_thread::sleep_for(60ms);
        link->SendCommand(std::make_shared<Ping>());
      }
      link->SendCommand(MakeAuth("late reply"));
    });
  });
  std::atomic<int> pings{0};
  client->OnPingReceived.Add([&](const TcpConnection::Ptr&) { ++pings; });
  // The pings do not count as the reply: the call goes on waiting and returns the Auth that
  // follows them.
  auto reply = std::dynamic_pointer_cast<Auth>(client->SendRequest(MakeAuth("q"), 200));
  pinger.join();
  ASSERT_TRUE(reply) << client->FaultReason();
  EXPECT_EQ(reply->User, "late reply");
  EXPECT_EQ(pings, 12);  // every ping came before the reply, each restarting the time-out
  EXPECT_FALSE(client->Faulted());
}

TEST_F(TransportTest, RequestWithoutReplyTimesOutAndFaultsTheLink) {
  StartListener();
  TcpConnection::Ptr server;
  auto client = AuthenticatedPair(server);
  ASSERT_TRUE(server);
  std::atomic<int> seen{0};
  server->OnCommandReceived.Set([&](const TcpConnection::Ptr&, std::shared_ptr<json::Record>) { ++seen; });
  EXPECT_EQ(client->SendRequest(MakeAuth("q"), 150), nullptr);
  // The request did reach the server, so the null result comes from the missing reply and not from
  // a send that failed.
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(client->Faulted());
  EXPECT_EQ(client->FaultReason(), "timeout");
  // A request that times out costs the whole link, not just that request: the link faults and is
  // no longer ready.
  EXPECT_FALSE(client->Ready());
  // A faulted link sends nothing.
  EXPECT_FALSE(client->SendCommand(MakeAuth("after")));
  EXPECT_FALSE(client->SendRawData(std::vector<std::uint8_t>{1}));
}

TEST_F(TransportTest, PeerClosingEndsTheLinkWithoutFaultAndFailsAWaitingRequest) {
  StartListener();
  TcpConnection::Ptr server;
  auto client = AuthenticatedPair(server);
  ASSERT_TRUE(server);
  // The server closes its end when it receives the request.
  server->OnCommandReceived.Set([](const TcpConnection::Ptr& link, std::shared_ptr<json::Record>) { link->Close(); });
  EXPECT_EQ(client->SendRequest(MakeAuth("q"), 10000), nullptr);
  // The reason reads "timeout" here too, although the peer closed the link, so the text alone does
  // not tell a silent peer from one that has gone.
  EXPECT_EQ(client->FaultReason(), "timeout");

  // A plain close by the peer: terminated, not faulted; the listener reports the end.
  auto other = Connect();
  ASSERT_TRUE(other->SendCommand(MakeAuth("carol")));
  // Waits until the first pair's link is gone as well; only then is the front of Connections()
  // sure to be the new one.
  ASSERT_TRUE(WaitUntil([&] { return listener_->Connections().size() == 1 && Lost().size() == 1; }));
  auto serverLink = listener_->Connections().front();
  ASSERT_TRUE(WaitUntil([&] { return serverLink->GetSetupState() == TcpConnection::SetupState::Established; }));
  const std::string name = serverLink->Name();
  other->Close();
  // The second entry: the first is the link that the server closed in answer to the request.
  ASSERT_TRUE(WaitUntil([&] { return Lost().size() == 2; }));
  EXPECT_TRUE(serverLink->Terminated());
  EXPECT_FALSE(serverLink->Faulted());
  if (TestLog::Instance().Available()) {
    EXPECT_TRUE(TestLog::Instance().Has(listenerName_, " INFO|Client terminated connection: " + name));
  }
}

TEST_F(TransportTest, FailingCommandCallbackFaultsTheLinkAndStopsReading) {
  StartListener();
  TcpConnection::Ptr server;
  auto client = AuthenticatedPair(server);
  ASSERT_TRUE(server);
  std::atomic<int> calls{0};
  server->OnCommandReceived.Set([&](const TcpConnection::Ptr&, std::shared_ptr<json::Record>) {
    // Counted before the throw, so a second call would show even though it throws as well.
    ++calls;
    throw std::runtime_error("boom");
  });
  // The name is taken while the link is still up, for the log check at the end of the test.
  const std::string name = server->Name();
  ASSERT_TRUE(client->SendCommand(MakeAuth("one")));
  // The second goes out unless the server's close after the first already reached the client, as
  // on a loaded machine it may between the two sends; either way the callback is not called again.
  (void)client->SendCommand(MakeAuth("two"));
  ASSERT_TRUE(WaitUntil([&] { return server->Faulted(); }));
  EXPECT_EQ(server->FaultReason(), "The Command callback failed");
  // Gives the second command time to arrive and be handled. Without the pause the count could be
  // read before a wrong second call was made.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls, 1);
  if (TestLog::Instance().Available()) {
    EXPECT_TRUE(TestLog::Instance().HasPrefix(listenerName_,
                                              "ERROR|The Command callback failed on connection '" + name + "': "));
    // The check above covers only the start of the log line; this one makes sure that the text of
    // the exception is logged as well.
    bool mentionsError = false;
    for (const auto& line : TestLog::Instance().LinesOf(listenerName_)) {
      if (line.find("boom") != std::string::npos) mentionsError = true;
    }
    EXPECT_TRUE(mentionsError);
  }
}

TEST_F(TransportTest, SendingOnANullCommandOrAClosedStreamFaultsTheLink) {
  StartListener();
  TcpConnection::Ptr server;
  auto client = AuthenticatedPair(server);
  // A null command is treated as an error of the caller and faults a working link, unlike a send
  // on a link that is not ready, which just returns false.
  EXPECT_FALSE(client->SendCommand(nullptr));
  EXPECT_EQ(client->FaultReason(), "Cannot send a null command");

  // Closing leaves the link ready but without a stream: the send fails as a stream error, and a
  // request answers with a Failed result.
  auto other = Connect();
  other->Close();
  EXPECT_TRUE(other->Terminated());
  EXPECT_FALSE(other->Faulted());
  // The result differs from that of a time-out: a request that cannot be sent gives a TavrinResult
  // with the code Failed, while one without a reply gives null. A caller has to handle both.
  auto result = std::dynamic_pointer_cast<TavrinResult>(other->SendRequest(MakeAuth("x"), 1000));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Code, ResultCode::Failed);
  EXPECT_EQ(other->FaultReason(), "Stream exception: Cannot access a disposed object.");
}

// ---------------------------------------------------------------------------------------------
// Set-up deadlines and the sweep

TEST_F(TransportTest, SilentConnectionIsExpiredDuringItsHandshake) {
  // Both deadlines are 300 ms, but the peer never starts its handshake, so the handshake's
  // deadline is the one that applies and names the fault.
  StartListener(nullptr, ShortTimeouts(300ms, 300ms));
  int raw = ConnectTcp(listener_->Port());
  ASSERT_GE(raw, 0);
  ASSERT_TRUE(WaitUntil([&] { return Lost().size() == 1; }, 3000ms));
  auto link = Lost().front();
  EXPECT_EQ(link->FaultReason(), "TLS handshake timed out");
  EXPECT_EQ(link->GetSetupState(), TcpConnection::SetupState::Failed);
  // At a sweep every 50 ms this leaves time for about fourteen more, any of which would add a
  // second entry if the link were reported again.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(Lost().size(), 1u);  // reported once
  if (TestLog::Instance().Available()) {
    EXPECT_TRUE(
        TestLog::Instance().Has(listenerName_, " INFO|Client faulted: " + link->Name() + " (TLS handshake timed out)"));
  }
  ::close(raw);
}

TEST_F(TransportTest, MissingFirstRecordExpiresTheAuthentication) {
  // The handshake gets 2 s, so only the 300 ms for the first record can run out. The peer
  // completes its handshake and then sends nothing.
  StartListener(nullptr, ShortTimeouts(2000ms, 300ms));
  RawTlsClient peer;
  ASSERT_TRUE(peer.Connect(listener_->Port(), *clientCertificate_));
  auto server = ServerLink();
  ASSERT_TRUE(server);
  ASSERT_TRUE(WaitUntil([&] { return Lost().size() == 1; }, 3000ms));
  EXPECT_EQ(Lost().front(), server);
  EXPECT_EQ(server->FaultReason(), "Application authentication timed out");
  EXPECT_TRUE(peer.PeerClosed());
}

TEST_F(TransportTest, FirstRecordAcceptedAfterItsDeadlineFails) {
  // The callback takes longer than the deadline; acceptance then comes too late.
  StartListener(nullptr, ShortTimeouts(2000ms, 200ms), [](const TcpConnection::Ptr&) {
    // Twice the 200 ms deadline. The record itself arrives in time; it is the acceptance that is
    // late, and the true returned here no longer establishes the link.
    std::this_thread::sleep_for(400ms);
    return true;
  });
  RawTlsClient peer;
  ASSERT_TRUE(peer.Connect(listener_->Port(), *clientCertificate_));
  auto server = ServerLink();
  ASSERT_TRUE(server);
  ASSERT_TRUE(peer.Send(CommandFrame(AuthEnvelope("slow"))));
  ASSERT_TRUE(WaitUntil([&] { return Lost().size() == 1; }, 3000ms));
  EXPECT_EQ(server->FaultReason(), "Application authentication timed out");
  EXPECT_NE(server->GetSetupState(), TcpConnection::SetupState::Established);
}

TEST_F(TransportTest, PortInUseIsReported) {
  StartListener();
  const std::string name = UniqueLoggerName("second");
  TcpConnectionListener second(name, listener_->Port(), *serverCertificate_);
  second.SetBindAddress("127.0.0.1");
  // A port that cannot be opened makes Start return false, with the reason in the log, rather than
  // throw.
  EXPECT_FALSE(second.Start());
  if (TestLog::Instance().Available()) {
    EXPECT_TRUE(
        TestLog::Instance().Has(name, "ERROR|Failed to start listening on port " + std::to_string(listener_->Port())));
  }
  second.Stop();  // harmless on a listener that never started
}

TEST_F(TransportTest, StopClosesEveryLinkWithoutReportingIt) {
  StartListener();
  TcpConnection::Ptr server;
  auto client = AuthenticatedPair(server);
  ASSERT_TRUE(server);
  listener_->Stop();
  EXPECT_TRUE(server->Terminated());
  // Links ended by the owner's own Stop are not reported as lost; OnConnectionLost is for links
  // that end by themselves.
  EXPECT_TRUE(Lost().empty());
  // The client finds out by reading the end of the stream on its own thread, so this has to be
  // polled, while the server side is checked right after Stop.
  EXPECT_TRUE(WaitUntil([&] { return client->Terminated(); }));
  EXPECT_FALSE(listener_->Start());  // started once
}

TEST_F(TransportTest, ServerLinkWithoutApplicationAuthenticationIsEstablishedAfterItsHandshake) {
  // A server-side link set up by hand (not through a listener).
  int listening = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one, which is read back with getsockname below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening starts before the client connects. The system can then complete the TCP connection
  // even if the acceptor thread has not yet reached accept.
  ASSERT_EQ(::listen(listening, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);

  auto server = TcpConnection::Create(nullptr, TcpConnectionFrameLimits::FileServerListener(),
                                      TcpConnectionTimeouts::Default(), false);
  std::atomic<int> commands{0};
  server->OnCommandReceived.Set([&](const TcpConnection::Ptr&, std::shared_ptr<json::Record>) { ++commands; });
  // The two set-ups need each other to finish the handshake, so the server side runs on a second
  // thread while the client's call blocks here.
  std::thread acceptor([&] {
    int accepted = ::accept(listening, nullptr, nullptr);
    server->SetUpAsServerSide(accepted, *serverCertificate_);
  });
  auto client = TcpConnection::Create(nullptr, TcpConnectionFrameLimits::FileServerConnection(),
                                      TcpConnectionTimeouts::Default(), false);
  clients_.push_back(client);
  ASSERT_TRUE(client->SetUpAsClientSide("127.0.0.1", port, *clientCertificate_, false,
                                        serverCertificate_->Sha256Thumbprint(), std::nullopt));
  acceptor.join();
  ASSERT_TRUE(WaitUntil([&] { return server->GetSetupState() == TcpConnection::SetupState::Established; }));
  // Once the link is established no deadline is pending, which is shown by 0.
  EXPECT_EQ(server->SetupDeadline(), 0);
  // The first record is an ordinary command here.
  ASSERT_TRUE(client->SendCommand(MakeAuth("plain")));
  EXPECT_TRUE(WaitUntil([&] { return commands == 1; }));
  // No Auth is recorded, since a link set up by hand passes the Auth on to the command callback
  // like other commands.
  EXPECT_EQ(server->ReceivedAuth(), nullptr);
  server->Close();
  ::close(listening);
}

TEST(TcpConnectionListenerDefaults, MadeWithoutArgumentsUsesThePresets) {
  // Only constructed and never started, so the test opens no port.
  TcpConnectionListener listener(UniqueLoggerName("defaults"), 0);
  EXPECT_TRUE(listener.Certificate());
  EXPECT_TRUE(listener.Certificate().HasPrivateKey());
  EXPECT_EQ(listener.Certificate().Subject(), "CN=SelfSigned");
  // Compares shared pointers: the listener must hold the very preset object, not one with equal
  // values. The next line does the same for the time-outs.
  EXPECT_EQ(listener.FrameLimits(), TcpConnectionFrameLimits::FileServerListener());
  EXPECT_EQ(listener.Timeouts(), TcpConnectionTimeouts::Default());
  EXPECT_NE(listener.Key, TavrinKey{});
}

// ---------------------------------------------------------------------------------------------
// What a peer can make a link or a listener hold

// True when the peer closed the plain TCP socket within the wait (end of stream or reset).
bool TcpPeerClosed(int fd, std::chrono::milliseconds limit = 5000ms) {
  // No event within the limit means that the connection is still open. Otherwise recv tells the
  // cases apart: 0 is the end of the stream, -1 an error such as a reset, and 1 means data came,
  // which counts as open. That byte is consumed.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, 0) <= 0;
}

TEST_F(TransportTest, ListenerRefusesConnectionsBeyondItsLimits) {
  // Built by hand instead of with StartListener, because the limits are set before Start.
  listenerName_ = UniqueLoggerName("limited");
  listener_ = std::make_unique<TcpConnectionListener>(listenerName_, 0, *serverCertificate_);
  listener_->SetBindAddress("127.0.0.1");
  listener_->SetSweepInterval(50ms);
  // Every refusal logged, for the lines below.
  listener_->SetLimits({.MaxPendingSetups = 2, .MaxConnections = 3, .RefusalLogInterval = 0ms});
  listener_->AuthenticateConnection.Set([](const TcpConnection::Ptr&) { return true; });
  ASSERT_TRUE(listener_->Start());

  // Two silent connections fill the set-up slots; a third takes the place of the oldest of them
  // (of the address holding the most), which is closed at once.
  int silent[2] = {ConnectTcp(listener_->Port()), ConnectTcp(listener_->Port())};
  // Both must be in place before the third connects, or the newcomer could find a free slot and
  // displace nobody.
  ASSERT_TRUE(WaitUntil([&] { return listener_->Connections().size() == 2; }));
  int third = ConnectTcp(listener_->Port());
  ASSERT_GE(third, 0);
  EXPECT_TRUE(TcpPeerClosed(silent[0]));
  ASSERT_TRUE(WaitUntil([&] { return listener_->Connections().size() == 2; }));
  EXPECT_EQ(listener_->PendingLinks(), 2);
  EXPECT_EQ(listener_->DisplacedLinks(), 1);
  // A short wait of 100 ms, since here nothing is expected to happen: only the oldest connection
  // was closed.
  EXPECT_FALSE(TcpPeerClosed(silent[1], 100ms));
  if (TestLog::Instance().Available()) {
    EXPECT_TRUE(TestLog::Instance().HasPrefix(
        listenerName_,
        " WARN|Too many connections still logging in (2); the oldest of 127.0.0.1 was ended to make room for "
        "127.0.0.1:"));
  }
  ::close(third);
  for (int fd : silent) ::close(fd);
  // The silent links must be gone before the next part, which counts connections from zero and
  // needs their slots.
  ASSERT_TRUE(WaitUntil([&] { return listener_->Connections().empty(); }));

  // Established (admitted) links free their set-up slot but count toward the total.
  for (int i = 0; i < 3; ++i) {
    auto client = Connect();
    ASSERT_TRUE(client->SendCommand(MakeAuth("user" + std::to_string(i))));
    // Each client is established before the next one connects, so no more than one set-up is
    // pending at a time. That is how three links fit although only two set-ups are allowed.
    ASSERT_TRUE(WaitUntil([&] {
      auto links = listener_->Connections();
      return links.size() == static_cast<std::size_t>(i + 1) &&
             links.back()->GetSetupState() == TcpConnection::SetupState::Established;
    }));
  }
  // The total of 3 is reached. Nobody is displaced this time: the newcomer is refused and its
  // set-up fails, while the three established links stay.
  auto fourth = TcpConnection::Create(nullptr, TcpConnectionFrameLimits::FileServerConnection(),
                                      TcpConnectionTimeouts::Default(), false);
  EXPECT_FALSE(fourth->SetUpAsClientSide("127.0.0.1", listener_->Port(), *clientCertificate_, false,
                                         serverCertificate_->Sha256Thumbprint(), std::nullopt));
  EXPECT_EQ(listener_->Connections().size(), 3u);
  if (TestLog::Instance().Available()) {
    EXPECT_TRUE(TestLog::Instance().HasPrefix(
        listenerName_, " WARN|Failed to accept connection. Exception: Too many connections (3); refused 127.0.0.1:"));
  }
}

// The sum of the heap bytes in use and the bytes in blocks mapped on their own. Large buffers
// usually land in the second group, so the first number alone would miss them. mallinfo2 belongs
// to glibc.
std::int64_t AllocatedBytes() {
  const auto info = ::mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

TEST_F(TransportTest, ALinkLogsInBeforeItsDeadlineAndItsFramesArriveInTime) {
  auto timeouts = std::make_shared<TcpConnectionTimeouts>();
  timeouts->LoginTimeout = 600ms;
  timeouts->FrameTimeout = 600ms;
  timeouts->FrameMinimumRate = 1 << 30;
  StartListener(TcpConnectionFrameLimits::Make(512, 4096, 0, 1024), timeouts);
  // Never logs in: ended at its deadline.
  RawTlsClient silent;
  ASSERT_TRUE(silent.Connect(listener_->Port(), *clientCertificate_));
  // An accepted Auth is not yet the log-in. The log-in deadline of 600 ms goes on running until
  // the owner calls Admit, which nobody does for this link.
  ASSERT_TRUE(silent.Send(CommandFrame(AuthEnvelope("alice"))));
  auto server = ServerLink();
  ASSERT_TRUE(server);
  ASSERT_TRUE(WaitUntil([&] { return server->Faulted(); }, 5000ms));
  EXPECT_EQ(server->FaultReason(), "Log-in not completed in time");
  // ServerLink, used again below, needs the next peer to be the only connection.
  ASSERT_TRUE(WaitUntil([&] { return listener_->Connections().empty(); }));

  // Logged in (admitted by its owner), it may send larger frames, but each must arrive in time.
  RawTlsClient slow;
  server = RawAuthenticatedPeer(slow, "bob");
  ASSERT_TRUE(server);
  // Admit must come before the large frame: 2000 bytes is above the 1024 allowed while logging in
  // and below the 4096 for commands. Without it the frame would be refused for its size, not its
  // time.
  ASSERT_TRUE(server->Admit());
  EXPECT_EQ(listener_->ClientLinks(), 1);
  // The header announces 2000 bytes but only one follows, so the frame stays incomplete until its
  // time is up.
  ASSERT_TRUE(slow.Send(FrameBytes(2000, 0, "{")));
  ASSERT_TRUE(WaitUntil([&] { return server->Faulted(); }, 5000ms));
  EXPECT_EQ(server->FaultReason(), "Frame not received in time");
}

TEST_F(TransportTest, OneAddressHasItsShareOfTheSetUpsAndItsRefusalsAreLoggedOnce) {
  listenerName_ = UniqueLoggerName("per-address");
  listener_ = std::make_unique<TcpConnectionListener>(listenerName_, 0, *serverCertificate_);
  listener_->SetBindAddress("127.0.0.1");
  // The total of 10 is never reached here, so the limit of 2 for one address is what stops the
  // connections.
  listener_->SetLimits({.MaxPendingSetups = 10, .MaxPendingSetupsPerAddress = 2});
  ASSERT_TRUE(listener_->Start());
  std::vector<int> sockets;
  // The second argument makes the connections come from a loopback address of their own. Twelve
  // are opened, two are kept and ten refused; no older one gives way, as happened at the total
  // limit above.
  for (int i = 0; i < 12; ++i) sockets.push_back(ConnectTcp(listener_->Port(), "127.0.0.5"));
  ASSERT_TRUE(WaitUntil([&] { return listener_->Connections().size() == 2; }));
  // Another address still has room.
  const int other = ConnectTcp(listener_->Port(), "127.0.0.6");
  ASSERT_TRUE(WaitUntil([&] { return listener_->Connections().size() == 3; }));
  EXPECT_EQ(listener_->PendingLinks(), 3);
  if (TestLog::Instance().Available()) {
    // Counts the lines that name the address. The interval between refusal lines keeps its default
    // here, where the test above set it to 0 to see each one.
    int lines = 0;
    for (const auto& line : TestLog::Instance().LinesOf(listenerName_))
      lines += line.find("refused 127.0.0.5:") != std::string::npos ? 1 : 0;
    EXPECT_EQ(lines, 1) << "ten refusals of one address, one line";
  }
  for (int fd : sockets) ::close(fd);
  ::close(other);
}

TEST_F(TransportTest, APeerThatTakesNoDataEndsTheSendAtTheStallTimeout) {
  auto timeouts = std::make_shared<TcpConnectionTimeouts>();
  timeouts->SendStallTimeout = 1000ms;
  // Command links write to their socket; links that carry file blocks through a writer thread.
  for (const auto& limits :
       {TcpConnectionFrameLimits::ServerListener(), TcpConnectionFrameLimits::FileServerListener()}) {
    SCOPED_TRACE(limits->MaxRawDataFrameSize > 0 ? "file blocks" : "commands");
    StartListener(limits, timeouts);
    RawTlsClient peer;
    auto server = RawAuthenticatedPeer(peer);
    ASSERT_TRUE(server);
    // The peer reads nothing: once the socket buffers are full, a send waits, but not for ever.
    auto sending = std::async(std::launch::async, [&] {
      // Blocks of 4 MiB, up to 256 of them, come to 1 GiB. That is far more than socket buffers
      // hold, so a send must block long before the loop ends.
      const std::vector<std::uint8_t> block(4 << 20, 7);
      for (int i = 0; i < 256; ++i) {
        // Raw data goes out on the command link as well, although its raw limit is 0: that limit
        // concerns the frames a link receives.
        if (!server->SendRawData(block)) return true;
      }
      return false;
    });
    // A limit for the whole attempt, so a send that waited for ever is reported as a failure here.
    // The stall time-out itself is 1 s.
    ASSERT_EQ(sending.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(sending.get());
    EXPECT_NE(server->FaultReason().find("took no data"), std::string::npos) << server->FaultReason();
    // Ends this round's listener before the next round starts one with the other preset.
    listener_->Stop();
  }
}

TEST_F(TransportTest, AdmittedLinksAreReadByTheReactorAndStillAnswered) {
  // Command links, as the server's listener has them.
  ASSERT_TRUE(StartEchoListener("reactor"));
  constexpr int kLinks = 40;
  std::vector<TcpConnection::Ptr> links;
  for (int i = 0; i < kLinks; ++i) {
    auto link = Connect();
    ASSERT_TRUE(link->SendCommand(MakeAuth("user" + std::to_string(i))));
    links.push_back(link);
  }
  // The requests below are sent only once the reactor watches each of the 40 links, so the answers
  // show that reading through the reactor works.
  ASSERT_TRUE(WaitUntil([&] { return listener_->Reactor()->Watches() == static_cast<std::size_t>(kLinks); }));
  for (auto& link : links) {
    auto reply = std::dynamic_pointer_cast<Auth>(link->SendRequest(MakeAuth("again"), 10000));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->User, "again");
  }
  // Checked while the 40 links are still open: the number of threads does not grow with the number
  // of links.
  EXPECT_LE(listener_->Reactor()->Threads(), 2u);
}

TEST_F(TransportTest, SetUpThreadsAreKeptForTheNextLinksYetEachSetUpHasOneOfItsOwn) {
  ASSERT_TRUE(StartEchoListener("setups", 50ms));
  const auto& threads = listener_->SetupThreads();
  ASSERT_TRUE(threads);

  // One-shot clients one after another: connect, log in, one request, go. One thread sets them all
  // up, waiting between them.
  for (int i = 0; i < 6; ++i) {
    auto link = Connect();
    ASSERT_TRUE(link->SendCommand(MakeAuth("one-shot")));
    auto reply = std::dynamic_pointer_cast<Auth>(link->SendRequest(MakeAuth("again"), 10000));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->User, "again");
    link->Close();
    // The thread must be back and waiting before the next client connects. Otherwise that client
    // would rightly be given a second thread, and the count below would fail.
    ASSERT_TRUE(WaitUntil([&] { return threads->Idle() == 1; }));
    EXPECT_EQ(threads->Threads(), 1u);
  }
  ASSERT_TRUE(WaitUntil([&] { return listener_->Connections().empty(); }));

  // Links that stay in their set-up (no first record yet) each hold a thread: the last one to come
  // is not held up behind the others, and its log-in goes through while they wait.
  constexpr int kWaiting = 4;
  std::vector<TcpConnection::Ptr> waiting;
  // These clients finish their handshake but send no Auth, so each keeps its set-up, and the
  // thread under it, busy.
  for (int i = 0; i < kWaiting; ++i) waiting.push_back(Connect());
  auto last = Connect();
  ASSERT_TRUE(last->SendCommand(MakeAuth("last")));
  auto reply = std::dynamic_pointer_cast<Auth>(last->SendRequest(MakeAuth("answered"), 10000));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->User, "answered");
  // The four waiting links and the last one make five. A set-up that queued behind the others
  // would have held up the request above.
  EXPECT_GE(threads->Threads(), static_cast<std::size_t>(kWaiting + 1));
  for (auto& link : waiting) {
    // The waiting links are not spoiled by having been overtaken: each can still log in and have a
    // request answered.
    ASSERT_TRUE(link->SendCommand(MakeAuth("late")));
    auto late = std::dynamic_pointer_cast<Auth>(link->SendRequest(MakeAuth("late again"), 10000));
    ASSERT_TRUE(late);
  }
  // Stop ends every link and joins the threads.
  listener_->Stop();
  EXPECT_EQ(threads->Threads(), 0u);
}

TEST(TcpSetupThreads, ARunCanWaitForItselfAndIdleThreadsEndAfterTheirLife) {
  TcpSetupThreads threads("setup-test", 100ms);
  // A run that waits for its own end (a link closed on its own set-up thread) does not hang.
  std::promise<std::shared_ptr<TcpSetupThreads::Run>> self;
  // Made shared so that the lambda can hold a copy and call get on it; a plain future can be
  // neither copied nor read through a const capture.
  auto selfFuture = self.get_future().share();
  std::atomic<bool> waitedForItself{false};
  auto run = threads.Start([&, selfFuture] {
    // The run cannot have its own handle before Start returns, so it first waits for the test to
    // pass it in.
    selfFuture.get()->Wait();
    waitedForItself = true;
  });
  self.set_value(run);
  // From outside, Wait does last until the run has ended, which is why both flags can be checked
  // right after it.
  run->Wait();
  EXPECT_TRUE(run->Ended());
  EXPECT_TRUE(waitedForItself.load());
  // The next run takes the waiting thread.
  std::thread::id first, second;
  // Wait orders the write of first before the comparison, and lets the thread become free for the
  // run on the next line.
  threads.Start([&] { first = std::this_thread::get_id(); })->Wait();
  threads.Start([&] { second = std::this_thread::get_id(); })->Wait();
  EXPECT_EQ(first, second);
  EXPECT_EQ(threads.Threads(), 1u);
  // Left waiting past its life, the thread ends; a later run gets a new one.
  ASSERT_TRUE(WaitUntil([&] { return threads.Threads() == 0; }));
  std::thread::id third;
  threads.Start([&] { third = std::this_thread::get_id(); })->Wait();
  // Only checked to be set, not to differ from first: the system may give a new thread the id of
  // one that has ended.
  EXPECT_NE(third, std::thread::id());
  threads.Stop();
  EXPECT_EQ(threads.Threads(), 0u);
  // After Stop no run is accepted; Start throws instead of dropping the work silently.
  EXPECT_THROW(threads.Start([] {}), std::logic_error);
}

TEST_F(TransportTest, MemoryFollowsTheBytesAPeerSends) {
  // Connections that never finish their handshake hold no socket buffers (their read-ahead buffer
  // comes with the handshake's end).
  StartListener(TcpConnectionFrameLimits::FileServerListener());
  constexpr int kSilent = 16;
  const std::int64_t before = AllocatedBytes();
  std::vector<int> silent;
  for (int i = 0; i < kSilent; ++i) silent.push_back(ConnectTcp(listener_->Port()));
  // Measured only once the 16 links are known to be in their handshake, so that what each one
  // holds is included in the figure.
  ASSERT_TRUE(WaitUntil([&] {
    auto links = listener_->Connections();
    return links.size() == kSilent && std::all_of(links.begin(), links.end(), [](const TcpConnection::Ptr& link) {
             return link->GetSetupState() == TcpConnection::SetupState::TlsHandshake;
           });
  }));
  // Allows 256 KiB for each link, 4 MiB for the 16 together.
  EXPECT_LT(AllocatedBytes() - before, std::int64_t{kSilent} * 256 * 1024);
  for (int fd : silent) ::close(fd);
  // The silent links must be gone for ServerLink to find the crafted peer, and so that their
  // memory does not disturb the second measurement.
  ASSERT_TRUE(WaitUntil([&] { return listener_->Connections().empty(); }));

  // A header announcing a 256 MiB command, followed by a few bytes: the receiver holds about what
  // arrived, not the announced length.
  RawTlsClient peer;
  auto server = RawAuthenticatedPeer(peer);
  ASSERT_TRUE(server);
  const std::int64_t received = server->TotalBytesReceived();
  const std::int64_t resident = ResidentBytes();
  ASSERT_TRUE(peer.Send(FrameBytes(268435456, 0, std::string(1000, '{'))));
  // 1008 is the header of 8 bytes plus the 1000 bytes of payload. Waiting for it makes sure that
  // the header was read before memory is measured.
  ASSERT_TRUE(WaitUntil([&] { return server->TotalBytesReceived() == received + 1008; }));
  // The 64 MiB leaves room for other allocations in the process and is still far below the 256 MiB
  // that were announced.
  EXPECT_LT(ResidentBytes() - resident, 64 * 1024 * 1024);
  // The announced size is allowed, so the link simply waits for the rest of the frame.
  EXPECT_FALSE(server->Faulted());
}

TEST_F(TransportTest, OldProtocolVersionsAreRefused) {
  StartListener();
  RawTlsClient old;
  // OpenSSL keeps a queue of errors for each thread. It is emptied first, so that the error read
  // below comes from this handshake and not from an earlier test.
  ERR_clear_error();
  EXPECT_FALSE(old.Connect(listener_->Port(), *clientCertificate_, TLS1_1_VERSION));
  // Refused for its version at the first message, not later for a weak signature.
  EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), SSL_R_TLSV1_ALERT_PROTOCOL_VERSION);
  ERR_clear_error();
  RawTlsClient current;
  // The same certificate and listener work with TLS 1.2, so the refusal above was due to the
  // version alone.
  EXPECT_TRUE(current.Connect(listener_->Port(), *clientCertificate_, TLS1_2_VERSION));
}

TEST_F(TransportTest, PortsOutsideTheRangeAreRefused) {
  StartListener();
  // 65536 more than a port in use would wrap onto it.
  const std::int32_t wrapped = listener_->Port() + 65536;
  const std::string name = UniqueLoggerName("wrapped");
  // The constructor takes the number as it is; the range is checked by Start, which must fail
  // rather than cut the port to 16 bits and try the one in use.
  TcpConnectionListener other(name, wrapped, *serverCertificate_);
  other.SetBindAddress("127.0.0.1");
  EXPECT_FALSE(other.Start());
  if (TestLog::Instance().Available()) {
    EXPECT_TRUE(TestLog::Instance().Has(name, "ERROR|Failed to start listening on port " + std::to_string(wrapped)));
  }
  // One value above the range and one below it. The client side checks the port as well and faults
  // with the same text for both.
  for (int port : {wrapped, -1}) {
    auto link = TcpConnection::Create(nullptr, TcpConnectionFrameLimits::FileServerConnection(),
                                      TcpConnectionTimeouts::Default(), false);
    EXPECT_FALSE(link->SetUpAsClientSide("127.0.0.1", port, *clientCertificate_, false,
                                         serverCertificate_->Sha256Thumbprint(), std::nullopt));
    EXPECT_EQ(link->FaultReason(), "Specified argument was out of the range of valid values. (Parameter 'port')");
  }
  // Had the wrapped port been cut to 16 bits, a client would have reached the running listener and
  // shown up here.
  EXPECT_TRUE(listener_->Connections().empty());
}

TEST_F(TransportTest, LinksWithoutACertificateShareTheProcessOne) {
  StartListener();
  for (int i = 0; i < 2; ++i) {
    auto link = TcpConnection::Create(nullptr, TcpConnectionFrameLimits::FileServerConnection(),
                                      TcpConnectionTimeouts::Default(), false);
    clients_.push_back(link);
    // An empty certificate makes the link use the one shared by the process, so the two clients
    // must show equal thumbprints below.
    ASSERT_TRUE(link->SetUpAsClientSide("127.0.0.1", listener_->Port(), X509Certificate(), false,
                                        serverCertificate_->Sha256Thumbprint(), std::nullopt));
  }
  EXPECT_EQ(clients_[0]->Certificate().Sha256Thumbprint(), clients_[1]->Certificate().Sha256Thumbprint());
  ASSERT_TRUE(WaitUntil([&] { return listener_->Connections().size() == 2; }));
  // A link is listed before its handshake is over, so the remote certificates may still be empty
  // when both links are there.
  ASSERT_TRUE(WaitUntil([&] {
    auto links = listener_->Connections();
    return links[0]->RemoteCertificate() && links[1]->RemoteCertificate();
  }));
  auto links = listener_->Connections();
  EXPECT_EQ(links[0]->RemoteCertificate().Sha256Thumbprint(), links[1]->RemoteCertificate().Sha256Thumbprint());
  // Ties the two views together: what the listener received is the certificate that the clients
  // report as their own.
  EXPECT_EQ(links[0]->RemoteCertificate().Sha256Thumbprint(), clients_[0]->Certificate().Sha256Thumbprint());
}

// ---------------------------------------------------------------------------------------------
// Closing and stopping against callbacks in progress

TEST_F(TransportTest, ConcurrentRequestsEachGetTheirOwnReply) {
  StartListener();
  TcpConnection::Ptr server;
  auto client = AuthenticatedPair(server);
  ASSERT_TRUE(server);
  server->OnCommandReceived.Set([](const TcpConnection::Ptr& link, std::shared_ptr<json::Record> record) {
    auto auth = std::dynamic_pointer_cast<Auth>(record);
    link->SendCommand(MakeAuth("reply-to-" + (auth && auth->User ? *auth->User : std::string("?"))));
  });
  std::atomic<int> wrong{0}, answered{0};
  std::vector<std::thread> requesters;
  for (int t = 0; t < 4; ++t) {
    requesters.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // The text is unique for each request, so a reply handed to the wrong thread does not
        // match and is counted as wrong.
        const std::string user = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto reply = std::dynamic_pointer_cast<Auth>(client->SendRequest(MakeAuth(user), 5000));
        if (!reply || reply->User != "reply-to-" + user) {
          ++wrong;
        } else {
          ++answered;
        }
      }
    });
  }
  for (auto& r : requesters) r.join();
  EXPECT_EQ(wrong, 0);
  // Four threads with ten requests each.
  EXPECT_EQ(answered, 40);
  EXPECT_FALSE(client->Faulted()) << client->FaultReason();
}

TEST_F(TransportTest, WhatWasSentBeforeCloseReachesThePeer) {
  // A reply sent right before closing (a refused login, for one) is on the wire once the send has
  // returned, also on a link whose socket is written by a thread of its own.
  StartListener(TcpConnectionFrameLimits::FileServerListener());
  TcpConnection::Ptr server;
  auto client = AuthenticatedPair(server);
  ASSERT_TRUE(server);
  std::vector<std::uint8_t> block(3 * 1024 * 1024 + 5, 0x17);
  constexpr int kBlocks = 5;  // more than the socket buffers hold while the client is slow
  server->OnCommandReceived.Set([&](const TcpConnection::Ptr& link, std::shared_ptr<json::Record>) {
    // Five blocks of 3145733 bytes, 15728665 in all, then the closing command and the Close, with
    // no pause between them.
    for (int i = 0; i < kBlocks; ++i) link->SendRawData(block);
    link->SendCommand(MakeAuth("last words"));
    link->Close();
  });
  std::atomic<std::size_t> rawBytes{0};
  client->OnRawDataReceived.Set([&](const TcpConnection::Ptr&, std::vector<std::uint8_t> data) {
    // Only the first block is delayed: from then on rawBytes is no longer 0.
    if (rawBytes == 0) std::this_thread::sleep_for(200ms);  // a slow reader: the server's sends back up
    rawBytes += data.size();
  });
  // Frames arrive in the order they were sent and raw data does not count as a reply, so when this
  // returns the five blocks have been delivered and rawBytes is final.
  auto reply = std::dynamic_pointer_cast<Auth>(client->SendRequest(MakeAuth("bye"), 5000));
  ASSERT_TRUE(reply) << client->FaultReason();
  EXPECT_EQ(reply->User, "last words");
  EXPECT_EQ(rawBytes, kBlocks * block.size());
  EXPECT_TRUE(WaitUntil([&] { return client->Terminated(); }));
}

TEST_F(TransportTest, StopReturnsOnlyOnceACallbackInProgressHasEnded) {
  StartListener();
  TcpConnection::Ptr server;
  auto client = AuthenticatedPair(server);
  ASSERT_TRUE(server);
  std::atomic<bool> entered{false}, stopping{false}, finished{false};
  server->OnCommandReceived.Set([&](const TcpConnection::Ptr&, std::shared_ptr<json::Record>) {
    entered = true;
    while (!stopping) std::this_thread::sleep_for(1ms);
    // Long enough for a Stop that does not wait to have returned.
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  ASSERT_TRUE(client->SendCommand(MakeAuth("slow")));
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
  // Set only after the callback has been entered, so Stop is sure to meet one in progress.
  stopping = true;
  listener_->Stop();
  // Read at once, with no waiting: Stop must not have returned before the callback did. The
  // callback uses locals of this test by reference, so it must not outlive them.
  EXPECT_TRUE(finished);
  EXPECT_TRUE(server->Terminated());
}

TEST_F(TransportTest, NoCallbackRunsOnceCloseHasReturned) {
  StartListener();
  TcpConnection::Ptr server;
  auto client = AuthenticatedPair(server);
  ASSERT_TRUE(server);
  std::atomic<int> frames{0};
  std::atomic<bool> inCallback{false};
  server->OnRawDataReceived.Set([&](const TcpConnection::Ptr&, std::vector<std::uint8_t>) {
    // True for the length of the callback, so that a Close that returned in the middle of one
    // would be noticed below.
    inCallback = true;
    std::this_thread::sleep_for(2ms);
    ++frames;
    inCallback = false;
  });
  std::atomic<bool> sending{true};
  std::thread flood([&] {
    std::vector<std::uint8_t> block(4096, 0x42);
    // Ends by itself when the link is closed, since the send then fails; the flag ends it in any
    // case before the join.
    while (sending && client->SendRawData(block)) {
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return frames >= 5; }));
  server->Close();  // races the reading thread, usually in the middle of a callback
  EXPECT_FALSE(inCallback);
  // Taken right after Close. Frames the client may still have sent must not raise it during the
  // pause that follows.
  const int seen = frames;
  sending = false;
  flood.join();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(frames, seen);
  // Close also empties the callback, which releases whatever it had captured.
  EXPECT_FALSE(server->OnRawDataReceived);

  // A link closed from its own callback ends, and the listener still stops.
  auto other = Connect();
  ASSERT_TRUE(other->SendCommand(MakeAuth("bob")));
  TcpConnection::Ptr otherServer;
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& link : listener_->Connections()) {
      // The closed link may still be listed for a moment, so it is left out by comparison.
      if (link != server && link->GetSetupState() == TcpConnection::SetupState::Established) otherServer = link;
    }
    return otherServer != nullptr;
  }));
  // Close waits for a callback in progress, but here it is called from that very callback and must
  // not wait for itself.
  otherServer->OnCommandReceived.Set(
      [](const TcpConnection::Ptr& link, std::shared_ptr<json::Record>) { link->Close(); });
  ASSERT_TRUE(other->SendCommand(MakeAuth("close yourself")));
  ASSERT_TRUE(WaitUntil([&] { return otherServer->Terminated(); }));
  EXPECT_TRUE(WaitUntil([&] { return other->Terminated(); }));
  listener_->Stop();
}

// ---------------------------------------------------------------------------------------------
// A link's worker thread

TEST_F(TransportTest, LinkWorkerIsNamedAfterTheLinkAndStopsWithIt) {
  StartListener();
  auto link = TcpConnection::Create(nullptr, TcpConnectionFrameLimits::FileServerConnection(),
                                    TcpConnectionTimeouts::Default(), true);
  clients_.push_back(link);
  ASSERT_TRUE(link->SetUpAsClientSide("127.0.0.1", listener_->Port(), *clientCertificate_, false,
                                      serverCertificate_->Sha256Thumbprint(), std::nullopt));
  // Holds the worker beyond the Close below, after which the link no longer gives it out but its
  // state can still be checked.
  auto worker = link->Worker();
  ASSERT_TRUE(worker);
  EXPECT_EQ(worker->Name(), link->Name());
  std::atomic<bool> ran{false};
  ASSERT_TRUE(worker->AddTask([&] { ran = true; }));
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
  link->Close();
  EXPECT_EQ(link->Worker(), nullptr);
  EXPECT_TRUE(worker->StopRequested());
  // A stopped worker refuses new tasks and says so by returning false.
  EXPECT_FALSE(worker->AddTask([] {}));
}

// A link that ends on its own, its peer gone or a fault, is removed at once, not at the next sweep
// (an hour away here): the owner hears of it and gives its slots back, as a client that runs one
// command after another needs.
TEST_F(TransportTest, ALinkThatEndsIsRemovedWithoutWaitingForTheSweep) {
  StartListener(nullptr, nullptr, nullptr, std::chrono::hours(1));
  // Each round must end with the listener empty, since AuthenticatedPair in the next round looks
  // for the only connection.
  for (std::size_t round = 1; round <= 3; ++round) {
    TcpConnection::Ptr server;
    auto client = AuthenticatedPair(server);
    ASSERT_TRUE(server);
    client->Close();
    ASSERT_TRUE(WaitUntil([&] { return Lost().size() == round; })) << "round " << round;
    EXPECT_EQ(Lost().back(), server);
    EXPECT_TRUE(listener_->Connections().empty());
  }
  RawTlsClient peer;
  auto server = RawAuthenticatedPeer(peer);
  ASSERT_TRUE(server);
  // The same must hold for a link that ends by a fault instead of a close. It is the fourth entry
  // after the three rounds.
  ASSERT_TRUE(peer.Send(CommandFrame("this is not json")));
  ASSERT_TRUE(WaitUntil([&] { return server->Faulted(); }));
  ASSERT_TRUE(WaitUntil([&] { return Lost().size() == 4; }));
  EXPECT_EQ(Lost().back(), server);
}

}  // namespace

}  // namespace tavrin
