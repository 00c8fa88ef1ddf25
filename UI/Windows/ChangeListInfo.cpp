#include "UI/Windows/ChangeListInfo.h"

#include <QKeyEvent>

#include "UI/Controls/MainWindowTabs/ChangeListInfoUC.h"
#include "UI/UITextBinder.h"
#include "ui_ChangeListInfo.h"

namespace tavrin {

ChangeListInfo::ChangeListInfo(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::ChangeListInfo>()) {
  ui_->setupUi(this);
  setWindowFlag(Qt::WindowMaximizeButtonHint, true);
  setSizeGripEnabled(true);
  UITextBinder::Bind(this);
}

ChangeListInfo::~ChangeListInfo() = default;

ChangeListInfoUC* ChangeListInfo::clInfoUC() const { return ui_->clInfoUC; }

void ChangeListInfo::keyPressEvent(QKeyEvent* event) {
  // Escape closes the window only when asked to; otherwise it is left alone, like every other key.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    if (closeOnEscape_) close();
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace tavrin
