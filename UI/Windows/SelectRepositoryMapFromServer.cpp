/*
 * Fills a combo box with the names of the server's maps and loads the picked one into an embedded
 * editor, from which the result is cloned. The server information read in the constructor is kept,
 * because each pick looks its name up there again. The prompt is only edit text shown over index
 * -1, not an item, so it can never be picked as a map.
 */
#include "UI/Windows/SelectRepositoryMapFromServer.h"

#include <QLineEdit>
#include <QPushButton>

#include "UI/Controller/TavrinDC.h"
#include "UI/UITextBinder.h"
#include "ui_SelectRepositoryMapFromServer.h"

namespace tavrin {

SelectRepositoryMapFromServer::SelectRepositoryMapFromServer(TavrinDC* controller, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::SelectRepositoryMapFromServer>()) {
  ui_->setupUi(this);
  if (!controller) controller = TavrinDC::Instance();
  ui_->repositoryMap->SetController(controller);
  // The prompt is set with the items; a change of language replaces it while it is still shown.
  UITextBinder::Bind(this, [this] {
    // Only an untouched prompt is translated: once the box shows a map's name or typed text, the
    // comparison fails and that text stays.
    if (prompt_.isEmpty() || ui_->cbRepositoryMaps->currentText() != prompt_) return;
    prompt_ = UIString("SelectRepositoryMapFromServer_Prompt_SelectRepositoryMap");
    ui_->cbRepositoryMaps->setEditText(prompt_);
  });
  if (controller) serverInfo_ = controller->ServerInfo();
  if (serverInfo_ && serverInfo_->RepositoryMaps && !serverInfo_->RepositoryMaps->empty()) {
    for (const auto& [name, map] : *serverInfo_->RepositoryMaps)
      ui_->cbRepositoryMaps->addItem(QString::fromStdString(name));
    // Filling an empty box can make its first item current. The index is cleared before the prompt
    // is written, since clearing it also clears the edit text, and before the connection below, so
    // that filling the box picks no map.
    ui_->cbRepositoryMaps->setCurrentIndex(-1);
    prompt_ = UIString("SelectRepositoryMapFromServer_Prompt_SelectRepositoryMap");
    ui_->cbRepositoryMaps->setEditText(prompt_);
    connect(ui_->cbRepositoryMaps, &QComboBox::currentIndexChanged, this,
            &SelectRepositoryMapFromServer::OnMapSelected);
  }
  connect(ui_->btnSelect, &QPushButton::clicked, this, [this] {
    chosen_ = ui_->repositoryMap->GetRepositoryMap().CloneMe();
    accept();
  });
  connect(ui_->btnCancel, &QPushButton::clicked, this, [this] {
    chosen_.reset();
    reject();
  });
}

SelectRepositoryMapFromServer::~SelectRepositoryMapFromServer() = default;

void SelectRepositoryMapFromServer::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  ui_->cbRepositoryMaps->setFocus();
}

void SelectRepositoryMapFromServer::OnMapSelected(int index) {
  if (index < 0) return;
  const std::string name = ui_->cbRepositoryMaps->itemText(index).toStdString();
  const RepositoryMap* map = serverInfo_->RepositoryMaps->Find(name);
  if (!map) return;
  ui_->repositoryMap->SetRepositoryMap(map);
  ui_->repositoryMap->UpdateUI();
}

}  // namespace tavrin
