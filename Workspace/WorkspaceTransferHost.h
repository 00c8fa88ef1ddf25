/*
 * Puts one object in front of a workspace to serve eight separate host interfaces, so that each
 * part depends on the small interface it needs and not on the workspace class. A part calls its
 * interface, the call lands in the override here, and the workspace reference, the one field,
 * carries it on. Results come back as return values or through reference parameters. No state is
 * kept here between calls, so this class sets no order of calls of its own.
 */
#pragma once
// The workspace's side of the transfer parts' hosts (and of the received change lists' host):
// each call goes to the workspace's own operation.
#include "Workspace/store/ReceivedChangeLists.h"
#include "Workspace/transfer/FileServerClient.h"
#include "Workspace/transfer/PullSession.h"
#include "Workspace/transfer/PushClient.h"
#include "Workspace/transfer/RevisionSync.h"
#include "Workspace/transfer/ServerRefresh.h"
#include "Workspace/transfer/Submitter.h"
#include "Workspace/transfer/TransferJournal.h"

namespace tavrin {

// A forward declaration is enough because only a reference is held here. Code that calls into the
// workspace needs its full definition.
class Workspace;

// One override serves every base that declares a virtual function with the same signature, so
// changing a shared one means changing it in all those interfaces together. The override marks
// make the compiler reject a declaration that no longer matches any base.
class WorkspaceTransferHost final : public TransferJournalHost,
                                    public FileServerClientHost,
                                    public ServerRefreshHost,
                                    public PullSessionHost,
                                    public PushClientHost,
                                    public RevisionSyncHost,
                                    public SubmitterHost,
                                    public ReceivedChangeListsHost {
 public:
  // Binds to the workspace without owning it, so the workspace must outlive this object and every
  // part that still calls through it.
  explicit WorkspaceTransferHost(Workspace& workspace) : workspace_(workspace) {}

  // The two paths are handed out by reference, so a caller that needs one beyond the life of the
  // string behind it has to copy it.
  const std::string& WorkspacePath() const override;
  const std::string& MetadataRoot() const override;
  const LogManager::AotLog* Logger() const override;
  bool KeepsTransferJournal() const override;
  const WorkspaceDisk& Disk() const override;
  std::shared_ptr<WorkspaceFile> FileByWUID(std::uint64_t wuid) const override;
  // Found under one hold of the model's file table lock.
  std::vector<std::shared_ptr<WorkspaceFile>> FilesByWUID(const std::vector<std::uint64_t>& wuids) const override;

  bool SetCurrentRevision(const WorkspaceFile& file, std::int32_t revision) override;
  void SetLastWriteTicks(std::uint64_t wuid, std::int64_t ticks) override;
  void SetAtLatest(WorkspaceFile& file, bool atLatest) override;
  void SaveFileRevisions() override;

  std::vector<std::shared_ptr<RepositoryLink>> Links() const override;
  std::shared_ptr<WorkspaceDirectory> DirectoryByWUID(std::uint64_t wuid) const override;
  std::vector<std::uint64_t> FileOpIdsOfLink(std::uint64_t linkUID) const override;
  bool HasFileOp(std::uint64_t id) const override;
  TavrinClient* SessionClient() const override;
  // Reports in two ways: a count as the return value, and files through the caller's vector, which
  // is passed by reference.
  std::size_t RemoveFileOpsOfLink(RepositoryLink& link, const std::unordered_set<std::uint64_t>& kept,
                                  std::vector<std::shared_ptr<WorkspaceFile>>& touched) override;
  bool AddFileOps(RepositoryLink& link, const std::vector<std::shared_ptr<FileOperation>>& operations) override;
  void ReconcileFile(WorkspaceFile& file) override;
  void SetFileOperationsKnown() override;
  void RaiseChangeListsUpdated() override;

  std::string EndpointForFileServer(const std::string& fileServerName) const override;
  // The connection comes back through the last parameter, next to the result code. Each digest is
  // optional, so an absent one is distinct from an empty string. The callbacks are taken by value
  // and can be kept after the call returns, so whatever they capture must live as long as they can
  // still be run.
  ResultCode ConnectForPull(const std::string& endpoint, std::uint64_t contractId,
                            const std::optional<std::string>& expectedSha256,
                            const std::optional<std::string>& expectedSha1,
                            const std::optional<std::string>& clientSha256,
                            std::function<void(std::shared_ptr<json::Record>)> onCommand,
                            std::function<void(std::vector<std::uint8_t>)> onRawData,
                            TcpConnection::Ptr& connection) override;
  void KeepFileServerSession(const TcpConnection::Ptr& connection) override;
  void PingServerIfNecessary() override;

  // Unlike ConnectForPull it takes no raw data callback, but it accepts a link opened beforehand,
  // in the form OpenPushLinkAhead returns. An empty optional means there is none.
  ResultCode ConnectForPush(const std::string& endpoint, std::uint64_t contractId,
                            const std::optional<std::string>& expectedSha256,
                            const std::optional<std::string>& expectedSha1,
                            const std::optional<std::string>& clientSha256,
                            std::function<void(std::shared_ptr<json::Record>)> onCommand,
                            std::optional<FileServerLinkAhead> ahead, TcpConnection::Ptr& connection) override;
  std::string PrimaryFileServerEndpoint(const RepositoryLink& link) const override;
  // A stop token is cooperative: asking for a stop ends the work early only where the work looks
  // at the token.
  std::optional<FileServerLinkAhead> OpenPushLinkAhead(const std::string& endpoint,
                                                       std::stop_token cancellation) const override;
  // The wait comes in as a function so that steps can be put both before and after it within this
  // one call.
  bool WaitWithoutRequestLock(const std::function<void()>& wait) override;
  bool IsTerminating() const override;
  bool IsLoggedIn() const override;
  bool TryLogIn() override;
  bool HoldsChangeList(std::uint64_t id) const override;
  void NoteSubmittedRevision(std::uint64_t wuid, std::int32_t revision) override;
  void NoteSubmittedRead(std::uint64_t wuid, std::int64_t size, std::int64_t lastWriteTicks) override;
  void KeepSubmittedNotes() override;

  std::shared_ptr<WorkspaceDirectory> RootDirectory() const override;
  std::shared_ptr<ChangeList> SubmittedChangeList(std::uint64_t id) const override;
  std::uint64_t MostRecentChangeListId() const override;
  std::vector<std::int32_t> CurrentRevisions(const std::vector<std::shared_ptr<WorkspaceFile>>& files) const override;
  TavrinResult PullRevisions(RepositoryLink& link, std::vector<PullEntry> entries, Request& request,
                             const std::string& targetFolder) override;

  std::string Name() const override;
  // The result can be empty, so a caller has to test it before using the path.
  std::optional<RelativePath> Confine(const std::string& workspaceName, const char* what) const override;
  std::int32_t CurrentRevision(std::uint64_t wuid) const override;
  TavrinResult ValidateCanBeSubmitted(std::uint64_t changeListId) override;
  FileSelection SelectFiles(const std::vector<std::uint64_t>& directoryWUIDs,
                            const std::vector<std::uint64_t>& fileWUIDs, Request& request) override;
  OrderedMap<std::uint64_t, RepositoryLinkAndFiles> SplitPerLink(const FileSelection& files) const override;
  void UpdateFileServerDatabase() override;
  void RaiseFileOperationErrors(const std::vector<FileOperationError>& errors) override;
  void RaiseWorkspaceCLUpdated() override;
  TavrinResult SaveSettings() override;
  void QueueRefresh() override;
  std::shared_ptr<const TavrinResult> RunInline(
      Request& request, const std::shared_ptr<Request>& inner,
      const std::function<std::shared_ptr<const TavrinResult>()>& run) override;
  StashChangeListResult StashChangeList(RequestStashChangeList& request) override;

  // Returned by value, so changing the result does not change the workspace's settings.
  WorkspaceDesc Settings() const override;
  // The shared pointer keeps the database alive for as long as a caller holds it, and the const
  // keeps callers from changing it through that pointer.
  std::shared_ptr<const FileServerDatabase> FileServers() const override;
  X509Certificate ClientCertificate() const override;
  std::string TlsSessionFile() const override;
  std::string IgnoreFilePath(const RepositoryLink& link) const override;
  void IgnoreFilePulled(const std::string& fullPath) override;

  bool SavesMetadata() const override;
  std::uint64_t RequestLockHold() const override;
  // The known parameter has three states: a null pointer, a pointer to an empty optional, and a
  // pointer to file information. They must not be folded together, since the first two are
  // different inputs.
  bool MatchFileOnDisk(WorkspaceFile& file, bool& present, bool& modified, std::int32_t& revision,
                       const std::optional<DiskFileInfo>* known) override;
  std::uint64_t RaiseMostRecentChangeListId(std::uint64_t id) override;

  std::uint64_t RemoteStashTimeStamp() const override;
  void ApplyRefreshStashes(const RefreshWorkspaceResult& reply) override;
  void SaveWorkspaceChangeLists() override;
  bool RemoveInvalidFileOpsFromWorkspaceChangeLists() override;

 private:
  // Constness does not pass through a reference, so a const method of this class can still change
  // the workspace. The member also makes the object impossible to assign.
  Workspace& workspace_;
};

}  // namespace tavrin
