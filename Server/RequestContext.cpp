#include "Server/RequestContext.h"

#include "Common/Json/TransportRecords.h"
#include "Common/ThreadWorker.h"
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
  std::lock_guard guard(lock_);
  if (stopping_) return 0;
  const std::uint64_t id = nextId_++;
  entries_.emplace(id, Entry{context, std::chrono::steady_clock::now() + period_});
  wake_.notify_all();
  return id;
}

void KeepAliveScheduler::Remove(std::uint64_t id) {
  std::lock_guard guard(lock_);
  entries_.erase(id);
}

void KeepAliveScheduler::Stop() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    entries_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void KeepAliveScheduler::Run() {
  SetCurrentThreadName(std::string(ServerSettings::kKeepAliveThreadName));
  std::unique_lock guard(lock_);
  while (!stopping_) {
    auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<RequestContext>> due;
    auto earliest = std::chrono::steady_clock::time_point::max();
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto context = it->second.Context.lock();
      if (!context) {
        it = entries_.erase(it);
        continue;
      }
      if (it->second.Due <= now) {
        due.push_back(std::move(context));
        it->second.Due = now + period_;
      }
      earliest = std::min(earliest, it->second.Due);
      ++it;
    }
    if (!due.empty()) {
      // Ticks send on the links; never under the table lock.
      guard.unlock();
      for (const auto& context : due) context->OnKeepAliveTimerTick();
      guard.lock();
      continue;
    }
    if (earliest == std::chrono::steady_clock::time_point::max()) {
      wake_.wait(guard);
    } else {
      wake_.wait_until(guard, earliest);
    }
  }
}

}  // namespace tavrin
