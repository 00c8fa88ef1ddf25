// tavhost: the windowed server host. Runs the server engine with its default file server, and a
// standalone file server, inside this process; ends when its window closes (SIGTERM and SIGINT
// close the window, which stops both engines first).
#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include "UI/Localization/LocalizationSubscription.h"
#include "UI/QtDispatcher.h"
#include "tavhost/Windows/HostApplication.h"
#include "tavhost/Windows/MainWindow.h"

namespace {

int signalPipe[2] = {-1, -1};

void OnStopSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  tavrin::LocalizationSubscription::SetDispatcher(&tavrin::QtDispatcher::Instance());
  tavrin::DeskServer::HostApplication host;

  // A stop signal closes the window on the user-interface thread, as the user would.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) == 0) {
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &application);
    QObject::connect(notifier, &QSocketNotifier::activated, &application, [&host] {
      char byte = 0;
      [[maybe_unused]] const ssize_t read = ::read(signalPipe[0], &byte, 1);
      host.Window()->close();
    });
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
  }

  host.Window()->show();
  return application.exec();
}
