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

#include "app/tree_walk.h"
#include "platform/folders.h"

using namespace tree_walk;

namespace {

std::optional<FolderId> IdOf(const std::filesystem::path& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return std::nullopt;
    }
    return FolderId{status.st_dev, status.st_ino};
}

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

class TreeRemoval final : public TreeVisit {
  public:
    TreeRemoval(dev_t device, const std::filesystem::path& root, int& counter,
                const KeepSet& keepDirs, const KeepSet& keepFiles, const TreeRemovalHooks& hooks,
                const PlanVisitor* plan = nullptr)
        : TreeVisit(device, root.string(), AsciiLowered(root.string()), counter, keepDirs,
                    keepFiles, hooks),
          plan_(plan) {}

    // Removes what `folder` holds; its parent removes the folder itself. The
    // files named in `last` wait until everything else was met.
    void RemoveIn(int folder, const std::vector<std::string>& last = {}) { VisitIn(folder, last); }

  private:
    void Visit(int parent, const char* name, bool directory, bool last) override {
        if (directory) {
            RemoveFolder(parent, name);
        } else {
            RemoveFile(parent, name, keepFiles_.contains(lowerPath_) || (last && resisted_));
        }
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
            Resist(errno);
        }
        Meet();
    }

    const PlanVisitor* plan_;  // only planned: nothing is removed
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

}  // namespace

std::optional<std::string> tree_walk::RefusalOf(const FolderId& id) {
    for (const auto& folder : ProtectedFolders()) {
        if (folder.id == id) {
            return folder.reason;
        }
    }
    return std::nullopt;
}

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

void WalkTree(const std::filesystem::path& directory, int& counter, const KeepSet& keepDirs,
              const KeepSet& keepFiles, const TreeRemovalHooks& hooks,
              const std::vector<std::string>& lastNames, const PlanVisitor* plan) {
    FolderId id{};
    const int folder = OpenRemovableRoot(directory, id);
    if (folder < 0) {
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
