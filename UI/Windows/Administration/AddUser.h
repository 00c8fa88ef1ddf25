#pragma once
// AddUser: creates a user on the server the controller is connected to: user name, login name,
// authentication ("SSO" or "Password" with its password), the groups the user joins (chosen in
// the item picker), and what the user's client certificate must be (a trusted chain, and/or a
// given SHA-256 thumbprint). Create checks the input in a fixed order and shows the first problem
// in an error window, staying open with the input; otherwise it queues the creation with the
// controller, shows its progress and closes once that has closed, whatever the outcome (the
// progress dialog reports a refusal). Escape and Cancel close without a request.
//
// Thread contract: user-interface thread.
#include <QDialog>
#include <QStringList>

#include <memory>
#include <string>

namespace Ui {
class AddUser;
}

namespace tavrin {

class TavrinDC;

class AddUser : public QDialog {
  Q_OBJECT

 public:
  // The controller asked and told (TavrinDC::Instance() when null).
  explicit AddUser(TavrinDC* controller = nullptr, QWidget* parent = nullptr);
  ~AddUser() override;

  // Shows the dialog modally over the owner (an ordinary window without one) and returns at once;
  // it deletes itself when closed.
  void ShowDialog(QWidget* owner);

  // The thumbprint box and its label follow the thumbprint check box.
  void UpdateCertificateControls();
  // "Sso" for item 0 of the authentication box, else "Password".
  std::string GetSelectedAuthMethod() const;
  const QStringList& ChosenGroups() const { return groups_; }

 private:
  void OnClickSelectGroups();
  void UpdateGroupsTextboxes();
  void OnClickCreate();

  std::unique_ptr<Ui::AddUser> ui_;
  TavrinDC* controller_;
  QStringList groups_;
  bool requestSent_ = false;
};

}  // namespace tavrin
