// Runs inside the crash handler: no allocation, no locks, no stdio. The
// other threads are reached with tgkill and answer in a signal handler of
// their own, through atomics only.
#include "platform/minidump/threads.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "platform/minidump/sys.h"

#if !defined(__x86_64__)
#error "the minidump writer knows the registers of x86-64 only"
#endif

namespace platform::minidump {
namespace {

enum SlotState : int { kFree = 0, kAsked, kAnswering, kAnswered, kAbandoned };

constexpr long kAnswerDeadlineNs = 1'000'000'000;
constexpr long kAskAgainNs = 100'000'000;
constexpr long kPollIntervalNs = 1'000'000;

// The set being collected, for the signal handler on the other threads.
std::atomic<ThreadSet*> collecting{nullptr};

int CollectSignal() {
    return SIGRTMIN + 5;
}

// Threads that crashed while the dump was being written, with the registers
// of their crash; their handlers' frames keep the contexts alive.
struct ParkedThread {
    std::atomic<pid_t> threadId{0};
    std::atomic<const ucontext_t*> context{nullptr};
};
constexpr std::size_t kParkedCapacity = 64;
constinit ParkedThread parked[kParkedCapacity];
constinit std::atomic<std::size_t> parkedCount{0};

const ucontext_t* ParkedContextOf(pid_t thread) {
    const std::size_t count = parkedCount.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count && i < kParkedCapacity; ++i) {
        if (parked[i].threadId.load(std::memory_order_acquire) == thread) {
            return parked[i].context.load(std::memory_order_acquire);
        }
    }
    return nullptr;
}

// getdents64 output; only the thread that dumps uses it.
alignas(dirent64) constinit char taskEntries[4096];

long MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1'000'000'000L + now.tv_nsec;
}

// With the library's pause, which a thread sanitizer knows as a blocking
// call: it then hands signals to the parked thread at once.
[[noreturn]] void Park() {
    for (;;) {
        pause();
    }
}

bool ParseThreadId(const char* name, pid_t& out) {
    pid_t value = 0;
    if (*name == '\0') {
        return false;
    }
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9') {
            return false;
        }
        value = value * 10 + (*name - '0');
    }
    out = value;
    return true;
}

}  // namespace

UNINST_NO_ASAN_RUNTIME void ParkCrashedThread(pid_t thread, const ucontext_t& crashContext) {
    const std::size_t index = parkedCount.fetch_add(1, std::memory_order_acq_rel);
    if (index < kParkedCapacity) {
        parked[index].context.store(&crashContext, std::memory_order_release);
        parked[index].threadId.store(thread, std::memory_order_release);
        // Now the thread can answer the collecting signal, with these registers.
        sigset_t collect;
        sigemptyset(&collect);
        sigaddset(&collect, CollectSignal());
        pthread_sigmask(SIG_UNBLOCK, &collect, nullptr);
    }
    Park();
}

void ContextFromSignal(const ucontext_t& signalContext, ContextAmd64& out) {
    const greg_t* g = signalContext.uc_mcontext.gregs;
    auto reg = [g](int index) { return static_cast<std::uint64_t>(g[index]); };
    out = ContextAmd64{};
    out.contextFlags = kContextControl | kContextInteger | kContextSegments;
    // CSGSFS holds cs, gs and fs (and ss on newer kernels) in 16-bit fields.
    const std::uint64_t segments = reg(REG_CSGSFS);
    out.cs = static_cast<std::uint16_t>(segments);
    out.gs = static_cast<std::uint16_t>(segments >> 16);
    out.fs = static_cast<std::uint16_t>(segments >> 32);
    out.ss = static_cast<std::uint16_t>(segments >> 48);
    out.eflags = static_cast<std::uint32_t>(reg(REG_EFL));
    out.rax = reg(REG_RAX);
    out.rcx = reg(REG_RCX);
    out.rdx = reg(REG_RDX);
    out.rbx = reg(REG_RBX);
    out.rsp = reg(REG_RSP);
    out.rbp = reg(REG_RBP);
    out.rsi = reg(REG_RSI);
    out.rdi = reg(REG_RDI);
    out.r8 = reg(REG_R8);
    out.r9 = reg(REG_R9);
    out.r10 = reg(REG_R10);
    out.r11 = reg(REG_R11);
    out.r12 = reg(REG_R12);
    out.r13 = reg(REG_R13);
    out.r14 = reg(REG_R14);
    out.r15 = reg(REG_R15);
    out.rip = reg(REG_RIP);
    if (signalContext.uc_mcontext.fpregs != nullptr) {
        static_assert(sizeof(*signalContext.uc_mcontext.fpregs) == sizeof(out.floatSave));
        std::memcpy(out.floatSave, signalContext.uc_mcontext.fpregs, sizeof(out.floatSave));
        out.mxCsr = signalContext.uc_mcontext.fpregs->mxcsr;
        out.contextFlags |= kContextFloatingPoint;
    }
}

bool ThreadSet::HasContext(std::size_t index) const {
    return slots_[index].state.load(std::memory_order_acquire) == kAnswered;
}

