#include "platform/processes.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/sysfs.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Whether `target` is `folder` or lies below it: "/games/foo2" is not inside
// "/games/foo".
bool Inside(std::string_view target, std::string_view folder) {
    if (!target.starts_with(folder)) {
        return false;
    }
    return target.size() == folder.size() || folder.ends_with('/') || target[folder.size()] == '/';
}

std::optional<std::string> LinkTarget(const fs::path& link) {
    std::error_code error;
    fs::path target = fs::read_symlink(link, error);
    if (error) {
        return std::nullopt;
    }
    return target.string();
}

bool LinksInside(const fs::path& link, std::string_view folder) {
    const auto target = LinkTarget(link);
    return target && Inside(*target, folder);
}

// The first field of the "Uid:" line of a status file: the real user.
std::optional<uid_t> RealUser(const fs::path& status) {
    const auto text = sysfs::ReadFile(status);
    const std::size_t line = text ? text->find("\nUid:") : std::string::npos;
    if (line == std::string::npos) {
        return std::nullopt;
    }
    const char* start = text->c_str() + line + 5;
    char* end = nullptr;
    const unsigned long user = std::strtoul(start, &end, 10);
    return end != start ? std::optional<uid_t>(static_cast<uid_t>(user)) : std::nullopt;
}

bool UsesFolder(const fs::path& process, std::string_view folder) {
    if (LinksInside(process / "exe", folder) || LinksInside(process / "cwd", folder)) {
        return true;
    }
    std::error_code error;
    for (fs::directory_iterator entry(process / "fd", error), end; !error && entry != end;
         entry.increment(error)) {
        if (LinksInside(entry->path(), folder)) {
            return true;
        }
    }
    return false;
}

std::string NameOf(const fs::path& process) {
    if (auto command = sysfs::ReadLine(process / "comm"); command && !command->empty()) {
        return *command;
    }
    return fs::path(LinkTarget(process / "exe").value_or("")).filename().string();
}

// The process id that a folder of /proc is named by; nothing for the others
// ("self", "sys", ...).
std::optional<pid_t> ProcessId(const std::string& name) {
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
}

}  // namespace

std::vector<FolderProcess> ProcessesInFolder(const fs::path& procRoot, const fs::path& folder,
                                             uid_t user, std::span<const pid_t> excluded) {
    std::string folderText = folder.lexically_normal().string();
    while (folderText.size() > 1 && folderText.ends_with('/')) {
        folderText.pop_back();
    }
    std::vector<FolderProcess> found;
    std::error_code error;
    for (fs::directory_iterator entry(procRoot, error), end; !error && entry != end;
         entry.increment(error)) {
        const auto pid = ProcessId(entry->path().filename().string());
        if (!pid || std::find(excluded.begin(), excluded.end(), *pid) != excluded.end() ||
            RealUser(entry->path() / "status") != user || !UsesFolder(entry->path(), folderText)) {
            continue;
        }
        found.push_back({*pid, NameOf(entry->path())});
    }
    std::sort(found.begin(), found.end(),
              [](const FolderProcess& a, const FolderProcess& b) { return a.pid < b.pid; });
    return found;
}

std::vector<FolderProcess> ProcessesInFolder(const fs::path& folder,
                                             std::span<const pid_t> excluded) {
    std::error_code error;
    const fs::path absolute = fs::absolute(folder, error);
    fs::path resolved = fs::weakly_canonical(absolute, error);
    if (error) {
        resolved = absolute;
    }
    return ProcessesInFolder("/proc", resolved, getuid(), excluded);
}

}  // namespace platform
