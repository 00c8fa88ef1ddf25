// Reconcile of the workspace folder against the model: presence, modification (size, then MD5
// unless the cached write time says the file is unchanged) and the three hints the views list
// (modified, missing, extra).
#include <algorithm>
#include <atomic>
#include <thread>

#include "Common/files/UtilsPaths.h"
#include "Common/text/Text.h"
#include "Workspace/Workspace.h"
#include "Workspace/disk/Reconciler.h"

namespace tavrin {

namespace {

// The flags RemoveWorkspaceFileIfNecessary clears before a file leaves the model. A flag counted
// in the folders but absent from this list would leave their counts too high after the removal.
constexpr std::int32_t kAllCountedFlags[] = {kPresentOnWorkspace,
                                             kPresentOnDepot,
                                             kNewRevisionAvailable,
                                             kCheckedOut,
                                             kLocked,
                                             kModified,
                                             kMarkedForAdd,
                                             kMarkedForDelete,
                                             kCheckedOutByOther,
                                             kLockedByOther,
                                             kMarkedForAddByOther,
                                             kMarkedForDeleteByOther,
                                             kDeletedAtHead,
                                             kIgnoreException,
                                             kHintModified,
                                             kHintMissing,
                                             kHintExtra};

bool IgnoredWithoutException(const WorkspaceDirectory& folder) {
  // One exception beneath the folder is enough to make it count as not ignored, so that the walk
  // still reaches the excepted file.
  return folder.IgnoreCounter() > 0 && folder.IgnoreExceptionCounter() <= 0;
}

// File operations of the local user are kept by the file-operation bookkeeping; a file marked for
// add, edit (checked out), delete or rename by this workspace carries one.
bool HasLocalFileOperation(const WorkspaceFile& file) {
  return file.Has(kMarkedForAdd) || file.Has(kCheckedOut) || file.Has(kMarkedForDelete) || file.Has(kMarkedForRename);
}

}  // namespace

// What CheckListedFolder learns about one folder without changing the model. ReconcileFolder
// applies it later, so it can be prepared on another thread.
struct Workspace::QuickCheck {
  // The folder's node when checked; the check holds for that node only.
  const WorkspaceDirectory* node = nullptr;
  // These point into the listing the check was made from, which must outlive them. Moving that
  // vector keeps its elements in place, so the pointers survive the listing being handed over.
  std::vector<std::vector<const DiskFileInfo*>> caseConflicts;
  // Every listed file (but the conflicted ones) is a known file unchanged since its cached write
  // time. passed: the files that passed, in listing order, up to the first that did not (the
  // ignored ones left out), with their current revision.
  bool unchanged = false;
  std::vector<std::pair<std::shared_ptr<WorkspaceFile>, std::int32_t>> passed;
};

std::string Workspace::ConvertFullFilenameToDepotFilename(const std::string& fullPath) const {
  return Utils::ConvertFullFilenameToWorkspaceFilename(fullPath, workspacePath_);
}

void Workspace::ReconcileWorkspaceFile(WorkspaceFile& file) {
  const auto path = ConfineWorkspacePath(file.Name());
  if (!path) return;
  // The disk is read at this moment; the overload below takes attributes that the caller already
  // has.
  ReconcileWorkspaceFile(file, *path, disk_.Stat(*path));
}

// Brings presence, the modified flag and the three hints in line with `info`, where an empty
// optional means that the file is not on disk. The steps build on each other: the hints at the end
// are derived from the flags set before them.
void Workspace::ReconcileWorkspaceFile(WorkspaceFile& file, const RelativePath& path,
                                       const std::optional<DiskFileInfo>& info) {
  const bool present = info.has_value();
  file.SetFlag(kPresentOnWorkspace, present);
  // A file that is not there has no content to differ, so an old modified flag must not outlive
  // it.
  if (!present) file.SetFlag(kModified, false);
  // The revision the workspace holds, counted from 1, with 0 for none. Revision 3 is therefore
  // History()[2], and a number outside 1 to RevisionCount() finds no entry, which skips the
  // content comparison.
  const std::int32_t current = GetCurrentFileRevisionNumberByWUID(file.WUID());
  if (file.Has(kPresentOnDepot)) {
    if (!file.Has(kNewRevisionAvailable) && current != file.RevisionCount()) file.SetFlag(kNewRevisionAvailable, true);
    const ChangeList::Operation* entry =
        (current > 0 && current <= file.RevisionCount()) ? file.History()[current - 1].get() : nullptr;
    if (entry && present) {
      bool modified;
      // The cheap tests come first: a different size proves a change, and a write time equal to
      // the cached one spares the hash. The times are compared for equality, so a file set back to
      // an older time is hashed as well. A file that cannot be hashed counts as modified.
      if (info->size != entry->FS) {
        modified = true;
      } else if (GetLastAccessTimeByWUID(file.WUID()) == info->lastWriteTicks) {
        modified = false;
      } else {
        const auto md5 = disk_.Hash(path);
        modified = !md5 || *md5 != entry->MD5;
      }
      if (modified) {
        file.SetFlag(kModified, true);
      } else if (file.Has(kModified)) {
        file.SetFlag(kModified, false);
        // Caching the time lets the next run skip the hash. The time of a modified file is not
        // cached, since an edit that kept the size would then pass as unchanged next time.
        SetLastAccessTimeByWUID(file.WUID(), info->lastWriteTicks);
      }
    }
  }
  // Files that are ignored, under a local operation or in a faulted link show no hints. The return
  // also leaves their cached write time as it is.
  if (file.Has(kIgnore) || HasLocalFileOperation(file) || file.Has(kRepoLinkFaulted)) {
    file.RemoveReconcileHints();
    return;
  }
  file.SetFlag(kHintModified, file.Has(kModified));
  // Missing means that the workspace holds a revision but the file is absent: revision 2 and no
  // file is missing, while revision 0 and no file was simply not fetched. A file deleted at head
  // is not missed.
  file.SetFlag(kHintMissing, (file.Has(kDeletedAtHead) || present) ? false : current != 0);
  // Extra covers two cases: a file on disk that the depot does not know and of which no revision
  // is held, and a file still on disk although it is deleted at head and no newer revision is
  // waiting.
  const bool extra =
      (current == 0 && !file.Has(kPresentOnDepot) && present) ||
      (file.Has(kPresentOnDepot) && present && !file.Has(kNewRevisionAvailable) && file.Has(kDeletedAtHead));
  file.SetFlag(kHintExtra, extra);
  // Only a present file without hints has its write time cached, and only when the time differs,
  // which saves a needless update.
  if (!extra && !file.Has(kHintModified) && !file.Has(kHintMissing) && present &&
      GetLastAccessTimeByWUID(file.WUID()) != info->lastWriteTicks)
    SetLastAccessTimeByWUID(file.WUID(), info->lastWriteTicks);
}

// Finds the revision whose content the disk holds. True means that a revision was found, or that
// an absent file agrees with a final delete; a present file that fits no revision gives false with
// `modified` set. A null `known` makes the method read the disk, while a pointer to an empty
// optional says that the file is already known to be absent.
bool Workspace::MatchFileOnDiskToFileRevision(WorkspaceFile& file, bool& present, bool& modified,
                                              std::int32_t& revision, const std::optional<DiskFileInfo>* known) {
  present = false;
  modified = false;
  revision = 0;
  const auto path = ConfineWorkspacePath(file.Name());
  const auto info = known ? *known : path ? disk_.Stat(*path) : std::nullopt;
  if (!info) {
    // No file on disk is what a last revision of "delete" calls for, so that revision is the
    // match.
    if (!file.History().empty() && file.History().back()->Op == std::string_view("delete")) {
      revision = file.RevisionCount();
      return true;
    }
    return false;
  }
  present = true;
  // An entry here serves once: it answers without reading the content and is erased, so the next
  // call compares the file itself.
  if (auto it = justSubmitted_.find(file.WUID()); it != justSubmitted_.end()) {
    revision = it->second;
    justSubmitted_.erase(it);
    return true;
  }
  std::optional<UInt128> md5;
  // A cached entry counts only while its write time equals the one on disk. If its size and MD5
  // fit no revision, the MD5 is still used below in place of a hash.
  if (refreshCacheLoaded_) {
    if (auto it = refreshCache_.find(file.WUID());
        it != refreshCache_.end() && it->second.LWT == info->lastWriteTicks) {
      if (const ChangeList::Operation* match = file.GetRevisionByFileSizeAndMD5(it->second.FS, it->second.MD5)) {
        revision = static_cast<std::int32_t>(match->R);
        return true;
      }
      md5 = it->second.MD5;
    }
  }
  const auto& history = file.History();
  // Goes from the newest revision to the oldest, so of several with the same content the newest
  // wins. The size is compared first, and the file is hashed only when a size fits; a hash once
  // obtained serves the remaining revisions.
  for (std::size_t i = history.size(); i-- > 0;) {
    const auto& entry = history[i];
    if (entry->FS != info->size) continue;
    if (!md5) md5 = disk_.Hash(*path);
    if (!md5 || entry->MD5 != *md5) continue;
    // An edit that carries a move destination reports the oldest revision of the run of adds and
    // edits with this content.
    if (entry->Op == std::string_view("edit") && entry->MD) {
      // With an add and two edits of the same content, the second edit carrying the move
      // destination, `first` goes from 2 to 0 and revision 1 is reported.
      std::size_t first = i;
      while (first > 0 && history[first - 1]->MD5 == *md5 &&
             (history[first - 1]->Op == std::string_view("add") || history[first - 1]->Op == std::string_view("edit")))
        --first;
      revision = static_cast<std::int32_t>(first + 1);
    } else {
      revision = static_cast<std::int32_t>(entry->R);
    }
    return true;
  }
  modified = true;
  return false;
}

// Takes a file out of the model once neither the depot nor the disk has it, together with the
// folders this leaves empty. Local file operations are not looked at here, so callers that must
// keep such files test for them first.
void Workspace::RemoveWorkspaceFileIfNecessary(const std::shared_ptr<WorkspaceFile>& file) {
  if (!file || file->Has(kPresentOnDepot) || file->Has(kPresentOnWorkspace) || file->Has(kMarkedForAddByOther)) return;
  file->RemoveReconcileHints();
  // Every counted bit is cleared first, so that the folders above keep true counts.
  for (std::int32_t bit : kAllCountedFlags) file->SetFlag(bit, false);
  {
    // The file table's lock is released before the directory table's lock is taken below, so the
    // two are not held together.
    std::lock_guard guard(fileTableLock_);
    files_.erase(file->WUID());
  }
  WorkspaceDirectory* folder = file->Parent() ? file->Parent() : root_.get();
  if (RepositoryLink* link = folder->Link()) link->RemoveFile(file->RUID());
  std::lock_guard guard(directoryTableLock_);
  folder->RemoveFile(file.get());
  // Climbs while folders are empty: if "/a/b" held only the removed file and "/a" only "/a/b",
  // both go. The climb ends at a folder that still has content, at a link's root or at the
  // workspace root.
  while (folder && !folder->IsWorkspaceRoot()) {
    {
      // This lock covers only the look at the two lists and is released before the folder is taken
      // out of its parent.
      std::lock_guard children(folder->ChildrenLock());
      if (!folder->Files().empty() || !folder->SubDirectories().empty()) break;
    }
    // A link's root folder stays with its link.
    if (folder->Link() && folder->Link()->Root() == folder) break;
    WorkspaceDirectory* parent = folder->Parent();
    const std::uint64_t wuid = folder->WUID();
    // The table's reference keeps the folder alive until it is out of both places.
    auto entry = directories_.find(wuid);
    std::shared_ptr<WorkspaceDirectory> keep = entry == directories_.end() ? nullptr : entry->second;
    parent->RemoveSubDirectory(folder);
    if (entry != directories_.end()) directories_.erase(entry);
    folder = parent;
  }
}

void Workspace::ReconcileFile(const RequestReconcileFile& request) {
  auto file = GetWorkspaceFile(request.Path);
  if (!file) {
    DiagLogExtensions::DiagWarn(logger_,
                                DiagTextId::Workspace_Log_TriedReconcilingFileAtButCouldnTGenerateWorkspaceFile,
                                PrintablePathText(request.Path));
    return;
  }
  ReconcileWorkspaceFile(*file);
  // The lookup above can have produced a node for a path that exists nowhere; it is dropped again
  // here unless a local operation needs it.
  if (!file->Has(kPresentOnDepot) && !file->Has(kPresentOnWorkspace) && !HasLocalFileOperation(*file))
    RemoveWorkspaceFileIfNecessary(file);
}

void Workspace::ReconcileDirectory(RequestReconcileDirectory& request) {
  std::string full = request.FullPath;
  for (char& c : full)
    if (c == '\\') c = '/';
  while (full.size() > workspacePath_.size() && full.back() == '/') full.pop_back();
  // The character after the prefix must be a slash, or "/ws2/a" would pass as lying inside "/ws".
  // A workspace path that itself ends in a slash already supplies that boundary.
  const bool inside = full == workspacePath_ || (full.starts_with(workspacePath_) &&
                                                 (workspacePath_.back() == '/' || full[workspacePath_.size()] == '/'));
  if (!inside) {
    if (logger_) logger_->Warn("Refused to reconcile '" + PrintablePathText(full) + "': outside the workspace.");
    return;
  }
  // The workspace root goes by the empty name, so that joining a child gives "/name" and not
  // "//name".
  const std::string folderName = full == workspacePath_ ? std::string() : ConvertFullFilenameToDepotFilename(full);
  request.OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_Reconciling), folderName);
  if (request.Recursive && !request.QueueSubfolders) {
    // The whole tree is walked now: its folders are listed, and checked against the model, ahead
    // by several threads.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    // The checks hold pointers into the listing, so the listing is made first and both live until
    // the walk returns. hardware_concurrency may report 0, which the clamp raises to one thread.
    TreeListing listed(disk_, folderName, threads, terminate_);
    const QuickChecks checks = CheckListedFolders(listed, threads);
    ReconcileFolder(folderName, true, false, &listed, &checks);
  } else {
    // Here nothing is listed ahead: each folder is read when its turn comes, and with
    // QueueSubfolders its subfolders become requests of their own.
    ReconcileFolder(folderName, request.Recursive, request.QueueSubfolders);
  }
}

