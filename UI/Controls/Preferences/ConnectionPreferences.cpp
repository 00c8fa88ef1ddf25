/*
 * Ties one check box to the settings' auto-connect flag: Initialize loads the stored value into
 * the box, and each later change of state is written back through the controller.
 */
#include "UI/Controls/Preferences/ConnectionPreferences.h"

#include <QCheckBox>

#include "UI/Controller/TavrinDC.h"
#include "UI/UITextBinder.h"
#include "ui_ConnectionPreferences.h"

namespace tavrin {

ConnectionPreferences::ConnectionPreferences(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::ConnectionPreferences>()) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  connect(ui_->chkAutoConnect, &QCheckBox::stateChanged, this, [this] { ChkAutoConnect_Modified(); });
}

ConnectionPreferences::~ConnectionPreferences() = default;

void ConnectionPreferences::Initialize(TavrinDC* controller) {
  controller_ = controller;
  // If this flips the box, the handler runs at once and stores the value just read.
  ui_->chkAutoConnect->setChecked(controller_ && controller_->Settings().AutoConnect());
}

void ConnectionPreferences::ChkAutoConnect_Modified() {
  if (!controller_) return;
  controller_->Settings().SetAutoConnect(ui_->chkAutoConnect->checkState() == Qt::Checked);
}

}  // namespace tavrin
