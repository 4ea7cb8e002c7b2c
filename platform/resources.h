// Resources built into the executable, found by type and id, and the
// version record that any of our executables carries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The bytes of the resource `type`/`id` of the running program; nothing
// when the program carries no such resource.
std::optional<std::span<const std::byte>> FindResource(std::string_view type, std::uint32_t id);

struct ResourceInfo {
    std::string type;
    std::uint32_t id = 0;
    std::uint64_t size = 0;
};

// The resources that the executable file at `file` carries.
std::optional<std::vector<ResourceInfo>> ListResources(const std::filesystem::path& file);

// VS_FIXEDFILEINFO: the fixed part of a Windows version resource.
struct VersionRecord {
    std::array<std::uint16_t, 4> fileVersion{};
    std::array<std::uint16_t, 4> productVersion{};
};

// The version record of the executable file at `file`; nothing when the file
// cannot be read or carries no record.
std::optional<VersionRecord> ReadVersionRecord(const std::filesystem::path& file);

// "1.2.3.4"
std::string FormatVersion(const std::array<std::uint16_t, 4>& version);

}  // namespace platform
