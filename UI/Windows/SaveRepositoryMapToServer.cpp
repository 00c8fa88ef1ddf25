/*
 * Lets the user edit a map and its name, then packs both into an upload request that the
 * controller runs. The request is shared by the controller, this dialog's queued_ and the progress
 * window, so it outlives the closing of this one.
 */
#include "UI/Windows/SaveRepositoryMapToServer.h"

#include <QPushButton>

#include "UI/Controller/TavrinDC.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/ProcessingRequest.h"
#include "ui_SaveRepositoryMapToServer.h"

namespace tavrin {

SaveRepositoryMapToServer::SaveRepositoryMapToServer(const std::string& name, const RepositoryMap* map,
                                                     TavrinDC* controller, QWidget* parent)
    : QDialog(parent),
      ui_(std::make_unique<Ui::SaveRepositoryMapToServer>()),
      controller_(controller ? controller : TavrinDC::Instance()) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  ui_->repositoryMap->SetController(controller_);
  ui_->repositoryMap->SetRepositoryMap(map);
  ui_->repositoryMap->UpdateUI();
  ui_->tbRepositoryMapName->setText(QString::fromStdString(name));
  connect(ui_->btnSave, &QPushButton::clicked, this, &SaveRepositoryMapToServer::OnClickOk);
  connect(ui_->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

SaveRepositoryMapToServer::~SaveRepositoryMapToServer() = default;

void SaveRepositoryMapToServer::OnClickOk() {
  auto request = std::make_shared<TavrinDC::RequestUploadRepositoryMap>();
  // The request gets its own clone, so it does not depend on the editor widget, which goes away
  // with this window.
  request->Map = ui_->repositoryMap->GetRepositoryMap().CloneMe();
  request->Map.Name = ui_->tbRepositoryMapName->text().toStdString();
  request->Overwrite = ui_->ckbOverrideSave->checkState() == Qt::Checked;
  QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
  // With no controller to run the upload, the window closes and queued_ stays null.
  if (!controller_) {
    close();
    return;
  }
  queued_ = request;
  // The request is filled in completely before this call, since the controller may start on it
  // from here on.
  controller_->AddRequest(request);
  close();
  auto* progress = new ProcessingRequest();
  // No workspace is involved, and Init merely stores that pointer, so null is fine here.
  progress->Init(nullptr, request);
  progress->SetOwnerWindow(owner);
  progress->ShowDialog();
}

}  // namespace tavrin
