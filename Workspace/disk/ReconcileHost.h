#pragma once
// What the disk side of a workspace (Reconciler.h) takes from its workspace: a narrow view of it,
// so that the reconciler owns its own state and never reaches into the workspace's. The workspace
// hands one to it (WorkspaceReconcileHost.cpp).
//
// Thread contract: each member says which thread may call it.
#include <memory>
#include <string>
#include <vector>

#include "Common/base/LogManager.h"
#include "Common/base/TavrinResult.h"

namespace tavrin {

class RepositoryLink;
class Request;

class ReconcileHost {
 public:
  virtual ~ReconcileHost() = default;

  // ---- Any thread ----
  // The workspace folder: absolute, "/" separators, no trailing "/" unless it is the root.
  virtual const std::string& WorkspacePath() const = 0;
  virtual const LogManager::AotLog* Logger() const = 0;
  // The link whose folder holds the workspace-relative path (the deepest); null when none does.
  virtual std::shared_ptr<RepositoryLink> LinkForPath(const std::string& workspaceName) const = 0;
  // Queues a request behind the normal ones; the worker serves it in its own time.
  virtual void AddLowPriorityRequest(std::shared_ptr<Request> request) = 0;

  // ---- Worker ----
  // Raises the workspace's file-operation errors event with the errors.
  virtual void RaiseFileOperationErrors(const std::vector<FileOperationError>& errors) = 0;
};

}  // namespace tavrin
