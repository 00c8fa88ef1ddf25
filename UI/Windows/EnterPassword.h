#pragma once
// EnterPassword: asks for a password (masked with black circles). EnteredPassword is the text
// given with Ok (possibly empty), or none after Cancel, Escape or closing the window.
//
// MultiItemPicker: chooses a subset of names between an "available" and a "selected" list, both
// sorted in the language in force. ChosenItems is the selected list after Done (possibly empty),
// or none after Cancel, Escape or closing the window. The caller's lists are never changed.
//
// Thread contract: user-interface thread.
#include <QDialog>
#include <QStringList>

#include <memory>
#include <optional>

namespace Ui {
class EnterPassword;
class MultiItemPicker;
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

class MultiItemPicker : public QDialog {
  Q_OBJECT

 public:
  MultiItemPicker(const QStringList& available, const QStringList& selected, QWidget* parent = nullptr);
  ~MultiItemPicker() override;
  const std::optional<QStringList>& ChosenItems() const { return chosen_; }

 private:
  void OnButtonAdd();
  void OnButtonRemove();
  void UpdateLists();

  std::unique_ptr<Ui::MultiItemPicker> ui_;
  QStringList available_;
  QStringList selected_;
  std::optional<QStringList> chosen_;
};

}  // namespace tavrin
