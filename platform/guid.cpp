#include "platform/guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::optional<Guid> CreateGuid() {
    std::array<std::uint8_t, 16> bits{};
    std::size_t filled = 0;
    while (filled < bits.size()) {
        const ssize_t got = getrandom(bits.data() + filled, bits.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        filled += static_cast<std::size_t>(got);
    }
    // Version 4, variant 1, as CoCreateGuid makes them.
    bits[7] = static_cast<std::uint8_t>((bits[7] & 0x0F) | 0x40);
    bits[8] = static_cast<std::uint8_t>((bits[8] & 0x3F) | 0x80);
    Guid guid;
    std::memcpy(&guid.data1, bits.data(), 4);
    std::memcpy(&guid.data2, bits.data() + 4, 2);
    std::memcpy(&guid.data3, bits.data() + 6, 2);
    std::memcpy(guid.data4.data(), bits.data() + 8, 8);
    return guid;
}

}  // namespace platform
