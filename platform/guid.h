// CoCreateGuid: 128 random bits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace platform {

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};
};

// Nothing when the system has no randomness to give.
std::optional<Guid> CreateGuid();

}  // namespace platform
