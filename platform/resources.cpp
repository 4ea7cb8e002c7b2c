/*
 * Finds resources in a directory linked into the running program, and reads the same kind of
 * directory, or a version record, out of the sections of an executable file. Both directory
 * sources go through one parser, which checks each entry against the number of bytes it was told
 * are there. Lookups in the program return views of its own memory, while file lookups copy what
 * they need.
 */
#include "platform/resources.h"

#include <elf.h>

#include <cstring>
#include <fstream>

// Defined by the generated assembler file of the resources library; programs
// that carry no resources leave it null.
extern "C" __attribute__((weak)) const unsigned char uninst_resource_directory[];

namespace platform {
namespace {

constexpr std::string_view kDirectoryMagic = "UNRSRC01";
// Eight bytes of magic, a four-byte count and four bytes that are not read.
constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kEntrySize = 40;
constexpr std::size_t kTypeSize = 16;
constexpr std::uint32_t kVersionSignature = 0xFEEF04BD;

template <typename T>
T Load(const unsigned char* bytes) {
    // Copied, not cast, because the bytes may not be aligned for T. The value is taken in the
    // machine's byte order.
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

struct DirectoryEntry {
    std::string type;
    std::uint32_t id = 0;
    // Counted from the start of the directory, not of the file.
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// Reads the directory at `base`; `available` bounds it when it comes from a
// file, since a file may be damaged.
std::optional<std::vector<DirectoryEntry>> ParseDirectory(const unsigned char* base,
                                                          std::uint64_t available) {
    if (available < kHeaderSize || std::memcmp(base, kDirectoryMagic.data(), 8) != 0) {
        return std::nullopt;
    }
    const auto count = Load<std::uint32_t>(base + 8);
    // Divides so that a huge count cannot overflow a product: 136 available bytes leave 120 after
    // the header, room for 3 entries, and a count of 4 is refused.
    if (count > (available - kHeaderSize) / kEntrySize) {
        return std::nullopt;
    }
    std::vector<DirectoryEntry> entries;
    for (std::uint32_t i = 0; i < count; ++i) {
        const unsigned char* entry = base + kHeaderSize + i * kEntrySize;
        DirectoryEntry parsed;
        // A type of full length has no terminating null, so the search stops after kTypeSize
        // bytes.
        parsed.type.assign(reinterpret_cast<const char*>(entry),
                           strnlen(reinterpret_cast<const char*>(entry), kTypeSize));
        parsed.id = Load<std::uint32_t>(entry + kTypeSize);
        parsed.offset = Load<std::uint64_t>(entry + kTypeSize + 8);
        parsed.size = Load<std::uint64_t>(entry + kTypeSize + 16);
        // Subtracts so that a large offset plus size cannot wrap around: with 100 bytes available,
        // offset 90 and size 20 fail because only 10 remain. One bad entry rejects the whole
        // directory.
        if (parsed.offset > available || parsed.size > available - parsed.offset) {
            return std::nullopt;
        }
        entries.push_back(std::move(parsed));
    }
    return entries;
}

// The content of the ELF section `name` of the file at `file`.
std::optional<std::string> ReadElfSection(const std::filesystem::path& file,
                                          std::string_view name) {
    std::ifstream in(file, std::ios::binary);
    Elf64_Ehdr header{};
    // Takes only 64-bit little-endian files whose section headers have the size of Elf64_Shdr. The
    // last test also makes sure that there is at least one section and that the name table's index
    // is within them.
    if (!in.read(reinterpret_cast<char*>(&header), sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum) {
        return std::nullopt;
    }
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    in.seekg(static_cast<std::streamoff>(header.e_shoff));
    if (!in.read(reinterpret_cast<char*>(sections.data()),
                 static_cast<std::streamsize>(sections.size() * sizeof(Elf64_Shdr)))) {
        return std::nullopt;
    }
    auto readSection = [&in](const Elf64_Shdr& section) -> std::optional<std::string> {
        // A NOBITS section has no bytes in the file to read. The limit of 2 GiB keeps a damaged
        // size from asking for a huge allocation.
        if (section.sh_type == SHT_NOBITS || section.sh_size > (1ULL << 31)) {
            return std::nullopt;
        }
        std::string bytes(section.sh_size, '\0');
        in.seekg(static_cast<std::streamoff>(section.sh_offset));
        if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
            return std::nullopt;
        }
        return bytes;
    };
    const auto names = readSection(sections[header.e_shstrndx]);
    if (!names) {
        return std::nullopt;
    }
    for (const auto& section : sections) {
        // An offset outside the name table is skipped. A name that runs to the table's end still
        // stops at the null that c_str() guarantees. The first match wins.
        if (section.sh_name < names->size() && names->c_str() + section.sh_name == name) {
            return readSection(section);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::span<const std::byte>> FindResource(std::string_view type, std::uint32_t id) {
    const unsigned char* base = uninst_resource_directory;
    // Null when the weak symbol was not defined by any linked object.
    if (base == nullptr) {
        return std::nullopt;
    }
    // Our own directory is trusted: it was laid out by the build.
    const auto entries = ParseDirectory(base, UINT64_MAX / 2);
    if (!entries) {
        return std::nullopt;
    }
    for (const auto& entry : *entries) {
        if (entry.type == type && entry.id == id) {
            // Points into the program's image, so the caller neither frees nor outlives it.
            return std::span<const std::byte>(
                reinterpret_cast<const std::byte*>(base + entry.offset), entry.size);
        }
    }
    return std::nullopt;
}

std::optional<std::vector<ResourceInfo>> ListResources(const std::filesystem::path& file) {
    const auto section = ReadElfSection(file, ".uninst_rsrc");
    if (!section) {
        return std::nullopt;
    }
    const auto entries =
        ParseDirectory(reinterpret_cast<const unsigned char*>(section->data()), section->size());
    if (!entries) {
        return std::nullopt;
    }
    std::vector<ResourceInfo> list;
    for (const auto& entry : *entries) {
        list.push_back({entry.type, entry.id, entry.size});
    }
    return list;
}

std::optional<VersionRecord> ReadVersionRecord(const std::filesystem::path& file) {
    const auto section = ReadElfSection(file, ".uninst_version");
    constexpr std::size_t kRecordSize = 13 * 4;
    if (!section || section->size() < kRecordSize) {
        return std::nullopt;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(section->data());
    if (Load<std::uint32_t>(bytes) != kVersionSignature) {
        return std::nullopt;
    }
    // Each version is two words, the high one first, and each word holds two parts: 0x00010002 and
    // 0x00030004 give 1, 2, 3, 4.
    auto words = [bytes](std::size_t at) {
        const auto ms = Load<std::uint32_t>(bytes + at);
        const auto ls = Load<std::uint32_t>(bytes + at + 4);
        return std::array<std::uint16_t, 4>{
            static_cast<std::uint16_t>(ms >> 16), static_cast<std::uint16_t>(ms & 0xFFFF),
            static_cast<std::uint16_t>(ls >> 16), static_cast<std::uint16_t>(ls & 0xFFFF)};
    };
    VersionRecord record;
    record.fileVersion = words(8);
    record.productVersion = words(16);
    return record;
}

std::string FormatVersion(const std::array<std::uint16_t, 4>& version) {
    return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
           std::to_string(version[2]) + "." + std::to_string(version[3]);
}

}  // namespace platform
