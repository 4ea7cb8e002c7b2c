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

// The first number of a line "<field>" of a status file.
std::optional<unsigned long> StatusNumber(const fs::path& status, std::string_view field) {
    const auto text = sysfs::ReadFile(status);
    const std::size_t line = text ? text->find("\n" + std::string(field)) : std::string::npos;
    if (line == std::string::npos) {
        return std::nullopt;
    }
    const char* start = text->c_str() + line + 1 + field.size();
    char* end = nullptr;
    const unsigned long number = std::strtoul(start, &end, 10);
    return end != start ? std::optional<unsigned long>(number) : std::nullopt;
}

// The first field of the "Uid:" line: the real user.
std::optional<uid_t> RealUser(const fs::path& status) {
    const auto user = StatusNumber(status, "Uid:");
    return user ? std::optional<uid_t>(static_cast<uid_t>(*user)) : std::nullopt;
}

std::string FolderText(const fs::path& folder) {
    std::string text = folder.lexically_normal().string();
    while (text.size() > 1 && text.ends_with('/')) {
        text.pop_back();
    }
    return text;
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

fs::path Resolved(const fs::path& folder) {
    std::error_code error;
    const fs::path absolute = fs::absolute(folder, error);
    fs::path resolved = fs::weakly_canonical(absolute, error);
    return error ? absolute : resolved;
}

}  // namespace

std::vector<FolderProcess> ProcessesInFolder(const fs::path& procRoot, const fs::path& folder,
                                             uid_t user, std::span<const pid_t> excluded) {
    const std::string folderText = FolderText(folder);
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
    return ProcessesInFolder("/proc", Resolved(folder), getuid(), excluded);
}

std::vector<pid_t> ProcessAndCallers(const fs::path& procRoot, pid_t pid, const fs::path& folder) {
    const std::string folderText = FolderText(folder);
    std::vector<pid_t> chain = {pid};
    for (;;) {
        const auto parent =
            StatusNumber(procRoot / std::to_string(chain.back()) / "status", "PPid:");
        if (!parent || *parent == 0 ||
            std::find(chain.begin(), chain.end(), static_cast<pid_t>(*parent)) != chain.end()) {
            return chain;
        }
        const auto caller = static_cast<pid_t>(*parent);
        if (chain.size() > 1 &&
            LinksInside(procRoot / std::to_string(caller) / "exe", folderText)) {
            return chain;
        }
        chain.push_back(caller);
    }
}

std::vector<pid_t> ProcessAndCallers(const fs::path& folder) {
    return ProcessAndCallers("/proc", getpid(), Resolved(folder));
}

}  // namespace platform
