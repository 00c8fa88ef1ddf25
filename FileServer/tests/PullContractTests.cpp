// The pull protocol against a real listener: depot files served block by block over real TLS links.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>

#include "Common/Json/JsonUtils.h"
#include "Common/base/TransportRecords.h"
#include "Common/files/UtilsPaths.h"
#include "Common/tests/FileStreamTestSupport.h"
#include "Common/tests/TransportTestSupport.h"
#include "FileServer/tests/FileServerTestSupport.h"
#include "FileServer/tests/PullTestClient.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FilePullTest : public FileServerHostFixture {
 protected:
  FilePullContracts& Pull() { return host_->PullContracts(); }

  // Writes a depot file with patterned bytes and registers it; its depot identifier.
  std::uint64_t AddDepotFile(const std::string& depotPath, std::uint64_t seed, std::size_t size) {
    WritePatternFile(root_ + depotPath, seed, size);
    host_->Depot().RegisterFileRevision(depotPath);
    return FileServerDepot::DepotId(depotPath);
  }

  std::shared_ptr<FileServerPullContractRequest> Contract(std::uint64_t id, std::vector<std::uint64_t> files,
                                                          const PullTestClient& client) {
    auto contract = std::make_shared<FileServerPullContractRequest>();
    contract->Id = id;
    contract->Username = "alice";
    contract->ServerName = "srv";
    contract->Repository = "repo";
    contract->Branch = "main";
    contract->Files = std::move(files);
    contract->ClientCertificateSha256Thumbprint = client.Certificate().Sha256Thumbprint();
    return contract;
  }

  bool Connect(PullTestClient& client, std::uint64_t id) {
    return client.Connect("127.0.0.1", host_->Port(), certificate_.Sha256Thumbprint(), id, "alice");
  }
};

TEST_F(FilePullTest, ThreeSmallFilesComeInOneBlockAndTheSessionEndsWithIt) {
  const std::vector<std::string> paths = {"srv/repos/repo/main/a.txt,1", "srv/repos/repo/main/src/b.txt,2",
                                          "srv/repos/repo/main/c.bin,1"};
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < paths.size(); ++i) ids.push_back(AddDepotFile(paths[i], i + 1, 100 + 1000 * i));
  PullTestClient client;
  ASSERT_TRUE(Pull().RegisterContract(Contract(7001, ids, client)).Succeeded());
  ASSERT_TRUE(Connect(client, 7001));

  PullTestClient::Answer answer = client.Next(7001);
  ASSERT_TRUE(answer.Result);
  ASSERT_EQ(answer.Result->Code, ResultCode::Ok);
  EXPECT_TRUE(answer.Result->EndSession);
  ASSERT_EQ(answer.Result->Segments->size(), 3u);
  std::string expected;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto& segment = *(*answer.Result->Segments)[i];
    EXPECT_EQ(segment.F, paths[i]);
    EXPECT_EQ(segment.I, 1);
    EXPECT_EQ(segment.C, 1);
    expected += ReadBytes(root_ + paths[i]);
  }
  EXPECT_EQ(std::string(answer.Data.begin(), answer.Data.end()), expected);
  EXPECT_FALSE(Pull().IsRegistered(7001)) << "the last block ends the contract";

  answer = client.Next(7001);
  ASSERT_TRUE(answer.Result);
  EXPECT_EQ(answer.Result->Code, ResultCode::InvalidPullSessionId);
  EXPECT_TRUE(answer.Result->Segments && answer.Result->Segments->empty());
}

