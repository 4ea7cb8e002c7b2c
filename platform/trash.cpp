/*
 * Finds or makes the trash on the same mount as a folder, then renames entries into it beside an
 * info file that says where they came from. The home trash is taken when it would lie on that
 * mount, otherwise one at the mount's top. The search passes two open descriptors, for files/ and
 * info/, to a TrashCan, which owns them until it is destroyed. Moves go through these descriptors
 * rather than paths, so they reach the very folders that were checked on opening. The search
 * explains a failure in `why`, a move returns an errno.
 */
#include "platform/trash.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string_view>
#include <system_error>

#include "platform/folders.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInfoSuffix = ".trashinfo";

std::string ErrorText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// A rename works only inside one mount: the device alone does not tell two
// bind mounts of one file system apart, the mount id does.
struct Mount {
    dev_t device = 0;
    std::uint64_t id = 0;
    bool operator==(const Mount&) const = default;
};

// With AT_EMPTY_PATH and an empty `path` this asks about the open descriptor `folder` itself,
// which is how Layout checks files/.
std::optional<Mount> MountOf(int folder, const char* path, int flags) {
    struct statx status {};
    if (statx(folder, path, flags, STATX_INO | STATX_MNT_ID, &status) != 0) {
        return std::nullopt;
    }
    Mount mount{makedev(status.stx_dev_major, status.stx_dev_minor), 0};
    // Where the kernel reports no mount id, it stays 0 for every path, and the comparison falls
    // back to the device alone.
    if ((status.stx_mask & STATX_MNT_ID) != 0) {
        mount.id = status.stx_mnt_id;
    }
    return mount;
}

std::optional<Mount> MountOf(const fs::path& path) {
    return MountOf(AT_FDCWD, path.c_str(), 0);
}

// Where a folder that does not exist yet would be made.
std::optional<Mount> MountOfNearest(fs::path path) {
    // Climbs until some ancestor can be read: for /home/u/.local/share/Trash with only /home/u
    // present, the answer is the mount of /home/u. The climb ends at the root, which has no
    // relative part.
    for (;; path = path.parent_path()) {
        if (const auto mount = MountOf(path)) {
            return mount;
        }
        if (!path.has_relative_path()) {
            return std::nullopt;
        }
    }
}

// The top of the mount that holds `folder`.
fs::path TopOf(fs::path folder, const Mount& mount) {
    // A parent that cannot be read compares unequal and ends the climb too. With a disk mounted at
    // /mnt/disk, /mnt/disk/games/a climbs to /mnt/disk and stops, since /mnt is on another mount.
    // Parents are taken from the text of the path, so `folder` must be free of links.
    while (folder.has_relative_path() && MountOf(folder.parent_path()) == mount) {
        folder = folder.parent_path();
    }
    return folder;
}

// The folder `name` of `parent`, made (0700) when missing, opened without
// following a link; -1, with `why` set, unless it is a folder of the user's
// own that nobody else may write.
int OpenOwnFolder(int parent, const std::string& name, const fs::path& path, std::string& why) {
    // EEXIST is no failure here: whatever already has the name is judged below, after opening.
    if (mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "无法创建 " + path.string() + "（" + ErrorText(errno) + "）";
        return -1;
    }
    const int folder =
        openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    if (folder < 0) {
        // The error of openat does not tell a link from a plain file, so the entry itself is
        // looked at to choose the message.
        const bool link = fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISLNK(status.st_mode);
        why = path.string() + (link ? " 是符号链接" : " 无法打开（" + ErrorText(errno) + "）");
        return -1;
    }
    // Owner and mode are read from the opened descriptor, not from the name, so they belong to the
    // folder that is returned even if the name is changed meanwhile.
    if (fstat(folder, &status) != 0 || status.st_uid != geteuid()) {
        why = path.string() + " 不属于当前用户";
    } else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = path.string() + " 可被其他用户写入";
    } else {
        return folder;
    }
    close(folder);
    return -1;
}

// A plain carrier with no destructor: whoever receives one must close both descriptors or hand
// them to a TrashCan. `base` is empty for the home trash, and `device` with `top` identify the
// folder IsTrashFolder recognises.
struct Found {
    int files = -1;
    int info = -1;
    fs::path base;
    dev_t device = 0;
    ino_t top = 0;
};

// The files/ and info/ folders of the trash folder `trash` (which is closed),
// which must lie on `mount`.
std::optional<Found> Layout(int trash, const fs::path& path, fs::path base, const Mount& mount,
                            ino_t top, std::string& why) {
    Found found{-1, -1, std::move(base), mount.device, top};
    found.files = OpenOwnFolder(trash, "files", path / "files", why);
    // Skipped after a failure of files/, so that `why` keeps the first reason.
    found.info = found.files < 0 ? -1 : OpenOwnFolder(trash, "info", path / "info", why);
    close(trash);
    // Checked on files/ because that is where the rename lands, and a rename cannot cross mounts.
    if (found.info >= 0 && MountOf(found.files, "", AT_EMPTY_PATH) == mount) {
        return found;
    }
    // With both folders open only the mount can be wrong; in the other cases OpenOwnFolder has
    // already set `why`.
    if (found.info >= 0) {
        why = path.string() + " 不在游戏所在的文件系统上";
    }
    for (const int folder : {found.files, found.info}) {
        if (folder >= 0) {
            close(folder);
        }
    }
    return std::nullopt;
}

