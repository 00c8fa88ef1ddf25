#pragma once
// Serves the reading of many idle links with few threads: one thread watches their sockets
// (epoll) and hands a link whose socket has input to a small pool of threads, which read and
// handle what arrived and give the link back to the watch. A link being served is never served by
// two threads at once, so its frames are still handled in order, each callback before the next
// frame is read. A listener uses one for the links that have logged in; a link that sits idle
// then costs its socket and its buffers, not a thread.
//
// Thread contract: every member may be called from any thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tavrin {

class TcpConnectionReactor {
 public:
  // What a link wants after a serve: its socket watched again; to be served again at once (it
  // stopped early to let other links have their turn, with input left above the socket); or
  // nothing more (it has ended).
  enum class Next { Watch, ServeAgain, Stop };
  // Reads and handles what a watched socket has.
  using Serve = std::function<Next()>;

  // name: of the watching thread; the pool threads are named "<name>Pool". At most maxThreads
  // serve at once; they are started as work comes (while every one is busy) and kept until Stop.
  TcpConnectionReactor(std::string name, std::int32_t maxThreads);
  ~TcpConnectionReactor();

  TcpConnectionReactor(const TcpConnectionReactor&) = delete;
  TcpConnectionReactor& operator=(const TcpConnectionReactor&) = delete;

  // Watches the descriptor (once it is readable, or has ended, serve runs on a pool thread);
  // answers the watch's id, 0 when it cannot be watched. The serve function must not outlive what
  // it reads: Forget before that goes.
  std::uint64_t Watch(int fd, Serve serve);
  // Ends the watch; waits until a serve of it in progress has returned, unless called from that
  // serve itself. No serve of it starts afterwards.
  void Forget(std::uint64_t id);
  // Ends every watch and the threads.
  void Stop();

  // Pool threads running now, and watches.
  std::size_t Threads() const;
  std::size_t Watches() const;

 private:
  struct Watched {
    int Fd = -1;
    Serve Function;
    bool Serving = false;           // on a pool thread now
    bool Forgotten = false;         // Forget was called
    std::thread::id ServingThread;  // while Serving
  };

  void WatchLoop();
  void PoolLoop();
  void Enqueue(std::uint64_t id);  // lock held
  bool Rearm(std::uint64_t id, int fd);

  const std::string name_;
  const std::int32_t maxThreads_;
  int epoll_ = -1;
  int wake_ = -1;  // eventfd: Stop
  std::thread watcher_;

  mutable std::mutex lock_;
  std::condition_variable work_;    // queued work, or stopping
  std::condition_variable served_;  // a serve returned
  std::unordered_map<std::uint64_t, Watched> watched_;
  std::deque<std::uint64_t> ready_;
  std::uint64_t nextId_ = 1;
  std::vector<std::thread> pool_;
  std::int32_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tavrin
