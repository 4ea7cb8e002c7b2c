// Runs inside the crash handler: no allocation, no locks, no stdio.
#include "platform/minidump/proc_maps.h"

#include <fcntl.h>

#include "platform/minidump/sys.h"

namespace platform::minidump {
namespace {

int DigitValue(char c, int base) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (base == 16 && c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Reads digits of `base` from `line` at `pos` up to the character `end`
// (which it steps over); false when there is no digit or another character.
bool ParseNumber(std::string_view line, std::size_t& pos, int base, char end,
                 std::uint64_t& value) {
    value = 0;
    const std::size_t first = pos;
    while (pos < line.size() && DigitValue(line[pos], base) >= 0) {
        value = value * static_cast<std::uint64_t>(base) +
                static_cast<std::uint64_t>(DigitValue(line[pos], base));
        ++pos;
    }
    if (pos == first) {
        return false;
    }
    if (end == '\0') {
        return pos == line.size() || line[pos] == ' ';
    }
    if (pos >= line.size() || line[pos] != end) {
        return false;
    }
    ++pos;
    return true;
}

}  // namespace

bool ParseMapsLine(std::string_view line, Mapping& out) {
    Mapping m;
    std::size_t pos = 0;
    std::uint64_t ignored = 0;
    if (!ParseNumber(line, pos, 16, '-', m.start) || !ParseNumber(line, pos, 16, ' ', m.end) ||
        m.end < m.start) {
        return false;
    }
    if (pos + 5 > line.size() || line[pos + 4] != ' ') {
        return false;
    }
    m.readable = line[pos] == 'r';
    m.executable = line[pos + 2] == 'x';
    pos += 5;
    if (!ParseNumber(line, pos, 16, ' ', m.offset) || !ParseNumber(line, pos, 16, ':', ignored) ||
        !ParseNumber(line, pos, 16, ' ', ignored) || !ParseNumber(line, pos, 10, '\0', m.inode)) {
        return false;
    }
    while (pos < line.size() && line[pos] == ' ') {
        ++pos;
    }
    m.pathOffset = static_cast<std::uint32_t>(pos);
    m.pathLength = static_cast<std::uint32_t>(line.size() - pos);
    out = m;
    return true;
}

bool MemoryMap::Read() {
    textSize_ = 0;
    count_ = 0;
    const int fd = sys::Open("/proc/self/maps", O_RDONLY);
    if (fd < 0) {
        return false;
    }
    long n = 0;
    while (textSize_ < kTextCapacity &&
           (n = sys::Read(fd, text_ + textSize_, kTextCapacity - textSize_)) > 0) {
        textSize_ += static_cast<std::size_t>(n);
    }
    sys::Close(fd);
    // Keep whole lines only.
    while (textSize_ > 0 && text_[textSize_ - 1] != '\n') {
        --textSize_;
    }
    Parse();
    return n >= 0;
}

void MemoryMap::Parse() {
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < textSize_ && count_ < kMappingCapacity; ++i) {
        if (text_[i] != '\n') {
            continue;
        }
        Mapping& m = mappings_[count_];
        if (ParseMapsLine(std::string_view(text_ + lineStart, i - lineStart), m)) {
            m.pathOffset += static_cast<std::uint32_t>(lineStart);
            ++count_;
        }
        lineStart = i + 1;
    }
}

std::string_view MemoryMap::PathOf(const Mapping& mapping) const {
    return {text_ + mapping.pathOffset, mapping.pathLength};
}

const Mapping* MemoryMap::Find(std::uint64_t address) const {
    for (std::size_t i = 0; i < count_; ++i) {
        if (address >= mappings_[i].start && address < mappings_[i].end) {
            return &mappings_[i];
        }
    }
    return nullptr;
}

const Mapping* MemoryMap::FindReadableAtOrAbove(std::uint64_t address, std::uint64_t reach) const {
    // The map is sorted by address.
    for (std::size_t i = 0; i < count_; ++i) {
        const Mapping& m = mappings_[i];
        if (address >= m.end || !m.readable) {
            continue;
        }
        return m.start <= address || m.start - address <= reach ? &m : nullptr;
    }
    return nullptr;
}

}  // namespace platform::minidump
