/*
 * Implements the nodes of the workspace tree and the repository links that index its files. A flag
 * set on a file climbs the parent pointers and adjusts a counter in each folder, so a folder can
 * answer for what lies beneath it without a walk. A file has no mutex of its own: changes to its
 * name and history take the parent folder's lock, as do the readers that copy them. A link
 * translates workspace names to repository names, finds files by RUID, and hands out its session
 * as a shared, constant object that is replaced whole.
 */
#include "Workspace/WorkspaceNodes.h"

#include <algorithm>
#include <bit>

#include "Common/files/UtilsFiles.h"
#include "Common/files/UtilsPaths.h"
#include "Workspace/WorkspaceFailpoints.h"
#include "Workspace/disk/WorkspaceIgnoreRules.h"
#include "Workspace/store/MetadataFiles.h"

namespace tavrin {

namespace {

// The flags for which folders keep counters. A flag outside this mask changes the file alone, so
// adding one here makes each change of it climb to the root.
constexpr std::int32_t kCountedFlags = kPresentOnWorkspace | kPresentOnDepot | kNewRevisionAvailable | kCheckedOut |
                                       kLocked | kModified | kMarkedForAdd | kMarkedForDelete | kCheckedOutByOther |
                                       kLockedByOther | kMarkedForAddByOther | kMarkedForDeleteByOther |
                                       kDeletedAtHead | kIgnoreException | kHintModified | kHintMissing | kHintExtra;

// Turns a single flag into its counter's index: 8 gives 3. It expects exactly one bit, since a
// mask such as 12 would give 2 and lose the other bit. The cast is needed because countr_zero
// takes only unsigned types.
int BitIndex(std::int32_t bit) { return std::countr_zero(static_cast<std::uint32_t>(bit)); }

}  // namespace

bool IsCountedFlag(std::int32_t bit) { return (bit & kCountedFlags) != 0; }

// ---- WorkspaceFile ----

namespace {
// Where the last component of a path begins (0 when it has no "/").
std::uint32_t LastComponentStart(const std::string& path) {
  return static_cast<std::uint32_t>(path.find_last_of('/') + 1);  // npos + 1 is 0
}
}  // namespace

// The name start is computed from the member, since the parameter has been moved from by then.
// This relies on workspaceName_ being declared before fileNameStart_, as members are initialised
// in declaration order.
WorkspaceFile::WorkspaceFile(std::string workspaceName, std::uint64_t wuid, std::uint64_t ruid,
                             WorkspaceDirectory* parent)
    : workspaceName_(std::move(workspaceName)),
      wuid_(wuid),
      ruid_(ruid),
      parent_(parent),
      fileNameStart_(LastComponentStart(workspaceName_)) {}

std::string WorkspaceFile::Extension() const { return LowerExtensionOf(std::string(FileName())); }

// Hides the two ways the history is stored: one operation inside the node, or a vector from the
// second one on. The span points into that storage, so adding an operation can invalidate it.
std::span<const WorkspaceFile::OperationPtr> WorkspaceFile::History() const {
  if (moreHistory_) return std::span<const OperationPtr>(*moreHistory_);
  return firstOperation_ ? std::span<const OperationPtr>(&firstOperation_, 1) : std::span<const OperationPtr>();
}

void WorkspaceFile::SetFlag(std::int32_t bit, bool value) {
  // A bit that has the value already needs no locked change (most calls at start-up).
  if (((flags_.load(std::memory_order_acquire) & bit) != 0) == value) return;
  const std::int32_t before = value ? flags_.fetch_or(bit) : flags_.fetch_and(~bit);
  // Another thread may have changed the bit since the first look. The value returned by the atomic
  // operation shows who really flipped it, and only that thread goes on to the counters, so one
  // change is counted once.
  if (((before & bit) != 0) == value) return;
  ++changeCounter_;
  if (!IsCountedFlag(bit)) return;
  for (WorkspaceDirectory* folder = parent_; folder; folder = folder->Parent()) {
    folder->AdjustCount(bit, value ? 1 : -1);
  }
}

// Sets the bit on many files but climbs the tree only once. The files must share one folder,
// because the chain is taken from the last file that changed. If 2 of 5 files have the bit
// already, each folder up to the root gains 3.
void WorkspaceFile::SetFlagOnFilesOfOneFolder(const std::vector<WorkspaceFile*>& files, std::int32_t bit) {
  WorkspaceDirectory* parent = nullptr;
  std::int32_t gained = 0;
  for (WorkspaceFile* file : files) {
    // fetch_or returns the flags from before, so a file that had the bit already is left out of
    // the sum.
    if (file->flags_.fetch_or(bit) & bit) continue;
    ++file->changeCounter_;
    parent = file->parent_;
    ++gained;
  }
  if (gained == 0 || !IsCountedFlag(bit)) return;
  for (WorkspaceDirectory* folder = parent; folder; folder = folder->Parent()) folder->AdjustCount(bit, gained);
}

// Goes through SetFlag because the hints are counted flags: the folders above have to lose their
// share too.
void WorkspaceFile::RemoveReconcileHints() {
  SetFlag(kHintExtra, false);
  SetFlag(kHintMissing, false);
  SetFlag(kHintModified, false);
}

void WorkspaceFile::SetDirty() {
  ++changeCounter_;
  for (WorkspaceDirectory* folder = parent_; folder; folder = folder->Parent()) folder->BumpChangeCounter();
}

// Like SetDirty for each file, but the folders are bumped once for the batch: 100 files in a
// folder with two ancestors cost 3 folder bumps, not 300. All files must have the parent of the
// first.
void WorkspaceFile::SetDirtyOnFilesOfOneFolder(WorkspaceFile* const* files, std::size_t count) {
  if (count == 0) return;
  for (std::size_t i = 0; i < count; ++i) ++files[i]->changeCounter_;
  for (WorkspaceDirectory* folder = files[0]->parent_; folder; folder = folder->Parent()) folder->BumpChangeCounter();
}

// A file without a parent gets a lock that owns nothing, so callers need no special case. The
// result has to be kept in a variable, since a discarded one unlocks at once.
std::unique_lock<std::mutex> WorkspaceFile::LockForReaders() const {
  if (!parent_) return {};
  return std::unique_lock(parent_->ChildrenLock());
}

// Returns the former name if the operation changed the file's name, and nothing otherwise, which
// includes an empty operation.
std::optional<std::string> WorkspaceFile::AddOperation(OperationPtr operation) {
  if (!operation) return std::nullopt;
  const auto guard = LockForReaders();
  return AddOperationLocked(std::move(operation));
}

// Takes one lock for the whole batch, that of the first file's folder, so all files must lie in
// it. Files and operations are paired by index up to the shorter list, and the operations are
// moved out of the caller's vector.
void WorkspaceFile::AddOperationsInOneFolder(const std::vector<WorkspaceFile*>& files,
                                             std::vector<OperationPtr>& operations,
                                             std::vector<std::pair<WorkspaceFile*, std::string>>& renamed) {
  if (files.empty()) return;
  const auto guard = files[0]->LockForReaders();
  for (std::size_t i = 0; i < files.size() && i < operations.size(); ++i) {
    if (!operations[i]) continue;
    if (auto before = files[i]->AddOperationLocked(std::move(operations[i])))
      renamed.emplace_back(files[i], std::move(*before));
  }
}

// The caller must hold the folder's lock: name, storage and count change together here.
std::optional<std::string> WorkspaceFile::AddOperationLocked(OperationPtr operation) {
  std::optional<std::string> before;
  // An edit may bring a new spelling of the file's name. The old one is copied first, because the
  // caller needs it once the change has gone through.
  if (operation->Op == std::string_view("edit") && operation->MD && operation->MD->File) {
    std::string name = workspaceName_;
    if (SetFileNameLocked(*operation->MD->File)) before = std::move(name);
  }
  // The first operation is kept in the node itself, which spares a file with a single revision the
  // vector.
  if (!firstOperation_ && !moreHistory_) {
    firstOperation_ = std::move(operation);
    revisionCount_ = 1;
    return before;
  }
  if (!moreHistory_) {
    auto more = std::make_unique<std::vector<OperationPtr>>();
    more->reserve(2);
    // The second operation moves the first into the vector, so revision order is kept: after two
    // operations the vector holds both, and firstOperation_ is empty from then on.
    more->push_back(std::move(firstOperation_));
    moreHistory_ = std::move(more);
  }
  moreHistory_->push_back(std::move(operation));
  revisionCount_ = static_cast<std::int32_t>(moreHistory_->size());
  return before;
}

bool WorkspaceFile::SetFileName(std::string_view path) {
  const auto guard = LockForReaders();
  return SetFileNameLocked(path);
}

bool WorkspaceFile::SetFileNameLocked(std::string_view path) {
  const std::string_view name = path.substr(path.find_last_of('/') + 1);  // npos + 1 is 0
  if (name.empty()) return false;
  // Only the last component is taken from the given path; the folder part stays, so a file cannot
  // change folders this way.
  const std::string folder = workspaceName_.substr(0, workspaceName_.find_last_of('/') + 1);
  std::string renamed = folder + std::string(name);
  // The WUID is the key under which the file is known elsewhere, so a new name is accepted only if
  // it generates the same Id. An identical name counts as no change.
  if (renamed == workspaceName_ || Utils::GenerateUID(renamed) != wuid_) return false;
  workspaceName_ = std::move(renamed);
  fileNameStart_ = LastComponentStart(workspaceName_);
  return true;
}

// Hands out a copy made under the lock, because a reference could be rewritten by a later rename.
std::string WorkspaceFile::LockedName() const {
  const auto guard = LockForReaders();
  return workspaceName_;
}

std::string WorkspaceFile::LockedFileName() const {
  const auto guard = LockForReaders();
  return std::string(FileName());
}

WorkspaceFile::RevisionSnapshot WorkspaceFile::SnapshotRevisions() const {
  RevisionSnapshot snapshot;
  const auto guard = LockForReaders();
  snapshot.Name = workspaceName_;
  const auto history = History();
  // The shared pointers are copied, so the operations stay valid for the caller after the lock is
  // released and the history grows.
  snapshot.Operations.assign(history.begin(), history.end());
  snapshot.Count = static_cast<std::int32_t>(history.size());
  return snapshot;
}

const ChangeList::Operation* WorkspaceFile::RevisionSnapshot::OperationAtRevision(std::int64_t revision) const {
  // Revisions count from 1, while the vector counts from 0. With three operations, revision 1 is
  // index 0 and revision 3 is index 2; 0 and 4 give null.
  if (revision < 1 || revision > static_cast<std::int64_t>(Operations.size())) return nullptr;
  return Operations[static_cast<std::size_t>(revision - 1)].get();
}

const ChangeList::Operation* WorkspaceFile::GetRevisionByFileSizeAndMD5(std::int64_t size, UInt128 md5) const {
  const auto history = History();
  // Searches from the newest revision back, so if the same content was submitted twice, the later
  // one is found. Size and MD5 must both match.
  for (auto it = history.rbegin(); it != history.rend(); ++it)
    if ((*it)->FS == size && (*it)->MD5 == md5) return it->get();
  return nullptr;
}

// ---- WorkspaceDirectory ----

WorkspaceDirectory::WorkspaceDirectory(std::string name, std::string path, std::uint64_t wuid,
                                       WorkspaceDirectory* parent)
    : name_(std::move(name)), path_(std::move(path)), wuid_(wuid), parent_(parent) {
  if (parent_) workspaceDepth_ = static_cast<std::uint16_t>(parent_->workspaceDepth_ + 1);
}

void WorkspaceDirectory::SetRepositoryLink(RepositoryLink* link) {
  link_ = link;
  // Without a link, or for a folder whose WUID is 0, the RUID is 0. It has to be derived again
  // whenever the link changes, since the link's root decides what is cut from the path.
  ruid_ = (link && wuid_ != 0) ? Utils::GenerateUID(link->WorkspaceNameToRepositoryName(path_)) : 0;
  if (link && link->IsFaulted()) SetRepoLinkFaulted(true);
}

std::size_t WorkspaceDirectory::GetFileCount() const {
  std::lock_guard guard(lock_);
  return files_.size();
}

// Looks through the direct children only; files in deeper folders are not found here.
std::shared_ptr<WorkspaceFile> WorkspaceDirectory::GetWorkspaceFileByWUID(std::uint64_t wuid) const {
  std::lock_guard guard(lock_);
  for (const auto& file : files_)
    if (file->WUID() == wuid) return file;
  return nullptr;
}

std::shared_ptr<WorkspaceDirectory> WorkspaceDirectory::GetDirectoryByWUID(std::uint64_t wuid) const {
  std::lock_guard guard(lock_);
  for (const auto& folder : subDirectories_)
    if (folder->WUID() == wuid) return folder;
  return nullptr;
}

void WorkspaceDirectory::AddSubDirectory(std::shared_ptr<WorkspaceDirectory> directory) {
  std::lock_guard guard(lock_);
  subDirectories_.push_back(std::move(directory));
}

void WorkspaceDirectory::RemoveSubDirectory(const WorkspaceDirectory* directory) {
  std::lock_guard guard(lock_);
  std::erase_if(subDirectories_, [&](const auto& d) { return d.get() == directory; });
}

// Does not recount flags. SetFlag climbs by the file's parent pointer, so flags set before the
// file is listed here are counted already.
void WorkspaceDirectory::AddFile(std::shared_ptr<WorkspaceFile> file) {
  std::lock_guard guard(lock_);
  files_.push_back(std::move(file));
}

void WorkspaceDirectory::AddFiles(const std::shared_ptr<WorkspaceFile>* files, std::size_t count) {
  std::lock_guard guard(lock_);
  files_.insert(files_.end(), files, files + count);
}

// Drops the list entry only. What the file's flags added to the counters stays there until SetFlag
// lowers them.
void WorkspaceDirectory::RemoveFile(const WorkspaceFile* file) {
  std::lock_guard guard(lock_);
  std::erase_if(files_, [&](const auto& f) { return f.get() == file; });
}

std::int32_t WorkspaceDirectory::Count(std::int32_t bit) const { return counters_[BitIndex(bit)].load(); }

void WorkspaceDirectory::AdjustCount(std::int32_t bit, std::int32_t delta) {
  std::lock_guard guard(lock_);
  counters_[BitIndex(bit)] += delta;
  ++changeCounter_;
}

// Sets the ignore counter to 0 or 1 whatever it was, whereas RaiseIgnore adds to it.
void WorkspaceDirectory::SetIgnore(bool value) {
  ignored_ = value ? 1 : 0;
  ++changeCounter_;
}

void WorkspaceDirectory::RaiseIgnore() {
  ++ignored_;
  ++changeCounter_;
}

// Starts with this folder itself: for "/a/b", the counters of "/a/b", "/a" and the root each rise
// by 1.
void WorkspaceDirectory::RaiseIgnoreExceptionUpwards() {
  for (WorkspaceDirectory* folder = this; folder; folder = folder->Parent()) folder->AdjustCount(kIgnoreException, 1);
}

// Clears this folder alone and subtracts nothing from its ancestors, so a recount has to reset
// those as well before exceptions are raised again.
void WorkspaceDirectory::ResetIgnoreCounters() {
  std::lock_guard guard(lock_);
  ignored_ = 0;
  counters_[BitIndex(kIgnoreException)] = 0;
  ++changeCounter_;
}

void WorkspaceDirectory::SetRepoLinkFaulted(bool value) {
  faulted_ = value ? 1 : 0;
  ++changeCounter_;
}

// ---- RepositoryLink ----

RepositoryLink::RepositoryLink(std::string repository, std::string branch, std::string workspacePath,
                               std::string metadataRoot)
    : repository_(std::move(repository)), branch_(std::move(branch)), workspacePath_(std::move(workspacePath)) {
  // The Id depends on repository, branch and folder together, so the same three values lead to the
  // same metadata folder on the next start.
  desc_.UID = Utils::GenerateUID(repository_ + "/" + branch_ + "/" + workspacePath_);
  desc_.Repository = repository_;
  desc_.Branch = branch_;
  desc_.WorkspacePath = workspacePath_;
  // Joined without a separator, so metadataRoot has to end with a slash.
  folder_ = metadataRoot + "Repos/" + std::to_string(desc_.UID);
}

std::string RepositoryLink::DescriptionPath() const { return folder_ + "/" + std::to_string(desc_.UID) + ".json"; }

void RepositoryLink::Init(bool save) {
  // A save stopped between its two moves leaves the old description as its backup.
  auto stored = Utils::LoadAndDeserializeFromFile<RepositoryLinkDesc>(DescriptionPath(), std::nullopt, true);
  // A description whose identity differs from the link's is not this link's: keep ours.
  if (stored && stored->UID == desc_.UID) {
    // Only the two change list Ids are taken over; the rest of the description was set by the
    // constructor. Nothing is written in this case.
    desc_.MostRecentCLID = stored->MostRecentCLID;
    desc_.SettledCLID = stored->SettledCLID;
    return;
  }
  if (save) Save();
}

bool RepositoryLink::Save() const {
  // Saved safely: a process ended in the middle leaves the old description or the new one, never
  // an empty file that would set the link back to no change list at all.
  // A settled point at the most recent Id is written as none, as it reads: the refresh that next
  // finds the link settled there then has nothing to write.
  RepositoryLinkDesc saved = desc_;
  // Resets the copy only, so the link in memory keeps its settled Id. With both Ids at 42, the
  // file holds 42 as the most recent and no settled one.
  if (saved.SettledCLID == saved.MostRecentCLID) saved.SettledCLID.reset();
  const std::string name = std::to_string(desc_.UID) + ".json";
  WorkspaceFailpoints::SaveScope scope(name);
  return metadata::SaveRecordIfChanged(saved, folder_ + "/" + name);
}

// Cuts by length without comparing the prefix, so the name must belong to this link. With the link
// at "/lib", "/lib/src/a.txt" becomes "/src/a.txt"; a name shorter than the root gives an empty
// string.
std::string RepositoryLink::WorkspaceNameToRepositoryName(const std::string& workspaceName) const {
  return workspaceName.size() >= workspacePath_.size() ? workspaceName.substr(workspacePath_.size()) : std::string();
}

bool RepositoryLink::DoesFileBelongToASubRepository(const std::string& workspaceName) const {
  // A nested link owns its folder and what lies beneath it, not a sibling that merely starts with
  // the same letters ("/vaultx" is not inside "/vault").
  return std::any_of(nested_.begin(), nested_.end(), [&](const RepositoryLink* link) {
    const std::string& folder = link->WorkspacePath();
    if (!workspaceName.starts_with(folder)) return false;
    // Inside means the nested folder itself, a folder that ends in its own slash, or a name whose
    // next character is a slash.
    return workspaceName.size() == folder.size() || folder.ends_with('/') || workspaceName[folder.size()] == '/';
  });
}

std::shared_ptr<WorkspaceFile> RepositoryLink::GetWorkspaceFileByRUID(std::uint64_t ruid) const {
  std::lock_guard guard(filesLock_);
  return files_.Find(ruid);
}

// Takes the lock once for all lookups. out needs room for count entries, and each result stands at
// the index of its RUID.
void RepositoryLink::GetWorkspaceFilesByRUID(const std::uint64_t* ruids, std::size_t count,
                                             std::shared_ptr<WorkspaceFile>* out) const {
  std::lock_guard guard(filesLock_);
  for (std::size_t i = 0; i < count; ++i) out[i] = files_.Find(ruids[i]);
}

// The result tells the caller whether the file was entered; CreateWorkspaceFile falls back to the
// existing node when it is false.
bool RepositoryLink::AddFile(const std::shared_ptr<WorkspaceFile>& file) {
  std::lock_guard guard(filesLock_);
  return files_.Insert(file->RUID(), file);
}

void RepositoryLink::AddFiles(const std::shared_ptr<WorkspaceFile>* files, std::size_t count, char* added) {
  std::vector<std::uint64_t> ruids(count);
  // The keys are collected before the lock is taken, so readers of the index wait only for the
  // insertion. added needs one entry per file.
  for (std::size_t i = 0; i < count; ++i) ruids[i] = files[i]->RUID();
  std::lock_guard guard(filesLock_);
  files_.InsertAll(ruids.data(), files, count, added);
}

void RepositoryLink::ReserveFiles(std::size_t more) {
  std::lock_guard guard(filesLock_);
  files_.Reserve(files_.Size() + more);
}

void RepositoryLink::RemoveFile(std::uint64_t ruid) {
  std::lock_guard guard(filesLock_);
  files_.Erase(ruid);
}

// Copies the whole session. SharedSession copies just a pointer and suits callers that read a
// field or two.
RepositoryLink::SessionData RepositoryLink::Session() const { return *SharedSession(); }

// The lock guards the pointer, not the data: the session is constant once stored, so a reader can
// use its copy unlocked for as long as it likes.
std::shared_ptr<const RepositoryLink::SessionData> RepositoryLink::SharedSession() const {
  std::lock_guard guard(lock_);
  return session_;
}

void RepositoryLink::SetSession(SessionData data) {
  // The new session is built before the lock is taken, so readers wait only for the pointer swap.
  // Those that hold the old one keep it until they let go.
  auto shared = std::make_shared<const SessionData>(std::move(data));
  std::lock_guard guard(lock_);
  session_ = std::move(shared);
}

std::uint32_t RepositoryLink::BranchAccessLevel() const { return SharedSession()->branchAccessLevel; }

}  // namespace tavrin
