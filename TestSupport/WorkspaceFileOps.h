#pragma once
// Support for the file-operation, change-list and marking tests: a live server whose group
// "Writers" may write "Game", the users alice and bobby, a protocol client that submits files and
// opens operations as another user would, and the steps that bring the server's change lists and
// pending operations into a workspace the way its refresh does.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "Common/files/UtilsFiles.h"
#include "TestSupport/PushTestClient.h"
#include "TestSupport/Workspaces.h"
#include "Workspace/model/WorkspaceModel.h"
#include "Workspace/ops/FileOperationTable.h"
#include "Workspace/ops/WorkspaceChangeLists.h"
#include "Workspace/store/ReceivedChangeLists.h"
#include "Workspace/store/RepositoryChangeLists.h"

namespace tavrin::testsupport {

inline constexpr const char* kAliceWord = "Alice.Pass-1";
inline constexpr const char* kBobbyWord = "Bobby.Pass-1";

inline std::vector<std::uint64_t> UIDsOf(const std::vector<std::string>& paths) {
  std::vector<std::uint64_t> out;
  for (const auto& path : paths) out.push_back(Utils::GenerateUID(path));
  return out;
}

// Runs the request; its result, or a Timeout result when it never completed (Ok when it has none).
inline std::shared_ptr<const TavrinResult> RunFor(Workspace& workspace, const std::shared_ptr<Request>& request) {
  return RunForResult(workspace, request);
}

inline std::shared_ptr<const TavrinResult> RunFor(LiveWorkspace& workspace, const std::shared_ptr<Request>& request) {
  return RunFor(*workspace, request);
}

// The id of the workspace change list holding the file, if one does.
inline std::optional<std::uint64_t> ChangeListOf(LiveWorkspace& workspace, const std::string& path) {
  const auto cl = workspace->ChangeLists().GetWorkspaceCLContainingFile(Utils::GenerateUID(path));
  return cl ? std::optional<std::uint64_t>(cl->Id) : std::nullopt;
}

// A protocol client of its own certificate (push contracts name it), logged in as the user.
struct OtherUser {
  X509Certificate certificate = Crypto::GenerateSelfSignedCertificate();
  TavrinClient client;
  std::string user;

  OtherUser(LiveServer& server, const std::string& userName, const std::string& password) : user(userName) {
    client.Initialize(UniqueClientName("other-user"), server.Endpoint());
    client.Login(user, Crypto::GenerateTavrinKey(password), false, certificate, nullptr, {}, 300000,
                 server.Thumbprint(), nullptr);
  }

  // Opens the operations ("add" or "edit" at `revision`), submits them and pushes the contents to
  // FS-DEFAULT; the new change list's Id (0 on failure).
  std::uint64_t Submit(LiveServer& server, const std::map<std::string, std::string>& files, const char* op = "add",
                       std::uint32_t revision = 0) {
    const testsupport::TempFolder localFolder("fileops-submit");
    const fs::path& local = localFolder.path();
    FileOperationList list;
    for (const auto& [name, content] : files) {
      WriteFile(local / name.substr(1), content);
      list.FileOps->push_back(
          std::make_shared<FileOperation>("Game", "main", 1, "other-ws", name, Utils::GenerateUID(name), op, revision));
    }
    const FileOpResult opened = client.FileOp("Game", "main", list);
    EXPECT_EQ(opened.Code, ResultCode::Ok) << opened.ToString();
    if (opened.Code != ResultCode::Ok) return 0;
    std::vector<FileOperationSubmitInfo> infos;
    std::vector<PushTestClient::File> pushed;
    for (const auto& added : *opened.FileOpsToAdd) {
      const std::string onDisk = (local / added->F->substr(1)).string();
      infos.emplace_back(added->SID, revision + 1, static_cast<std::int64_t>(fs::file_size(onDisk)),
                         Utils::CalculateMD5(onDisk));
      pushed.push_back({added->F->substr(1), *added->F, revision + 1});
    }
    const SubmitFileOpsResult submitted = client.SubmitFileOperations("other-ws", "Game", "main", "drop", infos);
    EXPECT_EQ(submitted.Code, ResultCode::Ok) << submitted.ToString();
    if (submitted.Code != ResultCode::Ok || !submitted.FTContract) return 0;
    const FileServerPushContractRequest& contract = *submitted.FTContract;
    PushTestClient pusher(certificate);
    EXPECT_TRUE(pusher.Connect("127.0.0.1", server.FileServer()->ListeningPort(),
                               contract.FileServerCertificateSha256Thumbprint.value_or(""), contract.Id, user));
    EXPECT_EQ(pusher.PushFiles(contract.Id, local.string() + "/", pushed), ResultCode::Ok);
    EXPECT_TRUE(WaitUntil(
        [&] { return client.QuerySubmissionProgress("Game", "main", contract.Id).ActualResult == ResultCode::Ok; },
        30s));
    return submitted.AssignedId;
  }

