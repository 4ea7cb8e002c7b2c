#include "app/uninstall_controller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "app/temporary_folder.h"
#include "app/tree_removal.h"
#include "platform/codepage.h"
#include "platform/folders.h"
#include "platform/profile.h"
#include "platform/resources.h"
#include "transport/transport.h"

std::atomic<UninstallController*> theController{nullptr};

namespace {

// The size of the buffer each value is read into, terminator included.
constexpr std::size_t kValueBuffer = 260;

constexpr std::uint32_t kSystemInfoKeysId = 104;
constexpr std::uint32_t kServerListId = 105;
constexpr std::uint32_t kPrivateFontId = 103;

// What a value read into a zero-terminated buffer holds.
std::u16string UpToNul(std::u16string value) {
    value.resize(std::min(value.size(), value.find(u'\0')));
    return value;
}

// The run-time library's wcstol: leading blanks, an optional sign, then digits
// up to the first other character; nothing readable gives 0. Saturates like
// a 32-bit long.
long WideTextToLong(std::u16string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) {
        ++i;
    }
    const bool negative = i < text.size() && text[i] == u'-';
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) {
        ++i;
    }
    constexpr long long kLimit = 2147483648LL;
    long long value = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        value = std::min(value * 10 + (text[i] - u'0'), kLimit);
    }
    return static_cast<long>(negative ? -value : std::min(value, kLimit - 1));
}

// The decimal key name of an index: no sign, no leading zeros.
std::optional<long> IndexOfKey(std::u16string_view name) {
    if (name.empty() || name.size() > 10 || (name.size() > 1 && name[0] == u'0') ||
        !std::all_of(name.begin(), name.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; })) {
        return std::nullopt;
    }
    return WideTextToLong(name);
}

class ConfigFile {
  public:
    explicit ConfigFile(const std::filesystem::path& path) : path_(path) {}

    // The value, or nothing when it is missing or empty.
    std::optional<std::u16string> Read(std::u16string_view section, std::u16string_view key,
                                       std::u16string_view defaultValue = u"") const {
        std::u16string value = UpToNul(
            platform::GetPrivateProfileString(section, key, defaultValue, kValueBuffer, path_));
        if (value.empty()) {
            return std::nullopt;
        }
        return value;
    }

    // The values of keys "0" to totalnum - 1 in order, missing ones skipped.
    // Only the keys the section has are read, so a huge totalnum costs nothing.
    std::vector<std::u16string> ReadNumbered(std::u16string_view section) const {
        const long total = WideTextToLong(Read(section, u"totalnum", u"0").value_or(u""));
        std::vector<long> indexes;
        for (const auto& name : platform::GetPrivateProfileKeyNames(section, path_)) {
            if (const auto index = IndexOfKey(name); index && *index < total) {
                indexes.push_back(*index);
            }
        }
        std::sort(indexes.begin(), indexes.end());
        indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
        std::vector<std::u16string> values;
        for (const long index : indexes) {
            if (auto value = Read(section, platform::Utf8ToUtf16(std::to_string(index)))) {
                values.push_back(std::move(*value));
            }
        }
        return values;
    }

  private:
    std::filesystem::path path_;
};

// The installation folder + "/" + a relative path from the configuration,
// lower-cased as the removal looks paths up.
std::vector<std::string> KeepList(const std::filesystem::path& installDir,
                                  const std::vector<std::u16string>& values) {
    std::vector<std::string> list;
    for (const auto& value : values) {
        list.push_back(AsciiLowered(installDir.string() + "/" + platform::Utf16ToUtf8(value)));
    }
    return list;
}

