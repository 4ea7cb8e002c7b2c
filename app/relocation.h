// The launcher: the uninstaller started without arguments from the game's
// folder copies itself out of that folder and starts the copy.
#pragma once

#include <string>
#include <string_view>

#include "app/options.h"

// The uninstaller's file name, in the game's folder and as the copy.
inline constexpr char kUninstallerName[] = "uninst";

// The folder of an executable path: the text before its last "/" or "\".
std::string LauncherDirectory(std::string_view executablePath);

// Copies the running executable to the local data folder as "uninst"
// (replacing an older copy), starts the copy with `options` and this
// executable's folder as the installation folder, and ends the process: with 0
// at once for the wizard; without a window, once the copy ended, with its exit
// status, so that the launcher's caller hears the result. Failures of the
// wizard's start are not reported.
[[noreturn]] void RelaunchFromLocalAppData(UninstallOptions options);
