// A server process (with FS-DEFAULT beside it) ended at each step of a submission restarts with
// the branch as it was or with the whole new change list, never a change list whose files the
// depot lacks, and the submitting client saw the submission succeed only once its change list was
// on disk.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Client/TavrinClient.h"
#include "Common/crypto/Crypto.h"
#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Common/tests/TransportTestSupport.h"
#include "FileServer/FileServerDepot.h"
#include "FileServer/FileServerFailpoints.h"
#include "FileServer/tests/PushTestClient.h"
#include "Server/ServerFailpoints.h"
#include "Server/repository/Branch.h"
#include "Server/tests/ServingHost.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using transporttest::WaitUntil;

constexpr const char* kServerName = "CrashServer";
constexpr const char* kAdmin = "root";
constexpr const char* kPassword = "Root.Pass-1";

bool LogIn(TavrinClient& client, const ServingHost& host, const X509Certificate& certificate) {
  client.Initialize("submitter", "127.0.0.1:" + std::to_string(host.ServerPort));
  return client.Login(kAdmin, Crypto::GenerateTavrinKey(kPassword), false, certificate, nullptr, {}, 300000, host.Pin)
             .Code == ResultCode::Ok;
}

// Every change list file of the branch, as stored.
std::vector<std::shared_ptr<ChangeList>> StoredChangeLists(const fs::path& changeLists) {
  std::vector<std::shared_ptr<ChangeList>> found;
  std::error_code ec;
  if (!fs::exists(changeLists, ec)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(changeLists)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || !name.ends_with(".json") || name == "digest.json") continue;
    if (auto cl = Utils::LoadAndDeserializeFromFile<ChangeList>(entry.path().string(), std::nullopt, false))
      found.push_back(std::move(cl));
    else
      ADD_FAILURE() << "unreadable change list " << entry.path();
  }
  return found;
}

enum class Outcome { Old, New };

struct CrashCase {
  const char* Where;
  const char* Variable;
  const char* Failpoint;
  Outcome After;  // what the restarted server holds
  // The client may have been told of the success: the change list was on disk and the answer no
  // longer waited for the pending operations' save.
  bool MayBeTold = false;
};

