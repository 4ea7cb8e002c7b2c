// SetUnhandledExceptionFilter: the crash signals and std::terminate routed
// to one filter. The signal handler itself is async-signal-safe: it claims
// the crash, turns core files off, calls the filter and ends the process.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "platform/minidump.h"
#include "platform/minidump/alternate_stack.h"
#include "platform/minidump/prepare.h"
#include "platform/minidump/reserve.h"
#include "platform/minidump/sys.h"
#include "platform/minidump/threads.h"

namespace platform {
namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

std::atomic<UnhandledExceptionFilter> currentFilter{nullptr};
std::atomic<std::int64_t> savedUtcOffset{0};
std::atomic<pid_t> crashingThread{0};
std::once_flag prepareOnce;

void RefreshUtcOffset() {
    const time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) != nullptr) {
        savedUtcOffset.store(local.tm_gmtoff, std::memory_order_relaxed);
    }
}

UNINST_NO_ASAN_RUNTIME void OnCrashSignal(int signal, siginfo_t* info, void* context) {
    const pid_t self = minidump::sys::GetTid();
    const auto* registers = static_cast<const ucontext_t*>(context);
    pid_t none = 0;
    if (!crashingThread.compare_exchange_strong(none, self)) {
        // Another thread is writing the dump and will end the process.
        minidump::ParkCrashedThread(self, *registers);
    }
    // Should the handler itself fault, the kernel ends the process: without a
    // core file and without the system's crash reporter.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

    const ExceptionPointers pointers{info, registers, self};
    if (const UnhandledExceptionFilter filter = currentFilter.load(std::memory_order_acquire)) {
        filter(&pointers);
    }
    _exit(128 + signal);
}

// A C++ exception that nobody catches ends as an abort, which the SIGABRT
// handler turns into a dump whose stack still holds the throwing function.
[[noreturn]] void OnTerminate() {
    std::abort();
}

}  // namespace

UnhandledExceptionFilter SetUnhandledExceptionFilter(UnhandledExceptionFilter filter) {
    std::call_once(prepareOnce, minidump::PrepareMiniDumps);
    minidump::KeepReserves();
    RefreshUtcOffset();
    minidump::EnsureAlternateStack();
    const UnhandledExceptionFilter previous =
        currentFilter.exchange(filter, std::memory_order_acq_rel);

    struct sigaction action {};
    action.sa_sigaction = &OnCrashSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigfillset(&action.sa_mask);
    for (const int signal : kCrashSignals) {
        sigaction(signal, &action, nullptr);
    }
    std::set_terminate(&OnTerminate);
    return previous;
}

SystemTime CrashLocalTime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return SystemTimeFromUnix(now.tv_sec, static_cast<int>(now.tv_nsec / 1'000'000),
                              savedUtcOffset.load(std::memory_order_relaxed));
}

SystemTime SystemTimeFromUnix(std::int64_t unixSeconds, int milliseconds,
                              std::int64_t utcOffsetSeconds) {
    constexpr std::int64_t kDay = 86'400;
    const std::int64_t local = unixSeconds + utcOffsetSeconds;
    std::int64_t days = local / kDay;
    std::int64_t secondOfDay = local % kDay;
    if (secondOfDay < 0) {
        secondOfDay += kDay;
        --days;
    }
    // Days since 1970-01-01 to the proleptic Gregorian calendar, counted in
    // 400-year eras that begin on 1 March.
    days += 719'468;
    const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
    const std::int64_t dayOfEra = days - era * 146'097;
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    SystemTime time;
    time.day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    time.month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
    time.year = static_cast<int>(yearOfEra + era * 400 + (time.month <= 2 ? 1 : 0));
    time.hour = static_cast<int>(secondOfDay / 3600);
    time.minute = static_cast<int>(secondOfDay / 60 % 60);
    time.second = static_cast<int>(secondOfDay % 60);
    time.milliseconds = milliseconds;
    return time;
}

}  // namespace platform
