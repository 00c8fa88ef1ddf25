#pragma once
// MainWindow: the one window of tavhost. Three tabs: the server engine hosted in this process with
// its default file server, a standalone file server in this process, and the settings (theme and
// interface language). The tabs' logic lives in HostedServerController and
// StandaloneFileServerController; the window shows their views, reads its fields for them and opens
// the dialogs. The settings "DeskServer.json" keep only what worked.
//
// Thread contract: user-interface thread. The engines report on their own threads; the controllers
// post what the window shows to this thread.
#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/crypto/CertificateReference.h"
#include "tavhost/HostLanguage.h"
#include "tavhost/HostSettings.h"
#include "tavhost/HostedServerController.h"
#include "tavhost/StandaloneFileServerController.h"
#include "tavhost/Windows/TemporaryAdministration.h"

namespace Ui {
class DeskServerMainWindow;
}

namespace tavrin {
class UITextBinder;
class ConfirmAction;
}  // namespace tavrin

namespace tavrin::DeskServer {

class MainWindow : public QWidget {
  Q_OBJECT

 public:
  // What the window asks of the desktop; the program gives the real dialogs, tests answer them.
  struct Desktop {
    // A folder the user picks (none: cancelled).
    std::function<std::optional<std::string>(QWidget* owner, const QString& title)> SelectFolder;
    // Opens an existing file with the desktop's handler; `done` learns whether a program opened it.
    std::function<void(const std::string& path, std::function<void(bool opened)> done)> OpenFile;
  };
  static Desktop SystemDesktop();

  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

  // Reads the settings (made and saved when missing or unreadable) into the fields; the tabs start
  // Offline and Disconnected.
  void Initialize();
  void SetDesktop(Desktop desktop) { desktop_ = std::move(desktop); }
  // Minimizing hides the window (a tray icon brings it back); off where the desktop has no tray.
  void SetHideWhenMinimized(bool hide) { hideWhenMinimized_ = hide; }
  // Shows the window again in its normal state, raised.
  void RestoreFromTray();

  // The tab of the hosted server shows a state (status line, buttons, fields).
  void UpdateUI(TavrinServer::Status status, const std::optional<std::string>& message);
  // The tab of the standalone file server shows a state.
  void ShowFileServerView(const StandaloneFileServerController::View& view);

  HostedServerController* Server() { return server_.get(); }
  StandaloneFileServerController* FileServer() { return fileServer_.get(); }
  HostSettings* Settings() { return settings_.get(); }
  // The trust question open now over the window (null when none).
  ConfirmAction* OpenTrustQuestion() const;

  // The Administration button: on a running server, opens the administration window through a
  // temporary administrator (one opening at a time), handing it the engine's requires-admin flag,
  // which is cleared afterwards.
  void OnButtonAdministration();
  // The opening itself; `done` runs after its clean-up (at once when no engine runs).
  void OpenAdministrationPanelWithTempAdmin(bool requiresAdmin, std::function<void()> done);
  // An error of the opening over the window; `closed` runs once it has closed.
  void ShowAdministrationError(const QString& message, std::function<void()> closed);
  // That error window (title "Error", the message, an Ok button), not yet shown.
  static QDialog* MakeAdministrationError(const QString& message);
  // The opening under way (null when none), and the temporary controller of the last one.
  TemporaryAdministration* AdministrationOperation() const { return administration_; }
  TemporaryAdministration::ControllerSlot& AdministrationController() { return adminController_; }

 protected:
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  // Hosted server.
  void OnToggleServerOnOff();
  void OnButtonLogs();
  void btnSelectCertificate_Click();
  void OnClickServerLocation();
  void OnClickFileServerLocation();
  void OnDefaultFSEndpointBindings();
  void ShowServerView(const HostedServerController::View& view);
  void SetAllTextBoxesEnabled(bool enabled);
  void UpdateCertificateOptions();
  // Standalone file server.
  void OnToggleFSServerOnOff();
  void btnSelectFSCertificate_Click();
  void OnClickSatelliteFileServerLocation();
  void OnStandaloneFSEndpointBindings();
  void UpdateFileServerTabUI();
  void SetAllFSTextBoxesEnabled(bool enabled);
  void UpdateFSCertificateOptions();
  void AskTrust(std::shared_ptr<TrustQuestion> question);
  // Language and theme.
  void ApplyDynamicLocalizedText();
  void ApplyThemeOptions();
  void ApplyLanguageOptions();
  void SelectCultureOverride(const std::optional<std::string>& name);
  void OnSupportedLanguageSelectionChanged(int index);
  void OnThemeSelectionChanged(int index);
  void ApplyAndPersistCultureOverride(const std::string& name);
  void OnCultureChanged();
  void ApplyStatusFrameColours();

  void FillFieldsFromSettings();
  void SelectFolderInto(QWidget* field);
  void ShowInvalidPort(const QString& text);
  void OpenBindings(std::shared_ptr<TavrinFileServer> fileServer);
  // Opens the certificate selection dialog over the window; once it has closed, its choice (or
  // none) goes into the reference and the description is refreshed.
  void SelectCertificateInto(std::optional<CertificateReference>& reference, void (MainWindow::*describe)());

  std::unique_ptr<Ui::DeskServerMainWindow> ui_;
  UITextBinder* binder_ = nullptr;
  Desktop desktop_;
  std::string appDataPath_ = "./";
  std::unique_ptr<HostSettings> settings_;
  std::unique_ptr<HostedServerController> server_;
  std::unique_ptr<StandaloneFileServerController> fileServer_;
  std::optional<CertificateReference> serverCertificate_;
  std::optional<CertificateReference> clientCertificate_;
  // The key of the toggle button's text now (the binder would put the form's text back).
  const char* toggleServerKey_ = "DeskServer_MainWindow_Button_StartHosting";
  std::vector<HostLanguage::LanguageItem> languageItems_;
  TemporaryAdministration::ControllerSlot adminController_;
  QPointer<TemporaryAdministration> administration_;
  int themeHandler_ = 0;
  bool suppress_ = false;
  bool hideWhenMinimized_ = false;
  bool closed_ = false;
};

}  // namespace tavrin::DeskServer