// 0 stands for an inode that could not be read.
ino_t InodeOf(int folder) {
    struct stat status {};
    return fstat(folder, &status) == 0 ? status.st_ino : 0;
}

std::optional<Found> HomeTrash(const fs::path& home, const Mount& mount, std::string& why) {
    std::error_code error;
    // The error is not looked at, because the open that follows fails and reports the reason if
    // the folder is still missing.
    fs::create_directories(home.parent_path(), error);
    const int parent = open(home.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
        why = "无法打开 " + home.parent_path().string() + "（" + ErrorText(errno) + "）";
        return std::nullopt;
    }
    const int trash = OpenOwnFolder(parent, "Trash", home, why);
    close(parent);
    if (trash < 0) {
        return std::nullopt;
    }
    // InodeOf runs while the argument list is built, before Layout closes `trash`.
    return Layout(trash, home, {}, mount, InodeOf(trash), why);
}

// $topdir/.Trash/$uid, used only when $topdir/.Trash is a real folder with
// the sticky bit, so that no other user can have swapped our folder in it.
std::optional<Found> SharedTrash(int topFolder, const fs::path& top, const std::string& uid,
                                 const Mount& mount, std::string& why) {
    const int shared = openat(topFolder, ".Trash", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (shared < 0) {
        return std::nullopt;
    }
    struct stat status {};
    const bool sticky = fstat(shared, &status) == 0 && (status.st_mode & S_ISVTX) != 0;
    // Without the sticky bit this gives up without touching `why`; TopdirTrash then tries its own
    // folder.
    const int trash = sticky ? OpenOwnFolder(shared, uid, top / ".Trash" / uid, why) : -1;
    close(shared);
    if (trash < 0) {
        return std::nullopt;
    }
    // `status` still describes .Trash, so the inode kept is that of the shared folder, not of the
    // $uid folder inside it.
    return Layout(trash, top / ".Trash" / uid, top, mount, status.st_ino, why);
}

std::optional<Found> TopdirTrash(const fs::path& top, const Mount& mount, std::string& why) {
    const int topFolder = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (topFolder < 0) {
        why = "无法打开 " + top.string() + "（" + ErrorText(errno) + "）";
        return std::nullopt;
    }
    const std::string uid = std::to_string(geteuid());
    auto found = SharedTrash(topFolder, top, uid, mount, why);
    if (!found) {
        const fs::path path = top / (".Trash-" + uid);
        if (const int trash = OpenOwnFolder(topFolder, ".Trash-" + uid, path, why); trash >= 0) {
            found = Layout(trash, path, top, mount, InodeOf(trash), why);
        }
    }
    close(topFolder);
    if (!found) {
        // Each failure of the second try sets `why` anew, so the reason quoted is the one for
        // .Trash-$uid.
        why = "文件系统 " + top.string() + " 上没有可用的回收站：" + why;
    }
    return found;
}

std::optional<Found> FindTrash(const fs::path& folder, std::string& why) {
    std::error_code error;
    // Resolving links first makes each parent step in TopOf a real step up the tree; it also
    // requires that `folder` exists.
    const fs::path real = fs::canonical(folder, error);
    const auto mount = error ? std::nullopt : MountOf(real);
    if (!mount) {
        why =
            "无法读取 " + folder.string() + "（" + ErrorText(error ? error.value() : errno) + "）";
        return std::nullopt;
    }
    // When no data folder is known this becomes the relative path "Trash", which the is_absolute
    // test turns away.
    const fs::path home =
        SpecialFolderPath(SpecialFolder::LocalAppData, false).value_or(fs::path()) / "Trash";
    // The home trash may not exist yet, so its nearest existing ancestor decides. Once it is
    // chosen, a failure there is final and the top of the mount is not tried.
    if (home.is_absolute() && MountOfNearest(home) == mount) {
        return HomeTrash(home, *mount, why);
    }
    return TopdirTrash(TopOf(real, *mount), *mount, why);
}

// Percent-encoded as URLs are (RFC 2396), keeping only what needs no escape.
std::string Encoded(const std::string& path) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : path) {
        // As a signed char, a byte from 0x80 up would be negative and index outside kDigits. The
        // two UTF-8 bytes of "é", C3 A9, become "%C3%A9", and a blank becomes "%20".
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9') ||
            std::string_view("-._~/").find(c) != std::string_view::npos) {
            encoded += c;
        } else {
            encoded += {'%', kDigits[byte >> 4], kDigits[byte & 0xF]};
        }
    }
    return encoded;
}

