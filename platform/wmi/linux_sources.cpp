#include "platform/wmi/linux_sources.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "platform/codepage.h"
#include "platform/sysfs.h"

namespace platform::wmi::linux_sources {
namespace {

namespace fs = std::filesystem;

std::string_view Trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::u16string Wide(std::string_view text) {
    return Utf8ToUtf16(text);
}

// What a processor instance takes of one /proc/cpuinfo block (the lines up
// to a blank one, of which at least one is "key: value"): the first value
// of each key, without the padding. Only these are kept: a block of 15
// processors' flags in a map each cost a first report more than its probe.
struct CpuBlock {
    std::optional<std::string_view> physicalId;
    std::optional<std::string_view> modelName;
    std::optional<std::string_view> vendorId;
};

std::vector<CpuBlock> CpuBlocks(std::string_view cpuinfo) {
    std::vector<CpuBlock> blocks;
    bool inBlock = false;
    while (!cpuinfo.empty()) {
        const auto end = cpuinfo.find('\n');
        const auto line = cpuinfo.substr(0, end);
        cpuinfo.remove_prefix(end == std::string_view::npos ? cpuinfo.size() : end + 1);
        const auto colon = line.find(':');
        if (Trimmed(line).empty()) {
            inBlock = false;
            continue;
        }
        if (colon == std::string_view::npos) {
            continue;
        }
        if (!inBlock) {
            blocks.emplace_back();
            inBlock = true;
        }
        CpuBlock& block = blocks.back();
        const std::string_view key = Trimmed(line.substr(0, colon));
        auto* slot = key == "physical id"  ? &block.physicalId
                     : key == "model name" ? &block.modelName
                     : key == "vendor_id"  ? &block.vendorId
                                           : nullptr;
        if (slot != nullptr && !*slot) {
            *slot = Trimmed(line.substr(colon + 1));
        }
    }
    return blocks;
}

void PutText(Instance& instance, std::u16string_view name,
             const std::optional<std::string_view>& value) {
    if (value) {
        instance.Put(name, Wide(*value));
    }
}

std::uint16_t Word(std::string_view bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[offset]) |
                                      static_cast<unsigned char>(bytes[offset + 1]) << 8);
}

std::uint32_t DoubleWord(std::string_view bytes, std::size_t offset) {
    return Word(bytes, offset) | static_cast<std::uint32_t>(Word(bytes, offset + 2)) << 16;
}

// WMI's MemoryType for an SMBIOS memory type: the two lists differ up to
// DDR2 FB-DIMM and agree from DDR3 on.
std::int32_t WmiMemoryType(unsigned smbiosType) {
    if (smbiosType == 1) {
        return 1;  // Other
    }
    if (smbiosType == 3) {
        return 2;  // DRAM
    }
    if (smbiosType >= 4 && smbiosType <= 20) {
        return static_cast<std::int32_t>(smbiosType) + 2;  // EDRAM ... DDR2 FB-DIMM
    }
    if (smbiosType >= 24) {
        return static_cast<std::int32_t>(smbiosType);  // DDR3, FBD2, DDR4 ...
    }
    return 0;  // Unknown
}

// The module's size in bytes from the Size word (and the extended size).
std::optional<std::uint64_t> ModuleBytes(std::string_view s) {
    const std::uint16_t size = Word(s, 0x0C);
    if (size == 0xFFFF) {
        return std::nullopt;
    }
    if (size == 0x7FFF && s.size() >= 0x20) {
        return std::uint64_t{DoubleWord(s, 0x1C) & 0x7FFFFFFFu} << 20;
    }
    const std::uint64_t amount = size & 0x7FFFu;
    return (size & 0x8000u) != 0 ? amount << 10 : amount << 20;
}

bool IsDiskName(const std::string& name) {
    for (const std::string_view skipped : {"loop", "ram", "zram", "dm-"}) {
        if (name.starts_with(skipped)) {
            return false;
        }
    }
    return true;
}

// "vendor model" of a SCSI, ATA or NVMe disk; the PCI name of a disk that
// names no model (virtio); else the device's own name.
std::string DiskCaption(const fs::path& block) {
    const auto model = sysfs::ReadLine(block / "device/model");
    if (model && !model->empty()) {
        const auto vendor = sysfs::ReadLine(block / "device/vendor");
        const bool textVendor = vendor && !vendor->empty() && !vendor->starts_with("0x");
        return textVendor ? *vendor + " " + *model : *model;
    }
    if (const auto pci = sysfs::PciDeviceOf(block / "device")) {
        return sysfs::PciDeviceName(pci->vendor, pci->device);
    }
    return block.filename().string();
}

