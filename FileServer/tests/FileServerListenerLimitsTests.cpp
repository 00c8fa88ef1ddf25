// What a file server's listener holds against peers that connect and never finish: the same
// limits and deadlines as the server's, set small here so that the tests run quickly. Attackers
// connect from loopback addresses of their own (127.0.0.x), the honest client from 127.0.0.1.
#include <poll.h>
#include <unistd.h>

#include <vector>

#include "Common/tests/FileStreamTestSupport.h"
#include "Common/tests/TransportTestSupport.h"
#include "FileServer/tests/FileServerTestSupport.h"
#include "FileServer/tests/PullTestClient.h"
#include "Server/tests/HostileClient.h"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;
using transporttest::WaitUntil;

class FileServerListenerLimitsTest : public FileServerHostFixture {
 protected:
  void Adjust(FileServerLimits& limits) override {
    limits.MaxPendingLinks = 16;
    limits.MaxPendingLinksPerAddress = 4;
    limits.TlsHandshakeTimeout = 2s;
    limits.PressuredTlsHandshakeTimeout = 1s;
    limits.FirstRecordTimeout = 2s;
  }

  // A push of one small file under a new contract, then a pull of it back, from 127.0.0.1.
  bool TransferWorks(std::uint64_t id) {
    const std::string local = folder_.Path() + "/local/";
    const std::string name = "f" + std::to_string(id) + ".txt";
    WriteBytes(local + name, PatternBytes(id, 3000));
    PushTestClient pusher(clientCertificate_);
    if (!host_->PushContracts().RegisterContract(Contract(id, {MakeFile("/" + name, 1, 3000)}, pusher)).Succeeded())
      return false;
    if (!Connect(pusher, id) || pusher.PushFiles(id, local, {{name, "/" + name, 1}}) != ResultCode::Ok) return false;

    const std::string depotPath = "srv/repos/repo/main/" + name + ",1";
    PullTestClient puller(clientCertificate_);
    if (!host_->PullContracts().RegisterContract(PullContract(id + 1, depotPath, puller)).Succeeded()) return false;
    if (!puller.Connect("127.0.0.1", host_->Port(), certificate_.Sha256Thumbprint(), id + 1, "alice")) return false;
    PullTestClient::Answer answer = puller.Next(id + 1);
    return answer.Result && answer.Result->Code == ResultCode::Ok &&
           std::string(answer.Data.begin(), answer.Data.end()) == ReadBytes(local + name);
  }

  std::shared_ptr<FileServerPullContractRequest> PullContract(std::uint64_t id, const std::string& depotPath,
                                                              const PullTestClient& client) {
    auto contract = std::make_shared<FileServerPullContractRequest>();
    contract->Id = id;
    contract->Username = "alice";
    contract->ServerName = "srv";
    contract->Repository = "repo";
    contract->Branch = "main";
    contract->Files = std::vector<std::uint64_t>{FileServerDepot::DepotId(depotPath)};
    contract->ClientCertificateSha256Thumbprint = client.Certificate().Sha256Thumbprint();
    return contract;
  }

  // One certificate for every client: making a key for each would take most of the time.
  const X509Certificate clientCertificate_ = Crypto::GenerateSelfSignedCertificate();
};

TEST_F(FileServerListenerLimitsTest, IdleSocketsOrAFullRoomOfLinksSettingUpStopNoTransfer) {
  // 70 sockets of one address that never start TLS: it has room for four, the rest are closed at once.
  std::vector<int> idle;
  for (int i = 0; i < 70; ++i) idle.push_back(transporttest::ConnectTcp(host_->Port(), "127.0.0.2"));
  int closedAtOnce = 0;
  for (int fd : idle) {
    pollfd peer{fd, POLLIN, 0};
    if (::poll(&peer, 1, 200) == 1) ++closedAtOnce;
  }
  EXPECT_GE(closedAtOnce, 60);
  EXPECT_TRUE(TransferWorks(1000));

  // Eight addresses keep every place of the room taken and go on opening such sockets, 50 a
  // second: a client that sets up promptly takes the place of one of them.
  SetUpFlood flood(host_->Port(), 8, 20ms);
  ASSERT_TRUE(WaitUntil([&] { return flood.Opened() >= 64; }, 20s));
  int done = 0;
  for (std::uint64_t id = 2000; id < 2020; id += 2) done += TransferWorks(id) ? 1 : 0;
  EXPECT_EQ(done, 10);
  EXPECT_GT(host_->Listener()->DisplacedLinks(), 0);
  for (int fd : idle) ::close(fd);
}

TEST_F(FileServerListenerLimitsTest, LinksTransferringUnderAContractAreNotCountedAsSettingUp) {
  // More links than the room of links setting up, each past its set-up with a contract.
  const std::string depotPath = "srv/repos/repo/main/held.bin,1";
  WritePatternFile(root_ + depotPath, 5, 1000);
  host_->Depot().RegisterFileRevision(depotPath);
  std::vector<std::unique_ptr<PullTestClient>> held;
  for (std::uint64_t id = 3000; id < 3020; ++id) {
    auto client = std::make_unique<PullTestClient>(clientCertificate_);
    ASSERT_TRUE(host_->PullContracts().RegisterContract(PullContract(id, depotPath, *client)).Succeeded());
    ASSERT_TRUE(client->Connect("127.0.0.1", host_->Port(), certificate_.Sha256Thumbprint(), id, "alice")) << id;
    held.push_back(std::move(client));
  }
  ASSERT_TRUE(WaitUntil([&] { return host_->Listener()->PendingLinks() == 0; }, 10s));
  EXPECT_TRUE(TransferWorks(4000));
  for (const auto& client : held) EXPECT_FALSE(client->Link()->Terminated());
  // And each of them is still served.
  PullTestClient::Answer answer = held.back()->Next(3019);
  ASSERT_TRUE(answer.Result);
  EXPECT_EQ(answer.Result->Code, ResultCode::Ok);
}

}  // namespace
}  // namespace tavrin::testing
