#include "platform/sysfs/pci_ids.h"

#include <algorithm>

#include "platform/sysfs.h"

namespace platform::sysfs {
namespace {

// libpci reads lines with fgets into a buffer of this size.
constexpr std::size_t kLineBuffer = 1024;

bool IsWhite(char c) {
    return c == ' ' || c == '\t';
}

// The character at `i`, or the terminating zero beyond the end.
char At(std::string_view text, std::size_t i) {
    return i < text.size() ? text[i] : '\0';
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// `count` hex digits at `at`, followed by a blank unless `blank` is false.
std::optional<std::uint32_t> Hex(std::string_view text, std::size_t at, std::size_t count,
                                 bool blank = true) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const int digit = HexDigit(At(text, at + i));
        if (digit < 0) {
            return std::nullopt;
        }
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    if (blank && !IsWhite(At(text, at + count))) {
        return std::nullopt;
    }
    return value;
}

// The name after the blanks from `at`; libpci refuses an empty one.
std::optional<std::string_view> NameAt(std::string_view text, std::size_t at) {
    while (IsWhite(At(text, at))) {
        ++at;
    }
    if (at >= text.size()) {
        return std::nullopt;
    }
    return text.substr(at);
}

// One line as libpci's parser sees it: what fgets gives, cut at the first
// line end or zero, less one trailing blank.
struct Line {
    std::string_view text;
    std::size_t next = 0;  // where the next read starts
    bool tooLong = false;  // cut by the buffer or a zero before the end of the file
};

Line ReadLine(std::string_view file, std::size_t from) {
    std::string_view chunk = file.substr(from, std::min(kLineBuffer - 1, file.size() - from));
    const std::size_t newline = chunk.find('\n');
    if (newline != std::string_view::npos) {
        chunk = chunk.substr(0, newline + 1);
    }
    Line line;
    line.next = from + chunk.size();
    // fgets meets the end of the file only when it stops short of the buffer
    // without a line end.
    const bool endOfFile = newline == std::string_view::npos && line.next == file.size() &&
                           chunk.size() < kLineBuffer - 1;
    // The first of a line end, a carriage return or a zero ends the text; a
    // zero or the buffer's end is taken for a line too long.
    std::string_view text = chunk.substr(0, newline);
    const std::size_t carriageReturn = text.find('\r');
    text = text.substr(0, carriageReturn);
    const std::size_t zero = text.find('\0');
    line.text = text.substr(0, zero);
    const bool endedByLine =
        zero == std::string_view::npos &&
        (newline != std::string_view::npos || carriageReturn != std::string_view::npos);
    line.tooLong = !endedByLine && !endOfFile;
    if (!line.text.empty() && IsWhite(line.text.back())) {
        line.text.remove_suffix(1);
    }
    return line;
}

bool IsBlankOrComment(std::string_view text) {
    const auto first = std::find_if_not(text.begin(), text.end(), IsWhite);
    return first == text.end() || *first == '#';
}

// Whether any key of a level's siblings repeats; empties them for the next parent.
bool Repeats(std::vector<std::uint64_t>& keys) {
    std::sort(keys.begin(), keys.end());
    const bool repeated = std::adjacent_find(keys.begin(), keys.end()) != keys.end();
    keys.clear();
    return repeated;
}

enum class Block {
    None,
    Vendor,
    Device,
    Subsystem,
    GenericSubsystem,
    Class,
    Subclass,
    ProgIf,
    Unknown
};

// What libpci's parser keeps between lines, and the entries whose repeats it
// refuses, each kept among the siblings that could repeat it.
struct Parser {
    Block block = Block::None;
    std::uint32_t id1 = 0;
    std::uint32_t id2 = 0;
    std::vector<std::uint64_t> vendors, devices, subsystems, generic, classes, subclasses, progIfs;
    bool repeated = false;

