/*
 * Drives the server host's main window: the hosted server, a standalone file server, and the
 * language and theme settings. Button handlers collect the fields as text and pass them to one of
 * two controllers, which report back with views that ShowServerView and ShowFileServerView put on
 * screen. Initialize must run after the constructor, as it loads the settings and creates the
 * controllers; until then the handlers that need a controller do nothing. A culture change
 * rebuilds texts and lists through OnCultureChanged, with a suppress flag keeping those refills
 * from counting as choices by the user.
 */
#include "tavhost/Windows/MainWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>
#include <QWindowStateChangeEvent>

#include <filesystem>

#include "Common/base/TavrinRequest.h"
#include "Common/crypto/LogInToken.h"
#include "Common/text/WhiteSpace.h"
#include "UI/DeskClientUtils.h"
#include "UI/Localization/LanguageNames.h"
#include "UI/Localization/LocalizationRuntime.h"
#include "UI/Localization/UIText.h"
#include "UI/QtDispatcher.h"
#include "UI/Themes.h"
#include "UI/UITextBinder.h"
#include "UI/Windows/ErrorMessage.h"
#include "UI/Windows/SelectCertificate.h"
#include "tavhost/Windows/EditFSEndpointBindings.h"
#include "tavhost/Windows/TemporaryAdministration.h"
#include "ui_MainWindow.h"

namespace tavrin::DeskServer {

namespace {

using Status = TavrinServer::Status;

QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string S(const QString& text) { return text.toStdString(); }

template <typename... Args>
QString Text(const char* key, const Args&... args) {
  return Q(UIText::GetByKey(key, args...));
}

const char* ServerStatusKey(Status status) {
  switch (status) {
    case Status::Offline:
      return "DeskServer_MainWindow_ServerStatus_Offline";
    case Status::Initializing:
      return "DeskServer_MainWindow_ServerStatus_Initializing";
    case Status::ErrorInitializing:
      return "DeskServer_MainWindow_ServerStatus_ErrorInitializing";
    case Status::Running:
      return "DeskServer_MainWindow_ServerStatus_Running";
    case Status::ShuttingDown:
      return "DeskServer_MainWindow_ServerStatus_ShuttingDown";
  }
  // Reached by a value outside the enumeration; GetServerStatusText then shows its number, so 9
  // would appear as "9".
  return nullptr;
}

QString GetServerStatusText(Status status) {
  const char* key = ServerStatusKey(status);
  return key ? Text(key) : QString::number(static_cast<int>(status));
}

std::string FileServerStatusText(StandaloneFileServerController::StatusText text) {
  using T = StandaloneFileServerController::StatusText;
  switch (text) {
    case T::Disconnected:
      return UIText::GetByKey("DeskServer_MainWindow_FileServerConnection_Disconnected");
    case T::ConnectingToServer:
      return UIText::GetByKey("DeskServer_MainWindow_FileServerConnection_ConnectingToServer");
    case T::Connected:
      return UIText::GetByKey("DeskServer_MainWindow_FileServerConnection_Connected");
    case T::FailedToInitialize:
      return UIText::GetByKey("DeskServer_MainWindow_FileServerConnection_FailedToInitialize");
    case T::FailedToConnectToServer:
      return UIText::GetByKey("DeskServer_MainWindow_FileServerConnection_FailedToConnectToServer");
  }
  return {};
}

// "Default" and "Light" share the desktop client's theme names; "Dark" is the host's own text.
QString GetThemeDisplayName(const std::string& name) {
  if (name == "Default") return Text("MainWindow_Menu_Preferences_Theme_Default");
  if (name == "Dark") return Text("DeskServer_MainWindow_Button_Dark");
  if (name == "Light") return Text("MainWindow_Menu_Preferences_Theme_Light");
  // A theme without a text of its own appears under its internal name.
  return Q(name);
}

// Holds the window's suppress flag while it fills its own lists; cleared also when a step throws.
class Suppress {
 public:
  // Remembers the earlier value instead of assuming false, so an inner guard that ends does not
  // lift the suppression of an outer one.
  explicit Suppress(bool& flag) : flag_(flag), was_(flag) { flag_ = true; }
  ~Suppress() { flag_ = was_; }

