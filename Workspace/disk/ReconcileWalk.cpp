// Reconcile of the workspace folder against the model: presence, modification (size, then MD5
// unless the cached write time says the file is unchanged) and the three hints the views list
// (modified, missing, extra).
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <thread>

#include "Common/files/UtilsPaths.h"
#include "Common/text/Text.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/disk/DiskRequests.h"
#include "Workspace/disk/HelperThreads.h"
#include "Workspace/disk/ReconcileHost.h"
#include "Workspace/disk/Reconciler.h"
#include "Workspace/disk/TreeListing.h"
#include "Workspace/disk/WorkspaceIgnoreRules.h"

namespace tavrin {

namespace {

bool IgnoredWithoutException(const WorkspaceDirectory& folder) {
  return folder.IgnoreCounter() > 0 && folder.IgnoreExceptionCounter() <= 0;
}

// File operations of the local user are kept by the file-operation bookkeeping; a file marked for
// add, edit (checked out), delete or rename by this workspace carries one.
bool HasLocalFileOperation(const WorkspaceFile& file) {
  return file.Has(kMarkedForAdd) || file.Has(kCheckedOut) || file.Has(kMarkedForDelete) || file.Has(kMarkedForRename);
}

// Threads that list a tree and check its folders.
unsigned ListingThreads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 8u); }

// Threads that list a tree ahead of its reconcile while the model loads: one for each
// kFilesPerAheadThread files expected or part of them, at least kLeastAheadThreads (all of them
// when the size is not known). The listing then keeps pace with a small model's load without
// crowding it out.
constexpr std::uint64_t kFilesPerAheadThread = 12'500;
constexpr unsigned kLeastAheadThreads = 4;
unsigned AheadListingThreads(std::uint64_t expectedFiles) {
  const unsigned most = ListingThreads();
  if (expectedFiles == 0) return most;
  const std::uint64_t wanted =
      std::max<std::uint64_t>((expectedFiles + kFilesPerAheadThread - 1) / kFilesPerAheadThread, kLeastAheadThreads);
  return static_cast<unsigned>(std::min<std::uint64_t>(wanted, most));
}

// The first count files that passed a folder's quick check lose what the disk says they are not:
// present, not missing (a file put back with its old time), not extra where they have a revision.
void ApplyPassed(const std::vector<std::pair<WorkspaceFile*, std::int32_t>>& passed, std::size_t count,
                 const std::atomic<bool>& terminating) {
  {
    std::vector<WorkspaceFile*> present;
    present.reserve(count);
    for (std::size_t i = 0; i < count; ++i) present.push_back(passed[i].first);
    WorkspaceFile::SetFlagOnFilesOfOneFolder(present, kPresentOnWorkspace);
  }
  for (std::size_t i = 0; i < count; ++i) {
    const auto& [file, current] = passed[i];
    if (terminating) return;
    const std::int32_t flags = file->Flags();
    if (flags & kHintMissing) file->SetFlag(kHintMissing, false);
    if (current != 0 && !(flags & kDeletedAtHead) && (flags & kHintExtra)) file->SetFlag(kHintExtra, false);
  }
}

// The write time to keep for a file found unchanged: 0 when the content was hashed from a moment
// its time had not settled by.
std::int64_t TrustedWriteTicks(const DiskFileInfo& info, std::int64_t hashedFrom) {
  return hashedFrom != 0 && !WriteTimeSettled(info.lastWriteTicks, hashedFrom) ? 0 : info.lastWriteTicks;
}

}  // namespace

