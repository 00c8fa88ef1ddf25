#include "Server/RequestContext.h"

#include <vector>

#include "Common/ThreadWorker.h"
#include "Common/base/TransportRecords.h"
#include "Server/ClientSession.h"
#include "Server/ServerSettings.h"

namespace tavrin {

RequestContext::RequestContext(PassKey, std::string user, std::shared_ptr<const TavrinRequest> request,
                               TcpConnection::Ptr connection, std::shared_ptr<ClientSession> session, bool internal)
    : user_(std::move(user)),
      request_(std::move(request)),
      connection_(std::move(connection)),
      session_(std::move(session)),
      internal_(internal) {}

std::shared_ptr<RequestContext> RequestContext::ForConnection(std::string user,
                                                              std::shared_ptr<const TavrinRequest> request,
                                                              TcpConnection::Ptr connection,
                                                              std::shared_ptr<ClientSession> session) {
  return std::make_shared<RequestContext>(PassKey{}, std::move(user), std::move(request), std::move(connection),
                                          std::move(session), false);
}

std::shared_ptr<RequestContext> RequestContext::ForServer(std::shared_ptr<const TavrinRequest> request) {
  return std::make_shared<RequestContext>(PassKey{}, "Admin", std::move(request), nullptr, nullptr, true);
}

void RequestContext::SetResult(std::shared_ptr<TavrinResult> result) {
  if (!result) result = std::make_shared<TavrinResult>(ResultCode::Failed);
  {
    std::lock_guard guard(lock_);
    if (claimed_) return;
    claimed_ = true;
  }
  StopKeepAlive();
  if (connection_) {
    // The link is free before the reply leaves: a client that sends its next request the moment
    // the reply arrives must not find the link still busy. The reply leaves before any waiter
    // wakes: the log-in's waiter drops a refused link as soon as it sees the result.
    connection_->Busy.exchange(0);
    connection_->SendCommand(result);
  }
  {
    std::lock_guard guard(lock_);
    result_ = result;
    done_ = true;
  }
  completed_.notify_all();
  if (connection_ && closeAfterReply_) connection_->Close();
}

std::shared_ptr<TavrinResult> RequestContext::Result() const {
  std::lock_guard guard(lock_);
  return result_;
}

bool RequestContext::Completed() const {
  std::lock_guard guard(lock_);
  return done_;
}

std::shared_ptr<TavrinResult> RequestContext::WaitForResult() const {
  std::unique_lock guard(lock_);
  completed_.wait(guard, [this] { return done_; });
  return result_;
}

void RequestContext::StartKeepAlive(const std::shared_ptr<KeepAliveScheduler>& scheduler) {
  if (internal_ || !connection_ || !scheduler) return;
  std::lock_guard guard(lock_);
  if (claimed_ || keepAliveId_ != 0) return;
  keepAliveId_ = scheduler->Add(shared_from_this());
  scheduler_ = scheduler;
}

void RequestContext::StopKeepAlive() {
  std::uint64_t id;
  std::shared_ptr<KeepAliveScheduler> scheduler;
  {
    std::lock_guard guard(lock_);
    id = keepAliveId_;
    keepAliveId_ = 0;
    scheduler = scheduler_.lock();
    scheduler_.reset();
  }
  if (id != 0 && scheduler) scheduler->Remove(id);
}

void RequestContext::OnKeepAliveTimerTick() {
  if (!connection_ || connection_->Terminated() || connection_->Faulted() || !connection_->Ready()) {
    StopKeepAlive();
    return;
  }
  connection_->SendCommand(std::make_shared<Ping>());
}

// ---------------------------------------------------------------------------------------------

KeepAliveScheduler::KeepAliveScheduler(std::chrono::milliseconds period) : period_(period) {
  thread_ = std::thread([this] { Run(); });
}

KeepAliveScheduler::~KeepAliveScheduler() { Stop(); }

std::uint64_t KeepAliveScheduler::Add(const std::shared_ptr<RequestContext>& context) {
  std::uint64_t id;
  bool sooner;
  {
    std::lock_guard guard(lock_);
    if (stopping_) return 0;
    id = nextId_++;
    const auto due = Clock::now() + period_;
    entries_.emplace(id, Entry{context, due});
    byDue_.emplace(due, id);
    // The thread wakes by itself before the entry is due (every entry waits one period, and the
    // thread never sleeps longer than that while it has, or just had, entries): a request that is
    // answered within the period costs it no wake-up.
    sooner = due < wakeAt_;
  }
  if (sooner) wake_.notify_one();
  return id;
}

void KeepAliveScheduler::Remove(std::uint64_t id) {
  std::lock_guard guard(lock_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  byDue_.erase({it->second.Due, id});
  entries_.erase(it);
}

void KeepAliveScheduler::Stop() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    entries_.clear();
    byDue_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void KeepAliveScheduler::Run() {
  SetCurrentThreadName(std::string(ServerSettings::kKeepAliveThreadName));
  std::unique_lock guard(lock_);
  Clock::time_point emptySince{};
  while (!stopping_) {
    const auto now = Clock::now();
    if (byDue_.empty()) {
      // Nothing pending: a period's sleep first (an entry added meanwhile falls due after it), then,
      // with still nothing, a sleep until an entry comes.
      if (emptySince == Clock::time_point{}) emptySince = now;
      if (now - emptySince < period_) {
        wakeAt_ = emptySince + period_;
        const Clock::time_point until = wakeAt_;
        wake_.wait_until(guard, until);
      } else {
        wakeAt_ = Clock::time_point::max();
        wake_.wait(guard);
      }
      continue;
    }
    emptySince = {};
    if (byDue_.begin()->first > now) {
      // A copy: the wait reads its deadline again after waking, when the entry may be gone.
      wakeAt_ = byDue_.begin()->first;
      const Clock::time_point until = wakeAt_;
      wake_.wait_until(guard, until);
      continue;
    }
    // Every entry due now ticks, and goes last with its next tick one period on.
    std::vector<std::shared_ptr<RequestContext>> due;
    while (!byDue_.empty() && byDue_.begin()->first <= now) {
      const std::uint64_t id = byDue_.begin()->second;
      byDue_.erase(byDue_.begin());
      auto it = entries_.find(id);
      if (it == entries_.end()) continue;
      auto context = it->second.Context.lock();
      if (!context) {
        entries_.erase(it);
        continue;
      }
      it->second.Due = now + period_;
      byDue_.emplace(it->second.Due, id);
      due.push_back(std::move(context));
    }
    // Ticks send on the links; never under the table lock.
    guard.unlock();
    for (const auto& context : due) context->OnKeepAliveTimerTick();
    due.clear();
    guard.lock();
  }
}

}  // namespace tavrin
