// A push into a file server against `cp -r` of the same tree on the same disk: 10,000 files of
// 4 KiB and one 256 MiB file of random content, pushed under one contract over a real TLS link
// into a file server's depot (each file synced and renamed into place), and copied by cp -r.
//
//   fileserver_push_bench [large MiB = 256] [small files = 10000] [rounds = 3] [work folder = $TMPDIR or /tmp]
//
// Each round syncs, pushes into a fresh file-server root, syncs, then copies with cp -r into a
// fresh folder. The ratio of a round is the push's time divided by cp -r's; min / median / max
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
#include "TestSupport/PushTestClient.h"
#include "bench/BenchSupport.h"

using namespace tavrin;
using tavrin::bench::Seconds;
using tavrin::bench::Spawn;
using tavrin::bench::WriteRandomFile;
namespace fs = std::filesystem;

namespace {

// A push also encrypts, checks every block, hashes every file and syncs each one into the depot;
// cp -r does none of that. The push should stay within this factor of the plain copy.
constexpr double kLimit = 8.0;

}  // namespace

int main(int argc, char** argv) {
  const std::size_t largeMiB = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int smallFiles = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const char* tmp = std::getenv("TMPDIR");
  const std::string work = (argc > 4 ? std::string(argv[4]) : std::string(tmp ? tmp : "/tmp")) + "/fileserver-bench-" +
                           std::to_string(::getpid());

  LogManager::Configure(work + "/bench.log", false);
  RegisterAllJsonTypes();
  const std::string source = work + "/source/";
  std::mt19937_64 random(42);
  std::vector<testing::PushTestClient::File> files;
  std::vector<FTFile> contractFiles;
  auto add = [&](const std::string& name, std::size_t size) {
    WriteRandomFile(source + name, size, random);
    files.push_back({name, "/" + name, 1});
    FTFile file;
    file.Filename = "/" + name;
    file.Revision = 1;
    file.Size = static_cast<std::int64_t>(size);
    contractFiles.push_back(file);
  };
  for (int i = 0; i < smallFiles; ++i) add("d" + std::to_string(i / 500) + "/f" + std::to_string(i) + ".bin", 4096);
  add("large.bin", largeMiB * 1024 * 1024);
  std::printf("tree: %d files of 4 KiB and one of %zu MiB in %s\n", smallFiles, largeMiB, source.c_str());

  const X509Certificate serverCertificate = Crypto::GenerateSelfSignedCertificate();
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    const std::string root = work + "/fs" + std::to_string(round) + "/";
    ::sync();
    double pushSeconds = 0;
    {
      FileServerHost::Params params;
      params.RootFolder = root;
      params.BindAddress = "127.0.0.1";
      params.Certificate = serverCertificate;
      params.Reporter = [](std::shared_ptr<const TavrinRequest>) { return TavrinResult(ResultCode::Ok); };
      FileServerHost host(LogManager::GetLogger("[FS][bench]"), std::move(params));
      if (!host.StartListener()) return 1;
      testing::PushTestClient client;
      FileServerPushContractRequest contract;
      contract.Id = 1000 + static_cast<std::uint64_t>(round);
      contract.Username = "bench";
      contract.Token = 1;
      contract.ServerName = "srv";
      contract.Repository = "repo";
      contract.Branch = "main";
      contract.FilesToTransfer = contractFiles;
      contract.ClientCertificateSha256Thumbprint = client.Certificate().Sha256Thumbprint();
      if (!host.PushContracts().RegisterContract(contract).Succeeded()) return 1;
      const auto started = std::chrono::steady_clock::now();
      if (!client.Connect("127.0.0.1", host.Port(), serverCertificate.Sha256Thumbprint(), contract.Id, "bench"))
        return 1;
      const ResultCode code = client.PushFiles(contract.Id, source, files);
      pushSeconds = Seconds(std::chrono::steady_clock::now() - started);
      if (code != ResultCode::Ok) {
        std::printf("push failed: %s\n", ResultCodeName(code).c_str());
        return 1;
      }
      host.Stop();
    }
    ::sync();
    const std::string copy = work + "/cp" + std::to_string(round);
    const auto started = std::chrono::steady_clock::now();
    if (Spawn({"cp", "-r", source, copy}) != 0) return 1;
    const double cpSeconds = Seconds(std::chrono::steady_clock::now() - started);
    ratios.push_back(pushSeconds / cpSeconds);
    std::printf("round %d: push %.3f s, cp -r %.3f s, push / cp -r = %.2f\n", round + 1, pushSeconds, cpSeconds,
                ratios.back());
    std::error_code error;
    fs::remove_all(root, error);
    fs::remove_all(copy, error);
  }
  tavrin::bench::PrintRatios("push / cp -r", ratios, kLimit);
  std::error_code error;
  fs::remove_all(work, error);
  return 0;
}
