// The launcher: the uninstaller started without arguments from the game's
// folder copies itself out of that folder and starts the copy.
#pragma once

#include <string>
#include <string_view>

// The uninstaller's file name, in the game's folder and as the copy.
inline constexpr char kUninstallerName[] = "uninst";

// The folder of an executable path: the text before its last "/" or "\".
std::string LauncherDirectory(std::string_view executablePath);

// Copies the running executable to the local data folder as "uninst"
// (replacing an older copy), starts the copy with this executable's folder as
// its one argument and ends the process with 0. Failures are not reported.
[[noreturn]] void RelaunchFromLocalAppData();
