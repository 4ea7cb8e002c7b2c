#include "inventory/key_file.h"

#include <pugixml.hpp>

#include <array>
#include <mutex>

#include "inventory/hardware_probes.h"
#include "inventory/substring_matcher.h"
#include "platform/ascii.h"
#include "platform/codepage.h"
#include "platform/files.h"

struct KeyFile::Document {
    pugi::xml_document xml;
    pugi::xml_node root;  // null when the file did not load
};

namespace {

// The first element named `name` among the children of `parent`.
pugi::xml_node FirstChildElement(pugi::xml_node parent, std::string_view name) {
    for (pugi::xml_node child : parent.children()) {
        if (child.type() == pugi::node_element && name == child.name()) {
            return child;
        }
    }
    return {};
}

pugi::xml_node SingleRootElement(const pugi::xml_document& xml) {
    pugi::xml_node root;
    for (pugi::xml_node child : xml.children()) {
        if (child.type() != pugi::node_element) {
            continue;
        }
        if (root) {
            return {};
        }
        root = child;
    }
    return root;
}

}  // namespace

KeyFile::KeyFile(const std::filesystem::path& file) : document_(std::make_unique<Document>()) {
    if (document_->xml.load_file(file.c_str())) {
        document_->root = SingleRootElement(document_->xml);
    }
    std::array<std::vector<std::u16string>, kSoftwareCategoryCount> regkeys;
    for (std::size_t index = 0; index < kSoftwareCategoryCount; ++index) {
        auto texts = SoftwareRegkeys(kSoftwareCategoryMapOrder[index]);
        if (!texts) {
            continue;
        }
        categories_ |= std::uint32_t{1} << index;
        for (auto& text : *texts) {
            platform::ascii::LowerInto(text, regkeys[index].emplace_back());
        }
    }
    matcher_ = std::make_unique<const SubstringMatcher>(regkeys);
}

KeyFile::~KeyFile() = default;

namespace {

// The key file loaded last, and the version of the file it was loaded from
// (none when the file was missing). Never destroyed: report threads may
// still load while the process ends.
struct LoadedKeyFile {
    std::mutex mutex;
    std::filesystem::path path;
    std::optional<struct stat> version;
    std::shared_ptr<const KeyFile> keys;
};

LoadedKeyFile& LastKeyFile() {
    static auto* loaded = new LoadedKeyFile;
    return *loaded;
}

std::optional<struct stat> VersionOf(const std::filesystem::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? std::optional(st) : std::nullopt;
}

bool SameVersion(const std::optional<struct stat>& a, const std::optional<struct stat>& b) {
    return a && b ? platform::SameFileVersion(*a, *b) : a.has_value() == b.has_value();
}

}  // namespace

std::shared_ptr<const KeyFile> LoadKeyFile(const std::filesystem::path& file, bool* exists) {
    auto& last = LastKeyFile();
    const std::lock_guard lock(last.mutex);
    const auto version = VersionOf(file);
    if (exists != nullptr) {
        *exists = version.has_value();
    }
    if (last.keys && last.path == file && SameVersion(last.version, version)) {
        return last.keys;
    }
    // Loaded after the version was taken: a change meanwhile loads it again next time.
    last.keys = std::make_shared<const KeyFile>(file);
    last.path = file;
    last.version = version;
    return last.keys;
}

bool KeyFile::SubmitsHardware(std::string_view category) const {
    const pugi::xml_node element =
        FirstChildElement(FirstChildElement(document_->root, "pt_hardware"), category);
    return element && std::string_view(element.attribute("SubmitType").value()) == "Yes";
}

std::optional<std::vector<std::u16string>> KeyFile::SoftwareRegkeys(
    std::string_view category) const {
    const pugi::xml_node element =
        FirstChildElement(FirstChildElement(document_->root, "pt_software"), category);
    if (!element) {
        return std::nullopt;
    }
    std::vector<std::u16string> regkeys;
    for (pugi::xml_node item : element.children()) {
        if (item.type() == pugi::node_element) {
            regkeys.push_back(platform::Utf8ToUtf16(item.attribute("Regkey").value()));
        }
    }
    return regkeys;
}

