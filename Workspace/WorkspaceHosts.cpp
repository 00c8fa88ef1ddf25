/*
 * Gives the parts of the workspace their narrow views of the rest of it: each class implements one
 * host interface by forwarding to the workspace's accessors, its methods or its private parts. The
 * hosts hold nothing but a reference to the workspace, so every call sees the state of that
 * moment, and parts that need each other, such as stashes and attachments, meet only through these
 * interfaces. A host can be made before the parts it reaches exist, but its methods need them. A
 * few methods do more than forward: they build pull lists, change settings under settingsLock or
 * combine several lookups.
 */
#include "Workspace/WorkspaceHosts.h"

#include <algorithm>
#include <vector>

#include "Common/files/UtilsPaths.h"
#include "Workspace/Workspace.h"
#include "Workspace/WorkspaceParts.h"
#include "Workspace/attachments/AttachmentHost.h"
#include "Workspace/disk/Reconciler.h"
#include "Workspace/model/ModelHost.h"
#include "Workspace/ops/FileChanges.h"
#include "Workspace/ops/FileOperationHost.h"
#include "Workspace/ops/WorkspaceChangeListHost.h"
#include "Workspace/session/SessionHost.h"
#include "Workspace/stash/StashHost.h"
#include "Workspace/store/StoreHost.h"
#include "Workspace/transfer/FileServerClient.h"
#include "Workspace/transfer/Submitter.h"

namespace tavrin {

// What the attachments need: lookups of submitted change lists, workspace change lists and
// stashes, and the transfer of attachment files. Transfers borrow the submitter's push and the
// file-server client's pull session instead of having their own.
class WorkspaceAttachmentHost final : public AttachmentHost {
 public:
  explicit WorkspaceAttachmentHost(Workspace& workspace) : workspace_(workspace) {}

  std::optional<std::string> UserName() const override { return workspace_.Settings().Username; }
  const std::string& MetadataRoot() const override { return workspace_.MetadataRoot(); }
  // The attachment, stash, change-list and store hosts all pass on this same answer of parts_, so
  // a change of the rule there reaches the four of them together.
  bool WritesMetadata() const override { return workspace_.parts_->WritesMetadata(); }
  std::optional<std::string> StashRootPath() const override { return workspace_.Stashes().StashRootPath(); }
  const LogManager::AotLog* Logger() const override { return workspace_.Logger(); }

  std::shared_ptr<ChangeList> SubmittedChangeList(std::uint64_t id) const override {
    return workspace_.SubmittedChangeLists().Get(id);
  }
  // The lookup answers null for an id it doesn't have; only the yes or no leaves the host, so the
  // attachments never hold the change list itself.
  bool HasWorkspaceChangeList(std::uint64_t id) const override {
    return workspace_.ChangeLists().GetWorkspaceCL(id) != nullptr;
  }
  std::shared_ptr<StashChangeList> Stash(const std::string& guid) const override {
    return workspace_.Stashes().GetStashItemByGuid(guid);
  }

  TavrinClient* SessionClient() const override { return workspace_.parts_->session->Client(); }
  TavrinResult PushFiles(const FileServerPushContractRequest& contract, Request& request,
                         const std::string& folder) override {
    // The same contract execution serves the stash host's push; both pass null as the first
    // argument and give the folder of the files last.
    return workspace_.Submits().ExecuteFTContract(nullptr, contract, request, folder);
  }
  // Turns one attachment into a pull session of a single file. The name is one path component, so
  // the target lies directly in the folder, and the temporary name needs no parent folder in front
  // of it, unlike in the stash host's PullFiles.
  TavrinResult PullFile(const RequestPullFilesResult& contract, const ConfinedFolder& folder, const PathComponent& name,
                        std::int64_t size, UInt128 md5, Request& request) override {
    std::vector<PulledFile> files(1);
    files[0].Target = name;
    files[0].Temporary = FileServerClient::TemporaryNameFor(name);
    files[0].Size = size;
    files[0].Md5 = md5;
    // A zero md5 means that there is nothing to compare with: md5 0 gives CheckMd5 false, and any
    // other value turns the check on.
    files[0].CheckMd5 = md5 != 0;
    files[0].Label = name.str();
    return workspace_.FileServer().ReceivePullSession(contract, PullPurpose::Attachment, folder, files, request);
  }

