#pragma once
// EditUser: changes a user's login name, authentication method, password and client-certificate
// requirements on the server. Init loads the user from the controller's user database; Accept
// changes compares the form with what was loaded (texts ignoring letter case), sends only what
// changed, after checking it in a fixed order (the first problem goes to an error window and the
// dialog stays open), and closes once the request's progress dialog has closed. With nothing
// changed it closes at once and sends nothing. Escape and Cancel close without a request.
//
// Thread contract: user-interface thread.
#include <QDialog>

#include <memory>
#include <optional>
#include <string>

namespace Ui {
class EditUser;
}

namespace tavrin {

class TavrinDC;

class EditUser : public QDialog {
  Q_OBJECT

 public:
  // The controller asked and told (TavrinDC::Instance() when null).
  explicit EditUser(TavrinDC* controller = nullptr, QWidget* parent = nullptr);
  ~EditUser() override;

  // Loads the user of that name; a name the database does not hold (or no database) leaves only
  // the user name filled in.
  void Init(const std::string& userName);
  // Shows the dialog modally over the owner (an ordinary window without one) and returns at once;
  // it deletes itself when closed.
  void ShowDialog(QWidget* owner);

  // The thumbprint box and its label follow the thumbprint check box.
  void UpdateCertificateControls();
  // The password box is enabled only for the method "Password".
  void UpdatePasswordControls();
  // "Sso" for item 0 of the authentication box, else "Password".
  std::string GetSelectedAuthMethod() const;

 private:
  void OnClickAcceptChanges();

  std::unique_ptr<Ui::EditUser> ui_;
  TavrinDC* controller_;
  // What Init loaded, against which the changes are measured.
  std::string currentLoginName_;
  std::string currentAuthMethod_ = "Password";
  std::optional<std::string> currentThumbprint_;
  bool currentRequirement_ = false;
  bool requestSent_ = false;
};

}  // namespace tavrin
