#pragma once
// HostApplication: the frame of tavhost around its main window: the window built after the
// interface language of the settings is in force, the tray icon with its menu ("Show") where the
// desktop has a tray (minimizing then hides the window; without a tray the window stays a plain
// window), and the end of the program when the window has closed.
//
// Thread contract: user-interface thread.
#include <QObject>

#include <memory>

class QMenu;
class QAction;
class QSystemTrayIcon;

namespace tavrin {
class LocalizationSubscription;
}

namespace tavrin::DeskServer {

class MainWindow;

class HostApplication : public QObject {
  Q_OBJECT

 public:
  // Applies the language of "DeskServer.json" (nothing is written), builds and initializes the
  // window, and makes the tray icon when the desktop has a tray. The window is not shown yet.
  HostApplication();
  ~HostApplication() override;

  MainWindow* Window() const { return window_.get(); }
  // Null where the desktop has no tray.
  QSystemTrayIcon* TrayIcon() const { return tray_; }
  QAction* ShowAction() const { return showAction_; }
  // The tray icon was clicked, or its "Show" item chosen.
  void OnTrayShow();

 private:
  void ApplyTexts();

  std::unique_ptr<MainWindow> window_;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* trayMenu_ = nullptr;
  QAction* showAction_ = nullptr;
  std::unique_ptr<LocalizationSubscription> texts_;
};

}  // namespace tavrin::DeskServer
