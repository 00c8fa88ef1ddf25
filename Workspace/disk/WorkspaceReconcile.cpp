// Reconcile of the workspace folder against the model: presence, modification (size, then MD5
// unless the cached write time says the file is unchanged) and the three hints the views list
// (modified, missing, extra).
#include <algorithm>
#include <thread>

#include "Common/text/Text.h"
#include "Common/files/UtilsPaths.h"
#include "Workspace/Workspace.h"

namespace tavrin {

namespace {

constexpr std::int32_t kAllCountedFlags[] = {
    kPresentOnWorkspace, kPresentOnDepot,         kNewRevisionAvailable, kCheckedOut,    kLocked,
    kModified,           kMarkedForAdd,           kMarkedForDelete,      kCheckedOutByOther, kLockedByOther,
    kMarkedForAddByOther, kMarkedForDeleteByOther, kDeletedAtHead,       kIgnoreException, kHintModified,
    kHintMissing,        kHintExtra};

bool IgnoredWithoutException(const WorkspaceDirectory& folder) {
  return folder.IgnoreCounter() > 0 && folder.IgnoreExceptionCounter() <= 0;
}

// File operations of the local user are kept by the file-operation bookkeeping; a file marked for
// add, edit (checked out), delete or rename by this workspace carries one.
bool HasLocalFileOperation(const WorkspaceFile& file) {
  return file.Has(kMarkedForAdd) || file.Has(kCheckedOut) || file.Has(kMarkedForDelete) || file.Has(kMarkedForRename);
}

}  // namespace

std::string Workspace::ConvertFullFilenameToDepotFilename(const std::string& fullPath) const {
  return Utils::ConvertFullFilenameToWorkspaceFilename(fullPath, workspacePath_);
}

void Workspace::ReconcileWorkspaceFile(WorkspaceFile& file) {
  const auto path = ConfineWorkspacePath(file.Name());
  if (!path) return;
  ReconcileWorkspaceFile(file, *path, disk_.Stat(*path));
}

void Workspace::ReconcileWorkspaceFile(WorkspaceFile& file, const RelativePath& path,
                                       const std::optional<DiskFileInfo>& info) {
  const bool present = info.has_value();
  file.SetFlag(kPresentOnWorkspace, present);
  if (!present) file.SetFlag(kModified, false);
  const std::int32_t current = GetCurrentFileRevisionNumberByWUID(file.WUID());
  if (file.Has(kPresentOnDepot)) {
    if (!file.Has(kNewRevisionAvailable) && current != file.RevisionCount()) file.SetFlag(kNewRevisionAvailable, true);
    const ChangeList::Operation* entry =
        (current > 0 && current <= file.RevisionCount()) ? file.History()[current - 1].get() : nullptr;
    if (entry && present) {
      bool modified;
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
        SetLastAccessTimeByWUID(file.WUID(), info->lastWriteTicks);
      }
    }
  }
  if (file.Has(kIgnore) || HasLocalFileOperation(file) || file.Has(kRepoLinkFaulted)) {
    file.RemoveReconcileHints();
    return;
  }
  file.SetFlag(kHintModified, file.Has(kModified));
  file.SetFlag(kHintMissing, (file.Has(kDeletedAtHead) || present) ? false : current != 0);
  const bool extra = (current == 0 && !file.Has(kPresentOnDepot) && present) ||
                     (file.Has(kPresentOnDepot) && present && !file.Has(kNewRevisionAvailable) &&
                      file.Has(kDeletedAtHead));
  file.SetFlag(kHintExtra, extra);
  if (!extra && !file.Has(kHintModified) && !file.Has(kHintMissing) && present &&
      GetLastAccessTimeByWUID(file.WUID()) != info->lastWriteTicks)
    SetLastAccessTimeByWUID(file.WUID(), info->lastWriteTicks);
}

