/*
 * Turns SIGTERM and SIGINT into a call of close from the Qt event loop: the handler writes to
 * signalSockets[1], the notifier on signalSockets[0] fires, and its slot calls close.
 */
#include "UI/TerminationSignals.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace tavrin {

namespace {

int signalSockets[2] = {-1, -1};

void OnTerminationSignal(int) {
  const char byte = 1;
  // A signal handler may only make async-signal-safe calls; write is one, Qt calls are not.
  [[maybe_unused]] const ssize_t written = ::write(signalSockets[1], &byte, 1);
}

}  // namespace

void CloseOnTerminationSignals(QObject* context, std::function<void()> close) {
  // The pair must exist before the handlers are installed; if it can't be made, signal handling
  // stays as it was.
  if (signalSockets[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalSockets) != 0) return;
  auto* notifier = new QSocketNotifier(signalSockets[0], QSocketNotifier::Read, context);
  QObject::connect(notifier, &QSocketNotifier::activated, context, [close = std::move(close)] {
    char byte = 0;
    [[maybe_unused]] const ssize_t got = ::read(signalSockets[0], &byte, 1);
    close();
  });
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace tavrin