bool IsConnectorName(const std::string& name) {
    if (!name.starts_with("card")) {
        return false;
    }
    const auto dash = name.find('-');
    return dash != std::string::npos && dash > 4 &&
           std::all_of(name.begin() + 4, name.begin() + static_cast<std::ptrdiff_t>(dash),
                       [](char c) { return c >= '0' && c <= '9'; });
}

Instance MonitorInstance(const std::optional<std::string>& pnpDeviceId,
                         std::optional<DisplayMode> resolution) {
    Instance instance;
    if (pnpDeviceId) {
        instance.Put(u"PNPDeviceID", Wide(*pnpDeviceId));
    }
    if (resolution) {
        instance.Put(u"ScreenWidth", static_cast<std::int32_t>(resolution->width));
        instance.Put(u"ScreenHeight", static_cast<std::int32_t>(resolution->height));
    }
    return instance;
}

std::string DriverVersion(const fs::path& device, const fs::path& sysRoot,
                          std::string_view kernelRelease) {
    std::error_code error;
    const auto module = fs::read_symlink(device / "driver/module", error);
    if (!error) {
        if (auto version = sysfs::ReadLine(sysRoot / "module" / module.filename() / "version")) {
            return *version;
        }
    }
    return std::string(kernelRelease);
}

}  // namespace

std::vector<Instance> ProcessorInstances(std::string_view cpuinfo, std::int32_t architecture) {
    std::vector<Instance> instances;
    std::vector<std::string> sockets;
    for (const auto& block : CpuBlocks(cpuinfo)) {
        const std::string socket(block.physicalId.value_or(std::string_view()));
        if (std::find(sockets.begin(), sockets.end(), socket) != sockets.end()) {
            continue;
        }
        sockets.push_back(socket);
        Instance instance;
        PutText(instance, u"Name", block.modelName);
        PutText(instance, u"Manufacturer", block.vendorId);
        instance.Put(u"ProcessorType", std::int32_t{3});
        instance.Put(u"Architecture", architecture);
        instances.push_back(std::move(instance));
    }
    if (instances.empty()) {
        Instance instance;
        instance.Put(u"ProcessorType", std::int32_t{3});
        instance.Put(u"Architecture", architecture);
        instances.push_back(std::move(instance));
    }
    return instances;
}

std::vector<Instance> ComputerSystemInstances(std::string_view meminfo) {
    Instance instance;
    const auto key = meminfo.find("MemTotal:");
    if (key != std::string_view::npos) {
        const auto rest = Trimmed(meminfo.substr(key + 9, meminfo.find('\n', key) - key - 9));
        std::uint64_t kilobytes = 0;
        const auto parsed = std::from_chars(rest.data(), rest.data() + rest.size(), kilobytes);
        if (parsed.ec == std::errc() && Trimmed({parsed.ptr, rest.data() + rest.size()}) == "kB") {
            instance.Put(u"TotalPhysicalMemory", Wide(std::to_string(kilobytes * 1024)));
        }
    }
    return {instance};
}

std::optional<Instance> PhysicalMemoryInstance(std::string_view s) {
    if (s.size() < 0x15 || static_cast<unsigned char>(s[0]) != 17 ||
        static_cast<unsigned char>(s[1]) < 0x15 || static_cast<unsigned char>(s[1]) > s.size()) {
        return std::nullopt;
    }
    s = s.substr(0, static_cast<unsigned char>(s[1]));  // the formatted part, without strings
    if (Word(s, 0x0C) == 0) {
        return std::nullopt;  // no module in this slot
    }
    Instance instance;
    if (const auto bytes = ModuleBytes(s)) {
        instance.Put(u"Capacity", Wide(std::to_string(*bytes)));
    }
    instance.Put(u"MemoryType", WmiMemoryType(static_cast<unsigned char>(s[0x12])));
    if (s.size() >= 0x17) {
        std::uint32_t speed = Word(s, 0x15);
        if (speed == 0xFFFF && s.size() >= 0x58) {
            speed = DoubleWord(s, 0x54);
        }
        if (speed != 0 && speed != 0xFFFF) {
            instance.Put(u"Speed", static_cast<std::int32_t>(speed));
        }
    }
    return instance;
}

