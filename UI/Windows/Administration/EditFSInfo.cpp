/*
 * Moves a file-server record into form fields and back: Initialize spreads it over the boxes and
 * BuildInfo gathers them into a new record. The click refuses an empty name, then leaves sending,
 * following and closing to the request helper. BuildInfo works on the widgets it is given and uses
 * no state of the dialog.
 */
#include "UI/Windows/Administration/EditFSInfo.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

#include "UI/Controller/TavrinDC.h"
#include "UI/Controls/Administration/AdministrationRequests.h"
#include "UI/UITextBinder.h"
#include "ui_EditFSInfo.h"

namespace tavrin {

EditFSInfo::EditFSInfo(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::EditFSInfo>()) {
  ui_->setupUi(this);
  AdministrationRequests::SetUpDialog(
      this, ui_->btnUpdate, ui_->btnCancel, [this] { OnClickCreate(); }, ui_->tbEndpoint1, 460);
}

EditFSInfo::~EditFSInfo() = default;

void EditFSInfo::Initialize(const std::optional<FileServerInfo>& info) {
  if (!info) return;
  const std::string name = info->Name.value_or("");
  ui_->tbFSName->setText(QString::fromStdString(name));
  QLineEdit* const boxes[3] = {ui_->tbEndpoint1, ui_->tbEndpoint2, ui_->tbEndpoint3};
  const NullableStringList endpoints = info->Endpoints.value_or(NullableStringList());
  // Stops at the shorter of the two lists: with two endpoints, the third box is not touched.
  for (std::size_t i = 0; i < 3 && i < endpoints.size(); ++i)
    boxes[i]->setText(QString::fromStdString(endpoints[i].value_or("")));
  const bool isDefault = name == FileServerDatabase::DefaultFileServerName;
  ui_->chkBackupServer->setEnabled(!isDefault);
  // For the default file server the flag shows as off whatever the record says.
  ui_->chkBackupServer->setChecked(!isDefault && info->BackupServer);
}

FileServerInfo EditFSInfo::BuildInfo(const QLineEdit* name, const QLineEdit* const (&endpoints)[3],
                                     const QCheckBox* backup) {
  FileServerInfo info;
  info.Name = name->text().toStdString();
  NullableStringList list;
  // Empty boxes leave no gap: "a", "" and "c" become a list of a and c.
  for (const QLineEdit* box : endpoints)
    if (!box->text().isEmpty()) list.push_back(box->text().toStdString());
  info.Endpoints = std::move(list);
  // A partly checked box counts as off.
  info.BackupServer = backup->checkState() == Qt::Checked;
  return info;
}

void EditFSInfo::OnClickCreate() {
  if (ui_->tbFSName->text().isEmpty()) {
    AdministrationRequests::ShowError(this, UIString("EditFSInfo_Error_InvalidFileServerName"));
    return;
  }
  auto request = std::make_shared<TavrinDC::RequestUpdateFSInfo>();
  request->Info =
      BuildInfo(ui_->tbFSName, {ui_->tbEndpoint1, ui_->tbEndpoint2, ui_->tbEndpoint3}, ui_->chkBackupServer);
  AdministrationRequests::RunAndClose(AdministrationRequests::ControllerOr(nullptr), this, request);
}

}  // namespace tavrin