 private:
  Workspace& workspace_;
};

// The stashes' view, the widest here, since stash work touches files, revisions, operations and
// change lists alike. The const methods look things up; the others change the workspace, run
// requests inside the current one or move files to and from the servers.
class WorkspaceStashHost final : public StashHost {
 public:
  explicit WorkspaceStashHost(Workspace& workspace) : workspace_(workspace) {}

  WorkspaceDesc Settings() const override { return workspace_.Settings(); }
  const std::string& WorkspacePath() const override { return workspace_.WorkspacePath(); }
  const std::string& MetadataRoot() const override { return workspace_.MetadataRoot(); }
  bool LoadsStashes() const override { return workspace_.parts_->LoadsStashes(); }
  bool WritesMetadata() const override { return workspace_.parts_->WritesMetadata(); }
  const LogManager::AotLog* Logger() const override { return workspace_.Logger(); }
  std::int64_t LastWriteTicksOf(const std::string& path) const override { return Workspace::LastWriteTicksOf(path); }
  std::optional<RelativePath> Confine(const std::string& workspaceName, const char* what) const override {
    return workspace_.Model().Confine(workspaceName, what);
  }
  const WorkspaceDisk& Disk() const override { return workspace_.parts_->disk; }

  std::shared_ptr<WorkspaceFile> GetWorkspaceFileByWUID(std::uint64_t wuid) const override {
    return workspace_.Model().GetWorkspaceFileByWUID(wuid);
  }
  std::int32_t GetCurrentFileRevisionNumberByWUID(std::uint64_t wuid) const override {
    return workspace_.Revisions().CurrentRevision(wuid);
  }
  std::shared_ptr<RepositoryLink> GetRepositoryLinkForWorkspacePath(const std::string& workspaceName) const override {
    return workspace_.Model().GetRepositoryLinkForWorkspacePath(workspaceName);
  }
  std::shared_ptr<RepositoryLink> GetRepositoryLinkByUID(std::uint64_t uid) const override {
    return workspace_.Model().GetRepositoryLinkByUID(uid);
  }
  // The optional is passed on as it is: an empty optional is a different answer from an empty
  // array, and the caller has to test for it before reading. The local variant below returns a
  // plain array and needs no such test.
  std::optional<FileOperationArray> GetAllFileOpsForWUID(std::uint64_t wuid) const override {
    return workspace_.FileOps().GetAllFileOpsForWUID(wuid);
  }
  FileOperationArray GetAllLocalFileOpsForWUID(std::uint64_t wuid) const override {
    return workspace_.FileOps().GetAllLocalFileOpsForWUID(wuid);
  }
  std::shared_ptr<WorkspaceCL> GetWorkspaceCL(std::uint64_t id) const override {
    return workspace_.ChangeLists().GetWorkspaceCL(id);
  }

  // Not a plain lookup like the one by WUID, hence not const: the store host uses the same model
  // call to get or create a file. A caller that turns out not to need the entry can offer it to
  // RemoveWorkspaceFileIfNecessary.
  std::shared_ptr<WorkspaceFile> GetWorkspaceFile(const std::string& workspaceName) override {
    return workspace_.Model().GetWorkspaceFile(workspaceName);
  }
  void RemoveWorkspaceFileIfNecessary(const std::shared_ptr<WorkspaceFile>& file) override {
    workspace_.Model().RemoveWorkspaceFileIfNecessary(file);
  }
  bool SetCurrentFileRevisionNumberByWorkspaceFile(const WorkspaceFile& file, std::int32_t revision) override {
    return workspace_.Revisions().SetCurrentRevision(file, revision);
  }
  bool AddFileOp(RepositoryLink* link, const std::shared_ptr<FileOperation>& operation,
                 std::optional<std::uint64_t> workspaceCLId) override {
    return workspace_.FileOps().AddFileOp(link, operation, workspaceCLId);
  }
  void UpdateActiveFileOperations() override { workspace_.Refresh().UpdateActiveFileOperations(); }
  void RaiseChangeListsUpdated() override { workspace_.RaiseChangeListsUpdated(); }
  void RaiseFileOperationErrors(const std::vector<FileOperationError>& errors) override {
    workspace_.RaiseFileOperationErrors(errors);
  }
  void ReportFileOpFailure(const FileOpResult& answer) override { workspace_.ReportFileOpFailure(answer); }
  // Only success or failure is passed on. The file and the reason are in the result dropped here,
  // and Workspace::Save has logged them by then.
  bool Save() override { return workspace_.Save().Succeeded(); }