void Workspace::ListFolder(const RelativePath& path, const std::string& folderName, TreeListing* listed,
                           std::vector<DiskFileInfo>& files, std::vector<std::string>& folders) const {
  // A folder that was not listed ahead is read from disk now. An absent one gives two empty lists,
  // so the files known in it are then found to be gone.
  if (!listed || !listed->Take(folderName, files, folders)) disk_.List(path, files, folders);
}

Workspace::QuickChecks Workspace::CheckListedFolders(const TreeListing& listed, unsigned threads) const {
  std::vector<std::pair<const std::string*, const TreeListing::Folder*>> folders;
  folders.reserve(listed.Folders().size());
  for (const auto& [name, folder] : listed.Folders()) folders.emplace_back(&name, &folder);
  // Each folder has its own slot, and a thread writes only the slot whose index it drew from
  // `next`, so the results need no lock.
  std::vector<QuickCheck> results(folders.size());
  // Reads only: the worker, the model's one writer, waits here for the threads.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // When the work is cut short, the remaining slots keep a null node, and ReconcileFolder does
    // not accept such a check.
    for (std::size_t i = next++; i < folders.size() && !terminate_; i = next++)
      CheckListedFolder(*folders[i].first, folders[i].second->files, results[i]);
  };
  std::vector<std::thread> helpers;
  // The calling thread works too, so the count starts at 1: with 8 threads allowed and 3 folders,
  // 2 helpers are started.
  for (unsigned i = 1; i < std::min<std::size_t>(threads, folders.size()); ++i) helpers.emplace_back(work);
  work();
  for (auto& helper : helpers) helper.join();
  QuickChecks checks;
  checks.reserve(folders.size());
  for (std::size_t i = 0; i < folders.size(); ++i) checks.emplace(*folders[i].first, std::move(results[i]));
  return checks;
}