 private:
  bool& flag_;
  bool was_;
};

}  // namespace

// The window reaches the desktop through these two functions. Their callers test each one before
// use, so a Desktop may leave either empty.
MainWindow::Desktop MainWindow::SystemDesktop() {
  Desktop desktop;
  desktop.SelectFolder = [](QWidget* owner, const QString& title) -> std::optional<std::string> {
    const QString folder = QFileDialog::getExistingDirectory(owner, title);
    // A cancelled folder dialog gives an empty string, which becomes "no choice" here.
    if (folder.isEmpty()) return std::nullopt;
    return S(folder);
  };
  desktop.OpenFile = [](const std::string& path, std::function<void(bool)> done) {
    DeskClientUtils::OpenPathAndReport(path, QApplication::instance(), std::move(done));
  };
  return desktop;
}

MainWindow::MainWindow(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::DeskServerMainWindow>()), desktop_(SystemDesktop()) {
  ui_->setupUi(this);
  // Done before the signals are connected, so this first choice calls no handler.
  // OnToggleFSServerOnOff later passes on whether index 1 is chosen.
  ui_->cbServerCertificateType->setCurrentIndex(0);
  binder_ = UITextBinder::Bind(this, [this] { OnCultureChanged(); });

  connect(ui_->btnToggleServer, &QPushButton::clicked, this, &MainWindow::OnToggleServerOnOff);
  connect(ui_->btnOpenLogs, &QPushButton::clicked, this, &MainWindow::OnButtonLogs);
  connect(ui_->btnAdminPanel, &QPushButton::clicked, this, &MainWindow::OnButtonAdministration);
  connect(ui_->btnSelectCertificate, &QPushButton::clicked, this, &MainWindow::btnSelectCertificate_Click);
  connect(ui_->btnSelectServerLocation, &QPushButton::clicked, this, &MainWindow::OnClickServerLocation);
  connect(ui_->btnSelectFileServerLocation, &QPushButton::clicked, this, &MainWindow::OnClickFileServerLocation);
  connect(ui_->btnDefaultFSEndpointBindings, &QPushButton::clicked, this, &MainWindow::OnDefaultFSEndpointBindings);
  connect(ui_->btnToggleFileServer, &QPushButton::clicked, this, &MainWindow::OnToggleFSServerOnOff);
  connect(ui_->btnSelectFSCertificate, &QPushButton::clicked, this, &MainWindow::btnSelectFSCertificate_Click);
  connect(ui_->btnSelectSatelliteFSLocation, &QPushButton::clicked, this,
          &MainWindow::OnClickSatelliteFileServerLocation);
  connect(ui_->btnFSEndpointBindings, &QPushButton::clicked, this, &MainWindow::OnStandaloneFSEndpointBindings);
  connect(ui_->cbServerCertificateType, &QComboBox::currentIndexChanged, this,
          [this] { UpdateFSCertificateOptions(); });
  connect(ui_->cbSupportedLanguage, &QComboBox::currentIndexChanged, this,
          &MainWindow::OnSupportedLanguageSelectionChanged);
  connect(ui_->cbTheme, &QComboBox::currentIndexChanged, this, &MainWindow::OnThemeSelectionChanged);

  // The status frames follow the theme's colours.
  QPointer<MainWindow> self(this);
  // The window may be gone by the time the call reaches the user-interface thread, so the guarded
  // pointer is tested there and not when the theme change is raised.
  themeHandler_ = Themes::ThemeChanged().Add([self] {
    InvokeOnUIThread([self] {
      if (self) self->ApplyStatusFrameColours();
    });
  });
  ApplyStatusFrameColours();

  ApplyDynamicLocalizedText();
  // Must be built before ApplyLanguageOptions, which renames the first item and fills the list
  // from them.
  languageItems_ = HostLanguage::BuildSupportedLanguageItems();
  ApplyThemeOptions();
  ApplyLanguageOptions();
}

// The controllers close themselves (stopping their engines) when they go; an administration still
// open ends first, while the engine and the temporary controller it uses are there.
MainWindow::~MainWindow() {
  delete administration_.data();
  // The event belongs to Themes and outlives this window, so the handler is taken out by hand.
  Themes::ThemeChanged().Remove(themeHandler_);
}

// The order matters: both controllers are given the settings, which must be loaded by then, and
// the file-server controller's last callback holds a plain pointer to the server controller, which
// must therefore exist first and outlast its use. The fields and certificates are filled in before
// the labels that describe them.
void MainWindow::Initialize() {
  appDataPath_ = Utils::GetApplicationDataPath();
  settings_ = std::make_unique<HostSettings>(appDataPath_);
  settings_->Load();
  UIDispatcher& dispatcher = QtDispatcher::Instance();
  server_ = std::make_unique<HostedServerController>(
      dispatcher, *settings_, appDataPath_, [this](const HostedServerController::View& view) { ShowServerView(view); });
  // Handed over as functions and not as finished strings, so each call reads the text in the
  // language then in force.
  StandaloneFileServerController::Texts texts{
      FileServerStatusText, [] { return UIText::GetByKey("DeskServer_MainWindow_FileServerSync_UpToDate"); }};
  fileServer_ = std::make_unique<StandaloneFileServerController>(
      dispatcher, *settings_, std::move(texts),
      [this](const StandaloneFileServerController::View& view) { ShowFileServerView(view); },
      [this](std::shared_ptr<TrustQuestion> question) { AskTrust(std::move(question)); },
      [server = server_.get()] { return server->RunningServer(); });
  FillFieldsFromSettings();
  UpdateCertificateOptions();
  UpdateFSCertificateOptions();
  ui_->lblServerStatus->setText(Text("DeskServer_MainWindow_Status_Format", S(GetServerStatusText(Status::Offline))));
  UpdateFileServerTabUI();
}

// Fills the form from the last saved configuration, or from the default start parameters when none
// was saved. Just the fields and the two certificate references change here; Initialize refreshes
// the certificate descriptions afterwards.
void MainWindow::FillFieldsFromSettings() {
  const Configuration& record = settings_->Record();
  if (record.PreviousConfig) {
    const ServerConfig& server = *record.PreviousConfig;
    ui_->tbServerName->setText(Q(server.ServerName.value_or("")));
    ui_->tbServerPort->setText(QString::number(server.ServerPort));
    ui_->tbServerLocation->setText(Q(server.ServerLocation.value_or("")));
    ui_->tbDefaultFileServerPort->setText(QString::number(server.DefaultFileServerPort));
    ui_->tbDefaultFileServerPath->setText(Q(server.DefaultFileServerLocation.value_or("")));
    // A reference that cannot be decrypted on this machine becomes an empty one, so the form still
    // opens and the user can select a certificate again.
    serverCertificate_ = Utils::DecryptForThisMachine(server.ServerCertificate).value_or(CertificateReference());
    // The server's record can exist without one for the file server; the fields then take the
    // values of a new FileServerConfig.
    const FileServerConfig fileServer = record.PreviousFSConfig.value_or(FileServerConfig());
    ui_->tbFileServerPath->setText(Q(fileServer.FileServerLocation.value_or("")));
    ui_->tbFileServerPort->setText(QString::number(fileServer.FileServerPort));
    clientCertificate_ =
        Utils::DecryptForThisMachine(fileServer.FileServerCertificate).value_or(CertificateReference());
  } else {
    const TavrinServer::InitParams defaults = Hosting::ServerStartParams(appDataPath_);
    ui_->tbServerName->setText(Q(defaults.ServerName));
    ui_->tbServerPort->setText(QString::number(defaults.ServerPort));
    ui_->tbServerLocation->setText(Q(defaults.ServerLocation));
    ui_->tbDefaultFileServerPort->setText(QString::number(defaults.DefaultFileServerPort));
    ui_->tbDefaultFileServerPath->setText(Q(defaults.DefaultFileServerLocation));
    ui_->tbFileServerPath->setText(Q(defaults.DefaultFileServerLocation));
    serverCertificate_ = CertificateReference();
    clientCertificate_ = CertificateReference();
  }
}

// ---- window frame ----

void MainWindow::RestoreFromTray() {
  // Clears the minimized bit alone and leaves the others, so a window that was maximized and then
  // minimized comes back maximized.
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  if (!isVisible()) show();
  raise();
  activateWindow();
}

void MainWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The hide is queued so that it runs after Qt has finished handling the state change, not in the
  // middle of it. Without hideWhenMinimized_, which HostApplication sets when there is a tray, the
  // window minimizes in the ordinary way.
  if (event->type() == QEvent::WindowStateChange && hideWhenMinimized_ && (windowState() & Qt::WindowMinimized))
    QMetaObject::invokeMethod(
        this, [this] { hide(); }, Qt::QueuedConnection);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The close is never refused: both engines stop, each waited for.
  if (!closed_) {
    // Set first, so a second close event, or one that arrives while the engines are stopping,
    // skips the shutdown and is just accepted.
    closed_ = true;
    // Ended before the engines, because the administration works on the hosted engine that
    // server_->Close() stops.
    if (administration_) administration_->Abort();
    // With the binder going, a later culture change no longer relabels a window that is shutting
    // down.
    binder_->deleteLater();
    binder_ = nullptr;
    if (fileServer_) fileServer_->Close();
    if (server_) server_->Close();
  }
  event->accept();
}