  std::shared_ptr<WorkspaceCL> CreateWorkspaceCL(std::uint64_t id, const std::string& description) override {
    return workspace_.ChangeLists().CreateWorkspaceCL(id, description);
  }
  bool ChangeWorkspaceCLs(const std::function<void()>& change) override {
    return workspace_.ChangeLists().ChangeWorkspaceCLs(change);
  }
  void SetWorkspaceCLDescription(WorkspaceCL& live, const std::optional<std::string>& description) override {
    workspace_.ChangeLists().SetWorkspaceCLDescription(live, description);
  }
  bool SaveWorkspaceChangeLists() override { return workspace_.ChangeLists().SaveWorkspaceChangeLists(); }
  void DeleteWorkspaceChangeList(RequestDeleteWorkspaceCL& request) override {
    workspace_.ChangeLists().DeleteWorkspaceChangeList(request);
  }
  std::uint64_t FindNewChangeListId() override { return workspace_.ChangeLists().FindNewChangeListId(); }

  std::shared_ptr<const TavrinResult> RunInline(
      Request& request, const std::shared_ptr<Request>& inner,
      const std::function<std::shared_ptr<const TavrinResult>()>& run) override {
    return workspace_.RunInline(request, inner, run);
  }
  // Runs the revert at once on the calling thread and returns its answer; the request isn't
  // queued, so the caller can go on with the reverted files right away.
  FileOpResult Revert(RequestRevert& request) override { return workspace_.Changes().Revert(request); }
  TavrinResult CopyIntoWorkspace(const ConfinedFolder& source, const std::vector<RelativePath>& files,
                                 const std::function<void(std::size_t, bool)>& each) override {
    return workspace_.FileServer().CopyIntoWorkspace(source, files, each);
  }
  TavrinClient* SessionClient() const override { return workspace_.parts_->session->Client(); }
  TavrinResult PushFiles(const FileServerPushContractRequest& contract, Request& request,
                         const std::string& folder) override {
    return workspace_.Submits().ExecuteFTContract(nullptr, contract, request, folder);
  }
  // Translates the stash's file records into those of the pull session, one for one and in the
  // same order, so the file at index 3 of the one list is at index 3 of the other. An empty list
  // still starts a session call, with no files in it.
  TavrinResult PullFiles(const RequestPullFilesResult& contract, const ConfinedFolder& folder,
                         const std::vector<PulledStashFile>& files, Request& request) override {
    std::vector<PulledFile> pulled;
    pulled.reserve(files.size());
    for (const PulledStashFile& each : files) {
      PulledFile file;
      file.Target = each.Target;
      // The temporary file goes into the target's own folder: for a target "Src/Main/a.txt" it
      // lies in "Src/Main". Replacing the target is then a move within one folder. The name alone
      // would put the temporary files of all subfolders together at the top of the pull's folder.
      file.Temporary = each.Target.Parent() / FileServerClient::TemporaryNameFor(each.Target);
      file.Size = each.Size;
      // CheckMd5 isn't set here and keeps the default of PulledFile; only the attachment pull
      // derives it from the hash.
      file.Md5 = each.Md5;
      file.Label = each.Label;
      pulled.push_back(std::move(file));
    }
    return workspace_.FileServer().ReceivePullSession(contract, PullPurpose::StashFiles, folder, pulled, request);
  }
  // The attachments reach stashes through their host, and the stashes reach attachments here, so
  // neither part has to know the other's class. The call is for the attachments' local cache of
  // this stash.
  void DeleteStashAttachments(const StashChangeList& stash, bool withEarlierRevisions) override {
    workspace_.Attachments().DeleteLocalStashAttachmentCache(stash, withEarlierRevisions);
  }

 private:
  Workspace& workspace_;
};

// What the table of pending operations needs to carry the effects of an operation into the rest of
// the workspace: the model's files, the revision tables and the membership of files in workspace
// change lists.
class WorkspaceFileOperationHost final : public FileOperationHost {
 public:
  explicit WorkspaceFileOperationHost(Workspace& workspace) : workspace_(workspace) {}