struct Reconciler::QuickCheck {
  // The folder's node when checked; the check holds for that node only.
  const WorkspaceDirectory* node = nullptr;
  std::vector<std::vector<const DiskFileInfo*>> caseConflicts;
  // The folder holds the same files as its node: every listed file (but the conflicted ones) is a
  // known file of the node, one for each. Its files are then judged one by one: passed, those
  // unchanged since their cached write time (the ignored ones left out) whose flags the disk
  // changes (not yet present, or a missing or extra hint to lose), with their current revision;
  // changed, the others (a new write time or size, not at the latest revision, deleted at head),
  // each reconciled alone; ignored, the listed files the folder's rules ignore. Otherwise (a file
  // added, removed or renamed) the whole folder is reconciled. The nodes stay in the model until
  // the walk reaches their folder: files leave it only on the worker, in the walk of their own
  // folder.
  bool unchanged = false;
  std::vector<std::pair<WorkspaceFile*, std::int32_t>> passed;
  std::vector<std::pair<WorkspaceFile*, const DiskFileInfo*>> changed;
  std::vector<WorkspaceFile*> ignored;
  // How many of passed came before the first changed file (where a whole folder's reconcile
  // takes over).
  std::size_t passedBeforeChange = SIZE_MAX;
};

std::string Reconciler::WorkspaceNameOf(const std::string& fullPath) const {
  return Utils::ConvertFullFilenameToWorkspaceFilename(fullPath, host_.WorkspacePath());
}

std::optional<RelativePath> Reconciler::Confine(const std::string& workspaceName, const char* what) const {
  std::string reason;
  auto path = ConfineWorkspacePath(workspaceName, &reason);
  if (!path)
    if (const auto* logger = host_.Logger())
      logger->Error(std::string("Refused ") + what + " '" + PrintablePathText(workspaceName) + "': " + reason);
  return path;
}

std::shared_ptr<WorkspaceDirectory> Reconciler::FolderNode(const std::string& folderName) const {
  return folderName.empty() ? host_.Root() : host_.DirectoryByWUID(Utils::GenerateUID(folderName));
}

void Reconciler::ReconcileWorkspaceFile(WorkspaceFile& file) {
  const auto path = ConfineWorkspacePath(file.Name());
  if (!path) return;
  ReconcileWorkspaceFile(file, *path, host_.Disk().Stat(*path));
}

void Reconciler::ReconcileWorkspaceFile(WorkspaceFile& file, const RelativePath& path,
                                        const std::optional<DiskFileInfo>& info) {
  const bool present = info.has_value();
  // When the content was hashed, the moment the read began (0: not hashed).
  std::int64_t hashedFrom = 0;
  file.SetFlag(kPresentOnWorkspace, present);
  if (!present) file.SetFlag(kModified, false);
  const std::int32_t current = host_.CurrentRevision(file.WUID());
  if (file.Has(kPresentOnDepot)) {
    if (!file.Has(kNewRevisionAvailable) && current != file.RevisionCount()) file.SetFlag(kNewRevisionAvailable, true);
    const ChangeList::Operation* entry =
        (current > 0 && current <= file.RevisionCount()) ? file.History()[current - 1].get() : nullptr;
    if (entry && present) {
      bool modified;
      if (info->size != entry->FS) {
        modified = true;
      } else if (host_.LastWriteTime(file.WUID()) == info->lastWriteTicks) {
        modified = false;
      } else {
        // The time vouches for the content hashed only when it had settled before the read began
        // (a long read may end well after the time the tables check when it is kept).
        hashedFrom = NowTicks();
        const auto md5 = host_.Disk().Hash(path);
        modified = !md5 || *md5 != entry->MD5;
      }
      if (modified) {
        file.SetFlag(kModified, true);
      } else if (file.Has(kModified)) {
        file.SetFlag(kModified, false);
        host_.SetLastWriteTime(file.WUID(), TrustedWriteTicks(*info, hashedFrom));
      }
    }
  }
  if (file.Has(kIgnore) || HasLocalFileOperation(file) || file.Has(kRepoLinkFaulted)) {
    file.RemoveReconcileHints();
    return;
  }
  file.SetFlag(kHintModified, file.Has(kModified));
  file.SetFlag(kHintMissing, (file.Has(kDeletedAtHead) || present) ? false : current != 0);
  const bool extra =
      (current == 0 && !file.Has(kPresentOnDepot) && present) ||
      (file.Has(kPresentOnDepot) && present && !file.Has(kNewRevisionAvailable) && file.Has(kDeletedAtHead));
  file.SetFlag(kHintExtra, extra);
  if (!extra && !file.Has(kHintModified) && !file.Has(kHintMissing) && present &&
      host_.LastWriteTime(file.WUID()) != info->lastWriteTicks)
    host_.SetLastWriteTime(file.WUID(), TrustedWriteTicks(*info, hashedFrom));
}

