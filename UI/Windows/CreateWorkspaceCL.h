#pragma once
// CreateWorkspaceCL: a new workspace change list with a description. Create queues the workspace's
// create request with the description (blanks count as text; an empty one is refused with "A
// description is required" and the window stays open) and closes without waiting: the worker
// gets a new change-list id from the server, and without one nothing is made. Cancel, Escape and
// the close box queue nothing.
//
// Thread contract: user-interface thread.
#include <QDialog>

#include <memory>

class QPlainTextEdit;

namespace Ui {
class CreateWorkspaceCL;
}

namespace tavrin {

class Request;
class WorkspaceReader;

class CreateWorkspaceCL : public QDialog {
  Q_OBJECT

 public:
  explicit CreateWorkspaceCL(QWidget* parent = nullptr);
  ~CreateWorkspaceCL() override;

  // The workspace that receives the request.
  void Init(std::shared_ptr<WorkspaceReader> workspace);
  // The request queued by Create (null before).
  const std::shared_ptr<Request>& QueuedRequest() const { return queued_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QPlainTextEdit* Description() const;
  void OnClickCreate();

  std::unique_ptr<Ui::CreateWorkspaceCL> ui_;
  std::shared_ptr<WorkspaceReader> workspace_;
  std::shared_ptr<Request> queued_;
  bool firstShow_ = true;
};

}  // namespace tavrin
