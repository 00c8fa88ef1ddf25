/*
 * Gives the transfer code its access to a workspace, mostly by passing a call straight to the part
 * that holds the data: model, revision tables, file operations, session, reconciler or file-server
 * client. A few methods do more. MatchFileOnDisk decides which revision a file on disk is,
 * AddFileOps and RemoveFileOpsOfLink change the operation table in bulk, and the endpoint methods
 * turn a file server's name or a link into an address. Pulls and pushes connect through the same
 * client with different handlers. The certificate, the TLS session file and the raising of the
 * most recent change list Id are handled under the settings lock.
 */
#include "Workspace/WorkspaceTransferHost.h"

#include <algorithm>

#include "Common/files/UtilsPaths.h"
#include "Workspace/Workspace.h"
#include "Workspace/WorkspaceParts.h"

namespace tavrin {

const std::string& WorkspaceTransferHost::WorkspacePath() const { return workspace_.WorkspacePath(); }
const std::string& WorkspaceTransferHost::MetadataRoot() const { return workspace_.MetadataRoot(); }
const LogManager::AotLog* WorkspaceTransferHost::Logger() const { return workspace_.Logger(); }
// The journal needs both conditions: file revisions that are saved at all, and a workspace that
// has not been deleted meanwhile.
bool WorkspaceTransferHost::KeepsTransferJournal() const {
  return workspace_.parts_->params.SaveFileRevisions && !workspace_.parts_->deleted;
}
const WorkspaceDisk& WorkspaceTransferHost::Disk() const { return workspace_.parts_->disk; }
std::shared_ptr<WorkspaceFile> WorkspaceTransferHost::FileByWUID(std::uint64_t wuid) const {
  return workspace_.Model().GetWorkspaceFileByWUID(wuid);
}
std::vector<std::shared_ptr<WorkspaceFile>> WorkspaceTransferHost::FilesByWUID(
    const std::vector<std::uint64_t>& wuids) const {
  return workspace_.Model().GetWorkspaceFilesByWUID(wuids);
}

bool WorkspaceTransferHost::SetCurrentRevision(const WorkspaceFile& file, std::int32_t revision) {
  return workspace_.Revisions().SetCurrentRevision(file, revision);
}
void WorkspaceTransferHost::SetLastWriteTicks(std::uint64_t wuid, std::int64_t ticks) {
  workspace_.Revisions().SetLastWriteTime(wuid, ticks);
}
// The state is kept twice, in the revision tables and as a flag on the file object. Both store the
// opposite of the argument, and both have to change together, or views of the file and the tables
// would disagree.
void WorkspaceTransferHost::SetAtLatest(WorkspaceFile& file, bool atLatest) {
  workspace_.Revisions().SetNotAtLatest(file.WUID(), !atLatest);
  file.SetFlag(kNewRevisionAvailable, !atLatest);
}
void WorkspaceTransferHost::SaveFileRevisions() { workspace_.SaveFileRevisions(); }

std::vector<std::shared_ptr<RepositoryLink>> WorkspaceTransferHost::Links() const {
  return workspace_.Model().CopyListOfRepositoryLinks();
}
std::shared_ptr<WorkspaceDirectory> WorkspaceTransferHost::DirectoryByWUID(std::uint64_t wuid) const {
  return workspace_.Model().GetWorkspaceDirectoryByWUID(wuid);
}
std::vector<std::uint64_t> WorkspaceTransferHost::FileOpIdsOfLink(std::uint64_t linkUID) const {
  return workspace_.FileOps().GetFileOpIDsOfRepositoryLink(linkUID);
}
bool WorkspaceTransferHost::HasFileOp(std::uint64_t id) const {
  return workspace_.FileOps().GetFileOpById(id) != nullptr;
}
TavrinClient* WorkspaceTransferHost::SessionClient() const { return workspace_.parts_->session->Client(); }
// Removes the link's operations whose SID is not in kept and returns how many went. With
// operations 4, 5 and 6 and kept holding 5, it removes 4 and 6 and returns 2. An empty kept set
// removes them all.
std::size_t WorkspaceTransferHost::RemoveFileOpsOfLink(RepositoryLink& link,
                                                       const std::unordered_set<std::uint64_t>& kept,
                                                       std::vector<std::shared_ptr<WorkspaceFile>>& touched) {
  FileOperationTable& table = workspace_.FileOps();
  std::size_t removed = 0;
  // The loop walks a copy of the list, because RemoveFileOp changes the table during the walk.
  for (const auto& operation : table.CopyFileOpsOfRepositoryLink(link.UID())) {
    if (!operation || kept.contains(operation->SID)) continue;
    table.RemoveFileOp(link, *operation);
    ++removed;
    // Files are appended to what touched already holds. An operation whose file the link does not
    // know still counts as removed but adds nothing here, and two operations on one file add it
    // twice, so the list's length can differ from the returned count.
    if (auto file = link.GetWorkspaceFileByRUID(operation->RUID)) touched.push_back(std::move(file));
  }
  return removed;
}
// Enters the operations in the order given and returns whether at least one was new to the table
// and is held by it afterwards. Entries must not be null, as their SID is read at once.
bool WorkspaceTransferHost::AddFileOps(RepositoryLink& link,
                                       const std::vector<std::shared_ptr<FileOperation>>& operations) {
  FileOperationTable& table = workspace_.FileOps();
  // The server lists a change's operations as they were made, folder by folder: the files they
  // are on are looked at through one cursor, and entering them creates and removes no folder.
  WorkspaceDisk::Cursor disk(workspace_.parts_->disk);
  bool entered = false;
  for (const auto& operation : operations) {
    const std::uint64_t id = operation->SID;
    // This has to be asked before AddFileOp; afterwards an operation that was there all along
    // could not be told from a new one. If 7 is known and 8 is not, only 8 can make the result
    // true.
    const bool known = table.GetFileOpById(id) != nullptr;
    table.AddFileOp(&link, operation, std::nullopt, &disk);
    // Only this workspace's own operations report that they entered: look whether it did.
    if (!known && table.GetFileOpById(id) != nullptr) entered = true;
  }
  return entered;
}
void WorkspaceTransferHost::ReconcileFile(WorkspaceFile& file) {
  workspace_.Reconciliation().ReconcileWorkspaceFile(file);
}
void WorkspaceTransferHost::SetFileOperationsKnown() { workspace_.FileOps().SetFileOperationsKnown(); }
void WorkspaceTransferHost::RaiseChangeListsUpdated() { workspace_.RaiseChangeListsUpdated(); }

std::string WorkspaceTransferHost::EndpointForFileServer(const std::string& fileServerName) const {
  // A pull or a push asks on the worker, inside its request: a load that did not fetch the
  // file-server database after the log-in fetches it there, through the session's client, the
  // first time a transfer needs it.
  if (!workspace_.Session().GetFileServerDatabase()) workspace_.Session().UpdateFileServerDatabase();
  // The fetch above is not checked for success, so the client is asked for the endpoint even if
  // there is still no database.
  return workspace_.parts_->fileServer->EndpointFor(fileServerName);
}
// Opens a link for downloading, with handlers for both commands and raw data. The link itself
// comes back through the connection parameter and the return value tells how the attempt went. The
// false passed to Connect is what marks a pull; ConnectForPush passes true.
ResultCode WorkspaceTransferHost::ConnectForPull(const std::string& endpoint, std::uint64_t contractId,
                                                 const std::optional<std::string>& expectedSha256,
                                                 const std::optional<std::string>& expectedSha1,
                                                 const std::optional<std::string>& clientSha256,
                                                 std::function<void(std::shared_ptr<json::Record>)> onCommand,
                                                 std::function<void(std::vector<std::uint8_t>)> onRawData,
                                                 TcpConnection::Ptr& connection) {
  FileServerClient::LinkHandlers handlers;
  handlers.OnCommand = std::move(onCommand);
  handlers.OnRawData = std::move(onRawData);
  return workspace_.parts_->fileServer->Connect(endpoint, contractId, false, expectedSha256, expectedSha1, clientSha256,
                                                connection, std::move(handlers));
}
void WorkspaceTransferHost::KeepFileServerSession(const TcpConnection::Ptr& connection) {
  workspace_.parts_->fileServer->KeepSession(connection);
}
void WorkspaceTransferHost::PingServerIfNecessary() { workspace_.PingServerIfNecessary(); }

// Differs from the pull in two ways: no raw data handler is set, and a link opened beforehand can
// be handed in. That link is moved on, so the caller's one is used up.
ResultCode WorkspaceTransferHost::ConnectForPush(const std::string& endpoint, std::uint64_t contractId,
                                                 const std::optional<std::string>& expectedSha256,
                                                 const std::optional<std::string>& expectedSha1,
                                                 const std::optional<std::string>& clientSha256,
                                                 std::function<void(std::shared_ptr<json::Record>)> onCommand,
                                                 std::optional<FileServerLinkAhead> ahead,
                                                 TcpConnection::Ptr& connection) {
  FileServerClient::LinkHandlers handlers;
  handlers.OnCommand = std::move(onCommand);
  return workspace_.parts_->fileServer->Connect(endpoint, contractId, true, expectedSha256, expectedSha1, clientSha256,
                                                connection, std::move(handlers), std::move(ahead));
}
// Follows the chain from the link's repository to its bindings, their primary server name and that
// server's endpoint. A missing step gives the empty text. Unlike EndpointForFileServer, it does
// not fetch a missing database.
std::string WorkspaceTransferHost::PrimaryFileServerEndpoint(const RepositoryLink& link) const {
  const auto servers = workspace_.Session().GetFileServerDatabase();
  const auto* bindings = servers ? servers->GetFileServerRepositoryBindings(link.Repository()) : nullptr;
  const auto name = bindings ? bindings->GetPrimaryFSName() : std::nullopt;
  return name ? workspace_.parts_->fileServer->EndpointFor(*name) : std::string();
}
// Its result has the type ConnectForPush takes as ahead, so a push can start connecting before it
// needs the link. An empty optional is accepted there as well.
std::optional<FileServerLinkAhead> WorkspaceTransferHost::OpenPushLinkAhead(const std::string& endpoint,
                                                                            std::stop_token cancellation) const {
  return workspace_.parts_->fileServer->OpenAhead(endpoint, std::move(cancellation));
}
bool WorkspaceTransferHost::WaitWithoutRequestLock(const std::function<void()>& wait) {
  return workspace_.WaitWithoutRequestLock(wait);
}
bool WorkspaceTransferHost::IsTerminating() const { return workspace_.IsTerminating(); }
bool WorkspaceTransferHost::IsLoggedIn() const { return workspace_.LoginState() == 2; }
bool WorkspaceTransferHost::TryLogIn() { return workspace_.TryLogIn(); }
bool WorkspaceTransferHost::HoldsChangeList(std::uint64_t id) const {
  return workspace_.SubmittedChangeLists().Get(id) != nullptr;
}
void WorkspaceTransferHost::NoteSubmittedRevision(std::uint64_t wuid, std::int32_t revision) {
  workspace_.Revisions().NoteJustSubmitted(wuid, revision);
}
void WorkspaceTransferHost::NoteSubmittedRead(std::uint64_t wuid, std::int64_t size, std::int64_t lastWriteTicks) {
  workspace_.Revisions().NoteJustSubmittedRead(wuid, size, lastWriteTicks);
}
// Notes made by the two methods above are kept only if the workspace saves its metadata.
void WorkspaceTransferHost::KeepSubmittedNotes() {
  if (workspace_.parts_->params.SaveMetadata) workspace_.Revisions().KeepJustSubmitted();
}

std::shared_ptr<WorkspaceDirectory> WorkspaceTransferHost::RootDirectory() const { return workspace_.Model().Root(); }
std::shared_ptr<ChangeList> WorkspaceTransferHost::SubmittedChangeList(std::uint64_t id) const {
  return workspace_.SubmittedChangeLists().Get(id);
}
// Reads the Id from the settings; RaiseMostRecentChangeListId below is the one that moves it.
std::uint64_t WorkspaceTransferHost::MostRecentChangeListId() const { return workspace_.Settings().MostRecentCLID; }
std::vector<std::int32_t> WorkspaceTransferHost::CurrentRevisions(
    const std::vector<std::shared_ptr<WorkspaceFile>>& files) const {
  return workspace_.Revisions().CurrentRevisions(files);
}
TavrinResult WorkspaceTransferHost::PullRevisions(RepositoryLink& link, std::vector<PullEntry> entries,
                                                  Request& request, const std::string& targetFolder) {
  return workspace_.parts_->fileServer->PullFiles(link, std::move(entries), request, false, targetFolder);
}

std::string WorkspaceTransferHost::Name() const { return workspace_.Name(); }
std::optional<RelativePath> WorkspaceTransferHost::Confine(const std::string& workspaceName, const char* what) const {
  return workspace_.Model().Confine(workspaceName, what);
}
std::int32_t WorkspaceTransferHost::CurrentRevision(std::uint64_t wuid) const {
  return workspace_.Revisions().CurrentRevision(wuid);
}
TavrinResult WorkspaceTransferHost::ValidateCanBeSubmitted(std::uint64_t changeListId) {
  return workspace_.MergeSessions().ValidateWorkspaceCLCanBeSubmitted(changeListId);
}
FileSelection WorkspaceTransferHost::SelectFiles(const std::vector<std::uint64_t>& directoryWUIDs,
                                                 const std::vector<std::uint64_t>& fileWUIDs, Request& request) {
  return workspace_.Marking().GetAllWorkspaceFilesFromSelection(directoryWUIDs, fileWUIDs, 1000, 0, &request);
}
OrderedMap<std::uint64_t, RepositoryLinkAndFiles> WorkspaceTransferHost::SplitPerLink(
    const FileSelection& files) const {
  return workspace_.Marking().SplitFilesPerRepositoryLink(files);
}
void WorkspaceTransferHost::UpdateFileServerDatabase() { workspace_.Session().UpdateFileServerDatabase(); }
void WorkspaceTransferHost::RaiseFileOperationErrors(const std::vector<FileOperationError>& errors) {
  workspace_.RaiseFileOperationErrors(errors);
}
void WorkspaceTransferHost::RaiseWorkspaceCLUpdated() { workspace_.RaiseWorkspaceCLUpdated(); }
TavrinResult WorkspaceTransferHost::SaveSettings() { return workspace_.Save(); }
// Only queues the refresh, so the caller must not expect its results on return.
void WorkspaceTransferHost::QueueRefresh() { workspace_.AddRequest(std::make_shared<RequestRefreshWorkspace>()); }
std::shared_ptr<const TavrinResult> WorkspaceTransferHost::RunInline(
    Request& request, const std::shared_ptr<Request>& inner,
    const std::function<std::shared_ptr<const TavrinResult>()>& run) {
  return workspace_.RunInline(request, inner, run);
}
StashChangeListResult WorkspaceTransferHost::StashChangeList(RequestStashChangeList& request) {
  return workspace_.Stashes().StashWorkspaceChangeList(request);
}

WorkspaceDesc WorkspaceTransferHost::Settings() const { return workspace_.Settings(); }
std::shared_ptr<const FileServerDatabase> WorkspaceTransferHost::FileServers() const {
  return workspace_.Session().GetFileServerDatabase();
}
X509Certificate WorkspaceTransferHost::ClientCertificate() const {
  // The return value is copied while the guard is still held, so the caller gets a certificate of
  // its own that a later change of the parameters does not touch.
  std::lock_guard guard(workspace_.parts_->settingsLock);
  return workspace_.parts_->params.ClientCertificate;
}
std::string WorkspaceTransferHost::TlsSessionFile() const {
  std::lock_guard guard(workspace_.parts_->settingsLock);
  return workspace_.parts_->params.TlsSessionFile;
}
std::string WorkspaceTransferHost::IgnoreFilePath(const RepositoryLink& link) const {
  return workspace_.parts_->reconciler->IgnoreFilePath(link);
}
void WorkspaceTransferHost::IgnoreFilePulled(const std::string& fullPath) {
  workspace_.parts_->reconciler->TryHandleTavcliIgnoreChangeFromFullPath(fullPath, "pulled");
}

bool WorkspaceTransferHost::SavesMetadata() const { return workspace_.parts_->params.SaveMetadata; }
std::uint64_t WorkspaceTransferHost::RequestLockHold() const { return workspace_.parts_->requestLockHolds; }
// The match of a file on disk to one of its revisions, with the refresh cache and the files just
// submitted.
bool WorkspaceTransferHost::MatchFileOnDisk(WorkspaceFile& file, bool& present, bool& modified, std::int32_t& revision,
                                            const std::optional<DiskFileInfo>* known) {
  // The three outputs are reset first, so a caller may reuse its variables. A result of true means
  // a revision was found; false with present false means the file is missing without a recorded
  // delete, and false with modified true means its content belongs to no known revision.
  present = false;
  modified = false;
  revision = 0;
  const auto path = ConfineWorkspacePath(file.Name());
  // A non-null known means the caller has already looked at the disk. An empty optional inside it
  // says the file is absent, and no second look is taken.
  const auto info = known ? *known : path ? workspace_.parts_->disk.Stat(*path) : std::nullopt;
  if (!info) {
    // An absent file is in order when its newest revision is a delete: that revision is reported,
    // with present left false.
    if (!file.History().empty() && file.History().back()->Op == std::string_view("delete")) {
      revision = file.RevisionCount();
      return true;
    }
    return false;
  }
  present = true;
  // A note never takes a file back below the revision it holds (one left by an ended process may
  // be of a change list settled since).
  if (const auto submitted = workspace_.parts_->revisionTables->TakeJustSubmitted(file.WUID());
      submitted && submitted->revision > workspace_.parts_->revisionTables->CurrentRevision(file.WUID())) {
    // The file still as the submit read it holds the revision it became. One written to since
    // (during the upload, or after it) is looked at as any other: its content decides, and a
    // content of no revision is an edit made on top of the submitted one.
    if (submitted->size == info->size && submitted->lastWriteTicks == info->lastWriteTicks) {
      revision = submitted->revision;
      return true;
    }
    // The file was written to after the submit, but it was at the submitted revision. The table is
    // raised to it before the content is examined below, so that a further edit counts as based on
    // that revision and not on the older one.
    workspace_.parts_->revisionTables->SetCurrentRevision(file, submitted->revision);
  }
  // Holds the content's hash once it is known, from the cache or from the disk, so that a large
  // file need not be read again for each revision it is compared with.
  std::optional<UInt128> md5;
  // The cache entry counts only while the file's write time equals the one stored with it; after
  // any later write it is passed over and the content is hashed anew.
  if (const RefreshCacheFileData* cached = workspace_.parts_->revisionTables->FindRefreshCache(file.WUID());
      cached && cached->LWT == info->lastWriteTicks) {
    if (const ChangeList::Operation* match = file.GetRevisionByFileSizeAndMD5(cached->FS, cached->MD5)) {
      revision = static_cast<std::int32_t>(match->R);
      return true;
    }
    // Even without a matching revision the cached hash still describes the content, so the search
    // below uses it and does not read the file.
    md5 = cached->MD5;
  }
  const auto& history = file.History();
  // Goes from the newest revision to the oldest, so content that occurs twice is reported as its
  // latest occurrence. The index is unsigned, hence the test before the decrement; an empty
  // history skips the loop.
  for (std::size_t i = history.size(); i-- > 0;) {
    const auto& entry = history[i];
    // The size is compared first because it costs nothing: a file whose size fits no revision is
    // never hashed.
    if (entry->FS != info->size) continue;
    if (!md5) md5 = workspace_.parts_->disk.Hash(*path);
    // A file that cannot be hashed matches no revision, so it ends up reported as modified.
    if (!md5 || entry->MD5 != *md5) continue;
    // An edit that carries a move destination reports the oldest revision of the run of adds and
    // edits with this content.
    if (entry->Op == std::string_view("edit") && entry->MD) {
      // Say revisions 1 (add), 2 (edit) and 3 (edit with a move destination) share one content.
      // The match is found at index 2, the walk goes back to index 0, and revision 1 is reported.
      // Different content or another kind of operation ends the walk.
      std::size_t first = i;
      while (first > 0 && history[first - 1]->MD5 == *md5 &&
             (history[first - 1]->Op == std::string_view("add") || history[first - 1]->Op == std::string_view("edit")))
        --first;
      // Turns an index into a revision number, which relies on the history being in order from
      // revision 1 without gaps.
      revision = static_cast<std::int32_t>(first + 1);
    } else {
      revision = static_cast<std::int32_t>(entry->R);
    }
    return true;
  }
  // Only a present file gets here, and revision is still 0.
  modified = true;
  return false;
}
// Never lowers the Id: with 120 stored, 118 leaves 120 and 125 makes it 125. Comparing and storing
// under one lock keeps two callers from overwriting the higher value. The Id in force is returned,
// and nothing is written to disk here; SaveSettings is the separate step for that.
std::uint64_t WorkspaceTransferHost::RaiseMostRecentChangeListId(std::uint64_t id) {
  std::lock_guard guard(workspace_.parts_->settingsLock);
  workspace_.parts_->settings.MostRecentCLID = std::max(workspace_.parts_->settings.MostRecentCLID, id);
  return workspace_.parts_->settings.MostRecentCLID;
}

std::uint64_t WorkspaceTransferHost::RemoteStashTimeStamp() const {
  return workspace_.Stashes().RemoteStashTimeStamp();
}
void WorkspaceTransferHost::ApplyRefreshStashes(const RefreshWorkspaceResult& reply) {
  workspace_.Stashes().ApplyRefreshStashesResult(reply);
}
void WorkspaceTransferHost::SaveWorkspaceChangeLists() { workspace_.ChangeLists().SaveWorkspaceChangeLists(); }
bool WorkspaceTransferHost::RemoveInvalidFileOpsFromWorkspaceChangeLists() {
  return workspace_.ChangeLists().RemoveInvalidFileOpsFromWorkspaceChangeLists();
}

}  // namespace tavrin
