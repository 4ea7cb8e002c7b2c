#include "inventory/installed_software.h"

#include <algorithm>
#include <list>

#include "inventory/substring_matcher.h"
#include "platform/ascii.h"
#include "platform/operation.h"
#include "support/registry_key.h"
#include "support/text.h"

namespace {

constexpr std::array<std::u16string_view, 4> kUninstallRoots = {
    u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
    u"HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
    u"HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
    u"HKEY_CURRENT_USER\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
};

// Made once: the reads take the names as strings.
const std::u16string kDisplayName = u"DisplayName";
const std::u16string kDisplayVersion = u"DisplayVersion";

const Win32Reg::RegistryKey* RootNamed(std::u16string_view name) {
    if (name == u"HKEY_LOCAL_MACHINE") {
        return &Win32Reg::LocalMachine;
    }
    if (name == u"HKEY_CURRENT_USER") {
        return &Win32Reg::CurrentUser;
    }
    return nullptr;
}

// One of the last scan's entries, whose strings keep their buffers; a new
// one when none is left.
template <typename Entry>
Entry TakeSpare(std::vector<Entry>& spares) {
    if (spares.empty()) {
        return {};
    }
    Entry entry = std::move(spares.back());
    spares.pop_back();
    return entry;
}

}  // namespace

std::optional<std::size_t> SoftwareCategoryIndex(std::string_view category) {
    const auto found =
        std::find(kSoftwareCategoryMapOrder.begin(), kSoftwareCategoryMapOrder.end(), category);
    if (found == kSoftwareCategoryMapOrder.end()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(found - kSoftwareCategoryMapOrder.begin());
}

void InstalledSoftwareScanner::RefreshInstalledPrograms() {
    // One scan sees each hive as it was when the scan began.
    const platform::OperationScope scan;
    const platform::RegistryVersion version = platform::CurrentRegistryVersion();
    if (scanned_ == version) {
        return;
    }
    spareRecords_.swap(installedPrograms_);
    spareLoweredNames_.swap(loweredNames_);
    installedPrograms_.clear();
    loweredNames_.clear();
    for (const auto root : kUninstallRoots) {
        ScanRoot(root);
    }
    scanned_ = version;
}

int InstalledSoftwareScanner::ScanUninstallRoot(std::u16string_view rootPath) {
    scanned_.reset();
    return ScanRoot(rootPath);
}

int InstalledSoftwareScanner::ScanRoot(std::u16string_view rootPath) {
    ++generation_;
    const std::size_t separator = rootPath.find(u'\\');
    if (separator == std::u16string_view::npos) {
        return 0;
    }
    const Win32Reg::RegistryKey* root = RootNamed(rootPath.substr(0, separator));
    if (root == nullptr) {
        return 0;
    }
    Win32Reg::RegistryKey uninstall =
        root->OpenSubKey(std::u16string(rootPath.substr(separator + 1)));
    if (!uninstall.isOpen) {
        return 0;
    }
    std::list<std::u16string> names;
    uninstall.EnumSubKeys(names);
    for (const auto& name : names) {
        if (!IsProgramKeyName(name)) {
            continue;
        }
        const Win32Reg::RegistryKey program = uninstall.OpenSubKey(name);
        InstalledProgram found = TakeSpare(spareRecords_);
        program.ReadString(kDisplayName, found.displayName);
        if (found.displayName.empty()) {
            spareRecords_.push_back(std::move(found));
            continue;
        }
        found.keyName.assign(name);
        program.ReadString(kDisplayVersion, found.displayVersion);
        std::u16string lowered = TakeSpare(spareLoweredNames_);
        platform::ascii::LowerInto(found.displayName, lowered);
        loweredNames_.push_back(std::move(lowered));
        installedPrograms_.push_back(std::move(found));
    }
    return 1;
}

bool IsProgramKeyName(std::u16string_view name) {
    if (name.starts_with(u'_') || name.starts_with(u"{}")) {
        return false;
    }
    const bool update =
        name.size() >= 3 && name.starts_with(u"KB") && name[2] >= u'0' && name[2] <= u'9';
    return !update;
}

int MatchInstalledPrograms(SoftwareCategoryMap& map, std::u16string_view regkey,
                           const InstalledSoftwareScanner& scanner) {
    if (regkey.empty()) {
        return 0;
    }
    const std::vector<std::u16string> texts = {std::u16string(regkey)};
    const SubstringMatcher matcher({&texts, 1});
    for (std::size_t i = 0; i < scanner.installedPrograms().size(); ++i) {
        if (matcher.GroupsIn(scanner.loweredDisplayNames()[i]) != 0) {
            AddProgram(map, scanner.installedPrograms()[i]);
        }
    }
    return 1;
}

void AddProgram(SoftwareCategoryMap& map, const InstalledProgram& program) {
    map.emplace(program.displayName, program.displayVersion);
}

int ReadIeVersion(std::u16string& out) {
    Win32Reg::RegistryKey key =
        Win32Reg::LocalMachine.OpenSubKey(u"SOFTWARE\\Microsoft\\Internet Explorer");
    if (!key.isOpen) {
        return 0;
    }
    out = key.ReadString(u"Version");
    return 1;
}

void WriteSoftwareResult(Json::Value& out, const SoftwareCategoryMap& map) {
    Json::Value result(Json::arrayValue);
    for (const auto& [name, version] : map) {
        Json::Value entry(Json::objectValue);
        entry["Name"] = WideToMultiByte(0, name);
        entry["Version"] = WideToMultiByte(0, version);
        result.append(std::move(entry));
    }
    out = std::move(result);
}