  // Sends one operation as it stands.
  FileOpResult Send(const std::shared_ptr<FileOperation>& operation) {
    FileOperationList list;
    list.FileOps->push_back(operation);
    return client.FileOp("Game", "main", list);
  }
  static std::shared_ptr<FileOperation> Make(const std::string& file, const char* op, std::uint32_t revision) {
    return std::make_shared<FileOperation>("Game", "main", 1, "other-ws", file, Utils::GenerateUID(file), op, revision);
  }

  // Opens (or, with "revert" and "unlock", closes) one operation; the operation the server holds.
  std::shared_ptr<FileOperation> Open(const std::string& file, const char* op, std::uint32_t revision) {
    const FileOpResult opened = Send(Make(file, op, revision));
    EXPECT_EQ(opened.Code, ResultCode::Ok) << opened.ToString();
    if (opened.Code != ResultCode::Ok || opened.FileOpsToAdd->empty()) return nullptr;
    return opened.FileOpsToAdd->front();
  }
};

// Brings every change list of the workspace's links into its model, as its refresh does, and
// matches the files against the disk.
inline void ReceiveChangeLists(LiveServer& server, Workspace& workspace, const std::string& user,
                               const std::string& password) {
  auto client = server.LogIn(user, password);
  ASSERT_TRUE(client->IsLoggedIn());
  for (const auto& link : workspace.Model().CopyListOfRepositoryLinks()) {
    const RequestChangeListsResult got =
        client->RequestChangeLists(link->Repository(), link->Branch(), link->Description().MostRecentCLID);
    ASSERT_EQ(got.Code, ResultCode::Ok) << got.ToString();
    ASSERT_TRUE(OnWorker(workspace, [&](Workspace& w) {
      for (const auto& changeList : got.ChangeLists.value_or(ChangeListArray()))
        w.SubmittedChangeLists().AddReceived(*link, changeList);
      w.Received().ProcessPending(*link, nullptr);
    }));
  }
}

// Brings the links' pending operations into the workspace's bookkeeping, as its file-operation
// refresh does: the new ones enter, the ones the server no longer lists leave.
inline void ReceiveFileOps(LiveServer& server, Workspace& workspace, const std::string& user,
                           const std::string& password) {
  auto client = server.LogIn(user, password);
  ASSERT_TRUE(client->IsLoggedIn());
  for (const auto& link : workspace.Model().CopyListOfRepositoryLinks()) {
    const auto known = workspace.FileOps().GetFileOpIDsOfRepositoryLink(link->UID());
    const RequestFileOpsResult got = client->RequestFileOps(link->Repository(), link->Branch(), known);
    ASSERT_EQ(got.Code, ResultCode::Ok) << got.ToString();
    FileOperationArray fresh;
    for (const auto& text : got.JsonFileOps.value_or(StringList())) {
      auto operation = Utils::DeserializeFromJsonString<FileOperation>(text);
      ASSERT_TRUE(operation);
      fresh.push_back(std::shared_ptr<FileOperation>(std::move(operation)));
    }
    const std::set<std::uint64_t> listed(got.FileOpIDs->begin(), got.FileOpIDs->end());
    ASSERT_TRUE(OnWorker(workspace, [&](Workspace& w) {
      for (const auto& operation : w.FileOps().CopyFileOpsOfRepositoryLink(link->UID()))
        if (!listed.contains(operation->SID)) w.FileOps().RemoveFileOp(*link, *operation);
      for (const auto& operation : fresh) w.FileOps().AddFileOp(link.get(), operation, std::nullopt);
      w.FileOps().SetFileOperationsKnown();
    }));
  }
}

// A live server with "Game" writable by alice and bobby, and alice's protocol client.
class LiveFileOpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Start();
    ASSERT_FALSE(HasFatalFailure());
    server_.CreateUser("alice", kAliceWord);
    server_.CreateUser("bobby", kBobbyWord);
    auto admin = server_.Admin();
    ASSERT_EQ(admin->SetRepositoryAccess("Writers", "Game", AccessLevel::Write, false).Code, ResultCode::Ok);
    alice_ = std::make_unique<OtherUser>(server_, "alice", kAliceWord);
    ASSERT_TRUE(alice_->client.IsLoggedIn());
  }

  // Bob's workspace, ready, holding the server's change lists and pending operations.
  std::unique_ptr<LiveWorkspace> Bob() {
    auto bob = std::make_unique<LiveWorkspace>(server_, "bobby", kBobbyWord);
    EXPECT_TRUE(bob->Ready());
    if (!bob->Ready()) return bob;
    ReceiveChangeLists(server_, **bob, "bobby", kBobbyWord);
    ReceiveFileOps(server_, **bob, "bobby", kBobbyWord);
    return bob;
  }

  LiveServer server_;
  std::unique_ptr<OtherUser> alice_;
};

}  // namespace tavrin::testsupport

// The names the workspace tests knew this support by.
namespace tavrin::workspacetest {
using testsupport::ChangeListOf;
using testsupport::kAliceWord;
using testsupport::kBobbyWord;
using testsupport::LiveFileOpTest;
using testsupport::OtherUser;
using testsupport::ReceiveChangeLists;
using testsupport::ReceiveFileOps;
using testsupport::RunFor;
using testsupport::UIDsOf;
}  // namespace tavrin::workspacetest
