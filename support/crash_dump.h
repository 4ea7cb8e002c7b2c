// The crash dump filter: after a crash, a minidump named after the local time
// in the current directory, then the end of the process.
#pragma once

#include <cstddef>

#include "platform/minidump.h"

// The process's unhandled-exception filter. Writes the dump file and always
// returns 1 (EXCEPTION_EXECUTE_HANDLER); the process then ends without a
// core file. Runs inside a signal handler.
long CrashDumpFilter(const platform::ExceptionPointers* exceptionPointers);

// Makes CrashDumpFilter the filter of the process for every thread, over
// whatever filter or handler was there. What the statistics operations call
// on entry; calling it again is harmless.
void InstallCrashDumpFilter();

// "%04d-%02d-%02d-%02d-%02d-%02d-%02d-%02d.dmp" of the date, the time with
// its milliseconds and `r`, into `name` with its terminator; returns the
// length. Async-signal-safe.
std::size_t FormatCrashDumpName(const platform::SystemTime& time, int r, char (&name)[64]);
