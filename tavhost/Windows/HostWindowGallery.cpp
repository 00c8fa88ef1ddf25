/*
 * Builds the list of sample windows, each a name with a function that creates the window when it
 * is called. The main-window entries go through MainWindowIn, which initializes a real window,
 * puts it into a state and selects a tab; the file-server entries add a view of their own on top
 * of that. No engine is started for these states: they are fed straight to the window's display
 * methods. The two dialogs are built directly.
 */
#include "tavhost/Windows/HostWindowGallery.h"

#include <QTabWidget>

#include "Common/text/Text.h"
#include "UI/Localization/UIText.h"

#include "tavhost/Windows/EditFSEndpointBindings.h"
#include "tavhost/Windows/MainWindow.h"

namespace tavrin::DeskServer {

namespace {

using Status = TavrinServer::Status;

// A main window showing a state of its hosted server, on the given tab.
GalleryWindow MainWindowIn(const std::string& name, int tab, std::function<void(MainWindow&)> state) {
  // The function owns its copy of the state and the tab, so it can run long after this call has
  // returned. Each call makes a new window, which passes to the caller.
  return {"DeskServer-MainWindow-" + name, [tab, state = std::move(state)] {
            auto* window = new MainWindow();
            // Has to come before the state: UpdateUI does nothing until Initialize has made the
            // server controller.
            window->Initialize();
            if (state) state(*window);
            // Tab 0 is the hosted server, 1 the standalone file server and 2 the settings.
            window->findChild<QTabWidget*>(QStringLiteral("tabControl"))->setCurrentIndex(tab);
            return static_cast<QWidget*>(window);
          }};
}

// The standalone file-server tab in a state, its last pass up to date.
GalleryWindow FileServerTabIn(const std::string& name, bool running, bool connected, const char* statusKey) {
  // The key is captured and looked up when the window is made, so the text follows the language in
  // force then. The pointer itself is kept, so callers must pass a string that lives on, such as a
  // literal.
  return MainWindowIn(name, 1, [running, connected, statusKey](MainWindow& w) {
    w.ShowFileServerView({running, connected, UIText::GetByKey(statusKey),
                          UIText::GetByKey("DeskServer_MainWindow_FileServerSync_UpToDate")});
  });
}

}  // namespace

std::vector<GalleryWindow> HostWindowGallery() {
  return {
      MainWindowIn("Offline", 0, nullptr),
      // The engine's own texts (diagnostics, in English), as it reports them.
      MainWindowIn("Initializing", 0,
                   [](MainWindow& w) {
                     w.UpdateUI(Status::Initializing,
                                Text::Diag(DiagTextId::TavrinServer_Log_InitializingTavrinServer));
                   }),
      MainWindowIn("ErrorInitializing", 0,
                   [](MainWindow& w) {
                     w.UpdateUI(Status::ErrorInitializing,
                                Text::Diag(DiagTextId::TavrinServer_Log_FailedToCreateTcpChannel));
                   }),
      MainWindowIn("Running", 0, [](MainWindow& w) { w.UpdateUI(Status::Running, std::nullopt); }),
      MainWindowIn("ShuttingDown", 0, [](MainWindow& w) { w.UpdateUI(Status::ShuttingDown, std::nullopt); }),
      FileServerTabIn("StandaloneFileServer", true, true, "DeskServer_MainWindow_FileServerConnection_Connected"),
      FileServerTabIn("StandaloneFileServer-Connecting", true, false,
                      "DeskServer_MainWindow_FileServerConnection_ConnectingToServer"),
      FileServerTabIn("StandaloneFileServer-FailedToConnect", false, false,
                      "DeskServer_MainWindow_FileServerConnection_FailedToConnectToServer"),
      MainWindowIn("Settings", 2, nullptr),
      {"DeskServer-AdministrationError",
       [] {
         return static_cast<QWidget*>(MainWindow::MakeAdministrationError(
             QString::fromStdString(UIText::GetByKey("DeskServer_MainWindow_Error_TemporaryAdminConnection"))));
       }},
      {"DeskServer-EditFSEndpointBindings",
       [] {
         auto* dialog = new EditFSEndpointBindings();
         // One row is bound to the first of its two endpoints; the other has no endpoints and
         // shows the text for none.
         dialog->ShowRows({{"FS-DEFAULT", "studio-a:8667", {"studio-a:8667", "10.0.0.5:8667"}},
                           {"FS-BERLIN", UIText::GetByKey("DeskServer_EditFSEndpointBindings_Value_None"), {}}});
         return static_cast<QWidget*>(dialog);
       }},
  };
}

}  // namespace tavrin::DeskServer
