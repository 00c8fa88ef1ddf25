/*
 * Holds the workspace's change lists in memory, each a set of file WUIDs, and mirrors them whole
 * in one JSON file. The membership and field methods change memory only. Requests wrap them in
 * ChangeWorkspaceCLs, which takes a snapshot, runs the change, saves, and puts the snapshot back
 * if the save fails. A save first drops files that have no own operation, then writes from copies
 * so that the lock is not held during the disk work. The list with id 0 is the default that the
 * other paths fall back on, so loading makes sure it exists.
 */
#include "Workspace/ops/WorkspaceChangeLists.h"

#include <algorithm>
#include <filesystem>

#include "Client/TavrinClient.h"
#include "Common/files/UtilsFiles.h"
#include "Common/text/LocalDateTime.h"
#include "Common/text/Text.h"
#include "Workspace/WorkspaceFailpoints.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/ops/WorkspaceChangeListHost.h"
#include "Workspace/store/MetadataFiles.h"

namespace tavrin {

namespace {

const char* const kCouldNotSave = "The workspace change lists could not be saved.";

}  // namespace

WorkspaceChangeLists::WorkspaceChangeLists(WorkspaceChangeListHost& host) : host_(host) {}

std::string WorkspaceChangeLists::FilePath() const { return host_.MetadataRoot() + "workspacecls/cls.json"; }

// ---- The file ----

void WorkspaceChangeLists::LoadWorkspaceChangeLists() {
  const std::string path = FilePath();
  // A ".backup" is there only when an older program's safe save stopped between its two moves.
  auto list = Utils::LoadAndDeserializeFromFile<std::vector<WorkspaceCL>>(path, std::nullopt, true);
  // This stamp is what ChangedOnDisk later compares the file with.
  const std::int64_t ticks = host_.LastWriteTicksOf(path);
  bool created = false;
  {
    MutexLock guard(lock_);
    // Cleared even when nothing was read, so an unreadable file leaves only the default list.
    // Pointers handed out earlier keep their old records alive, but those are no longer in lists_
    // and changes to them are not saved.
    lists_.clear();
    if (list)
      for (auto& cl : *list) lists_.push_back(std::make_shared<WorkspaceCL>(std::move(cl)));
    writeTicks_ = ticks;
    // Id 0 must exist: AddFileToWorkspaceCL is given 0 for files without a list of their own, and
    // a deleted list hands its files to it.
    const bool hasDefault =
        std::any_of(lists_.begin(), lists_.end(), [](const std::shared_ptr<WorkspaceCL>& cl) { return cl->Id == 0; });
    if (!hasDefault) {
      // Built like every other change list, so its record has the same members (Date included).
      lists_.insert(lists_.begin(), NewWorkspaceCL(0, "<default change list>"));
      created = true;
    }
  }
  // Saved only here, after the block, because the save takes lock_ itself.
  if (created) SaveWorkspaceChangeLists();
}

bool WorkspaceChangeLists::SaveWorkspaceChangeLists() {
  RemoveInvalidFileOpsFromWorkspaceChangeLists();
  std::vector<WorkspaceCL> copies = CopyWorkspaceChangeLists();  // the views' copies never wait on the disk
  // Counts as success, since ChangeWorkspaceCLs would otherwise undo a change in a workspace that
  // simply writes no metadata any more.
  if (!host_.WritesMetadata()) return true;
  const std::string path = FilePath();
  // The list is rewritten whole after every change and no one is promised it past a power cut
  // (the file operations it groups are the server's, and a file with one that no list holds goes
  // to the default list): it is moved in at once, without the flushes of the safe save that a
  // marking or a submit would wait on. A process ended at any step leaves the old list or the new.
  // A file a power cut left empty or torn does not read: the load starts from the default list.
  bool saved = false;
  // An exception becomes a plain false, so that ChangeWorkspaceCLs gets the chance to put the old
  // state back.
  try {
    saved = metadata::ReplaceTextIfChanged(Utils::SerializeJson(copies, true), path, [] {
      WorkspaceFailpoints::Hit(WorkspaceFailpoints::kChangeListsBeforeMove);
    });
  } catch (const std::exception& e) {
    Utils::LogFileFailure("save", path, e);
  }
  // The lists are in place: a ".backup" an older program's save left behind would otherwise stand
  // in for a file deleted later on.
  if (saved) {
    std::error_code ignored;
    std::filesystem::remove(path + ".backup", ignored);
  }
  if (!saved && host_.Logger()) host_.Logger()->Error("Failed to save the workspace change lists to " + path);
  // Read again after the write, whether it succeeded or not, so that this program's own save does
  // not look like a change from outside.
  const std::int64_t ticks = host_.LastWriteTicksOf(path);
  MutexLock guard(lock_);
  writeTicks_ = ticks;
  return saved;
}

bool WorkspaceChangeLists::ChangedOnDisk() const {
  const std::int64_t ticks = host_.LastWriteTicksOf(FilePath());
  MutexLock guard(lock_);
  // Any difference counts, not just a newer time. With 500 remembered and 400 on disk, as after
  // restoring an older file, the answer is true.
  return ticks != writeTicks_;
}

bool WorkspaceChangeLists::ChangeWorkspaceCLs(const std::function<void()>& change) {
  std::vector<std::shared_ptr<WorkspaceCL>> order;
  std::vector<WorkspaceCL> states;
  {
    // Both the pointers and the contents are kept: the pointers bring back lists that were added
    // or removed, the contents bring back lists that were edited in place.
    MutexLock guard(lock_);
    order = lists_;
    states.reserve(order.size());
    for (const auto& cl : order) states.push_back(cl->CloneMe());
  }
  // Runs without the lock, so the change must take lock_ itself or use methods that do.
  change();
  if (SaveWorkspaceChangeLists()) return true;
  MutexLock guard(lock_);
  // The old contents go back into the same objects, so holders of a pointer see them too. A
  // description changed from "A" to "B" reads "A" again, a list just added disappears, and files
  // the save dropped as invalid return to their lists.
  lists_ = order;
  for (std::size_t i = 0; i < order.size(); ++i) states[i].CopyTo(*order[i]);
  return false;
}

bool WorkspaceChangeLists::RemoveInvalidFileOpsFromWorkspaceChangeLists() {
  // Until the tables hold what the server reports, a file without an operation may just not be
  // known yet: nothing is dropped then.
  if (!host_.FileOperationsKnown()) return false;
  bool dropped = false;
  // The lock stays held while the host is asked about each file, so HasLocalFileOp must not lead
  // back into a method here that takes lock_.
  MutexLock guard(lock_);
  for (const auto& cl : lists_) {
    // Loops over a copy of the ids, because RemoveFile changes the list's own collection.
    for (const std::uint64_t wuid : cl->GetCopyOfAllFileWUIDs()) {
      if (host_.HasLocalFileOp(wuid)) continue;
      cl->RemoveFile(wuid);
      dropped = true;
    }
  }
  return dropped;
}

// ---- Queries ----

std::vector<WorkspaceCL> WorkspaceChangeLists::CopyWorkspaceChangeLists() const {
  MutexLock guard(lock_);
  std::vector<WorkspaceCL> copies;
  copies.reserve(lists_.size());
  for (const auto& cl : lists_) copies.push_back(cl->CloneMe());
  return copies;
}

std::optional<WorkspaceCL> WorkspaceChangeLists::CopyWorkspaceCL(std::uint64_t id) const {
  MutexLock guard(lock_);
  for (const auto& cl : lists_)
    if (cl->Id == id) return cl->CloneMe();
  return std::nullopt;
}

std::optional<WorkspaceCL> WorkspaceChangeLists::CopyWorkspaceCLContainingFile(std::uint64_t wuid) const {
  MutexLock guard(lock_);
  for (const auto& cl : lists_)
    if (cl->Contains(wuid)) return cl->CloneMe();
  return std::nullopt;
}

std::vector<std::shared_ptr<WorkspaceCL>> WorkspaceChangeLists::GetAllWorkspaceCLs() const {
  MutexLock guard(lock_);
  // Only the vector is copied. The pointers lead to the live lists, so their fields should be
  // changed through the methods here that take the lock.
  return lists_;
}

std::shared_ptr<WorkspaceCL> WorkspaceChangeLists::GetWorkspaceCL(std::uint64_t id) const {
  MutexLock guard(lock_);
  for (const auto& cl : lists_)
    if (cl->Id == id) return cl;
  return nullptr;
}

std::shared_ptr<WorkspaceCL> WorkspaceChangeLists::GetWorkspaceCLWithStashBinding(const std::string& guid) const {
  MutexLock guard(lock_);
  std::shared_ptr<WorkspaceCL> best;
  // If several lists are bound to the same stash, the oldest one wins: of the timestamps 100 and
  // 200 it is 100. For equal timestamps the earlier one in the order stays.
  for (const auto& cl : lists_)
    if (cl->StashBinding && *cl->StashBinding == guid && (!best || cl->Timestamp < best->Timestamp)) best = cl;
  return best;
}

std::shared_ptr<WorkspaceCL> WorkspaceChangeLists::GetWorkspaceCLContainingFile(std::uint64_t wuid) const {
  MutexLock guard(lock_);
  for (const auto& cl : lists_)
    if (cl->Contains(wuid)) return cl;
  return nullptr;
}

std::shared_ptr<WorkspaceCL> WorkspaceChangeLists::ResolveWorkspaceCL(const std::optional<WorkspaceCL>& named) const {
  // Only the id of the named copy is used, so a copy with an outdated description or file set
  // still finds its live list. No name and an unknown id both give null.
  return named ? GetWorkspaceCL(named->Id) : nullptr;
}

// ---- Fields the copies carry ----

void WorkspaceChangeLists::SetWorkspaceCLDescription(WorkspaceCL& live, const std::optional<std::string>& description) {
  // The lock matters because other threads may be cloning the list. Nothing is saved here; that is
  // left to the caller.
  MutexLock guard(lock_);
  live.Description = description;
}

void WorkspaceChangeLists::SetWorkspaceCLRevisions(WorkspaceCL& live, std::int32_t count,
                                                   const std::optional<std::string>& stashGuid) {
  // Count and stash are set under one hold of the lock, so no copy pairs a new count with an old
  // stash.
  MutexLock guard(lock_);
  live.RevisionCount = count;
  live.RevisionStashGUID = stashGuid;
}

// ---- Membership ----

void WorkspaceChangeLists::RemoveFileFromWorkspaceCLs(std::uint64_t wuid) {
  MutexLock guard(lock_);
  for (const auto& cl : lists_) cl->RemoveFile(wuid);
}

void WorkspaceChangeLists::AddFileToWorkspaceCL(std::uint64_t wuid, std::uint64_t id) {
  {
    MutexLock guard(lock_);
    // Taken out of every list first, which keeps a file in one list at most. Moving file 12 from
    // list 3 to list 5 removes it from 3 and then adds it to 5.
    for (const auto& cl : lists_) cl->RemoveFile(wuid);
    for (const auto& cl : lists_) {
      if (cl->Id != id) continue;
      cl->AddFile(wuid);
      return;
    }
  }
  // Reached only when no list has the id. The file was already removed above, so it is now in
  // none, and AddFileOp checks that the target exists before it calls for this.
  if (const auto* logger = host_.Logger())
    logger->Error("The workspace change list " + WorkspaceCL::FormatId(id) + " does not exist: file " +
                  std::to_string(wuid) + " is in no change list.");
}

// ---- Creation ----

std::uint64_t WorkspaceChangeLists::FindNewChangeListId() {
  TavrinClient* client = host_.SessionClient();
  // 0 stands for "no id", which works because 0 belongs to the default list and is never wanted
  // for a new one. The callers answer it with ConnectionLost.
  if (!client) return 0;
  const AllocateServerIdResult result = client->AllocateServerId();
  if (result.Code != ResultCode::Ok) {
    if (const auto* logger = host_.Logger())
      logger->Error("No new change-list id from the server: " + ResultCodeName(result.Code));
    return 0;
  }
  return result.Id;
}

std::shared_ptr<WorkspaceCL> WorkspaceChangeLists::NewWorkspaceCL(std::uint64_t id,
                                                                  const std::string& description) const {
  auto cl = std::make_shared<WorkspaceCL>();
  cl->Id = id;
  cl->Description = description;
  cl->User = host_.UserName();
  cl->Timestamp = DateTime::UtcNow().Ticks;
  // The text is made from the same ticks as Timestamp but in local time, and is empty when the
  // ticks cannot be formatted.
  cl->Date = FormatLocalDateTime(cl->Timestamp).value_or(std::string());
  return cl;
}

std::shared_ptr<WorkspaceCL> WorkspaceChangeLists::CreateWorkspaceCL(std::uint64_t id, const std::string& description) {
  auto cl = NewWorkspaceCL(id, description);
  const bool saved = ChangeWorkspaceCLs([&] {
    // ChangeWorkspaceCLs runs this without the lock, so it is taken here.
    MutexLock guard(lock_);
    lists_.push_back(cl);
  });
  // The failed save has already taken the list out of lists_ again, so the new object must not be
  // handed on.
  if (!saved) return nullptr;
  if (id != 0) host_.RaiseWorkspaceCLUpdated();
  return cl;
}

// ---- Requests ----

TavrinResult WorkspaceChangeLists::SettleTargetChangeList(const std::optional<WorkspaceCL>& named,
                                                          const std::string& description, std::uint64_t& id) {
  if (named) {
    const auto cl = GetWorkspaceCL(named->Id);
    if (!cl)
      return TavrinResult(ResultCode::InvalidParameters,
                          "The workspace change list " + named->Name() + " does not exist.");
    // The default list keeps its description, and an empty text leaves the present one alone. The
    // new text is only in memory until a later save.
    if (cl->Name() != WorkspaceCL::DefaultName && !description.empty()) SetWorkspaceCLDescription(*cl, description);
    // The output id is written only on the paths that return Ok, so after a failure the caller's
    // value is unchanged.
    id = cl->Id;
    return TavrinResult(ResultCode::Ok);
  }
  const std::uint64_t newId = FindNewChangeListId();
  if (newId == 0) return TavrinResult(ResultCode::ConnectionLost);
  const auto cl = CreateWorkspaceCL(newId, description);
  if (!cl) return TavrinResult(ResultCode::Failed, std::string("The workspace change lists could not be saved."));
  id = cl->Id;
  return TavrinResult(ResultCode::Ok);
}

TavrinResult WorkspaceChangeLists::CreateWorkspaceChangeList(RequestCreateWorkspaceCL& request) {
  const std::uint64_t id = FindNewChangeListId();
  if (id == 0) return TavrinResult(ResultCode::ConnectionLost);
  if (!CreateWorkspaceCL(id, request.Description)) return TavrinResult(ResultCode::Failed, std::string(kCouldNotSave));
  return TavrinResult(ResultCode::Ok);
}

void WorkspaceChangeLists::EditWorkspaceChangeList(RequestEditWorkspaceCL& request) {
  const auto cl = ResolveWorkspaceCL(request.ChangeList);
  ChangeWorkspaceCLs([&] {
    // An unknown list and the default list are left as they are. The save and the event after it
    // take place all the same.
    if (cl && cl->Id != 0) SetWorkspaceCLDescription(*cl, request.Description);
  });
  host_.RaiseWorkspaceCLUpdated();
}

void WorkspaceChangeLists::DeleteWorkspaceChangeList(RequestDeleteWorkspaceCL& request) {
  // The default list cannot be deleted, as it takes over the files of the others.
  if (!request.ChangeList || request.ChangeList->Id == 0) return;
  const auto cl = GetWorkspaceCL(request.ChangeList->Id);
  if (!cl) return;
  // Must happen while the list still exists, because RevertWorkspaceCL looks it up again by the id
  // in the copy.
  if (request.RevertFiles) {
    RequestRevertWorkspaceCL revert;
    revert.ChangeList = cl->CloneMe();
    revert.UnchangedOnly = false;
    RevertWorkspaceCL(revert);
  }
  ChangeWorkspaceCLs([&] {
    MutexLock guard(lock_);
    std::erase(lists_, cl);
    std::shared_ptr<WorkspaceCL> defaultList;
    for (const auto& other : lists_)
      if (other->Id == 0) defaultList = other;
    // Files still in the list move to the default one: deleting list 7 with files 12 and 15 leaves
    // both in list 0. Removing them from the other lists first keeps each file in a single list.
    for (const std::uint64_t wuid : cl->GetCopyOfAllFileWUIDs()) {
      for (const auto& other : lists_) other->RemoveFile(wuid);
      if (defaultList) defaultList->AddFile(wuid);
    }
  });
  if (cl->RevisionStashGUID) host_.DeleteStash(*cl->RevisionStashGUID);
  host_.RaiseWorkspaceCLUpdated();
}

TavrinResult WorkspaceChangeLists::MoveFileOpsToWorkspaceCL(RequestMoveFileOpsToWorkspaceCL& request) {
  std::shared_ptr<WorkspaceCL> target;
  if (request.TargetChangeList) {
    target = ResolveWorkspaceCL(request.TargetChangeList);
    if (!target)
      return TavrinResult(ResultCode::InvalidParameters,
                          "The workspace change list " + request.TargetChangeList->Name() + " does not exist.");
  } else {
    const std::uint64_t id = FindNewChangeListId();
    if (id == 0) return TavrinResult(ResultCode::ConnectionLost);
    // This saves the new list on its own, before any file moves. If the save below fails, the
    // files return to their old lists and the new list stays, empty.
    target = CreateWorkspaceCL(id, request.Description);
    if (!target) return TavrinResult(ResultCode::Failed, std::string(kCouldNotSave));
  }
  const bool saved = ChangeWorkspaceCLs([&] {
    // A list created just now already has the description, so only an existing target other than
    // the default needs it here.
    if (request.TargetChangeList && target->Id != 0 && !request.Description.empty())
      SetWorkspaceCLDescription(*target, request.Description);
    // Each call takes the lock itself, so this change must not hold it.
    for (const std::uint64_t wuid : request.FileWUIDs) AddFileToWorkspaceCL(wuid, target->Id);
  });
  host_.RaiseChangeListsUpdated();
  if (!saved) return TavrinResult(ResultCode::Failed, std::string(kCouldNotSave));
  return TavrinResult(ResultCode::Ok);
}

std::shared_ptr<const TavrinResult> WorkspaceChangeLists::RevertWorkspaceCL(RequestRevertWorkspaceCL& request) {
  const auto cl = ResolveWorkspaceCL(request.ChangeList);
  // An unknown list and an empty one both count as done, since there is nothing to revert.
  if (!cl || cl->GetFileCount() == 0) return std::make_shared<TavrinResult>(ResultCode::Ok);
  const auto wuids = cl->GetCopyOfAllFileWUIDs();
  RequestRevert revert;
  // One step more than there are files, kept for the revert itself: with 3 files Total is 4 and
  // the loop brings Current to 3 at most.
  request.Total = static_cast<float>(wuids.size() + 1);
  request.Current = 0;
  for (const std::uint64_t wuid : wuids) {
    const auto file = host_.GetWorkspaceFileByWUID(wuid);
    if (!file) continue;
    if (request.UnchangedOnly) {
      // A file without any operation has nothing to revert. The others are reconciled before the
      // flag is read, so that kModified reflects the present file: if 12 is modified and 15 is
      // not, only 15 goes on.
      if (!host_.GetAllFileOpsForWUID(wuid)) continue;
      host_.ReconcileWorkspaceFile(*file);
      if (file->Has(kModified)) continue;
    }
    revert.FileWUIDs.push_back(wuid);
    request.Current = request.Current + 1;
  }
  if (revert.FileWUIDs.empty()) return std::make_shared<TavrinResult>(ResultCode::Ok);
  host_.SetWatcherRaisingEvents(false);
  FileOpResult result;
  try {
    // The watcher must report again on every way out, so an exception switches it back on before
    // it travels further.
    result = host_.Revert(revert);
  } catch (...) {
    host_.SetWatcherRaisingEvents(true);
    throw;
  }
  host_.SetWatcherRaisingEvents(true);
  // Handed out through a pointer to the base type, so the fuller result survives and is not cut
  // down to a TavrinResult.
  return std::make_shared<FileOpResult>(std::move(result));
}

}  // namespace tavrin
