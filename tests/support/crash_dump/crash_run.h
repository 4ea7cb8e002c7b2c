// Runs the crashing program (and the tools that read its dumps) for the
// crash dump tests.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/sanitizers.h"
#include "tests/common/temp_dir.h"

namespace crash_test {

// How the crashing program crashes, the signal that ends it, the function
// a backtrace must name and how often it installs the filter.
struct CrashCase {
    const char* mode;
    int signal;
    const char* function;
    int installations;
};

inline const CrashCase kCrashCases[] = {
    {"main-null", SIGSEGV, "CrashOnMainThread", 1},
    {"thread-null", SIGSEGV, "CrashOnSecondThread", 1},
    {"abort", SIGABRT, "CrashWithAbort", 1},
    {"uncaught", SIGABRT, "CrashWithUncaughtException", 1},
    {"trap", SIGILL, "CrashWithTrap", 1},
    {"bus", SIGBUS, "CrashWithBusError", 1},
    {"division", SIGFPE, "CrashWithDivision", 1},
    {"recursion", SIGSEGV, "CrashByRecursion", 1},
    {"thread-recursion", SIGSEGV, "CrashByRecursion", 2},
#if !UNINST_THREAD_SANITIZER
    // ThreadSanitizer's pthread_create stands in front of ours and gives a
    // thread no alternate stack: only a thread that installs the filter has one.
    {"plain-thread-recursion", SIGSEGV, "CrashByRecursion", 1},
    {"library-thread-recursion", SIGSEGV, "CrashByRecursion", 1},
#endif
    {"two-threads", SIGSEGV, "CrashTogether", 1},
    {"crash-during-dump", SIGSEGV, "CrashOnMainThread", 1},
    {"reinstalled", SIGSEGV, "CrashOnMainThread", 2},
    {"no-descriptors", SIGSEGV, "CrashOnMainThread", 1},
};

inline void PrintTo(const CrashCase& crash, std::ostream* out) {
    *out << crash.mode;
}

// The test names of the cases.
inline std::string CaseName(const testing::TestParamInfo<CrashCase>& info) {
    std::string name = info.param.mode;
    std::erase(name, '-');
    return name;
}

using TempFolder = testing_support::TempDir;

struct RunResult {
    bool exited = false;  // else killed by a signal
    int exitCode = -1;
    int signal = 0;
    std::string output;  // standard output; standard error is dropped
};

// Runs `command` in `folder` with core files allowed up to the hard limit,
// so that a crash which is not caught leaves its core there.
// `environment` entries ("NAME=value") are added to ours.
RunResult RunProgram(const std::vector<std::string>& command, const std::filesystem::path& folder,
                     const std::vector<std::string>& environment = {});

// The crashing program.
std::filesystem::path Crasher();

// The crashing program run by an ordinary user: by nobody through setpriv
// when the test runs as root, from a copy in `folder` (which every user may
// enter: the build folder may be closed to others), else by the test's own
// user. The command up to the program; nothing when root has no setpriv.
std::optional<std::vector<std::string>> CrasherAsOrdinaryUser(const TempFolder& folder);

// The names in `folder`.
std::vector<std::string> FolderEntries(const std::filesystem::path& folder);

using testing_support::ReadFile;

}  // namespace crash_test
