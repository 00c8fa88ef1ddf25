/*
 * Lets merge code read and change a workspace without holding the workspace itself. Lookups are
 * forwarded to the model, the change lists, the file operations or the stashes. File content moves
 * in and out through a temporary file next to its target, which a rename puts in place only once
 * the copy is complete. Changes that the workspace already handles as requests are built here,
 * filled in and passed to RunNested, which dispatches them inside the outer request the caller is
 * serving. Failures come back as a false with a reason, a result code or an empty value.
 */
#include "Workspace/WorkspaceMergeHost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "Common/files/ConfinedFolder.h"
#include "Common/files/UtilsPaths.h"
#include "Workspace/Workspace.h"
#include "Workspace/disk/WorkspaceDisk.h"
#include "Workspace/ops/FileChanges.h"

namespace tavrin {

std::string WorkspaceMergeHost::WorkspaceName() const { return workspace_.Name(); }
std::string WorkspaceMergeHost::UserName() const { return workspace_.Settings().Username.value_or(""); }
const std::string& WorkspaceMergeHost::WorkspacePath() const { return workspace_.WorkspacePath(); }
const std::string& WorkspaceMergeHost::MetadataRoot() const { return workspace_.MetadataRoot(); }
std::string WorkspaceMergeHost::TemporaryFolder() const { return workspace_.TemporaryFolder(); }
bool WorkspaceMergeHost::SavesMetadata() const { return workspace_.params_.SaveMetadata; }
const LogManager::AotLog* WorkspaceMergeHost::Logger() const { return workspace_.Logger(); }

std::shared_ptr<WorkspaceFile> WorkspaceMergeHost::FileByWUID(std::uint64_t wuid) const {
  return workspace_.Model().GetWorkspaceFileByWUID(wuid);
}
std::int32_t WorkspaceMergeHost::CurrentRevision(std::uint64_t wuid) const {
  return workspace_.GetCurrentFileRevisionNumberByWUID(wuid);
}
std::shared_ptr<RepositoryLink> WorkspaceMergeHost::LinkForPath(const std::string& workspaceName) const {
  return workspace_.Model().GetRepositoryLinkForWorkspacePath(workspaceName);
}
std::vector<std::shared_ptr<RepositoryLink>> WorkspaceMergeHost::Links() const {
  return workspace_.Model().CopyListOfRepositoryLinks();
}
std::shared_ptr<WorkspaceCL> WorkspaceMergeHost::WorkspaceChangeList(std::uint64_t id) const {
  return workspace_.ChangeLists().GetWorkspaceCL(id);
}
std::shared_ptr<ChangeList> WorkspaceMergeHost::SubmittedChangeList(std::uint64_t id) const {
  return workspace_.GetChangeListById(id);
}
FileOperationArray WorkspaceMergeHost::LocalFileOps(std::uint64_t wuid) const {
  return workspace_.FileOps().GetAllLocalFileOpsForWUID(wuid);
}

std::shared_ptr<WorkspaceFile> WorkspaceMergeHost::GetOrCreateFile(const std::string& workspaceName) {
  return workspace_.Model().GetWorkspaceFile(workspaceName);
}
bool WorkspaceMergeHost::SetCurrentRevision(const WorkspaceFile& file, std::int32_t revision) {
  return workspace_.SetCurrentFileRevisionNumberByWorkspaceFile(file, revision);
}
// The workspace records the opposite sense, "not at latest", so the value is negated. The
// workspace's record and the file's own flag must change together: atLatest = true clears both,
// false sets both.
void WorkspaceMergeHost::SetAtLatest(WorkspaceFile& file, bool atLatest) {
  workspace_.SetFileNotAtLatestRevision(file.WUID(), !atLatest);
  file.SetFlag(kNewRevisionAvailable, !atLatest);
}
void WorkspaceMergeHost::ReconcileFile(WorkspaceFile& file) { workspace_.ReconcileWorkspaceFile(file); }
void WorkspaceMergeHost::SaveFileRevisions() { workspace_.SaveFileRevisions(); }
void WorkspaceMergeHost::RaiseChangeListsUpdated() { workspace_.Raise(Workspace::kChangeListsUpdated); }
void WorkspaceMergeHost::ClearTemporaryFiles() { workspace_.ClearTemporaryFiles(); }
void WorkspaceMergeHost::PingServerIfNecessary() { workspace_.PingServerIfNecessary(); }

// Replaces or creates one workspace file with the content of source. Until the final rename the
// old file stays whole under its name, so a failure on the way leaves it as it was. On false,
// reason says why.
bool WorkspaceMergeHost::CopyFileIntoWorkspace(const std::string& source, const std::string& workspaceName,
                                               std::string& reason) {
  // An empty path can pass confinement yet names no file, hence the second test. A reason already
  // given by the confinement is kept.
  const auto path = ConfineWorkspacePath(workspaceName, &reason);
  if (!path || path->empty()) {
    if (reason.empty()) reason = "not a file of the workspace";
    return false;
  }
  // The source is opened before anything in the workspace is touched, so an unreadable source
  // leaves no temporary file behind.
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    reason = "cannot read " + source;
    return false;
  }
  std::error_code error;
  // The parent folder is reached from the opened root and then used by descriptor for each later
  // step, so creating, inspecting and renaming act on the same folder even if its path changes
  // meanwhile. If the root does not open, OpenFolder is skipped and error still describes the
  // first failure.
  const ConfinedFolder root = ConfinedFolder::Open(workspace_.WorkspacePath(), false, error);
  const UniqueFd folder = root.IsOpen() ? root.OpenFolder(path->Parent(), true, error) : UniqueFd();
  if (!folder) {
    reason = ConfinedFolder::Describe(error);
    return false;
  }
  const std::string leaf(path->FileName());
  // The temporary file shares the target's folder because a rename cannot cross file systems. For
  // "src/a.txt" it is "src/.a.txt.merge-tmp".
  const std::string temporary = "." + leaf + ".merge-tmp";
  {
    // O_TRUNC reuses a leftover of the same name, while O_NOFOLLOW makes the open fail if that
    // name is a symbolic link. The block closes the descriptor before the rename.
    UniqueFd out(
        ::openat(folder.Get(), temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) {
      reason = std::strerror(errno);
      return false;
    }
    // The new content keeps the permissions of the file it replaces (a script stays executable).
    struct stat existing {};
    // A symbolic link in the way is not followed, so its target's mode is not taken over. Owner
    // write is added to the copied bits: 0555 becomes 0755 and 0444 becomes 0644. With no regular
    // file there, the new one keeps 0666 less the umask.
    if (::fstatat(folder.Get(), leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode))
      ::fchmod(out.Get(), (existing.st_mode & 07777) | S_IWUSR);
    char buffer[1 << 16];
    // The last read usually comes up short and sets the stream's fail state, but gcount still
    // gives the bytes to write. A source of 70000 bytes takes two rounds, 65536 and then 4464.
    while (in) {
      in.read(buffer, sizeof buffer);
      const std::streamsize got = in.gcount();
      // write may accept fewer bytes than offered, so the loop goes on from done until the block
      // is used up; an interrupted call is simply repeated.
      for (std::streamsize done = 0; done < got;) {
        const ssize_t written = ::write(out.Get(), buffer + done, static_cast<std::size_t>(got - done));
        if (written < 0) {
          if (errno == EINTR) continue;
          // The text is taken before the unlink, which may overwrite errno.
          reason = std::strerror(errno);
          ::unlinkat(folder.Get(), temporary.c_str(), 0);
          return false;
        }
        done += written;
      }
    }
    // Reaching the end of the source also sets failbit, so only bad() tells a real read error. The
    // fsync comes before the rename so that the name does not point to content the disk has not
    // yet received.
    if (in.bad() || ::fsync(out.Get()) != 0) {
      reason = "cannot copy " + source;
      ::unlinkat(folder.Get(), temporary.c_str(), 0);
      return false;
    }
  }
  // A read-only file in the way is replaced all the same: the rename does not look at its mode.
  if (::renameat(folder.Get(), temporary.c_str(), folder.Get(), leaf.c_str()) != 0) {
    reason = std::strerror(errno);
    ::unlinkat(folder.Get(), temporary.c_str(), 0);
    return false;
  }
  return true;
}

// Writes a workspace file's content to destination, a path that is used as given, while
// workspaceName must lie inside the workspace. An existing destination is replaced only after a
// complete copy.
bool WorkspaceMergeHost::CopyFileOutOfWorkspace(const std::string& workspaceName, const std::string& destination,
                                                std::string& reason) const {
  const auto path = ConfineWorkspacePath(workspaceName, &reason);
  if (!path || path->empty()) {
    if (reason.empty()) reason = "not a file of the workspace";
    return false;
  }
  const std::string temporary = destination + ".tmp";
  // Mode 0600 keeps a newly created copy readable by its owner alone, whatever the permissions of
  // the workspace file.
  UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out) {
    reason = std::strerror(errno);
    return false;
  }
  // CopyTo reports the size and hash through these; the copy here needs only the outcome and the
  // reason.
  std::int64_t size = 0;
  UInt128 md5 = 0;
  const auto outcome = workspace_.disk_.CopyTo(*path, out.Get(), size, md5, reason);
  // Assigning an empty UniqueFd closes the file before it is renamed.
  out = UniqueFd();
  // The rename runs only if the copy succeeded. In the branch below, errno therefore matters just
  // when no reason was given, as after a failed rename.
  if (outcome != WorkspaceDisk::CopyOutcome::Copied || ::rename(temporary.c_str(), destination.c_str()) != 0) {
    if (outcome == WorkspaceDisk::CopyOutcome::Missing)
      reason = "the file does not exist";
    else if (reason.empty())
      reason = std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool WorkspaceMergeHost::FileExistsInWorkspace(const std::string& workspaceName) const {
  return workspace_.Changes().FileExistsInWorkspace(workspaceName);
}

TavrinResult WorkspaceMergeHost::DeleteFileInWorkspace(const std::string& workspaceName) {
  return workspace_.DeleteFileInWorkspace(workspaceName);
}

std::optional<RelativePath> WorkspaceMergeHost::Confine(const std::string& workspaceName, std::string* reason) const {
  return ConfineWorkspacePath(workspaceName, reason);
}

// Pulls a single revision as a list of one entry. No folder is named, so toTemporaryFolder alone
// chooses the destination; PullRevisionInto is the variant for a folder of the caller's choice.
TavrinResult WorkspaceMergeHost::PullRevision(RepositoryLink& link, const std::string& repositoryPath,
                                              std::uint64_t ruid, std::uint32_t revision, Request& request,
                                              bool toTemporaryFolder) {
  PullEntry entry;
  entry.Path = repositoryPath;
  entry.RUID = ruid;
  entry.Revision = revision;
  return workspace_.fileServer_->PullFiles(link, {entry}, request, toTemporaryFolder, std::string());
}

// Runs inner as part of outer through the workspace's normal dispatch, so it is handled like a
// request of its own kind. inner must not be null, since the callback dereferences it. The methods
// below that read the result allow for a null one.
std::shared_ptr<const TavrinResult> WorkspaceMergeHost::RunNested(Request& outer,
                                                                  const std::shared_ptr<Request>& inner) {
  return workspace_.RunInline(outer, inner, [&] { return workspace_.Dispatch(*inner); });
}

std::uint64_t WorkspaceMergeHost::NewChangeListId() { return workspace_.ChangeLists().FindNewChangeListId(); }

void WorkspaceMergeHost::RefreshFileOperations() { workspace_.Refresh().UpdateActiveFileOperations(); }

TavrinResult WorkspaceMergeHost::PullRevisionInto(RepositoryLink& link, const std::string& repositoryPath,
                                                  std::uint64_t ruid, std::uint32_t revision, Request& request,
                                                  const std::string& folder) {
  // PullRevision passes an empty folder to mean that none is named, so an empty one here would
  // lose the caller's intent; it is refused before the file server is called.
  if (folder.empty()) return TavrinResult(ResultCode::InvalidParameters);
  return workspace_.fileServer_->PullFiles(link, {PullEntry{repositoryPath, ruid, revision}}, request, false, folder);
}

std::shared_ptr<WorkspaceCL> WorkspaceMergeHost::CreateWorkspaceChangeList(std::uint64_t id,
                                                                           const std::string& description) {
  return workspace_.ChangeLists().CreateWorkspaceCL(id, description);
}

bool WorkspaceMergeHost::SaveWorkspaceChangeLists() { return workspace_.ChangeLists().SaveWorkspaceChangeLists(); }

// The edit is handed over as a callback, so ChangeWorkspaceCLs surrounds it and reports the
// outcome. An unknown id returns false with no event. Otherwise the update event is raised even
// when the outcome is false, because the description may already have changed in memory.
bool WorkspaceMergeHost::SetWorkspaceChangeListDescription(std::uint64_t id, const std::string& description) {
  const auto changeList = workspace_.ChangeLists().GetWorkspaceCL(id);
  if (!changeList) return false;
  const bool saved = workspace_.ChangeLists().ChangeWorkspaceCLs(
      [&] { workspace_.ChangeLists().SetWorkspaceCLDescription(*changeList, description); });
  workspace_.RaiseWorkspaceCLUpdated();
  return saved;
}

namespace {

// The change list a request names, as the requests carry it (found again by its id).
std::optional<WorkspaceCL> NamedChangeList(const Workspace& workspace, std::uint64_t id) {
  // The request gets a value of its own and not the shared live object. An unknown id gives
  // nullopt, which leaves the request without a target change list.
  if (const auto live = workspace.GetWorkspaceCL(id)) return live->CloneMe();
  return std::nullopt;
}

// Serves the request types that have both FileWUIDs and TargetChangeList; the caller names the
// type, since it appears in no argument.
template <typename Marking>
std::shared_ptr<Marking> MarkOne(const Workspace& workspace, std::uint64_t wuid, std::uint64_t changeListId) {
  auto request = std::make_shared<Marking>();
  request->FileWUIDs = {wuid};
  request->TargetChangeList = NamedChangeList(workspace, changeListId);
  return request;
}

}  // namespace

std::shared_ptr<const TavrinResult> WorkspaceMergeHost::MarkFile(Request& outer, MarkKind kind, std::uint64_t wuid,
                                                                 std::uint64_t changeListId) {
  std::shared_ptr<Request> inner;
  // Each kind maps to its own request type. A new kind needs a case here, or inner stays null and
  // RunNested has nothing to dispatch.
  switch (kind) {
    case MarkKind::Add:
      inner = MarkOne<RequestMarkForAdd>(workspace_, wuid, changeListId);
      break;
    case MarkKind::Edit:
      inner = MarkOne<RequestMarkForEdit>(workspace_, wuid, changeListId);
      break;
    case MarkKind::Delete:
      inner = MarkOne<RequestMarkForDelete>(workspace_, wuid, changeListId);
      break;
  }
  return RunNested(outer, inner);
}

// The file is given by its id and by both paths; the id goes into a list because the move request
// can carry several files, whereas RenameFile's request takes one.
std::shared_ptr<const TavrinResult> WorkspaceMergeHost::MoveFile(Request& outer, std::uint64_t wuid,
                                                                 const std::string& from, const std::string& to,
                                                                 std::uint64_t changeListId) {
  auto move = std::make_shared<RequestMove>();
  move->SourceFileWUIDs = {wuid};
  move->SourcePath = from;
  move->DestinationPath = to;
  move->TargetChangeList = NamedChangeList(workspace_, changeListId);
  return RunNested(outer, move);
}

// Names no revisions, so the request carries only the ids; RevertFileToRevision fills in the rest.
std::shared_ptr<const TavrinResult> WorkspaceMergeHost::RevertFiles(Request& outer,
                                                                    const std::vector<std::uint64_t>& wuids) {
  auto revert = std::make_shared<RequestRevert>();
  revert->FileWUIDs = wuids;
  return RunNested(outer, revert);
}

std::shared_ptr<const TavrinResult> WorkspaceMergeHost::RenameFile(Request& outer, std::uint64_t wuid,
                                                                   const std::string& oldName,
                                                                   const std::string& newName,
                                                                   std::uint64_t changeListId) {
  auto rename = std::make_shared<RequestRename>();
  rename->FileWUID = wuid;
  rename->OldName = oldName;
  rename->NewName = newName;
  rename->TargetChangeList = NamedChangeList(workspace_, changeListId);
  return RunNested(outer, rename);
}

// The id has to appear in each collection that concerns the file. For wuid 7 and revision 3,
// FileWUIDs and RevertToRevisionWUIDs both hold 7 and Revisions maps 7 to 3; keepOnDisk adds 7 to
// KeepOnDiskWUIDs too.
std::shared_ptr<const TavrinResult> WorkspaceMergeHost::RevertFileToRevision(Request& outer, std::uint64_t wuid,
                                                                             std::uint32_t revision, bool keepOnDisk) {
  auto revert = std::make_shared<RequestRevert>();
  revert->FileWUIDs = {wuid};
  revert->RevertToRevisionWUIDs = {wuid};
  revert->Revisions[wuid] = static_cast<std::int32_t>(revision);
  if (keepOnDisk) revert->KeepOnDiskWUIDs = {wuid};
  return RunNested(outer, revert);
}

void WorkspaceMergeHost::DeleteWorkspaceChangeList(Request& outer, std::uint64_t id) {
  auto remove = std::make_shared<RequestDeleteWorkspaceCL>();
  remove->ChangeList = NamedChangeList(workspace_, id);
  // An unknown id means there is nothing to delete, so no request runs. The nested result is
  // dropped, and the caller is not told of a failure.
  if (remove->ChangeList) RunNested(outer, remove);
}

std::optional<std::string> WorkspaceMergeHost::StashFolder(const StashChangeList& stash) const {
  return stash.IsLocal ? workspace_.Stashes().GetPathToLocalStash(stash)
                       : workspace_.Stashes().GetPathToRemoteStashOnLocalDisk(stash);
}

// Calls the stash pull directly inside RunInline, not through RunNested, so the retrieve request
// serves as its parameters and is not dispatched as a full retrieval. A null result becomes
// Failed.
TavrinResult WorkspaceMergeHost::PullStashFiles(Request& request, const StashChangeList& stash,
                                                const StashChangeList& revision) {
  auto retrieve = std::make_shared<RequestRetrieveStash>();
  retrieve->Stash = std::make_shared<const StashChangeList>(stash);
  retrieve->Revision = std::make_shared<const StashChangeList>(revision);
  retrieve->StashIsLocal = stash.IsLocal;
  const auto result = workspace_.RunInline(request, retrieve, [&] {
    return std::make_shared<TavrinResult>(workspace_.Stashes().PullStashFilesFromServer(*retrieve));
  });
  return result ? *result : TavrinResult(ResultCode::Failed);
}

// Makes a local stash under a fresh GUID, with Replace off.
StashChangeListResult WorkspaceMergeHost::StashWorkspaceChangeList(Request& outer, const WorkspaceCL& source,
                                                                   const std::string& description,
                                                                   bool changeListRevision) {
  auto stash = std::make_shared<RequestStashChangeList>();
  stash->TargetStashGUID = NewGuidString();
  stash->SourceChangeList = source;
  stash->Description = description;
  stash->Local = true;
  stash->ChangeListRevision = changeListRevision;
  stash->Replace = false;
  const auto result = RunNested(outer, stash);
  // Dispatch answers with the base type, so the cast recovers the stash details. An answer of
  // another type is reduced to its code, and a null one to Failed.
  if (const auto* stashed = dynamic_cast<const StashChangeListResult*>(result.get())) return *stashed;
  return StashChangeListResult(result ? result->Code : ResultCode::Failed);
}

std::shared_ptr<const TavrinResult> WorkspaceMergeHost::RetrieveLocalStash(Request& outer, const StashChangeList& stash,
                                                                           const WorkspaceCL& target) {
  auto retrieve = std::make_shared<RequestRetrieveStash>();
  retrieve->Stash = std::make_shared<const StashChangeList>(stash);
  // The stash stands as its own revision: both pointers share one object, unlike in
  // PullStashFiles, where the revision is passed separately.
  retrieve->Revision = retrieve->Stash;
  retrieve->TargetChangeList = target;
  retrieve->StashIsLocal = true;
  retrieve->Backup = false;
  return RunNested(outer, retrieve);
}

TavrinResult WorkspaceMergeHost::DeleteStash(Request& outer, const std::string& guid) {
  auto remove = std::make_shared<RequestDeleteStash>();
  remove->StashGUID = guid;
  const auto result = RunNested(outer, remove);
  // The result is copied out as a plain TavrinResult, so fields of a derived type do not reach the
  // caller.
  return result ? *result : TavrinResult(ResultCode::Failed);
}

}  // namespace tavrin
