// What the listener of a real server holds against peers that connect and never finish, send
// frames too large or too slowly, or stay idle by the thousand: every limit is a server setting,
// set small here so that the tests run quickly. Attackers connect from loopback addresses of their
// own (127.0.0.x), the honest client from 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "Common/Json/TypeRegistry.h"
#include "Server/tests/HostileClient.h"
#include "Server/tests/ServerTestSupport.h"
#include "TavrinSCM/admin/AdminRequests.h"
#include "TavrinSCM/admin/ServerQueries.h"
#include "TavrinSCM/repository/BranchRequests.h"
#include "TestSupport/Sanitizers.h"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;
using transporttest::WaitUntil;

constexpr const char* kLimitsAdmin = "admin1";
constexpr const char* kLimitsAdminPassword = "secret-1";

// The peak resident size of this process since the last reset (VmHWM), in bytes.
std::int64_t PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return -1;
}
// Starts a new peak from the present resident size.
void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::size_t ThreadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The resident size of this process now (VmRSS), in bytes.
std::int64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return -1;
}

// Lines of the log that hold the text.
int CountLogLinesHolding(const std::string& text) {
  std::ifstream log(QuietLog());
  std::string line;
  int count = 0;
  while (std::getline(log, line)) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

class ServerConnectionLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QuietLog();
    auto params = TestParams(folder_.Path());
    ServerLimits& limits = params.Limits;
    limits.MaxPendingLogins = 32;
    limits.MaxPendingLoginsPerAddress = 4;
    limits.TlsHandshakeTimeout = 2s;
    limits.PressuredTlsHandshakeTimeout = 1s;
    limits.FirstRecordTimeout = 2s;
    limits.PasswordLoginTimeout = 2s;
    limits.FrameTimeout = 2s;
    limits.FrameMinimumRate = 1 << 20;
    limits.CommandReadBudget = 8 << 20;
    limits.ReadMemoryBudget = 64 << 20;
    // Room for the tests that hold hundreds of the administrator's links.
    limits.MaxClientConnectionsPerAccount = 512;
    Adjust(limits);
    server_.Initialize(params);
    ASSERT_EQ(server_.WaitUntilStarted(60s), TavrinServer::Status::Running);
    ASSERT_TRUE(server_.CreateAdministrator(kLimitsAdmin, kLimitsAdminPassword).Succeeded());
  }
  // Limits of a test of its own.
  virtual void Adjust(ServerLimits& /*limits*/) {}

  int Port() { return server_.ListeningPort(); }

  // A password user of its own group, made by the host.
  void CreateUser(const std::string& name, const std::string& password) {
    server_.ExecuteHostRequest(std::make_shared<CreateUserGroupRequest>("Users"));  // once
    auto made = server_.ExecuteHostRequest(std::make_shared<CreateUserRequest>(
        name, name, "Password", password, false, std::nullopt, "Users", NullableStringList{std::string("Users")}));
    ASSERT_TRUE(made && made->Succeeded()) << name;
  }

  // A log-in of the account from 127.0.0.1 that answers its challenge right.
  bool LogsIn(const std::string& name, const std::string& password) {
    HostileClient client(Port(), server_.ServerCertificate().Sha256Thumbprint());
    auto proof = client.LogIn(name, password);
    return proof && proof->Code == ResultCode::Ok;
  }

  // An honest log-in from 127.0.0.1 and one request on the link.
  bool HonestLogInWorks() {
    HostileClient client(Port(), server_.ServerCertificate().Sha256Thumbprint());
    auto proof = client.LogIn(kLimitsAdmin, kLimitsAdminPassword);
    if (!proof || proof->Code != ResultCode::Ok) return false;
    auto info = client.Ask<GetServerInfoResult>(std::make_shared<GetServerInfoRequest>());
    return info && info->Succeeded();
  }

  TempFolder folder_;
  TavrinServer server_;
};

TEST_F(ServerConnectionLimitsTest, IdleSocketsOfOneAddressLeaveRoomForOthersAndAreLoggedOnce) {
  // 70 connections that never start TLS, from one address, every one at once.
  std::vector<int> idle;
  for (int i = 0; i < 70; ++i) idle.push_back(transporttest::ConnectTcp(Port(), "127.0.0.2"));
  EXPECT_TRUE(HonestLogInWorks()) << "another address still logs in";

  // The address had room for four; the others were closed at once, and told of in one line.
  int closedAtOnce = 0;
  for (int fd : idle) {
    pollfd peer{fd, POLLIN, 0};
    if (::poll(&peer, 1, 100) == 1) ++closedAtOnce;
  }
  EXPECT_GE(closedAtOnce, 60);
  EXPECT_LE(CountLogLinesHolding("refused 127.0.0.2:"), 1);
  // The four that were taken are ended by the handshake deadline.
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (int fd : idle) {
          pollfd peer{fd, POLLIN, 0};
          if (::poll(&peer, 1, 0) != 1) return false;
        }
        return true;
      },
      10s));
  for (int fd : idle) ::close(fd);
}

