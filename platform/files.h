// Copying files the way CopyFileW replaces a target, and finding the file a
// distribution keeps in one of several places.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <initializer_list>
#include <optional>

namespace platform {

// Copies `from` to `to`, keeping its permission bits (the run bit among them;
// set-user-id and set-group-id are dropped). The copy is written beside `to`
// and renamed over it, so a program running from `to` is never written into
// (Linux refuses that) and `to` is never left half written. False when
// anything fails; `to` is then as it was.
bool CopyFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// The first of `paths` (relative to `root`, which stands for "/") that is a
// file or a link to one; nothing when none is.
std::optional<std::filesystem::path> FirstExistingFile(const std::filesystem::path& root,
                                                       std::initializer_list<const char*> paths);

// Whether two stat results are one version of one file: the same device,
// inode, size, and modification and change times (a rename over it, or a
// write, changes one of them).
bool SameFileVersion(const struct stat& a, const struct stat& b);

}  // namespace platform
