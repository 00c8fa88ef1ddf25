// What the workspace does with the file watcher's reports: each is first offered to the
// ignore-rules check, then turned into queued work (a file on the reconcile queue, or a
// low-priority folder reconcile). Runs on the watcher's thread: nothing here touches the model.
#include <sys/stat.h>

#include "Common/files/UtilsPaths.h"
#include "Common/text/Text.h"
#include "Workspace/Workspace.h"
#include "Workspace/disk/WorkspaceWatcher.h"

namespace tavrin {

namespace {

// The last name holds a dot that is not its last character.
bool HasExtension(const std::string& path) {
  // Only the last name counts: /w/a.b/file and /w/name. give false, while /w/.profile gives true
  // because a leading dot is accepted.
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  return dot != std::string::npos && (slash == std::string::npos || dot > slash) && dot + 1 < path.size();
}

// lstat does not follow links, so a link to a file gives false, as does a missing path.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ParentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

}  // namespace

// The callbacks capture this, so the workspace must outlive the watcher. Reports can arrive before
// watcher_ is assigned, because Create starts the thread before returning. If Create fails,
// watcher_ is null and the reason goes to the log.
void Workspace::CreateFileWatcher(const std::string& folder) {
  WorkspaceWatcher::Callbacks callbacks;
  callbacks.created = [this](const std::string& path) { OnFileWatcher_WorkspaceFileCreated(path); };
  callbacks.changed = [this](const std::string& path) { OnFileWatcher_WorkspaceFileChanged(path); };
  callbacks.deleted = [this](const std::string& path) { OnFileWatcher_WorkspaceFileDeleted(path); };
  callbacks.renamed = [this](const std::string& from, const std::string& to) {
    OnFileWatcher_WorkspaceFileRenamed(from, to);
  };
  callbacks.folderAppeared = [this](const std::string& path) {
    AddLowPriorityRequest(std::make_shared<RequestReconcileDirectory>(path, true, true));
  };
  callbacks.overflow = [this] { OnFileWatcher_Overflow(); };
  callbacks.error = [this](const std::string& message) {
    if (logger_) logger_->Warn(message);
  };
  std::string error;
  watcher_ = WorkspaceWatcher::Create(folder, std::move(callbacks), error);
  if (!watcher_ && logger_) logger_->Error("Failed to create file system watcher. Error: " + error);
}

void Workspace::SetWatcherRaisingEvents(bool enabled) {
  if (watcher_) watcher_->SetRaisingEvents(enabled);
}

// The set and the vector change under one lock, so a name already queued is not added twice:
// several change reports for one save leave one entry, in the place of the first.
void Workspace::AddFileToReconcileQueue(const std::string& fullPath) {
  std::string name = ConvertFullFilenameToDepotFilename(fullPath);
  const std::uint64_t wuid = Utils::GenerateUID(name);
  std::lock_guard guard(reconcileQueueLock_);
  if (reconcileQueueUIDs_.insert(wuid).second) reconcileQueue_.push_back(std::move(name));
}

// Returns a copy and leaves the queue as it is.
std::vector<std::string> Workspace::PeekReconcileQueue() const {
  std::lock_guard guard(reconcileQueueLock_);
  return reconcileQueue_;
}

// Only the ignore-rules check runs here; a new file's content is queued through the change report,
// which the watcher also raises for a file moved in.
void Workspace::OnFileWatcher_WorkspaceFileCreated(const std::string& fullPath) {
  TryHandleTavcliIgnoreChangeFromFullPath(fullPath, "created");
}

void Workspace::OnFileWatcher_WorkspaceFileChanged(const std::string& fullPath) {
  if (TryHandleTavcliIgnoreChangeFromFullPath(fullPath, "changed")) return;
  // A path that is a folder, a link, already gone or without an extension falls back to a
  // reconcile of its parent folder.
  if (HasExtension(fullPath) && IsRegularFile(fullPath))
    AddFileToReconcileQueue(fullPath);
  else
    AddLowPriorityRequest(std::make_shared<RequestReconcileDirectory>(ParentOf(fullPath), false, true));
}

void Workspace::OnFileWatcher_WorkspaceFileDeleted(const std::string& fullPath) {
  if (TryHandleTavcliIgnoreChangeFromFullPath(fullPath, "deleted")) return;
  // The path is gone, so its kind cannot be looked up and the name decides: a.cpp is queued as a
  // file, Makefile leads to its parent folder.
  if (HasExtension(fullPath))
    AddFileToReconcileQueue(fullPath);
  else
    AddLowPriorityRequest(std::make_shared<RequestReconcileDirectory>(ParentOf(fullPath), true, true));
}

void Workspace::OnFileWatcher_WorkspaceFileRenamed(const std::string& oldFullPath, const std::string& newFullPath) {
  // Both calls are made before either result is tested, as a short-circuited test could keep the
  // new path from the check.
  const bool oldHandled = TryHandleTavcliIgnoreChangeFromFullPath(oldFullPath, "renamed(old-path)");
  const bool newHandled = TryHandleTavcliIgnoreChangeFromFullPath(newFullPath, "renamed(new-path)");
  if (oldHandled || newHandled) return;
  if (HasExtension(newFullPath) || IsRegularFile(newFullPath)) {
    AddFileToReconcileQueue(oldFullPath);
    AddFileToReconcileQueue(newFullPath);
  }
}

void Workspace::OnFileWatcher_Overflow() {
  if (logger_) logger_->Warn("The file watcher lost events; the whole workspace is reconciled again.");
  AddLowPriorityRequest(std::make_shared<RequestReconcileDirectory>(workspacePath_, true, true));
}

}  // namespace tavrin
