// Private fonts: font files held in memory that the window toolkit may use
// beside the fonts that fontconfig finds, as AddFontMemResourceEx registers
// them for one process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform {

using FontResource = std::uint32_t;

// Registers the font bytes, which must stay valid until they are removed;
// nothing for empty bytes.
std::optional<FontResource> AddFontMemResource(std::span<const std::byte> bytes);
void RemoveFontMemResource(FontResource font);

// The bytes of every font registered now, in the order they were added.
std::vector<std::span<const std::byte>> PrivateFonts();

}  // namespace platform