void Reconciler::ReconcileFile(const RequestReconcileFile& request) {
  auto file = host_.GetOrCreateFile(request.Path, nullptr);
  if (!file) {
    DiagLogExtensions::DiagWarn(host_.Logger(),
                                DiagTextId::Workspace_Log_TriedReconcilingFileAtButCouldnTGenerateWorkspaceFile,
                                PrintablePathText(request.Path));
    return;
  }
  ReconcileWorkspaceFile(*file);
  if (!file->Has(kPresentOnDepot) && !file->Has(kPresentOnWorkspace) && !HasLocalFileOperation(*file))
    host_.RemoveFileIfNecessary(file);
}

void Reconciler::ReconcileDirectory(RequestReconcileDirectory& request) {
  const std::string& root = host_.WorkspacePath();
  std::string full = request.FullPath;
  for (char& c : full)
    if (c == '\\') c = '/';
  while (full.size() > root.size() && full.back() == '/') full.pop_back();
  const bool inside = full == root || (full.starts_with(root) && (root.back() == '/' || full[root.size()] == '/'));
  if (!inside) {
    if (const auto* logger = host_.Logger())
      logger->Warn("Refused to reconcile '" + PrintablePathText(full) + "': outside the workspace.");
    return;
  }
  const std::string folderName = full == root ? std::string() : WorkspaceNameOf(full);
  request.OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_Reconciling), folderName);
  if (request.Recursive && !request.QueueSubfolders) {
    // The whole tree is walked now: its folders are listed, and checked against the model, ahead
    // by several threads.
    std::unique_ptr<TreeListing> listed;
    // The whole folder may have been listed while the workspace loaded.
    if (folderName.empty()) {
      std::future<std::unique_ptr<TreeListing>> ahead;
      {
        MutexLock guard(aheadLock_);
        ahead = std::move(ahead_);
      }
      if (ahead.valid()) listed = ahead.get();
    }
    const bool renew = listed != nullptr;
    if (!listed)
      listed =
          std::make_unique<TreeListing>(host_.Disk(), folderName, *helpers_, ListingThreads(), host_.Terminating());
    const QuickChecks checks = CheckListedFolders(*listed, renew);
    ReconcileFolder(folderName, true, false, listed.get(), &checks);
  } else {
    ReconcileFolder(folderName, request.Recursive, request.QueueSubfolders);
  }
}

void Reconciler::ListFolder(const RelativePath& path, const std::string& folderName, TreeListing* listed,
                            std::vector<DiskFileInfo>& files, std::vector<std::string>& folders) const {
  if (!listed || !listed->Take(folderName, files, folders)) host_.Disk().List(path, files, folders);
}

void Reconciler::ListWorkspaceAhead(std::uint64_t expectedFiles) {
  const unsigned threads = AheadListingThreads(expectedFiles);
  auto ahead = std::async(std::launch::async, [this, threads] {
    auto listing = std::make_unique<TreeListing>(host_.Disk(), std::string(), *helpers_, threads, host_.Terminating());
    // The check of its folders, the reconcile's first step, takes more threads than the listing:
    // they start here, while the reconcile waits for its turn, rather than when it begins.
    helpers_->Prepare(static_cast<unsigned>(std::min<std::size_t>(ListingThreads(), listing->Folders().size())));
    return listing;
  });
  MutexLock guard(aheadLock_);
  ahead_ = std::move(ahead);
}

