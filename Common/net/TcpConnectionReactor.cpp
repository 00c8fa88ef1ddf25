#include "Common/net/TcpConnectionReactor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "Common/ThreadWorker.h"

namespace tavrin {

namespace {

// Event data of the two eventfds; a watch's id is never either.
constexpr std::uint64_t kStopEvent = 0;
constexpr std::uint64_t kAgainEvent = ~std::uint64_t{0};

// One event per arming: a link is served by one thread at a time, and armed again after.
constexpr std::uint32_t kLinkEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;

}  // namespace

TcpConnectionReactor::TcpConnectionReactor(std::string name, std::int32_t maxThreads)
    : name_(std::move(name)), maxThreads_(std::max(maxThreads, 1)) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  stop_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  again_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_ < 0 || stop_ < 0 || again_ < 0) {
    for (int fd : {epoll_, stop_, again_})
      if (fd >= 0) ::close(fd);
    throw std::runtime_error("Cannot create the link reactor's event queue.");
  }
  // Both level-triggered: every waiting thread sees the stop; a thread that finds no yielded link
  // left for the wake-up of another simply waits again.
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kStopEvent;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, stop_, &event);
  event.data.u64 = kAgainEvent;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, again_, &event);
}

TcpConnectionReactor::~TcpConnectionReactor() {
  Stop();
  ::close(epoll_);
  ::close(stop_);
  ::close(again_);
}

void TcpConnectionReactor::Stop() {
  std::vector<std::thread> pool;
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    yielded_.clear();
    pool.swap(pool_);
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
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
  event.events = kLinkEvents;
  event.data.u64 = id;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) return 0;
  watched_.emplace(id, Watched{fd, std::move(serve), false, false, {}});
  if (pool_.empty()) StartThread();
  return id;
}

bool TcpConnectionReactor::Rearm(std::uint64_t id, int fd) {
  epoll_event event{};
  event.events = kLinkEvents;
  event.data.u64 = id;
  return ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) == 0;
}

void TcpConnectionReactor::StartThread() {
  ++idle_;
  pool_.emplace_back([this] {
    SetCurrentThreadName(name_);
    PoolLoop();
  });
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

std::uint64_t TcpConnectionReactor::Claim(std::uint64_t event) {
  std::uint64_t id = event;
  if (event == kAgainEvent) {
    if (yielded_.empty()) return 0;
    id = yielded_.front();
    yielded_.pop_front();
    if (yielded_.empty()) {
      std::uint64_t count;
      [[maybe_unused]] auto n = ::read(again_, &count, sizeof count);
    }
  }
  auto it = watched_.find(id);
  if (it == watched_.end() || it->second.Forgotten || it->second.Serving) return 0;
  it->second.Serving = true;
  it->second.ServingThread = std::this_thread::get_id();
  return id;
}

void TcpConnectionReactor::PoolLoop() {
  for (;;) {
    epoll_event event{};
    const int n = ::epoll_wait(epoll_, &event, 1, -1);
    if (n < 0 && errno != EINTR) return;
    if (n <= 0) continue;
    std::unique_lock guard(lock_);
    if (stopping_ || event.data.u64 == kStopEvent) return;
    const std::uint64_t id = Claim(event.data.u64);
    if (id == 0) continue;
    // Every other thread busy: one more waits for the other links, while there is room.
    if (--idle_ == 0 && static_cast<std::int32_t>(pool_.size()) < maxThreads_) StartThread();
    // The entry stays while it is served (Forget waits, Stop joins this thread first).
    const Serve& serve = watched_.find(id)->second.Function;
    guard.unlock();
    Next next = Next::Stop;
    try {
      next = serve();
    } catch (...) {
      next = Next::Stop;  // the serve reports its own failures on its link
    }
    guard.lock();
    ++idle_;
    auto it = watched_.find(id);
    if (it == watched_.end()) {
      served_.notify_all();
      continue;
    }
    it->second.Serving = false;
    if (it->second.Forgotten) {
      watched_.erase(it);
    } else if (next == Next::ServeAgain && !stopping_) {
      // Behind the links already waiting for their turn.
      yielded_.push_back(id);
      std::uint64_t one = 1;
      [[maybe_unused]] auto written = ::write(again_, &one, sizeof one);
    } else if (next != Next::Watch || !Rearm(id, it->second.Fd)) {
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
