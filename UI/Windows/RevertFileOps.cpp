/*
 * Queues a prepared request on its workspace at most once, closes the dialog and opens a progress
 * window that follows the same request.
 */
#include "UI/Windows/RevertFileOps.h"

#include <QPushButton>

#include "UI/UITextBinder.h"
#include "UI/Windows/ProcessingRequest.h"
#include "Workspace/WorkspaceReader.h"
#include "ui_RevertFileOps.h"

namespace tavrin {

RevertFileOps::RevertFileOps(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::RevertFileOps>()) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  connect(ui_->btnRevert, &QPushButton::clicked, this, &RevertFileOps::OnClickRevert);
  connect(ui_->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

RevertFileOps::~RevertFileOps() = default;

void RevertFileOps::OnClickRevert() {
  // A further click must not add the same request twice.
  if (queued_) return;
  std::shared_ptr<WorkspaceReader> workspace = workspace_;
  std::shared_ptr<Request> request = request_;
  // The window this one was shown over owns the progress (none when shown on its own).
  QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
  if (workspace && request) {
    queued_ = true;
    workspace->AddRequest(request);
  }
  accept();
  // Without a workspace or a request nothing was queued, so there is no progress to show.
  if (!queued_) return;
  // Created without a parent, as it deletes itself on closing; the owner must be set before
  // showing, which reads it.
  auto* progress = new ProcessingRequest();
  progress->Init(std::move(workspace), std::move(request));
  progress->SetOwnerWindow(owner);
  progress->ShowDialogAsync({});
}

}  // namespace tavrin
