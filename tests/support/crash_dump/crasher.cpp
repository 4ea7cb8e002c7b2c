// Installs the crash dump filter and then crashes in the way its first
// argument names. Built without optimisation and with frame pointers, so that
// every function below keeps its own frame in a backtrace.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/crash_dump.h"

namespace {

// The crashes are the processor's faults, not the undefined-behaviour
// sanitizer's reports, which would end the program first.
#define HARDWARE_FAULT __attribute__((noinline, no_sanitize("undefined")))

volatile int* volatile nowhere = nullptr;
volatile int seven = 7;
volatile int zero = 0;
volatile bool forever = true;

HARDWARE_FAULT void CrashOnMainThread() {
    *nowhere = 1;
}

HARDWARE_FAULT void CrashOnSecondThread() {
    *nowhere = 2;
}

[[gnu::noinline]] void CrashWithAbort() {
    std::abort();
}

[[gnu::noinline]] void CrashWithUncaughtException() {
    throw std::runtime_error("nobody catches this");
}

[[gnu::noinline]] void CrashWithTrap() {
    __builtin_trap();
}

// A page of a file that has no byte there.
HARDWARE_FAULT void CrashWithBusError() {
    const int file = memfd_create("empty", 0);
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    if (page != MAP_FAILED) {
        *static_cast<volatile char*>(page) = 1;
    }
}

HARDWARE_FAULT int CrashWithDivision() {
    return seven / zero;
}

[[gnu::noinline]] int CrashByRecursion(int depth) {
    volatile char frame[256];
    frame[0] = static_cast<char>(depth);
    return forever ? CrashByRecursion(depth + 1) + frame[0] : 0;
}

void* RecurseOnThread(void*) {
    CrashByRecursion(0);
    return nullptr;
}

// Both threads wait until the other is ready, then fault together.
std::atomic<int> ready{0};
HARDWARE_FAULT void CrashTogether() {
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    *nowhere = 3;
}

bool DumpBegun() {
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        if (entry.path().extension() == ".dmp") {
            return true;
        }
    }
    return false;
}

// Crashes while the dump of another thread's crash is being written. Until
// then it takes no signal but the crash signals, so it cannot have answered
// the dump's call for its registers before its own crash.
HARDWARE_FAULT void CrashDuringDump(std::atomic<bool>* started) {
    sigset_t others;
    sigfillset(&others);
    for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
        sigdelset(&others, signal);
    }
    pthread_sigmask(SIG_BLOCK, &others, nullptr);
    started->store(true);
    while (!DumpBegun()) {
    }
    *nowhere = 4;
}

// Takes every descriptor the process may still open, with a thread waiting
// beside, so the dump needs its reserve for the file and for reading /proc.
void UseUpDescriptors() {
    // Running before the descriptors run out: a sanitizer's checks at the
    // start of a thread need a pipe.
    std::atomic<bool> running{false};
    std::thread([&running] {
        running.store(true);
        for (;;) {
            pause();
        }
    }).detach();
    while (!running.load()) {
    }
    const rlimit few{64, 64};
    setrlimit(RLIMIT_NOFILE, &few);
    while (open("/dev/null", O_RDONLY) >= 0) {
    }
}

// The dump, once its header is in the file: by then every other thread
// should be held still.
bool DumpHasBegunWriting() {
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        if (entry.path().extension() == ".dmp" && entry.file_size() > 0) {
            return true;
        }
    }
    return false;
}

// 300 threads beside the main one, the last of which would leave a mark
// if it still ran while the dump was written.
void StartManyThreads() {
    for (int i = 0; i < 299; ++i) {
        std::thread([] {
            for (;;) {
                pause();
            }
        }).detach();
    }
    std::atomic<bool> watching{false};
    std::thread([&watching] {
        watching.store(true);
        while (!DumpHasBegunWriting()) {
            usleep(1000);
        }
        std::fclose(std::fopen("still-running", "w"));
    }).detach();
    while (!watching.load()) {
    }
}

void OtherComponentsHandler(int) {
    _exit(42);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    const std::string_view mode = argv[1];
    std::srand(static_cast<unsigned>(std::atoi(argv[2])));
    if (mode == "no-filter") {
        CrashOnMainThread();
        return 0;
    }
    InstallCrashDumpFilter();
    if (mode == "main-null") {
        CrashOnMainThread();
    } else if (mode == "thread-null") {
        std::thread(CrashOnSecondThread).join();
    } else if (mode == "abort") {
        CrashWithAbort();
    } else if (mode == "uncaught") {
        CrashWithUncaughtException();
    } else if (mode == "trap") {
        CrashWithTrap();
    } else if (mode == "bus") {
        CrashWithBusError();
    } else if (mode == "crash-during-dump") {
        std::atomic<bool> started{false};
        std::thread other(CrashDuringDump, &started);
        while (!started.load()) {
        }
        CrashOnMainThread();
        other.join();
    } else if (mode == "division") {
        CrashWithDivision();
    } else if (mode == "recursion") {
        CrashByRecursion(0);
    } else if (mode == "thread-recursion") {
        // The thread's own installation gives it an alternate signal stack.
        std::thread([] {
            InstallCrashDumpFilter();
            CrashByRecursion(0);
        }).join();
    } else if (mode == "plain-thread-recursion") {
        // A thread that never installs the filter, started as C code starts one.
        pthread_t thread;
        if (pthread_create(&thread, nullptr, RecurseOnThread, nullptr) == 0) {
            pthread_join(thread, nullptr);
        }
    } else if (mode == "library-thread-recursion") {
        // The same, started by the C++ library from its shared object.
        std::thread([] { CrashByRecursion(0); }).join();
    } else if (mode == "two-threads") {
        std::thread other(CrashTogether);
        CrashTogether();
        other.join();
    } else if (mode == "full-disk") {
        // Writes beyond the first 200 bytes fail, as on a full disk.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit small{200, 200};
        setrlimit(RLIMIT_FSIZE, &small);
        CrashOnMainThread();
    } else if (mode == "no-descriptors") {
        UseUpDescriptors();
        CrashOnMainThread();
    } else if (mode == "many-threads") {
        StartManyThreads();
        CrashOnMainThread();
    } else if (mode == "reinstalled") {
        // Another component takes the signal over; installing again wins.
        signal(SIGSEGV, OtherComponentsHandler);
        InstallCrashDumpFilter();
        CrashOnMainThread();
    } else {
        return 2;
    }
    return 0;
}