// A name that stays inside the installation folder and that the removal can
// meet: relative, without empty, "." or ".." parts. The player's choice must
// never keep or remove anything else, so other names are left out.
bool StaysInside(std::u16string_view name) {
    if (name.starts_with(u'/')) {
        return false;
    }
    for (std::size_t start = 0; start <= name.size();) {
        const std::size_t end = std::min(name.find(u'/', start), name.size());
        const std::u16string_view part = name.substr(start, end - start);
        if (part.empty() || part == u"." || part == u"..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

std::vector<std::u16string> InsideOnly(std::vector<std::u16string> names) {
    std::erase_if(names, [](const std::u16string& name) { return !StaysInside(name); });
    return names;
}

}  // namespace

UninstallController::UninstallController(UninstallOptions given)
    : options(std::move(given)), installDir(options.installDir) {
    theController = this;
    configPath = installDir.string() + "/installedFileList.txt";
    configLoaded = ReadConfig();
    if (configLoaded) {
        WriteStatisticsFiles();
    }
}

UninstallController::~UninstallController() {
    WaitForReports();  // they read the server list among the temporary files
    RemoveTemporaryFiles();
    UninstallController* self = this;
    theController.compare_exchange_strong(self, nullptr);
}

bool UninstallController::ReadConfig() {
    const ConfigFile file(configPath);
    const auto required = [&](std::u16string_view section, std::u16string_view key, auto& field) {
        const auto value = file.Read(section, key);
        if (!value) {
            return false;
        }
        if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::string>) {
            field = platform::Utf16ToUtf8(*value);
        } else {
            field = *value;
        }
        return true;
    };
    if (!required(u"game", u"chsName", config.chsName) ||
        !required(u"game", u"enName", config.enName) ||
        !required(u"game", u"Gameid", config.gameId)) {
        return false;
    }
    required(u"game", u"Gversion", config.gameVersion);
    required(u"game", u"website", config.website);
    if (!required(u"survey", u"surveytoken", config.surveyToken) ||
        !required(u"survey", u"surveyurl", config.surveyUrl)) {
        return false;
    }
    config.skipDirs = KeepList(installDir, file.ReadNumbered(u"SkipDir"));
    config.skipFiles = KeepList(installDir, file.ReadNumbered(u"SkipFile"));
    config.saveDirs = KeepList(installDir, InsideOnly(file.ReadNumbered(u"SaveDir")));
    config.shortcuts = file.ReadNumbered(u"shortcut");
    config.trash = file.Read(u"uninstall", u"trash") == u"1";
    return true;
}

bool UninstallController::SaveFoldersExist() const {
    return HoldsFolderOf(installDir, KeepSet(config.saveDirs.begin(), config.saveDirs.end()));
}

// The statistics files go into a folder that only this process made, so that
// nobody else can have planted a link under their names.
void UninstallController::WriteStatisticsFiles() {
    const auto folder = MakePrivateTemporaryFolder(platform::TempFolder());
    if (!folder) {
        return;
    }
    temporaryFolder = *folder;
    RemoveStaleTemporaryFolders(platform::TempFolder(), temporaryFolder);
    serverListPath = temporaryFolder / "Serverlist.ini";
    ExtractResourceToFile(kServerListId, "STATISCNF", serverListPath);
    ExtractResourceToFile(kSystemInfoKeysId, "STATISCNF", temporaryFolder / "SystemInfoKeys.xml");
}

bool UninstallController::OpenLog() {
    if (!log->Open(options.logFile, config.enName)) {
        return false;
    }
    const auto text = [](std::u16string_view value) { return platform::Utf16ToUtf8(value); };
    log->Write("uninstalling " + installDir.string());
    log->Write("configuration " + configPath.string());
    log->Write("game " + text(config.chsName) + " (" + text(config.enName) + "), id " +
               config.gameId + ", version " + config.gameVersion);
    // The token is a credential: that it was there is all the log says.
    log->Write(std::string("survey token ") +
               (config.surveyToken.empty() ? "none" : "given (not written here)"));
    for (const auto& folder : config.skipDirs) {
        log->Write("asks to keep the folder " + folder);
    }
    for (const auto& keptFile : config.skipFiles) {
        log->Write("asks to keep the file " + keptFile);
    }
    for (const auto& shortcut : config.shortcuts) {
        log->Write("asks to remove the shortcut " + text(shortcut));
    }
    log->Write(std::string("asks for the Trash: ") + (TrashAskedFor() ? "yes" : "no"));
    return true;
}

void UninstallController::RemoveTemporaryFiles() {
    if (temporaryFolder.empty()) {
        return;
    }
    int counter = 0;
    DeleteTree(temporaryFolder, counter, {}, {}, {});
    temporaryFolder.clear();
}

bool UninstallController::ExtractResourceToFile(std::uint32_t id, const char* type,
                                                const std::filesystem::path& path) {
    if (type == nullptr || path.empty()) {
        return false;
    }
    const auto bytes = platform::FindResource(type, id);
    if (!bytes) {
        return false;
    }
    const int file =
        open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0) {
        return false;
    }
    bool written = true;
    for (std::size_t done = 0; written && done < bytes->size();) {
        const ssize_t put = write(file, bytes->data() + done, bytes->size() - done);
        written = put > 0 || (put < 0 && errno == EINTR);
        done += written ? static_cast<std::size_t>(put) : 0;
    }
    return close(file) == 0 && written;
}

ui::HANDLE LoadProgramFont() {
    const auto bytes = platform::FindResource("BINARY", kPrivateFontId);
    if (!bytes) {
        return nullptr;
    }
    std::uint32_t fonts = 0;
    return ui::AddFontMemResourceEx(bytes->data(), bytes->size(), nullptr, &fonts);
}

void UninstallController::LoadPrivateFont() {
    privateFont = LoadProgramFont();
}

void UninstallController::UnloadPrivateFont() {
    if (privateFont != nullptr) {
        ui::RemoveFontMemResourceEx(privateFont);
        privateFont = nullptr;
    }
}

void UninstallController::RequestSurvey() {
    const auto request = SurveyRequestOf(config.surveyUrl, config.gameId, config.surveyToken);
    if (!request) {
        return;
    }
    static constexpr SendCallback kSurveyCallbacks[] = {SurveyReplyCallback, nullptr};
    DataGet(request->params.c_str(), request->url.c_str(), kSurveyCallbacks, 0, "", 0, "");
}

void UninstallController::OnSurveyReply(const std::string& body) {
    const auto reply = ParseSurveyReply(body);
    if (!reply) {
        return;
    }
    if (!reply->active) {
        const std::lock_guard lock(surveyLock);
        survey.active = false;
        return;
    }
    SetSurvey(*reply);
    ui::PostMessage(window, WM_SURVEY_READY, reinterpret_cast<ui::WPARAM>(this), 0);
}

void SurveyReplyCallback(void* body, void*, void*) {
    UninstallController* controller = theController;
    if (controller != nullptr && body != nullptr) {
        controller->OnSurveyReply(*static_cast<const std::string*>(body));
    }
}

SurveyDefinition UninstallController::GetSurvey() const {
    const std::lock_guard lock(surveyLock);
    return survey;
}

void UninstallController::SetSurvey(SurveyDefinition received) {
    const std::lock_guard lock(surveyLock);
    survey = std::move(received);
}
