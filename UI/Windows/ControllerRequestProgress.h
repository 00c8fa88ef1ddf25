#pragma once
// The road of an administration request: queued on the process-wide controller and followed in a
// progress dialog over the window that asked for it (a plain window when there is none). The
// dialog reports a failure itself.
//
// Thread contract: user-interface thread.
#include <QWidget>

#include <functional>
#include <memory>

namespace tavrin {

class Request;

// Queues the request and shows its progress; `closed` runs once the dialog has closed (at once
// when there is no owner). False, with nothing queued or shown and `closed` not run, when there is
// no controller.
bool QueueWithProgress(QWidget* owner, std::shared_ptr<Request> request, std::function<void()> closed = {});

}  // namespace tavrin
