#pragma once
// SIGTERM and SIGINT close a desktop program as the user would: the signal handler only writes a
// byte to a socket pair, and the user-interface thread, woken by it, runs the program's close
// action (closing its main window). Installed once per process, after the application object.
//
// Thread contract: user-interface thread.
#include <functional>

class QObject;

namespace tavrin {

// Runs `close` on the user-interface thread at each SIGTERM or SIGINT while `context` lives.
void CloseOnTerminationSignals(QObject* context, std::function<void()> close);

}  // namespace tavrin
