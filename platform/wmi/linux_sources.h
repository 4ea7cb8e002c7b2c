// How the Linux provider makes WMI instances out of /proc, /sys, pci.ids and
// the X server. Parsers take the files' text; walkers take the folder that
// stands for /sys, so tests feed both with captured or hand-made files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wmi.h"

namespace platform::wmi::linux_sources {

// Win32_Processor from /proc/cpuinfo: one instance per "physical id", in the
// order of first appearance (one instance when there is none); Name = model
// name, Manufacturer = vendor_id, ProcessorType 3, Architecture as given.
std::vector<Instance> ProcessorInstances(std::string_view cpuinfo, std::int32_t architecture);

// Win32_ComputerSystem from /proc/meminfo: TotalPhysicalMemory = MemTotal in
// bytes, as decimal text (absent when MemTotal is missing).
std::vector<Instance> ComputerSystemInstances(std::string_view meminfo);

// Win32_PhysicalMemory of one SMBIOS memory device (type 17) structure;
// nothing for an empty slot or a structure of another type.
std::optional<Instance> PhysicalMemoryInstance(std::string_view smbiosStructure);
// ... of every type-17 entry under firmware/dmi/entries (readable by root only).
std::vector<Instance> PhysicalMemoryInstances(const std::filesystem::path& sysRoot);

// Win32_DiskDrive of block/* without loop, ram, zram and device-mapper devices.
std::vector<Instance> DiskDriveInstances(const std::filesystem::path& sysRoot);

// A connected DRM connector.
struct Connector {
    std::string name;                // "card0-HDMI-A-1"
    std::vector<DisplayMode> modes;  // preferred mode first
    std::string pnpDeviceId;         // "DISPLAY\GSM5B7F\card0-HDMI-A-1"
};

// The connectors of class/drm whose status is "connected", in name order.
std::vector<Connector> ConnectedConnectors(const std::filesystem::path& sysRoot);

// The PNPDeviceID of a monitor from its EDID: maker letters and product code;
// "Default_Monitor" when the EDID is missing or broken.
std::string PnpDeviceIdFromEdid(std::string_view edid, std::string_view connectorName);

// "1920x1080" or "1920x1080i" of a DRM modes file; bits per pel stay 0.
std::vector<DisplayMode> ParseDrmModes(std::string_view modes);

// The X server's screen: its size and the bits per pixel of its depth.
struct XScreen {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bitsPerPel = 0;
};
std::optional<XScreen> ReadXScreen();

// What the displays give: Win32_DesktopMonitor, the display modes of the
// current display device and Win32_DisplayConfiguration. The X screen, when
// there is one, is the current resolution of the first monitor.
struct Displays {
    std::vector<Connector> connectors;
    std::optional<XScreen> xScreen;
    std::optional<std::uint32_t> framebufferBitsPerPixel;  // class/graphics/fb0
};
std::vector<Instance> DesktopMonitorInstances(const Displays& displays);
std::vector<DisplayMode> CurrentDisplayModes(const Displays& displays);
std::vector<Instance> DisplayConfigurationInstances(const Displays& displays);
Displays ReadDisplays(const std::filesystem::path& sysRoot);

// The size of the largest memory region in a PCI device's "resource" file.
std::uint64_t LargestMemoryRegion(std::string_view resource);

// Win32_VideoController of the PCI display controllers (class 0x03): Name by
// pci.ids, AdapterRAM the largest memory region (saturated to 32 bits), and
// DriverVersion the driver module's version, else `kernelRelease` for a
// driver without one.
std::vector<Instance> VideoControllerInstances(const std::filesystem::path& sysRoot,
                                               std::string_view kernelRelease);

// Win32_SoundDevice of the PCI audio devices (classes 0x0401 and 0x0403).
std::vector<Instance> SoundDeviceInstances(const std::filesystem::path& sysRoot);

}  // namespace platform::wmi::linux_sources