void Reconciler::WaitForListingAhead() const {
  MutexLock guard(aheadLock_);
  if (ahead_.valid()) ahead_.wait();
}

void Reconciler::DropListingAhead() {
  std::future<std::unique_ptr<TreeListing>> ahead;
  {
    MutexLock guard(aheadLock_);
    ahead = std::move(ahead_);
  }
  if (ahead.valid()) ahead.get();
}

void Reconciler::BeginStoppingHelpers() { helpers_->BeginStop(); }

void Reconciler::FinishStoppingHelpers() { helpers_->FinishStop(); }

Reconciler::QuickChecks Reconciler::CheckListedFolders(TreeListing& listed, bool renew) {
  std::vector<std::pair<const std::string*, const TreeListing::Folder*>> folders;
  folders.reserve(listed.Folders().size());
  for (const auto& [name, folder] : listed.Folders()) folders.emplace_back(&name, &folder);
  std::vector<QuickCheck> results(folders.size());
  // The worker, the model's one writer, waits here for the threads.
  const std::atomic<bool>& terminating = host_.Terminating();
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < folders.size() && !terminating; i = next++) {
      if (renew) listed.Renew(host_.Disk(), *folders[i].first);
      QuickCheck& check = results[i];
      CheckListedFolder(*folders[i].first, folders[i].second->files, check);
      // A folder whose files all passed is applied here, on the thread that checked it: the walk
      // would do nothing else with its files. Each thread changes only its own folders' files (and
      // the counts of the folders above, under their locks), and the model's files and folders stay.
      if (check.unchanged && check.changed.empty()) {
        ApplyPassed(check.passed, check.passed.size(), terminating);
        check.passed.clear();
      }
    }
  };
  helpers_->Run(static_cast<unsigned>(std::min<std::size_t>(ListingThreads(), folders.size())), work);
  QuickChecks checks;
  checks.reserve(folders.size());
  for (std::size_t i = 0; i < folders.size(); ++i) checks.emplace(*folders[i].first, std::move(results[i]));
  return checks;
}

