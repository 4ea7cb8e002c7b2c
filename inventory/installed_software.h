// Installed-software detection: the programs registered under the four
// Uninstall keys, and their matching against the Regkey texts of a software
// category of the inventory key file.
#pragma once

#include <json/value.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

struct InstalledProgram {
    std::u16string keyName;
    std::u16string displayName;
    std::u16string displayVersion;  // empty when absent
};

// Display name to version; std::u16string orders by UTF-16 code units.
using SoftwareCategoryMap = std::map<std::u16string, std::u16string>;

// The eleven category maps, in the order of kSoftwareCategoryMapOrder.
inline constexpr std::size_t kSoftwareCategoryCount = 11;
using SoftwareResults = std::array<SoftwareCategoryMap, kSoftwareCategoryCount>;

inline constexpr std::array<std::string_view, kSoftwareCategoryCount> kSoftwareCategoryMapOrder = {
    "Security_Software", "Input_Method",     "Media_Player",   "Download_Software",
    "Chat_Tools",        "Music_Tools",      "Assisted_Tools", "Compression_Tools",
    "Office_Software",   "Browser_Software", "Other_Software"};

// The index of a category element's map in SoftwareResults; nothing for
// another name.
std::optional<std::size_t> SoftwareCategoryIndex(std::string_view category);

class InstalledSoftwareScanner {
  public:
    // Empties the list and scans the four Uninstall roots, in their order;
    // the list stays as it is when neither hive changed since the last scan.
    void RefreshInstalledPrograms();
    // Appends the programs under one root path such as
    // "HKEY_CURRENT_USER\\SOFTWARE\\...\\Uninstall"; 1 when its key opened, else 0.
    int ScanUninstallRoot(std::u16string_view rootPath);

    const std::vector<InstalledProgram>& installedPrograms() const { return installedPrograms_; }
    // The display names with ASCII letters in lower case, beside installedPrograms().
    const std::vector<std::u16string>& loweredDisplayNames() const { return loweredNames_; }
    // A number that changes whenever the list may have changed.
    std::uint64_t generation() const { return generation_; }

  private:
    int ScanRoot(std::u16string_view rootPath);

    std::vector<InstalledProgram> installedPrograms_;
    std::vector<std::u16string> loweredNames_;  // folded once per scan, for every Regkey
    // The last scan's records, whose strings the next scan fills again: a
    // repeated scan then mostly keeps their buffers instead of making new ones.
    std::vector<InstalledProgram> spareRecords_;
    std::vector<std::u16string> spareLoweredNames_;
    // The registry the list was scanned from; none once a root was added on its own.
    std::optional<platform::RegistryVersion> scanned_;
    std::uint64_t generation_ = 0;
};

// Whether an Uninstall subkey is read: not for names that begin with "_",
// with "KB" and a digit (system updates), or with "{}".
bool IsProgramKeyName(std::u16string_view name);

// Adds every program whose folded display name contains `regkey` (already
// folded) to `map`, never replacing an entry. 0 for an empty Regkey, else 1.
int MatchInstalledPrograms(SoftwareCategoryMap& map, std::u16string_view regkey,
                           const InstalledSoftwareScanner& scanner);

// The program's display name and version into `map`, unless the name is there.
void AddProgram(SoftwareCategoryMap& map, const InstalledProgram& program);

// The Version value of Internet Explorer's key into `out`: 1 when the key
// opened, else 0 with `out` unchanged.
int ReadIeVersion(std::u16string& out);

// `out` becomes an array of {"Name", "Version"} records in map order, both
// in the ANSI code page.
void WriteSoftwareResult(Json::Value& out, const SoftwareCategoryMap& map);