bool Workspace::MatchFileOnDiskToFileRevision(WorkspaceFile& file, bool& present, bool& modified,
                                              std::int32_t& revision) {
  present = false;
  modified = false;
  revision = 0;
  const auto path = ConfineWorkspacePath(file.Name());
  const auto info = path ? disk_.Stat(*path) : std::nullopt;
  if (!info) {
    if (!file.History().empty() && file.History().back()->Op == std::string_view("delete")) {
      revision = file.RevisionCount();
      return true;
    }
    return false;
  }
  present = true;
  if (auto it = justSubmitted_.find(file.WUID()); it != justSubmitted_.end()) {
    revision = it->second;
    justSubmitted_.erase(it);
    return true;
  }
  std::optional<UInt128> md5;
  if (refreshCacheLoaded_) {
    if (auto it = refreshCache_.find(file.WUID()); it != refreshCache_.end() && it->second.LWT == info->lastWriteTicks) {
      if (const ChangeList::Operation* match = file.GetRevisionByFileSizeAndMD5(it->second.FS, it->second.MD5)) {
        revision = static_cast<std::int32_t>(match->R);
        return true;
      }
      md5 = it->second.MD5;
    }
  }
  const auto& history = file.History();
  for (std::size_t i = history.size(); i-- > 0;) {
    const auto& entry = history[i];
    if (entry->FS != info->size) continue;
    if (!md5) md5 = disk_.Hash(*path);
    if (!md5 || entry->MD5 != *md5) continue;
    // An edit that carries a move destination reports the oldest revision of the run of adds and
    // edits with this content.
    if (entry->Op == std::string_view("edit") && entry->MD) {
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

void Workspace::RemoveWorkspaceFileIfNecessary(const std::shared_ptr<WorkspaceFile>& file) {
  if (!file || file->Has(kPresentOnDepot) || file->Has(kPresentOnWorkspace) || file->Has(kMarkedForAddByOther)) return;
  file->RemoveReconcileHints();
  // Every counted bit is cleared first, so that the folders above keep true counts.
  for (std::int32_t bit : kAllCountedFlags) file->SetFlag(bit, false);
  {
    std::lock_guard guard(fileTableLock_);
    files_.erase(file->WUID());
  }
  WorkspaceDirectory* folder = file->Parent() ? file->Parent() : root_.get();
  if (RepositoryLink* link = folder->Link()) link->RemoveFile(file->RUID());
  std::lock_guard guard(directoryTableLock_);
  folder->RemoveFile(file.get());
  while (folder && !folder->IsWorkspaceRoot()) {
    {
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
    DiagLogExtensions::DiagWarn(logger_, DiagTextId::Workspace_Log_TriedReconcilingFileAtButCouldnTGenerateWorkspaceFile,
                                PrintablePathText(request.Path));
    return;
  }
  ReconcileWorkspaceFile(*file);
  if (!file->Has(kPresentOnDepot) && !file->Has(kPresentOnWorkspace) && !HasLocalFileOperation(*file))
    RemoveWorkspaceFileIfNecessary(file);
}

void Workspace::ReconcileDirectory(RequestReconcileDirectory& request) {
  std::string full = request.FullPath;
  for (char& c : full)
    if (c == '\\') c = '/';
  while (full.size() > workspacePath_.size() && full.back() == '/') full.pop_back();
  const bool inside = full == workspacePath_ ||
                      (full.starts_with(workspacePath_) &&
                       (workspacePath_.back() == '/' || full[workspacePath_.size()] == '/'));
  if (!inside) {
    if (logger_) logger_->Warn("Refused to reconcile '" + PrintablePathText(full) + "': outside the workspace.");
    return;
  }
  const std::string folderName = full == workspacePath_ ? std::string() : ConvertFullFilenameToDepotFilename(full);
  request.OverrideStatusMessage(true, Text::Get(UserTextId::Workspace_Status_Reconciling), folderName);
  if (request.Recursive && !request.QueueSubfolders) {
    // The whole tree is walked now: its folders are listed ahead by several threads.
    TreeListing listed(disk_, folderName, std::clamp(std::thread::hardware_concurrency(), 1u, 8u), terminate_);
    ReconcileFolder(folderName, true, false, &listed);
  } else {
    ReconcileFolder(folderName, request.Recursive, request.QueueSubfolders);
  }
}

void Workspace::ListFolder(const RelativePath& path, const std::string& folderName, TreeListing* listed,
                           std::vector<DiskFileInfo>& files, std::vector<std::string>& folders) const {
  if (!listed || !listed->Take(folderName, files, folders)) disk_.List(path, files, folders);
}

void Workspace::ReconcileFolder(const std::string& folderName, bool recursive, bool queueSubfolders,
                                TreeListing* listed) {
  if (terminate_) return;
  const auto path = Confine(folderName, "the folder");
  if (!path) return;
  std::shared_ptr<WorkspaceDirectory> node =
      folderName.empty() ? root_ : GetWorkspaceDirectoryByWUID(Utils::GenerateUID(folderName));
  if (!folderName.empty() && !node) {
    AddSubtreeAsExtra(folderName, listed);
    return;
  }
  if (node->IsPresentOnDepot() && IgnoredWithoutException(*node) && !disk_.FolderExists(*path)) return;

  std::vector<DiskFileInfo> files;
  std::vector<std::string> folders;
  ListFolder(*path, folderName, listed, files, folders);
  std::unordered_set<std::string> conflicted;
  ReportCaseConflicts(folderName, files, conflicted);
  const std::size_t usable = files.size() - conflicted.size();
  bool full = usable != node->GetFileCount();
  if (!full) {
    const auto& set = node->RuleSet();
    for (const auto& info : files) {
      if (terminate_) return;
      if (conflicted.contains(info.name)) continue;
      const std::uint64_t wuid = Utils::GenerateUID(folderName + "/" + info.name);
      auto file = GetWorkspaceFileByWUID(wuid);
      if (!file) {
        full = true;
        break;
      }
      if (set && set->IsIgnoredFile(wuid)) continue;
      bool suspicious;
      {
        std::lock_guard guard(notAtLatestLock_);
        suspicious = deletedAtHead_.contains(wuid) || notAtLatest_.contains(wuid);
      }
      // The listing gives the size for free: a size other than the revision's is a change even
      // when the write time was put back.
      const std::int32_t current = GetCurrentFileRevisionNumberByWUID(wuid);
      const bool resized = file->Has(kPresentOnDepot) && current > 0 && current <= file->RevisionCount() &&
                           file->History()[current - 1]->FS != info.size;
      if (suspicious || resized || GetLastAccessTimeByWUID(wuid) != info.lastWriteTicks) {
        full = true;
        break;
      }
      file->SetFlag(kPresentOnWorkspace, true);
      if (current != 0 && !file->Has(kDeletedAtHead)) file->SetFlag(kHintExtra, false);
    }
  }
  if (full) {
    // The listing stands for the folder: its files join the model and are reconciled from it.
    std::int64_t counter = 0;
    AddListedFiles(folderName, files, conflicted, nullptr, counter);
    ReconcileKnownFiles(folderName, &files);
  }

  if (!recursive) return;
  std::unordered_set<std::string> onDisk;
  for (const auto& name : folders) {
    onDisk.insert(Utils::ToLowerInvariant(name));
    const std::string sub = folderName + "/" + name;
    if (queueSubfolders)
      AddLowPriorityRequest(std::make_shared<RequestReconcileDirectory>(workspacePath_ + sub, recursive, true));
    else
      ReconcileFolder(sub, recursive, false, listed);
  }
  std::vector<std::shared_ptr<WorkspaceDirectory>> known;
  {
    std::lock_guard guard(node->ChildrenLock());
    known = node->SubDirectories();
  }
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
  PopulateWorkspaceFilesFromPath(folderName, 0, nullptr, counter);
  ReconcileKnownFiles(folderName, nullptr);
}

void Workspace::ReconcileKnownFiles(const std::string& folderName, const std::vector<DiskFileInfo>* listing) {
  std::shared_ptr<WorkspaceDirectory> node =
      folderName.empty() ? root_ : GetWorkspaceDirectoryByWUID(Utils::GenerateUID(folderName));
  if (!node) node = root_;
  if (IgnoredWithoutException(*node) || node->IsRepoLinkFaulted()) return;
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
    const auto entry = listed.find(std::string_view(name).substr(name.rfind('/') + 1));
    if (entry == listed.end()) {
      ReconcileWorkspaceFile(*file);  // not listed: read it (absent, or a name the listing did not give)
    } else if (const auto path = ConfineWorkspacePath(name)) {
      ReconcileWorkspaceFile(*file, *path, *entry->second);
    }
  }
  for (const auto& file : files)
    if (!file->Has(kPresentOnDepot) && !file->Has(kPresentOnWorkspace) && !HasLocalFileOperation(*file))
      RemoveWorkspaceFileIfNecessary(file);
}

void Workspace::AddEntireDirectorySubtreeAsExtra(const std::string& fullPath) {
  AddSubtreeAsExtra(fullPath == workspacePath_ ? std::string() : ConvertFullFilenameToDepotFilename(fullPath));
}

void Workspace::AddSubtreeAsExtra(const std::string& folderName, TreeListing* listed) {
  const auto path = Confine(folderName, "the folder");
  if (!path) return;
  std::vector<DiskFileInfo> files;
  std::vector<std::string> folders;
  ListFolder(*path, folderName, listed, files, folders);
  std::unordered_set<std::string> conflicted;
  ReportCaseConflicts(folderName, files, conflicted);
  for (const auto& info : files) {
    if (terminate_) return;
    if (conflicted.contains(info.name)) continue;
    auto file = GetWorkspaceFile(folderName + "/" + info.name);
    if (!file) continue;
    file->SetFlag(kPresentOnWorkspace, true);
    if (file->Has(kIgnore)) continue;
    const std::int32_t current = GetCurrentFileRevisionNumberByWUID(file->WUID());
    const bool extra = (current == 0 && !file->Has(kPresentOnDepot)) ||
                       (file->Has(kPresentOnDepot) && !file->Has(kNewRevisionAvailable) && file->Has(kDeletedAtHead));
    file->SetFlag(kHintExtra, extra);
  }
  for (const auto& folder : folders) AddSubtreeAsExtra(folderName + "/" + folder, listed);
}

}  // namespace tavrin