  bool IsLocalUserAndWorkspace(const std::optional<std::string>& user,
                               const std::optional<std::string>& workspace) const override {
    return workspace_.IsLocalUserAndWorkspace(user, workspace);
  }
  std::optional<std::string> UserName() const override { return workspace_.Settings().Username; }
  const std::string& WorkspacePath() const override { return workspace_.WorkspacePath(); }
  const LogManager::AotLog* Logger() const override { return workspace_.Logger(); }
  std::optional<RelativePath> Confine(const std::string& workspaceName, const char* what) const override {
    return workspace_.Model().Confine(workspaceName, what);
  }
  const WorkspaceDisk& Disk() const override { return workspace_.parts_->disk; }

  std::shared_ptr<WorkspaceFile> GetWorkspaceFileByWUID(std::uint64_t wuid) const override {
    return workspace_.Model().GetWorkspaceFileByWUID(wuid);
  }
  std::vector<std::shared_ptr<RepositoryLink>> CopyListOfRepositoryLinks() const override {
    return workspace_.Model().CopyListOfRepositoryLinks();
  }

  // May add an entry for a name the model doesn't have yet, as in the stash host; the lookup by
  // WUID above only finds existing files.
  std::shared_ptr<WorkspaceFile> GetWorkspaceFile(const std::string& workspaceName) override {
    return workspace_.Model().GetWorkspaceFile(workspaceName);
  }
  void RemoveWorkspaceFileIfNecessary(const std::shared_ptr<WorkspaceFile>& file) override {
    workspace_.Model().RemoveWorkspaceFileIfNecessary(file);
  }
  void ReconcileWorkspaceFile(WorkspaceFile& file) override {
    workspace_.Reconciliation().ReconcileWorkspaceFile(file);
  }
  bool SetCurrentFileRevisionNumberByWorkspaceFile(const WorkspaceFile& file, std::int32_t revision) override {
    return workspace_.Revisions().SetCurrentRevision(file, revision);
  }
  // Stored as the last write time in the revision tables, whatever the name says. The file request
  // host's GetLastAccessTimeByWUID reads the same value back, so the ticks given here must be
  // those of a write time.
  void SetLastAccessTimeByWUID(std::uint64_t wuid, std::int64_t ticks) override {
    workspace_.Revisions().SetLastWriteTime(wuid, ticks);
  }
  void SetFileNotAtLatestRevision(std::uint64_t wuid, bool notAtLatest) override {
    workspace_.Revisions().SetNotAtLatest(wuid, notAtLatest);
  }
  void SetFileDeletedAtHead(std::uint64_t wuid, bool deleted) override {
    workspace_.Revisions().SetDeletedAtHead(wuid, deleted);
  }

  // A null answer means that no workspace change list contains the file. The table gets only a yes
  // or no here and makes its changes through the two methods below, which go by ids.
  bool IsFileInAWorkspaceChangeList(std::uint64_t wuid) const override {
    return workspace_.ChangeLists().GetWorkspaceCLContainingFile(wuid) != nullptr;
  }
  bool HasWorkspaceChangeList(std::uint64_t id) const override {
    return workspace_.ChangeLists().GetWorkspaceCL(id) != nullptr;
  }
  void AddFileToWorkspaceCL(std::uint64_t wuid, std::uint64_t id) override {
    workspace_.ChangeLists().AddFileToWorkspaceCL(wuid, id);
  }
  void RemoveFileFromWorkspaceCLs(std::uint64_t wuid) override {
    workspace_.ChangeLists().RemoveFileFromWorkspaceCLs(wuid);
  }

 private:
  Workspace& workspace_;
};

// The workspace change lists' view. It joins the model with the operation table, gives access to
// revert and stash deletion, and raises the two events that announce changed lists.
class WorkspaceChangeListsHost final : public WorkspaceChangeListHost {
 public:
  explicit WorkspaceChangeListsHost(Workspace& workspace) : workspace_(workspace) {}

  std::optional<std::string> UserName() const override { return workspace_.Settings().Username; }
  const std::string& MetadataRoot() const override { return workspace_.MetadataRoot(); }
  bool WritesMetadata() const override { return workspace_.parts_->WritesMetadata(); }
  const LogManager::AotLog* Logger() const override { return workspace_.Logger(); }
  std::int64_t LastWriteTicksOf(const std::string& path) const override { return Workspace::LastWriteTicksOf(path); }

