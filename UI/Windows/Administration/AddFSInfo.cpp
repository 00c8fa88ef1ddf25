/*
 * Collects the data of a new file server, checks the required boxes and hands a creation request
 * to the controller. The record itself is built by the same helper that EditFSInfo offers, so both
 * dialogs read their boxes alike.
 */
#include "UI/Windows/Administration/AddFSInfo.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

#include "UI/Controller/TavrinDC.h"
#include "UI/Controls/Administration/AdministrationRequests.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/Administration/EditFSInfo.h"
#include "ui_AddFSInfo.h"

namespace tavrin {

AddFSInfo::AddFSInfo(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::AddFSInfo>()) {
  ui_->setupUi(this);
  AdministrationRequests::SetUpDialog(
      this, ui_->btnCreate, ui_->btnCancel, [this] { OnClickCreate(); }, ui_->tbFSName, 460);
}

AddFSInfo::~AddFSInfo() = default;

void AddFSInfo::OnClickCreate() {
  // Holds the catalogue key of the first failed check; null means the input may be sent.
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
  // The password travels beside the record, not inside it.
  request->Password = ui_->tbPassword->text().toStdString();
  // This dialog is given no controller of its own, so null asks for the default one.
  AdministrationRequests::RunAndClose(AdministrationRequests::ControllerOr(nullptr), this, request);
}

}  // namespace tavrin
