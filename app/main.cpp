// Entry of the uninstaller: no arguments is the launcher, anything else is
// the installation folder that the wizard removes.
#include "platform/process.h"

int main(int argc, char** argv) {
    const std::string commandLine = platform::JoinCommandLine(argc, argv);
    (void)commandLine;
    return 0;
}
