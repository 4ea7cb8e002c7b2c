// One wizard per installation folder: a wizard holds an advisory lock on the
// folder for as long as it runs, and a second one for the same folder leaves.
#pragma once

#include <filesystem>

// What a second wizard for a folder says before it exits with
// kExitAlreadyRunning.
inline constexpr char16_t kAlreadyRunningText[] = u"卸载程序已在运行。";

// Takes the lock on `folder` until the process ends; false when another
// process holds it. A folder that cannot be opened or locked (a network file
// system without locks) keeps no one out: true.
bool LockInstallationFolder(const std::filesystem::path& folder);
