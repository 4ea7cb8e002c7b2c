#include "platform/sysfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "platform/files.h"
#include "platform/sysfs/pci_ids.h"

namespace platform::sysfs {
namespace {

// The names of one pci.ids for the process, read at the first name asked
// for, as libpci reads its list. Never freed, since report threads may still
// look names up while the process ends.
struct NameLookup {
    std::mutex mutex;
    std::optional<std::filesystem::path> file = FindPciIds("/");
    std::unique_ptr<const PciIds> ids;
    // The device names given so far, by vendor and device: each is a read of
    // the file, which stays the same for the process.
    std::map<std::uint32_t, std::string> deviceNames;
    // A thread of ReadPciIdsAhead was started, and whether it began reading
    // (outside the lock, so that a thread still waiting for a processor
    // never holds up a name: that one reads the file itself).
    bool aheadStarted = false;
    bool aheadReading = false;
    std::condition_variable aheadDone;

    // Under the lock: waits for a read ahead under way, else reads the file.
    const PciIds& Ids(std::unique_lock<std::mutex>& lock) {
        aheadDone.wait(lock, [this] { return !aheadReading; });
        if (!ids) {
            ids = std::make_unique<const PciIds>(file.value_or(std::filesystem::path()));
        }
        return *ids;
    }
};

NameLookup& Lookup() {
    static auto* lookup = new NameLookup;
    return *lookup;
}

// libpci's answer in its buffer of 512 bytes: a longer one ends in "...".
std::string Bounded(std::string name) {
    constexpr std::size_t kBuffer = 512;
    if (name.size() >= kBuffer) {
        name.resize(kBuffer - 4);
        name += "...";
    }
    return name;
}

// `name` of the process's pci.ids, for a caller that holds the lookup's
// lock; empty for every name once the file was refused.
template <typename Name>
std::string NameFromIds(NameLookup& lookup, std::unique_lock<std::mutex>& lock, const Name& name) {
    const PciIds& ids = lookup.Ids(lock);
    return ids.refused() ? std::string() : Bounded(name(ids));
}

// An id as libpci prints it: four hex digits.
std::string HexId(std::uint16_t id) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(id));
    return text;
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

// The PCI functions of sysfs found so far, by path (an entry of the PCI
// bus's list, or a device folder that a function carries), with the number
// of the node they were found from: sysfs numbers each node it makes anew
// within a boot, so a path whose node keeps its number is the same device,
// on the same function, whose ids and class do not change; another device
// there has another number. Never destroyed, as report threads may still
// look devices up at exit.
struct KnownPciDevices {
    std::mutex mutex;
    std::unordered_map<std::string, std::pair<ino_t, std::optional<PciDevice>>> byPath;
    // The device folders asked for by PciDeviceOf, by node: a node is the
    // folder of one device until it goes, so its path need not be asked again.
    std::map<std::pair<dev_t, ino_t>, std::optional<PciDevice>> byNode;
};

KnownPciDevices& Known() {
    static auto* known = new KnownPciDevices;
    return *known;
}

bool OnSysfs(int fd) {
    constexpr decltype(statfs::f_type) kSysfsMagic = 0x62656572;
    struct statfs st {};
    return ::fstatfs(fd, &st) == 0 && st.f_type == kSysfsMagic;
}

// The device of `path` as `find` finds it, unless it was found from this node.
template <typename Find>
std::optional<PciDevice> KnownPciDevice(const std::string& path, ino_t node, Find find) {
    auto& known = Known();
    const std::lock_guard lock(known.mutex);
    auto& [number, device] = known.byPath[path];
    if (number != node || node == 0) {
        device = find();
        number = node;
    }
    return device;
}

// The bus of a device folder: "pci", "virtio", "usb" ...; empty when it
// names none. One readlink, without the stat that read_symlink makes first.
std::string BusOf(const std::filesystem::path& folder) {
    char target[PATH_MAX];
    const ssize_t size = ::readlink((folder / "subsystem").c_str(), target, sizeof target);
    if (size <= 0 || static_cast<std::size_t>(size) == sizeof target) {
        return {};
    }
    const std::string_view link(target, static_cast<std::size_t>(size));
    return std::string(link.substr(link.rfind('/') + 1));
}

// The path without links, as canonical() gives it. The kernel names the
// folder it opened in one walk, where canonical() reads every component's
// link on its own; canonical() serves where /proc is missing.
// `fd` is `folder` opened with O_PATH.
std::optional<std::filesystem::path> ResolvedPath(int fd, const std::filesystem::path& folder) {
    char target[PATH_MAX];
    const ssize_t size =
        ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    if (size > 0 && static_cast<std::size_t>(size) < sizeof target && target[0] == '/') {
        return std::filesystem::path(std::string(target, static_cast<std::size_t>(size)));
    }
    std::error_code error;
    auto resolved = std::filesystem::canonical(folder, error);
    return error ? std::nullopt : std::optional(std::move(resolved));
}

// Read into a buffer of a page (what a sysfs attribute holds at most),
// doubled whenever it fills, and never cleared first: most attributes are a
// few bytes; without a stat for the size, which sysfs and /proc do not give.
// With `enough`, reads stop once it holds for what was read, and each asks
// for at most `step` bytes: a file of /proc made of records makes as many
// of them as a read asks for.
std::optional<std::string> ReadFileAt(int folder, const char* file,
                                      bool (*enough)(std::string_view) = nullptr,
                                      std::size_t step = SIZE_MAX) {
    const int fd = ::openat(folder, file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::size_t capacity = 4096;
    auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
    std::size_t size = 0;
    while (enough == nullptr || !enough({buffer.get(), size})) {
        if (size == capacity) {
            auto larger = std::make_unique_for_overwrite<char[]>(2 * capacity);
            std::copy(buffer.get(), buffer.get() + size, larger.get());
            buffer = std::move(larger);
            capacity *= 2;
        }
        const ssize_t count = ::read(fd, buffer.get() + size, std::min(capacity - size, step));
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
        size += static_cast<std::size_t>(count);
    }
    ::close(fd);
    return std::string(buffer.get(), size);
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

const std::string& FirstProcessorInfo() {
#if defined(__x86_64__) || defined(__i386__)
    // Each record of x86's /proc/cpuinfo ends with a blank line, and no line
    // inside one is blank. A read of 2 KiB makes the kernel write one or two
    // records (one is about 1.3 KiB) instead of every processor's.
    static const std::string* const text = [] {
        const auto ended = [](std::string_view read) {
            return read.find("\n\n") != std::string_view::npos;
        };
        auto* read = new std::string(
            ReadFileAt(AT_FDCWD, "/proc/cpuinfo", ended, 2048).value_or(std::string()));
        if (const std::size_t end = read->find("\n\n"); end != std::string::npos) {
            read->resize(end + 2);
        }
        return read;
    }();
    return *text;
#else
    return ProcessorInfo();
#endif
}

std::vector<MountLine> ParseMountInfo(std::string_view text) {
    std::vector<MountLine> mounts;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        std::vector<std::string_view> fields;
        while (!line.empty()) {
            const auto blank = line.find(' ');
            if (const auto field = line.substr(0, blank); !field.empty()) {
                fields.push_back(field);
            }
            line.remove_prefix(blank == std::string_view::npos ? line.size() : blank + 1);
        }
        if (fields.size() < 5) {
            continue;
        }
        MountLine mount;
        mount.device = fields[2];
        mount.mountPoint = fields[4];
        if (fields.size() > 5) {
            mount.options = fields[5];
        }
        const auto separator = std::find(fields.begin(), fields.end(), "-");
        const auto after = fields.end() - separator;
        if (after > 1) {
            mount.type = separator[1];
        }
        if (after > 3) {
            mount.superOptions = separator[3];
        }
        mounts.push_back(mount);
    }
    return mounts;
}

std::optional<std::size_t> CountCpuList(std::string_view list) {
    std::size_t count = 0;
    while (!list.empty()) {
        const std::string_view range = list.substr(0, list.find(','));
        list.remove_prefix(std::min(range.size() + 1, list.size()));
        const char* end = range.data() + range.size();
        std::size_t first = 0;
        auto parsed = std::from_chars(range.data(), end, first);
        std::size_t last = first;
        if (parsed.ec == std::errc() && parsed.ptr != end && *parsed.ptr == '-') {
            parsed = std::from_chars(parsed.ptr + 1, end, last);
        }
        if (parsed.ec != std::errc() || parsed.ptr != end || last < first) {
            return std::nullopt;
        }
        count += last - first + 1;
    }
    return count;
}

const std::string& ProcessorPackagesInfo() {
    static const std::string* const text = [] {
        const std::string& first = FirstProcessorInfo();
        // x86 gives each record the number of online processors in its package.
        constexpr std::string_view kSiblings = "\nsiblings\t: ";
        const std::size_t at = first.find(kSiblings);
        std::size_t siblings = 0;
        const bool named =
            at != std::string::npos &&
            std::from_chars(first.data() + at + kSiblings.size(), first.data() + first.size(),
                            siblings)
                    .ec == std::errc();
        const auto online = named ? ReadLine("/sys/devices/system/cpu/online") : std::nullopt;
        const auto count = online ? CountCpuList(*online) : std::nullopt;
        return count == siblings ? &first : &ProcessorInfo();
    }();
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
    const std::filesystem::path folder = sysRoot / "bus/pci/devices";
    std::vector<PciDevice> devices;
    DIR* const listing = ::opendir(folder.c_str());
    if (listing == nullptr) {
        return devices;
    }
    const bool known = OnSysfs(::dirfd(listing));
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const auto path = folder / name;
        auto device = known ? KnownPciDevice(path.string(), entry->d_ino,
                                             [&path] { return ReadPciDevice(path); })
                            : ReadPciDevice(path);
        if (device) {
            devices.push_back(std::move(*device));
        }
    }
    ::closedir(listing);
    // All in one folder: their names decide, compared as text rather than
    // path by path.
    std::sort(devices.begin(), devices.end(), [](const PciDevice& a, const PciDevice& b) {
        return a.folder.native() < b.folder.native();
    });
    return devices;
}

std::optional<PciDevice> PciDeviceOf(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0 && OnSysfs(fd);
    const std::pair node{st.st_dev, st.st_ino};
    if (known) {
        const std::lock_guard lock(Known().mutex);
        const auto found = Known().byNode.find(node);
        if (found != Known().byNode.end()) {
            ::close(fd);
            return found->second;
        }
    }
    const auto resolved = ResolvedPath(fd, folder);
    ::close(fd);
    if (!resolved) {
        return std::nullopt;
    }
    // Only a virtio device is named after the PCI function above it: a
    // USB adapter is not the host controller it hangs from.
    std::filesystem::path current = *resolved;
    std::string bus = BusOf(current);
    while (bus == "virtio" && current.has_relative_path()) {
        current = current.parent_path();
        bus = BusOf(current);
    }
    auto device = bus == "pci" ? ReadPciDevice(current) : std::nullopt;
    if (known) {
        const std::lock_guard lock(Known().mutex);
        Known().byNode[node] = device;
    }
    return device;
}

std::string PciDeviceName(std::uint16_t vendor, std::uint16_t device) {
    auto& lookup = Lookup();
    std::unique_lock lock(lookup.mutex);
    const std::uint32_t key = std::uint32_t{vendor} << 16 | device;
    auto known = lookup.deviceNames.find(key);
    if (known == lookup.deviceNames.end()) {
        std::string name = NameFromIds(lookup, lock, [&](const PciIds& ids) {
            const auto vendorName = ids.Vendor(vendor);
            if (!vendorName) {
                return "Device " + HexId(vendor) + ":" + HexId(device);
            }
            const auto deviceName = ids.Device(vendor, device);
            return std::string(*vendorName) + " " +
                   (deviceName ? std::string(*deviceName) : "Device " + HexId(device));
        });
        known = lookup.deviceNames.emplace(key, std::move(name)).first;
    }
    return known->second;
}

std::string PciVendorName(std::uint16_t vendor) {
    auto& lookup = Lookup();
    std::unique_lock lock(lookup.mutex);
    return NameFromIds(lookup, lock, [&](const PciIds& ids) {
        const auto name = ids.Vendor(vendor);
        return name ? std::string(*name) : "Vendor " + HexId(vendor);
    });
}

void ReadPciIdsAhead() {
    auto& lookup = Lookup();
    {
        const std::lock_guard lock(lookup.mutex);
        if (lookup.ids || lookup.aheadStarted) {
            return;
        }
        lookup.aheadStarted = true;
    }
    // Detached: the lookup is never destroyed.
    std::thread([&lookup] {
        std::unique_lock lock(lookup.mutex);
        if (lookup.ids) {
            return;  // a name came first and read the file
        }
        lookup.aheadReading = true;
        const auto file = lookup.file.value_or(std::filesystem::path());
        lock.unlock();
        auto read = std::make_unique<const PciIds>(file);
        lock.lock();
        lookup.ids = std::move(read);
        lookup.aheadReading = false;
        lookup.aheadDone.notify_all();
    }).detach();
}

std::optional<std::filesystem::path> FindPciIds(const std::filesystem::path& root) {
    return FirstExistingFile(root, {"usr/share/misc/pci.ids", "usr/share/hwdata/pci.ids"});
}

void UsePciIdsFile(const std::optional<std::filesystem::path>& file) {
    auto& lookup = Lookup();
    std::unique_lock lock(lookup.mutex);
    lookup.aheadDone.wait(lock, [&lookup] { return !lookup.aheadReading; });
    lookup.file = file;
    lookup.ids.reset();
    lookup.deviceNames.clear();
    lookup.aheadStarted = false;
}

}  // namespace platform::sysfs
