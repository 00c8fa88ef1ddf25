// CancellationToken's stop token: what waits through std::stop_token stops when the source
// cancels, whether it took the token before or after, and its callbacks run once, on the
// cancelling thread.
#include "Common/CancellationToken.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>
#include <thread>

namespace tavrin {
namespace {

TEST(CancellationToken, AStopTokenStopsWhenTheSourceCancelsBeforeOrAfterItIsTaken) {
  EXPECT_FALSE(CancellationToken().StopToken().stop_possible());

  CancellationSource source;
  const CancellationToken token = source.Token();
  const std::stop_token before = token.StopToken();
  EXPECT_TRUE(before.stop_possible());
  EXPECT_FALSE(before.stop_requested());
  std::atomic<int> calls{0};
  std::thread::id ranOn;
  std::stop_callback onStop(before, [&] {
    ranOn = std::this_thread::get_id();
    ++calls;
  });
  EXPECT_EQ(calls.load(), 0);
  std::thread cancelling([&] {
    source.Cancel();
    source.Cancel();  // a second signal runs nothing again
  });
  const std::thread::id cancellingId = cancelling.get_id();
  cancelling.join();
  EXPECT_TRUE(before.stop_requested());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(ranOn, cancellingId);

  // Taken once cancelled, by this token or by another of the source: stopped already, and a
  // callback registered then runs at once on the registering thread.
  for (const CancellationToken& late : {token, source.Token()}) {
    const std::stop_token after = late.StopToken();
    EXPECT_TRUE(after.stop_requested());
    bool ran = false;
    std::stop_callback now(after, [&] { ran = true; });
    EXPECT_TRUE(ran);
  }
  // A source cancelled before any stop token was taken.
  CancellationSource early;
  early.Cancel();
  EXPECT_TRUE(early.Token().StopToken().stop_requested());
}

}  // namespace
}  // namespace tavrin