TEST_F(FilePullTest, ALargeFileComesInBlocksGrowingToTheBlockSizeAndArrivesWhole) {
  const std::string path = "srv/repos/repo/main/big.bin,4";
  const std::int64_t size = 25 * 1024 * 1024 + 17;
  const std::uint64_t id = AddDepotFile(path, 42, static_cast<std::size_t>(size));
  // 256 KiB, twice as much in each block after it up to 10 MiB, and the rest in the last.
  std::vector<std::int64_t> pieces;
  std::int64_t left = size;
  for (std::int64_t capacity = FilePullContracts::kFirstBlockSize; left > 0;
       capacity = std::min(capacity * 2, FilePullContracts::kBlockSize)) {
    pieces.push_back(std::min(capacity, left));
    left -= pieces.back();
  }
  ASSERT_EQ(pieces.size(), 7u);
  PullTestClient client;
  ASSERT_TRUE(Pull().RegisterContract(Contract(7002, {id}, client)).Succeeded());
  ASSERT_TRUE(Connect(client, 7002));
  std::string received;
  for (std::size_t index = 1; index <= pieces.size(); ++index) {
    SCOPED_TRACE(index);
    PullTestClient::Answer answer = client.Next(7002);
    ASSERT_TRUE(answer.Result);
    ASSERT_EQ(answer.Result->Code, ResultCode::Ok);
    ASSERT_EQ(answer.Result->Segments->size(), 1u);
    const auto& segment = *(*answer.Result->Segments)[0];
    EXPECT_EQ(segment.I, static_cast<std::int32_t>(index));
    EXPECT_EQ(segment.C, static_cast<std::int32_t>(pieces.size()));
    EXPECT_EQ(segment.DP, 0);
    EXPECT_EQ(segment.DS, pieces[index - 1]);
    EXPECT_EQ(static_cast<std::int64_t>(answer.Data.size()), pieces[index - 1]);
    EXPECT_EQ(answer.Result->EndSession, index == pieces.size());
    received.append(answer.Data.begin(), answer.Data.end());
  }
  EXPECT_EQ(received, ReadBytes(root_ + path));

  // The same file again, written by the client into a folder of its own.
  PullTestClient second;
  ASSERT_TRUE(Pull().RegisterContract(Contract(7004, {id}, second)).Succeeded());
  ASSERT_TRUE(Connect(second, 7004));
  const std::string local = folder_.Path() + "/local/";
  ASSERT_EQ(second.PullAll(7004, local), ResultCode::Ok);
  EXPECT_EQ(ReadBytes(local + path), ReadBytes(root_ + path));
}

