#pragma once
// One request on its way through the server: who it runs as, the record, the link it came on (or
// none for the server's own requests), its result, and the keep-alive that pings the link while
// the request waits or runs.
//
// Requests the server makes for itself are "internal": they are built only by ForServer, run as
// "Admin", pass every administrator check and never ping. A request that arrived on a link is
// never internal, whatever it carries.
//
// Thread contract: SetResult may run on any thread, once; the result, the completion wait and the
// keep-alive are guarded by the context's lock.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "Common/base/TavrinRequest.h"
#include "Common/base/TavrinResult.h"
#include "Common/net/TcpConnection.h"

namespace tavrin {

class ClientSession;
class KeepAliveScheduler;

// The record class of a request kind, as the log lines name it.
std::string RequestClassName(const TavrinRequest& request);

class RequestContext : public std::enable_shared_from_this<RequestContext> {
 public:
  // A request that arrived on a link, running as `user`.
  static std::shared_ptr<RequestContext> ForConnection(std::string user, std::shared_ptr<const TavrinRequest> request,
                                                       TcpConnection::Ptr connection,
                                                       std::shared_ptr<ClientSession> session);
  // A request the server (or its host, in-process) makes for itself, as "Admin".
  static std::shared_ptr<RequestContext> ForServer(std::shared_ptr<const TavrinRequest> request);

  const std::string& User() const { return user_; }
  const std::shared_ptr<const TavrinRequest>& OriginalRequest() const { return request_; }
  bool Internal() const { return internal_; }
  const TcpConnection::Ptr& Connection() const { return connection_; }
  const std::shared_ptr<ClientSession>& Session() const { return session_; }

  // Stores the result (only the first one counts), stops the keep-alive, wakes the waiters, and
  // when a link is attached sends the result on it and clears the link's busy flag. When the
  // request asked for it, the link is closed after the reply.
  void SetResult(std::shared_ptr<TavrinResult> result);
  std::shared_ptr<TavrinResult> Result() const;
  bool Completed() const;
  // Waits for the result (no limit).
  std::shared_ptr<TavrinResult> WaitForResult() const;

  // Asks SetResult to close the link once the reply is out.
  void CloseConnectionAfterReply() { closeAfterReply_ = true; }

  // Pings the link every period while the request is pending; nothing for internal requests or
  // without a link.
  void StartKeepAlive(const std::shared_ptr<KeepAliveScheduler>& scheduler);
  void StopKeepAlive();
  // One tick: a Ping when the link is live, else the keep-alive ends.
  void OnKeepAliveTimerTick();

 private:
  struct PassKey {};

 public:
  RequestContext(PassKey, std::string user, std::shared_ptr<const TavrinRequest> request, TcpConnection::Ptr connection,
                 std::shared_ptr<ClientSession> session, bool internal);

 private:
  const std::string user_;
  const std::shared_ptr<const TavrinRequest> request_;
  const TcpConnection::Ptr connection_;
  const std::shared_ptr<ClientSession> session_;
  const bool internal_;
  bool closeAfterReply_ = false;  // worker thread only, before SetResult

  mutable std::mutex lock_;
  mutable std::condition_variable completed_;
  std::shared_ptr<TavrinResult> result_;
  bool claimed_ = false;  // SetResult has begun
  bool done_ = false;     // the result is stored (and sent)
  std::weak_ptr<KeepAliveScheduler> scheduler_;
  std::uint64_t keepAliveId_ = 0;
};

// The one timer thread of the server's keep-alives: each registered request is ticked every
// period until it is removed. Entries are kept in the order they fall due (a new entry and a
// ticked one go last, since every entry waits the same period), so adding, removing and finding
// the next one due cost the same with ten pending requests as with ten thousand. The thread wakes
// when the earliest entry falls due, and at the latest a period after its last wake while it has
// or just had entries, so that a new entry (due a period on) never has to wake it: requests
// answered within a period cost the thread nothing. The thread is joined by Stop (and by the
// destructor).
class KeepAliveScheduler {
 public:
  explicit KeepAliveScheduler(std::chrono::milliseconds period);
  ~KeepAliveScheduler();
  KeepAliveScheduler(const KeepAliveScheduler&) = delete;
  KeepAliveScheduler& operator=(const KeepAliveScheduler&) = delete;

  // Registers a request; its first tick comes one period from now. 0 once stopped.
  std::uint64_t Add(const std::shared_ptr<RequestContext>& context);
  void Remove(std::uint64_t id);
  // Ends the thread; no tick runs after this returns. Not from a tick.
  void Stop();

 private:
  void Run();
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::weak_ptr<RequestContext> Context;
    Clock::time_point Due;
  };
  const std::chrono::milliseconds period_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::set<std::pair<Clock::time_point, std::uint64_t>> byDue_;  // the entries, earliest first
  std::uint64_t nextId_ = 1;
  // When the thread wakes by itself next (max: only when woken); an entry due before it wakes it.
  Clock::time_point wakeAt_ = Clock::time_point::max();
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tavrin
