/*
 * Stores the typed password before accepting, so handlers of the dialog's signals already see it.
 */
#include "UI/Windows/EnterPassword.h"

#include <QTimer>

#include "UI/UITextBinder.h"
#include "ui_EnterPassword.h"

namespace tavrin {

// ---- EnterPassword ----

EnterPassword::EnterPassword(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::EnterPassword>()) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  connect(ui_->btnOk, &QPushButton::clicked, this, [this] {
    entered_ = ui_->tbPassword->text();
    accept();
  });
  connect(ui_->btnCancel, &QPushButton::clicked, this, [this] {
    entered_.reset();
    reject();
  });
}

EnterPassword::~EnterPassword() = default;

void EnterPassword::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Focus is set once the event loop runs again, after the show has been handled; the edit as
  // context drops the call if it is destroyed first.
  QTimer::singleShot(0, ui_->tbPassword, [edit = ui_->tbPassword] { edit->setFocus(); });
}

}  // namespace tavrin
