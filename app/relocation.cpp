#include "app/relocation.h"

#include <unistd.h>

#include <cstdio>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/module.h"
#include "platform/process.h"

std::string LauncherDirectory(std::string_view executablePath) {
    const std::size_t cut = executablePath.find_last_of("/\\");
    return std::string(executablePath.substr(0, cut == std::string_view::npos ? 0 : cut));
}

void RelaunchFromLocalAppData() {
    const std::filesystem::path self = platform::ExecutablePath();
    const std::string directory = LauncherDirectory(self.string());
    if (const auto data =
            platform::SpecialFolderPath(platform::SpecialFolder::LocalAppData, true)) {
        const auto copy = *data / kUninstallerName;
        platform::CopyFileReplacing(self, copy);
        platform::StartProcess(copy, {directory});
    }
    std::fflush(nullptr);
    _exit(0);
}
