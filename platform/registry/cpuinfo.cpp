#include "platform/registry/cpuinfo.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/codepage.h"
#include "platform/registry.h"
#include "platform/sysfs.h"

namespace platform::registry {
namespace {

std::string_view TrimBlanks(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::optional<std::uint32_t> ParseMhz(std::string_view text) {
    double mhz = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), mhz);
    if (error != std::errc() || !(mhz >= 0 && mhz < 4294967295.0)) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(std::lround(mhz));
}

}  // namespace

std::vector<CpuInfo> ParseCpuInfo(std::string_view text) {
    std::vector<CpuInfo> processors;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string_view name = TrimBlanks(line.substr(0, colon));
        // The value as the kernel gives it: only the blank after the colon goes.
        std::string_view value = line.substr(colon + 1);
        value.remove_prefix(value.substr(0, 1) == " " ? 1 : 0);
        if (name == "processor") {
            processors.emplace_back();
        } else if (processors.empty()) {
            continue;
        } else if (name == "model name") {
            processors.back().modelName = std::string(value);
        } else if (name == "vendor_id") {
            processors.back().vendorId = std::string(value);
        } else if (name == "cpu MHz") {
            processors.back().mhz = ParseMhz(TrimBlanks(value));
        }
    }
    return processors;
}

Key MakeHardwareKey(const std::vector<CpuInfo>& processors) {
    Key hardware;
    hardware.name = kHardwareKeyName;
    hardware.foldedName = FoldName(hardware.name);
    hardware.isVolatile = true;
    Key& central =
        AddSubkey(AddSubkey(AddSubkey(hardware, u"DESCRIPTION"), u"System"), u"CentralProcessor");
    for (std::size_t n = 0; n < processors.size(); ++n) {
        const CpuInfo& cpu = processors[n];
        Key& key = AddSubkey(central, Utf8ToUtf16(std::to_string(n)));
        if (cpu.modelName) {
            key.values.push_back(
                {u"ProcessorNameString", REG_SZ, TextData(Utf8ToUtf16(*cpu.modelName))});
        }
        if (cpu.vendorId) {
            key.values.push_back(
                {u"VendorIdentifier", REG_SZ, TextData(Utf8ToUtf16(*cpu.vendorId))});
        }
        if (cpu.mhz) {
            key.values.push_back({u"~MHz", REG_DWORD, DwordData(*cpu.mhz)});
        }
    }
    return hardware;
}

namespace {

constexpr std::u16string_view kFirstProcessorPath[] = {
    kHardwareKeyName, u"DESCRIPTION", u"System", u"CentralProcessor", u"0"};

// Made once, and kept for threads that may still read at exit.
const Key* MadeRoot(const std::vector<CpuInfo>& processors) {
    auto* made = new Key;
    AddSubkey(*made, kHardwareKeyName) = MakeHardwareKey(processors);
    return made;
}

// The first processor as its record alone says: the same in both roots,
// however its clock moved between the two readings.
const std::vector<CpuInfo>& FirstProcessor() {
    static const auto* const first = new std::vector<CpuInfo>([] {
        auto processors = ParseCpuInfo(sysfs::FirstProcessorInfo());
        processors.resize(std::min<std::size_t>(processors.size(), 1));
        return processors;
    }());
    return *first;
}

}  // namespace

const Key& HardwareRoot() {
    static const Key* const root = [] {
        auto processors = ParseCpuInfo(sysfs::ProcessorInfo());
        if (processors.empty()) {
            processors = FirstProcessor();
        } else if (!FirstProcessor().empty()) {
            processors.front() = FirstProcessor().front();
        }
        return MadeRoot(processors);
    }();
    return *root;
}

const Key& FirstProcessorRoot() {
    static const Key* const root = MadeRoot(FirstProcessor());
    return *root;
}

bool IsFirstProcessorPath(const KeyPath& path) {
    return !FirstProcessor().empty() && path.size() >= std::size(kFirstProcessorPath) &&
           std::equal(std::begin(kFirstProcessorPath), std::end(kFirstProcessorPath), path.begin(),
                      [](std::u16string_view name, const std::u16string& given) {
                          return NamesEqual(given, name);
                      });
}

void AddHardwareName(Key& machineRoot) {
    AddSubkey(machineRoot, kHardwareKeyName).isVolatile = true;
}

void AddHardwareKey(Key& machineRoot) {
    const Key& hardware = HardwareRoot().subkeys.front();
    AddSubkey(machineRoot, hardware.name) = hardware;
}

}  // namespace platform::registry
