#pragma once
// Support for the submit tests: a live server whose group "Writers" may write "Game", the users
// alice and bobby, requests run on a workspace, marking through the workspace, and what the server
// and its default file server hold afterwards.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "FileServer/FileServerDepot.h"
#include "TestSupport/Workspaces.h"
#include "Workspace/model/WorkspaceModel.h"
#include "Workspace/ops/WorkspaceChangeLists.h"

namespace tavrin::testsupport {

inline constexpr const char* kAlicePass = "Alice.Pass-1";
inline constexpr const char* kBobbyPass = "Bobby.Pass-1";

// A text of the given size that differs from one seed to the next.
inline std::string Pattern(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& b : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<char>(x);
  }
  return bytes;
}

inline std::vector<std::uint64_t> WUIDs(const std::vector<std::string>& paths) {
  std::vector<std::uint64_t> out;
  for (const auto& path : paths) out.push_back(Utils::GenerateUID(path));
  return out;
}

class SubmitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Start();
    ASSERT_FALSE(HasFatalFailure());
    server_.CreateUser("alice", kAlicePass);
    server_.CreateUser("bobby", kBobbyPass);
    auto admin = server_.Admin();
    ASSERT_EQ(admin->SetRepositoryAccess("Writers", "Game", AccessLevel::Write, false).Code, ResultCode::Ok);
  }

  // Points the workspace at FS-DEFAULT's real port (the server lists the port it was configured
  // with, 0 in tests).
  void UseDefaultFileServer(Workspace& workspace) {
    WorkspaceDesc::PreferredEndpoint primary;
    primary.FSName = "FS-DEFAULT";
    primary.Endpoint = "127.0.0.1:" + std::to_string(server_.FileServer()->ListeningPort());
    ASSERT_TRUE(workspace.SetFSPreferredEndpoints(primary, std::nullopt));
  }
  void UseDefaultFileServer(LiveWorkspace& workspace) { UseDefaultFileServer(*workspace); }

  // Writes the files into the workspace, reconciles it and marks them for add in a new change list.
  // Gives the change list's id (0 on failure).
  std::uint64_t AddFiles(Workspace& workspace, const fs::path& folder,
                         const std::vector<std::pair<std::string, std::string>>& files,
                         const std::string& description) {
    std::vector<std::string> paths;
    for (const auto& [path, content] : files) {
      WriteFile(folder / path.substr(1), content);
      paths.push_back(path);
    }
    EXPECT_TRUE(
        RunRequest(workspace, std::make_shared<RequestReconcileDirectory>(workspace.WorkspacePath(), true, false)));
    auto mark = std::make_shared<RequestMarkForAdd>();
    mark->FileWUIDs = WUIDs(paths);
    mark->Description = description;
    const auto marked = RunForResult(workspace, mark);
    EXPECT_EQ(marked->Code, ResultCode::Ok) << marked->ToString();
    const auto cl = workspace.ChangeLists().GetWorkspaceCLContainingFile(Utils::GenerateUID(paths.front()));
    return cl ? cl->Id : 0;
  }
  std::uint64_t AddFiles(LiveWorkspace& workspace, const std::vector<std::pair<std::string, std::string>>& files,
                         const std::string& description) {
    return AddFiles(*workspace, workspace.Folder(), files, description);
  }

  // Starts a workspace of the user on the folder under the name (the saved description of that
  // name when there is one) and waits until it is logged in with its links ready; null otherwise.
  std::unique_ptr<Workspace> StartWorkspace(const std::string& name, const fs::path& folder, const std::string& login,
                                            const std::string& password,
                                            const std::vector<RepositoryMap::Entry>& entries = {
                                                {"/", "Game", "main"}}) {
    auto workspace = std::make_unique<Workspace>();
    auto saved = Utils::GetWorkspaceDescription<WorkspaceDesc>(name);
    WorkspaceDesc settings = saved ? std::move(*saved) : MakeSettings(name, folder, entries);
    settings.Username = login;
    if (!workspace->Initialize(settings, server_.Params(login, password)).Succeeded()) return nullptr;
    const bool ready = WaitUntil([&] { return workspace->IsStartupDone() && workspace->LoginState() == 2; }, 60s) &&
                       WaitUntil(
                           [&] {
                             for (const auto& link : workspace->Model().CopyListOfRepositoryLinks())
                               if (!link->Session().branchInfo.has_value()) return false;
                             return true;
                           },
                           60s);
    if (!ready) workspace->Shutdown();
    return ready ? std::move(workspace) : nullptr;
  }

  std::shared_ptr<const TavrinResult> SubmitChangeList(Workspace& workspace, std::uint64_t id,
                                                       const std::string& description) {
    auto submit = std::make_shared<RequestSubmitWorkspaceCL>();
    auto cl = workspace.ChangeLists().GetWorkspaceCL(id);
    if (!cl) return std::make_shared<TavrinResult>(ResultCode::InvalidParameters, "no such change list");
    submit->ChangeList = cl->CloneMe();
    submit->Description = description;
    return RunForResult(workspace, submit);
  }
  std::shared_ptr<const TavrinResult> SubmitChangeList(LiveWorkspace& workspace, std::uint64_t id,
                                                       const std::string& description) {
    return SubmitChangeList(*workspace, id, description);
  }

  std::shared_ptr<const TavrinResult> SubmitFiles(LiveWorkspace& workspace, const std::vector<std::string>& paths,
                                                  const std::string& description) {
    auto submit = std::make_shared<RequestSubmitWorkspaceFiles>();
    submit->FileWUIDs = WUIDs(paths);
    submit->Description = description;
    return RunForResult(*workspace, submit);
  }

  // The server's change lists of Game/main, oldest first.
  ChangeListArray ServerChangeLists() {
    auto admin = server_.Admin();
    const RequestChangeListsResult lists = admin->RequestChangeLists("Game", "main", 0);
    EXPECT_EQ(lists.Code, ResultCode::Ok) << lists.ToString();
    return lists.ChangeLists.value_or(ChangeListArray());
  }

  // The pending operations of Game/main as the server keeps them.
  std::size_t ServerPendingOperations() {
    auto admin = server_.Admin();
    const RequestFileOpsResult ops = admin->RequestFileOps("Game", "main", {});
    EXPECT_EQ(ops.Code, ResultCode::Ok) << ops.ToString();
    return ops.FileOpIDs ? ops.FileOpIDs->size() : 0;
  }

  // The bytes FS-DEFAULT keeps for the revision.
  std::string DepotBytes(const std::string& path, std::uint32_t revision) {
    return ReadBytes(server_.Folder() / "fs" / "FS-DEFAULT" /
                     FileServerDepot::RevisionPath("TEST", "Game", "main", path, revision));
  }

  LiveServer server_;
};

}  // namespace tavrin::testsupport

// The names the workspace tests knew this support by.
namespace tavrin::workspacetest {
using testsupport::kAlicePass;
using testsupport::kBobbyPass;
using testsupport::Pattern;
using testsupport::SubmitTest;
using testsupport::WUIDs;
}  // namespace tavrin::workspacetest
