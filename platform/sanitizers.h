// Whether this build runs under AddressSanitizer or ThreadSanitizer, for the
// few places that must behave differently there: g++ names the sanitizers
// with macros, clang answers __has_feature. Both are 0 or 1.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define UNINST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNINST_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef UNINST_ADDRESS_SANITIZER
#define UNINST_ADDRESS_SANITIZER 0
#endif

#if defined(__SANITIZE_THREAD__)
#define UNINST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UNINST_THREAD_SANITIZER 1
#endif
#endif
#ifndef UNINST_THREAD_SANITIZER
#define UNINST_THREAD_SANITIZER 0
#endif