// ---- hosted server ----

void MainWindow::OnToggleServerOnOff() {
  if (!server_) return;
  // The ports go over as typed and the controller checks them. Its answer names the field at
  // fault, so a server port of "86x7" is quoted in the message, while an error in the other port
  // quotes the default file server's field.
  HostedServerController::Fields fields{S(ui_->tbServerName->text()),
                                        S(ui_->tbServerPort->text()),
                                        S(ui_->tbServerLocation->text()),
                                        S(ui_->tbDefaultFileServerPort->text()),
                                        S(ui_->tbDefaultFileServerPath->text()),
                                        serverCertificate_};
  if (auto error = server_->Toggle(fields)) {
    ShowInvalidPort(*error == HostedServerController::FieldError::InvalidPort ? ui_->tbServerPort->text()
                                                                              : ui_->tbDefaultFileServerPort->text());
  }
}

void MainWindow::UpdateUI(Status status, const std::optional<std::string>& message) {
  // Before Initialize there is no controller, and the call has no effect.
  if (server_) server_->Show(status, message);
}

void MainWindow::ShowServerView(const HostedServerController::View& view) {
  const std::string state = S(GetServerStatusText(view.State));
  ui_->lblServerStatus->setText(view.ShowMessage
                                    ? Text("DeskServer_MainWindow_Status_WithMessage_Format", state, view.Message)
                                    : Text("DeskServer_MainWindow_Status_Format", state));
  using Toggle = HostedServerController::View::Toggle;
  // A view whose ToggleText is neither Start nor Stop leaves the key as it was, so the button
  // keeps its last caption, perhaps disabled. The key is stored, not the text, so the caption can
  // be looked up again in another language.
  if (view.ToggleText == Toggle::Start) toggleServerKey_ = "DeskServer_MainWindow_Button_StartServer";
  if (view.ToggleText == Toggle::Stop) toggleServerKey_ = "DeskServer_MainWindow_Button_StopServer";
  ui_->btnToggleServer->setText(Text(toggleServerKey_));
  ui_->btnToggleServer->setEnabled(view.ToggleEnabled);
  ui_->btnDefaultFSEndpointBindings->setEnabled(view.BindingsEnabled);
  ui_->btnAdminPanel->setEnabled(view.AdministrationAndLogsEnabled);
  ui_->btnOpenLogs->setEnabled(view.AdministrationAndLogsEnabled);
  SetAllTextBoxesEnabled(view.FieldsEnabled);
}