// Compares one folder's listing with the model without changing the model. An early return leaves
// `unchanged` false, which makes ReconcileFolder do the full work, so any doubt ends in a return.
void Workspace::CheckListedFolder(const std::string& folderName, const std::vector<DiskFileInfo>& files,
                                  QuickCheck& check) const {
  std::shared_ptr<WorkspaceDirectory> node =
      folderName.empty() ? root_ : GetWorkspaceDirectoryByWUID(Utils::GenerateUID(folderName));
  if (!node) return;
  check.node = node.get();
  check.caseConflicts = Reconciler::FindCaseConflicts(files);
  std::unordered_set<std::string_view> conflicted;
  for (const auto& group : check.caseConflicts)
    for (const DiskFileInfo* file : group) conflicted.insert(file->name);
  // Ten listed files, two of them in conflict, need a node with eight. A file that is new or gone
  // usually shows in this count; if one of each cancels out, the unknown name is caught below by
  // its missing node.
  if (files.size() - conflicted.size() != node->GetFileCount()) return;
  // The folder's files are looked up under one taking of each table's lock, then judged in
  // listing order as the walk would judge them one by one.
  struct Entry {
    const DiskFileInfo* info;
    std::uint64_t wuid;
    std::shared_ptr<WorkspaceFile> file;
    bool suspicious = false;
    std::int32_t current = 0;
    std::int64_t cachedTicks = 0;
  };
  std::vector<Entry> entries;
  entries.reserve(files.size());
  std::string path = folderName + "/";
  const std::size_t stem = path.size();
  for (const auto& info : files) {
    if (conflicted.contains(info.name)) continue;
    // One string is reused for all names: it is cut back to "/a/" before the next name is added.
    path.resize(stem);
    path += info.name;
    entries.push_back(Entry{&info, Utils::GenerateUID(path), nullptr});
  }
  {
    std::lock_guard guard(fileTableLock_);
    for (auto& entry : entries)
      if (auto it = files_.find(entry.wuid); it != files_.end()) entry.file = it->second;
  }
  {
    // Files that the model has as deleted at head or behind the latest revision need the full
    // reconcile even when the disk has not changed.
    std::lock_guard guard(notAtLatestLock_);
    if (!deletedAtHead_.empty() || !notAtLatest_.empty())
      for (auto& entry : entries)
        entry.suspicious = deletedAtHead_.contains(entry.wuid) || notAtLatest_.contains(entry.wuid);
  }
  {
    std::lock_guard guard(revisionsLock_);
    for (auto& entry : entries) {
      auto revision = revisions_.find(entry.wuid);
      // A file without an entry counts as revision 0 with time 0, the same meaning that 0 has in
      // ReconcileWorkspaceFile.
      entry.current = revision == revisions_.end() ? 0 : revision->second;
      auto ticks = lastWriteTimes_.find(entry.wuid);
      entry.cachedTicks = ticks == lastWriteTimes_.end() ? 0 : ticks->second;
    }
  }
  const auto& set = node->RuleSet();
  for (auto& entry : entries) {
    if (!entry.file) return;
    // An ignored file neither passes nor fails, so a change to it does not send the folder to the
    // full reconcile.
    if (set && set->IsIgnoredFile(entry.wuid)) continue;
    // The listing gives the size for free: a size other than the revision's is a change even
    // when the write time was put back.
    const WorkspaceFile& file = *entry.file;
    const bool resized = file.Has(kPresentOnDepot) && entry.current > 0 && entry.current <= file.RevisionCount() &&
                         file.History()[entry.current - 1]->FS != entry.info->size;
    if (entry.suspicious || resized || entry.cachedTicks != entry.info->lastWriteTicks) return;
    check.passed.emplace_back(std::move(entry.file), entry.current);
  }
  check.unchanged = true;
}

