#include "platform/sysfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <pci/pci.h>
}

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csetjmp>
#include <cstdarg>
#include <mutex>
#include <string_view>

#include "platform/files.h"

namespace platform::sysfs {
namespace {

// One lookup context for the process: libpci's name cache is not thread-safe,
// so every lookup holds the mutex. Never freed, since report threads may
// still look names up while the process ends.
struct NameLookup {
    std::mutex mutex;
    pci_access* access = nullptr;
    // libpci's error handler must not return: on a damaged pci.ids it jumps
    // back into the lookup, and names stay unknown for the rest of the process.
    std::jmp_buf escape{};
    bool broken = false;

    NameLookup();
};

NameLookup& Lookup() {
    static auto* lookup = new NameLookup;
    return *lookup;
}

void IgnoreMessage(char*, ...) {}

// libpci's error pointer carries the GNU attribute in its type, which the
// standard attribute does not give.
[[gnu::noreturn]] void EscapeFromLibpci(char*, ...) {
    std::longjmp(Lookup().escape, 1);
}

// Names from `file` rather than from libpci's compiled-in path, which is one
// distribution's. libpci keeps the pointer, so the name lives as long as the
// lookup does; an empty name opens nothing, and names are then numbers.
void ReadNamesFrom(pci_access* access, const std::optional<std::filesystem::path>& file) {
    static auto* const name = new std::string;
    pci_free_name_list(access);
    *name = file ? file->string() : std::string();
    pci_set_name_list_path(access, name->data(), 0);
}

NameLookup::NameLookup() : access(pci_alloc()) {
    access->warning = IgnoreMessage;
    access->debug = IgnoreMessage;
    access->error = EscapeFromLibpci;
    ReadNamesFrom(access, FindPciIds("/"));
}

// Kept apart so that no local variable lives across the jump.
const char* LookUpOrEscape(NameLookup& lookup, char* buffer, int size, int flags, int vendor,
                           int device) {
    if (setjmp(lookup.escape) != 0) {
        lookup.broken = true;
        return nullptr;
    }
    // Not udev's hardware database: a name comes from pci.ids or is a number,
    // whichever libpci the program was built with.
    return pci_lookup_name(lookup.access, buffer, size, flags | PCI_LOOKUP_NO_HWDB, vendor, device);
}

std::string LookUp(int flags, std::uint16_t vendor, std::uint16_t device) {
    auto& lookup = Lookup();
    std::lock_guard lock(lookup.mutex);
    if (lookup.broken) {
        return {};
    }
    char buffer[512];
    const char* name = LookUpOrEscape(lookup, buffer, sizeof buffer, flags, vendor, device);
    return name != nullptr ? name : std::string();
}

// The value of `key` ("PCI_ID") in a uevent file's "KEY=value" lines.
std::optional<std::string_view> UeventValue(std::string_view uevent, std::string_view key) {
    while (!uevent.empty()) {
        const std::string_view line = uevent.substr(0, uevent.find('\n'));
        uevent.remove_prefix(std::min(line.size() + 1, uevent.size()));
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
            return line.substr(key.size() + 1);
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> HexNumber(std::optional<std::string_view> text) {
    if (!text) {
        return std::nullopt;
    }
    std::uint32_t number = 0;
    const char* end = text->data() + text->size();
    const auto parsed = std::from_chars(text->data(), end, number, 16);
    if (text->empty() || parsed.ec != std::errc() || parsed.ptr != end) {
        return std::nullopt;
    }
    return number;
}

// The kernel's uevent of a PCI function carries what vendor, device and
// class carry ("PCI_ID=1AF4:1041", "PCI_CLASS=20000"), in one read.
std::optional<PciDevice> PciDeviceFromUevent(const std::filesystem::path& folder) {
    const auto uevent = ReadFile(folder / "uevent");
    const auto id = uevent ? UeventValue(*uevent, "PCI_ID") : std::nullopt;
    const auto colon = id ? id->find(':') : std::string_view::npos;
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto vendor = HexNumber(id->substr(0, colon));
    const auto device = HexNumber(id->substr(colon + 1));
    const auto classCode = HexNumber(UeventValue(*uevent, "PCI_CLASS"));
    if (!vendor || !device || !classCode || *vendor > 0xFFFF || *device > 0xFFFF) {
        return std::nullopt;
    }
    return PciDevice{folder, static_cast<std::uint16_t>(*vendor),
                     static_cast<std::uint16_t>(*device), *classCode};
}

std::optional<PciDevice> ReadPciDevice(const std::filesystem::path& folder) {
    if (auto device = PciDeviceFromUevent(folder)) {
        return device;
    }
    const auto vendor = ReadNumber(folder / "vendor");
    const auto device = ReadNumber(folder / "device");
    const auto classCode = ReadNumber(folder / "class");
    if (!vendor || !device || !classCode) {
        return std::nullopt;
    }
    return PciDevice{folder, static_cast<std::uint16_t>(*vendor),
                     static_cast<std::uint16_t>(*device), static_cast<std::uint32_t>(*classCode)};
}

// The bus of a device folder: "pci", "virtio", "usb" ...; empty when it names none.
std::string BusOf(const std::filesystem::path& folder) {
    std::error_code error;
    const auto subsystem = std::filesystem::read_symlink(folder / "subsystem", error);
    return error ? std::string() : subsystem.filename().string();
}

// The path without links, as canonical() gives it. The kernel names the
// folder it opened in one walk, where canonical() reads every component's
// link on its own; canonical() serves where /proc is missing.
std::optional<std::filesystem::path> ResolvedPath(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::error_code error;
    auto resolved = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    ::close(fd);
    if (error || !resolved.is_absolute()) {
        resolved = std::filesystem::canonical(folder, error);
    }
    return error ? std::nullopt : std::optional(std::move(resolved));
}

std::optional<std::string> ReadFileAt(int folder, const char* file) {
    const int fd = ::openat(folder, file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string content;
    char buffer[4096];
    while (true) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (count == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return content;
}

std::optional<std::string> Trimmed(std::optional<std::string> content) {
    if (!content) {
        return std::nullopt;
    }
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    const auto first = std::find_if_not(content->begin(), content->end(), isBlank);
    const auto last = std::find_if_not(content->rbegin(), content->rend(), isBlank).base();
    return first < last ? std::string(first, last) : std::string();
}

std::optional<std::int64_t> Number(const std::optional<std::string>& line) {
    if (!line || line->empty()) {
        return std::nullopt;
    }
    std::string_view text = *line;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    std::int64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<std::string> ReadFile(const std::filesystem::path& file) {
    return ReadFileAt(AT_FDCWD, file.c_str());
}

const std::string& ProcessorInfo() {
    // Kept for threads that may still read at exit.
    static const std::string* const text =
        new std::string(ReadFile("/proc/cpuinfo").value_or(std::string()));
    return *text;
}

std::optional<std::string> ReadLine(const std::filesystem::path& file) {
    return Trimmed(ReadFile(file));
}

std::optional<std::int64_t> ReadNumber(const std::filesystem::path& file) {
    return Number(ReadLine(file));
}

Folder::Folder(const std::filesystem::path& folder)
    : fd_(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

Folder::~Folder() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::optional<std::string> Folder::ReadLine(const char* name) const {
    return fd_ >= 0 ? Trimmed(ReadFileAt(fd_, name)) : std::nullopt;
}

std::optional<std::int64_t> Folder::ReadNumber(const char* name) const {
    return Number(ReadLine(name));
}

bool Folder::Exists(const char* name) const {
    struct stat st {};
    return fd_ >= 0 && ::fstatat(fd_, name, &st, 0) == 0;
}

std::vector<PciDevice> ListPciDevices(const std::filesystem::path& sysRoot) {
    std::vector<PciDevice> devices;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(sysRoot / "bus/pci/devices", error)) {
        if (auto device = ReadPciDevice(entry.path())) {
            devices.push_back(std::move(*device));
        }
    }
    std::sort(devices.begin(), devices.end(),
              [](const PciDevice& a, const PciDevice& b) { return a.folder < b.folder; });
    return devices;
}

std::optional<PciDevice> PciDeviceOf(const std::filesystem::path& folder) {
    auto current = ResolvedPath(folder);
    if (!current) {
        return std::nullopt;
    }
    // Only a virtio device is named after the PCI function above it: a USB
    // adapter is not the host controller it hangs from.
    while (BusOf(*current) == "virtio" && current->has_relative_path()) {
        *current = current->parent_path();
    }
    return BusOf(*current) == "pci" ? ReadPciDevice(*current) : std::nullopt;
}

std::string PciDeviceName(std::uint16_t vendor, std::uint16_t device) {
    return LookUp(PCI_LOOKUP_VENDOR | PCI_LOOKUP_DEVICE, vendor, device);
}

std::string PciVendorName(std::uint16_t vendor) {
    return LookUp(PCI_LOOKUP_VENDOR, vendor, 0);
}

std::optional<std::filesystem::path> FindPciIds(const std::filesystem::path& root) {
    return FirstExistingFile(root, {"usr/share/misc/pci.ids", "usr/share/hwdata/pci.ids"});
}

void UsePciIdsFile(const std::optional<std::filesystem::path>& file) {
    auto& lookup = Lookup();
    std::lock_guard lock(lookup.mutex);
    ReadNamesFrom(lookup.access, file);
    lookup.broken = false;
}

}  // namespace platform::sysfs
