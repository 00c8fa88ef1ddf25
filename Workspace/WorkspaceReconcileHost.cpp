// The disk side's view of the workspace: what the reconciler asks of it, answered by the workspace.
#include "Workspace/Workspace.h"
#include "Workspace/WorkspaceHosts.h"
#include "Workspace/disk/ReconcileHost.h"

namespace tavrin {

namespace {

class WorkspaceReconcileHost final : public ReconcileHost {
 public:
  explicit WorkspaceReconcileHost(Workspace& workspace) : workspace_(workspace) {}

  const std::string& WorkspacePath() const override { return workspace_.WorkspacePath(); }
  const LogManager::AotLog* Logger() const override { return workspace_.Logger(); }
  std::shared_ptr<RepositoryLink> LinkForPath(const std::string& workspaceName) const override {
    return workspace_.GetRepositoryLinkForWorkspacePath(workspaceName);
  }
  void AddLowPriorityRequest(std::shared_ptr<Request> request) override {
    workspace_.AddLowPriorityRequest(std::move(request));
  }
  void RaiseFileOperationErrors(const std::vector<FileOperationError>& errors) override {
    workspace_.RaiseFileOperationErrors(errors);
  }

 private:
  Workspace& workspace_;
};

}  // namespace

std::unique_ptr<ReconcileHost> NewReconcileHost(Workspace& workspace) {
  return std::make_unique<WorkspaceReconcileHost>(workspace);
}

}  // namespace tavrin