// Reconciles one folder and, if asked, those beneath it. The quick check decides whether the files
// need the full work; the subfolders are visited either way, since an unchanged folder says
// nothing about those below it.
void Workspace::ReconcileFolder(const std::string& folderName, bool recursive, bool queueSubfolders,
                                TreeListing* listed, const QuickChecks* checks) {
  if (terminate_) return;
  const auto path = Confine(folderName, "the folder");
  if (!path) return;
  std::shared_ptr<WorkspaceDirectory> node =
      folderName.empty() ? root_ : GetWorkspaceDirectoryByWUID(Utils::GenerateUID(folderName));
  // The model has no node for this folder, so there is nothing to compare and its whole subtree is
  // entered from the disk.
  if (!folderName.empty() && !node) {
    AddSubtreeAsExtra(folderName, listed);
    return;
  }
  if (node->IsPresentOnDepot() && IgnoredWithoutException(*node) && !disk_.FolderExists(*path)) return;

  std::vector<DiskFileInfo> files;
  std::vector<std::string> folders;
  // A check made ahead holds for the listing taken here (the same vector, moved) and this node;
  // otherwise the folder is checked now.
  const QuickCheck* check = nullptr;
  // This has to be asked before ListFolder takes the listing over. The node is compared too,
  // because the model can have replaced or dropped the folder since the check was made.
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
  reconciler_->ReportCaseConflicts(folderName, check->caseConflicts, conflicted);
  // The files that passed lose what the disk says they are not; the first that did not pass (or a
  // count unlike the node's) has the whole folder reconciled.
  for (const auto& [file, current] : check->passed) {
    // Files already handled keep their new flags when the walk is stopped here.
    if (terminate_) return;
    file->SetFlag(kPresentOnWorkspace, true);
    if (current != 0 && !file->Has(kDeletedAtHead)) file->SetFlag(kHintExtra, false);
  }
  if (terminate_) return;
  const bool full = !check->unchanged;
  if (full) {
    // The listing stands for the folder: its files join the model and are reconciled from it.
    std::int64_t counter = 0;
    // Listed files must have nodes before the next call, which goes through the node's files and
    // not through the listing. Passing the listing on spares that call a disk read per listed
    // file.
    AddListedFiles(folderName, files, conflicted, nullptr, counter);
    ReconcileKnownFiles(folderName, &files);
  }

  if (!recursive) return;
  std::unordered_set<std::string> onDisk;
  for (const auto& name : folders) {
    // Lower case, so that a folder known under another casing is not visited a second time by the
    // loop over the known folders.
    onDisk.insert(Utils::ToLowerInvariant(name));
    const std::string sub = folderName + "/" + name;
    if (queueSubfolders)
      AddLowPriorityRequest(std::make_shared<RequestReconcileDirectory>(workspacePath_ + sub, recursive, true));
    else
      ReconcileFolder(sub, recursive, false, listed, checks);
  }
  std::vector<std::shared_ptr<WorkspaceDirectory>> known;
  {
    // The list is copied because the recursion below can remove folders from the node while this
    // loop is running.
    std::lock_guard guard(node->ChildrenLock());
    known = node->SubDirectories();
  }
  // Folders the model knows but the disk did not list are walked too; otherwise the files in them
  // would keep their old presence. No listing is passed, so each is looked up on disk afresh.
  for (const auto& sub : known) {
    if (onDisk.contains(Utils::ToLowerInvariant(sub->FolderName()))) continue;
    if (queueSubfolders)
      AddLowPriorityRequest(std::make_shared<RequestReconcileDirectory>(workspacePath_ + sub->Name(), recursive, true));
    else
      ReconcileFolder(sub->Name(), recursive, false);
  }
}

