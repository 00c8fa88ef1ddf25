// Kept threads: a piece's thread waits for the next piece, which takes it; joins see what the piece
// wrote; refused threads leave the work to the caller; a kept thread runs a piece under its
// starter's name and blocked signals; the threads end when keeping ends and at exit().
#include "Common/KeptThreads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "Common/ParallelFor.h"
#include "Common/tests/AddressSpaceLimit.h"
#include "TestSupport/Sanitizers.h"

namespace tavrin {
namespace {

std::set<std::string> ThreadIdsOfProcess() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(entry.path().filename().string());
  return ids;
}

std::string OwnThreadName() {
  char name[16] = {};
  ::prctl(PR_GET_NAME, name);
  return name;
}

pid_t OwnThreadId() { return static_cast<pid_t>(::gettid()); }

// Each test keeps threads, and ends them whatever it finds: no thread it started is left.
class KeptThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    threadsBefore_ = ThreadIdsOfProcess();
    KeepThreadsForOneCommand();
  }
  void TearDown() override {
    EndKeptThreads();
    EXPECT_FALSE(KeepsThreads());
    for (const std::string& id : ThreadIdsOfProcess())
      EXPECT_EQ(threadsBefore_.count(id), 1u) << "thread " << id << " is left once keeping ended";
  }

 private:
  std::set<std::string> threadsBefore_;
};

TEST_F(KeptThreads, APieceTakesTheThreadOfOneThatEnded) {
  pid_t first = 0;
  PieceThread one = StartPieceThread([&] { first = OwnThreadId(); });
  one.join();
  EXPECT_FALSE(one.joinable());
  pid_t second = 0;
  PieceThread two = StartPieceThread([&] { second = OwnThreadId(); });
  two.join();
  EXPECT_EQ(first, second);
  EXPECT_NE(first, OwnThreadId());

  // The helpers of one ParallelFor after another: the same threads, none more.
  auto helpersOfARun = [] {
    std::mutex lock;
    std::set<pid_t> helpers;
    std::atomic<int> inside{0};
    ParallelFor(4, 4, [&](std::size_t) {
      // Every index waits until all four run at once: each takes a thread of its own.
      ++inside;
      while (inside.load() < 4) std::this_thread::yield();
      std::lock_guard guard(lock);
      if (OwnThreadId() != ::getpid()) helpers.insert(OwnThreadId());
    });
    return helpers;
  };
  const std::set<pid_t> firstRun = helpersOfARun();
  const std::set<std::string> threadsAfterFirst = ThreadIdsOfProcess();
  for (int run = 0; run < 5; ++run) EXPECT_EQ(helpersOfARun(), firstRun) << run;
  EXPECT_EQ(firstRun.size(), 3u);
  for (const std::string& id : ThreadIdsOfProcess()) EXPECT_EQ(threadsAfterFirst.count(id), 1u) << "new thread " << id;
  EXPECT_EQ(Testing::CountKeptThreads().all, 3u);
  EXPECT_EQ(Testing::CountKeptThreads().waiting, 3u);
}

// What a piece wrote is whole when its join returns, with no lock of its own between them (the
// thread sanitizer's build sees any gap); pieces given to one thread one after the other, and to
// several at once.
TEST_F(KeptThreads, AJoinSeesEverythingThePieceWrote) {
  for (int round = 0; round < 200; ++round) {
    std::vector<std::vector<int>> written(3);
    std::vector<PieceThread> pieces;
    for (std::size_t i = 0; i < written.size(); ++i)
      pieces.push_back(
          StartPieceThread([&written, i, round] { written[i].assign(1000, round + static_cast<int>(i)); }));
    for (auto& piece : pieces) piece.join();
    for (std::size_t i = 0; i < written.size(); ++i) {
      ASSERT_EQ(written[i].size(), 1000u);
      ASSERT_EQ(written[i].back(), round + static_cast<int>(i));
    }
  }
  EXPECT_LE(Testing::CountKeptThreads().all, 3u);
}

