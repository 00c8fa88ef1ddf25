#pragma once
// The workspace's side of the transfer parts' hosts: each call goes to the workspace's own
// operation.
#include "Workspace/transfer/FileOpsRefresh.h"
#include "Workspace/transfer/PullSession.h"
#include "Workspace/transfer/PushClient.h"
#include "Workspace/transfer/RevisionSync.h"
#include "Workspace/transfer/TransferJournal.h"

namespace tavrin {

class Workspace;

class WorkspaceTransferHost final : public TransferJournalHost,
                                    public FileOpsRefreshHost,
                                    public PullSessionHost,
                                    public PushClientHost,
                                    public RevisionSyncHost {
 public:
  explicit WorkspaceTransferHost(Workspace& workspace) : workspace_(workspace) {}

  const std::string& WorkspacePath() const override;
  const std::string& MetadataRoot() const override;
  const LogManager::AotLog* Logger() const override;
  bool KeepsTransferJournal() const override;
  const WorkspaceDisk& Disk() const override;
  std::shared_ptr<WorkspaceFile> FileByWUID(std::uint64_t wuid) const override;

  bool SetCurrentRevision(const WorkspaceFile& file, std::int32_t revision) override;
  void SetLastWriteTicks(std::uint64_t wuid, std::int64_t ticks) override;
  void SetAtLatest(WorkspaceFile& file, bool atLatest) override;
  void SaveFileRevisions() override;

  std::vector<std::shared_ptr<RepositoryLink>> Links() const override;
  std::shared_ptr<WorkspaceDirectory> DirectoryByWUID(std::uint64_t wuid) const override;
  std::vector<std::uint64_t> FileOpIdsOfLink(std::uint64_t linkUID) const override;
  bool HasFileOp(std::uint64_t id) const override;
  TavrinClient* SessionClient() const override;
  std::size_t RemoveFileOpsOfLink(RepositoryLink& link, const std::unordered_set<std::uint64_t>& kept,
                                  std::vector<std::shared_ptr<WorkspaceFile>>& touched) override;
  void AddFileOp(RepositoryLink& link, const std::shared_ptr<FileOperation>& operation) override;
  void ReconcileFile(WorkspaceFile& file) override;
  void SetFileOperationsKnown() override;
  void RaiseChangeListsUpdated() override;

  std::string EndpointForFileServer(const std::string& fileServerName) const override;
  ResultCode ConnectForPull(const std::string& endpoint, std::uint64_t contractId,
                            const std::optional<std::string>& expectedSha256,
                            const std::optional<std::string>& expectedSha1,
                            std::function<void(std::shared_ptr<json::Record>)> onCommand,
                            std::function<void(std::vector<std::uint8_t>)> onRawData,
                            TcpConnection::Ptr& connection) override;
  void PingServerIfNecessary() override;

  ResultCode ConnectForPush(const std::string& endpoint, std::uint64_t contractId,
                            const std::optional<std::string>& expectedSha256,
                            const std::optional<std::string>& expectedSha1,
                            std::function<void(std::shared_ptr<json::Record>)> onCommand,
                            TcpConnection::Ptr& connection) override;
  bool WaitWithoutRequestLock(const std::function<void()>& wait) override;
  bool IsTerminating() const override;
  bool IsLoggedIn() const override;
  bool TryLogIn() override;
  bool HoldsChangeList(std::uint64_t id) const override;
  void NoteSubmittedRevision(std::uint64_t wuid, std::int32_t revision) override;

  std::shared_ptr<WorkspaceDirectory> RootDirectory() const override;
  std::shared_ptr<ChangeList> SubmittedChangeList(std::uint64_t id) const override;
  std::uint64_t MostRecentChangeListId() const override;
  std::vector<std::int32_t> CurrentRevisions(const std::vector<std::shared_ptr<WorkspaceFile>>& files) const override;
  TavrinResult PullRevisions(RepositoryLink& link, std::vector<PullEntry> entries, Request& request,
                             const std::string& targetFolder) override;

 private:
  Workspace& workspace_;
};

}  // namespace tavrin
