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
  tavrin::DeskServer::HostApplication host;

  // A stop signal closes the window on the user-interface thread, as the user would.
  tavrin::CloseOnTerminationSignals(&application, [&host] { host.Window()->close(); });

  host.Window()->show();
  return application.exec();
}
