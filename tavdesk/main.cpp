// tavdesk: the desktop client of Tavrin SCM. SIGTERM and SIGINT close the main window as the user
// would (the controller shuts down, then the program ends with 0).
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QSocketNotifier>

#include "tavdesk/App.h"
#include "tavdesk/MainWindow.h"

namespace {

int signalSockets[2] = {-1, -1};

void OnTerminationSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(signalSockets[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(tavrin::App::kApplicationName));
  QApplication::setDesktopFileName(QStringLiteral("tavdesk"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/tavrin.svg")));
  tavrin::App app;
  app.OnFrameworkInitializationCompleted();

  std::unique_ptr<QSocketNotifier> notifier;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalSockets) == 0) {
    notifier = std::make_unique<QSocketNotifier>(signalSockets[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, &application, [&app] {
      char byte;
      [[maybe_unused]] const ssize_t got = ::read(signalSockets[0], &byte, 1);
      if (app.Window()) app.Window()->close();
      QApplication::quit();
    });
    struct sigaction action{};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
  }
  return QApplication::exec();
}
