#include "support/crash_dump.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iterator>

namespace {

// rand() takes a lock, which a signal handler must not: the number is drawn
// when the filter is installed, and every installation draws a new one.
std::atomic<int> drawnRandom{0};

// "%0*d" of `value` (never negative here) at `out`, within `end`.
char* AppendDecimal(char* out, const char* end, int value, int minimumDigits) {
    char digits[12];
    int count = 0;
    unsigned magnitude = value < 0 ? 0u : static_cast<unsigned>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    for (int pad = count; pad < minimumDigits && out < end; ++pad) {
        *out++ = '0';
    }
    while (count > 0 && out < end) {
        *out++ = digits[--count];
    }
    return out;
}

}  // namespace

std::size_t FormatCrashDumpName(const platform::SystemTime& time, int r, char (&name)[64]) {
    const int fields[] = {time.year,   time.month,  time.day,          time.hour,
                          time.minute, time.second, time.milliseconds, r};
    const char* const end = name + sizeof(name) - 1;
    char* out = name;
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        if (i > 0 && out < end) {
            *out++ = '-';
        }
        out = AppendDecimal(out, end, fields[i], i == 0 ? 4 : 2);
    }
    for (const char* c = ".dmp"; *c != '\0' && out < end; ++c) {
        *out++ = *c;
    }
    *out = '\0';
    return static_cast<std::size_t>(out - name);
}

long CrashDumpFilter(const platform::ExceptionPointers* exceptionPointers) {
    char name[64];
    FormatCrashDumpName(platform::CrashLocalTime(), drawnRandom.load(std::memory_order_relaxed),
                        name);
    // A link planted under the name is not followed; the dump is the user's alone.
    const int file = platform::CreateDumpFile(name);
    if (file < 0) {
        return platform::kExceptionExecuteHandler;
    }
    platform::MiniDumpWriteDump(file, exceptionPointers);
    close(file);
    return platform::kExceptionExecuteHandler;
}

void InstallCrashDumpFilter() {
    drawnRandom.store(std::rand() % 100, std::memory_order_relaxed);
    platform::SetUnhandledExceptionFilter(&CrashDumpFilter);
}