TEST_F(FilePullTest, RegistrationIsRefusedWithTheReasonAndLeavesNothing) {
  const std::uint64_t present = AddDepotFile("srv/repos/repo/main/a.txt,1", 1, 10);
  // In the index, but gone from the disk.
  const std::uint64_t gone = AddDepotFile("srv/repos/repo/main/gone.txt,1", 2, 10);
  fs::remove(root_ + "srv/repos/repo/main/gone.txt,1");
  const std::uint64_t goneLater = AddDepotFile("srv/repos/repo/main/z/later.txt,1", 3, 10);
  fs::remove(root_ + "srv/repos/repo/main/z/later.txt,1");
  // Many files over several folders, the first gone one after several hundred present ones and
  // another gone one after it: the first in the contract's order is named.
  std::vector<std::uint64_t> many;
  for (int i = 0; i < 700; ++i) {
    if (i == 450) many.push_back(gone);
    if (i == 650) many.push_back(goneLater);
    many.push_back(
        AddDepotFile("srv/repos/repo/main/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ",1", 10 + i, 3));
  }
  // Files the depot does not hold, in runs after files that are not on disk: the first of them is
  // named, whatever lies on disk before it.
  std::vector<std::uint64_t> unknownLater(many);
  unknownLater.push_back(12345);
  std::vector<std::uint64_t> unknownTwice(unknownLater);
  unknownTwice.insert(unknownTwice.begin() + 300, 777);
  PullTestClient client;
  struct Case {
    const char* Name;
    std::optional<std::vector<std::uint64_t>> Files;
    std::string Message;
  };
  const Case cases[] = {
      {"no file list", std::nullopt, "The file server pull contract contains no file list."},
      {"not in the depot", std::vector<std::uint64_t>{present, 12345},
       "File FUID '12345' is not available on this file server."},
      {"not on disk", std::vector<std::uint64_t>{present, gone},
       "File '" + root_ + "srv/repos/repo/main/gone.txt,1' is not available on disk."},
      {"the first of many not on disk", many,
       "File '" + root_ + "srv/repos/repo/main/gone.txt,1' is not available on disk."},
      {"a later one not on disk", std::vector<std::uint64_t>(many.begin() + 460, many.end()),
       "File '" + root_ + "srv/repos/repo/main/z/later.txt,1' is not available on disk."},
      {"not in the depot after many, some not on disk", unknownLater,
       "File FUID '12345' is not available on this file server."},
      {"the first of two not in the depot", unknownTwice, "File FUID '777' is not available on this file server."},
  };
  for (const Case& c : cases) {
    auto contract = Contract(7100, {}, client);
    contract->Files = c.Files;
    const TavrinResult result = Pull().RegisterContract(contract);
    EXPECT_EQ(result.Code, ResultCode::FileServerNotAvailable) << c.Name;
    EXPECT_EQ(result.Msg.value_or(""), c.Message) << c.Name;
    EXPECT_FALSE(Pull().IsRegistered(7100)) << c.Name;
  }
  EXPECT_EQ(Pull().RegisterContract(nullptr).Code, ResultCode::Failed);
}

TEST_F(FilePullTest, LinksOfUnknownSessionsOrOtherCertificatesAreRefused) {
  const std::uint64_t id = AddDepotFile("srv/repos/repo/main/a.txt,1", 1, 10);
  PullTestClient owner;
  ASSERT_TRUE(Pull().RegisterContract(Contract(7200, {id}, owner)).Succeeded());

  PullTestClient stranger;  // a certificate of its own
  ASSERT_TRUE(Connect(stranger, 7200));
  EXPECT_TRUE(stranger.WaitUntilClosed());
  PullTestClient unknown(owner.Certificate());
  ASSERT_TRUE(Connect(unknown, 7999));
  EXPECT_TRUE(unknown.WaitUntilClosed());
  EXPECT_TRUE(Pull().IsRegistered(7200));
}

TEST_F(FilePullTest, IdleAndTerminatedContractsEndAtTheExpiryPass) {
  const std::uint64_t id = AddDepotFile("srv/repos/repo/main/big.bin,1", 5, 12 * 1024 * 1024);
  PullTestClient client;
  ASSERT_TRUE(Pull().RegisterContract(Contract(7300, {id}, client)).Succeeded());
  ASSERT_TRUE(Pull().RegisterContract(Contract(7301, {id}, client)).Succeeded());
  ASSERT_TRUE(Connect(client, 7300));

  // A Terminate before the first block is served like a request for it.
  PullTestClient::Answer first = client.Next(7300, true);
  ASSERT_TRUE(first.Result);
  ASSERT_EQ(first.Result->Code, ResultCode::Ok);
  EXPECT_FALSE(first.Result->EndSession);
  PullTestClient::Answer stop = client.Next(7300, true);
  ASSERT_TRUE(stop.Result);
  EXPECT_EQ(stop.Result->Code, ResultCode::Failed);
  Pull().ExpireContracts();
  EXPECT_FALSE(Pull().IsRegistered(7300));
  EXPECT_TRUE(Pull().IsRegistered(7301)) << "a contract with recent activity stays";

  Pull().SetLimits(0s, FilePullContracts::kSendLimit);
  Pull().ExpireContracts();
  EXPECT_EQ(Pull().ContractCount(), 0u);
  PullTestClient::Answer late = client.Next(7301);
  ASSERT_TRUE(late.Result);
  EXPECT_EQ(late.Result->Code, ResultCode::InvalidPullSessionId);
}

TEST_F(FilePullTest, AFileServerBehindTheRequiredChangeListAsksTheClientToWait) {
  const std::uint64_t id = AddDepotFile("srv/repos/repo/main/a.txt,1", 1, 100);
  std::atomic<bool> behind{true};
  Pull().SetWaitCheck([&](const FileServerPullContractRequest& contract) -> std::optional<float> {
    if (contract.RequiredCLID == 42 && behind) return 0.25f;
    return std::nullopt;
  });
  PullTestClient client;
  auto contract = Contract(7500, {id}, client);
  contract->RequiredCLID = 42;
  ASSERT_TRUE(Pull().RegisterContract(contract).Succeeded());
  ASSERT_TRUE(Connect(client, 7500));

  PullTestClient::Answer wait = client.Next(7500);
  ASSERT_TRUE(wait.Result);
  EXPECT_EQ(wait.Result->Code, ResultCode::FileTransferWaitForFS);
  EXPECT_FLOAT_EQ(wait.Result->WaitForFSProgress, 0.25f);
  EXPECT_TRUE(wait.Data.empty());
  // Once caught up, the same session answers with the data (no raw frame came with the wait).
  behind = false;
  PullTestClient::Answer data = client.Next(7500);
  ASSERT_TRUE(data.Result);
  ASSERT_EQ(data.Result->Code, ResultCode::Ok);
  EXPECT_TRUE(data.Result->EndSession);
  EXPECT_EQ(std::string(data.Data.begin(), data.Data.end()), ReadBytes(root_ + "srv/repos/repo/main/a.txt,1"));
}

TEST_F(FilePullTest, AFewContractsReadAheadFromTheirRegistrationAndServeTheSameBlocks) {
  const std::string path = "srv/repos/repo/main/big.bin,1";
  const std::uint64_t big = AddDepotFile(path, 9, 25 * 1024 * 1024 + 5);  // seven blocks
  const std::string whole = ReadBytes(root_ + path);
  // A file server that must first catch up reads nothing ahead for that contract.
  Pull().SetWaitCheck([](const FileServerPullContractRequest& contract) -> std::optional<float> {
    if (contract.RequiredCLID == 42) return 0.5f;
    return std::nullopt;
  });
  std::map<std::uint64_t, std::unique_ptr<PullTestClient>> clients;
  auto registered = [&](std::uint64_t id, std::uint64_t requiredChangeList) {
    auto& client = clients[id];
    client = std::make_unique<PullTestClient>();
    auto contract = Contract(id, {big}, *client);
    contract->RequiredCLID = requiredChangeList;
    return Pull().RegisterContract(contract).Succeeded() && Connect(*client, id);
  };
  ASSERT_TRUE(registered(7600, 42));
  EXPECT_EQ(Pull().ReadingEarly(), 0u);

  // Only so many contracts read before their client asks: the others start on the first request.
  const std::uint64_t first = 7601, count = FilePullContracts::kEarlyReaders + 2;
  for (std::uint64_t id = first; id < first + count; ++id) ASSERT_TRUE(registered(id, 0));
  EXPECT_EQ(Pull().ReadingEarly(), FilePullContracts::kEarlyReaders);
  // Once one's client came, another may read early in its place.
  std::string received;
  PullTestClient::Answer answer = clients[first]->Next(first);
  ASSERT_TRUE(answer.Result);
  ASSERT_EQ(answer.Result->Code, ResultCode::Ok);
  received.append(answer.Data.begin(), answer.Data.end());
  EXPECT_EQ(Pull().ReadingEarly(), FilePullContracts::kEarlyReaders - 1);
  ASSERT_TRUE(registered(7699, 0));
  EXPECT_EQ(Pull().ReadingEarly(), FilePullContracts::kEarlyReaders);

  // Read early or not, every contract serves the same blocks, the rest of the first one too.
  while (!answer.Result->EndSession) {
    answer = clients[first]->Next(first);
    ASSERT_TRUE(answer.Result);
    ASSERT_EQ(answer.Result->Code, ResultCode::Ok);
    received.append(answer.Data.begin(), answer.Data.end());
  }
  EXPECT_EQ(received, whole);
  for (auto& [id, client] : clients) {
    if (id == first || id == 7600) continue;
    const std::string local = folder_.Path() + "/local" + std::to_string(id) + "/";
    ASSERT_EQ(client->PullAll(id, local), ResultCode::Ok) << id;
    EXPECT_EQ(ReadBytes(local + path), whole) << id;
  }
  EXPECT_EQ(Pull().ReadingEarly(), 0u);
  EXPECT_EQ(clients[7600]->Next(7600).Result->Code, ResultCode::FileTransferWaitForFS);
}

TEST_F(FilePullTest, AClientThatStopsReadingIsCutOffAndHoldsNoThread) {
  const std::uint64_t id = AddDepotFile("srv/repos/repo/main/big.bin,1", 6, 64 * 1024 * 1024);
  const std::uint64_t small = AddDepotFile("srv/repos/repo/main/small.txt,1", 7, 1000);
  const X509Certificate certificate = Crypto::GenerateSelfSignedCertificate();
  {
    PullTestClient holder(certificate);
    ASSERT_TRUE(Pull().RegisterContract(Contract(7400, {id}, holder)).Succeeded());
  }
  // A raw peer asks for every block at once and never reads an answer.
  transporttest::RawTlsClient raw;
  ASSERT_TRUE(raw.Connect(host_->Port(), certificate));
  auto frame = [](const json::Record& record) {
    return transporttest::CommandFrame(Utils::SerializeJson(ObjectWrapper::Wrap(record)));
  };
  FileServerAuthPull auth;
  auth.User = "alice";
  auth.Token = "pull";
  auth.ClientVersion = Version::Current();
  auth.ContractId = 7400;
  ASSERT_TRUE(raw.Send(frame(auth)));
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(raw.Send(frame(PullFileTransferBlockRequest(7400, false))));

  // Answers that cannot leave in time end the link, which frees the thread that was sending.
  Pull().SetLimits(FilePullContracts::kIdleLimit, 0s);
  ASSERT_TRUE(transporttest::WaitUntil(
      [&] {
        Pull().ExpireContracts();
        return Pull().StalledLinksClosed() > 0 && Pull().SendsInProgress() == 0;
      },
      60s));
  // The contract then goes with the idle pass, its read-ahead with it.
  Pull().SetLimits(0s, FilePullContracts::kSendLimit);
  Pull().ExpireContracts();
  EXPECT_FALSE(Pull().IsRegistered(7400));

  // Other clients are served as before.
  PullTestClient client;
  ASSERT_TRUE(Pull().RegisterContract(Contract(7401, {small}, client)).Succeeded());
  ASSERT_TRUE(Connect(client, 7401));
  const std::string local = folder_.Path() + "/local/";
  ASSERT_EQ(client.PullAll(7401, local), ResultCode::Ok);
  EXPECT_EQ(ReadBytes(local + "srv/repos/repo/main/small.txt,1"), ReadBytes(root_ + "srv/repos/repo/main/small.txt,1"));
}

// A request whose block is long in coming keeps its contract: the expiry pass neither ends it nor
// waits for its splitter, and the idle time counts from the answer. The depot file is swapped for
// a pipe after the registration, so that the splitter's open waits until the test writes to it.
TEST_F(FilePullTest, AContractWhoseRequestIsServedDoesNotExpire) {
  const std::string path = "srv/repos/repo/main/slow.bin,1";
  const std::uint64_t id = AddDepotFile(path, 3, 1000);
  std::atomic<bool> behind{true};  // nothing is read ahead at the registration
  Pull().SetWaitCheck([&](const FileServerPullContractRequest&) -> std::optional<float> {
    if (behind) return 0.5f;
    return std::nullopt;
  });
  PullTestClient client;
  ASSERT_TRUE(Pull().RegisterContract(Contract(7700, {id}, client)).Succeeded());
  ASSERT_TRUE(Connect(client, 7700));
  ASSERT_TRUE(fs::remove(root_ + path));
  ASSERT_EQ(::mkfifo((root_ + path).c_str(), 0600), 0);
  behind = false;

  auto answer = std::async(std::launch::async, [&] { return client.Next(7700); });
  ASSERT_TRUE(transporttest::WaitUntil([&] { return Pull().RequestsBeingServed() == 1; }, 20s));
  Pull().SetLimits(0s, FilePullContracts::kSendLimit);
  auto expiry = std::async(std::launch::async, [&] { Pull().ExpireContracts(); });
  EXPECT_EQ(expiry.wait_for(20s), std::future_status::ready) << "the expiry pass waits for the served request";
  EXPECT_TRUE(Pull().IsRegistered(7700));

  // The pipe opens; the splitter refuses what is not a regular file, and the answer says so.
  const int writer = ::open((root_ + path).c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  ::close(writer);
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  PullTestClient::Answer failed = answer.get();
  ASSERT_TRUE(failed.Result);
  EXPECT_EQ(failed.Result->Code, ResultCode::Failed);
  EXPECT_EQ(Pull().RequestsBeingServed(), 0u);
  // Idle from the answer on, the contract goes at the next pass.
  expiry.wait();
  Pull().ExpireContracts();
  EXPECT_FALSE(Pull().IsRegistered(7700));
}

}  // namespace
}  // namespace tavrin::testing
