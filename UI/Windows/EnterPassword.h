#pragma once
// EnterPassword: asks for a password (masked with black circles). EnteredPassword is the text
// given with Ok (possibly empty), or none after Cancel, Escape or closing the window.
//
// Thread contract: user-interface thread.
#include <QDialog>
#include <QString>

#include <memory>
#include <optional>

namespace Ui {
class EnterPassword;
}  // namespace Ui

namespace tavrin {

class EnterPassword : public QDialog {
  Q_OBJECT

 public:
  explicit EnterPassword(QWidget* parent = nullptr);
  ~EnterPassword() override;
  const std::optional<QString>& EnteredPassword() const { return entered_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  std::unique_ptr<Ui::EnterPassword> ui_;
  std::optional<QString> entered_;
};

}  // namespace tavrin
