#include "app/tree_walk.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <thread>

#include "platform/ascii.h"
#include "platform/sysfs.h"

namespace tree_walk {
namespace {

// A bind mount of the same file system has the same device number; only the
// mount-root attribute tells it apart.
bool IsMountRoot(int folder) {
#ifdef STATX_ATTR_MOUNT_ROOT
    struct statx status {};
    return statx(folder, "", AT_EMPTY_PATH, 0, &status) == 0 &&
           (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#else
    (void)folder;
    return false;
#endif
}

// Whether the comma-separated `options` hold one that makes freeing wait
// for the discard ("discard=async" does not).
bool WaitsForDiscard(std::string_view options) {
    for (std::size_t start = 0; start <= options.size();) {
        const std::size_t end = std::min(options.find(',', start), options.size());
        const std::string_view option = options.substr(start, end - start);
        if (option == "discard" || option == "discard=sync") {
            return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

bool DiscardsOnFree(dev_t device, std::string_view mountinfo) {
    const std::string wanted = std::to_string(major(device)) + ':' + std::to_string(minor(device));
    const auto mounts = platform::sysfs::ParseMountInfo(mountinfo);
    return std::any_of(mounts.begin(), mounts.end(), [&](const auto& mount) {
        return mount.device == wanted &&
               (WaitsForDiscard(mount.options) || WaitsForDiscard(mount.superOptions));
    });
}

// A worker a core, as far as removing in the page cache gains. Where each
// removed file waits for its blocks' discard, the workers mostly wait, and
// more of them keep more discards on the disk's queue: on a virtio disk the
// gain stops near 32 (bench/README.md).
//
// Each worker holds a few folders open at once, and the queue holds more: a
// low descriptor limit gets fewer workers, so that no file is left for want
// of a descriptor.
unsigned RemovalWorkers(dev_t device) {
    constexpr unsigned kMostWorkers = 8;
    constexpr unsigned kWaitingWorkers = 32;
    constexpr rlim_t kDescriptorsPerWorker = 16;
    const auto mountinfo = platform::sysfs::ReadFile("/proc/self/mountinfo");
    unsigned workers = mountinfo && DiscardsOnFree(device, *mountinfo)
                           ? kWaitingWorkers
                           : std::clamp(std::thread::hardware_concurrency(), 1U, kMostWorkers);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        workers = static_cast<unsigned>(
            std::clamp<rlim_t>(limit.rlim_cur / kDescriptorsPerWorker, 1, workers));
    }
    return workers;
}

bool IsDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

void AppendLowered(std::string& to, std::string_view text) {
    for (const char c : text) {
        to += platform::ascii::Lower(c);
    }
}

bool IsDirectory(int parent, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN) {
        return entry.d_type == DT_DIR;
    }
    struct stat status {};
    return fstatat(parent, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(status.st_mode);
}

bool VisitEntries(int folder, const std::vector<std::string>& last, const EntryVisit& visit) {
    DIR* listing = fdopendir(folder);
    if (listing == nullptr) {
        close(folder);
        return false;
    }
    const int parent = dirfd(listing);
    std::set<std::string, std::less<>> waiting;
    while (const dirent* entry = readdir(listing)) {
        if (IsDot(entry->d_name)) {
            continue;
        }
        const bool directory = IsDirectory(parent, *entry);
        if (!directory && std::find(last.begin(), last.end(), entry->d_name) != last.end()) {
            waiting.insert(entry->d_name);
        } else {
            visit(parent, entry->d_name, directory, false);
        }
    }
    for (const auto& name : last) {
        if (waiting.contains(name)) {
            visit(parent, name.c_str(), false, true);
        }
    }
    closedir(listing);
    return true;
}

void TreeVisit::VisitIn(int folder, const std::vector<std::string>& last) {
    const bool listed = VisitEntries(
        folder, last, [this](int parent, const char* name, bool directory, bool isLast) {
            const std::size_t mark = path_.size();
            const std::size_t lowerMark = lowerPath_.size();
            path_ += '/';
            path_ += name;
            lowerPath_ += '/';
            AppendLowered(lowerPath_, name);
            Visit(parent, name, directory, isLast);
            path_.resize(mark);
            lowerPath_.resize(lowerMark);
        });
    resisted_ = resisted_ || !listed;
}

void TreeVisit::Meet() {
    Tell(hooks_.fileMet, counter_);
    ++counter_;
}

void TreeVisit::Resist(int error) {
    resisted_ = true;
    Tell(hooks_.fileResisted, lowerPath_, path_, error);
}

int TreeWalk::OpenSubfolder(int parent, const char* name) const {
    const int folder = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        return -1;
    }
    struct stat status {};
    if (fstat(folder, &status) != 0 || status.st_dev != device_ || IsMountRoot(folder)) {
        close(folder);
        errno = EXDEV;
        return -1;
    }
    return folder;
}

int TreeWalk::CountIn(int folder) const {
    DIR* listing = fdopendir(folder);
    if (listing == nullptr) {
        close(folder);
        return 0;
    }
    int count = 0;
    while (const dirent* entry = readdir(listing)) {
        if (IsDot(entry->d_name)) {
            continue;
        }
        if (!IsDirectory(dirfd(listing), *entry)) {
            ++count;
        } else if (const int sub = OpenSubfolder(dirfd(listing), entry->d_name); sub >= 0) {
            count += CountIn(sub);
        }
    }
    closedir(listing);
    return count;
}

namespace {

// Whether some path of `wanted` lies below `lowerPath`.
bool LeadsTo(const std::string& lowerPath, const KeepSet& wanted) {
    const std::string prefix = lowerPath + '/';
    const auto next = wanted.lower_bound(prefix);
    return next != wanted.end() && next->starts_with(prefix);
}

}  // namespace

bool TreeWalk::FindIn(int folder, std::string& lowerPath, const KeepSet& wanted) const {
    DIR* listing = fdopendir(folder);
    if (listing == nullptr) {
        close(folder);
        return false;
    }
    bool found = false;
    for (const dirent* entry = nullptr; !found && (entry = readdir(listing)) != nullptr;) {
        if (IsDot(entry->d_name) || !IsDirectory(dirfd(listing), *entry)) {
            continue;
        }
        const std::size_t mark = lowerPath.size();
        lowerPath += '/';
        AppendLowered(lowerPath, entry->d_name);
        const bool kept = wanted.contains(lowerPath);
        // Opened even when it is one of them: a folder that the walk cannot
        // enter (another file system) stays whatever the player chooses, so
        // it is nothing to ask about.
        if (kept || LeadsTo(lowerPath, wanted)) {
            if (const int sub = OpenSubfolder(dirfd(listing), entry->d_name); sub >= 0 && kept) {
                close(sub);
                found = true;
            } else if (sub >= 0) {
                found = FindIn(sub, lowerPath, wanted);
            }
        }
        lowerPath.resize(mark);
    }
    closedir(listing);
    return found;
}

int OpenRoot(const std::filesystem::path& directory, FolderId& id) {
    const int folder = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat status {};
    if (folder >= 0 && fstat(folder, &status) != 0) {
        close(folder);
        return -1;
    }
    id = {status.st_dev, status.st_ino};
    return folder;
}

int OpenRemovableRoot(const std::filesystem::path& directory, FolderId& id) {
    const int folder = OpenRoot(directory, id);
    if (folder >= 0 && RefusalOf(id)) {
        close(folder);
        return -1;
    }
    return folder;
}

}  // namespace tree_walk