void Reconciler::CheckListedFolder(const std::string& folderName, const std::vector<DiskFileInfo>& files,
                                   QuickCheck& check) const {
  std::shared_ptr<WorkspaceDirectory> node = FolderNode(folderName);
  if (!node) return;
  check.node = node.get();
  check.caseConflicts = FindCaseConflicts(files);
  std::unordered_set<std::string_view> conflicted;
  for (const auto& group : check.caseConflicts)
    for (const DiskFileInfo* file : group) conflicted.insert(file->name);
  // The folder's own files by identity: a listed file is known when its folder holds it.
  std::vector<std::pair<std::uint64_t, WorkspaceFile*>> known;
  {
    std::lock_guard guard(node->ChildrenLock());
    if (files.size() - conflicted.size() != node->Files().size()) return;
    known.reserve(node->Files().size());
    for (const auto& file : node->Files()) known.emplace_back(file->WUID(), file.get());
  }
  std::sort(known.begin(), known.end());
  // The folder's files are looked up under one taking of each table's lock, then judged in
  // listing order as the walk would judge them one by one.
  std::vector<ReconcileHost::ListedFile> entries;
  std::vector<std::pair<const DiskFileInfo*, WorkspaceFile*>> listed;
  entries.reserve(files.size());
  listed.reserve(files.size());
  std::string path = folderName + "/";
  const std::size_t stem = path.size();
  const Utils::FolderPathUIDs uids(path);
  for (const auto& info : files) {
    if (!conflicted.empty() && conflicted.contains(info.name)) continue;
    path.resize(stem);
    path += info.name;
    const std::uint64_t wuid = uids.Of(path);
    const auto found =
        std::lower_bound(known.begin(), known.end(), std::pair<std::uint64_t, WorkspaceFile*>(wuid, nullptr));
    if (found == known.end() || found->first != wuid) return;
    entries.emplace_back().wuid = wuid;
    listed.emplace_back(&info, found->second);
  }
  host_.LookUpListedFiles(entries);
  // The listing gives the size for free: a size other than the current revision's is a change
  // even when the write time was put back. The revisions' sizes are read first, in a loop of reads
  // alone: the histories lie all over memory, and the reads of many files then overlap.
  struct RevisionSize {
    bool known = false;
    std::int64_t size = 0;
  };
  std::vector<RevisionSize> revisionSizes(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const WorkspaceFile& file = *listed[i].second;
    const std::int32_t current = entries[i].current;
    if (file.Has(kPresentOnDepot) && current > 0 && current <= file.RevisionCount())
      revisionSizes[i] = {true, file.History()[current - 1]->FS};
  }
  const auto& set = node->RuleSet();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    WorkspaceFile& file = *listed[i].second;
    if (set && set->IsIgnoredFile(entry.wuid)) {
      check.ignored.push_back(&file);
      continue;
    }
    const DiskFileInfo& info = *listed[i].first;
    const bool resized = revisionSizes[i].known && revisionSizes[i].size != info.size;
    if (entry.suspicious || resized || entry.cachedTicks != info.lastWriteTicks) {
      // Listed in another letter case than the model names it: the whole folder's reconcile
      // decides (it reads the file by the model's name).
      const std::string& name = file.Name();
      if (std::string_view(name).substr(name.rfind('/') + 1) != info.name) return;
      if (check.changed.empty()) check.passedBeforeChange = check.passed.size();
      check.changed.emplace_back(&file, &info);
      continue;
    }
    const std::int32_t flags = file.Flags();
    const bool losesExtra = entry.current != 0 && !(flags & kDeletedAtHead) && (flags & kHintExtra);
    if (!(flags & kPresentOnWorkspace) || losesExtra || (flags & kHintMissing))
      check.passed.emplace_back(&file, entry.current);
  }
  check.unchanged = true;
}