void MainWindow::SetAllTextBoxesEnabled(bool enabled) {
  // The browse and certificate buttons are locked along with the text fields, as they would
  // otherwise still change the values. The casts give the list one element type.
  for (QWidget* field :
       {static_cast<QWidget*>(ui_->tbServerName), static_cast<QWidget*>(ui_->tbServerPort),
        static_cast<QWidget*>(ui_->tbServerLocation), static_cast<QWidget*>(ui_->tbDefaultFileServerPort),
        static_cast<QWidget*>(ui_->tbDefaultFileServerPath), static_cast<QWidget*>(ui_->btnSelectServerLocation),
        static_cast<QWidget*>(ui_->btnSelectFileServerLocation), static_cast<QWidget*>(ui_->btnSelectCertificate)})
    field->setEnabled(enabled);
}

// ---- administration through a temporary administrator ----

void MainWindow::OnButtonAdministration() {
  // One opening at a time, and only on a running server.
  if (!server_ || server_->State() != Status::Running || administration_) return;
  // The flag is read now but cleared in the callback, when the opening has ended, not when it
  // begins.
  OpenAdministrationPanelWithTempAdmin(server_->RequiresAdmin(), [this] {
    if (server_) server_->ClearRequiresAdmin();
  });
}

void MainWindow::OpenAdministrationPanelWithTempAdmin(bool requiresAdmin, std::function<void()> done) {
  // Starts one administration on the running engine and calls done when it is over. The engine is
  // held by a shared pointer in the target, so it stays alive for as long as the operation keeps
  // it.
  const auto running = server_ ? server_->RunningServer() : std::nullopt;
  std::shared_ptr<TavrinServer> engine = running ? server_->Engines().Current() : nullptr;
  if (!engine) {
    // Called on this path too, so a caller waiting for the end is told even when no engine was
    // there to open.
    if (done) done();
    return;
  }
  // The two halves of the pair are passed in reverse order, second before first.
  TemporaryAdministration::Target target{engine, running->second, running->first};
  auto* operation = new TemporaryAdministration(this, std::move(target), requiresAdmin, adminController_,
                                                [this](const QString& message, std::function<void()> closed) {
                                                  ShowAdministrationError(message, std::move(closed));
                                                });
  // The window owns the operation from here on and deletes it with its other children if it has
  // not finished by then.
  operation->setParent(this);
  administration_ = operation;
  // Connected before Start, so an operation that finishes while still inside Start is not missed.
  connect(operation, &TemporaryAdministration::Finished, this, [this, operation, done = std::move(done)] {
    if (administration_ == operation) administration_ = nullptr;
    // Deleted later and not at once, because this handler runs inside a signal of the operation
    // itself.
    operation->deleteLater();
    if (done) done();
  });
  operation->Start();
}

