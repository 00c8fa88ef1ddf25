/*
 * Sends one create request for the typed name and keeps it in request_, where QueuedRequest can
 * hand it out after the click. The progress helper follows the request and its callback closes the
 * dialog.
 */
#include "UI/Windows/Administration/CreateNewRepository.h"

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include "UI/Controls/Administration/AdministrationRequests.h"
#include "UI/UITextBinder.h"
#include "ui_CreateNewRepository.h"

namespace tavrin {

CreateNewRepository::CreateNewRepository(QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::CreateNewRepository>()) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  ui_->ProjectName->clear();
  // The height follows the form but not below 150: a hint of 130 gives 150, a hint of 190 stays
  // 190.
  setFixedSize(420, std::max(150, sizeHint().height()));
  connect(ui_->btnCreate, &QPushButton::clicked, this, &CreateNewRepository::OnClickOk);
  connect(ui_->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

CreateNewRepository::~CreateNewRepository() = default;

void CreateNewRepository::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  ui_->ProjectName->setFocus();
}

void CreateNewRepository::OnClickOk() {
  if (ui_->ProjectName->text().isEmpty()) {
    AdministrationRequests::ShowError(this, UIString("CreateNewRepository_Error_InvalidProjectName"));
    return;
  }
  request_ = std::make_shared<TavrinDC::RequestCreateRepository>();
  request_->RepositoryName = ui_->ProjectName->text().toStdString();
  // The callback may run after the dialog has been destroyed; the guarded pointer is null then.
  QPointer<CreateNewRepository> self(this);
  TavrinDC* controller = AdministrationRequests::ControllerOr(nullptr);
  // No callback will come without a controller, so the dialog closes itself here.
  if (!controller) {
    close();
    return;
  }
  AdministrationRequests::Run(*controller, this, request_, [self] {
    if (self) self->close();
  });
}

}  // namespace tavrin
