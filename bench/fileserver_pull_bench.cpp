// A pull from a file server against `cp -r` of the same tree on the same disk: 10,000 files of
// 4 KiB and one 256 MiB file of random content held in a file server's depot, pulled under one
// contract over a real TLS link into an empty folder, and copied by cp -r.
//
//   fileserver_pull_bench [large MiB = 256] [small files = 10000] [rounds = 3] [work folder = $TMPDIR or /tmp]
//
// Each round syncs, pulls into a fresh folder, syncs, then copies the depot with cp -r into a
// fresh folder. The ratio of a round is the pull's time divided by cp -r's; min / median / max
// are printed last, beside the limit kLimit.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Common/base/LogManager.h"
#include "Common/crypto/Crypto.h"
#include "FileServer/FileServerHost.h"
#include "TavrinSCM/RegisterJsonTypes.h"
#include "TestSupport/PullTestClient.h"
#include "bench/BenchSupport.h"

using namespace tavrin;
using tavrin::bench::Seconds;
using tavrin::bench::Spawn;
using tavrin::bench::WriteRandomFile;
namespace fs = std::filesystem;

namespace {

// A pull reads every file through the splitter, sends it over TLS in 10 MiB blocks and the client
// writes it back out; cp -r only copies. The pull should stay within this factor of the plain copy.
constexpr double kLimit = 4.0;

}  // namespace

int main(int argc, char** argv) {
  const std::size_t largeMiB = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int smallFiles = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const char* tmp = std::getenv("TMPDIR");
  const std::string work = (argc > 4 ? std::string(argv[4]) : std::string(tmp ? tmp : "/tmp")) +
                           "/fileserver-pull-bench-" + std::to_string(::getpid());

  LogManager::Configure(work + "/bench.log", false);
  RegisterAllJsonTypes();
  // The depot as a finished push leaves it.
  const std::string root = work + "/fs/";
  const std::string depot = "srv/repos/repo/main";
  std::mt19937_64 random(42);
  std::vector<std::string> depotPaths;
  auto add = [&](const std::string& name, std::size_t size) {
    depotPaths.push_back(depot + "/" + name + ",1");
    WriteRandomFile(root + depotPaths.back(), size, random);
  };
  for (int i = 0; i < smallFiles; ++i) add("d" + std::to_string(i / 500) + "/f" + std::to_string(i) + ".bin", 4096);
  add("large.bin", largeMiB * 1024 * 1024);
  std::printf("depot: %d files of 4 KiB and one of %zu MiB in %s\n", smallFiles, largeMiB, (root + depot).c_str());

  const X509Certificate serverCertificate = Crypto::GenerateSelfSignedCertificate();
  FileServerHost::Params params;
  params.RootFolder = root;
  params.BindAddress = "127.0.0.1";
  params.Certificate = serverCertificate;
  params.Reporter = [](std::shared_ptr<const TavrinRequest>) { return TavrinResult(ResultCode::Ok); };
  FileServerHost host(LogManager::GetLogger("[FS][bench]"), std::move(params));
  host.ScanDepot(nullptr);
  if (!host.StartListener()) return 1;
  std::vector<std::uint64_t> ids;
  for (const auto& path : depotPaths) ids.push_back(FileServerDepot::DepotId(path));

  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    const std::string into = work + "/pulled" + std::to_string(round) + "/";
    ::sync();
    testing::PullTestClient client;
    auto contract = std::make_shared<FileServerPullContractRequest>();
    contract->Id = 1000 + static_cast<std::uint64_t>(round);
    contract->Username = "bench";
    contract->ServerName = "srv";
    contract->Repository = "repo";
    contract->Branch = "main";
    contract->Files = ids;
    contract->ClientCertificateSha256Thumbprint = client.Certificate().Sha256Thumbprint();
    if (!host.PullContracts().RegisterContract(contract).Succeeded()) return 1;
    const auto pullStarted = std::chrono::steady_clock::now();
    if (!client.Connect("127.0.0.1", host.Port(), serverCertificate.Sha256Thumbprint(), contract->Id, "bench"))
      return 1;
    const ResultCode code = client.PullAll(contract->Id, into);
    const double pullSeconds = Seconds(std::chrono::steady_clock::now() - pullStarted);
    if (code != ResultCode::Ok) {
      std::printf("pull failed: %s\n", ResultCodeName(code).c_str());
      return 1;
    }
    ::sync();
    const std::string copy = work + "/cp" + std::to_string(round);
    const auto started = std::chrono::steady_clock::now();
    if (Spawn({"cp", "-r", root + "srv", copy}) != 0) return 1;
    const double cpSeconds = Seconds(std::chrono::steady_clock::now() - started);
    ratios.push_back(pullSeconds / cpSeconds);
    std::printf("round %d: pull %.3f s, cp -r %.3f s, pull / cp -r = %.2f\n", round + 1, pullSeconds, cpSeconds,
                ratios.back());
    std::error_code error;
    fs::remove_all(into, error);
    fs::remove_all(copy, error);
  }
  host.Stop();
  tavrin::bench::PrintRatios("pull / cp -r", ratios, kLimit);
  std::error_code error;
  fs::remove_all(work, error);
  return 0;
}
