// The hardware probes: each adds the members of one device group to a JSON
// object, from WMI (six probes) or from the network interface table.
// The CPU, memory and video-card probes keep their first complete result for
// the rest of the process and serve it from then on, even without a
// connection; the probes may run on several threads at once.
#pragma once

#include <json/value.h>

#include <memory>

#include "platform/wmi.h"

// The WMI connection of the statistics operation under way.
struct WmiConnection {
    std::unique_ptr<platform::wmi::Services> services;  // null when not connected
    std::unique_ptr<platform::wmi::Locator> locator;    // null when none was created
    platform::wmi::HResult initResult = -1;             // of CoInitialize; -1 when not called
};

// Each WMI probe returns 0 when it finished or served its cache, 1 when
// `wmi.services` is null (and nothing is cached), or the failure of a query,
// which leaves the members written so far.

// "CPU": name (of processor 0 in the registry, else WMI), manufacturer, type, architecture.
platform::wmi::HResult ProbeCpu(const WmiConnection& wmi, Json::Value& out);

// "Memory" per module and "Memory_Total_Capacity".
platform::wmi::HResult ProbeMemory(const WmiConnection& wmi, Json::Value& out);

// "Disk" per drive and "Disk_File_System" of the system volume.
platform::wmi::HResult ProbeDisks(const WmiConnection& wmi, Json::Value& out);

// "Monitor" per desktop monitor and "BitsPerPel".
platform::wmi::HResult ProbeMonitors(const WmiConnection& wmi, Json::Value& out);

// "Video_Card" per video controller.
platform::wmi::HResult ProbeVideoCards(const WmiConnection& wmi, Json::Value& out);

// "Sound_Card" per sound device.
platform::wmi::HResult ProbeSoundDevices(const WmiConnection& wmi, Json::Value& out);

// "Netword_Adapter": name and speed of every Ethernet interface; one record
// of "Unknown" when the interface table cannot be read. Result 0.
int ProbeNetworkAdapters(Json::Value& out);
