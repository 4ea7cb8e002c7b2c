// SetUnhandledExceptionFilter and MiniDumpWriteDump: the crash signals of a
// Linux process routed to one filter, and a minidump (MDMP) writer that runs
// inside the signal handler.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <ucontext.h>

#include <cstdint>

namespace platform {

// EXCEPTION_POINTERS: what the kernel told the crashing thread.
struct ExceptionPointers {
    const siginfo_t* signal = nullptr;    // the signal, its si_code and faulting address
    const ucontext_t* context = nullptr;  // the registers at the crash
    pid_t threadId = 0;                   // the crashing thread
};

// EXCEPTION_EXECUTE_HANDLER: the filter has dealt with the crash.
inline constexpr long kExceptionExecuteHandler = 1;

using UnhandledExceptionFilter = long (*)(const ExceptionPointers* exceptionPointers);

// Makes `filter` the process's crash filter and returns the one before it.
// SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT and a C++ exception that nobody
// catches (std::terminate) reach it, on every thread. The calling thread gets
// an alternate signal stack, as every thread started through pthread_create
// has from its start, so that a stack overflow reaches it as well
// (minidump/alternate_stack.h says which threads cannot have one).
// Calling it again puts the handlers back in place over ones that another
// component installed in between. When the filter returns, the process ends
// at once with _exit(128 + signal), without a core file.
// The filter runs inside a signal handler: it may only do what is
// async-signal-safe.
UnhandledExceptionFilter SetUnhandledExceptionFilter(UnhandledExceptionFilter filter);

// SYSTEMTIME.
struct SystemTime {
    int year = 0;
    int month = 0;  // 1 to 12
    int day = 0;    // 1 to 31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int milliseconds = 0;
};

// GetLocalTime for the crash filter: the clock now, in the local time zone's
// UTC offset as it was at the last SetUnhandledExceptionFilter (reading the
// time zone itself takes a lock). Async-signal-safe.
SystemTime CrashLocalTime();

// The calendar time `unixSeconds` seconds and `milliseconds` after
// 1970-01-01 00:00 UTC, moved by `utcOffsetSeconds`.
SystemTime SystemTimeFromUnix(std::int64_t unixSeconds, int milliseconds,
                              std::int64_t utcOffsetSeconds);

// CreateFileA for the crash filter's dump: creates or empties the file at
// `path` for writing, for the user alone and without following a link, in
// the place of a descriptor kept since SetUnhandledExceptionFilter, so that a
// process that has used up its descriptors still gets its dump. Gives the
// descriptor, or a negative errno value. Async-signal-safe.
int CreateDumpFile(const char* path);

// MiniDumpWriteDump (MiniDumpNormal) of this process into the open file
// `file`: system information, the exception, the threads with their
// registers and stacks (at most 256, the crashing one first), the modules
// with their build ids, the memory list and the memory map. Every other
// thread, recorded or not, is held still while it writes. Only
// callable from the crash filter, once. False when the dump could not be
// written whole (what was written stays).
bool MiniDumpWriteDump(int file, const ExceptionPointers* exception);

}  // namespace platform
