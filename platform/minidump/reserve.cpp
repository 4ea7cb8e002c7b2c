#include "platform/minidump/reserve.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

#include "platform/minidump.h"
#include "platform/minidump/sys.h"

namespace platform::minidump {
namespace {

constexpr std::size_t kReserveCount = static_cast<std::size_t>(Reserve::Count);
constinit std::atomic<int> reserves[kReserveCount] = {-1, -1};

std::atomic<int>& Slot(Reserve which) {
    return reserves[static_cast<std::size_t>(which)];
}

}  // namespace

void KeepReserves() {
    for (std::atomic<int>& slot : reserves) {
        if (slot.load(std::memory_order_acquire) >= 0) {
            continue;
        }
        // The root exists everywhere, and a path descriptor costs nothing.
        const int fd = open("/", O_PATH | O_CLOEXEC);
        int none = -1;
        if (fd >= 0 && !slot.compare_exchange_strong(none, fd, std::memory_order_acq_rel)) {
            close(fd);
        }
    }
}

void ReleaseReserve(Reserve which) {
    const int fd = Slot(which).exchange(-1, std::memory_order_acq_rel);
    if (fd >= 0) {
        sys::Close(fd);
    }
}

}  // namespace platform::minidump

namespace platform {

int CreateDumpFile(const char* path) {
    // Another thread may take the freed place first; it is then no worse than
    // without the reserve.
    minidump::ReleaseReserve(minidump::Reserve::DumpFile);
    return minidump::sys::Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
}

}  // namespace platform
