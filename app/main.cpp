// Entry of the uninstaller: no arguments is the launcher, anything else is
// the installation folder that the wizard removes.
#include <unistd.h>

#include <cstdio>

#include "app/relocation.h"
#include "app/uninstall_controller.h"
#include "platform/codepage.h"
#include "platform/process.h"

namespace {

// Report threads may still be inside libcurl: the process ends without
// running static destructors under them.
[[noreturn]] void EndProcess() {
    std::fflush(nullptr);
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string commandLine = platform::JoinCommandLine(argc, argv);
    if (commandLine.empty()) {
        RelaunchFromLocalAppData();
    }
    // Never destroyed: report threads use it until the process ends.
    auto* controller = new UninstallController(commandLine);
    if (!controller->ConfigLoaded()) {
        std::fprintf(stderr, "uninst: %s (%s)\n", platform::Utf16ToUtf8(kConfigErrorText).c_str(),
                     controller->GetConfigPath().c_str());
        EndProcess();
    }
    // The wizard asks the player before anything is removed; until it is
    // here, the configuration is only read.
    std::fprintf(stderr, "uninst: %s read; the wizard is not part of this build, nothing removed\n",
                 controller->GetConfigPath().c_str());
    controller->WaitForReports();
    controller->RemoveTemporaryFiles();
    EndProcess();
}
