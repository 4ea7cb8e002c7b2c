#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace platform {
namespace {

std::optional<std::filesystem::path> AbsoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value != '/') {
        return std::nullopt;  // XDG says relative values are to be ignored
    }
    return std::filesystem::path(value);
}

std::filesystem::path DataHome() {
    return AbsoluteFromEnvironment("XDG_DATA_HOME").value_or(HomeFolder() / ".local" / "share");
}

std::filesystem::path ConfigHome() {
    return AbsoluteFromEnvironment("XDG_CONFIG_HOME").value_or(HomeFolder() / ".config");
}

// XDG_DESKTOP_DIR="$HOME/Desktop" in user-dirs.dirs; only "$HOME/..." and
// absolute values are valid there.
std::filesystem::path DesktopFolder() {
    std::ifstream dirs(ConfigHome() / "user-dirs.dirs");
    std::string line;
    while (std::getline(dirs, line)) {
        constexpr std::string_view kKey = "XDG_DESKTOP_DIR=\"";
        if (line.rfind(kKey, 0) != 0 || line.size() < kKey.size() + 1 || line.back() != '"') {
            continue;
        }
        std::string value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
        if (value.rfind("$HOME", 0) == 0) {
            return HomeFolder().string() + value.substr(5);
        }
        if (!value.empty() && value.front() == '/') {
            return value;
        }
    }
    return HomeFolder() / "Desktop";
}

std::filesystem::path FolderPath(SpecialFolder folder) {
    switch (folder) {
        case SpecialFolder::LocalAppData:
            return DataHome();
        case SpecialFolder::CommonPrograms:
            return geteuid() == 0 ? std::filesystem::path("/usr/local/share/applications")
                                  : DataHome() / "applications";
        case SpecialFolder::CommonDesktop:
            return DesktopFolder();
        case SpecialFolder::Cookies:
            return DataHome() / "quillmere" / "Cookies";
    }
    return {};
}

}  // namespace

std::filesystem::path HomeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return "/";
}

std::optional<std::filesystem::path> SpecialFolderPath(SpecialFolder folder, bool create) {
    std::filesystem::path path = FolderPath(folder);
    if (path.empty()) {
        return std::nullopt;
    }
    std::error_code error;
    if (create && !std::filesystem::is_directory(path, error)) {
        std::filesystem::create_directories(path, error);
        if (error) {
            return std::nullopt;
        }
        // Folders of ours hold cookies and registry hives: the user's only.
        if (folder == SpecialFolder::Cookies) {
            std::filesystem::permissions(path, std::filesystem::perms::owner_all, error);
        }
    }
    return path;
}

std::filesystem::path TempFolder() {
    for (const char* name : {"TEMP", "TMPDIR"}) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
            return value;
        }
    }
    return "/tmp";
}

}  // namespace platform
