#include "Server/access/LoginThrottle.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

std::shared_ptr<LoginThrottle> Make(std::chrono::milliseconds base, std::chrono::milliseconds cap,
                                    std::size_t capacity = 16, std::int32_t inFlight = 4) {
  return LoginThrottle::Create({base, cap, 15min, capacity, inFlight});
}

TEST(LoginThrottleTest, HoldDoublesPerFailureUpToTheCapAndFadesWithTime) {
  auto throttle = Make(250ms, 2000ms);
  const auto t0 = Clock::time_point() + 1h;
  EXPECT_EQ(throttle->RemainingDelay("10.0.0.1", t0), 0ms);

  const std::chrono::milliseconds expected[] = {250ms, 500ms, 1000ms, 2000ms, 2000ms};
  for (auto hold : expected) {
    throttle->RecordFailure("10.0.0.1", t0);
    EXPECT_EQ(throttle->Penalty("10.0.0.1", t0), hold);
    EXPECT_EQ(throttle->RemainingDelay("10.0.0.1", t0), hold);
  }
  // The hold runs from the latest failure; other subjects are not held.
  EXPECT_EQ(throttle->RemainingDelay("10.0.0.1", t0 + 1500ms), 500ms);
  EXPECT_EQ(throttle->RemainingDelay("10.0.0.1", t0 + 2000ms), 0ms);
  EXPECT_EQ(throttle->RemainingDelay("10.0.0.2", t0), 0ms);

  // A quiet subject is forgotten: its next failure starts again at the base.
  throttle->RecordFailure("10.0.0.1", t0 + 16min);
  EXPECT_EQ(throttle->Penalty("10.0.0.1", t0 + 16min), 250ms);
}

TEST(LoginThrottleTest, TableStaysWithinItsCapacityDroppingTheOldestSubject) {
  auto throttle = Make(100ms, 1000ms, 4);
  const auto t0 = Clock::time_point() + 1h;
  for (int i = 0; i < 10; ++i) throttle->RecordFailure("10.0.0." + std::to_string(i), t0 + std::chrono::seconds(i));
  EXPECT_LE(throttle->TrackedSubjects(), 4u);
  EXPECT_EQ(throttle->Penalty("10.0.0.0", t0 + 10s), 0ms) << "the oldest entry made room";
  EXPECT_EQ(throttle->Penalty("10.0.0.9", t0 + 10s), 100ms);
}

TEST(LoginThrottleTest, AttemptsInFlightAreBoundedAndCountAsFailuresUnlessTheySucceed) {
  auto throttle = Make(1000ms, 8000ms, 16, 2);
  // One shared subject (an account from one address) beside subjects of their own.
  const std::string account = LoginThrottle::AccountSubject("Bob", "10.0.0.9");
  EXPECT_EQ(LoginThrottle::AccountSubject("BOB", "10.0.0.9"), account) << "one account, any letter case";
  EXPECT_NE(LoginThrottle::AccountSubject("Bob", "10.0.0.8"), account) << "from another address, another subject";
  const std::vector<std::string> subjects = {"10.0.0.1", account};
  auto first = throttle->Begin(subjects, Clock::now() + 1s, nullptr);
  auto second = throttle->Begin({"10.0.0.2", account}, Clock::now() + 1s, nullptr);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(throttle->InFlight(account), 2);
  // The shared subject has two attempts in flight: a third waits, here past its deadline.
  const auto waited = Clock::now();
  EXPECT_FALSE(throttle->Begin({"10.0.0.3", account}, Clock::now() + 200ms, nullptr));
  EXPECT_GE(Clock::now() - waited, 200ms);

  // An attempt that ends without success (a challenge never answered) is a failure of both; a
  // subject with failures has one attempt in flight at a time.
  const auto failedAt = Clock::now();
  first.reset();
  EXPECT_EQ(throttle->Penalty("10.0.0.1", Clock::now()), 1000ms);
  EXPECT_GT(throttle->RemainingDelay(account, Clock::now()), 0ms);
  EXPECT_FALSE(throttle->Begin({"10.0.0.4", account}, Clock::now() + 500ms, nullptr));
  second->Succeeded();
  second.reset();
  // Held back until the failure's hold has run out, measured from the failure itself, however
  // long the waits above took.
  auto third = throttle->Begin(subjects, Clock::now() + 2s, nullptr);
  ASSERT_TRUE(third);
  EXPECT_GE(Clock::now() - failedAt, 1000ms) << "held back by the failure";

  // A success forgets the failures of its subjects.
  third->Succeeded();
  third.reset();
  EXPECT_EQ(throttle->Penalty("10.0.0.1", Clock::now()), 0ms);
  EXPECT_EQ(throttle->InFlight("10.0.0.1"), 0);

  // A waiting attempt gives up when asked to stop.
  auto a = throttle->Begin({"10.0.0.9"}, Clock::now() + 1s, nullptr);
  auto b = throttle->Begin({"10.0.0.9"}, Clock::now() + 1s, nullptr);
  const auto stopping = Clock::now();
  EXPECT_FALSE(throttle->Begin({"10.0.0.9"}, Clock::now() + 10s, [] { return true; }));
  EXPECT_LT(Clock::now() - stopping, 1s);
}

TEST(LoginThrottleTest, AddressOfEndpointDropsThePort) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:5000", "127.0.0.1"}, {"[::1]:443", "::1"}, {"[fe80::1]:1", "fe80::1"}, {"host", "host"}, {"", ""}};
  for (const auto& [endpoint, address] : cases)
    EXPECT_EQ(LoginThrottle::AddressOfEndpoint(endpoint), address) << endpoint;
}

}  // namespace
}  // namespace tavrin
