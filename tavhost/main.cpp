// tavhost: the windowed server host. Runs the server engine with its default file server, and a
// standalone file server, inside this process; ends when its window closes (SIGTERM and SIGINT
// close the window, which stops both engines first).
#include <QApplication>

#include "UI/Localization/LocalizationSubscription.h"
#include "UI/QtDispatcher.h"
#include "UI/TerminationSignals.h"
#include "tavhost/Windows/HostApplication.h"
#include "tavhost/Windows/MainWindow.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  tavrin::LocalizationSubscription::SetDispatcher(&tavrin::QtDispatcher::Instance());
  // A stop signal closes the window on the user-interface thread, as the user would. It is caught
  // from before the host starts (which writes its settings): one that comes while it starts closes
  // the window once the loop runs.
  tavrin::DeskServer::HostApplication* started = nullptr;
  tavrin::CloseOnTerminationSignals(&application, [&started] {
    if (started) started->Window()->close();
  });
  tavrin::DeskServer::HostApplication host;
  started = &host;

  host.Window()->show();
  return application.exec();
}
