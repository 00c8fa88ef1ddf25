#pragma once
// TAVRIN_SANITIZED: 1 when the program is built with the address, thread or memory sanitizer, 0
// otherwise. GCC says so with __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__; clang (14 at least)
// defines neither and answers through __has_feature instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVRIN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TAVRIN_SANITIZED 1
#endif
#endif
#ifndef TAVRIN_SANITIZED
#define TAVRIN_SANITIZED 0
#endif
