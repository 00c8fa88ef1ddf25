#pragma once
// Bounded waits of the tests: a condition asked again every few milliseconds until it holds or the
// limit is reached. A test waits on what it expects to see, never for a length of time; the limit
// only keeps a fault from hanging the run.
#include <chrono>
#include <functional>

namespace tavrin::testsupport {

// True as soon as the condition holds; its last answer once the limit has passed.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace tavrin::testsupport
