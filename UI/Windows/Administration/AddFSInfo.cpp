#include "UI/Windows/Administration/AddFSInfo.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include "UI/Controller/TavrinDC.h"
#include "UI/Controls/Administration/AdministrationRequests.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/Administration/EditFSInfo.h"
#include "ui_AddFSInfo.h"

namespace tavrin {

AddFSInfo::AddFSInfo(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::AddFSInfo>()) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  setFixedSize(460, sizeHint().height());
  connect(ui_->btnCreate, &QPushButton::clicked, this, &AddFSInfo::OnClickCreate);
  connect(ui_->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

AddFSInfo::~AddFSInfo() = default;

void AddFSInfo::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  ui_->tbFSName->setFocus();
}

void AddFSInfo::OnClickCreate() {
  const char* problem = nullptr;
  if (ui_->tbFSName->text().isEmpty())
    problem = "AddFSInfo_Error_InvalidFileServerName";
  else if (ui_->tbPassword->text().isEmpty())
    problem = "AddFSInfo_Error_InvalidPassword";
  if (problem) {
    AdministrationRequests::ShowError(this, UIString(problem));
    return;
  }
  auto request = std::make_shared<TavrinDC::RequestCreateFSInfo>();
  request->Info = EditFSInfo::BuildInfo(ui_->tbFSName, {ui_->tbEndpoint1, ui_->tbEndpoint2, ui_->tbEndpoint3},
                                        ui_->chkBackupServer);
  request->Password = ui_->tbPassword->text().toStdString();
  QPointer<AddFSInfo> self(this);
  TavrinDC* controller = AdministrationRequests::ControllerOr(nullptr);
  if (!controller) {
    close();
    return;
  }
  AdministrationRequests::Run(*controller, this, request, [self] {
    if (self) self->close();
  });
}

}  // namespace tavrin
