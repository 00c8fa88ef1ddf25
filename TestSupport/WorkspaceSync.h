#pragma once
// Support for the sync tests: change lists put on the live server with their contents pushed to
// FS-DEFAULT (through the push test client), the workspace told about them the way a refresh
// would, a workspace that can be stopped and loaded again on the same folder, and the test host
// process run from its argument vector.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport/Process.h"
#include "TestSupport/PushTestClient.h"
#include "TestSupport/Workspaces.h"
#include "Workspace/WorkspaceFailpoints.h"

namespace tavrin::testsupport {

inline std::string ReadAll(const fs::path& path) { return ReadFile(path); }

// Every regular file below the folder (relative paths with "/"), skipping nothing: temporary
// files left behind show up here.
inline std::map<std::string, std::string> ReadTree(const fs::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) files["/" + fs::relative(it->path(), folder).generic_string()] = ReadAll(it->path());
  return files;
}

// Submits change lists to "Game"/"main" as an administrator and pushes their contents.
class DepotWriter {
 public:
  // A path and its new content; no content: the file is deleted.
  struct Change {
    std::string Path;
    std::optional<std::string> Content;
  };

  explicit DepotWriter(LiveServer& server) : server_(server), local_(MakeTempDir("sync-depot")) {
    client_ = std::make_unique<TavrinClient>();
    client_->Initialize(UniqueClientName("sync-depot"), server.Endpoint());
    client_->Login(kAdministrator, Crypto::GenerateTavrinKey(kAdministratorPassword), false, certificate_, nullptr, {},
                   300000, server.Thumbprint(), nullptr);
  }
  ~DepotWriter() {
    if (client_) client_->LogOut("done");
    std::error_code ec;
    fs::remove_all(local_, ec);
  }

  bool Ready() const { return client_ && client_->IsLoggedIn(); }
  TavrinClient& Client() { return *client_; }

  // Submits the changes as one change list; its Id (0 after a failure, with the test failed).
  std::uint64_t Submit(const std::vector<Change>& changes, const std::string& description = "change") {
    FileOperationList list;
    list.FileOps = FileOperationArray();
    for (const Change& change : changes) {
      const std::uint32_t have = revisions_[change.Path];
      list.FileOps->push_back(std::make_shared<FileOperation>("Game", "main", 1, "sync-depot", change.Path,
                                                              Utils::GenerateUID(change.Path),
                                                              !change.Content ? "delete"
                                                              : have          ? "edit"
                                                                              : "add",
                                                              have));
    }
    const FileOpResult opened = client_->FileOp("Game", "main", list);
    EXPECT_EQ(opened.Code, ResultCode::Ok) << opened.ToString();
    if (opened.Code != ResultCode::Ok || !opened.FileOpsToAdd || opened.FileOpsToAdd->size() != changes.size())
      return 0;
    std::vector<FileOperationSubmitInfo> infos;
    std::vector<PushTestClient::File> files;
    for (std::size_t i = 0; i < changes.size(); ++i) {
      const Change& change = changes[i];
      const std::uint32_t revision = revisions_[change.Path] + 1;
      const std::string local = "f" + std::to_string(++counter_);
      if (change.Content) {
        WriteFile(local_ / local, *change.Content);
        files.push_back({local, change.Path, revision});
      }
      infos.emplace_back((*opened.FileOpsToAdd)[i]->SID, revision,
                         static_cast<std::int64_t>(change.Content ? change.Content->size() : 0), 0);
    }
    const SubmitFileOpsResult submitted =
        client_->SubmitFileOperations("sync-depot", "Game", "main", description, infos);
    EXPECT_EQ(submitted.Code, ResultCode::Ok) << submitted.ToString();
    if (submitted.Code != ResultCode::Ok) return 0;
    if (!files.empty()) {
      EXPECT_TRUE(submitted.FTContract.has_value());
      if (!submitted.FTContract) return 0;
      const FileServerPushContractRequest& contract = *submitted.FTContract;
      PushTestClient pusher(certificate_);
      EXPECT_TRUE(pusher.Connect("127.0.0.1", server_.FileServer()->ListeningPort(),
                                 contract.FileServerCertificateSha256Thumbprint.value_or(""), contract.Id,
                                 kAdministrator));
      EXPECT_EQ(pusher.PushFiles(contract.Id, local_.string() + "/", files), ResultCode::Ok);
      EXPECT_TRUE(WaitUntil(
          [&] { return client_->QuerySubmissionProgress("Game", "main", contract.Id).ActualResult == ResultCode::Ok; },
          30s));
    }
    for (const Change& change : changes) ++revisions_[change.Path];
    return Newest();
  }

  // The newest change list of the branch.
  std::uint64_t Newest() {
    std::uint64_t newest = 0;
    for (const auto& changeList : All())
      if (changeList) newest = std::max(newest, changeList->Id);
    return newest;
  }

  // Every change list of the branch, oldest first.
  ChangeListArray All() {
    ChangeListArray all;
    std::uint64_t start = 0;
    for (;;) {
      const RequestChangeListsResult page = client_->RequestChangeLists("Game", "main", start);
      if (page.Code != ResultCode::Ok || !page.ChangeLists || page.ChangeLists->empty()) break;
      for (const auto& changeList : *page.ChangeLists)
        if (changeList) {
          all.push_back(changeList);
          start = changeList->Id;
        }
    }
    return all;
  }