TEST_F(KeptThreads, ErrorsReachTheirCaller) {
  PieceFuture<int> value([] { return 42; });
  EXPECT_EQ(value.get(), 42);
  PieceFuture<void> failing([] { throw std::runtime_error("the piece failed"); });
  failing.wait();
  EXPECT_THROW(
      {
        try {
          failing.get();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "the piece failed");
          throw;
        }
      },
      std::runtime_error);
  // The failed piece's thread takes the next piece.
  EXPECT_EQ(Testing::CountKeptThreads().all, 1u);
  PieceFuture<int> next([] { return 7; });
  EXPECT_EQ(next.get(), 7);
  EXPECT_EQ(Testing::CountKeptThreads().all, 1u);

  // A piece cannot join itself, as a thread cannot.
  PieceThread self;
  std::atomic<bool> given{false};
  std::error_code joined;
  PieceThread outer = StartPieceThread([&] {
    while (!given.load()) std::this_thread::yield();
    try {
      self.join();
    } catch (const std::system_error& e) {
      joined = e.code();
    }
  });
  self = std::move(outer);
  given = true;
  // The joiner waits for the piece's end, whichever thread joins.
  std::thread([&] { self.join(); }).join();
  EXPECT_EQ(joined, std::errc::resource_deadlock_would_occur);
}

TEST_F(KeptThreads, APieceRunsUnderItsStartersNameAndSignals) {
  struct Seen {
    std::string name;
    bool blocksUsr1 = false;
  };
  auto look = [](Seen& seen) {
    return [&seen] {
      seen.name = OwnThreadName();
      sigset_t blocked;
      ::pthread_sigmask(SIG_SETMASK, nullptr, &blocked);
      seen.blocksUsr1 = ::sigismember(&blocked, SIGUSR1) == 1;
      ::prctl(PR_SET_NAME, "renamed");  // a piece that names its thread leaves no name to the next
    };
  };
  // Each starter runs on a plain thread of the test's, with a name and signals of its own.
  auto startFrom = [&](const char* name, bool blockUsr1, Seen& seen) {
    std::thread starter([&, name, blockUsr1] {
      ::prctl(PR_SET_NAME, name);
      sigset_t usr1;
      ::sigemptyset(&usr1);
      ::sigaddset(&usr1, SIGUSR1);
      ::pthread_sigmask(blockUsr1 ? SIG_BLOCK : SIG_UNBLOCK, &usr1, nullptr);
      PieceThread piece = StartPieceThread(look(seen));
      piece.join();
    });
    starter.join();
  };
  const struct {
    const char* name;
    bool blockUsr1;
  } starters[] = {{"first starter", true}, {"second", false}, {"second", true}, {"third", false}};
  for (const auto& starter : starters) {
    Seen seen;
    startFrom(starter.name, starter.blockUsr1, seen);
    EXPECT_EQ(seen.name, starter.name);
    EXPECT_EQ(seen.blocksUsr1, starter.blockUsr1) << starter.name;
  }
  EXPECT_EQ(Testing::CountKeptThreads().all, 1u) << "one thread took every piece";
}

// Once the end begins, each piece has a thread of its own again, gone after its join; a piece that
// runs then still ends and is joined as before.
TEST_F(KeptThreads, OnceTheEndBeginsPiecesHaveThreadsOfTheirOwn) {
  std::atomic<bool> release{false};
  pid_t running = 0;
  PieceThread inPiece = StartPieceThread([&] {
    running = OwnThreadId();
    while (!release.load()) std::this_thread::yield();
  });
  pid_t waiting = 0;
  StartPieceThread([&] { waiting = OwnThreadId(); }).join();
  EXPECT_EQ(Testing::CountKeptThreads().waiting, 1u);

  BeginEndingKeptThreads();
  EXPECT_FALSE(KeepsThreads());
  EXPECT_EQ(Testing::CountKeptThreads().waiting, 0u);
  std::set<pid_t> later;
  for (int i = 0; i < 2; ++i) StartPieceThread([&] { later.insert(OwnThreadId()); }).join();
  EXPECT_EQ(later.size(), 2u);
  EXPECT_EQ(later.count(waiting), 0u);
  release = true;
  inPiece.join();
  EXPECT_NE(running, waiting);
  EndKeptThreads();  // both kept threads joined (the fixture counts the process's threads)
  EXPECT_EQ(Testing::CountKeptThreads().all, 0u);
  StartPieceThread([] {}).join();
  EXPECT_EQ(Testing::CountKeptThreads().all, 0u);
}

