// Include in exactly one source file of each program that runs a
// cpp-httplib server; it does something only in ThreadSanitizer builds.
//
// Debian's cpp-httplib is a shared library built without ThreadSanitizer, so
// the sanitizer sees the memory its server threads touch through the
// intercepted memcpy and memcmp, but not the locks and atomics that order
// those accesses. Reports from inside it are left out; everything our own
// code does is still checked.
#pragma once

#include "platform/sanitizers.h"

#if UNINST_THREAD_SANITIZER
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libcpp-httplib.so\n";
}
#endif
