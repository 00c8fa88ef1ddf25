#pragma once
// DeleteWorkspaceCL: asks whether to delete a workspace change list, and whether to revert its
// file operations as well. Confirm queues the workspace's delete request with the change list and
// that choice and closes without waiting: the worker reverts the operations when asked, otherwise
// moves the files into the default change list, which itself is never deleted. Cancel, Escape and
// the close box queue nothing.
//
// Thread contract: user-interface thread.
#include <QDialog>

#include <memory>
#include <optional>

#include "TavrinSCM/repository/WorkspaceRecords.h"

namespace Ui {
class DeleteWorkspaceCL;
}

namespace tavrin {

class Request;
class WorkspaceReader;

class DeleteWorkspaceCL : public QDialog {
  Q_OBJECT

 public:
  explicit DeleteWorkspaceCL(QWidget* parent = nullptr);
  ~DeleteWorkspaceCL() override;

  // The workspace and the change list; the revert box starts as given (unchecked by default).
  // Checked, Confirm reverts the change list's operations and so discards its local edits.
  void Init(std::shared_ptr<WorkspaceReader> workspace, const WorkspaceCL& changeList, bool revertOperations = false);
  // The request queued by Confirm (null before).
  const std::shared_ptr<Request>& QueuedRequest() const { return queued_; }

 private:
  void OnClickConfirm();

  std::unique_ptr<Ui::DeleteWorkspaceCL> ui_;
  std::shared_ptr<WorkspaceReader> workspace_;
  std::optional<WorkspaceCL> changeList_;
  std::shared_ptr<Request> queued_;
};

}  // namespace tavrin