void Reconciler::ReconcileFolder(const std::string& folderName, bool recursive, bool queueSubfolders,
                                 TreeListing* listed, const QuickChecks* checks) {
  const std::atomic<bool>& terminating = host_.Terminating();
  if (terminating) return;
  const auto path = Confine(folderName, "the folder");
  if (!path) return;
  std::shared_ptr<WorkspaceDirectory> node = FolderNode(folderName);
  if (!folderName.empty() && !node) {
    AddSubtreeAsExtra(folderName, listed);
    return;
  }
  if (node->IsPresentOnDepot() && IgnoredWithoutException(*node) && !host_.Disk().FolderExists(*path)) return;

  std::vector<DiskFileInfo> files;
  std::vector<std::string> folders;
  // A check made ahead holds for the listing taken here (the same vector, moved) and this node;
  // otherwise the folder is checked now.
  const QuickCheck* check = nullptr;
  if (checks && listed && listed->Folders().contains(folderName)) {
    auto found = checks->find(folderName);
    if (found != checks->end() && found->second.node == node.get()) check = &found->second;
  }
  ListFolder(*path, folderName, listed, files, folders);
  QuickCheck checkedNow;
  if (!check) {
    CheckListedFolder(folderName, files, checkedNow);
    check = &checkedNow;
  }
  std::unordered_set<std::string> conflicted;
  ReportCaseConflicts(folderName, check->caseConflicts, conflicted);
  // A folder of other files than its node's is reconciled whole, and so is one whose files are
  // reconciled as a group (ignored without exception, or of a faulted link) where one changed.
  const bool full =
      !check->unchanged || (!check->changed.empty() && (IgnoredWithoutException(*node) || node->IsRepoLinkFaulted()));
  // The files that passed lose what the disk says they are not (before a whole folder's
  // reconcile, those listed ahead of the first that did not pass).
  const std::size_t passed = full ? std::min(check->passed.size(), check->passedBeforeChange) : check->passed.size();
  ApplyPassed(check->passed, passed, terminating);
  if (terminating) return;
  if (full) {
    // The listing stands for the folder: its files join the model and are reconciled from it.
    std::int64_t counter = 0;
    AddListedFiles(folderName, files, conflicted, nullptr, counter);
    ReconcileKnownFiles(folderName, &files);
  } else if (!check->changed.empty()) {
    // The files that did not pass are reconciled alone, from their listed attributes; the ignored
    // ones are present, as the whole folder's reconcile would mark them.
    for (WorkspaceFile* file : check->ignored) file->SetFlag(kPresentOnWorkspace, true);
    for (const auto& [file, info] : check->changed) {
      if (terminating) return;
      if (file->Has(kIgnore)) {
        file->SetFlag(kPresentOnWorkspace, true);
        continue;
      }
      if (const auto filePath = ConfineWorkspacePath(file->Name())) ReconcileWorkspaceFile(*file, *filePath, *info);
    }
  }

  if (!recursive) return;
  const std::string& root = host_.WorkspacePath();
  std::unordered_set<std::string> onDisk;
  for (const auto& name : folders) {
    onDisk.insert(Utils::ToLowerInvariant(name));
    const std::string sub = folderName + "/" + name;
    if (queueSubfolders)
      host_.AddLowPriorityRequest(std::make_shared<RequestReconcileDirectory>(root + sub, recursive, true));
    else
      ReconcileFolder(sub, recursive, false, listed, checks);
  }
  std::vector<std::shared_ptr<WorkspaceDirectory>> known;
  {
    std::lock_guard guard(node->ChildrenLock());
    known = node->SubDirectories();
  }
  for (const auto& sub : known) {
    if (onDisk.contains(Utils::ToLowerInvariant(sub->FolderName()))) continue;
    if (queueSubfolders)
      host_.AddLowPriorityRequest(std::make_shared<RequestReconcileDirectory>(root + sub->Name(), recursive, true));
    else
      ReconcileFolder(sub->Name(), recursive, false);
  }
}

void Reconciler::ReconcileFilesUnderPath(const std::string& fullPath) {
  std::string folderName = fullPath == host_.WorkspacePath() ? std::string() : WorkspaceNameOf(fullPath);
  if (folderName == "/") folderName.clear();
  std::int64_t counter = 0;
  PopulateWorkspaceFilesFromPath(folderName, 0, nullptr, counter);
  ReconcileKnownFiles(folderName, nullptr);
}

void Reconciler::ReconcileKnownFiles(const std::string& folderName, const std::vector<DiskFileInfo>* listing) {
  std::shared_ptr<WorkspaceDirectory> node = FolderNode(folderName);
  if (!node) node = host_.Root();
  if (IgnoredWithoutException(*node) || node->IsRepoLinkFaulted()) return;
  std::unordered_map<std::string_view, const DiskFileInfo*> listed;
  if (listing)
    for (const auto& info : *listing) listed.emplace(info.name, &info);
  std::vector<std::shared_ptr<WorkspaceFile>> files;
  {
    std::lock_guard guard(node->ChildrenLock());
    files = node->Files();
  }
  // The files the listing did not give are read one by one (absent, or listed by another name),
  // through one opening of their folder: a folder gone from disk is looked for once, not once per
  // file it held.
  std::optional<WorkspaceDisk::Cursor> cursor;
  for (const auto& file : files) {
    if (file->Has(kIgnore)) continue;
    const std::string& name = file->Name();
    const auto path = ConfineWorkspacePath(name);
    if (!path) continue;
    const auto entry = listed.find(std::string_view(name).substr(name.rfind('/') + 1));
    if (entry != listed.end()) {
      ReconcileWorkspaceFile(*file, *path, *entry->second);
      continue;
    }
    if (!cursor) cursor.emplace(host_.Disk());
    ReconcileWorkspaceFile(*file, *path, cursor->Stat(*path));
  }
  for (const auto& file : files)
    if (!file->Has(kPresentOnDepot) && !file->Has(kPresentOnWorkspace) && !HasLocalFileOperation(*file))
      host_.RemoveFileIfNecessary(file);
}

