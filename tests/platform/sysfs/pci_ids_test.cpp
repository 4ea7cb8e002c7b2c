// The names of our pci.ids reader against libpci's, over this machine's
// pci.ids and a table of tricky files, good and damaged.
#include <gtest/gtest.h>

extern "C" {
#include <pci/pci.h>
}

#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/sysfs.h"
#include "tests/common/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace sysfs = platform::sysfs;

std::jmp_buf escape;

void Ignore(char*, ...) {}

[[gnu::noreturn]] void Escape(char*, ...) {
    std::longjmp(escape, 1);
}

// libpci over one file; nothing for every name once it refused the file.
class Libpci {
  public:
    explicit Libpci(const fs::path& file) : path_(file.string()), access_(pci_alloc()) {
        access_->warning = Ignore;
        access_->debug = Ignore;
        access_->error = Escape;
        pci_set_name_list_path(access_, path_.data(), 0);
    }
    ~Libpci() { pci_cleanup(access_); }
    Libpci(const Libpci&) = delete;
    Libpci& operator=(const Libpci&) = delete;

    std::optional<std::string> Name(int flags, int vendor, int device) {
        if (refused_ || setjmp(escape) != 0) {
            refused_ = true;
            return std::nullopt;
        }
        char buffer[512];
        return std::string(pci_lookup_name(access_, buffer, sizeof buffer,
                                           flags | PCI_LOOKUP_NO_HWDB, vendor, device));
    }

  private:
    std::string path_;
    pci_access* access_;
    bool refused_ = false;
};

struct Ids {
    int vendor;
    int device;
};

// Our names for each pair, beside libpci's; a refused file gives empty names.
void ExpectLibpciNames(const fs::path& file, const std::vector<Ids>& ids) {
    Libpci libpci(file);
    sysfs::UsePciIdsFile(file);
    for (const Ids& id : ids) {
        const auto vendor = static_cast<std::uint16_t>(id.vendor);
        const auto device = static_cast<std::uint16_t>(id.device);
        EXPECT_EQ(sysfs::PciDeviceName(vendor, device),
                  libpci.Name(PCI_LOOKUP_VENDOR | PCI_LOOKUP_DEVICE, vendor, device).value_or(""))
            << file << " " << std::hex << id.vendor << ":" << id.device;
        EXPECT_EQ(sysfs::PciVendorName(vendor),
                  libpci.Name(PCI_LOOKUP_VENDOR, vendor, 0).value_or(""))
            << file << " " << std::hex << id.vendor;
    }
}

TEST(PciIds, ThisMachinesFileGivesLibpcisNames) {
    const auto file = sysfs::FindPciIds("/");
    if (!file) {
        GTEST_SKIP() << "no pci.ids on this machine";
    }
    // Every vendor, with a few of its devices (each lookup walks the vendor's
    // lines) and one it lacks; and a vendor that the file lacks.
    std::vector<Ids> ids = {{0xfffe, 0x0001}};
    std::ifstream in(*file);
    const std::regex vendorLine("^([0-9a-f]{4})  .*");
    const std::regex deviceLine("^\t([0-9a-f]{4})  .*");
    std::smatch match;
    int vendor = -1;
    int devices = 0;
    for (std::string line; std::getline(in, line);) {
        if (std::regex_match(line, match, vendorLine)) {
            vendor = std::stoi(match[1], nullptr, 16);
            devices = 0;
            ids.push_back({vendor, 0xfffe});
        } else if (vendor >= 0 && std::regex_match(line, match, deviceLine) && devices++ % 8 == 0) {
            ids.push_back({vendor, std::stoi(match[1], nullptr, 16)});
        }
    }
    ASSERT_GT(ids.size(), 1000u);
    ExpectLibpciNames(*file, ids);
    sysfs::UsePciIdsFile(file);
}

// A vendor of 5 000 devices, longer than one read of the file.
std::string ManyDevices() {
    std::string text = "1234  Quill Vendor\n";
    for (int id = 0; id < 5000; ++id) {
        char line[32];
        std::snprintf(line, sizeof line, "\t%04x  Device number %d\n", id, id);
        text += line;
    }
    return text;
}