  std::shared_ptr<WorkspaceFile> GetWorkspaceFileByWUID(std::uint64_t wuid) const override {
    return workspace_.Model().GetWorkspaceFileByWUID(wuid);
  }
  bool FileOperationsKnown() const override { return workspace_.FileOps().FileOperationsKnown(); }
  std::optional<FileOperationArray> GetAllFileOpsForWUID(std::uint64_t wuid) const override {
    return workspace_.FileOps().GetAllFileOpsForWUID(wuid);
  }
  // Whether this workspace itself has an operation open on the file. False in three cases: the
  // model has no file with this WUID, the table has no answer for it, or every operation listed
  // belongs to another workspace. With one operation of another user and one of this workspace,
  // the search goes past the first and answers true at the second.
  bool HasLocalFileOp(std::uint64_t wuid) const override {
    // Asked first, so operations the table may still list for a file the model doesn't have don't
    // count.
    if (!workspace_.Model().GetWorkspaceFileByWUID(wuid)) return false;
    const FileOperationTable& table = workspace_.FileOps();
    const auto operations = table.GetAllFileOpsForWUID(wuid);
    // Each entry is dereferenced without a test, so the table's arrays must not hold null
    // operations.
    return operations && std::any_of(operations->begin(), operations->end(), [&](const auto& operation) {
             return table.IsFileOpFromLocalWorkspace(*operation);
           });
  }

  TavrinClient* SessionClient() const override { return workspace_.parts_->session->Client(); }
  void ReconcileWorkspaceFile(WorkspaceFile& file) override {
    workspace_.Reconciliation().ReconcileWorkspaceFile(file);
  }
  // Passes the switch on and remembers nothing: a caller that turns the events off has to turn
  // them on again itself, on its error paths too.
  void SetWatcherRaisingEvents(bool enabled) override { workspace_.Reconciliation().SetWatcherRaisingEvents(enabled); }
  FileOpResult Revert(RequestRevert& request) override { return workspace_.Changes().Revert(request); }
  // Builds the request by hand and gives it straight to the stashes, so the deletion runs on the
  // calling thread before this returns and never enters the queue. Only the GUID is set; the other
  // fields keep their defaults. The interface returns nothing, so the caller can't tell from here
  // how it went.
  void DeleteStash(const std::string& guid) override {
    RequestDeleteStash stash;
    stash.StashGUID = guid;
    workspace_.Stashes().DeleteStash(stash);
  }
  void RaiseWorkspaceCLUpdated() override { workspace_.RaiseWorkspaceCLUpdated(); }
  void RaiseChangeListsUpdated() override { workspace_.RaiseChangeListsUpdated(); }

 private:
  Workspace& workspace_;
};

// The store's view (a friend of the workspace: it reads the start parameters and the settings and
// follows renames on disk).
class WorkspaceStoreHost final : public StoreHost {
 public:
  explicit WorkspaceStoreHost(Workspace& workspace) : workspace_(workspace) {}

  const std::string& MetadataRoot() const override { return workspace_.MetadataRoot(); }
  const LogManager::AotLog* Logger() const override { return workspace_.Logger(); }
  bool WritesFileRevisions() const override { return workspace_.parts_->WritesFileRevisions(); }
  // The start parameter as it was given. The two Writes methods beside it ask parts_ instead, so
  // the three are separate questions and one can't stand in for another.
  bool SavesMetadata() const override { return workspace_.parts_->params.SaveMetadata; }
  bool WritesMetadata() const override { return workspace_.parts_->WritesMetadata(); }
  // Searches a copy of the link list for the UID and reads the id from that link's own
  // description, not from the settings' MostRecentCLID, which covers the whole workspace. No link
  // with the UID gives an empty optional.
  std::optional<std::uint64_t> LinkMostRecentChangeListId(std::uint64_t linkUID) const override {
    for (const auto& link : workspace_.Model().CopyListOfRepositoryLinks())
      if (link->UID() == linkUID) return link->Description().MostRecentCLID;
    return std::nullopt;
  }

