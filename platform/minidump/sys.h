// Plain system calls for the crash handler. They go to the kernel directly,
// so that no library wrapper (and no sanitizer's interceptor, which would
// inspect or record the buffers) stands between the handler and the kernel.
// A buffer the kernel cannot read gives EFAULT instead of a second fault.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

// For the crash handler's functions that call a function which never
// returns: AddressSanitizer would first call into its run-time, which reads
// the thread's attributes with an allocation, and the allocator's lock may
// belong to a thread that the dump holds still.
#define UNINST_NO_ASAN_RUNTIME __attribute__((no_sanitize("address")))

namespace platform::minidump::sys {

inline long Result(long value) {
    return value < 0 ? -errno : value;
}

inline int Open(const char* path, int flags, mode_t mode = 0) {
    return static_cast<int>(Result(syscall(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, mode)));
}

inline void Close(int fd) {
    syscall(SYS_close, fd);
}

// Negative errno values on failure; EINTR is retried.
inline long Read(int fd, void* buffer, std::size_t size) {
    long n;
    do {
        n = Result(syscall(SYS_read, fd, buffer, size));
    } while (n == -EINTR);
    return n;
}

inline long Write(int fd, const void* buffer, std::size_t size) {
    long n;
    do {
        n = Result(syscall(SYS_write, fd, buffer, size));
    } while (n == -EINTR);
    return n;
}

inline long WriteAt(int fd, const void* buffer, std::size_t size, std::uint64_t offset) {
    long n;
    do {
        n = Result(syscall(SYS_pwrite64, fd, buffer, size, offset));
    } while (n == -EINTR);
    return n;
}

inline long GetDents(int fd, void* buffer, std::size_t size) {
    return Result(syscall(SYS_getdents64, fd, buffer, size));
}

inline pid_t GetPid() {
    return static_cast<pid_t>(syscall(SYS_getpid));
}

inline pid_t GetTid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

inline long TgKill(pid_t process, pid_t thread, int signal) {
    return Result(syscall(SYS_tgkill, process, thread, signal));
}

}  // namespace platform::minidump::sys
