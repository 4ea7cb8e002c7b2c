// The special folders of the user and of the system, the Linux way.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace platform {

enum class SpecialFolder {
    LocalAppData,    // $XDG_DATA_HOME, else ~/.local/share
    CommonPrograms,  // the desktop menu: $XDG_DATA_HOME/applications (root: the
                     // first folder of $XDG_DATA_DIRS, /usr/local/share, + /applications)
    CommonDesktop,   // the user's desktop from user-dirs.dirs, else ~/Desktop
    Cookies,         // $XDG_DATA_HOME/quillmere/Cookies
};

// The folder's path; with `create`, the folder and its parents are made when
// missing (the Cookies folder for the user only). Nothing when it cannot be made.
std::optional<std::filesystem::path> SpecialFolderPath(SpecialFolder folder, bool create);

// The user's own folders that a program must never remove: the XDG user
// folders (Desktop, Documents, Downloads, ... as user-dirs.dirs names them, and
// their usual names), and the XDG data, configuration and cache folders.
std::vector<std::filesystem::path> UserFolders();

// Where programs keep what they did (logs, history): $XDG_STATE_HOME, else
// ~/.local/state.
std::filesystem::path StateHome();

// The temporary folder: TEMP, else TMPDIR, else /tmp.
std::filesystem::path TempFolder();

// The user's home folder: HOME, else the password database.
std::filesystem::path HomeFolder();

}  // namespace platform