std::vector<Instance> PhysicalMemoryInstances(const fs::path& sysRoot) {
    std::map<int, fs::path> entries;  // by the number after "17-"
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(sysRoot / "firmware/dmi/entries", error)) {
        const std::string name = entry.path().filename().string();
        int number = 0;
        if (name.starts_with("17-") &&
            std::from_chars(name.data() + 3, name.data() + name.size(), number).ec == std::errc()) {
            entries.emplace(number, entry.path() / "raw");
        }
    }
    std::vector<Instance> instances;
    for (const auto& [number, raw] : entries) {
        const auto bytes = sysfs::ReadFile(raw);
        if (auto instance = bytes ? PhysicalMemoryInstance(*bytes) : std::nullopt) {
            instances.push_back(std::move(*instance));
        }
    }
    return instances;
}

std::vector<Instance> DiskDriveInstances(const fs::path& sysRoot) {
    std::vector<fs::path> blocks;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(sysRoot / "block", error)) {
        if (IsDiskName(entry.path().filename().string())) {
            blocks.push_back(entry.path());
        }
    }
    std::sort(blocks.begin(), blocks.end());
    std::vector<Instance> instances;
    for (const auto& block : blocks) {
        Instance instance;
        instance.Put(u"Caption", Wide(DiskCaption(block)));
        if (const auto sectors = sysfs::ReadNumber(block / "size")) {
            instance.Put(u"Size", Wide(std::to_string(static_cast<std::uint64_t>(*sectors) * 512)));
        }
        instances.push_back(std::move(instance));
    }
    return instances;
}

std::vector<DisplayMode> ParseDrmModes(std::string_view modes) {
    std::vector<DisplayMode> parsed;
    while (!modes.empty()) {
        const auto end = modes.find('\n');
        const auto line = Trimmed(modes.substr(0, end));
        modes.remove_prefix(end == std::string_view::npos ? modes.size() : end + 1);
        DisplayMode mode;
        const auto width = std::from_chars(line.data(), line.data() + line.size(), mode.width);
        if (width.ec != std::errc() || width.ptr == line.data() + line.size() ||
            *width.ptr != 'x') {
            continue;
        }
        const auto height = std::from_chars(width.ptr + 1, line.data() + line.size(), mode.height);
        if (height.ec == std::errc()) {
            parsed.push_back(mode);
        }
    }
    return parsed;
}

std::string PnpDeviceIdFromEdid(std::string_view edid, std::string_view connectorName) {
    static constexpr std::string_view kHeader("\x00\xFF\xFF\xFF\xFF\xFF\xFF\x00", 8);
    std::string maker = "Default_Monitor";
    if (edid.size() >= 128 && edid.starts_with(kHeader)) {
        const unsigned id = static_cast<unsigned>(static_cast<unsigned char>(edid[8]) << 8 |
                                                  static_cast<unsigned char>(edid[9]));
        maker.clear();
        for (const int shift : {10, 5, 0}) {
            maker += static_cast<char>('A' - 1 + ((id >> shift) & 0x1F));
        }
        static constexpr char kHex[] = "0123456789ABCDEF";
        const std::uint16_t product = Word(edid, 10);
        for (const int shift : {12, 8, 4, 0}) {
            maker += kHex[(product >> shift) & 0xF];
        }
    }
    return "DISPLAY\\" + maker + "\\" + std::string(connectorName);
}

std::vector<Connector> ConnectedConnectors(const fs::path& sysRoot) {
    std::vector<Connector> connectors;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(sysRoot / "class/drm", error)) {
        const std::string name = entry.path().filename().string();
        if (!IsConnectorName(name) || sysfs::ReadLine(entry.path() / "status") != "connected") {
            continue;
        }
        const auto modes = sysfs::ReadFile(entry.path() / "modes");
        const auto edid = sysfs::ReadFile(entry.path() / "edid");
        connectors.push_back({name, ParseDrmModes(modes.value_or("")),
                              PnpDeviceIdFromEdid(edid.value_or(""), name)});
    }
    std::sort(connectors.begin(), connectors.end(),
              [](const Connector& a, const Connector& b) { return a.name < b.name; });
    return connectors;
}

std::vector<Instance> DesktopMonitorInstances(const Displays& displays) {
    std::optional<DisplayMode> screen;
    if (displays.xScreen) {
        screen = DisplayMode{displays.xScreen->width, displays.xScreen->height, 0};
    }
    std::vector<Instance> instances;
    for (const auto& connector : displays.connectors) {
        std::optional<DisplayMode> resolution = screen;
        if (!instances.empty() || !resolution) {
            resolution =
                connector.modes.empty() ? std::nullopt : std::optional(connector.modes.front());
        }
        instances.push_back(MonitorInstance(connector.pnpDeviceId, resolution));
    }
    if (instances.empty() && screen) {
        instances.push_back(MonitorInstance(std::nullopt, screen));
    }
    return instances;
}

