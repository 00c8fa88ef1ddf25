#pragma once
// The requests the disk side of a workspace serves: bringing the model in step with folders and
// files on disk, and the repository links' ignore rules.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Workspace/WorkspaceRequest.h"

namespace tavrin {

// Type 45: a folder (a full path), its subfolders with the switch, or queued one by one.
struct RequestReconcileDirectory : WorkspaceTypedRequest<WorkspaceRequestType::ReconcileDirectory> {
  RequestReconcileDirectory(std::string fullPath, bool recursive, bool queueSubfolders)
      : FullPath(std::move(fullPath)), Recursive(recursive), QueueSubfolders(queueSubfolders) {}
  std::string FullPath;
  bool Recursive;
  bool QueueSubfolders;
};

// Type 46.
struct RequestReconcileFile : WorkspaceTypedRequest<WorkspaceRequestType::ReconcileFile> {
  explicit RequestReconcileFile(std::string path) : Path(std::move(path)) {}
  std::string Path;  // workspace-relative
};

// Type 22: entries added to, or removed from, a rule set of a link's ignore rules.
struct RequestAddRemoveIgnore : WorkspaceTypedRequest<WorkspaceRequestType::AddRemoveIgnore> {
  std::optional<std::uint64_t> TargetDirectoryWUID;  // a folder to give a rule set of its own
  std::uint64_t LinkUID = 0;                         // the repository link
  std::string RuleSetPath;                           // the rule set the entries apply to ("" = root)
  std::vector<std::string> Directories, Files, Extensions, DirectoryNames, Exceptions;
  bool Add = true;
  bool RemoveRuleSet = false;
};

// Type 23: a link's ignore rules replaced by a preset file's.
struct RequestSetIgnorePreset : WorkspaceTypedRequest<WorkspaceRequestType::SetIgnorePreset> {
  std::uint64_t LinkUID = 0;
  std::string PresetPath;
};

// Type 24: every link's ignore rules read again.
struct RequestReloadIgnoreRules : WorkspaceTypedRequest<WorkspaceRequestType::ReloadIgnoreRules> {};

}  // namespace tavrin
