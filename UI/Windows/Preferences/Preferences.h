#pragma once
// Preferences: the window in which a user of the desktop client changes what belongs to the user
// and the machine rather than to a server, on four pages: connection ("connection"), compare and
// merge tools ("diff"), theme and font size ("appearance") and language ("localization"). There is
// no OK, Apply or Cancel: each page applies and saves a change the moment it is made, and closing
// the window only closes it. Every opening makes a new window whose pages read the settings anew.
// The window follows the font size and the language at once, also while it is open.
//
// Thread contract: user-interface thread.
#include <QDialog>
#include <QString>

#include <memory>

namespace Ui {
class Preferences;
}

namespace tavrin {

class TavrinDC;

class Preferences : public QDialog {
  Q_OBJECT

 public:
  // The pages read and write the controller's settings (TavrinDC::Instance() when null; with no
  // controller at all they show nothing and store nothing).
  explicit Preferences(QWidget* parent = nullptr, TavrinDC* controller = nullptr);
  ~Preferences() override;

  // Shows the page of that name, compared exactly; any other text shows the connection page.
  void Initialize(const QString& pageName);

  // Opens a new window at the page, modal over the owner (an ordinary window without one); it
  // deletes itself when closed.
  static Preferences* Open(QWidget* owner, const QString& pageName, TavrinDC* controller = nullptr);

 private:
  std::unique_ptr<Ui::Preferences> ui_;
};

}  // namespace tavrin