std::vector<DisplayMode> CurrentDisplayModes(const Displays& displays) {
    if (!displays.connectors.empty()) {
        return displays.connectors.front().modes;
    }
    if (displays.xScreen) {
        return {{displays.xScreen->width, displays.xScreen->height, displays.xScreen->bitsPerPel}};
    }
    return {};
}

std::vector<Instance> DisplayConfigurationInstances(const Displays& displays) {
    std::optional<std::uint32_t> bits = displays.framebufferBitsPerPixel;
    if (displays.xScreen) {
        bits = displays.xScreen->bitsPerPel;
    }
    if (!bits && displays.connectors.empty()) {
        return {};
    }
    Instance instance;
    if (bits) {
        instance.Put(u"BitsPerPel", static_cast<std::int32_t>(*bits));
    }
    return {instance};
}

Displays ReadDisplays(const fs::path& sysRoot) {
    Displays displays{ConnectedConnectors(sysRoot), ReadXScreen(), std::nullopt};
    if (const auto bits = sysfs::ReadNumber(sysRoot / "class/graphics/fb0/bits_per_pixel")) {
        displays.framebufferBitsPerPixel = static_cast<std::uint32_t>(*bits);
    }
    return displays;
}

std::uint64_t LargestMemoryRegion(std::string_view resource) {
    constexpr std::uint64_t kMemoryResource = 0x200;  // IORESOURCE_MEM
    std::uint64_t largest = 0;
    while (!resource.empty()) {
        const auto end = resource.find('\n');
        const auto line = resource.substr(0, end);
        resource.remove_prefix(end == std::string_view::npos ? resource.size() : end + 1);
        std::uint64_t fields[3] = {};
        const char* next = line.data();
        const char* const last = line.data() + line.size();
        bool complete = true;
        for (auto& field : fields) {
            while (next < last && *next == ' ') {
                ++next;
            }
            if (last - next > 2 && next[0] == '0' && next[1] == 'x') {
                next += 2;
            }
            const auto parsed = std::from_chars(next, last, field, 16);
            complete = complete && parsed.ec == std::errc();
            next = parsed.ptr;
        }
        const auto [start, stop, flags] = fields;
        if (complete && (flags & kMemoryResource) != 0 && stop > start) {
            largest = std::max(largest, stop - start + 1);
        }
    }
    return largest;
}

std::vector<Instance> VideoControllerInstances(const fs::path& sysRoot,
                                               std::string_view kernelRelease) {
    std::vector<Instance> instances;
    for (const auto& device : sysfs::ListPciDevices(sysRoot)) {
        if ((device.classCode >> 16) != 0x03) {
            continue;
        }
        Instance instance;
        instance.Put(u"Name", Wide(sysfs::PciDeviceName(device.vendor, device.device)));
        const auto resource = sysfs::ReadFile(device.folder / "resource");
        const std::uint64_t memory = LargestMemoryRegion(resource.value_or(""));
        if (memory != 0) {
            const auto saturated = std::min<std::uint64_t>(memory, 0xFFFFFFFFu);
            instance.Put(u"AdapterRAM",
                         static_cast<std::int32_t>(static_cast<std::uint32_t>(saturated)));
        }
        std::error_code error;
        if (fs::exists(device.folder / "driver", error)) {
            instance.Put(u"DriverVersion",
                         Wide(DriverVersion(device.folder, sysRoot, kernelRelease)));
        }
        instances.push_back(std::move(instance));
    }
    return instances;
}

std::vector<Instance> SoundDeviceInstances(const fs::path& sysRoot) {
    std::vector<Instance> instances;
    for (const auto& device : sysfs::ListPciDevices(sysRoot)) {
        const std::uint32_t subclass = device.classCode >> 8;
        if (subclass != 0x0401 && subclass != 0x0403) {
            continue;
        }
        Instance instance;
        instance.Put(u"Name", Wide(sysfs::PciDeviceName(device.vendor, device.device)));
        instance.Put(u"Manufacturer", Wide(sysfs::PciVendorName(device.vendor)));
        instances.push_back(std::move(instance));
    }
    return instances;
}

}  // namespace platform::wmi::linux_sources