// Returns a dialog that has no parent and is not yet shown, so the caller takes charge of it.
// ShowAdministrationError puts it over the window, and the gallery uses it as it is. Changing an
// object name breaks whoever looks the label or button up by it.
QDialog* MainWindow::MakeAdministrationError(const QString& message) {
  auto* window = new QDialog();
  window->setObjectName(QStringLiteral("AdministrationError"));
  window->setWindowTitle(Text("ErrorMessage_Title_Error"));
  window->setMinimumSize(480, 180);
  window->resize(480, 180);
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(16);
  auto* text = new QLabel(message, window);
  text->setObjectName(QStringLiteral("tbMessage"));
  text->setWordWrap(true);
  layout->addWidget(text);
  auto* ok = new QPushButton(Text("ErrorMessage_Content_Ok"), window);
  ok->setObjectName(QStringLiteral("btnOk"));
  ok->setMinimumWidth(80);
  layout->addWidget(ok, 0, Qt::AlignRight);
  layout->addStretch(1);
  connect(ok, &QPushButton::clicked, window, &QDialog::accept);
  return window;
}

void MainWindow::ShowAdministrationError(const QString& message, std::function<void()> closed) {
  QDialog* window = MakeAdministrationError(message);
  // The finished signal comes for the Ok button as well as for Escape or the title bar, so the
  // waiting operation continues whichever way the user closes the message.
  if (closed) connect(window, &QDialog::finished, window, [closed = std::move(closed)](int) { closed(); });
  ShowOverOwner(window, this);
}

void MainWindow::OnButtonLogs() {
  // Plain concatenation, so the data path must end in a separator: "/data/" gives
  // "/data/logs/TavrinServer.log".
  const std::string log = appDataPath_ + "logs/TavrinServer.log";
  std::error_code ec;
  // The overload with an error code does not throw. A log that is absent or cannot be examined
  // reads as false, and the click does nothing.
  if (!std::filesystem::is_regular_file(log, ec) || !desktop_.OpenFile) return;
  // Where no program takes the file, the window says where the log is.
  desktop_.OpenFile(log, [window = QPointer<MainWindow>(this), log](bool opened) {
    // The answer can arrive after the window has gone; the guarded pointer is then null.
    if (opened || !window) return;
    const std::string folder = std::filesystem::path(log).parent_path().string();
    ErrorMessage::ShowAsync(window, Text("DeskServer_MainWindow_Button_Logs"),
                            Text("DeskServer_MainWindow_Error_LogNotOpened_Format", folder));
  });
}

void MainWindow::btnSelectCertificate_Click() {
  SelectCertificateInto(serverCertificate_, &MainWindow::UpdateCertificateOptions);
}