void Workspace::ReconcileFilesUnderPath(const std::string& fullPath) {
  std::string folderName = fullPath == workspacePath_ ? std::string() : ConvertFullFilenameToDepotFilename(fullPath);
  if (folderName == "/") folderName.clear();
  std::int64_t counter = 0;
  // Files on disk must join the model before the known files are reconciled, or new ones would be
  // passed over. Without a listing, each file is then read from disk on its own.
  PopulateWorkspaceFilesFromPath(folderName, 0, nullptr, counter);
  ReconcileKnownFiles(folderName, nullptr);
}

void Workspace::ReconcileKnownFiles(const std::string& folderName, const std::vector<DiskFileInfo>* listing) {
  std::shared_ptr<WorkspaceDirectory> node =
      folderName.empty() ? root_ : GetWorkspaceDirectoryByWUID(Utils::GenerateUID(folderName));
  if (!node) node = root_;
  if (IgnoredWithoutException(*node) || node->IsRepoLinkFaulted()) return;
  // The keys are views into the names of `listing`, which must not change while this map is in
  // use.
  std::unordered_map<std::string_view, const DiskFileInfo*> listed;
  if (listing)
    for (const auto& info : *listing) listed.emplace(info.name, &info);
  std::vector<std::shared_ptr<WorkspaceFile>> files;
  {
    std::lock_guard guard(node->ChildrenLock());
    files = node->Files();
  }
  for (const auto& file : files) {
    if (file->Has(kIgnore)) continue;
    const std::string& name = file->Name();
    // The listing holds bare names, so only the part after the last slash is looked up: "b.txt"
    // for "/a/b.txt".
    const auto entry = listed.find(std::string_view(name).substr(name.rfind('/') + 1));
    if (entry == listed.end()) {
      ReconcileWorkspaceFile(*file);  // not listed: read it (absent, or a name the listing did not give)
    } else if (const auto path = ConfineWorkspacePath(name)) {
      ReconcileWorkspaceFile(*file, *path, *entry->second);
    }
  }
  // Removal comes after all files are reconciled and runs over the copied list, because it changes
  // the node's own list. It can even drop the folder itself, which `node` keeps alive until the
  // end.
  for (const auto& file : files)
    if (!file->Has(kPresentOnDepot) && !file->Has(kPresentOnWorkspace) && !HasLocalFileOperation(*file))
      RemoveWorkspaceFileIfNecessary(file);
}

