// The names of a pci.ids file as libpci gives them, without libpci's load of
// every entry into its hash table (most of a first device report's time):
// the file is checked whole with libpci's rules, so a file that libpci
// refuses is refused here, but only the vendors are kept; a device's name is
// looked for in its vendor's lines, read again from the file kept open, when
// it is asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::sysfs {

class PciIds {
  public:
    // A file that cannot be read holds no names; a damaged one is refused.
    explicit PciIds(const std::filesystem::path& file);
    ~PciIds();
    PciIds(const PciIds&) = delete;
    PciIds& operator=(const PciIds&) = delete;

    bool refused() const { return refused_; }
    std::optional<std::string_view> Vendor(std::uint16_t vendor) const;
    std::optional<std::string> Device(std::uint16_t vendor, std::uint16_t device) const;

  private:
    struct VendorEntry {
        std::uint16_t id;
        std::size_t name;  // in names_
        std::size_t nameSize;
        std::uint64_t
            begin;  // the file offsets of its devices' lines, up to the next top-level line
        std::uint64_t end;
    };

    bool Check();
    const VendorEntry* FindVendor(std::uint16_t vendor) const;

    int fd_;
    std::string names_;                 // the vendors' names, one after another
    std::vector<VendorEntry> vendors_;  // by id
    bool refused_ = false;
};

}  // namespace platform::sysfs