TEST_F(ServerConnectionLimitsTest, AChallengeNeverAnsweredEndsItsLinkAtItsDeadline) {
  HostileClient client(Port(), server_.ServerCertificate().Sha256Thumbprint());
  auto login = client.Hello(kLimitsAdmin);
  ASSERT_TRUE(login && login->PW);
  EXPECT_TRUE(client.Closed(10s));
  EXPECT_TRUE(HonestLogInWorks());
}

TEST_F(ServerConnectionLimitsTest, BeforeLogInOnlySmallFramesAreRead) {
  RawLink link;
  ASSERT_TRUE(link.Connect(Port()));
  Auth auth;
  auth.User = kLimitsAdmin;
  auth.ClientVersion = Version::Current();
  ASSERT_TRUE(link.SendRecord(auth));
  ASSERT_TRUE(std::dynamic_pointer_cast<LoginResult>(link.Receive()));
  // A challenge answer of a megabyte is not read: no answer comes, the link ends.
  link.SendRecord(LogInChallengeResponseRequest(std::string(1 << 20, 'A'), std::nullopt));
  EXPECT_FALSE(link.Receive());
  EXPECT_TRUE(HonestLogInWorks());
}

TEST_F(ServerConnectionLimitsTest, AFloodOfLargeFramesBeforeLogInKeepsMemoryBounded) {
  if (testsupport::kSanitizedMemory) GTEST_SKIP() << "a sanitizer's allocator decides the resident size here";
  ResetPeakResident();
  const std::int64_t before = PeakResidentBytes();
  std::vector<std::thread> attackers;
  for (int a = 0; a < 4; ++a) {
    for (int i = 0; i < 4; ++i) {
      attackers.emplace_back([&, a] {
        RawLink link;
        const std::string source = "127.0.0." + std::to_string(10 + a);
        if (!link.Connect(Port(), source.c_str())) return;
        Auth auth;
        auth.User = kLimitsAdmin;
        auth.ClientVersion = Version::Current();
        if (!link.SendRecord(auth) || !link.Receive()) return;
        // A frame announcing 64 MB, and 16 MB of it, as fast as the server takes it.
        const std::string chunk(1 << 20, 'x');
        link.Send(transporttest::FrameBytes(64 << 20, 0, ""));
        for (int k = 0; k < 16 && link.Send(chunk); ++k) {
        }
      });
    }
  }
  for (auto& attacker : attackers) attacker.join();
  EXPECT_LT(PeakResidentBytes() - before, std::int64_t{64} << 20);
  EXPECT_TRUE(HonestLogInWorks());
}

TEST_F(ServerConnectionLimitsTest, ACommandWhoseRecordsPassItsBudgetEndsItsLinkWithoutTheMemory) {
  RawLink link;
  ASSERT_TRUE(link.Connect(Port()));
  ASSERT_TRUE(link.LogIn(kLimitsAdmin, kLimitsAdminPassword));
  // A refresh with a million empty entries: 3 MB of text, hundreds of MB of records.
  std::string entries;
  entries.reserve(3 << 20);
  for (int i = 0; i < 1000000; ++i) entries += i == 0 ? "{}" : ",{}";
  ObjectWrapper envelope;
  envelope.ObjectType = *json::TypeRegistry::EnvelopeName(typeid(RefreshWorkspaceRequest));
  envelope.ObjectJson = R"({"RepositoryBranches":[)" + entries + "]}";
  const std::string payload = Utils::SerializeJson(envelope);
  ResetPeakResident();
  const std::int64_t before = PeakResidentBytes();
  ASSERT_TRUE(link.Send(transporttest::CommandFrame(payload)));
  EXPECT_FALSE(link.Receive());
  EXPECT_LT(PeakResidentBytes() - before, std::int64_t{64} << 20);
  EXPECT_TRUE(HonestLogInWorks());
}