// Opens the selection without blocking, and its finished handler writes the result and then
// refreshes the matching description. The reference is captured as a reference and used after this
// method has returned, so it must be a member of the window, as both callers pass, and not a local
// variable.
void MainWindow::SelectCertificateInto(std::optional<CertificateReference>& reference, void (MainWindow::*describe)()) {
  auto* selection = new SelectCertificate(this);
  selection->setAttribute(Qt::WA_DeleteOnClose);
  // Whichever way it closed: its certificate, or none. The choice counts from the next start.
  connect(selection, &QDialog::finished, this, [this, selection, &reference, describe](int) {
    selection->ApplyTo(reference);
    (this->*describe)();
  });
  selection->open();
}

void MainWindow::UpdateCertificateOptions() {
  ui_->tbServerCertificateInfo->setText(SelectCertificate::Describe(serverCertificate_));
}

void MainWindow::OnClickServerLocation() { SelectFolderInto(ui_->tbServerLocation); }
void MainWindow::OnClickFileServerLocation() { SelectFolderInto(ui_->tbDefaultFileServerPath); }
void MainWindow::OnClickSatelliteFileServerLocation() { SelectFolderInto(ui_->tbFileServerPath); }

// The field must be a QLineEdit, as the cast below is unchecked. A cancelled choice leaves its
// text as it was.
void MainWindow::SelectFolderInto(QWidget* field) {
  if (!desktop_.SelectFolder) return;
  const std::optional<std::string> folder = desktop_.SelectFolder(this, Text("DeskServer_MainWindow_Label_Location"));
  if (folder && !folder->empty()) static_cast<QLineEdit*>(field)->setText(Q(*folder));
}

void MainWindow::ShowInvalidPort(const QString& text) {
  ErrorMessage::ShowAsync(this, Text("ErrorMessage_Title_Error"),
                          Text("DeskServer_MainWindow_Error_InvalidPort_Format", S(text)));
}

void MainWindow::OnDefaultFSEndpointBindings() {
  if (server_) OpenBindings(server_->Engines().DefaultFileServer());
}

void MainWindow::OpenBindings(std::shared_ptr<TavrinFileServer> fileServer) {
  // There is no file server to edit while none is running, and the click is then ignored.
  if (!fileServer) return;
  auto* dialog = new EditFSEndpointBindings(this);
  // The dialog deletes itself on closing. Until then it shares ownership of the file server, so
  // the object stays valid even if the server is stopped while the dialog is open.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowFlag(Qt::Dialog);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->Init(std::move(fileServer));
  dialog->show();
}

// ---- standalone file server ----

void MainWindow::OnToggleFSServerOnOff() {
  if (!fileServer_) return;
  StandaloneFileServerController::Fields fields{S(ui_->tbServerEndpoint->text()),
                                                S(ui_->tbFSName->text()),
                                                S(ui_->pbFSPassword->text()),
                                                S(ui_->tbFileServerPort->text()),
                                                S(ui_->tbFileServerPath->text()),
                                                ui_->cbServerCertificateType->currentIndex() == 1,
                                                clientCertificate_};
  // This form has a single port field, so any error returned is reported with that field's text.
  if (fileServer_->Toggle(fields)) ShowInvalidPort(ui_->tbFileServerPort->text());
}

void MainWindow::UpdateFileServerTabUI() {
  if (fileServer_) ShowFileServerView(fileServer_->CurrentView());
}

void MainWindow::ShowFileServerView(const StandaloneFileServerController::View& view) {
  // The bindings need both flags. The entry fields below follow Running alone: they are locked
  // while the file server runs and open again once it has stopped or failed to connect. The toggle
  // button stays enabled in both cases, so a connection attempt under way can be stopped.
  ui_->btnFSEndpointBindings->setEnabled(view.Running && view.BindingsEnabled);
  ui_->btnToggleFileServer->setText(Text(view.Running ? "DeskServer_MainWindow_Button_StopFileServer"
                                                      : "DeskServer_MainWindow_Button_StartFileServer"));
  ui_->btnToggleFileServer->setEnabled(true);
  SetAllFSTextBoxesEnabled(!view.Running);
  ui_->lblFileServerStatus->setText(Text("DeskServer_MainWindow_Status_Format", view.StatusText));
  ui_->lblFileServerSyncStatus->setText(Text("DeskServer_MainWindow_SyncStatus_Format", view.SyncText));
}