  // A raw pointer into the model's tree, which the caller doesn't own. GetOrCreateFile takes such
  // a pointer as parent, so the folder comes first and its files after it.
  WorkspaceDirectory* GetOrCreateDirectory(const std::string& workspaceFolderName) override {
    return workspace_.Model().GetOrCreateWorkspaceDirectory(workspaceFolderName);
  }
  std::shared_ptr<WorkspaceFile> GetOrCreateFile(const std::string& workspaceName,
                                                 WorkspaceDirectory* parent) override {
    return workspace_.Model().GetWorkspaceFile(workspaceName, parent);
  }
  // First of three steps for entering many files at once: the files are made, then entered in
  // their links, then in their folders. This step is a static call and works without the model
  // object.
  FilesMadeInFolders MakeFilesInFolders(std::vector<NewFileInFolder> files) override {
    return WorkspaceModel::MakeFilesInFolders(std::move(files));
  }
  // Takes the batch by reference and so leaves it with the caller for the last step. It has to
  // come before EnterFilesInFolders, which takes the batch over.
  void EnterFilesInLinks(FilesMadeInFolders& files) override { workspace_.Model().EnterFilesInLinks(files); }
  // Ends the sequence: the batch is moved in, so the caller goes on with the returned files and
  // mustn't use the batch again.
  std::vector<std::shared_ptr<WorkspaceFile>> EnterFilesInFolders(FilesMadeInFolders files) override {
    return workspace_.Model().EnterFilesInFolders(std::move(files));
  }
  void ReserveFiles(std::size_t count) override { workspace_.Model().ReserveFiles(count); }
  void FollowRenameOnDisk(const std::string& oldName, const WorkspaceFile& file) override {
    workspace_.Changes().FollowRenameOnDisk(oldName, file);
  }
  std::vector<std::shared_ptr<RepositoryLink>> Links() const override {
    return workspace_.Model().CopyListOfRepositoryLinks();
  }
  std::shared_ptr<WorkspaceFile> FileByWUID(std::uint64_t wuid) const override {
    return workspace_.Model().GetWorkspaceFileByWUID(wuid);
  }
  void ReconcileFile(WorkspaceFile& file) override { workspace_.Reconciliation().ReconcileWorkspaceFile(file); }
  // The id only ever rises here: with 120 stored, 118 leaves 120 and 125 makes it 125, so change
  // lists may be noted in any order. The lock covers both the read and the write, or a higher id
  // stored in between could be overwritten. The change is made in memory only; nothing is saved
  // here.
  void NoteMostRecentChangeListId(std::uint64_t id) override {
    std::lock_guard guard(workspace_.parts_->settingsLock);
    workspace_.parts_->settings.MostRecentCLID = std::max(workspace_.parts_->settings.MostRecentCLID, id);
  }
  void RaiseChangeListsUpdated() override { workspace_.RaiseChangeListsUpdated(); }

 private:
  Workspace& workspace_;
};

// The model's view (a friend of the workspace: it reads the start parameters and asks the disk
// side for access levels).
class WorkspaceModelHost final : public ModelHost {
 public:
  explicit WorkspaceModelHost(Workspace& workspace) : workspace_(workspace) {}

  const LogManager::AotLog* Logger() const override { return workspace_.Logger(); }
  const std::string& MetadataRoot() const override { return workspace_.MetadataRoot(); }
  bool SavesMetadata() const override { return workspace_.parts_->params.SaveMetadata; }
  // The parent's level is an input, so a folder's level must be settled before the levels of what
  // lies in it are asked for.
  std::uint32_t ComputeAccessLevel(RepositoryLink* link, std::uint64_t ruid, bool isFolder,
                                   std::uint32_t parentLevel) const override {
    return workspace_.parts_->reconciler->ComputeAccessLevel(link, ruid, isFolder, parentLevel);
  }

 private:
  Workspace& workspace_;
};

std::unique_ptr<ModelHost> NewModelHost(Workspace& workspace) {
  return std::make_unique<WorkspaceModelHost>(workspace);
}

// The server session's view (a friend of the workspace: it reads the start parameters, follows the
// signed-in user's name in the settings and hands the fetched rules to the disk side).
class WorkspaceSessionHost final : public SessionHost {
 public:
  explicit WorkspaceSessionHost(Workspace& workspace) : workspace_(workspace) {}

