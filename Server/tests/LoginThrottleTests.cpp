#include "Server/access/LoginThrottle.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

TEST(LoginThrottleTest, HoldDoublesPerFailureUpToTheCapAndFadesWithTime) {
  LoginThrottle throttle(250ms, 2000ms, 15min, 16);
  const auto t0 = Clock::time_point() + 1h;
  EXPECT_EQ(throttle.RemainingDelay("10.0.0.1", t0), 0ms);

  const std::chrono::milliseconds expected[] = {250ms, 500ms, 1000ms, 2000ms, 2000ms};
  for (auto hold : expected) {
    throttle.RecordFailure("10.0.0.1", t0);
    EXPECT_EQ(throttle.Penalty("10.0.0.1", t0), hold);
    EXPECT_EQ(throttle.RemainingDelay("10.0.0.1", t0), hold);
  }
  // The hold runs from the latest failure; other addresses are not held.
  EXPECT_EQ(throttle.RemainingDelay("10.0.0.1", t0 + 1500ms), 500ms);
  EXPECT_EQ(throttle.RemainingDelay("10.0.0.1", t0 + 2000ms), 0ms);
  EXPECT_EQ(throttle.RemainingDelay("10.0.0.2", t0), 0ms);

  // A quiet address is forgotten: its next failure starts again at the base.
  throttle.RecordFailure("10.0.0.1", t0 + 16min);
  EXPECT_EQ(throttle.Penalty("10.0.0.1", t0 + 16min), 250ms);

  // A success forgets the failures.
  throttle.RecordSuccess("10.0.0.1");
  EXPECT_EQ(throttle.Penalty("10.0.0.1", t0 + 16min), 0ms);
}

TEST(LoginThrottleTest, TableStaysWithinItsCapacityDroppingTheOldestAddress) {
  LoginThrottle throttle(100ms, 1000ms, 15min, 4);
  const auto t0 = Clock::time_point() + 1h;
  for (int i = 0; i < 10; ++i) throttle.RecordFailure("10.0.0." + std::to_string(i), t0 + std::chrono::seconds(i));
  EXPECT_LE(throttle.TrackedAddresses(), 4u);
  EXPECT_EQ(throttle.Penalty("10.0.0.0", t0 + 10s), 0ms) << "the oldest entry made room";
  EXPECT_EQ(throttle.Penalty("10.0.0.9", t0 + 10s), 100ms);
}

TEST(LoginThrottleTest, AddressOfEndpointDropsThePort) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:5000", "127.0.0.1"}, {"[::1]:443", "::1"}, {"[fe80::1]:1", "fe80::1"}, {"host", "host"}, {"", ""}};
  for (const auto& [endpoint, address] : cases)
    EXPECT_EQ(LoginThrottle::AddressOfEndpoint(endpoint), address) << endpoint;
}

}  // namespace
}  // namespace tavrin
