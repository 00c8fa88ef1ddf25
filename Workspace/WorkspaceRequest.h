#pragma once
// Request: one queued operation on a workspace (or on another engine that queues work on a
// worker thread). It carries the progress, the status texts a progress view shows, the cancel
// flag, the byte counters of the server link bound while it runs, the outcome and the completion
// event.
//
// Thread contract: the caller builds the request and queues it once; the worker runs it and
// completes it. Any thread may read the progress, the flags and (under the request's own lock,
// which the accessors take) the status texts, and may set the cancel flag. OnCompleted handlers
// run on the thread that completes the request (the worker).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Common/Localization/UserTextId.h"
#include "Common/net/TcpConnection.h"
#include "TavrinSCM/TavrinResult.h"

namespace tavrin {

class Request {
 public:
  using RequestCompleted = std::function<void(Request& request)>;

  explicit Request(std::int32_t typeCode = 0, UserTextId title = UserTextId::Generic_ProcessingRequestTitle);
  virtual ~Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::int32_t TypeCode() const { return typeCode_; }
  // The heading of a progress view, in the user's culture.
  std::string Title() const;

  // Progress: how far the operation got (Current of Total).
  std::atomic<float> Current{0.0f};
  std::atomic<float> Total{1.0f};
  // Set by a caller to ask the operation to stop at its next check.
  std::atomic<bool> Cancel{false};

  bool InProgress() const { return inProgress_.load(); }
  bool Completed() const { return completed_.load(); }

  // The status text while overridden; else "Completed" or "In progress" in the user's culture.
  virtual std::string GetStatus() const;
  // The second status line while overridden; else the empty text.
  std::string GetStatusAdditionalInfo() const;
  void OverrideStatusMessage(bool overridden, std::optional<std::string> status,
                             std::optional<std::string> additionalInfo);

  // Binds the server link while the request runs (its byte totals are taken as the starting point).
  void SetConnection(TcpConnection::Ptr connection);
  std::int64_t TotalBytesReceived() const;
  std::int64_t TotalBytesSent() const;

  // The outcome; null when the operation has none (or before completion).
  std::shared_ptr<const TavrinResult> Result() const;
  void SetResult(std::shared_ptr<const TavrinResult> result);

  // Handlers receive the completed request once, on the completing thread. Add them before the
  // request is queued.
  void AddCompletedHandler(RequestCompleted handler);

  // Worker side: marks the request started; completes it (Total 0 becomes 1, Current = Total),
  // then raises OnCompleted.
  void MarkInProgress() { inProgress_ = true; }
  void Complete();

 protected:
  void SetTitle(UserTextId title);

 private:
  std::int32_t typeCode_;
  UserTextId title_;
  mutable std::mutex lock_;
  bool statusOverridden_ = false;
  std::optional<std::string> statusText_;
  std::optional<std::string> additionalInfo_;
  TcpConnection::Ptr connection_;
  std::int64_t receivedSnapshot_ = 0;
  std::int64_t sentSnapshot_ = 0;
  std::shared_ptr<const TavrinResult> result_;
  std::vector<RequestCompleted> completedHandlers_;
  std::atomic<bool> inProgress_{false};
  std::atomic<bool> completed_{false};
};

}  // namespace tavrin
