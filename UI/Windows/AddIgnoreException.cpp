/*
 * Validates one typed path and queues it as an exception of the rule set passed to Init. Init must
 * come before the user can press Add, since it supplies the target that makes and queues the
 * request.
 */
#include "UI/Windows/AddIgnoreException.h"

#include <QPushButton>

#include "UI/UITextBinder.h"
#include "UI/Windows/ErrorMessage.h"
#include "ui_AddIgnoreException.h"

namespace tavrin {

AddIgnoreException::AddIgnoreException(QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::AddIgnoreException>()) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  connect(ui_->btnAdd, &QPushButton::clicked, this, &AddIgnoreException::OnClickAdd);
  connect(ui_->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

AddIgnoreException::~AddIgnoreException() = default;

void AddIgnoreException::Init(IgnoreRuleEntry target) {
  target_ = std::move(target);
  ui_->tbException->setText(UIString("AddIgnoreException_Text_Value"));
}

void AddIgnoreException::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  ui_->tbException->setFocus();
}

void AddIgnoreException::OnClickAdd() {
  const QString typed = ui_->tbException->text();
  auto refuse = [this](const char* messageKey) {
    ErrorMessage::ShowAsync(this, UIString("ErrorMessage_Title_Error"), UIString(messageKey));
  };
  // Tested before the slash rule, which an empty text would also fail, so that the user gets the
  // more fitting message.
  if (typed.isEmpty()) return refuse("AddIgnoreException_Error_InvalidFileOrDirectory");
  // "/build/keep.txt" passes and "build/keep.txt" is refused; nothing is added or trimmed on the
  // user's behalf.
  if (!typed.startsWith(QLatin1Char('/'))) return refuse("AddIgnoreException_Error_PathMustStartWithSlash");
  auto request = target_.MakeRequest();
  request->Exceptions.push_back(typed.toStdString());
  queued_ = request;
  target_.QueueAndClose(this, request);
}

}  // namespace tavrin
