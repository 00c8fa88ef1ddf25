#pragma once
// Threads kept for the next piece of work, in a process that runs one command and ends. Starting a
// thread costs its starter a system call that maps or takes a stack, and a thread's end hands most
// of its stack back (a flush of the address space's translations on every processor the process
// runs on); a workspace's load starts and joins a dozen short helpers one after the other. Once the
// process keeps threads, a thread whose piece has ended waits for the next piece instead of ending,
// and the next start hands the piece to it. The processes that run until stopped (servers, hosts,
// the desktop client, the tests) keep none: each piece has a thread of its own, as std::thread's.
//
//   PieceThread reader = StartPieceThread([&] { ReadTables(); });  // throws as std::thread does
//   LoadLinks();
//   reader.join();
//
// A kept thread runs a piece under the name and the blocked signals its starter has, as a new
// thread would (nothing here sets other attributes of a thread). What a piece leaves in its
// thread's thread_local variables stays for the next piece: pieces are the short helpers that share
// out a piece of work, not the long-lived threads that mark themselves.
//
// Thread contract: StartPieceThread and the members of PieceThread and
// PieceFuture from any thread (one PieceThread or PieceFuture from one thread at a time, as
// std::thread). KeepThreadsForOneCommand before the process starts its threads;
// BeginEndingKeptThreads once the command starts no more pieces (a later start costs a thread of its
// own); EndKeptThreads once the pieces' owners have joined them (the end of main; the end of the
// process when it calls exit() instead), never from a piece.
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

namespace tavrin {

namespace kept_threads {
// Set when a piece has ended, what it wrote visible to whoever sees it set.
struct PieceEnd {
  std::atomic<std::uint32_t> ended{0};
};
}  // namespace kept_threads

// A piece of work on a thread of its own or on a kept thread, joined as a std::thread: join()
// returns once the piece has ended, everything it wrote visible to the joiner. A piece that throws
// ends the process, as on a std::thread; a PieceThread destroyed or assigned while joinable too.
class PieceThread {
 public:
  PieceThread() noexcept = default;
  // A thread of its own (a test's starter gives one).
  PieceThread(std::thread thread) noexcept : thread_(std::move(thread)) {}  // NOLINT(google-explicit-constructor)
  PieceThread(PieceThread&& other) noexcept = default;
  PieceThread& operator=(PieceThread&& other) noexcept;
  ~PieceThread();

  bool joinable() const noexcept { return end_ != nullptr || thread_.joinable(); }
  // Throws std::system_error, as std::thread's, when not joinable or called on the piece itself.
  void join();

 private:
  friend PieceThread StartPieceThread(std::function<void()> call);
  PieceThread(std::shared_ptr<kept_threads::PieceEnd> end, std::thread::id runner) noexcept
      : end_(std::move(end)), runner_(runner) {}

  std::thread thread_;
  std::shared_ptr<kept_threads::PieceEnd> end_;  // a kept thread's piece
  std::thread::id runner_;
};

// Runs the call on a kept thread when the process keeps them (one that waits, else a new one that
// is kept after it), else on a thread of its own. Throws std::system_error (or std::bad_alloc) when
// the system refuses a thread, as std::thread's constructor does; the call is then dropped.
PieceThread StartPieceThread(std::function<void()> call);

// Whether this process keeps threads.
bool KeepsThreads();

// From now on the process keeps its threads (tavcli's one-shot commands).
void KeepThreadsForOneCommand();

// Stops keeping threads: later starts start threads of their own, and the kept threads end (those
// in a piece once it ends), while the caller goes on with the end of its work.
void BeginEndingKeptThreads();
// Stops keeping threads, as above, and joins the kept threads. Registered to run at exit() as well.
void EndKeptThreads();

// The result of a call run as a piece, as std::async(std::launch::async, ...) gives it: get() waits
// for the piece's end and returns its value or throws its error. The destructor (and an assignment
// over a valid one) waits for the piece too.
template <typename T>
class PieceFuture {
 public:
  PieceFuture() noexcept = default;
  // Starts the call; throws as StartPieceThread does.
  template <typename Call, typename = std::enable_if_t<!std::is_same_v<std::decay_t<Call>, PieceFuture>>>
  explicit PieceFuture(Call&& call) {
    auto task = std::make_shared<std::packaged_task<T()>>(std::forward<Call>(call));
    future_ = task->get_future();
    thread_ = StartPieceThread([task] { (*task)(); });
  }
  PieceFuture(PieceFuture&& other) noexcept = default;
  PieceFuture& operator=(PieceFuture&& other) noexcept {
    if (this != &other) {
      Join();
      future_ = std::move(other.future_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~PieceFuture() { Join(); }

  bool valid() const noexcept { return future_.valid(); }
  void wait() const { Join(); }
  T get() {
    Join();
    return future_.get();
  }

 private:
  void Join() const {
    if (thread_.joinable()) thread_.join();
  }

  std::future<T> future_;
  mutable PieceThread thread_;
};

namespace Testing {
// The kept threads: waiting for a piece, and in all.
struct KeptThreadCounts {
  std::size_t waiting = 0;
  std::size_t all = 0;
};
KeptThreadCounts CountKeptThreads();
}  // namespace Testing

}  // namespace tavrin