void Workspace::AddEntireDirectorySubtreeAsExtra(const std::string& fullPath) {
  AddSubtreeAsExtra(fullPath == workspacePath_ ? std::string() : ConvertFullFilenameToDepotFilename(fullPath));
}

// Enters every file beneath a folder unknown to the model and sets its extra hint. Subfolders are
// walked at once and are not queued.
void Workspace::AddSubtreeAsExtra(const std::string& folderName, TreeListing* listed) {
  const auto path = Confine(folderName, "the folder");
  if (!path) return;
  std::vector<DiskFileInfo> files;
  std::vector<std::string> folders;
  ListFolder(*path, folderName, listed, files, folders);
  std::unordered_set<std::string> conflicted;
  reconciler_->ReportCaseConflicts(folderName, files, conflicted);
  for (const auto& info : files) {
    if (terminate_) return;
    // Names in a case conflict are only reported, not entered in the model.
    if (conflicted.contains(info.name)) continue;
    auto file = GetWorkspaceFile(folderName + "/" + info.name);
    if (!file) continue;
    file->SetFlag(kPresentOnWorkspace, true);
    // An ignored file is still recorded as present, but gets no hint.
    if (file->Has(kIgnore)) continue;
    const std::int32_t current = GetCurrentFileRevisionNumberByWUID(file->WUID());
    // The same two cases as in ReconcileWorkspaceFile, without the presence test because the file
    // was just listed.
    const bool extra = (current == 0 && !file->Has(kPresentOnDepot)) ||
                       (file->Has(kPresentOnDepot) && !file->Has(kNewRevisionAvailable) && file->Has(kDeletedAtHead));
    file->SetFlag(kHintExtra, extra);
  }
  for (const auto& folder : folders) AddSubtreeAsExtra(folderName + "/" + folder, listed);
}

}  // namespace tavrin
