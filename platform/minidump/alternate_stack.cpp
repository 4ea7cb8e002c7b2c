#include "platform/minidump/alternate_stack.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include "platform/sanitizers.h"

// The sanitizers start threads of their own and stand in front of
// pthread_create themselves.
#define UNINST_SANITIZER_STARTS_THREADS (UNINST_ADDRESS_SANITIZER || UNINST_THREAD_SANITIZER)

namespace platform::minidump {
namespace {

// The alternate signal stack of one thread, given back when the thread ends.
class AlternateStack {
  public:
    AlternateStack() = default;
    AlternateStack(const AlternateStack&) = delete;
    AlternateStack& operator=(const AlternateStack&) = delete;

    ~AlternateStack() {
        if (memory_ == nullptr) {
            return;
        }
        stack_t current{};
        if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == Usable()) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
        }
        munmap(memory_, kGuard + size_);
    }

    void Ensure() {
        stack_t current{};
        if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
            current.ss_size >= MinimumSize()) {
            return;
        }
        if (memory_ == nullptr) {
            size_ = MinimumSize() * 4;
            void* memory = mmap(nullptr, kGuard + size_, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (memory == MAP_FAILED) {
                return;
            }
            memory_ = memory;
            // A handler that overruns the stack faults here instead of
            // writing into whatever lies below.
            mprotect(memory_, kGuard, PROT_NONE);
        }
        stack_t ours{};
        ours.ss_sp = Usable();
        ours.ss_size = size_;
        sigaltstack(&ours, nullptr);
    }

  private:
    static constexpr std::size_t kGuard = 4096;

    static std::size_t MinimumSize() {
        const std::size_t system = static_cast<std::size_t>(SIGSTKSZ);
        return system > 16 * 1024 ? system : 16 * 1024;
    }

    void* Usable() const { return static_cast<char*>(memory_) + kGuard; }

    void* memory_ = nullptr;
    std::size_t size_ = 0;
};

thread_local AlternateStack alternateStack;

#if !UNINST_SANITIZER_STARTS_THREADS

using CreateThread = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// The C library's pthread_create, the next one after ours.
CreateThread NextCreateThread() {
    static const auto next = reinterpret_cast<CreateThread>(dlsym(RTLD_NEXT, "pthread_create"));
    return next;
}

struct ThreadStart {
    void* (*routine)(void*);
    void* argument;
};

void* StartWithAlternateStack(void* start) {
    const ThreadStart copy = *static_cast<ThreadStart*>(start);
    std::free(start);
    alternateStack.Ensure();
    return copy.routine(copy.argument);
}

#endif

}  // namespace

void EnsureAlternateStack() {
    alternateStack.Ensure();
}

}  // namespace platform::minidump

#if !UNINST_SANITIZER_STARTS_THREADS

// Stands in front of the C library's for the whole process: the executable
// exports it, so the libraries' calls come here too.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*routine)(void*), void* argument) noexcept {
    using namespace platform::minidump;
    const CreateThread next = NextCreateThread();
    auto* start = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
    if (next == nullptr || start == nullptr) {
        std::free(start);
        return EAGAIN;
    }
    *start = {routine, argument};
    const int result = next(thread, attributes, StartWithAlternateStack, start);
    if (result != 0) {
        std::free(start);
    }
    return result;
}

#endif
