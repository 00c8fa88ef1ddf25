// The disk side of a workspace: the watcher's reports turned into queued work (a file on the
// reconcile queue, a low-priority folder reconcile, or a reload of the ignore rules), and the case
// conflicts of the folders. Nothing here touches the model.
#include "Workspace/disk/Reconciler.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>

#include "Common/files/UtilsPaths.h"
#include "Common/text/Text.h"
#include "Workspace/WorkspaceNodes.h"
#include "Workspace/disk/DiskRequests.h"
#include "Workspace/disk/HelperThreads.h"
#include "Workspace/disk/ReconcileHost.h"
#include "Workspace/disk/TreeListing.h"
#include "Workspace/disk/WorkspaceWatcher.h"

namespace tavrin {

namespace {

// The last name holds a dot that is not its last character.
bool HasExtension(const std::string& path) {
  // Both separators are searched from the end, so a dot in a parent folder does not count:
  // "/a.b/c" gives false. A name that starts with its only dot does count ("/src/.profile" gives
  // true), while "/src/name." gives false.
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  return dot != std::string::npos && (slash == std::string::npos || dot > slash) && dot + 1 < path.size();
}

// lstat does not follow links, so a symbolic link to a file is not regular here. A path that is
// gone or cannot be read gives false as well.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The parent without a trailing slash: "/ws/src/a.c" gives "/ws/src". A path directly under the
// root, such as "/a.c", keeps the slash and gives "/" rather than an empty string.
std::string ReconcileParentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// Only A to Z are folded; bytes outside ASCII must match exactly. The size check comes first, so
// indexing b by a's length stays in range.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// The walks ask for as many threads as the machine has processors, eight at most.
Reconciler::Reconciler(ReconcileHost& host) : host_(host), helpers_(std::make_unique<HelperThreads>(8)) {}

// The watcher goes first: its callbacks hold a plain pointer to this object and run on another
// thread, so none may arrive while the members are being destroyed.
Reconciler::~Reconciler() {
  StopWatching();
  DropListingAhead();
}

// ---- File watcher ----

void Reconciler::StartWatching(const std::string& folder) {
  WorkspaceWatcher::Callbacks callbacks;
  callbacks.created = [this](const std::string& path) { OnFileCreated(path); };
  callbacks.changed = [this](const std::string& path) { OnFileChanged(path); };
  callbacks.deleted = [this](const std::string& path) { OnFileDeleted(path); };
  callbacks.renamed = [this](const std::string& from, const std::string& to) { OnFileRenamed(from, to); };
  // A folder can appear with contents already in it, so it is reconciled with its subfolders, not
  // just by itself.
  callbacks.folderAppeared = [this](const std::string& path) {
    host_.AddLowPriorityRequest(std::make_shared<RequestReconcileDirectory>(path, true, true));
  };
  callbacks.overflow = [this] { OnOverflow(); };
  callbacks.error = [this](const std::string& message) {
    if (const auto* logger = host_.Logger()) logger->Warn(message);
  };
  std::string error;
  // On failure the pointer stays null and the reason is in error. The other methods that use the
  // watcher allow for null, so the workspace goes on without reports.
  watcher_ = WorkspaceWatcher::Create(folder, std::move(callbacks), error);
  if (!watcher_)
    if (const auto* logger = host_.Logger()) logger->Error("Failed to create file system watcher. Error: " + error);
}

void Reconciler::StopWatching() { watcher_.reset(); }

void Reconciler::SetWatcherRaisingEvents(bool enabled) {
  if (watcher_) watcher_->SetRaisingEvents(enabled);
}

void Reconciler::QueueFolderReconcile(const std::string& fullPath, bool recursive) {
  host_.AddLowPriorityRequest(std::make_shared<RequestReconcileDirectory>(fullPath, recursive, true));
}

void Reconciler::OnFileCreated(const std::string& fullPath) {
  TryHandleTavcliIgnoreChangeFromFullPath(fullPath, "created");
}

void Reconciler::OnFileChanged(const std::string& fullPath) {
  if (TryHandleTavcliIgnoreChangeFromFullPath(fullPath, "changed")) return;
  // The single-file queue takes only a path that is a regular file now and has an extension.
  // Anything else, such as a folder or a file named "Makefile", leads to a reconcile of its parent
  // folder, without the subfolders.
  if (HasExtension(fullPath) && IsRegularFile(fullPath))
    AddFileToReconcileQueue(fullPath);
  else
    QueueFolderReconcile(ReconcileParentOf(fullPath), false);
}

void Reconciler::OnFileDeleted(const std::string& fullPath) {
  if (TryHandleTavcliIgnoreChangeFromFullPath(fullPath, "deleted")) return;
  // Nothing is left on disk to examine, so the name alone decides. A name without an extension may
  // have been a folder with a whole tree below it, hence the recursive reconcile of the parent,
  // unlike for a change.
  if (HasExtension(fullPath))
    AddFileToReconcileQueue(fullPath);
  else
    QueueFolderReconcile(ReconcileParentOf(fullPath), true);
}

void Reconciler::OnFileRenamed(const std::string& oldFullPath, const std::string& newFullPath) {
  // Both paths are checked before either result is used, so a rename between two rules files
  // queues a reload for each; joining the calls with || would skip the second.
  const bool oldHandled = TryHandleTavcliIgnoreChangeFromFullPath(oldFullPath, "renamed(old-path)");
  const bool newHandled = TryHandleTavcliIgnoreChangeFromFullPath(newFullPath, "renamed(new-path)");
  if (oldHandled || newHandled) return;
  // Only the new path can be examined on disk after a rename. Both names are then queued, the old
  // one because its file is no longer there and the new one because it now is.
  if (HasExtension(newFullPath) || IsRegularFile(newFullPath)) {
    AddFileToReconcileQueue(oldFullPath);
    AddFileToReconcileQueue(newFullPath);
  }
}

void Reconciler::OnOverflow() {
  if (const auto* logger = host_.Logger())
    logger->Warn("The file watcher lost events; the whole workspace is reconciled again.");
  QueueFolderReconcile(host_.WorkspacePath(), true);
}

// ---- Reconcile queue ----

void Reconciler::AddFileToReconcileQueue(const std::string& fullPath) {
  // The name and its identifier are worked out before the lock is taken, which keeps the host call
  // outside queueLock_.
  std::string name = Utils::ConvertFullFilenameToWorkspaceFilename(fullPath, host_.WorkspacePath());
  const std::uint64_t wuid = Utils::GenerateUID(name);
  MutexLock guard(queueLock_);
  // The set decides whether the name is new, the vector keeps the order of arrival. Names that
  // differ only in letter case share an identifier, so the first spelling queued stands for both.
  if (queuedUIDs_.insert(wuid).second) queue_.push_back(std::move(name));
}

std::vector<std::string> Reconciler::PeekReconcileQueue() const {
  MutexLock guard(queueLock_);
  return queue_;
}

std::vector<std::string> Reconciler::TakeReconcileQueue() {
  std::vector<std::string> names;
  MutexLock guard(queueLock_);
  // The names and their identifiers must be emptied under one lock. If an identifier stayed
  // behind, later reports of that file would be dropped as duplicates.
  names.swap(queue_);
  queuedUIDs_.clear();
  return names;
}

// ---- Ignore-rules files ----

bool Reconciler::TryHandleTavcliIgnoreChangeFromFullPath(const std::string& fullPath, const std::string& kind) {
  std::string full = fullPath;
  for (char& c : full)
    if (c == '\\') c = '/';
  const auto slash = full.find_last_of('/');
  // This view points into full, which must therefore stay unchanged while the view is in use.
  const std::string_view fileName =
      slash == std::string::npos ? std::string_view(full) : std::string_view(full).substr(slash + 1);
  // The name is compared first, so reports on ordinary files leave here without a link lookup.
  if (!EqualsIgnoreAsciiCase(fileName, IgnoreRules::FileName)) return false;
  std::string root = host_.WorkspacePath();
  for (char& c : root)
    if (c == '\\') c = '/';
  if (full.size() <= root.size() || !EqualsIgnoreAsciiCase(std::string_view(full).substr(0, root.size()), root))
    return false;
  std::string relative = full.substr(root.size());
  // A shared prefix is not enough: with the root "/home/ws", the path "/home/ws2/x" leaves "2/x",
  // which belongs to another folder and is refused.
  if (root.back() != '/' && relative.front() != '/') return false;
  // A root that ends in a slash has taken the separator with it; it is put back because workspace
  // names start with one.
  if (relative.front() != '/') relative.insert(relative.begin(), '/');
  const auto link = host_.LinkForPath(relative);
  // Only the file directly in the link's own folder counts. For a link at "/src",
  // "/src/lib/.tavcliignore" is treated like any other file.
  if (!link || !EqualsIgnoreAsciiCase(relative, link->WorkspacePath() + "/" + std::string(IgnoreRules::FileName)))
    return false;
  const std::int64_t count = ++ignoreReloads_;
  DiagLogExtensions::DiagInfo(host_.Logger(), DiagTextId::Workspace_Log_Message,
                              "Detected " + kind + " .tavcliignore at '" + relative + "' for repository '" +
                                  link->Repository() +
                                  "'. Scheduling ignore-rules reload. Count=" + std::to_string(count));
  // The rules are not read here, since the caller may be the watcher's thread; the queued request
  // does that later.
  host_.AddLowPriorityRequest(std::make_shared<RequestReloadIgnoreRules>());
  return true;
}

// ---- Case conflicts ----

std::set<std::string> Reconciler::GetCaseConflicts() const {
  MutexLock guard(caseConflictLock_);
  return caseConflicts_;
}

// The groups point into files, so the caller must keep that vector alive and unchanged for as long
// as it uses them.
std::vector<std::vector<const DiskFileInfo*>> Reconciler::FindCaseConflicts(const std::vector<DiskFileInfo>& files) {
  std::vector<std::vector<const DiskFileInfo*>> groups;
  if (files.size() < 2) return groups;
  // Names of ASCII letters, digits and signs without a capital are their own lower case: distinct
  // ones can never be equal but for letter case, and a folder of such names has no conflict.
  const bool lowerAscii = std::all_of(files.begin(), files.end(), [](const DiskFileInfo& file) {
    return std::all_of(file.name.begin(), file.name.end(), [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return byte < 0x80 && (byte < 'A' || byte > 'Z');
    });
  });
  if (lowerAscii) return groups;
  // Names equal but for letter case have one identity: only names that share one are compared
  // lower-cased (in listing order, each group once).
  std::vector<std::pair<std::uint64_t, std::size_t>> byIdentity;
  byIdentity.reserve(files.size());
  // The index is the second half of the pair, so sorting puts equal identities side by side and
  // leaves each run in listing order.
  for (std::size_t i = 0; i < files.size(); ++i) byIdentity.emplace_back(Utils::GenerateUID(files[i].name), i);
  std::sort(byIdentity.begin(), byIdentity.end());
  std::vector<std::pair<std::size_t, std::vector<const DiskFileInfo*>>> found;  // by first listing position
  for (std::size_t run = 0; run < byIdentity.size();) {
    std::size_t end = run + 1;
    while (end < byIdentity.size() && byIdentity[end].first == byIdentity[run].first) ++end;
    if (end - run > 1) {
      std::vector<std::pair<std::string, std::size_t>> lowered;
      // One identity does not prove the names equal, so the lower-cased names decide within the
      // run.
      for (std::size_t i = run; i < end; ++i)
        lowered.emplace_back(Utils::ToLowerInvariant(files[byIdentity[i].second].name), byIdentity[i].second);
      std::stable_sort(lowered.begin(), lowered.end());
      for (std::size_t a = 0; a < lowered.size();) {
        std::size_t b = a + 1;
        while (b < lowered.size() && lowered[b].first == lowered[a].first) ++b;
        if (b - a > 1) {
          // Indexes ascend within equal names, so lowered[a].second is the group's earliest place
          // in the listing.
          auto& group = found.emplace_back(lowered[a].second, std::vector<const DiskFileInfo*>()).second;
          for (std::size_t k = a; k < b; ++k) group.push_back(&files[lowered[k].second]);
        }
        a = b;
      }
    }
    run = end;
  }
  // Identities do not follow the listing order. For "b", "A", "a", "B" the groups are {b, B} at 0
  // and {A, a} at 1, and this sort puts the first one in front whatever their identities.
  std::sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (auto& [first, group] : found) groups.push_back(std::move(group));
  return groups;
}

void Reconciler::ReportCaseConflicts(const std::string& folderName, const std::vector<DiskFileInfo>& files,
                                     std::unordered_set<std::string>& conflicted) {
  ReportCaseConflicts(folderName, FindCaseConflicts(files), conflicted);
}

void Reconciler::ReportCaseConflicts(const std::string& folderName,
                                     const std::vector<std::vector<const DiskFileInfo*>>& groups,
                                     std::unordered_set<std::string>& conflicted) {
  std::vector<FileOperationError> errors;
  const auto* logger = host_.Logger();
  for (const auto& group : groups) {
    std::string names;
    for (const DiskFileInfo* file : group) {
      // The caller's set takes bare names, while caseConflicts_ and the errors take workspace
      // paths; the cleanup below cuts the folder off again to compare the two.
      conflicted.insert(file->name);
      const std::string path = folderName + "/" + file->name;
      names += (names.empty() ? "'" : ", '") + path + "'";
      errors.emplace_back(path, ResultCode::InvalidFileOperation);
      MutexLock guard(caseConflictLock_);
      caseConflicts_.insert(path);
    }
    // Both names would map to one identity: neither is taken into the model.
    if (logger) logger->Error("Files whose names differ only in letter case cannot be told apart: " + names);
  }
  {
    // Conflicts of this folder that are gone are forgotten.
    MutexLock guard(caseConflictLock_);
    for (auto it = caseConflicts_.begin(); it != caseConflicts_.end();) {
      // Only direct children of the folder qualify. For "/src", "/src/A.c" does, but
      // "/src/lib/A.c" has a further slash and "/srcold/A.c" has no slash after the prefix. The
      // root's empty name works too: "/A.c" has its slash at position 0.
      const bool inFolder = it->size() > folderName.size() && it->starts_with(folderName) &&
                            (*it)[folderName.size()] == '/' &&
                            it->find('/', folderName.size() + 1) == std::string::npos;
      // Conflicts just recorded are in conflicted and so survive. With no groups and an empty set,
      // every entry directly in this folder is erased.
      if (inFolder && !conflicted.contains(it->substr(folderName.size() + 1)))
        it = caseConflicts_.erase(it);
      else
        ++it;
    }
  }
  // Raised once for the whole folder, after the lock's scope has closed, because no lock of the
  // reconciler may be held during a call to the host.
  if (!errors.empty()) host_.RaiseFileOperationErrors(errors);
}

}  // namespace tavrin