void ThreadSet::Collect(pid_t crashingThread, const ucontext_t& crashContext) {
    slots_[0].threadId.store(crashingThread, std::memory_order_relaxed);
    ContextFromSignal(crashContext, slots_[0].context);
    slots_[0].state.store(kAnswered, std::memory_order_release);
    count_ = 1;
    collecting.store(this, std::memory_order_release);

    struct sigaction action {};
    action.sa_sigaction = &ThreadSet::OnCollectSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigfillset(&action.sa_mask);
    if (sigaction(CollectSignal(), &action, nullptr) != 0) {
        return;
    }
    AskOthers(crashingThread);
    AwaitAnswers();
}

void ThreadSet::AskOthers(pid_t crashingThread) {
    const int dir = sys::Open("/proc/self/task", O_RDONLY | O_DIRECTORY);
    if (dir < 0) {
        return;
    }
    long n = 0;
    while ((n = sys::GetDents(dir, taskEntries, sizeof(taskEntries))) > 0) {
        for (long pos = 0; pos < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(taskEntries + pos);
            pos += entry->d_reclen;
            pid_t thread = 0;
            if (ParseThreadId(entry->d_name, thread) && thread != crashingThread) {
                Ask(thread);
            }
        }
    }
    sys::Close(dir);
}

// A thread gets a slot while there is one; beyond them it is only held.
void ThreadSet::Ask(pid_t thread) {
    const pid_t process = sys::GetPid();
    if (count_ == kCapacity) {
        unrecordedAsked_ += sys::TgKill(process, thread, CollectSignal()) == 0 ? 1 : 0;
        return;
    }
    ThreadSlot& slot = slots_[count_];
    slot.threadId.store(thread, std::memory_order_relaxed);
    slot.state.store(kAsked, std::memory_order_release);
    if (sys::TgKill(process, thread, CollectSignal()) == 0) {
        ++count_;
    } else {
        slot.state.store(kFree, std::memory_order_relaxed);
    }
}

// A sanitizer's run-time may only note a signal that reaches a thread inside
// it, for later, and the thread may then block without answering: another
// signal finds it blocked, where the run-time hands signals on at once. A
// thread that has answered is parked with the signal blocked, so asking it
// again costs nothing.
void ThreadSet::AskAgain() {
    const pid_t process = sys::GetPid();
    for (std::size_t i = 1; i < count_; ++i) {
        if (slots_[i].state.load(std::memory_order_acquire) == kAsked) {
            sys::TgKill(process, slots_[i].threadId.load(std::memory_order_relaxed),
                        CollectSignal());
        }
    }
}

void ThreadSet::AwaitAnswers() {
    const long start = MonotonicNs();
    long askedAt = start;
    for (;;) {
        const long now = MonotonicNs();
        if (Settled(now - start >= kAnswerDeadlineNs)) {
            return;
        }
        if (now - askedAt >= kAskAgainNs) {
            AskAgain();
            askedAt = now;
        }
        const timespec interval{0, kPollIntervalNs};
        nanosleep(&interval, nullptr);
    }
}

// Whether every thread asked is held, or, once `late`, left out. At the
// deadline a thread that has not begun to answer is left out; one that has
// begun finishes a copy of a few hundred bytes.
bool ThreadSet::Settled(bool late) {
    bool settled = late || unrecordedHeld_.load(std::memory_order_acquire) >= unrecordedAsked_;
    for (std::size_t i = 1; i < count_; ++i) {
        int state = slots_[i].state.load(std::memory_order_acquire);
        if (late && state == kAsked && slots_[i].state.compare_exchange_strong(state, kAbandoned)) {
            continue;
        }
        settled = settled && state != kAsked && state != kAnswering;
    }
    return settled;
}

ThreadSlot* ThreadSet::SlotOf(pid_t thread) {
    for (ThreadSlot& slot : slots_) {
        if (slot.state.load(std::memory_order_acquire) != kFree &&
            slot.threadId.load(std::memory_order_relaxed) == thread) {
            return &slot;
        }
    }
    return nullptr;
}

UNINST_NO_ASAN_RUNTIME void ThreadSet::OnCollectSignal(int, siginfo_t* info, void* context) {
    ThreadSet* set = collecting.load(std::memory_order_acquire);
    if (set == nullptr || info->si_code != SI_TKILL || info->si_pid != sys::GetPid()) {
        return;
    }
    const pid_t self = sys::GetTid();
    ThreadSlot* slot = set->SlotOf(self);
    int state = kAsked;
    if (slot == nullptr) {
        set->unrecordedHeld_.fetch_add(1, std::memory_order_acq_rel);
    } else if (slot->state.compare_exchange_strong(state, kAnswering)) {
        const ucontext_t* crash = ParkedContextOf(self);
        ContextFromSignal(crash != nullptr ? *crash : *static_cast<const ucontext_t*>(context),
                          slot->context);
        slot->state.store(kAnswered, std::memory_order_release);
    }
    Park();
}

}  // namespace platform::minidump
