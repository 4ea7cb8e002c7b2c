#include "app/self_delete.h"

#include <cstdlib>
#include <string>

#include "platform/module.h"
#include "platform/process.h"

void SelfDelete() {
    const std::filesystem::path executable = platform::ExecutablePath();
    if (executable.empty()) {
        return;
    }
    const char* comspec = std::getenv("COMSPEC");
    const std::string interpreter = comspec != nullptr && *comspec != '\0' ? comspec : "/bin/sh";
    platform::ProcessOptions options;
    options.niceness = 19;
    platform::StartProcess(
        interpreter,
        {"-c", "rm -f -- \"$1\" >/dev/null 2>&1", "uninst-self-delete", executable.string()},
        options);
}
