#include "app/relocation.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/module.h"
#include "platform/process.h"

std::string LauncherDirectory(std::string_view executablePath) {
    const std::size_t cut = executablePath.find_last_of("/\\");
    return std::string(executablePath.substr(0, cut == std::string_view::npos ? 0 : cut));
}

namespace {

// The copy's own status; a copy killed by a signal ended nothing well.
int WaitForCopy(pid_t copy) {
    int status = 0;
    while (waitpid(copy, &status, 0) < 0) {
        if (errno != EINTR) {
            return kExitUsageOrConfig;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

void RelaunchFromLocalAppData(UninstallOptions options) {
    const std::filesystem::path self = platform::ExecutablePath();
    options.installDir = LauncherDirectory(self.string());
    int status = kExitDone;
    const auto data = platform::SpecialFolderPath(platform::SpecialFolder::LocalAppData, true);
    if (data) {
        const auto copy = *data / kUninstallerName;
        platform::CopyFileReplacing(self, copy);
        platform::ProcessOptions start;
        start.detached = !options.Windowless();
        const auto child = platform::StartProcess(copy, options.Arguments(), start);
        if (options.Windowless()) {
            status = child ? WaitForCopy(*child) : kExitUsageOrConfig;
        }
    } else if (options.Windowless()) {
        std::fprintf(stderr, "uninst: no local data folder to copy the uninstaller to\n");
        status = kExitUsageOrConfig;
    }
    std::fflush(nullptr);
    _exit(status);
}