void Reconciler::AddEntireDirectorySubtreeAsExtra(const std::string& fullPath) {
  AddSubtreeAsExtra(fullPath == host_.WorkspacePath() ? std::string() : WorkspaceNameOf(fullPath));
}

void Reconciler::AddSubtreeAsExtra(const std::string& folderName, TreeListing* listed) {
  const auto path = Confine(folderName, "the folder");
  if (!path) return;
  // Only the names are used here: a folder the tree listing did not take is listed by name alone.
  std::vector<DiskFileInfo> files;
  std::vector<std::string> folders;
  if (!listed || !listed->Take(folderName, files, folders)) host_.Disk().ListNames(*path, files, folders);
  std::unordered_set<std::string> conflicted;
  ReportCaseConflicts(folderName, files, conflicted);
  const std::atomic<bool>& terminating = host_.Terminating();
  for (const auto& info : files) {
    if (terminating) return;
    if (conflicted.contains(info.name)) continue;
    auto file = host_.GetOrCreateFile(folderName + "/" + info.name, nullptr);
    if (!file) continue;
    file->SetFlag(kPresentOnWorkspace, true);
    if (file->Has(kIgnore)) continue;
    const std::int32_t current = host_.CurrentRevision(file->WUID());
    const bool extra = (current == 0 && !file->Has(kPresentOnDepot)) ||
                       (file->Has(kPresentOnDepot) && !file->Has(kNewRevisionAvailable) && file->Has(kDeletedAtHead));
    file->SetFlag(kHintExtra, extra);
  }
  for (const auto& folder : folders) AddSubtreeAsExtra(folderName + "/" + folder, listed);
}

void Reconciler::PopulateWorkspaceFilesFromPath(const std::string& workspaceFolder, int depth, Request* request,
                                                std::int64_t& counter) {
  if (request && request->Cancel) return;
  const auto folderPath = Confine(workspaceFolder, "the folder");
  if (!folderPath) return;
  // The files join the model by name: their attributes are not read here.
  std::vector<DiskFileInfo> files;
  std::vector<std::string> folders;
  if (!host_.Disk().ListNames(*folderPath, files, folders)) return;
  std::unordered_set<std::string> conflicted;
  ReportCaseConflicts(workspaceFolder, files, conflicted);
  AddListedFiles(workspaceFolder, files, conflicted, request, counter);
  if (request && request->Cancel) return;
  if (depth > 0)
    for (const auto& folder : folders)
      PopulateWorkspaceFilesFromPath(workspaceFolder + "/" + folder, depth - 1, request, counter);
}

void Reconciler::AddListedFiles(const std::string& workspaceFolder, const std::vector<DiskFileInfo>& files,
                                const std::unordered_set<std::string>& conflicted, Request* request,
                                std::int64_t& counter) {
  WorkspaceDirectory* parent = nullptr;
  for (const auto& info : files) {
    if (request && request->Cancel) return;
    if (conflicted.contains(info.name)) continue;
    if (!parent) parent = host_.GetOrCreateDirectory(workspaceFolder);
    auto file = host_.GetOrCreateFile(workspaceFolder + "/" + info.name, parent);
    if (!file) continue;
    if (request) {
      ++counter;
      request->OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_DiscoveringFiles),
                                     Text::Get(UserTextId::Workspace_Status_FileCount, counter));
    }
    file->SetFlag(kPresentOnWorkspace, true);
  }
}

}  // namespace tavrin