  std::string Name() const override { return workspace_.Name(); }
  const WorkspaceInitializationParams& Params() const override { return workspace_.parts_->params; }
  const LogManager::AotLog* Logger() const override { return workspace_.Logger(); }
  std::string EffectiveLoginName() const override { return workspace_.EffectiveLoginName(); }
  // A missing user name becomes an empty string here, while the attachment, file-operation and
  // change-list hosts pass the empty optional on.
  std::string UserName() const override { return workspace_.Settings().Username.value_or(std::string()); }
  // A missing name counts as empty, so the first sign-in fills it in. With "dev" stored, "DEV"
  // changes nothing and "build" replaces it. Comparison and assignment share one hold of
  // settingsLock, and the new name stays in memory until something saves the settings.
  void FollowSignedInUserName(const std::string& name) override {
    std::lock_guard guard(workspace_.parts_->settingsLock);
    const std::string current = workspace_.parts_->settings.Username.value_or(std::string());
    // Only another name replaces it: a difference in letter case alone is kept.
    if (Utils::ToLowerInvariant(current) != Utils::ToLowerInvariant(name)) workspace_.parts_->settings.Username = name;
  }
  // The token belongs to the workspace's own shutdown source, so cancelling that source reaches
  // whatever the session runs under the token.
  CancellationToken ShutdownToken() const override { return workspace_.parts_->shutdownCancel.Token(); }
  // Reads the repository map in the settings, not the model's links, so the answer doesn't depend
  // on the links being loaded. The names are copied out under the lock and can be used after it is
  // released.
  std::vector<std::pair<std::string, std::string>> MappedBranches() const override {
    std::vector<std::pair<std::string, std::string>> branches;
    std::lock_guard guard(workspace_.parts_->settingsLock);
    const auto& map = workspace_.parts_->settings.RepositoryMap;
    // Both the map and its entry list may be missing, which gives an empty result, and null
    // entries are skipped. A missing name becomes an empty string: an entry with repository "Game"
    // and no branch gives the pair "Game" and "". Order and duplicates stay as they are in the
    // map.
    if (map && map->Entries)
      for (const auto& entry : *map->Entries)
        if (entry)
          branches.emplace_back(entry->Repository.value_or(std::string()), entry->Branch.value_or(std::string()));
    return branches;
  }

  std::vector<std::shared_ptr<RepositoryLink>> Links() const override {
    return workspace_.Model().CopyListOfRepositoryLinks();
  }
  void ApplyUserRulesToLinks() override { workspace_.parts_->reconciler->ApplyUserRulesToLinks(); }
  // Run with the rules before and after a change. The access levels of the whole tree are worked
  // out again from the root first, and only then are the file revisions looked at again, so that
  // step finds the levels of the new rules already in place.
  void EvaluateAccessLevels(const ServerRules* previous, const ServerRules* current) override {
    workspace_.parts_->reconciler->EvaluateAccessLevelsFrom(*workspace_.Model().Root());
    workspace_.Model().ReEvaluateFileRevisions(previous, current);
  }
  // Handled by the refresh part, which looks after faulted links; the session only reports which
  // link it is.
  void SetRepositoryLinkFaulted(RepositoryLink& link) override { workspace_.Refresh().SetLinkFaulted(link); }
  void UpdateActiveFileOperations() override { workspace_.Refresh().UpdateActiveFileOperations(); }
  void UpdateActiveRemoteStashes() override { workspace_.Stashes().UpdateActiveRemoteStashes(); }

 private:
  Workspace& workspace_;
};

// The session gets the interface alone, so it can be built and used without knowing the Workspace
// class.
std::unique_ptr<SessionHost> NewSessionHost(Workspace& workspace) {
  return std::make_unique<WorkspaceSessionHost>(workspace);
}

// The names differ by one letter: WorkspaceChangeListHost is the interface,
// WorkspaceChangeListsHost the class here that Workspace names as its friend.
std::unique_ptr<WorkspaceChangeListHost> NewWorkspaceChangeListHost(Workspace& workspace) {
  return std::make_unique<WorkspaceChangeListsHost>(workspace);
}

std::unique_ptr<FileOperationHost> NewFileOperationHost(Workspace& workspace) {
  return std::make_unique<WorkspaceFileOperationHost>(workspace);
}

std::unique_ptr<AttachmentHost> NewAttachmentHost(Workspace& workspace) {
  return std::make_unique<WorkspaceAttachmentHost>(workspace);
}

std::unique_ptr<StashHost> NewStashHost(Workspace& workspace) {
  return std::make_unique<WorkspaceStashHost>(workspace);
}

// As with the other factories, the caller owns the host, while the host merely refers to the
// workspace: it mustn't be called once the workspace or its parts are gone.
std::unique_ptr<StoreHost> NewStoreHost(Workspace& workspace) {
  return std::make_unique<WorkspaceStoreHost>(workspace);
}

}  // namespace tavrin