void MainWindow::SetAllFSTextBoxesEnabled(bool enabled) {
  for (QWidget* field :
       {static_cast<QWidget*>(ui_->tbServerEndpoint), static_cast<QWidget*>(ui_->tbFSName),
        static_cast<QWidget*>(ui_->pbFSPassword), static_cast<QWidget*>(ui_->tbFileServerPort),
        static_cast<QWidget*>(ui_->tbFileServerPath), static_cast<QWidget*>(ui_->cbServerCertificateType),
        static_cast<QWidget*>(ui_->btnSelectSatelliteFSLocation), static_cast<QWidget*>(ui_->btnSelectFSCertificate)})
    field->setEnabled(enabled);
}

void MainWindow::btnSelectFSCertificate_Click() {
  SelectCertificateInto(clientCertificate_, &MainWindow::UpdateFSCertificateOptions);
}

void MainWindow::UpdateFSCertificateOptions() {
  ui_->tbFSClientCertificateInfo->setText(SelectCertificate::Describe(clientCertificate_));
}

void MainWindow::OnStandaloneFSEndpointBindings() {
  if (fileServer_) OpenBindings(fileServer_->FileServer());
}

// Shows the question without blocking and passes the result on later. The callbacks hold the
// question and a guarded pointer to the dialog, and neither touches the window.
void MainWindow::AskTrust(std::shared_ptr<TrustQuestion> question) {
  // An answer of 1 means trust; every other result, such as a dismissed dialog, is passed on as a
  // refusal.
  QPointer<ConfirmAction> dialog = ConfirmAction::ShowAsync(
      this, Text("ConnectToServer_TrustServerCertificate_Title"),
      Text("DeskServer_MainWindow_TrustServerCertificate_Message", question->Endpoint(), question->Thumbprint()),
      Text("ConnectToServer_TrustServerCertificate_Confirm"), {}, false, 480,
      [question](int answer) { question->Answer(answer == 1); });
  if (!dialog) return;
  // OpenTrustQuestion finds the dialog by this name, so the two must stay the same.
  dialog->setObjectName(QStringLiteral("dlgTrustServerCertificate"));
  // A stop or the window's close withdraws the question: its window goes.
  question->SetWithdrawnHandler([dialog] {
    // The withdrawal may come from another thread, so the close is passed to the user-interface
    // thread. The user may have answered meanwhile, hence the test there.
    InvokeOnUIThread([dialog] {
      if (dialog) dialog->close();
    });
  });
}

ConfirmAction* MainWindow::OpenTrustQuestion() const {
  // A closed dialog can remain a child until it is deleted, so visibility decides whether a
  // question is still open.
  for (auto* dialog : findChildren<ConfirmAction*>(QStringLiteral("dlgTrustServerCertificate")))
    if (dialog->isVisible()) return dialog;
  return nullptr;
}

// ---- language and theme ----

void MainWindow::ApplyDynamicLocalizedText() {
  ui_->lblLanguage->setText(Q(LanguageNames::Label(UIText::GetByKey("LocalizationPreferences_Label_CultureOverride"))));
  // The two status labels are reset to their bare formats. After a culture change
  // UpdateFileServerTabUI must therefore run later, to put the real status back.
  ui_->lblFileServerStatus->setText(Text("DeskServer_MainWindow_Status_Format", std::string()));
  ui_->lblFileServerSyncStatus->setText(Text("DeskServer_MainWindow_SyncStatus_Format", std::string()));
}

void MainWindow::ApplyThemeOptions() {
  // Clearing and refilling the list changes its index, and without the guard each change would
  // reach OnThemeSelectionChanged and apply a theme.
  Suppress suppress(suppress_);
  ui_->cbTheme->setCurrentIndex(-1);
  ui_->cbTheme->clear();
  const auto& themes = Themes::GetAvailableThemes();
  // Added in the order of the themes list, because the handler uses the index of an entry as its
  // index in that list.
  for (const std::string& name : themes) ui_->cbTheme->addItem(GetThemeDisplayName(name));
  // No theme applied yet: the toolkit's default.
  const std::string current = Themes::CurrentTheme().value_or("Default");
  for (std::size_t i = 0; i < themes.size(); ++i)
    if (themes[i] == current) ui_->cbTheme->setCurrentIndex(static_cast<int>(i));
}

void MainWindow::OnThemeSelectionChanged(int index) {
  const auto& themes = Themes::GetAvailableThemes();
  // An index of -1 means that no entry is chosen, as after the list is cleared.
  if (suppress_ || index < 0 || index >= static_cast<int>(themes.size())) return;
  Themes::SetTheme(themes[static_cast<std::size_t>(index)], false);
}

