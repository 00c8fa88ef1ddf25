#pragma once
// Whether the test program was built with the address or the thread sanitizer. GCC says so with
// __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__; clang (14 at least) defines neither and answers
// through __has_feature instead, so a test asks these constants rather than the macros.
namespace tavrin::testsupport {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// Whether the sanitizer's allocator and shadow memory change what the process's memory figures
// say: freed blocks are held back for a while (and the thread sanitizer's shadow grows with the
// memory touched), so a test of how much memory the process takes or gives back measures the
// sanitizer, not the code. Such a test skips in these builds.
inline constexpr bool kSanitizedMemory = kSanitized;

}  // namespace tavrin::testsupport
