// Pictures of windows as the player compares and saves them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace player {

// 8-bit RGB, row by row, without padding.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
};

std::optional<Picture> LoadPng(const std::filesystem::path& file);
bool SavePng(const Picture& picture, const std::filesystem::path& file);

// Whether the pixels at (x, y) of `a` and at the same place of `b` (which
// may be the same window at another scale) look alike.
bool Alike(const Picture& a, const Picture& b, int x, int y);

}  // namespace player
