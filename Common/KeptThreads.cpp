// The kept threads: each waits on a word of its own for the next piece, and goes back on the list
// of waiting threads before it tells its piece's end, so that a start right after a join finds it.
#include "Common/KeptThreads.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "Common/base/ThreadSafety.h"

namespace tavrin {

using kept_threads::PieceEnd;

namespace {

enum : std::uint32_t { kKeptWaiting = 0, kKeptGiven = 1, kKeptStop = 2 };

// The name the system gives a thread: 15 bytes and a zero.
using KeptThreadName = char[16];

struct KeptThread {
  std::atomic<std::uint32_t> state{kKeptWaiting};
  // The piece, written by its starter before it sets kKeptGiven: the call, its end, and (when carry)
  // the starter's name and blocked signals, which a new thread would have taken from it.
  std::function<void()> piece;
  std::shared_ptr<PieceEnd> end;
  bool carry = false;
  KeptThreadName name = {};
  sigset_t signals{};
  // Written once by the thread that starts it, then under the pool's lock: listed.
  std::thread thread;
  std::thread::id id;
  bool listed = false;  // under the pool's lock: in the pool's list, its id set
  bool ending = false;  // under the pool's lock: the thread ends after its piece
};

struct KeptThreadPool {
  Mutex lock;
  ConditionVariable started;  // a start under way has listed its thread, or given up
  bool keeping TAVRIN_GUARDED_BY(lock) = false;
  bool endAtExit TAVRIN_GUARDED_BY(lock) = false;  // EndKeptThreads registered with atexit
  unsigned starting TAVRIN_GUARDED_BY(lock) = 0;   // threads being started, not yet listed
  std::vector<KeptThread*> waiting TAVRIN_GUARDED_BY(lock);
  std::vector<std::unique_ptr<KeptThread>> all TAVRIN_GUARDED_BY(lock);
};

// Never destroyed: a kept thread may wait on it until the very end of the process.
KeptThreadPool& KeptPool() {
  static KeptThreadPool* pool = new KeptThreadPool;
  return *pool;
}

// Read without the lock on every start, so that a process that keeps none pays one load.
std::atomic<bool> g_keepingThreads{false};

void ReadThreadName(KeptThreadName name) {
  if (::prctl(PR_GET_NAME, name) != 0) name[0] = '\0';
  name[15] = '\0';
}

void RunKeptPiece(std::function<void()>& piece) noexcept { piece(); }

// Gives back starts counted in pool.starting that will not list a thread.
void GiveBackStarts(unsigned count) {
  KeptThreadPool& pool = KeptPool();
  MutexLock guard(pool.lock);
  pool.starting -= count;
  pool.started.NotifyAll();
}

void ServeKept(KeptThread* self);

// Starts a kept thread for the piece it holds (one start counted in pool.starting, given back here
// whatever happens) and lists it. Throws what std::thread throws.
KeptThread* StartKeptThread(std::unique_ptr<KeptThread> kept) {
  KeptThreadPool& pool = KeptPool();
  KeptThread* raw = kept.get();
  try {
    raw->thread = std::thread(ServeKept, raw);
  } catch (...) {
    GiveBackStarts(1);
    throw;
  }
  MutexLock guard(pool.lock);
  raw->id = raw->thread.get_id();
  raw->listed = true;
  pool.all.push_back(std::move(kept));  // room reserved by the caller
  --pool.starting;
  pool.started.NotifyAll();
  return raw;
}

// Makes room in the pool's list for one more thread; false (the start given back) without memory.
bool ReserveRoom() {
  KeptThreadPool& pool = KeptPool();
  try {
    MutexLock guard(pool.lock);
    pool.all.reserve(pool.all.size() + pool.starting);
    return true;
  } catch (const std::bad_alloc&) {
    GiveBackStarts(1);
    return false;
  }
}

// Lists the thread as waiting for a piece, once its starter has listed it; false when the pool
// ends it instead.
bool ListAsWaiting(KeptThread* self) {
  KeptThreadPool& pool = KeptPool();
  UniqueMutexLock guard(pool.lock);
  while (!self->listed) pool.started.Wait(guard);
  if (self->ending) return false;
  self->state.store(kKeptWaiting, std::memory_order_relaxed);
  pool.waiting.push_back(self);
  return true;
}

// A kept thread's life: a piece when given one, back to the waiting threads after it, until told
// to stop or the pool ends it.
void ServeKept(KeptThread* self) {
  KeptThreadName current;
  ReadThreadName(current);
  sigset_t currentSignals;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &currentSignals);
  for (;;) {
    std::uint32_t state = self->state.load(std::memory_order_acquire);
    while (state == kKeptWaiting) {
      self->state.wait(kKeptWaiting, std::memory_order_acquire);
      state = self->state.load(std::memory_order_acquire);
    }
    if (state == kKeptStop) return;
    std::function<void()> piece = std::move(self->piece);
    self->piece = nullptr;
    std::shared_ptr<PieceEnd> end = std::move(self->end);
    if (self->carry) {
      if (std::strncmp(current, self->name, sizeof current) != 0) {
        ::prctl(PR_SET_NAME, self->name);
        std::memcpy(current, self->name, sizeof current);
      }
      if (std::memcmp(&currentSignals, &self->signals, sizeof currentSignals) != 0) {
        ::pthread_sigmask(SIG_SETMASK, &self->signals, nullptr);
        currentSignals = self->signals;
      }
    }
    RunKeptPiece(piece);
    piece = nullptr;  // what the call holds goes before its end is told, as a thread's end does
    // A piece may name its thread or change what it blocks.
    ReadThreadName(current);
    ::pthread_sigmask(SIG_SETMASK, nullptr, &currentSignals);
    // Back with the waiting threads before the end is told: a start right after the join takes it.
    const bool keep = ListAsWaiting(self);
    end->ended.store(1, std::memory_order_release);
    end->ended.notify_all();
    if (!keep) return;
  }
}

}  // namespace

