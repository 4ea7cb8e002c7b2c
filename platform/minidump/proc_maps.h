// The memory map of the process (/proc/self/maps), read and parsed inside
// the crash handler into fixed storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::minidump {

struct Mapping {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t offset = 0;  // into the mapped file
    std::uint64_t inode = 0;   // 0 for memory that no file backs
    std::uint32_t pathOffset = 0;
    std::uint32_t pathLength = 0;
    bool readable = false;
    bool executable = false;
};

// One line of /proc/self/maps without its line feed; false when it does not
// have the form "start-end perms offset dev inode [path]". The path's offset
// is counted from `line`.
bool ParseMapsLine(std::string_view line, Mapping& out);

class MemoryMap {
  public:
    // Reads /proc/self/maps; a map larger than the storage is cut at a line.
    // False when it cannot be read at all.
    bool Read();

    std::string_view Text() const { return {text_, textSize_}; }
    std::size_t Count() const { return count_; }
    const Mapping& operator[](std::size_t index) const { return mappings_[index]; }
    std::string_view PathOf(const Mapping& mapping) const;

    // The mapping that holds `address`; null when none does.
    const Mapping* Find(std::uint64_t address) const;
    // The readable mapping that holds `address` or, failing that, the first
    // readable one above it within `reach` bytes; null when there is none.
    const Mapping* FindReadableAtOrAbove(std::uint64_t address, std::uint64_t reach) const;

  private:
    void Parse();

    // Large enough for the maps of a sanitizer build with a few hundred threads.
    static constexpr std::size_t kTextCapacity = 1024 * 1024;
    static constexpr std::size_t kMappingCapacity = 8192;

    char text_[kTextCapacity] = {};
    std::size_t textSize_ = 0;
    Mapping mappings_[kMappingCapacity] = {};
    std::size_t count_ = 0;
};

}  // namespace platform::minidump
