#pragma once
// ErrorMessage: a message with one button (Enter and Escape press it), for the errors and notices
// of every view, and for a failed request (the progress dialog). ConfirmAction: asks to confirm an
// action and answers 1 (confirmed) or 0 (Cancel, Escape, or the window closed otherwise). Both show
// the whole message, wrapped and selectable: the window grows in height with the text, and in width
// where a single word (a thumbprint, a path) would not fit its line.
//
// Thread contract: user-interface thread.
#include <QDialog>
#include <QString>

#include <functional>
#include <memory>

namespace Ui {
class ErrorMessage;
class ConfirmAction;
}  // namespace Ui

namespace tavrin {

// Shows the window modally over its owner (an ordinary window without one) and returns at once;
// the window deletes itself when closed.
void ShowOverOwner(QDialog* dialog, QWidget* owner);

class ErrorMessage : public QDialog {
  Q_OBJECT

 public:
  // With an owner: modal over it, `closed` runs when it has closed. Without: an ordinary window,
  // `closed` runs at once. An empty button text shows "Ok". The window deletes itself when closed.
  static ErrorMessage* ShowAsync(QWidget* owner, const QString& title, const QString& message,
                                 const QString& buttonText = {}, std::function<void()> closed = {});

  explicit ErrorMessage(QWidget* parent = nullptr);
  ~ErrorMessage() override;
  void Init(const QString& title, const QString& message, const QString& buttonText);

 private:
  std::unique_ptr<Ui::ErrorMessage> ui_;
};

class ConfirmAction : public QDialog {
  Q_OBJECT

 public:
  // Asks over the owner and gives the answer to `answered` when the window closes. Without an
  // owner nothing is shown and the answer is 0 at once. Empty button texts show "Confirm" and
  // "Cancel"; the window is `width` wide and no narrower.
  static ConfirmAction* ShowAsync(QWidget* owner, const QString& title, const QString& message,
                                  const QString& confirmText, const QString& cancelText, bool confirmIsDefault,
                                  int width, std::function<void(int answer)> answered);

  explicit ConfirmAction(QWidget* parent = nullptr);
  ~ConfirmAction() override;
  void Init(const QString& title, const QString& message, const QString& confirmText, const QString& cancelText,
            bool confirmIsDefault, int width);
  int Answer() const { return answer_; }

 private:
  std::unique_ptr<Ui::ConfirmAction> ui_;
  int answer_ = 0;
};

}  // namespace tavrin