PieceThread& PieceThread::operator=(PieceThread&& other) noexcept {
  if (joinable()) std::terminate();
  thread_ = std::move(other.thread_);
  end_ = std::move(other.end_);
  runner_ = other.runner_;
  return *this;
}

PieceThread::~PieceThread() {
  if (joinable()) std::terminate();
}

void PieceThread::join() {
  if (!end_) {
    thread_.join();
    return;
  }
  if (runner_ == std::this_thread::get_id())
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  while (end_->ended.load(std::memory_order_acquire) == 0) end_->ended.wait(0, std::memory_order_acquire);
  end_.reset();
}

PieceThread StartPieceThread(std::function<void()> call) {
  if (!g_keepingThreads.load(std::memory_order_acquire)) return PieceThread(std::thread(std::move(call)));
  KeptThreadPool& pool = KeptPool();
  auto end = std::make_shared<PieceEnd>();
  KeptThread* kept = nullptr;
  {
    UniqueMutexLock guard(pool.lock);
    if (!pool.keeping) {
      guard.Unlock();
      return PieceThread(std::thread(std::move(call)));
    }
    if (!pool.waiting.empty()) {
      kept = pool.waiting.back();
      pool.waiting.pop_back();
    } else {
      ++pool.starting;
    }
  }
  if (kept) {
    kept->piece = std::move(call);
    kept->end = end;
    kept->carry = true;
    ReadThreadName(kept->name);
    ::pthread_sigmask(SIG_SETMASK, nullptr, &kept->signals);
    const std::thread::id id = kept->id;
    kept->state.store(kKeptGiven, std::memory_order_release);
    kept->state.notify_one();
    return PieceThread(std::move(end), id);
  }
  // None waits: a new thread, which takes its name and signals from this one, and is kept after.
  std::unique_ptr<KeptThread> fresh;
  try {
    fresh = std::make_unique<KeptThread>();
  } catch (...) {
    GiveBackStarts(1);
    throw;
  }
  if (!ReserveRoom()) throw std::bad_alloc();
  fresh->piece = std::move(call);
  fresh->end = end;
  fresh->state.store(kKeptGiven, std::memory_order_relaxed);
  const KeptThread* raw = StartKeptThread(std::move(fresh));
  return PieceThread(std::move(end), raw->id);  // set by this thread
}

bool KeepsThreads() { return g_keepingThreads.load(std::memory_order_acquire); }

void KeepThreadsForOneCommand() {
  KeptThreadPool& pool = KeptPool();
  MutexLock guard(pool.lock);
  pool.keeping = true;
  g_keepingThreads.store(true, std::memory_order_release);
  if (!pool.endAtExit) pool.endAtExit = std::atexit(EndKeptThreads) == 0;
}

void BeginEndingKeptThreads() {
  KeptThreadPool& pool = KeptPool();
  UniqueMutexLock guard(pool.lock);
  pool.keeping = false;
  g_keepingThreads.store(false, std::memory_order_release);
  // A start under way lists its thread first.
  while (pool.starting != 0) pool.started.Wait(guard);
  for (auto& kept : pool.all) kept->ending = true;
  for (KeptThread* kept : pool.waiting) kept->state.store(kKeptStop, std::memory_order_release);
  for (KeptThread* kept : pool.waiting) kept->state.notify_one();
  pool.waiting.clear();
}

void EndKeptThreads() {
  BeginEndingKeptThreads();
  KeptThreadPool& pool = KeptPool();
  std::vector<std::unique_ptr<KeptThread>> all;
  {
    MutexLock guard(pool.lock);
    all.swap(pool.all);
  }
  for (auto& kept : all) {
    if (kept->id == std::this_thread::get_id()) {
      // Called from a piece (exit() there): its thread ends with the process.
      kept->thread.detach();
      kept.release();
      continue;
    }
    kept->thread.join();
  }
}

Testing::KeptThreadCounts Testing::CountKeptThreads() {
  KeptThreadPool& pool = KeptPool();
  MutexLock guard(pool.lock);
  return {pool.waiting.size(), pool.all.size()};
}

}  // namespace tavrin