std::string LocalTimeNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// The name of the `n`th try for `name`, cut so that the info file's name
// still fits.
std::string EntryName(std::string_view name, int n) {
    // With a NAME_MAX of 255 and 10 bytes for ".trashinfo", the first try keeps up to 245 bytes of
    // the name; the second gives 2 more to ".2" and keeps 243.
    const std::string suffix = n == 1 ? "" : "." + std::to_string(n);
    const std::size_t room = NAME_MAX - kInfoSuffix.size() - suffix.size();
    return std::string(name.substr(0, room)) + suffix;
}

bool WriteAll(int file, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = write(file, text.data(), text.size());
        if (written < 0 && errno != EINTR) {
            return false;
        }
        // A short write drops only what was written; an interrupted one drops nothing and is tried
        // again.
        text.remove_prefix(written < 0 ? 0 : static_cast<std::size_t>(written));
    }
    return true;
}

// The rename that never replaces an entry of the trash; where the file
// system lacks the flag, looked at first.
int RenameNoReplace(int fromFolder, const char* from, int toFolder, const char* to) {
    if (renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    // EINVAL is the answer of a file system without the flag; other errors, EEXIST among them, go
    // back to Move as they are.
    if (errno != EINVAL) {
        return errno;
    }
    struct stat status {};
    if (fstatat(toFolder, to, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        return EEXIST;
    }
    return renameat(fromFolder, from, toFolder, to) == 0 ? 0 : errno;
}

}  // namespace

// Takes over both descriptors, which the caller must not close afterwards.
TrashCan::TrashCan(int files, int info, fs::path base, dev_t device, ino_t top)
    : files_(files), info_(info), base_(std::move(base)), device_(device), top_(top) {}

TrashCan::TrashCan(TrashCan&& other) noexcept
    : files_(other.files_),
      info_(other.info_),
      base_(std::move(other.base_)),
      device_(other.device_),
      top_(other.top_) {
    // Both objects would otherwise close the same numbers. For depends on this, as its temporary
    // is moved into the optional and then destroyed.
    other.files_ = -1;
    other.info_ = -1;
}

TrashCan::~TrashCan() {
    for (const int folder : {files_, info_}) {
        if (folder >= 0) {
            close(folder);
        }
    }
}

std::optional<TrashCan> TrashCan::For(const fs::path& folder, std::string* why) {
    std::string reason;
    // Kept apart from the caller's string, because a failed first try can leave a reason even when
    // the second finds a trash; `*why` changes only on failure.
    const auto found = FindTrash(folder, reason);
    if (!found) {
        if (why != nullptr) {
            *why = reason;
        }
        return std::nullopt;
    }
    return TrashCan(found->files, found->info, found->base, found->device, found->top);
}

int TrashCan::Move(int parent, const char* name, const fs::path& path) const {
    // Relative to $topdir in a topdir trash, which then restores wherever the
    // file system is mounted; absolute in the home trash.
    const fs::path relative = base_.empty() ? fs::path() : path.lexically_relative(base_);
    // A path outside `base_` would start with "..", so it is written absolute. With base
    // /mnt/disk, /mnt/disk/games/a b is written as "Path=games/a%20b".
    const bool below = !relative.empty() && *relative.begin() != "..";
    const std::string info = "[Trash Info]\nPath=" + Encoded((below ? relative : path).string()) +
                             "\nDeletionDate=" + LocalTimeNow() + "\n";
    for (int n = 1;; ++n) {
        const std::string entry = EntryName(name, n);
        const std::string infoName = entry + std::string(kInfoSuffix);
        // O_EXCL makes the creation claim the name: of two moves of the same name at once, one
        // gets it and the other goes on to the next number.
        const int file = openat(info_, infoName.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file < 0 && errno == EEXIST) {
            continue;
        }
        if (file < 0) {
            return errno;
        }
        const bool written = WriteAll(file, info);
        // errno is read before close, which may change it.
        int error = written ? 0 : errno;
        close(file);
        if (written) {
            error = RenameNoReplace(parent, name, files_, entry.c_str());
        }
        if (error == 0) {
            return 0;
        }
        // An info file without its entry would offer something that cannot be restored, so it goes
        // before the next name is tried as well as before an error is returned.
        unlinkat(info_, infoName.c_str(), 0);
        if (error != EEXIST) {  // an entry of files/ without its info: the next name
            return error;
        }
    }
}

// Inode numbers are unique only within one device, so both must match. For a shared trash this is
// the whole .Trash, with the folders of other users in it.
bool TrashCan::IsTrashFolder(dev_t device, ino_t inode) const {
    return device == device_ && inode == top_;
}

std::optional<std::string> TrashUnavailableReason(const fs::path& folder) {
    std::string why;
    // The TrashCan found is a temporary, so its descriptors are closed again at once, while
    // folders made on the way stay.
    if (TrashCan::For(folder, &why)) {
        return std::nullopt;
    }
    return why;
}

}  // namespace platform
