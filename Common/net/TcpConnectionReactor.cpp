#include "Common/net/TcpConnectionReactor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "Common/ThreadWorker.h"

namespace tavrin {

TcpConnectionReactor::TcpConnectionReactor(std::string name, std::int32_t maxThreads)
    : name_(std::move(name)), maxThreads_(std::max(maxThreads, 1)) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_ < 0 || wake_ < 0) throw std::runtime_error("Cannot create the link reactor's event queue.");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = 0;  // the stop event
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
  watcher_ = std::thread([this] {
    SetCurrentThreadName(name_);
    WatchLoop();
  });
}

TcpConnectionReactor::~TcpConnectionReactor() {
  Stop();
  ::close(epoll_);
  ::close(wake_);
}

void TcpConnectionReactor::Stop() {
  std::vector<std::thread> pool;
  {
    std::lock_guard guard(lock_);
    if (stopping_ && !watcher_.joinable()) return;
    stopping_ = true;
    ready_.clear();
    pool.swap(pool_);
  }
  work_.notify_all();
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
  for (auto& thread : pool) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // a serve that stops its own reactor; it ends when the serve returns
    } else {
      thread.join();
    }
  }
  std::lock_guard guard(lock_);
  for (auto& [id, watched] : watched_) {
    if (watched.Fd >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, watched.Fd, nullptr);
  }
  watched_.clear();
}

std::uint64_t TcpConnectionReactor::Watch(int fd, Serve serve) {
  if (fd < 0 || !serve) return 0;
  std::lock_guard guard(lock_);
  if (stopping_) return 0;
  const std::uint64_t id = nextId_++;
  epoll_event event{};
  // One event per arming: a link is served by one thread at a time, and armed again after.
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.u64 = id;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) return 0;
  watched_.emplace(id, Watched{fd, std::move(serve), false, false, {}});
  return id;
}

bool TcpConnectionReactor::Rearm(std::uint64_t id, int fd) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.u64 = id;
  return ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) == 0;
}

void TcpConnectionReactor::Enqueue(std::uint64_t id) {
  ready_.push_back(id);
  if (idle_ == 0 && static_cast<std::int32_t>(pool_.size()) < maxThreads_) {
    pool_.emplace_back([this] {
      SetCurrentThreadName(name_ + "Pool");
      PoolLoop();
    });
  } else {
    work_.notify_one();
  }
}

void TcpConnectionReactor::Forget(std::uint64_t id) {
  std::unique_lock guard(lock_);
  auto it = watched_.find(id);
  if (it == watched_.end()) return;
  it->second.Forgotten = true;
  if (it->second.Fd >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.Fd, nullptr);
  it->second.Fd = -1;
  if (it->second.Serving && it->second.ServingThread != std::this_thread::get_id()) {
    served_.wait(guard, [&] {
      auto found = watched_.find(id);
      return found == watched_.end() || !found->second.Serving;
    });
    it = watched_.find(id);
  }
  // The serve of this very thread removes the entry when it returns.
  if (it != watched_.end() && !it->second.Serving) watched_.erase(it);
}

void TcpConnectionReactor::WatchLoop() {
  epoll_event events[256];
  for (;;) {
    const int n = ::epoll_wait(epoll_, events, 256, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard guard(lock_);
    if (stopping_) return;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t id = events[i].data.u64;
      auto it = watched_.find(id);
      if (id == 0 || it == watched_.end() || it->second.Forgotten) continue;
      Enqueue(id);
    }
  }
}

void TcpConnectionReactor::PoolLoop() {
  std::unique_lock guard(lock_);
  for (;;) {
    ++idle_;
    work_.wait(guard, [this] { return stopping_ || !ready_.empty(); });
    --idle_;
    if (stopping_) return;
    const std::uint64_t id = ready_.front();
    ready_.pop_front();
    auto it = watched_.find(id);
    if (it == watched_.end() || it->second.Forgotten || it->second.Serving) continue;
    Watched& watched = it->second;
    watched.Serving = true;
    watched.ServingThread = std::this_thread::get_id();
    Serve serve = watched.Function;
    guard.unlock();
    Next next = Next::Stop;
    try {
      next = serve();
    } catch (...) {
      next = Next::Stop;  // the serve reports its own failures on its link
    }
    guard.lock();
    it = watched_.find(id);
    if (it == watched_.end()) {
      served_.notify_all();
      continue;
    }
    it->second.Serving = false;
    if (it->second.Forgotten) {
      watched_.erase(it);
    } else if (next == Next::ServeAgain) {
      Enqueue(id);
    } else if (next == Next::Stop || !Rearm(id, it->second.Fd)) {
      // Ended, or cannot be watched any more: the link's owner forgets it.
      it->second.Forgotten = true;
      if (it->second.Fd >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.Fd, nullptr);
      it->second.Fd = -1;
    }
    served_.notify_all();
  }
}

std::size_t TcpConnectionReactor::Threads() const {
  std::lock_guard guard(lock_);
  return pool_.size();
}

std::size_t TcpConnectionReactor::Watches() const {
  std::lock_guard guard(lock_);
  return watched_.size();
}

}  // namespace tavrin