// In the child of the death test: 0 when every piece ran, on the threads kept before the limit
// and on the caller where no new thread could be had.
[[noreturn]] void RunPiecesUnderAnAddressSpaceLimit() {
  KeepThreadsForOneCommand();
  StartPieceThread([] {}).join();  // one thread kept before the limit
  testing_limits::HoldAddressSpaceNearCurrentUse();
  std::atomic<std::size_t> done{0};
  for (int run = 0; run < 3; ++run) ParallelFor(64, 64, [&](std::size_t) { ++done; });
  // Pieces that wait for one another until a start is refused: the first takes a kept thread.
  std::atomic<bool> release{false};
  bool refused = false;
  std::vector<PieceThread> pieces;
  pieces.reserve(64);
  for (int i = 0; i < 64 && !refused; ++i) {
    try {
      pieces.push_back(StartPieceThread([&] {
        while (!release.load()) std::this_thread::yield();
        ++done;
      }));
    } catch (const std::system_error&) {
      refused = true;
    }
  }
  release = true;
  for (auto& piece : pieces) piece.join();
  const std::size_t ran = pieces.size();
  EndKeptThreads();
  ::_exit(done.load() == 3 * 64 + ran && refused && ran >= 1 ? 0 : 2);
}

TEST(KeptThreadsRefused, TheCallerDoesTheWorkOfThreadsTheSystemRefuses) {
  if (testsupport::kSanitized) GTEST_SKIP() << "the sanitizers' own mappings do not work under an address-space limit";
  EXPECT_EXIT(RunPiecesUnderAnAddressSpaceLimit(), ::testing::ExitedWithCode(0), "");
}

// The threads of the death test's child before it keeps any (the sanitizer's own among them).
std::set<std::string>* g_threadsBeforeKeeping = nullptr;

// Registered before the threads are kept, so that exit() runs it after the kept threads' end: 0
// when no thread is left but those of before.
void ExitWithTheThreadsLeft() {
  for (const std::string& id : ThreadIdsOfProcess())
    if (g_threadsBeforeKeeping->count(id) == 0) ::_exit(4);
  ::_exit(0);
}

[[noreturn]] void KeepThreadsThenExit(bool pieceRunsAtExit) {
  std::thread([] {}).join();  // a first thread of the process's own, so that what starts with one is there
  g_threadsBeforeKeeping = new std::set<std::string>(ThreadIdsOfProcess());
  std::atexit(ExitWithTheThreadsLeft);
  KeepThreadsForOneCommand();
  std::vector<PieceThread> pieces;
  for (int i = 0; i < 3; ++i) pieces.push_back(StartPieceThread([] {}));
  for (auto& piece : pieces) piece.join();
  // A piece still running when the process ends (its owner gone with exit()) is waited for too.
  std::atomic<std::uint64_t> sum{0};
  if (pieceRunsAtExit)
    pieces.push_back(StartPieceThread([&sum] {
      for (std::uint64_t i = 0; i < 20'000'000; ++i) sum.fetch_add(i, std::memory_order_relaxed);
    }));
  std::exit(0);
}

TEST(KeptThreadsAtExit, TheKeptThreadsAreJoinedBeforeTheProcessGoes) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  for (const bool pieceRunsAtExit : {false, true})
    EXPECT_EXIT(KeepThreadsThenExit(pieceRunsAtExit), ::testing::ExitedWithCode(0), "") << pieceRunsAtExit;
}

}  // namespace
}  // namespace tavrin