    void Close(std::vector<std::uint64_t>& keys) { repeated = Repeats(keys) || repeated; }
};

}  // namespace

PciIds::PciIds(const std::filesystem::path& file) {
    // A file that does not open has no names, as with libpci; one whose read
    // fails (libpci's "I/O error") is taken for one that does not open.
    auto text = ReadFile(file);
    if (!text) {
        return;
    }
    text_ = std::move(*text);
    refused_ = !Check();
    if (refused_) {
        vendors_.clear();
    }
    std::sort(vendors_.begin(), vendors_.end(),
              [](const VendorEntry& a, const VendorEntry& b) { return a.id < b.id; });
}

// libpci's parser, line by line, keeping the vendors.
bool PciIds::Check() {
    Parser parser;
    const auto topLevel = [&](std::size_t at) {
        if (!vendors_.empty() && vendors_.back().end == 0) {
            vendors_.back().end = at;
        }
        parser.Close(parser.devices);
        parser.Close(parser.subsystems);
        parser.Close(parser.subclasses);
        parser.Close(parser.progIfs);
    };
    for (std::size_t at = 0; at < text_.size();) {
        const Line line = ReadLine(text_, at);
        const std::size_t start = at;
        at = line.next;
        if (line.tooLong) {
            return false;
        }
        if (IsBlankOrComment(line.text)) {
            continue;
        }
        const std::size_t nest = std::min(line.text.find_first_not_of('\t'), line.text.size());
        const std::string_view p = line.text.substr(nest);
        std::optional<std::uint32_t> id;
        std::size_t nameAt = 0;
        if (nest == 0) {
            topLevel(start);
            if (p[0] == 'C' && At(p, 1) == ' ') {
                id = Hex(p, 2, 2);
                parser.block = Block::Class;
                parser.classes.push_back(id.value_or(0));
                nameAt = 5;
            } else if (p[0] == 'S' && At(p, 1) == ' ') {
                id = Hex(p, 2, 4, false);
                if (!id || p.size() != 6) {
                    return false;
                }
                const bool known = std::any_of(vendors_.begin(), vendors_.end(),
                                               [&](const VendorEntry& v) { return v.id == *id; });
                if (!known) {
                    return false;
                }
                parser.block = Block::GenericSubsystem;
                parser.id1 = *id;
                continue;
            } else if (p[0] >= 'A' && p[0] <= 'Z' && At(p, 1) == ' ') {
                parser.block = Block::Unknown;
                continue;
            } else {
                id = Hex(p, 0, 4);
                parser.block = Block::Vendor;
                parser.vendors.push_back(id.value_or(0));
                nameAt = 5;
            }
            if (!id) {
                return false;
            }
            parser.id1 = *id;
            const auto name = NameAt(p, nameAt);
            if (!name) {
                return false;
            }
            if (parser.block == Block::Vendor) {
                vendors_.push_back({static_cast<std::uint16_t>(*id), *name, at, 0});
            }
            continue;
        }
        if (parser.block == Block::Unknown) {
            continue;
        }
        std::vector<std::uint64_t>* siblings = nullptr;
        if (nest == 1) {
            switch (parser.block) {
                case Block::Vendor:
                case Block::Device:
                case Block::Subsystem:
                    id = Hex(p, 0, 4);
                    parser.block = Block::Device;
                    parser.Close(parser.subsystems);
                    siblings = &parser.devices;
                    nameAt = 5;
                    break;
                case Block::GenericSubsystem:
                    id = Hex(p, 0, 4);
                    siblings = &parser.generic;
                    nameAt = 5;
                    break;
                case Block::Class:
                case Block::Subclass:
                case Block::ProgIf:
                    id = Hex(p, 0, 2);
                    parser.block = Block::Subclass;
                    parser.Close(parser.progIfs);
                    siblings = &parser.subclasses;
                    nameAt = 3;
                    break;
                default:
                    return false;
            }
            if (!id) {
                return false;
            }
            parser.id2 = *id;
            siblings->push_back(std::uint64_t{parser.id1} << 16 | *id);
        } else if (nest == 2) {
            switch (parser.block) {
                case Block::Device:
                case Block::Subsystem: {
                    const auto subvendor = Hex(p, 0, 4);
                    const auto subdevice = subvendor ? Hex(p, 5, 4) : std::nullopt;
                    if (!subdevice) {
                        return false;
                    }
                    parser.block = Block::Subsystem;
                    parser.subsystems.push_back(std::uint64_t{*subvendor} << 16 | *subdevice);
                    nameAt = 10;
                    break;
                }
                case Block::Class:
                case Block::Subclass:
                case Block::ProgIf:
                    id = Hex(p, 0, 2);
                    if (!id) {
                        return false;
                    }
                    parser.block = Block::ProgIf;
                    parser.progIfs.push_back(*id);
                    nameAt = 3;
                    break;
                default:
                    return false;
            }
        } else {
            return false;
        }
        if (!NameAt(p, nameAt)) {
            return false;
        }
    }
    topLevel(text_.size());
    parser.Close(parser.vendors);
    parser.Close(parser.generic);
    parser.Close(parser.classes);
    return !parser.repeated;
}

const PciIds::VendorEntry* PciIds::FindVendor(std::uint16_t vendor) const {
    const auto found =
        std::lower_bound(vendors_.begin(), vendors_.end(), vendor,
                         [](const VendorEntry& entry, std::uint16_t id) { return entry.id < id; });
    return found != vendors_.end() && found->id == vendor ? &*found : nullptr;
}

std::optional<std::string_view> PciIds::Vendor(std::uint16_t vendor) const {
    const VendorEntry* entry = FindVendor(vendor);
    return entry != nullptr ? std::optional(entry->name) : std::nullopt;
}

std::optional<std::string_view> PciIds::Device(std::uint16_t vendor, std::uint16_t device) const {
    const VendorEntry* entry = FindVendor(vendor);
    if (entry == nullptr) {
        return std::nullopt;
    }
    // The file passed the check, so each line of one tab in the block is a device.
    for (std::size_t at = entry->begin; at < entry->end;) {
        const Line line = ReadLine(text_, at);
        at = line.next;
        if (IsBlankOrComment(line.text) || line.text.find_first_not_of('\t') != 1) {
            continue;
        }
        if (Hex(line.text, 1, 4) == device) {
            return NameAt(line.text, 6);
        }
    }
    return std::nullopt;
}

}  // namespace platform::sysfs
