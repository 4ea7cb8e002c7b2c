#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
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

// XDG_DESKTOP_DIR="$HOME/Desktop" and the like in user-dirs.dirs; only
// "$HOME/..." and absolute values are valid there.
std::vector<std::pair<std::string, std::filesystem::path>> UserDirsEntries() {
    std::vector<std::pair<std::string, std::filesystem::path>> entries;
    std::ifstream dirs(ConfigHome() / "user-dirs.dirs");
    std::string line;
    while (std::getline(dirs, line)) {
        const std::size_t equals = line.find("=\"");
        if (line.rfind("XDG_", 0) != 0 || equals == std::string::npos || line.size() < equals + 3 ||
            line.back() != '"') {
            continue;
        }
        std::string value = line.substr(equals + 2, line.size() - equals - 3);
        if (value.rfind("$HOME", 0) == 0) {
            entries.emplace_back(line.substr(0, equals), HomeFolder().string() + value.substr(5));
        } else if (!value.empty() && value.front() == '/') {
            entries.emplace_back(line.substr(0, equals), value);
        }
    }
    return entries;
}

std::filesystem::path DesktopFolder() {
    for (auto& [name, path] : UserDirsEntries()) {
        if (name == "XDG_DESKTOP_DIR") {
            return path;
        }
    }
    return HomeFolder() / "Desktop";
}

// The first folder of XDG_DATA_DIRS, which is /usr/local/share by default:
// where the menu entries of programs installed for every user go.
std::filesystem::path SystemDataFolder() {
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    const std::string_view list = dirs != nullptr ? dirs : "";
    const std::string_view first = list.substr(0, list.find(':'));
    if (first.empty() || first.front() != '/') {
        return "/usr/local/share";
    }
    return std::filesystem::path(first);
}

std::filesystem::path FolderPath(SpecialFolder folder) {
    switch (folder) {
        case SpecialFolder::LocalAppData:
            return DataHome();
        case SpecialFolder::CommonPrograms:
            return (geteuid() == 0 ? SystemDataFolder() : DataHome()) / "applications";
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

std::vector<std::filesystem::path> UserFolders() {
    std::vector<std::filesystem::path> folders;
    for (const char* name : {"Desktop", "Documents", "Downloads", "Music", "Pictures", "Public",
                             "Templates", "Videos"}) {
        folders.push_back(HomeFolder() / name);
    }
    for (auto& entry : UserDirsEntries()) {
        folders.push_back(std::move(entry.second));
    }
    folders.push_back(DataHome());
    folders.push_back(ConfigHome());
    folders.push_back(AbsoluteFromEnvironment("XDG_CACHE_HOME").value_or(HomeFolder() / ".cache"));
    folders.push_back(HomeFolder() / ".local");
    return folders;
}

std::filesystem::path StateHome() {
    return AbsoluteFromEnvironment("XDG_STATE_HOME").value_or(HomeFolder() / ".local" / "state");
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
