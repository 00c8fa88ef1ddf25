#pragma once
// ConnectionPreferences: the "Connection" page of the preferences window. Its one box says whether
// the desktop client connects by itself at start-up with the saved login; it mirrors the settings'
// AutoConnect and writes "TavrinDC.json" the moment the value changes. The flag takes effect at the
// next start.
//
// Thread contract: user-interface thread.
#include <QWidget>

#include <memory>

namespace Ui {
class ConnectionPreferences;
}

namespace tavrin {

class TavrinDC;

class ConnectionPreferences : public QWidget {
  Q_OBJECT

 public:
  explicit ConnectionPreferences(QWidget* parent = nullptr);
  ~ConnectionPreferences() override;

  // Shows the controller's stored value. Without a controller the box stays clear and changing it
  // stores nothing.
  void Initialize(TavrinDC* controller);

 private:
  // Stores the box's state (an indeterminate box counts as clear); the settings save only a change.
  void ChkAutoConnect_Modified();

  std::unique_ptr<Ui::ConnectionPreferences> ui_;
  TavrinDC* controller_ = nullptr;
};

}  // namespace tavrin
