#pragma once
// RevertFileOps: asks before a prepared revert of file operations is queued. The opener builds the
// request (the files and folders whose operations go) and gives it and the workspace to a new
// window; Revert queues it, closes, and shows its progress over the window that owned this one.
// Cancel, Escape and the close box queue nothing. The window does not list what it reverts.
//
// Thread contract: user-interface thread.
#include <QDialog>

#include <memory>

namespace Ui {
class RevertFileOps;
}

namespace tavrin {

class WorkspaceReader;
class Request;

class RevertFileOps : public QDialog {
  Q_OBJECT

 public:
  explicit RevertFileOps(QWidget* parent = nullptr);
  ~RevertFileOps() override;

  // What Revert queues (both are needed; without them Revert only closes the window).
  void SetWorkspace(std::shared_ptr<WorkspaceReader> workspace) { workspace_ = std::move(workspace); }
  void SetRequest(std::shared_ptr<Request> request) { request_ = std::move(request); }
  const std::shared_ptr<Request>& PreparedRequest() const { return request_; }
  // True once Revert has queued the request.
  bool Queued() const { return queued_; }

 private:
  void OnClickRevert();

  std::unique_ptr<Ui::RevertFileOps> ui_;
  std::shared_ptr<WorkspaceReader> workspace_;
  std::shared_ptr<Request> request_;
  bool queued_ = false;
};

}  // namespace tavrin
