#pragma once
// AddUserGroup: asks for the name of a new group. Create refuses an empty name and the exact name
// of a group the controller's user database holds (an error window; the dialog stays open), else
// queues the creation with the controller, shows its progress and closes once that has closed,
// whatever the outcome: the server applies the group-name rules and refuses a name that differs
// from an existing one only in letter case. Escape and Cancel close without a request.
//
// Thread contract: user-interface thread.
#include <QDialog>

#include <memory>

namespace Ui {
class AddUserGroup;
}

namespace tavrin {

class TavrinDC;

class AddUserGroup : public QDialog {
  Q_OBJECT

 public:
  // The controller asked and told (TavrinDC::Instance() when null).
  explicit AddUserGroup(TavrinDC* controller = nullptr, QWidget* parent = nullptr);
  ~AddUserGroup() override;

  // Shows the dialog modally over the owner (an ordinary window without one) and returns at once;
  // it deletes itself when closed.
  void ShowDialog(QWidget* owner);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void OnClickCreate();

  std::unique_ptr<Ui::AddUserGroup> ui_;
  TavrinDC* controller_;
  bool requestSent_ = false;
};

}  // namespace tavrin
