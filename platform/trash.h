// The freedesktop.org Trash, version 1.0: the trash for a folder's file
// system, and moving one item into it so that a file manager can restore it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

class TrashCan {
  public:
    // The trash for items on the file system (the mount) of `folder`: the
    // home trash ($XDG_DATA_HOME/Trash) when it lies there, else
    // $topdir/.Trash/$uid (when $topdir/.Trash is a real folder with the
    // sticky bit) or $topdir/.Trash-$uid, made when missing. Every folder of
    // the trash is opened without following a link and must be the user's
    // own, writable by nobody else. Nothing when no trash can be used there;
    // `why` then tells the player why.
    static std::optional<TrashCan> For(const std::filesystem::path& folder,
                                       std::string* why = nullptr);

    TrashCan(TrashCan&& other) noexcept;
    TrashCan(const TrashCan&) = delete;
    TrashCan& operator=(const TrashCan&) = delete;
    TrashCan& operator=(TrashCan&&) = delete;
    ~TrashCan();

    // Moves the entry `name` of the folder `parent` (a descriptor), whose
    // absolute path without links is `path`, into the trash by rename, never
    // by copy: first its info file, made anew under a name no other entry
    // has (name, name.2, ...), then the entry under the same name. A link
    // moves as the link. 0, or the errno of the failure, after which the
    // info file is gone again.
    int Move(int parent, const char* name, const std::filesystem::path& path) const;

    // Whether the folder of that device and inode is the trash's own folder
    // at the top of its file system, which a walk from there leaves alone.
    bool IsTrashFolder(dev_t device, ino_t inode) const;

  private:
    TrashCan(int files, int info, std::filesystem::path base, dev_t device, ino_t top);

    int files_;
    int info_;
    std::filesystem::path base_;  // what Path is relative to; empty: absolute
    dev_t device_;
    ino_t top_;
};

// Why no trash can be used for the items of `folder`; nothing when one can.
// Asking finds the trash, and so makes it when missing, as using it would.
std::optional<std::string> TrashUnavailableReason(const std::filesystem::path& folder);

}  // namespace platform
