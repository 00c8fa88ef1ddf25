// Crash-test host: pushes every file of a folder into a file server's depot within this process
// (a listener on 127.0.0.1 and a push client over TLS), in small blocks, with the failpoint of
// the environment installed.
//
//   tavrin_fileserver_test_host <file-server root> <source folder> <block size> [revision = 1]
//
// Exits 0 when the push completed, 1 on any other outcome, and with the failpoint's exit code
// when the failpoint ended it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Common/base/LogManager.h"
#include "Common/crypto/Crypto.h"
#include "FileServer/FileServerFailpoints.h"
#include "FileServer/FileServerHost.h"
#include "FileServer/tests/PushTestClient.h"
#include "TavrinSCM/RegisterJsonTypes.h"

using namespace tavrin;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  const std::uint32_t revision = argc == 5 ? static_cast<std::uint32_t>(std::atoll(argv[4])) : 1;
  const std::string root = std::string(argv[1]) + "/";
  const std::string source = std::string(argv[2]) + "/";
  const std::int64_t blockSize = std::atoll(argv[3]);
  LogManager::Configure(std::string(argv[1]) + ".log", false);
  RegisterAllJsonTypes();
  FileServerFailpoints::InstallFromEnvironment();

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(source))
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<testing::PushTestClient::File> files;
  std::vector<FTFile> contractFiles;
  for (const auto& name : names) {
    files.push_back({name, "/" + name, revision});
    FTFile file;
    file.Filename = "/" + name;
    file.Revision = revision;
    file.Size = static_cast<std::int64_t>(fs::file_size(source + name));
    contractFiles.push_back(file);
  }

  const X509Certificate certificate = Crypto::GenerateSelfSignedCertificate();
  FileServerHost::Params params;
  params.RootFolder = root;
  params.BindAddress = "127.0.0.1";
  params.Certificate = certificate;
  params.Reporter = [](std::shared_ptr<const TavrinRequest>) { return TavrinResult(ResultCode::Ok); };
  FileServerHost host(LogManager::GetLogger("[FS][crash-host]"), std::move(params));
  if (!host.StartListener()) return 1;
  testing::PushTestClient client;
  FileServerPushContractRequest contract;
  contract.Id = 1;
  contract.Username = "crash";
  contract.Token = 1;
  contract.ServerName = "srv";
  contract.Repository = "repo";
  contract.Branch = "main";
  contract.FilesToTransfer = contractFiles;
  contract.ClientCertificateSha256Thumbprint = client.Certificate().Sha256Thumbprint();
  if (!host.PushContracts().RegisterContract(contract).Succeeded()) return 1;
  if (!client.Connect("127.0.0.1", host.Port(), certificate.Sha256Thumbprint(), 1, "crash")) return 1;
  const ResultCode code = client.PushFiles(1, source, files, blockSize);
  host.Stop();
  return code == ResultCode::Ok ? 0 : 1;
}
