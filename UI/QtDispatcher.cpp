/*
 * Moves work onto the Qt application's thread: InvokeOnUIThread asks IsOnUIThread, then runs the
 * action directly or hands it to Post, which queues it for the application's event loop.
 */
#include "UI/QtDispatcher.h"

#include <QCoreApplication>
#include <QThread>

namespace tavrin {

QtDispatcher& QtDispatcher::Instance() {
  static QtDispatcher dispatcher;
  return dispatcher;
}

bool QtDispatcher::IsOnUIThread() const {
  // Without an application object this gives false, so InvokeOnUIThread goes on to Post, which
  // drops the action.
  auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

void QtDispatcher::Post(std::function<void()> action) {
  if (auto* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, std::move(action), Qt::QueuedConnection);
}

void InvokeOnUIThread(std::function<void()> action) {
  auto& dispatcher = QtDispatcher::Instance();
  if (dispatcher.IsOnUIThread()) {
    action();
    return;
  }
  dispatcher.Post(std::move(action));
}

}  // namespace tavrin
