/*
 * Shows messages and questions without blocking the caller. Both ShowAsync methods create a window
 * on the heap, fill it through Init, connect the callback and only then pass it to ShowOverOwner,
 * which makes it delete itself on close. A returned pointer is therefore good only until the
 * window closes.
 */
#include "UI/Windows/ErrorMessage.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>

#include <algorithm>

#include "UI/UITextBinder.h"
#include "ui_ConfirmAction.h"
#include "ui_ErrorMessage.h"

namespace tavrin {

namespace {

// The widest a message window grows so that a long word (a thumbprint, a path) shows whole.
constexpr int kWidestMessage = 760;

// Gives the message label the window's inner width, or more where one word of the message is
// wider than that: a label wraps between words only, and would cut such a word.
void FitMessageWidth(QLabel* label, int width) {
  // Stays 0 for an empty message, and the label then gets just the given width.
  int widest = 0;
  const QFontMetrics metrics(label->font());
  for (const QString& word : label->text().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
    widest = std::max(widest, metrics.horizontalAdvance(word));
  int limit = kWidestMessage;
  if (const QScreen* screen = label->screen()) limit = std::min(limit, screen->availableGeometry().width() - 40);
  // The given width is the lower bound, even on a narrow screen. With width 310 and a limit of
  // 760, a widest word of 500 gives 504, one of 900 gives 760 and one of 100 gives 310.
  const int inner = std::max(width, std::min(widest + 4, std::max(limit, width)));
  label->setMinimumWidth(inner);
  label->setMaximumWidth(inner);
}

}  // namespace

// The dialog must come from new, since closing it deletes it. With an owner it blocks only that
// owner's window chain; without one it is shown as an independent window.
void ShowOverOwner(QDialog* dialog, QWidget* owner) {
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  if (owner) {
    // setParent replaces the window flags and hides the widget, so the old flags are passed along,
    // Qt::Dialog keeps it a separate window, and show comes last.
    dialog->setParent(owner, dialog->windowFlags() | Qt::Dialog);
    dialog->setWindowModality(Qt::WindowModal);
  }
  dialog->show();
}

// ---- ErrorMessage ----

ErrorMessage::ErrorMessage(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::ErrorMessage>()) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  ui_->btnOk->setAutoDefault(true);
  connect(ui_->btnOk, &QPushButton::clicked, this, &QDialog::accept);
}

ErrorMessage::~ErrorMessage() = default;

void ErrorMessage::Init(const QString& title, const QString& message, const QString& buttonText) {
  setWindowTitle(title);
  ui_->tbMessage->setText(message);
  // Needs the text already set, because the width is measured from the label.
  FitMessageWidth(ui_->tbMessage, 310);
  ui_->btnOk->setText(buttonText.isEmpty() ? UIString("ErrorMessage_Content_Ok") : buttonText);
}

ErrorMessage* ErrorMessage::ShowAsync(QWidget* owner, const QString& title, const QString& message,
                                      const QString& buttonText, std::function<void()> closed) {
  auto* window = new ErrorMessage();
  window->Init(title, message, buttonText);
  if (owner && closed) connect(window, &QDialog::finished, window, [closed = std::move(closed)](int) { closed(); });
  ShowOverOwner(window, owner);
  // Without an owner the callback runs right after the window appears, so it does not mean that
  // the user has dismissed the message.
  if (!owner && closed) closed();
  return window;
}

// ---- ConfirmAction ----

ConfirmAction::ConfirmAction(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::ConfirmAction>()) {
  ui_->setupUi(this);
  UITextBinder::Bind(this);
  connect(ui_->btnConfirm, &QPushButton::clicked, this, [this] {
    // Set before accept, which emits finished: the handler connected in ShowAsync reads the answer
    // at that moment.
    answer_ = 1;
    accept();
  });
  connect(ui_->btnCancel, &QPushButton::clicked, this, [this] {
    answer_ = 0;
    reject();
  });
}

ConfirmAction::~ConfirmAction() = default;

void ConfirmAction::Init(const QString& title, const QString& message, const QString& confirmText,
                         const QString& cancelText, bool confirmIsDefault, int width) {
  setWindowTitle(title);
  ui_->tbMessage->setText(message);
  ui_->btnConfirm->setText(confirmText.isEmpty() ? UIString("ConfirmAction_Content_Confirm") : confirmText);
  ui_->btnCancel->setText(cancelText.isEmpty() ? UIString("ConfirmAction_Content_Cancel") : cancelText);
  ui_->btnConfirm->setDefault(confirmIsDefault);
  ui_->btnConfirm->setAutoDefault(confirmIsDefault);
  // The label is 20 narrower than the window's minimum width: a width of 500 gives 480, and
  // anything up to 330 gives 310.
  FitMessageWidth(ui_->tbMessage, std::max(width, 330) - 20);
  setMinimumWidth(std::max(width, 330));
}

ConfirmAction* ConfirmAction::ShowAsync(QWidget* owner, const QString& title, const QString& message,
                                        const QString& confirmText, const QString& cancelText, bool confirmIsDefault,
                                        int width, std::function<void(int)> answered) {
  // With no owner no question is shown: the callback gets 0, the same as Cancel, before this
  // returns null.
  if (!owner) {
    if (answered) answered(0);
    return nullptr;
  }
  auto* window = new ConfirmAction();
  window->Init(title, message, confirmText, cancelText, confirmIsDefault, width);
  if (answered)
    connect(window, &QDialog::finished, window,
            [window, answered = std::move(answered)](int) { answered(window->Answer()); });
  ShowOverOwner(window, owner);
  return window;
}

}  // namespace tavrin
