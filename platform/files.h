// Copying files the way CopyFileW replaces a target.
#pragma once

#include <filesystem>

namespace platform {

// Copies `from` to `to`, keeping its permission bits (the run bit among them;
// set-user-id and set-group-id are dropped). The copy is written beside `to`
// and renamed over it, so a program running from `to` is never written into
// (Linux refuses that) and `to` is never left half written. False when
// anything fails; `to` is then as it was.
bool CopyFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace platform
