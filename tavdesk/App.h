#pragma once
// App: the desktop client's start-up. Creates the controller (the process-wide TavrinDC with the
// Qt views), applies the language, the theme and the font size from the settings, opens the main
// window and, once it is shown, connects with the saved login or opens the connection dialog.
// Closing the main window shuts the controller down; then the program ends.
//
// Thread contract: user-interface thread.
#include <memory>

namespace tavrin {

class MainWindow;
class QtControllerViews;
class TavrinDC;

class App {
 public:
  App();
  ~App();
  // Runs the steps above; the window is shown when this returns.
  void OnFrameworkInitializationCompleted();
  MainWindow* Window() const { return window_.get(); }
  TavrinDC* Controller() const { return controller_.get(); }

  // The application name, "Tavrin Desk Client".
  static constexpr const char* kApplicationName = "Tavrin Desk Client";

 private:
  std::unique_ptr<QtControllerViews> views_;
  std::unique_ptr<TavrinDC> controller_;
  std::unique_ptr<MainWindow> window_;
};

}  // namespace tavrin
