#pragma once
// EditWorkspaceCL: replaces the description of a workspace change list. Update queues the
// workspace's edit request with the change list and the text as it stands (not checked: an empty
// description is stored as such) and closes without waiting; the worker leaves the default change
// list's description as it is. Cancel, Escape and the close box queue nothing.
//
// Thread contract: user-interface thread.
#include <QDialog>

#include <memory>
#include <optional>

#include "TavrinSCM/repository/WorkspaceRecords.h"

class QPlainTextEdit;

namespace Ui {
class EditWorkspaceCL;
}

namespace tavrin {

class Request;
class WorkspaceReader;

class EditWorkspaceCL : public QDialog {
  Q_OBJECT

 public:
  explicit EditWorkspaceCL(QWidget* parent = nullptr);
  ~EditWorkspaceCL() override;

  // The workspace and the change list; the description box starts with its description.
  void Init(std::shared_ptr<WorkspaceReader> workspace, const WorkspaceCL& changeList);
  // The request queued by Update (null before).
  const std::shared_ptr<Request>& QueuedRequest() const { return queued_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QPlainTextEdit* Description() const;
  void OnClickUpdate();

  std::unique_ptr<Ui::EditWorkspaceCL> ui_;
  std::shared_ptr<WorkspaceReader> workspace_;
  std::optional<WorkspaceCL> changeList_;
  std::shared_ptr<Request> queued_;
  bool firstShow_ = true;
};

}  // namespace tavrin
