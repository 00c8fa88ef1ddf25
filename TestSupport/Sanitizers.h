#pragma once
// Whether the test program was built with a sanitizer whose allocator and shadow memory change
// what the process's memory figures say: freed blocks are held back for a while (and the thread
// sanitizer's shadow grows with the memory touched), so a test of how much memory the process
// takes or gives back measures the sanitizer, not the code. Such a test skips in these builds.
namespace tavrin::testsupport {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedMemory = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizedMemory = true;
#else
inline constexpr bool kSanitizedMemory = false;
#endif
#else
inline constexpr bool kSanitizedMemory = false;
#endif

}  // namespace tavrin::testsupport
