/*
 * Polls a condition on the steady clock, which changes of the system time do not affect.
 */
#include "TestSupport/Waiting.h"

#include <thread>

namespace tavrin::testsupport {

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Asked once more, so a condition met during the last sleep counts, and a zero limit still asks
  // once.
  return condition();
}

}  // namespace tavrin::testsupport
