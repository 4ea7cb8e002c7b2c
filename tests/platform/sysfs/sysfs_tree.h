// A small hand-made /sys in a temporary folder, for the walkers of sysfs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/common/temp_dir.h"

namespace testing_support {

class SysfsTree {
  public:
    const std::filesystem::path& root() const { return dir_.path(); }

    // Writes `content` to the file `name` below the root.
    std::filesystem::path Write(const std::filesystem::path& name, std::string_view content) const {
        return dir_.Write(name, content);
    }

    // A link `name` below the root pointing at `target` below the root.
    void Link(const std::filesystem::path& name, const std::filesystem::path& target) const {
        std::filesystem::create_directories((root() / name).parent_path());
        std::filesystem::create_directories(root() / target);
        std::filesystem::create_directory_symlink(root() / target, root() / name);
    }

    // A PCI function as the kernel shows it: its folder under devices/ with
    // vendor, device, class and the subsystem link, listed in bus/pci/devices.
    std::filesystem::path AddPciDevice(const std::string& address, std::uint16_t vendor,
                                       std::uint16_t device, std::uint32_t classCode) const {
        const std::filesystem::path folder = "devices/pci0000:00/" + address;
        Write(folder / "vendor", Hex(vendor, 4));
        Write(folder / "device", Hex(device, 4));
        Write(folder / "class", Hex(classCode, 6));
        Link(folder / "subsystem", "bus/pci");
        Link("bus/pci/devices/" + address, folder);
        return folder;
    }

  private:
    static std::string Hex(std::uint32_t value, int digits) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%0*x\n", digits, value);
        return text;
    }

    TempDir dir_;
};

}  // namespace testing_support