void MainWindow::ApplyLanguageOptions() {
  Suppress suppress(suppress_);
  ui_->cbSupportedLanguage->setCurrentIndex(-1);
  ui_->cbSupportedLanguage->clear();
  // The first item stands for the system default, and its name has to follow the interface
  // language. The other names are kept as they were built.
  if (!languageItems_.empty())
    languageItems_.front().DisplayName = UIText::GetByKey("LocalizationPreferences_Button_UseSystemDefault");
  for (const auto& item : languageItems_) ui_->cbSupportedLanguage->addItem(Q(item.DisplayName));
  SelectCultureOverride(LocalizationRuntime::CurrentCultureOverride());
}

// Selects the entry for an override, ignoring blanks around the name and letter case: " DE-de "
// finds "de-DE". A missing or blank override looks for the entry with an empty culture name, and a
// name without an entry leaves nothing selected. Call it with suppress_ set, as
// ApplyLanguageOptions does, or the selection would be taken for a new choice.
void MainWindow::SelectCultureOverride(const std::optional<std::string>& name) {
  const std::string wanted(TavrinRequest::Validation::IsBlank(name) ? std::string() : std::string(TrimBlank(*name)));
  ui_->cbSupportedLanguage->setCurrentIndex(-1);
  for (std::size_t i = 0; i < languageItems_.size(); ++i) {
    if (QString::compare(Q(languageItems_[i].CultureName), Q(wanted), Qt::CaseInsensitive) == 0) {
      ui_->cbSupportedLanguage->setCurrentIndex(static_cast<int>(i));
      return;
    }
  }
}

void MainWindow::OnSupportedLanguageSelectionChanged(int index) {
  if (suppress_ || index < 0 || index >= static_cast<int>(languageItems_.size())) return;
  ApplyAndPersistCultureOverride(languageItems_[static_cast<std::size_t>(index)].CultureName);
}

void MainWindow::ApplyAndPersistCultureOverride(const std::string& name) {
  std::optional<std::string> normalized;
  std::string error;
  // Raises the culture change: the window relabels itself and reselects the entry at once.
  if (!LocalizationRuntime::TryApplyCultureOverride(name, normalized, error)) return;
  // Saves the override the runtime now holds, not the name passed in. A name the runtime refuses
  // returns above and leaves the settings untouched.
  if (settings_) settings_->SaveCultureOverride(LocalizationRuntime::CurrentCultureOverride());
}

// Runs on each culture change, including one caused by this window's own language list: the choice
// applies the override, and this method refills that same list before the choice is saved. The
// file-server view comes after ApplyDynamicLocalizedText, which has blanked its labels.
void MainWindow::OnCultureChanged() {
  UpdateCertificateOptions();
  UpdateFSCertificateOptions();
  ApplyDynamicLocalizedText();
  ApplyThemeOptions();
  ApplyLanguageOptions();
  UpdateFileServerTabUI();
  if (server_) {
    UpdateUI(server_->State(), std::nullopt);
  } else {
    // Before Initialize: the texts the form and the code gave.
    ui_->btnToggleServer->setText(Text(toggleServerKey_));
  }
}

void MainWindow::ApplyStatusFrameColours() {
  // The object name in the selector limits the style to the frame itself. A plain QFrame rule
  // would also match the labels inside it, since QLabel derives from QFrame.
  const QString style = QStringLiteral("QFrame#%1 { background-color: %2; border: 1px solid %3; border-radius: 3px; }");
  // The form with alpha keeps a translucent theme colour translucent, where the plain form would
  // drop that part.
  const QString background = Themes::Brush("SystemChromeLowColor").name(QColor::HexArgb);
  const QString border = Themes::Brush("SystemControlTransientBorderBrush").name(QColor::HexArgb);
  ui_->frmServerStatus->setStyleSheet(style.arg(ui_->frmServerStatus->objectName(), background, border));
  ui_->frmFileServerStatus->setStyleSheet(style.arg(ui_->frmFileServerStatus->objectName(), background, border));
  const QString frame = QStringLiteral("QFrame#%1 { border: 1px solid %2; border-radius: 4px; }");
  ui_->frmTheme->setStyleSheet(frame.arg(ui_->frmTheme->objectName(), border));
  ui_->frmLanguage->setStyleSheet(frame.arg(ui_->frmLanguage->objectName(), border));
}

}  // namespace tavrin::DeskServer
