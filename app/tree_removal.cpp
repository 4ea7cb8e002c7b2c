#include "app/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "platform/ascii.h"
#include "platform/folders.h"

namespace {

struct FolderId {
    dev_t device;
    ino_t inode;
    bool operator==(const FolderId&) const = default;
};

std::optional<FolderId> IdOf(const std::filesystem::path& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return std::nullopt;
    }
    return FolderId{status.st_dev, status.st_ino};
}

bool IsDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

void AppendLowered(std::string& to, std::string_view text) {
    for (const char c : text) {
        to += platform::ascii::Lower(c);
    }
}

// The entry's type without following a link.
bool IsDirectory(int parent, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN) {
        return entry.d_type == DT_DIR;
    }
    struct stat status {};
    return fstatat(parent, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(status.st_mode);
}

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

// Walks below one folder by descriptor; the subfolders it enters stay on the
// folder's file system.
class TreeWalk {
  public:
    explicit TreeWalk(dev_t device) : device_(device) {}

    // The subfolder `name` of `parent`, opened without following a link;
    // -1 when it cannot be opened (errno tells why, EXDEV when it lies on
    // another file system).
    int OpenSubfolder(int parent, const char* name) const {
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

    int CountIn(int folder) const {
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

    // Whether a folder below `folder` (whose lowered path is `lowerPath`)
    // is one of `wanted`; only folders on the way to one are entered.
    bool FindIn(int folder, std::string& lowerPath, const KeepSet& wanted) const {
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
            // Opened even when it is one of them: a folder that the walk
            // cannot enter (another file system) stays whatever the player
            // chooses, so it is nothing to ask about.
            if (kept || LeadsTo(lowerPath, wanted)) {
                if (const int sub = OpenSubfolder(dirfd(listing), entry->d_name);
                    sub >= 0 && kept) {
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

  private:
    // Whether some path of `wanted` lies below `lowerPath`.
    static bool LeadsTo(const std::string& lowerPath, const KeepSet& wanted) {
        const std::string prefix = lowerPath + '/';
        const auto next = wanted.lower_bound(prefix);
        return next != wanted.end() && next->starts_with(prefix);
    }

    dev_t device_;
};

// Gives the owner write permission on a regular file of ours, as clearing the
// read-only attribute would; the descriptor pins the file, so a link swapped in
// meanwhile is not followed.
void GiveOwnerWritePermission(int parent, const char* name) {
    const int file = openat(parent, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) {
        return;
    }
    struct stat status {};
    if (fstat(file, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid()) {
        const std::string self = "/proc/self/fd/" + std::to_string(file);
        chmod(self.c_str(), (status.st_mode & 07777) | S_IWUSR);
    }
    close(file);
}

// A file that is gone already, taken by another removal of the same tree
// after the listing, has not resisted: it is removed as well. errno tells
// why otherwise.
bool Unlink(int parent, const char* name) {
    return unlinkat(parent, name, 0) == 0 || errno == ENOENT;
}

// As DeleteFileW is tried again once the read-only attribute is cleared.
bool UnlinkWritable(int parent, const char* name) {
    if (Unlink(parent, name)) {
        return true;
    }
    GiveOwnerWritePermission(parent, name);
    return Unlink(parent, name);
}

// Calls the hook when there is one.
template <typename Hook, typename... Arguments>
void Tell(const Hook& hook, const Arguments&... arguments) {
    if (hook) {
        hook(arguments...);
    }
}

using PlanVisitor = std::function<void(const PlannedEntry&)>;

class TreeRemoval {
  public:
    TreeRemoval(dev_t device, const std::filesystem::path& root, int& counter,
                const KeepSet& keepDirs, const KeepSet& keepFiles, const TreeRemovalHooks& hooks,
                const PlanVisitor* plan = nullptr)
        : walk_(device),
          lowerPath_(AsciiLowered(root.string())),
          path_(root.string()),
          counter_(counter),
          keepDirs_(keepDirs),
          keepFiles_(keepFiles),
          hooks_(hooks),
          plan_(plan) {}

    // Removes what `folder` holds; its parent removes the folder itself. The
    // files named in `last` wait until everything else was met.
    void RemoveIn(int folder, const std::vector<std::string>& last = {}) {
        DIR* listing = fdopendir(folder);
        if (listing == nullptr) {
            close(folder);
            resisted_ = true;
            return;
        }
        const int parent = dirfd(listing);
        KeepSet waiting;
        while (const dirent* entry = readdir(listing)) {
            if (IsDot(entry->d_name)) {
                continue;
            }
            const bool directory = IsDirectory(parent, *entry);
            if (!directory && std::find(last.begin(), last.end(), entry->d_name) != last.end()) {
                waiting.insert(entry->d_name);
            } else {
                Visit(parent, entry->d_name, directory, false);
            }
        }
        for (const auto& name : last) {
            if (waiting.contains(name)) {
                Visit(parent, name.c_str(), false, true);
            }
        }
        closedir(listing);
    }

  private:
    void Visit(int parent, const char* name, bool directory, bool last) {
        const std::size_t mark = lowerPath_.size();
        const std::size_t pathMark = path_.size();
        lowerPath_ += '/';
        AppendLowered(lowerPath_, name);
        path_ += '/';
        path_ += name;
        if (directory) {
            RemoveFolder(parent, name);
        } else {
            RemoveFile(parent, name, keepFiles_.contains(lowerPath_) || (last && resisted_));
        }
        lowerPath_.resize(mark);
        path_.resize(pathMark);
    }

    void RemoveFolder(int parent, const char* name) {
        if (keepDirs_.contains(lowerPath_)) {
            Plan(true, true, 0);
            Tell(hooks_.kept, path_, true);
            return;
        }
        if (const int sub = walk_.OpenSubfolder(parent, name); sub >= 0) {
            RemoveIn(sub);
            if (plan_ != nullptr) {
                Plan(true, false, 0);
            } else if (unlinkat(parent, name, AT_REMOVEDIR) == 0) {  // not when something stayed
                Tell(hooks_.removed, true);
            }
        } else if (errno != ENOENT && errno != EXDEV) {
            resisted_ = true;
            Tell(hooks_.folderResisted, path_, errno);
        }
    }

    void Plan(bool directory, bool kept, std::uintmax_t size) const {
        if (plan_ != nullptr) {
            (*plan_)({path_, directory, kept, size});
        }
    }

    void PlanFile(int parent, const char* name, bool keep) {
        struct stat status {};
        const bool sized = !keep && fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
        Plan(false, keep, sized ? static_cast<std::uintmax_t>(status.st_size) : 0);
    }

    void RemoveFile(int parent, const char* name, bool keep) {
        if (plan_ != nullptr) {
            PlanFile(parent, name, keep);
            return;
        }
        if (keep) {
            Tell(hooks_.kept, path_, false);
        } else if (UnlinkWritable(parent, name)) {
            Tell(hooks_.removed, false);
        } else {
            resisted_ = true;
            Tell(hooks_.fileResisted, lowerPath_, path_, errno);
        }
        Tell(hooks_.fileMet, counter_);
        ++counter_;
    }

    TreeWalk walk_;
    std::string lowerPath_;
    std::string path_;  // as spelled, for a plan and the hooks
    int& counter_;
    const KeepSet& keepDirs_;
    const KeepSet& keepFiles_;
    const TreeRemovalHooks& hooks_;
    const PlanVisitor* plan_;  // only planned: nothing is removed
    bool resisted_ = false;    // something of the tree stays that was not kept
};

struct ProtectedFolder {
    FolderId id;
    std::string reason;
};

void Protect(std::vector<ProtectedFolder>& folders, const std::filesystem::path& path,
             const std::string& reason) {
    if (const auto id = IdOf(path)) {
        folders.push_back({*id, reason + " " + path.string()});
    }
}

// The folders of the user, and every folder that holds one of them.
void ProtectWithParents(std::vector<ProtectedFolder>& folders, const std::filesystem::path& path,
                        const std::string& reason) {
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(path, error);
    if (error) {
        return;
    }
    Protect(folders, real, reason);
    for (auto parent = real.parent_path(); parent != parent.parent_path();
         parent = parent.parent_path()) {
        Protect(folders, parent, "包含" + reason + " " + real.string() + " 的文件夹");
    }
}

constexpr std::array kSystemFolders = {
    "/bin",
    "/boot",
    "/dev",
    "/etc",
    "/home",
    "/lib",
    "/lib32",
    "/lib64",
    "/libx32",
    "/media",
    "/mnt",
    "/opt",
    "/proc",
    "/root",
    "/run",
    "/sbin",
    "/srv",
    "/sys",
    "/tmp",
    "/usr",
    "/var",
    "/usr/bin",
    "/usr/games",
    "/usr/include",
    "/usr/lib",
    "/usr/lib32",
    "/usr/lib64",
    "/usr/libexec",
    "/usr/local",
    "/usr/sbin",
    "/usr/share",
    "/usr/src",
    "/usr/local/bin",
    "/usr/local/games",
    "/usr/local/lib",
    "/usr/local/sbin",
    "/usr/local/share",
    "/var/cache",
    "/var/games",
    "/var/lib",
    "/var/log",
    "/var/opt",
    "/var/tmp",
};

std::vector<ProtectedFolder> ProtectedFolders() {
    std::vector<ProtectedFolder> folders;
    Protect(folders, "/", "文件系统的根目录");
    for (const char* system : kSystemFolders) {
        Protect(folders, system, "系统文件夹");
    }
    ProtectWithParents(folders, platform::HomeFolder(), "主目录");
    for (const auto& folder : platform::UserFolders()) {
        ProtectWithParents(folders, folder, "用户文件夹");
    }
    return folders;
}

std::optional<std::string> RefusalOf(const FolderId& id) {
    for (const auto& folder : ProtectedFolders()) {
        if (folder.id == id) {
            return folder.reason;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string AsciiLowered(std::string_view text) {
    std::string lowered;
    lowered.reserve(text.size());
    AppendLowered(lowered, text);
    return lowered;
}

std::optional<std::string> RefusalReason(const std::filesystem::path& directory) {
    const auto id = IdOf(directory);
    return id ? RefusalOf(*id) : std::nullopt;
}

namespace {

// The root of a walk, which may be reached through a link (the folder named
// on the command line), with its device and inode; -1 when it cannot be opened.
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

}  // namespace

int CountFiles(const std::filesystem::path& directory) {
    FolderId id{};
    const int folder = OpenRoot(directory, id);
    return folder < 0 ? 0 : TreeWalk(id.device).CountIn(folder);
}

bool HoldsFolderOf(const std::filesystem::path& directory, const KeepSet& folders) {
    FolderId id{};
    const int folder = folders.empty() ? -1 : OpenRoot(directory, id);
    if (folder < 0) {
        return false;
    }
    std::string lowerPath = AsciiLowered(directory.string());
    return TreeWalk(id.device).FindIn(folder, lowerPath, folders);
}

namespace {

// Judged by what was opened, so a path swapped for another folder after
// the check is never walked.
void WalkTree(const std::filesystem::path& directory, int& counter, const KeepSet& keepDirs,
              const KeepSet& keepFiles, const TreeRemovalHooks& hooks,
              const std::vector<std::string>& lastNames, const PlanVisitor* plan) {
    FolderId id{};
    const int folder = OpenRoot(directory, id);
    if (folder < 0) {
        return;
    }
    if (RefusalOf(id)) {
        close(folder);
        return;
    }
    TreeRemoval(id.device, directory, counter, keepDirs, keepFiles, hooks, plan)
        .RemoveIn(folder, lastNames);
}

}  // namespace

void DeleteTree(const std::filesystem::path& directory, int& counter, const KeepSet& keepDirs,
                const KeepSet& keepFiles, const TreeRemovalHooks& hooks,
                const std::vector<std::string>& lastNames) {
    WalkTree(directory, counter, keepDirs, keepFiles, hooks, lastNames, nullptr);
    if (rmdir(directory.c_str()) == 0) {
        Tell(hooks.removed, true);
    }
}

void PlanTree(const std::filesystem::path& directory, const KeepSet& keepDirs,
              const KeepSet& keepFiles, const PlanVisitor& visit) {
    int counter = 0;
    WalkTree(directory, counter, keepDirs, keepFiles, {}, {}, &visit);
}
