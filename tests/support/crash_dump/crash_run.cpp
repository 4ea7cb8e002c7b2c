#include "tests/support/crash_dump/crash_run.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>

extern char** environ;

namespace crash_test {

RunResult RunProgram(const std::vector<std::string>& command, const std::filesystem::path& folder,
                     const std::vector<std::string>& environment) {
    TempFolder logs;
    const std::filesystem::path outputFile = logs.path() / "stdout";
    std::vector<char*> argv;
    for (const std::string& part : command) {
        argv.push_back(const_cast<char*>(part.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        envp.push_back(*entry);
    }
    for (const std::string& entry : environment) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);

    const pid_t child = fork();
    if (child == 0) {
        const int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = open("/dev/null", O_WRONLY);
        rlimit core{};
        getrlimit(RLIMIT_CORE, &core);
        core.rlim_cur = core.rlim_max;
        if (out < 0 || null < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0 ||
            setrlimit(RLIMIT_CORE, &core) != 0 || chdir(folder.c_str()) != 0) {
            _exit(126);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    RunResult result;
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        return result;
    }
    result.exited = WIFEXITED(status);
    result.exitCode = result.exited ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.output = ReadFile(outputFile);
    return result;
}

std::filesystem::path Crasher() {
    return UNINST_CRASHER;
}

std::optional<std::vector<std::string>> CrasherAsOrdinaryUser(const TempFolder& folder) {
    if (geteuid() != 0) {
        return std::vector<std::string>{Crasher()};
    }
    if (access("/usr/bin/setpriv", X_OK) != 0) {
        return std::nullopt;
    }
    namespace fs = std::filesystem;
    constexpr auto kAnyone = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;
    const fs::path program = folder.path() / "crash_dump_crasher";
    fs::copy_file(Crasher(), program, fs::copy_options::overwrite_existing);
    fs::permissions(folder.path(), kAnyone);
    fs::permissions(program, kAnyone);
    return std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                    "--clear-groups", program};
}

std::vector<std::string> FolderEntries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace crash_test
