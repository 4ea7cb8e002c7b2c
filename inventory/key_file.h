// The inventory key file SystemInfoKeys.xml and the category readers that
// walk it: seven hardware readers that decide whether their probe runs, and
// the software reader that matches a category's Regkey texts against the
// installed programs.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/installed_software.h"

struct WmiConnection;

class SubstringMatcher;

// The key file as it was on disk when it was loaded. The root element is
// taken by position, whatever its name; groups and categories are the first
// elements of their names.
class KeyFile {
  public:
    // A file that cannot be read, is not well-formed or has no single root
    // element loads as empty: every reader then finds nothing.
    explicit KeyFile(const std::filesystem::path& file);
    ~KeyFile();
    KeyFile(const KeyFile&) = delete;
    KeyFile& operator=(const KeyFile&) = delete;

    // Whether pt_hardware holds `category` with SubmitType exactly "Yes".
    bool SubmitsHardware(std::string_view category) const;
    // The Regkey of every child element of pt_software's `category`, in
    // document order (empty for a child without one); nothing when the
    // category is missing.
    std::optional<std::vector<std::u16string>> SoftwareRegkeys(std::string_view category) const;

    // The folded Regkey texts of every software category in one matcher, a
    // group per index of SoftwareResults; built with the file, so that a
    // key file kept for several reports builds it once.
    const SubstringMatcher& softwareMatcher() const { return *matcher_; }
    // One bit per index of SoftwareResults whose category the file has.
    std::uint32_t softwareCategories() const { return categories_; }

  private:
    struct Document;
    std::unique_ptr<Document> document_;
    std::unique_ptr<const SubstringMatcher> matcher_;
    std::uint32_t categories_ = 0;
};

// The key file at `file` as it is now: the one loaded last for that path
// while the file stays the same version (platform::SameFileVersion), else
// loaded again. The threads of the process share it. `exists`, when given,
// says whether anything was at `file` (the version's stat, followed through links).
std::shared_ptr<const KeyFile> LoadKeyFile(const std::filesystem::path& file,
                                           bool* exists = nullptr);

// Hardware readers: run their probe on `hardwareGroup` when the key file asks
// for it; 1 when the probe ran, else 0.
int ReadCpuInfo(const KeyFile& keys, const WmiConnection& wmi, Json::Value& hardwareGroup);
int ReadDiskInfo(const KeyFile& keys, const WmiConnection& wmi, Json::Value& hardwareGroup);
int ReadMemory(const KeyFile& keys, const WmiConnection& wmi, Json::Value& hardwareGroup);
int ReadMonitor(const KeyFile& keys, const WmiConnection& wmi, Json::Value& hardwareGroup);
int ReadVideoCard(const KeyFile& keys, const WmiConnection& wmi, Json::Value& hardwareGroup);
int ReadNetwordAdapter(const KeyFile& keys, const WmiConnection& wmi, Json::Value& hardwareGroup);
int ReadSoundDevice(const KeyFile& keys, const WmiConnection& wmi, Json::Value& hardwareGroup);

// The key file's software categories matched against the installed programs:
// which categories' Regkey texts each folded display name contains, found in
// one pass over each name for all categories at once.
class SoftwareMatches {
  public:
    SoftwareMatches(const KeyFile& keys, const InstalledSoftwareScanner& scanner);

    // Whether the scanner's list is still the one these matches were made
    // of (the scanner scanned nothing since).
    bool Current() const { return scan_ == scanner_.generation(); }

    // Whether the key file has the category of this index in SoftwareResults.
    bool HasCategory(std::size_t index) const;
    // Adds each program that the category matches to `map`, in scan order,
    // never replacing an entry.
    void AddMatches(std::size_t index, SoftwareCategoryMap& map) const;

  private:
    const InstalledSoftwareScanner& scanner_;
    std::uint64_t scan_;                     // the scanner's generation when matched
    std::uint32_t present_ = 0;              // one bit per category in the key file
    std::vector<std::uint32_t> categories_;  // per program, the categories it matches
};

// The software reader of `category`: empties its map in `results`, fills it
// from the installed programs (Browser_Software also with Internet Explorer)
// and writes the category result into `out`. 1 when the category was read;
// 0 leaves `out` untouched.
int ReadSoftwareCategory(const SoftwareMatches& matches, SoftwareResults& results,
                         std::string_view category, Json::Value& out);
// The same, for one category without matches made beforehand.
int ReadSoftwareCategory(const KeyFile& keys, const InstalledSoftwareScanner& scanner,
                         SoftwareResults& results, std::string_view category, Json::Value& out);
