#pragma once
#include "Common/base/Sanitizers.h"

// Whether the test program was built with a sanitizer (TAVRIN_SANITIZED), as constants a test can
// ask in its code.
namespace tavrin::testsupport {

inline constexpr bool kSanitized = TAVRIN_SANITIZED != 0;

// Whether the sanitizer's allocator and shadow memory change what the process's memory figures
// say: freed blocks are held back for a while (and the thread sanitizer's shadow grows with the
// memory touched), so a test of how much memory the process takes or gives back measures the
// sanitizer, not the code. Such a test skips in these builds.
inline constexpr bool kSanitizedMemory = kSanitized;

}  // namespace tavrin::testsupport
