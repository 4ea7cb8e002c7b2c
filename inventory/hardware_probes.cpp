#include "inventory/hardware_probes.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/codepage.h"
#include "platform/network.h"
#include "support/registry_key.h"
#include "support/text.h"

namespace {

using platform::wmi::HResult;
using platform::wmi::Instance;
using platform::wmi::kOk;

constexpr HResult kNoConnection = 1;

// A group that its probe keeps once a run with a connection completed.
// Report threads probe at the same time: the mutex is held through the whole
// probe, so a second thread waits and then serves what the first one stored.
struct GroupCache {
    std::mutex mutex;
    std::optional<Json::Value> group;
};

// Never destroyed: report threads may still probe while the process ends.
GroupCache& CpuCache() {
    static auto* cache = new GroupCache;
    return *cache;
}

GroupCache& VideoCardCache() {
    static auto* cache = new GroupCache;
    return *cache;
}

struct MemoryCache : GroupCache {
    std::int64_t total = 0;
};

MemoryCache& MemoryGroupCache() {
    static auto* cache = new MemoryCache;
    return *cache;
}

// A property counts when the instance has it and it is not null. A value of
// another type than the member needs counts as missing too.
std::optional<platform::wmi::Variant> Present(const Instance& instance, std::u16string_view name) {
    platform::wmi::Variant value;
    if (instance.Get(name, value) != kOk || std::holds_alternative<platform::wmi::Null>(value)) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::u16string> TextProperty(const Instance& instance, std::u16string_view name) {
    auto value = Present(instance, name);
    if (auto* text = value ? std::get_if<std::u16string>(&*value) : nullptr) {
        return std::move(*text);
    }
    return std::nullopt;
}

// 32-bit properties arrive as VT_I4; unsigned ones keep their bits.
std::optional<std::uint32_t> NumberProperty(const Instance& instance, std::u16string_view name) {
    const auto value = Present(instance, name);
    if (!value) {
        return std::nullopt;
    }
    if (const auto* number = std::get_if<std::int32_t>(&*value)) {
        return static_cast<std::uint32_t>(*number);
    }
    if (const auto* wide = std::get_if<std::int64_t>(&*value)) {
        return static_cast<std::uint32_t>(*wide);
    }
    return std::nullopt;
}

// WMI's 64-bit numbers arrive as decimal text.
std::optional<std::int64_t> DecimalProperty(const Instance& instance, std::u16string_view name) {
    const auto text = TextProperty(instance, name);
    if (!text) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    DecimalTextToInt64(text->data(), text->size(), value);
    return value;
}

std::string Ansi(std::u16string_view text) {
    return WideToMultiByte(platform::kCodePageAnsi, text);
}

void PutText(Json::Value& record, const char* member, const Instance& instance,
             std::u16string_view property) {
    if (const auto text = TextProperty(instance, property)) {
        record[member] = Ansi(*text);
    }
}

void PutNumber(Json::Value& record, const char* member, const Instance& instance,
               std::u16string_view property) {
    if (const auto number = NumberProperty(instance, property)) {
        record[member] = Json::UInt(*number);
    }
}

// Runs "Select * FROM ..." and hands every instance to `visit`.
template <typename Visit>
HResult ForEachInstance(platform::wmi::Services& services, std::u16string_view query, Visit visit) {
    std::unique_ptr<platform::wmi::Enumerator> instances;
    const HResult hr = services.ExecQuery(u"WQL", query, instances);
    if (hr < 0) {
        return hr;
    }
    std::optional<Instance> instance;
    while (instances->Next(instance) == kOk && instance) {
        visit(*instance);
    }
    return kOk;
}

// The common steps of the array probes: one record for all instances, whose
// copy is appended after each; a member that a later instance lacks keeps
// the earlier instance's value.
template <typename Fill>
HResult QueryRecords(platform::wmi::Services& services, std::u16string_view query,
                     Json::Value& array, Fill fill) {
    Json::Value record(Json::objectValue);
    return ForEachInstance(services, query, [&](const Instance& instance) {
        fill(instance, record);
        array.append(record);
    });
}

// The records of `query` under `group` of `out`; `out` stays as it was when
// the query fails.
template <typename Fill>
HResult QueryGroup(platform::wmi::Services& services, std::u16string_view query, const char* group,
                   Json::Value& out, Fill fill) {
    Json::Value array(Json::arrayValue);
    const HResult hr = QueryRecords(services, query, array, fill);
    if (hr >= 0) {
        out[group] = array;
    }
    return hr;
}

const char* ProcessorTypeName(std::uint32_t type) {
    static constexpr std::array<const char*, 6> kNames{
        "Other",          "Unknown",       "Central Processor",
        "Math Processor", "DSP Processor", "Video Processor",
    };
    return type >= 1 && type <= kNames.size() ? kNames[type - 1] : "Error";
}

const char* ArchitectureName(std::uint32_t architecture) {
    switch (architecture) {
        case 0:
            return "x86";
        case 1:
            return "MIPS";
        case 2:
            return "Alpha";
        case 3:
            return "PowerPC";
        case 6:
            return "Itanium-based systems";
        case 9:
            return "x64";
        default:
            return "Error";
    }
}

const char* MemoryTypeName(std::uint32_t type) {
    static constexpr std::array<const char*, 20> kNames{
        "DRAM",       "Synchronous DRAM",
        "Cache DRAM", "EDO",
        "EDRAM",      "VRAM",
        "SRAM",       "RAM",
        "ROM",        "Flash",
        "EEPROM",     "FEPROM",
        "EPROM",      "CDRAM",
        "3DRAM",      "SDRAM",
        "SGRAM",      "RDRAM",
        "DDR",        "DDR-2",
    };
    return type >= 2 && type - 2 < kNames.size() ? kNames[type - 2] : "DDR-3";
}

void FillCpu(const Instance& instance, Json::Value& record) {
    // Every processor gets the registry's name of processor 0.
    const auto key =
        Win32Reg::LocalMachine.OpenSubKey(u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0");
    if (key.isOpen) {
        record["CPU_Name"] = Ansi(key.ReadString(u"ProcessorNameString"));
    } else {
        PutText(record, "CPU_Name", instance, u"Name");
    }
    PutText(record, "CPU_Manufacturer", instance, u"Manufacturer");
    if (const auto type = NumberProperty(instance, u"ProcessorType")) {
        record["CPU_Type"] = ProcessorTypeName(*type);
    }
    if (const auto architecture = NumberProperty(instance, u"Architecture")) {
        record["CPU_Architecture"] = ArchitectureName(*architecture);
    }
}

void FillMemoryModule(const Instance& instance, Json::Value& record) {
    if (const auto type = NumberProperty(instance, u"MemoryType")) {
        record["Memory_Type"] = MemoryTypeName(*type);
    }
    if (const auto capacity = DecimalProperty(instance, u"Capacity")) {
        record["Memory_Capacity"] = Json::UInt64(static_cast<std::uint64_t>(*capacity));
    }
    PutNumber(record, "Memory_Frequency", instance, u"Speed");
}

// The largest width and height among the display modes, each on its own.
std::pair<std::uint32_t, std::uint32_t> LargestDisplayMode() {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    for (const auto& mode : platform::wmi::EnumDisplayModes()) {
        width = std::max(width, mode.width);
        height = std::max(height, mode.height);
    }
    return {width, height};
}

std::string AspectRatioText(std::uint32_t width, std::uint32_t height) {
    const float ratio =
        width != 0 && height != 0 ? static_cast<float>(width) / static_cast<float>(height) : -1.0F;
    return Ansi(platform::wmi::SingleToText(ratio));
}

}  // namespace

HResult ProbeCpu(const WmiConnection& wmi, Json::Value& out) {
    auto& cache = CpuCache();
    std::lock_guard lock(cache.mutex);
    if (cache.group) {
        out["CPU"] = *cache.group;
        return kOk;
    }
    if (!wmi.services) {
        return kNoConnection;
    }
    Json::Value array(Json::arrayValue);
    const HResult hr =
        QueryRecords(*wmi.services, u"Select * FROM Win32_Processor", array, FillCpu);
    if (hr < 0) {
        return hr;
    }
    out["CPU"] = array;
    cache.group = array;
    return kOk;
}

HResult ProbeMemory(const WmiConnection& wmi, Json::Value& out) {
    auto& cache = MemoryGroupCache();
    std::lock_guard lock(cache.mutex);
    if (cache.group) {
        out["Memory"] = *cache.group;
        out["Memory_Total_Capacity"] = Json::Int64(cache.total);
        return kOk;
    }
    if (!wmi.services) {
        return kNoConnection;
    }
    HResult hr = ForEachInstance(
        *wmi.services, u"Select * From Win32_ComputerSystem", [&](const Instance& instance) {
            if (const auto total = DecimalProperty(instance, u"TotalPhysicalMemory")) {
                out["Memory_Total_Capacity"] = Json::Int64(*total);
                cache.total = *total;
            }
        });
    if (hr < 0) {
        return hr;
    }
    Json::Value array(Json::arrayValue);
    hr =
        QueryRecords(*wmi.services, u"Select * FROM Win32_PhysicalMemory", array, FillMemoryModule);
    if (hr < 0) {
        return hr;
    }
    out["Memory"] = array;
    cache.group = array;
    return kOk;
}

HResult ProbeDisks(const WmiConnection& wmi, Json::Value& out) {
    if (!wmi.services) {
        return kNoConnection;
    }
    const HResult hr = QueryGroup(*wmi.services, u"Select * FROM Win32_DiskDrive", "Disk", out,
                                  [](const Instance& instance, Json::Value& record) {
                                      PutText(record, "Disk_Caption", instance, u"Caption");
                                      if (const auto size = DecimalProperty(instance, u"Size")) {
                                          record["Disk_Capacity"] = Json::Int64(*size);
                                      }
                                  });
    if (hr < 0) {
        return hr;
    }
    const auto volume = platform::GetRootVolumeInformation();
    if (volume && !volume->fileSystemName.empty()) {
        out["Disk_File_System"] = volume->fileSystemName;
    }
    return kOk;
}

HResult ProbeMonitors(const WmiConnection& wmi, Json::Value& out) {
    if (!wmi.services) {
        return kNoConnection;
    }
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Width and height; a pair, not a binding, so that the lambda may take it.
    const auto largestMode = LargestDisplayMode();
    Json::Value array(Json::arrayValue);
    // A failed monitor query counts as no monitors; the display query below decides.
    QueryRecords(*wmi.services, u"Select * FROM Win32_DesktopMonitor", array,
                 [&](const Instance& instance, Json::Value& record) {
                     if (auto id = TextProperty(instance, u"PNPDeviceID")) {
                         std::replace(id->begin(), id->end(), u'\\', u' ');
                         record["Manufacturer"] = Ansi(*id);
                     }
                     if (const auto h = NumberProperty(instance, u"ScreenHeight")) {
                         record["Current_Resolution_Height"] = Json::UInt(*h);
                         height = *h;
                     }
                     if (const auto w = NumberProperty(instance, u"ScreenWidth")) {
                         record["Current_Resolution_Width"] = Json::UInt(*w);
                         width = *w;
                     }
                     record["Width_Height"] = AspectRatioText(width, height);
                     record["Max_Height"] = Json::UInt(largestMode.second);
                     record["Max_Width"] = Json::UInt(largestMode.first);
                 });
    const HResult hr = ForEachInstance(
        *wmi.services, u"Select * FROM Win32_DisplayConfiguration",
        [&](const Instance& instance) { PutNumber(out, "BitsPerPel", instance, u"BitsPerPel"); });
    if (hr < 0) {
        return hr;
    }
    out["Monitor"] = array;
    return kOk;
}

HResult ProbeVideoCards(const WmiConnection& wmi, Json::Value& out) {
    auto& cache = VideoCardCache();
    std::lock_guard lock(cache.mutex);
    if (cache.group) {
        out["Video_Card"] = *cache.group;
        return kOk;
    }
    if (!wmi.services) {
        return kNoConnection;
    }
    Json::Value array(Json::arrayValue);
    const HResult hr =
        QueryRecords(*wmi.services, u"Select * FROM Win32_VideoController", array,
                     [](const Instance& instance, Json::Value& record) {
                         PutText(record, "Video_Card_Name", instance, u"Name");
                         PutNumber(record, "Video_Card_Memory_Capacity", instance, u"AdapterRAM");
                         PutText(record, "Video_Card_Driver_Version", instance, u"DriverVersion");
                     });
    if (hr < 0) {
        return hr;
    }
    out["Video_Card"] = array;
    cache.group = array;
    return kOk;
}

HResult ProbeSoundDevices(const WmiConnection& wmi, Json::Value& out) {
    if (!wmi.services) {
        return kNoConnection;
    }
    return QueryGroup(*wmi.services, u"Select * FROM Win32_SoundDevice", "Sound_Card", out,
                      [](const Instance& instance, Json::Value& record) {
                          PutText(record, "Sound_Card_Name", instance, u"Name");
                          PutText(record, "Sound_Card_Manufacturer", instance, u"Manufacturer");
                      });
}

int ProbeNetworkAdapters(Json::Value& out) {
    Json::Value array(Json::arrayValue);
    Json::Value record(Json::objectValue);
    if (const auto rows = platform::GetIfTable()) {
        for (const auto& row : *rows) {
            if (row.type != platform::kIfTypeEthernet) {
                continue;
            }
            record["Name"] = row.description.substr(0, row.description.find('\0'));
            record["Speed"] = Json::UInt(row.speed);
            array.append(record);
        }
    } else {
        record["Speed"] = "Unknown";
        record["Name"] = "Unknown";
        array.append(record);
    }
    out["Netword_Adapter"] = array;
    return 0;
}
