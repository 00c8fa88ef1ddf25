#pragma once
// Support for the lock, revert, move and clean tests: files put on "Game"/"main" by alice's
// protocol client, and bobby's workspace holding the same files on disk at their revision, with
// the server's change lists and pending operations received.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "FileServer/FileServerDepot.h"
#include "TestSupport/WorkspaceFileOps.h"

namespace tavrin::testsupport {

// The file's bytes, or "<missing>".
inline std::string Bytes(const fs::path& path) { return ReadBytes(path); }

class WorkspaceOpsTest : public LiveFileOpTest {
 protected:
  // Puts the files on the server at revision 1.
  void Seed(const std::map<std::string, std::string>& files) { ASSERT_NE(alice_->Submit(server_, files), 0u); }

  // A workspace of the user holding the files on disk at revision 1, with what the server holds.
  std::unique_ptr<LiveWorkspace> WorkspaceWith(const std::map<std::string, std::string>& files,
                                               const std::string& user = "bobby",
                                               const std::string& password = kBobbyWord) {
    auto workspace = std::make_unique<LiveWorkspace>(server_, user, password);
    EXPECT_TRUE(workspace->Ready());
    if (!workspace->Ready()) return workspace;
    // The hosted file server listens on a port of its own choosing: the workspace is pointed at it
    // the way a user points one at a file server's endpoint.
    EXPECT_TRUE((*workspace)
                    ->SetFSPreferredEndpoints(
                        WorkspaceDesc::PreferredEndpoint{
                            "FS-DEFAULT", "127.0.0.1:" + std::to_string(server_.FileServer()->ListeningPort())},
                        std::nullopt));
    for (const auto& [path, content] : files) WriteFile(workspace->Folder() / path.substr(1), content);
    Receive(*workspace, user, password);
    return workspace;
  }
  void Receive(LiveWorkspace& workspace, const std::string& user = "bobby", const std::string& password = kBobbyWord) {
    ReceiveChangeLists(server_, *workspace, user, password);
    ReceiveFileOps(server_, *workspace, user, password);
  }

  // The server's pending operations of Game/main.
  FileOperationArray ServerOps() {
    auto admin = server_.Admin();
    const RequestFileOpsResult got = admin->RequestFileOps("Game", "main", {});
    EXPECT_EQ(got.Code, ResultCode::Ok) << got.ToString();
    FileOperationArray out;
    for (const auto& text : got.JsonFileOps.value_or(StringList()))
      if (auto operation = Utils::DeserializeFromJsonString<FileOperation>(text))
        out.push_back(std::shared_ptr<FileOperation>(std::move(operation)));
    return out;
  }
  // "op path [-> other end]" of each pending operation, sorted.
  std::vector<std::string> ServerOpTexts() {
    std::vector<std::string> out;
    for (const auto& operation : ServerOps()) {
      std::string text = operation->Op.value_or("") + " " + operation->F.value_or("");
      if (operation->MD) text += " -> " + operation->MD->File.value_or("");
      if (operation->MS) text += " <- " + operation->MS->File.value_or("");
      out.push_back(text);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  template <class R>
  std::shared_ptr<R> Select(const std::vector<std::string>& folders, const std::vector<std::string>& files) {
    auto request = std::make_shared<R>();
    request->DirectoryWUIDs = UIDsOf(folders);
    request->FileWUIDs = UIDsOf(files);
    return request;
  }
  std::shared_ptr<const TavrinResult> MarkEdit(LiveWorkspace& workspace, const std::vector<std::string>& files,
                                               bool lock = false) {
    auto mark = Select<Workspace::RequestMarkForEdit>({}, files);
    mark->LockAsWell = lock;
    return RunFor(*workspace, mark);
  }
  std::shared_ptr<const TavrinResult> MarkDelete(LiveWorkspace& workspace, const std::vector<std::string>& files) {
    return RunFor(*workspace, Select<Workspace::RequestMarkForDelete>({}, files));
  }
  std::shared_ptr<const TavrinResult> MarkAdd(LiveWorkspace& workspace, const std::vector<std::string>& files) {
    workspace.ReconcileAll();
    return RunFor(*workspace, Select<Workspace::RequestMarkForAdd>({}, files));
  }

  // The bytes FS-DEFAULT keeps for the revision.
  fs::path DepotFile(const std::string& path, std::uint32_t revision) {
    return server_.Folder() / "fs" / "FS-DEFAULT" /
           FileServerDepot::RevisionPath("TEST", "Game", "main", path, revision);
  }
};

}  // namespace tavrin::testsupport

// The names the workspace tests knew this support by.
namespace tavrin::workspacetest {
using testsupport::Bytes;
using testsupport::WorkspaceOpsTest;
}  // namespace tavrin::workspacetest
