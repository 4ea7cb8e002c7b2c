// The uninstall without a window, for launchers and package managers: the
// same steps and reports as the wizard, progress on stderr, the result as the
// exit status.
#pragma once

#include "app/options.h"

// Runs the whole uninstall of `options.installDir` (whose lock is held and
// which was not refused) and returns the exit status.
int RunUnattended(const UninstallOptions& options);
