// What the walks of the installation tree share (removal, the trash): entries
// by directory descriptor, types without following a link, subfolders only on
// the tree's own file system. Internal to the tree walks.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tree_walk {

struct FolderId {
    dev_t device;
    ino_t inode;
    bool operator==(const FolderId&) const = default;
};

// "." and "..".
bool IsDot(const char* name);

void AppendLowered(std::string& to, std::string_view text);

// The entry's type without following a link.
bool IsDirectory(int parent, const dirent& entry);

// Walks below one folder by descriptor; the subfolders it enters stay on the
// folder's file system.
class TreeWalk {
  public:
    explicit TreeWalk(dev_t device) : device_(device) {}

    // The subfolder `name` of `parent`, opened without following a link;
    // -1 when it cannot be opened (errno tells why, EXDEV when it lies on
    // another file system or is a mount point).
    int OpenSubfolder(int parent, const char* name) const;

    // The files below `folder` (which is closed), as CountFiles counts them.
    int CountIn(int folder) const;

  private:
    dev_t device_;
};

// The root of a walk, which may be reached through a link (the folder named
// on the command line), with its device and inode; -1 when it cannot be opened.
int OpenRoot(const std::filesystem::path& directory, FolderId& id);

// Why the folder must never be removed; nothing when it may be.
std::optional<std::string> RefusalOf(const FolderId& id);

}  // namespace tree_walk