TEST(SubmitCrashTest, AServerEndedAtEachSubmitStepRestartsWithTheOldBranchOrTheWholeChangeList) {
  const std::string server = ServerFailpoints::kEnvironmentVariable;
  const std::string fileServer = FileServerFailpoints::kEnvironmentVariable;
  const std::vector<CrashCase> cases = {
      {"contract registered, not yet answered", server.c_str(), "submit-contract-registered", Outcome::Old},
      // The depot has no folder for the new repository: the files come in as one new folder.
      {"mid-push: the files synced beneath the staging folder", fileServer.c_str(), "depot-after-sync#1", Outcome::Old},
      {"mid-push: the files synced in their new folder", fileServer.c_str(), "depot-before-folder-move#1",
       Outcome::Old},
      {"mid-push: the new folder moved into the depot", fileServer.c_str(), "depot-after-rename#1", Outcome::Old},
      {"mid-push: the new folder moved, the depot not yet synced", fileServer.c_str(), "depot-before-folder-sync#1",
       Outcome::Old},
      {"pushed, completion reported", server.c_str(), "submit-completion-reported", Outcome::Old},
      {"operations completed, change list not written", server.c_str(), "submit-before-changelist", Outcome::Old},
      {"change list written, operations not retired", server.c_str(), "submit-after-changelist", Outcome::New},
      {"operations retired, the change list announced", server.c_str(), "save:ops.json:4", Outcome::New, true},
  };
  ASSERT_TRUE(transporttest::TestLog::Instance().Available());
  const std::map<std::string, std::string> contents = {
      {"/a.txt", "first file"}, {"/b/c.txt", "second file, in a folder"}, {"/d.bin", std::string(300000, 'd')}};

  for (const CrashCase& row : cases) {
    SCOPED_TRACE(row.Where);
    const testsupport::TempFolder temporary("submit-crash");
    const fs::path& folder = temporary.path();
    const fs::path local = folder / "work";
    const X509Certificate certificate = Crypto::GenerateSelfSignedCertificate();
    for (const auto& [path, text] : contents) {
      fs::create_directories((local / path.substr(1)).parent_path());
      std::ofstream(local / path.substr(1), std::ios::binary) << text;
    }

    // The branch before: a repository and pending adds of three files, stored by a clean run.
    std::vector<FileOperationSubmitInfo> infos;
    std::vector<PushTestClient::File> files;
    {
      ServingHost host(folder.string(), kServerName, {"admin", kAdmin, kPassword}, "", "");
      ASSERT_TRUE(host.WaitUntilReady()) << host.Output();
      TavrinClient client;
      ASSERT_TRUE(LogIn(client, host, certificate));
      ASSERT_EQ(client.CreateRepository("Game").Code, ResultCode::Ok);
      FileOperationList list;
      for (const auto& [path, text] : contents)
        list.FileOps->push_back(
            std::make_shared<FileOperation>("Game", "main", 1, "ws-1", path, Utils::GenerateUID(path), "add", 0));
      FileOpResult opened = client.FileOp("Game", "main", list);
      ASSERT_EQ(opened.Code, ResultCode::Ok) << opened.ToString();
      for (const auto& op : *opened.FileOpsToAdd) {
        const std::string onDisk = (local / op->F->substr(1)).string();
        infos.emplace_back(op->SID, 1, static_cast<std::int64_t>(fs::file_size(onDisk)), Utils::CalculateMD5(onDisk));
        files.push_back({op->F->substr(1), *op->F, 1});
      }
      client.LogOut("done");
      ASSERT_EQ(host.Stop(), 0) << host.Output();
    }

    // The submission, in a run that the failpoint ends.
    bool clientSawSuccess = false;
    {
      ServingHost host(folder.string(), kServerName, {}, row.Variable, row.Failpoint);
      ASSERT_TRUE(host.WaitUntilReady()) << host.Output();
      TavrinClient client;
      ASSERT_TRUE(LogIn(client, host, certificate));
      SubmitFileOpsResult submitted = client.SubmitFileOperations("ws-1", "Game", "main", "crash", infos);
      if (submitted.Code == ResultCode::Ok && submitted.FTContract) {
        const FileServerPushContractRequest& contract = *submitted.FTContract;
        PushTestClient pusher(certificate);
        if (pusher.Connect("127.0.0.1", host.FileServerPort,
                           contract.FileServerCertificateSha256Thumbprint.value_or(""), contract.Id, kAdmin)) {
          pusher.PushFiles(contract.Id, local.string() + "/", files);
        }
        WaitUntil(
            [&] {
              const auto progress = client.QuerySubmissionProgress("Game", "main", contract.Id);
              clientSawSuccess = progress.Code == ResultCode::Ok && progress.ActualResult == ResultCode::Ok;
              return clientSawSuccess || progress.Code != ResultCode::Ok || host.Exited();
            },
            60s);
      }
      EXPECT_EQ(host.Wait(), ServerFailpoints::kExitCode) << host.Output();
    }
    if (!row.MayBeTold) {
      EXPECT_FALSE(clientSawSuccess) << "the process ended before the submission completed";
    }

    // The restart: the stored change lists are whole and their files are in the depot.
    ServingHost host(folder.string(), kServerName, {}, "", "");
    ASSERT_TRUE(host.WaitUntilReady()) << host.Output();
    const auto stored =
        StoredChangeLists(folder / kServerName / "Repos/Game/Branches/main" / Branch::kChangeListsFolder);
    ASSERT_EQ(stored.size(), row.After == Outcome::New ? 1u : 0u);
    for (const auto& cl : stored) {
      ASSERT_EQ(cl->O->size(), contents.size());
      for (const auto& op : *cl->O) {
        SCOPED_TRACE(op->F.value_or(""));
        const fs::path depotFile =
            folder / "fs/FS-DEFAULT" / FileServerDepot::RevisionPath(kServerName, "Game", "main", *op->F, op->R);
        EXPECT_EQ(Utils::CalculateMD5(depotFile.string()), Utils::CalculateMD5((local / op->F->substr(1)).string()));
        EXPECT_EQ(op->MD5, Utils::CalculateMD5(depotFile.string()));
      }
    }
    // What the restarted server holds: the pending operations until the change list carries them,
    // none once it does (also when the server ended before it retired them); submitting the same
    // operations again passes only on the old branch.
    TavrinClient client;
    ASSERT_TRUE(LogIn(client, host, certificate));
    const RequestFileOpsResult pending = client.RequestFileOps("Game", "main", {});
    ASSERT_EQ(pending.Code, ResultCode::Ok) << pending.ToString();
    EXPECT_EQ(pending.FileOpIDs.value_or(UInt64List()).size(), row.After == Outcome::New ? 0u : contents.size());
    SubmitFileOpsResult again = client.SubmitFileOperations("ws-1", "Game", "main", "again", infos);
    EXPECT_EQ(again.Code == ResultCode::Ok, row.After == Outcome::Old) << again.ToString();
    client.LogOut("done");
    EXPECT_EQ(host.Stop(), 0) << host.Output();
  }
}

}  // namespace
}  // namespace tavrin::testing