TEST_F(ServerConnectionLimitsTest, AFrameWhoseBytesStopArrivingEndsItsLink) {
  RawLink link;
  ASSERT_TRUE(link.Connect(Port()));
  ASSERT_TRUE(link.LogIn(kLimitsAdmin, kLimitsAdminPassword));
  ASSERT_TRUE(link.Send(transporttest::FrameBytes(100, 0, "{")));
  // One byte every half second: the frame is not whole within its deadline.
  const auto start = std::chrono::steady_clock::now();
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() - start < 20s) {
    std::this_thread::sleep_for(500ms);
    ended = !link.Send(" ");
  }
  EXPECT_TRUE(ended || link.PeerClosed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(ServerConnectionLimitsTest, IdleLoggedInLinksHoldNoThreadOfTheirOwn) {
  constexpr int kLinks = 120;
  const std::size_t threadsBefore = ThreadCount();
  std::vector<std::unique_ptr<RawLink>> links;
  for (int i = 0; i < kLinks; ++i) {
    auto link = std::make_unique<RawLink>();
    ASSERT_TRUE(link->Connect(Port()));
    ASSERT_TRUE(link->LogIn(kLimitsAdmin, kLimitsAdminPassword)) << i;
    links.push_back(std::move(link));
  }
  EXPECT_LT(ThreadCount(), threadsBefore + 24) << "idle links are served by the reactor";
  // Every one of them is still served.
  for (auto& link : links) {
    ASSERT_TRUE(link->SendRecord(GetServerInfoRequest()));
    auto info = std::dynamic_pointer_cast<GetServerInfoResult>(link->Receive());
    ASSERT_TRUE(info && info->Succeeded());
  }
}

// Sockets that never start TLS keep their places until displaced: the room, once full, stays
// full however slowly the machine serves the flood.
class FullRoomTest : public ServerConnectionLimitsTest {
 protected:
  void Adjust(ServerLimits& limits) override {
    limits.TlsHandshakeTimeout = 10min;
    limits.PressuredTlsHandshakeTimeout = 10min;
  }
};

TEST_F(FullRoomTest, AFullRoomOfLinksSettingUpStillLetsAPromptClientIn) {
  // Eight addresses take every place of the room (4 each of 32) and go on opening sockets that
  // never start TLS, 50 a second.
  SetUpFlood flood(Port(), 8, 20ms);
  // The sockets come to the listener in turn from one address after another, so the first one
  // refused (the fifth of an address) comes after the room was full.
  ASSERT_TRUE(WaitUntil([&] { return flood.Closed() >= 1; }, 60s));
  // A client that completes its handshake and log-in promptly takes the place of an idle socket.
  int in = 0;
  for (int i = 0; i < 10; ++i) in += HonestLogInWorks() ? 1 : 0;
  EXPECT_EQ(in, 10);
  EXPECT_GE(CountLogLinesHolding("was ended to make room for"), 1);
}

TEST_F(ServerConnectionLimitsTest, ChallengesFetchedAndNeverAnsweredElsewhereKeepNoAccountOut) {
  CreateUser("carol", "Carol.Pass-1");
  // From 127.0.0.2, two links at a time fetch the challenges of carol and of the administrator
  // and never answer them.
  std::atomic<bool> stop{false};
  std::atomic<int> fetched{0};
  std::vector<std::thread> attackers;
  for (const char* victim : {"carol", kLimitsAdmin}) {
    attackers.emplace_back([&, victim] {
      while (!stop.load()) {
        RawLink link;
        if (!link.Connect(Port(), "127.0.0.2")) continue;
        Auth auth;
        auth.User = victim;
        auth.ClientVersion = Version::Current();
        if (!link.SendRecord(auth)) continue;
        if (std::dynamic_pointer_cast<LoginResult>(link.Receive())) fetched.fetch_add(1);
        link.PeerClosed();  // until the server ends the link at its log-in deadline
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return fetched.load() >= 4; }, 30s));
  int carol = 0;
  int admin = 0;
  for (int i = 0; i < 10; ++i) {
    carol += LogsIn("carol", "Carol.Pass-1") ? 1 : 0;
    admin += LogsIn(kLimitsAdmin, kLimitsAdminPassword) ? 1 : 0;
  }
  stop = true;
  for (auto& attacker : attackers) attacker.join();
  EXPECT_EQ(carol, 10);
  EXPECT_EQ(admin, 10);
  // The unanswered challenges count against the address that fetched them.
  EXPECT_GT(server_.LoginDelayForAddress("127.0.0.2").count(), 0);
  EXPECT_EQ(server_.LoginDelayForAddress("127.0.0.1").count(), 0);
}

TEST_F(ServerConnectionLimitsTest, ClosedLinksGiveTheirMemoryBack) {
  if (testsupport::kSanitizedMemory) GTEST_SKIP() << "a sanitizer's allocator keeps freed memory for a while";
  constexpr int kLinks = 200;
  const std::int64_t before = ResidentBytes();
  std::vector<std::unique_ptr<RawLink>> links;
  for (int i = 0; i < kLinks; ++i) {
    auto link = std::make_unique<RawLink>();
    ASSERT_TRUE(link->Connect(Port()));
    ASSERT_TRUE(link->LogIn(kLimitsAdmin, kLimitsAdminPassword)) << i;
    links.push_back(std::move(link));
  }
  const std::int64_t loaded = ResidentBytes();
  ASSERT_GT(loaded, before);
  links.clear();
  EXPECT_TRUE(WaitUntil([&] { return server_.ClientLinksOfUser(kLimitsAdmin) == 0; }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return ResidentBytes() < before + (loaded - before) / 2; }, 10s))
      << "before " << before << ", with the links " << loaded << ", after " << ResidentBytes();
}

TEST(ServerLimitsTest, TheDefaultFrameDeadlineHoldsACommandOfTheLargestSizeForMinutesAtMost) {
  const ServerLimits limits;
  const auto longest =
      limits.FrameTimeout + std::chrono::seconds(std::int64_t{limits.MaxCommandFrameSize} / limits.FrameMinimumRate);
  EXPECT_LE(longest, 10min);
  // While a frame of a few hundred kilobytes, as a large submission sends, may take the whole
  // time-out of a slow link.
  EXPECT_LE(limits.FrameMinimumRate, 1 << 20);
}

// The logged-in links of one account and of one address are capped, and the last links of the
// server are kept for administrators.
class ClientLinkCapsTest : public ServerConnectionLimitsTest {
 protected:
  void Adjust(ServerLimits& limits) override {
    limits.MaxClientConnections = 12;
    limits.AdministratorConnections = 4;
    limits.MaxClientConnectionsPerAccount = 4;
    limits.MaxClientConnectionsPerAddress = 6;
  }
};

TEST_F(ClientLinkCapsTest, OneAccountOrAddressCannotTakeTheRoomOfEveryoneElse) {
  for (const char* name : {"bobby", "carol", "davey"}) CreateUser(name, std::string(name) + "-Pass.1");
  std::vector<std::unique_ptr<RawLink>> held;
  // "" when the link logged in (it is kept), else why it did not.
  auto logIn = [&](const std::string& name, const char* source) -> std::string {
    auto link = std::make_unique<RawLink>();
    if (!link->Connect(Port(), source)) return "refused at connect";
    auto proof = link->LogInResult(name, name == kLimitsAdmin ? std::string(kLimitsAdminPassword) : name + "-Pass.1");
    if (!proof) return "no answer";
    if (proof->Code != ResultCode::Ok) return proof->Msg.value_or(ResultCodeName(proof->Code));
    held.push_back(std::move(link));
    return "";
  };
  struct Step {
    const char* Name;
    const char* Source;
    int Times;
    const char* Outcome;  // "" logged in, else a part of the refusal
  };
  const Step steps[] = {
      {"bobby", "127.0.0.3", 4, ""},
      {"bobby", "127.0.0.3", 1, "The account holds its most connections (4)."},
      {"bobby", "127.0.0.4", 1, "The account holds its most connections (4)."},
      {"carol", "127.0.0.3", 2, ""},
      {"carol", "127.0.0.3", 1, "The address 127.0.0.3 holds its most connections (6)."},
      {"carol", "127.0.0.1", 1, ""},
      {"davey", "127.0.0.5", 1, ""},
      // Eight links of users: the rest is the administrators'.
      {"davey", "127.0.0.5", 1, "The server holds its most connections."},
      {kLimitsAdmin, "127.0.0.3", 4, ""},
      {kLimitsAdmin, "127.0.0.6", 1, "refused at connect"},
  };
  for (const Step& step : steps) {
    for (int i = 0; i < step.Times; ++i) {
      SCOPED_TRACE(std::string(step.Name) + " from " + step.Source + " #" + std::to_string(i + 1));
      EXPECT_EQ(logIn(step.Name, step.Source), step.Outcome);
    }
  }
  EXPECT_EQ(server_.ClientLinksOfUser("bobby"), 4);
  EXPECT_EQ(server_.ClientLinksOfAddress("127.0.0.3"), 6) << "administrators are not counted by address";

  // Links that close give their places back.
  held.erase(held.begin(), held.begin() + 4);
  ASSERT_TRUE(WaitUntil([&] { return server_.ClientLinksOfUser("bobby") == 0; }, 10s));
  EXPECT_EQ(logIn("bobby", "127.0.0.4"), "");
}

}  // namespace
}  // namespace tavrin::testing