  // Tells the workspace about the change lists it does not hold yet, as a refresh would.
  void Feed(Workspace& workspace) {
    const ChangeListArray all = All();
    ASSERT_TRUE(OnWorker(workspace, [&](Workspace& w) {
      for (const auto& link : w.Model().CopyListOfRepositoryLinks()) {
        if (link->Repository() != "Game" || link->Branch() != "main") continue;
        for (const auto& changeList : all)
          if (!w.SubmittedChangeLists().Get(changeList->Id)) w.SubmittedChangeLists().AddReceived(*link, changeList);
        w.Received().ProcessPending(*link, nullptr);
      }
    }));
  }

 private:
  LiveServer& server_;
  fs::path local_;
  X509Certificate certificate_ = Crypto::GenerateSelfSignedCertificate();
  std::unique_ptr<TavrinClient> client_;
  std::map<std::string, std::uint32_t> revisions_;
  int counter_ = 0;
};

// A workspace on a folder and name of its own that can be stopped and loaded again (its
// description and metadata stay in the application-data folder between loads).
class ReloadableWorkspace {
 public:
  ReloadableWorkspace(LiveServer& server, std::string login, std::string password)
      : server_(server),
        login_(std::move(login)),
        password_(std::move(password)),
        folder_(MakeTempDir("sync-ws")),
        name_(UniqueName("sync")) {}
  ~ReloadableWorkspace() {
    Stop();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  // Starts (or loads again) the workspace; true once logged in with its links ready.
  bool Start() {
    workspace_ = std::make_unique<Workspace>();
    WorkspaceDesc settings;
    if (auto saved = Utils::GetWorkspaceDescription<WorkspaceDesc>(name_)) {
      settings = std::move(*saved);
    } else {
      settings = MakeSettings(name_, folder_);
      settings.Username = login_;
    }
    if (!workspace_->Initialize(settings, server_.Params(login_, password_)).Succeeded()) return false;
    if (!WaitUntil([&] { return workspace_->IsStartupDone() && workspace_->LoginState() == 2; }, 60s)) return false;
    // The hosted file server listens on a port of its own choosing: the workspace is pointed at it
    // the way a user points one at a file server's endpoint.
    if (!workspace_->Settings().PrimaryFS &&
        !workspace_->SetFSPreferredEndpoints(
            WorkspaceDesc::PreferredEndpoint{"FS-DEFAULT",
                                             "127.0.0.1:" + std::to_string(server_.FileServer()->ListeningPort())},
            std::nullopt))
      return false;
    return WaitUntil(
        [&] {
          for (const auto& link : workspace_->Model().CopyListOfRepositoryLinks())
            if (!link->Session().branchInfo.has_value()) return false;
          return true;
        },
        60s);
  }
  void Stop() {
    if (workspace_) workspace_->Shutdown();
    workspace_.reset();
  }

  Workspace& operator*() { return *workspace_; }
  Workspace* operator->() { return workspace_.get(); }
  const fs::path& Folder() const { return folder_; }
  const std::string& Name() const { return name_; }

  std::shared_ptr<WorkspaceFile> File(const std::string& path) const {
    return workspace_->Model().GetWorkspaceFileByWUID(Utils::GenerateUID(path));
  }
  std::int32_t RevisionOf(const std::string& path) const {
    return workspace_->GetCurrentFileRevisionNumberByWUID(Utils::GenerateUID(path));
  }
  void ReconcileAll() {
    ASSERT_TRUE(
        RunRequest(*workspace_, std::make_shared<RequestReconcileDirectory>(workspace_->WorkspacePath(), true, false)));
  }

  // Syncs the whole workspace; the request's result (code).
  TavrinResult SyncResult(std::uint64_t changeList, bool force = false,
                          std::optional<std::string> target = std::nullopt, bool keepModified = true) {
    auto request = std::make_shared<RequestSyncToRevision>();
    request->DirectoryWUIDs = {0};
    request->ChangeListId = changeList;
    request->Force = force;
    request->KeepModified = keepModified;
    request->TargetFolder = std::move(target);
    if (!RunRequest(*workspace_, request)) return TavrinResult(ResultCode::Timeout);
    const auto result = request->Result();
    return result ? *result : TavrinResult(ResultCode::Failed);
  }
  ResultCode Sync(std::uint64_t changeList, bool force = false, std::optional<std::string> target = std::nullopt,
                  bool keepModified = true) {
    return SyncResult(changeList, force, std::move(target), keepModified).Code;
  }

  // Runs the test host on this workspace (which must be stopped) with the failpoint armed (none
  // when empty); its exit code and output.
  ProcessResult RunHost(const std::vector<std::string>& command, const std::string& failpoint) {
    std::vector<std::string> argv{TAVRIN_WORKSPACE_TEST_HOST,
                                  AppDataFolder().string(),
                                  server_.Endpoint(),
                                  server_.Thumbprint(),
                                  login_,
                                  folder_.string(),
                                  name_};
    argv.insert(argv.end(), command.begin(), command.end());
    if (failpoint.empty())
      ::unsetenv(WorkspaceFailpoints::kEnvironmentVariable);
    else
      ::setenv(WorkspaceFailpoints::kEnvironmentVariable, failpoint.c_str(), 1);
    ProcessStart start;
    start.Arguments = std::move(argv);
    start.Errors = Redirect::Null();
    ProcessResult result = RunToEnd(std::move(start), password_ + "\n");
    ::unsetenv(WorkspaceFailpoints::kEnvironmentVariable);
    return result;
  }

 private:
  LiveServer& server_;
  std::string login_;
  std::string password_;
  fs::path folder_;
  std::string name_;
  std::unique_ptr<Workspace> workspace_;
};

}  // namespace tavrin::testsupport

// The names the workspace tests knew this support by.
namespace tavrin::workspacetest {
using testsupport::DepotWriter;
using testsupport::ReadAll;
using testsupport::ReadTree;
using testsupport::ReloadableWorkspace;
}  // namespace tavrin::workspacetest
