// Small files of /proc and /sys, and the PCI devices of /sys with their names
// from pci.ids, as libpci gives them. Every function takes the folder that stands for /sys,
// so tests can build a small tree of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::sysfs {

// The whole content of a small kernel file; nothing when it cannot be read
// (a sysfs attribute may refuse reading, such as the speed of a link that is down).
std::optional<std::string> ReadFile(const std::filesystem::path& file);

// /proc/cpuinfo as this process first read it (empty when it could not be
// read): the processors, their names and sockets do not change while a
// program runs, and each reading costs the kernel a call on every processor.
const std::string& ProcessorInfo();

// The first processor's record of /proc/cpuinfo, as this process first read
// it: on x86 read alone, which spares the kernel writing every processor's
// record (about 14 us each); elsewhere ProcessorInfo() whole, which begins
// with it.
const std::string& FirstProcessorInfo();

// A text of /proc/cpuinfo that names every processor package as the whole
// does, each with its first processor's record: FirstProcessorInfo() when
// that record counts every online processor as in its package ("siblings"
// on x86), else ProcessorInfo().
const std::string& ProcessorPackagesInfo();

// The number of processors a kernel CPU list names ("0-3,8,10-11", as in
// /sys/devices/system/cpu/online); nothing for a list it cannot read.
std::optional<std::size_t> CountCpuList(std::string_view list);

// One line of /proc/self/mountinfo: ID, parent, device, root, mount point,
// the mount's options, optional fields, "-", type, source and the file
// system's own options. Views into the text; a part the line lacks is empty.
struct MountLine {
    std::string_view device;  // "major:minor"
    std::string_view mountPoint;
    std::string_view options;
    std::string_view type;
    std::string_view superOptions;
};

// The lines of a mountinfo text that name a mount point, in order.
std::vector<MountLine> ParseMountInfo(std::string_view text);

// The content without surrounding blanks and line ends.
std::optional<std::string> ReadLine(const std::filesystem::path& file);

// A decimal or "0x" hexadecimal number file ("0x8086\n", "1024\n").
std::optional<std::int64_t> ReadNumber(const std::filesystem::path& file);

// A folder of small kernel files opened once, so that reading several of
// them does not walk the path (and its links) again for each.
class Folder {
  public:
    explicit Folder(const std::filesystem::path& folder);
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // As the functions above, for a file of the folder; nothing when the
    // folder could not be opened.
    std::optional<std::string> ReadLine(const char* name) const;
    std::optional<std::int64_t> ReadNumber(const char* name) const;
    bool Exists(const char* name) const;

  private:
    int fd_;
};

struct PciDevice {
    std::filesystem::path folder;  // the device's folder under devices/
    std::uint16_t vendor = 0;
    std::uint16_t device = 0;
    std::uint32_t classCode = 0;  // base class, subclass and programming interface
};

// The devices of bus/pci/devices under `sysRoot`, in address order.
std::vector<PciDevice> ListPciDevices(const std::filesystem::path& sysRoot);

// The PCI device that the device folder `folder` is, or that carries it (a
// virtio device below its PCI function); nothing for a device of another bus,
// even one below a PCI controller (a USB adapter).
std::optional<PciDevice> PciDeviceOf(const std::filesystem::path& folder);

// "Red Hat, Inc. Virtio 1.0 network device": vendor and device name; numbers
// stand for a name that pci.ids lacks ("Intel Corporation Device fffe"), and
// for every name without a pci.ids ("Device 8086:fffe").
std::string PciDeviceName(std::uint16_t vendor, std::uint16_t device);

// "Red Hat, Inc."; "Vendor 8086" for a vendor that pci.ids lacks, or without one.
std::string PciVendorName(std::uint16_t vendor);

// Starts reading pci.ids on a thread of its own unless it was read, so that
// a caller that will ask for names soon does its other work meanwhile; the
// first name waits for it.
void ReadPciIdsAhead();

// The pci.ids that names come from: usr/share/misc/pci.ids (Debian, Ubuntu)
// or else usr/share/hwdata/pci.ids (Fedora, Arch) under `root`, which stands
// for "/"; nothing when neither is a file.
std::optional<std::filesystem::path> FindPciIds(const std::filesystem::path& root);

// Name lookups read `file` in place of the one FindPciIds("/") gives from now
// on (tests); with nothing, names are numbers. A file that libpci cannot
// parse leaves every name empty.
void UsePciIdsFile(const std::optional<std::filesystem::path>& file);

}  // namespace platform::sysfs