namespace {

template <typename Probe>
int ReadHardware(const KeyFile& keys, std::string_view category, Probe probe) {
    if (!keys.SubmitsHardware(category)) {
        return 0;
    }
    probe();
    return 1;
}

}  // namespace

int ReadCpuInfo(const KeyFile& keys, const WmiConnection& wmi, Json::Value& hardwareGroup) {
    return ReadHardware(keys, "CPU_INFO", [&] { ProbeCpu(wmi, hardwareGroup); });
}

int ReadDiskInfo(const KeyFile& keys, const WmiConnection& wmi, Json::Value& hardwareGroup) {
    return ReadHardware(keys, "DISK_INFO", [&] { ProbeDisks(wmi, hardwareGroup); });
}

int ReadMemory(const KeyFile& keys, const WmiConnection& wmi, Json::Value& hardwareGroup) {
    return ReadHardware(keys, "Memory", [&] { ProbeMemory(wmi, hardwareGroup); });
}

int ReadMonitor(const KeyFile& keys, const WmiConnection& wmi, Json::Value& hardwareGroup) {
    return ReadHardware(keys, "Monitor", [&] { ProbeMonitors(wmi, hardwareGroup); });
}

int ReadVideoCard(const KeyFile& keys, const WmiConnection& wmi, Json::Value& hardwareGroup) {
    return ReadHardware(keys, "Video_Card", [&] { ProbeVideoCards(wmi, hardwareGroup); });
}

int ReadNetwordAdapter(const KeyFile& keys, const WmiConnection&, Json::Value& hardwareGroup) {
    return ReadHardware(keys, "Netword_Adapter", [&] { ProbeNetworkAdapters(hardwareGroup); });
}

int ReadSoundDevice(const KeyFile& keys, const WmiConnection& wmi, Json::Value& hardwareGroup) {
    return ReadHardware(keys, "SOUND_DEVICE", [&] { ProbeSoundDevices(wmi, hardwareGroup); });
}

SoftwareMatches::SoftwareMatches(const KeyFile& keys, const InstalledSoftwareScanner& scanner)
    : scanner_(scanner), scan_(scanner.generation()), present_(keys.softwareCategories()) {
    categories_.reserve(scanner.loweredDisplayNames().size());
    for (const auto& name : scanner.loweredDisplayNames()) {
        categories_.push_back(keys.softwareMatcher().GroupsIn(name));
    }
}

bool SoftwareMatches::HasCategory(std::size_t index) const {
    return (present_ >> index & 1) != 0;
}

void SoftwareMatches::AddMatches(std::size_t index, SoftwareCategoryMap& map) const {
    // A display name matches the same texts in every program that has it, so
    // the first such program in scan order gives its version, as it does
    // when the texts are matched one by one.
    for (std::size_t i = 0; i < categories_.size(); ++i) {
        if ((categories_[i] >> index & 1) != 0) {
            AddProgram(map, scanner_.installedPrograms()[i]);
        }
    }
}

int ReadSoftwareCategory(const SoftwareMatches& matches, SoftwareResults& results,
                         std::string_view category, Json::Value& out) {
    const auto index = SoftwareCategoryIndex(category);
    if (!index) {
        return 0;
    }
    SoftwareCategoryMap& map = results[*index];
    map.clear();
    if (!matches.HasCategory(*index)) {
        return 0;
    }
    matches.AddMatches(*index, map);
    if (category == "Browser_Software") {
        std::u16string version;
        ReadIeVersion(version);
        if (!version.empty()) {
            map.emplace(u"Internet Explorer", version);
        }
    }
    WriteSoftwareResult(out, map);
    return 1;
}

int ReadSoftwareCategory(const KeyFile& keys, const InstalledSoftwareScanner& scanner,
                         SoftwareResults& results, std::string_view category, Json::Value& out) {
    return ReadSoftwareCategory(SoftwareMatches(keys, scanner), results, category, out);
}
