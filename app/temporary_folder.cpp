#include "app/temporary_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/tree_removal.h"

namespace {

constexpr std::string_view kPrefix = "uninst-";
constexpr std::size_t kSuffixLength = 6;  // the XXXXXX that mkdtemp fills
constexpr char kOwnerRecord[] = "pid";

bool IsPrivateFolderName(std::string_view name) {
    return name.size() == kPrefix.size() + kSuffixLength && name.starts_with(kPrefix) &&
           std::all_of(name.begin() + kPrefix.size(), name.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

void RecordOwner(const std::filesystem::path& folder) {
    const int directory = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0) {
        return;
    }
    const int file =
        openat(directory, kOwnerRecord, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file >= 0) {
        const std::string text = std::to_string(getpid()) + "\n";
        (void)!write(file, text.data(), text.size());
        close(file);
    }
    close(directory);
}

// The process recorded in the folder `name` of `temp`, when the folder is
// this user's own (not a link) and has a readable record.
std::optional<pid_t> RecordedOwner(int temp, const char* name) {
    struct stat status {};
    if (fstatat(temp, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != geteuid()) {
        return std::nullopt;
    }
    const int folder = openat(temp, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        return std::nullopt;
    }
    const int file = openat(folder, kOwnerRecord, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    close(folder);
    if (file < 0) {
        return std::nullopt;
    }
    char text[32] = {};
    const ssize_t length = read(file, text, sizeof text - 1);
    close(file);
    pid_t pid = 0;
    if (length <= 0 || std::from_chars(text, text + length, pid).ec != std::errc{} || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

bool ProcessIsGone(pid_t pid) {
    return kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

std::optional<std::filesystem::path> MakePrivateTemporaryFolder(const std::filesystem::path& temp) {
    std::string pattern = (temp / (std::string(kPrefix) + "XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        return std::nullopt;
    }
    RecordOwner(pattern);
    return pattern;
}

void RemoveStaleTemporaryFolders(const std::filesystem::path& temp,
                                 const std::filesystem::path& current) {
    DIR* listing = opendir(temp.c_str());
    if (listing == nullptr) {
        return;
    }
    while (const dirent* entry = readdir(listing)) {
        const auto folder = temp / entry->d_name;
        if (!IsPrivateFolderName(entry->d_name) || folder == current) {
            continue;
        }
        if (const auto owner = RecordedOwner(dirfd(listing), entry->d_name);
            owner && ProcessIsGone(*owner)) {
            int counter = 0;
            DeleteTree(folder, counter, {}, {}, {});
        }
    }
    closedir(listing);
}
