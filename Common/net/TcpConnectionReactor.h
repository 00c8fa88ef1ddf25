#pragma once
// Serves the reading of many idle links with few threads: a small pool of threads waits on the
// links' sockets (one epoll set) and the thread that an input wakes reads and handles what arrived,
// then gives the link back to the watch. No thread hands a link to another, and nothing is done
// per link but for the link that has input. A link being served is never served by two threads
// at once (each arming of its socket wakes one thread), so its frames are still handled in order,
// each callback before the next frame is read. A listener uses one for the links that have logged
// in; a link that sits idle then costs its socket and its buffers, not a thread.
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

  // name: of the pool's threads. At most maxThreads serve at once; they are started as work comes
  // (the first with the first watch, another whenever every one is busy) and kept until Stop.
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

  void PoolLoop();
  void StartThread();  // lock held
  // The link an epoll event stands for, claimed for this thread (lock held); 0 when none is to be
  // served (gone, forgotten, or a spent wake-up).
  std::uint64_t Claim(std::uint64_t event);
  bool Rearm(std::uint64_t id, int fd);

  const std::string name_;
  const std::int32_t maxThreads_;
  int epoll_ = -1;
  int stop_ = -1;   // eventfd, watched level-triggered: once signalled every thread sees it
  int again_ = -1;  // eventfd, signalled while links that yielded wait in yielded_

  mutable std::mutex lock_;
  std::condition_variable served_;  // a serve returned
  std::unordered_map<std::uint64_t, Watched> watched_;
  std::deque<std::uint64_t> yielded_;  // links to serve again, in turn
  std::uint64_t nextId_ = 1;
  std::vector<std::thread> pool_;
  std::int32_t idle_ = 0;  // threads not serving
  bool stopping_ = false;
};

}  // namespace tavrin
