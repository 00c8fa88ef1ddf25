#include "tavhost/Windows/HostWindowGallery.h"

#include <QTabWidget>

#include "UI/Localization/UIText.h"

#include "tavhost/Windows/EditFSEndpointBindings.h"
#include "tavhost/Windows/MainWindow.h"

namespace tavrin::DeskServer {

namespace {

using Status = TavrinServer::Status;

// A main window showing a state of its hosted server, on the given tab.
GalleryWindow MainWindowIn(const std::string& name, int tab, std::function<void(MainWindow&)> state) {
  return {"DeskServer-MainWindow-" + name, [tab, state = std::move(state)] {
            auto* window = new MainWindow();
            window->Initialize();
            if (state) state(*window);
            window->findChild<QTabWidget*>(QStringLiteral("tabControl"))->setCurrentIndex(tab);
            return static_cast<QWidget*>(window);
          }};
}

}  // namespace

std::vector<GalleryWindow> HostWindowGallery() {
  return {
      MainWindowIn("Offline", 0, nullptr),
      MainWindowIn("Initializing", 0,
                   [](MainWindow& w) { w.UpdateUI(Status::Initializing, std::string("Loading repositories")); }),
      MainWindowIn("ErrorInitializing", 0,
                   [](MainWindow& w) {
                     w.UpdateUI(Status::ErrorInitializing,
                                std::string("The listener cannot be opened on port 8666: Address already in use"));
                   }),
      MainWindowIn("Running", 0, [](MainWindow& w) { w.UpdateUI(Status::Running, std::nullopt); }),
      MainWindowIn("ShuttingDown", 0, [](MainWindow& w) { w.UpdateUI(Status::ShuttingDown, std::nullopt); }),
      MainWindowIn("StandaloneFileServer", 1,
                   [](MainWindow& w) {
                     w.ShowFileServerView(
                         {true, true, UIText::GetByKey("DeskServer_MainWindow_FileServerConnection_Connected"),
                          "Up-to-date"});
                   }),
      MainWindowIn("Settings", 2, nullptr),
      {"DeskServer-EditFSEndpointBindings",
       [] {
         auto* dialog = new EditFSEndpointBindings();
         dialog->ShowRows({{"FS-DEFAULT", "studio-a:8667", {"studio-a:8667", "10.0.0.5:8667"}},
                           {"FS-BERLIN", UIText::GetByKey("DeskServer_EditFSEndpointBindings_Value_None"), {}}});
         return static_cast<QWidget*>(dialog);
       }},
  };
}

}  // namespace tavrin::DeskServer
