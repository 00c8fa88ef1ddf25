/*
 * Keeps the state that a worker running an operation and the threads watching it share: title,
 * status texts, byte counts, outcome and completion handlers. One mutex guards the texts, the
 * connection, the result, the sub-request and the handler list, while progress and flags are
 * atomics. Texts are looked up, and handlers run, outside that mutex. Complete ends the sequence:
 * it settles the progress, runs the handlers and sets the completed flag last.
 */
#include "Workspace/WorkspaceRequest.h"

#include "Common/text/Text.h"

namespace tavrin {

Request::Request(std::int32_t typeCode, UserTextId title) : typeCode_(typeCode), title_(title) {}

std::string Request::Title() const {
  {
    std::lock_guard guard(lock_);
    if (titleText_) return *titleText_;
  }
  return Text::Get(title_);
}

void Request::OverrideTitle(std::string title) {
  std::lock_guard guard(lock_);
  titleText_ = std::move(title);
}

void Request::SetTitle(UserTextId title) { title_ = title; }

std::string Request::GetStatus() const {
  {
    std::lock_guard guard(lock_);
    // An override without a text shows an empty line; it does not fall back to the generic status.
    if (statusOverridden_) return statusText_.value_or(std::string());
  }
  // While the completion handlers run, completed_ is still false, so a handler that asks here
  // reads the in-progress text unless the status is overridden.
  return Text::Get(completed_ ? UserTextId::Generic_Status_Completed : UserTextId::Generic_Status_InProgress);
}

std::string Request::GetStatusAdditionalInfo() const {
  std::lock_guard guard(lock_);
  return statusOverridden_ ? additionalInfo_.value_or(std::string()) : std::string();
}

void Request::OverrideStatusMessage(bool overridden, std::optional<std::string> status,
                                    std::optional<std::string> additionalInfo) {
  std::lock_guard guard(lock_);
  statusOverridden_ = overridden;
  statusText_ = std::move(status);
  additionalInfo_ = std::move(additionalInfo);
}

void Request::SetConnection(TcpConnection::Ptr connection) {
  std::lock_guard guard(lock_);
  // The connection may already have carried other traffic, so its totals are remembered and later
  // subtracted: bound at 5000 bytes received and now at 5600, the request reports 600. Binding
  // null makes both counters read 0.
  if (connection) {
    receivedSnapshot_ = connection->TotalBytesReceived();
    sentSnapshot_ = connection->TotalBytesSent();
  }
  connection_ = std::move(connection);
}

std::int64_t Request::TotalBytesReceived() const {
  std::lock_guard guard(lock_);
  return connection_ ? connection_->TotalBytesReceived() - receivedSnapshot_ : 0;
}

std::int64_t Request::TotalBytesSent() const {
  std::lock_guard guard(lock_);
  return connection_ ? connection_->TotalBytesSent() - sentSnapshot_ : 0;
}

std::shared_ptr<const TavrinResult> Request::Result() const {
  std::lock_guard guard(lock_);
  return result_;
}

void Request::SetResult(std::shared_ptr<const TavrinResult> result) {
  std::lock_guard guard(lock_);
  result_ = std::move(result);
}

void Request::AddCompletedHandler(RequestCompleted handler) {
  std::lock_guard guard(lock_);
  completedHandlers_.push_back(std::move(handler));
}

void Request::Complete() {
  // A Total of 0 would leave a finished request at 0 of 0; it becomes 1 of 1.
  if (Total.load() == 0.0f) Total = 1.0f;
  Current = Total.load();
  std::vector<RequestCompleted> handlers;
  {
    std::lock_guard guard(lock_);
    // The handlers are copied so that they run without the lock. The mutex is not recursive, and a
    // handler that called Result or GetStatus would otherwise block on it for ever.
    handlers = completedHandlers_;
  }
  // Completed only once every handler has run: whoever sees it may rely on what they delivered, and
  // may drop what they use.
  struct MarkCompleted {
    std::atomic<bool>& completed;
    // Being a destructor, this also runs when a handler throws, so nobody waits in vain for the
    // flag.
    ~MarkCompleted() { completed = true; }
  } mark{completed_};
  for (auto& handler : handlers)
    if (handler) handler(*this);
}

std::shared_ptr<Request> Request::SubRequest() const {
  std::lock_guard guard(lock_);
  return subRequest_;
}

void Request::SetSubRequest(std::shared_ptr<Request> inner) {
  std::lock_guard guard(lock_);
  subRequest_ = std::move(inner);
}

}  // namespace tavrin
