/*
 * Keeps the table of active file operations in step with the server, link by link. A poll compares
 * stored time stamps and fetches a link's operations when its stamp moved, while a refresh answer
 * brings them along; both end in the same replacement step. A link whose answer fails can be
 * marked faulted, which empties its operations and flags its folders and files, and polling then
 * passes over it. The stamps are shared between both ways in and guarded by their own lock.
 */
#include "Workspace/transfer/FileOpsRefresh.h"

#include "Client/TavrinClient.h"
#include "Common/Json/JsonUtils.h"
#include "Common/files/UtilsPaths.h"
#include "Common/text/Text.h"
#include "TavrinSCM/admin/NestedResultRecords.h"
#include "TavrinSCM/admin/ResultRecords.h"
#include "Workspace/WorkspaceNodes.h"

namespace tavrin {

namespace {

// Absent text and text that does not decode both come back as null, so the caller needs a single
// check.
std::shared_ptr<FileOperation> DecodeFileOperation(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  auto decoded = Utils::DeserializeFromJsonString<FileOperation>(*text);
  return decoded ? std::shared_ptr<FileOperation>(std::move(decoded)) : nullptr;
}

}  // namespace

// ---- Active file operations (type 27) ----

void FileOpsRefresh::UpdateActiveFileOperations() {
  TavrinClient* client = host_.SessionClient();
  if (!client || !client->IsLoggedIn()) return;
  bool changed = false;
  for (const auto& link : host_.Links()) {
    if (link->IsFaulted()) continue;
    const std::vector<std::uint64_t> known = host_.FileOpIdsOfLink(link->UID());
    const std::uint64_t stamp = TimeStamp(link->UID());
    const QueryFileOpsChangedResult query = client->QueryFileOpsChanged(link->Repository(), link->Branch(), stamp);
    if (query.Code != ResultCode::Ok) {
      SetLinkFaulted(*link);
      continue;
    }
    // A link never stamped asks with 0. If the server answers 7, 7 is stored and the operations
    // are fetched; the next poll that answers 7 again stops here.
    if (query.TimeStamp == stamp) continue;
    SetTimeStamp(link->UID(), query.TimeStamp);
    const RequestFileOpsResult ops = client->RequestFileOps(link->Repository(), link->Branch(), known);
    if (ops.Code == ResultCode::InvalidBranch || ops.Code == ResultCode::Timeout ||
        ops.Code == ResultCode::ConnectionLost) {
      SetLinkFaulted(*link);
      continue;
    }
    if (ops.Code != ResultCode::Ok || !ops.FileOpIDs) continue;
    // The |= runs the replacement for this link even when an earlier one already set changed; a
    // short-circuiting || would skip it.
    changed |= ReplaceLinkFileOps(*link, ops);
  }
  // Reached even when some links faulted on the way, but not when the client is missing or logged
  // out.
  host_.SetFileOperationsKnown();
  if (changed) host_.RaiseChangeListsUpdated();
}

// Returns whether the operations changed and leaves raising the update event to the caller. An
// answer without file operations touches neither the table nor the stamp.
bool FileOpsRefresh::ApplyRefreshAnswer(RepositoryLink& link, const RefreshWorkspaceRepositoryBranchResult& result) {
  if (!result.FileOperations) return false;
  const RequestFileOpsResult& ops = *result.FileOperations;
  if (ops.Code != ResultCode::Ok || !ops.FileOpIDs) {
    SetLinkFaulted(link);
    return false;
  }
  SetTimeStamp(link.UID(), result.FileOpsTimeStamp);
  return ReplaceLinkFileOps(link, ops);
}

// Operations the server no longer lists leave (and their files are looked at again), the texts
// it sent enter.
bool FileOpsRefresh::ReplaceLinkFileOps(RepositoryLink& link, const RequestFileOpsResult& ops) {
  // Stamped once the table is whole: a view that copies the operations while they enter keeps
  // the stamp it read before its copy, and copies them again when it sees this one.
  struct StampAtEnd {
    std::atomic<std::int64_t>& stamp;
    ~StampAtEnd() { stamp = DateTime::UtcNow().Ticks; }
  } stampAtEnd{lastRefreshTicks_};
  std::vector<std::shared_ptr<WorkspaceFile>> toReconcile;
  const std::unordered_set<std::uint64_t> listed(ops.FileOpIDs->begin(), ops.FileOpIDs->end());
  bool changed = host_.RemoveFileOpsOfLink(link, listed, toReconcile) > 0;
  // Once every unlisted operation left: the files are looked at with the table as the server has it.
  for (const auto& file : toReconcile) host_.ReconcileFile(*file);
  // Without any texts the loop is empty, and the call has only removed operations.
  for (const auto& text : ops.JsonFileOps.value_or(StringList())) {
    auto operation = DecodeFileOperation(text);
    if (!operation) continue;  // a text that does not decode is skipped
    const std::string workspaceName = link.WorkspacePath() + operation->F.value_or("");
    if (link.DoesFileBelongToASubRepository(workspaceName)) {
      DiagLogExtensions::DiagWarn(host_.Logger(),
                                  DiagTextId::Workspace_Log_RepositoryIsIgnoringFileSinceItBelongsToASubRepository,
                                  link.WorkspacePath(), operation->F.value_or(""));
      continue;
    }
    const std::uint64_t id = operation->SID;
    // Read before the add, because afterwards a replaced operation could not be told from a new
    // one; replacing a known id does not count as a change.
    const bool known = host_.HasFileOp(id);
    host_.AddFileOp(link, operation);
    // Only this workspace's own operations report that they entered: look whether it did.
    if (!known && host_.HasFileOp(id)) changed = true;
  }
  return changed;
}

std::uint64_t FileOpsRefresh::TimeStamp(std::uint64_t linkUID) const {
  MutexLock guard(lock_);
  auto it = timeStamps_.find(linkUID);
  return it == timeStamps_.end() ? 0 : it->second;
}

void FileOpsRefresh::SetTimeStamp(std::uint64_t linkUID, std::uint64_t stamp) {
  MutexLock guard(lock_);
  timeStamps_[linkUID] = stamp;
}

// ---- Faulted links ----

void FileOpsRefresh::SetLinkFaulted(RepositoryLink& link) {
  // Also ends the recursion below: the flag is set before nested links are visited, so none is
  // processed twice.
  if (link.IsFaulted()) return;
  hasFaultedLink_ = true;
  link.SetFaulted(true);
  std::vector<std::shared_ptr<WorkspaceFile>> ignored;
  // The empty set lists no id as still active, so the link's operations all leave. The files
  // collected are dropped, not reconciled as they are after a normal replacement.
  host_.RemoveFileOpsOfLink(link, {}, ignored);
  WorkspaceDirectory* top = link.Root();
  std::shared_ptr<WorkspaceDirectory> found;
  if (!top) {
    // The shared pointer declared outside this block keeps the folder alive while the raw pointer
    // is used for the walk.
    found = host_.DirectoryByWUID(Utils::GenerateUID(link.WorkspacePath()));
    top = found.get();
  }
  if (top) SetDirectoriesFaulted(link, *top);
  for (RepositoryLink* nested : link.NestedLinks())
    if (nested) SetLinkFaulted(*nested);
}

void FileOpsRefresh::SetDirectoriesFaulted(RepositoryLink& link, WorkspaceDirectory& directory) {
  directory.SetRepoLinkFaulted(true);
  std::vector<std::shared_ptr<WorkspaceFile>> files;
  std::vector<std::shared_ptr<WorkspaceDirectory>> folders;
  {
    // Children are copied under the lock and visited after its release, so the recursion never
    // holds a parent's lock while taking a child's.
    std::lock_guard guard(directory.ChildrenLock());
    files = directory.Files();
    folders = directory.SubDirectories();
  }
  for (const auto& file : files) {
    file->SetFlag(kRepoLinkFaulted, true);
    file->RemoveReconcileHints();
  }
  // Folders belonging to another link are left out; nested links get flagged through their own
  // SetLinkFaulted call.
  for (const auto& folder : folders)
    if (folder && folder->Link() == &link) SetDirectoriesFaulted(link, *folder);
}

}  // namespace tavrin