TEST(PciIds, TrickyFilesGiveLibpcisNamesAndRefusals) {
    const std::string longName(1100, 'n');
    const std::string vendor = "1234  Quill Vendor\n";
    const std::string many = ManyDevices();
    const std::vector<std::string> files = {
        "",
        "# only a comment\n",
        vendor + "\t5678  Quill Device\n",
        // Line ends of Windows, a trailing blank or two, comments anywhere,
        // upper-case digits, tabs between id and name.
        "1234  Quill Vendor \r\n\t5678\tQuill Device\t\t\r\n  # indented comment\n\n"
        "ABCD\tUpper\n\tEF01  Upper Device\n",
        // Subsystems, classes, a generic subsystem block, an unknown block.
        vendor +
            "\t5678  Quill Device\n\t\t1234 0001  Quill Card\n\t\t1234 0002  Other Card\n"
            "C 02  Network\n\t00  Ethernet\n\t\t01  Fast\nS 1234\n\t0001  Generic\n"
            "X unknown block\n\tanything at all\n\t\t\tdeep\n9999  After\n",
        // No line end at the end of the file.
        vendor + "\t5678  Quill Device",
        // A name of 1 100 characters is too long for libpci's line.
        vendor + "\t5678  " + longName + "\n",
        // A name that fits the line but not the answer's buffer.
        std::string("1234  ") + std::string(600, 'v') + "\n\t5678  " + std::string(400, 'd') + "\n",
        // Exactly the line buffer, with and without a line end, at the end.
        vendor + "\t5678  " + std::string(1022 - 7, 'x') + "\n",
        vendor + "\t5678  " + std::string(1023 - 7, 'x'),
        vendor + "\t5678  " + std::string(1022 - 7, 'x'),
        // A zero byte inside a line, and in the last line.
        vendor + std::string("\t5678  Quill\0Device\n", 20) + "\t5679  Next\n",
        vendor + std::string("\t5678  Quill\0Device", 19),
        // Damaged: repeats at every level, a device without its vendor, a
        // generic block of an unknown vendor, too deep, no name, bad digits.
        vendor + "\t5678  Quill Device\n" + vendor,
        vendor + "\t5678  A\n\t5679  B\n\t5678  C\n",
        vendor + "\t5678  A\n\t\t1111 2222  X\n\t\t1111 2222  Y\n",
        vendor + "\t5678  A\n\t\t1111 2222  X\n\t5679  B\n\t\t1111 2222  Y\n",
        "C 02  Network\nC 02  Again\n" + vendor,
        "C 02  Network\n\t00  E\n\t00  F\n" + vendor,
        "C 02  Network\n\t00  E\n\t\t01  F\n\t\t01  G\n" + vendor,
        vendor + "S 1234\n\t0001  G\nS 1234\n\t0001  H\n",
        "\t5678  Orphan\n" + vendor,
        vendor + "S 4321\n\t0001  G\n",
        vendor + "S 1234 \n",
        vendor + "S 12345\n",
        vendor + "\t5678  A\n\t\t\t1  deep\n",
        vendor + "\t5678\n",
        vendor + "\t5678  \n",
        "12G4  Bad\n",
        "1234 Quill\n\t56  Short\n",
        "C 0G  Bad\n",
        vendor + "\tnot an id line\n",
        vendor + " \t5678  Space first\n",
        // Past the first read: a Windows line end, a line too long, a repeat.
        many + "\t5678  Quill Device\r\n\t5679  Next\n",
        many + "\t5678  " + longName + "\n",
        many + "\t0001  Again\n",
    };
    testing_support::TempDir dir;
    int number = 0;
    for (const auto& text : files) {
        const auto file = dir.Write("case" + std::to_string(number++) + ".ids", text);
        ExpectLibpciNames(file, {{0x1234, 0x5678},
                                 {0x1234, 0x5679},
                                 {0x1234, 0x0001},
                                 {0xabcd, 0xef01},
                                 {0x9999, 0x0000},
                                 {0x4321, 0x0001}});
    }
    sysfs::UsePciIdsFile(sysfs::FindPciIds("/"));
}

}  // namespace
