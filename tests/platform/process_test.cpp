#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "tests/common/temp_dir.h"

namespace {

int WaitFor(pid_t pid) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using testing_support::ReadFile;

TEST(StartProcess, PassesEachArgumentWholeAndNeverThroughAShell) {
    testing_support::TempDir dir;
    const auto out = dir.path() / "args";
    // The script prints its arguments one per line; a shell would have split or
    // expanded the second and third argument.
    const auto script = dir.Write(
        "print-args", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$OUT\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    testing_support::ScopedEnv env("OUT", out.c_str());
    const auto pid = platform::StartProcess(
        script, {"/opt/Program Files/X", "$(touch injected); *", "last"}, {.detached = false});
    ASSERT_TRUE(pid.has_value());
    EXPECT_EQ(WaitFor(*pid), 0);
    EXPECT_EQ(ReadFile(out), "/opt/Program Files/X\n$(touch injected); *\nlast\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "injected"));
}

TEST(StartProcess, LowersTheChildsPriority) {
    testing_support::TempDir dir;
    const auto out = dir.path() / "nice";
    const auto go = dir.path() / "go";
    // The child looks at its niceness only once StartProcess has returned.
    const auto pid = platform::StartProcess(
        "/bin/sh",
        {"-c",
         "while [ ! -e \"$1\" ]; do sleep 0.01; done; read -r stat < /proc/$$/stat; out=$0; "
         "set -- $stat; echo ${19} > \"$out\"",
         out.string(), go.string()},
        {.detached = true, .niceness = 19});
    ASSERT_TRUE(pid.has_value());
    dir.Write("go", "");
    EXPECT_EQ(WaitFor(*pid), 0);
    const int ours = getpriority(PRIO_PROCESS, 0);
    EXPECT_EQ(std::stoi(ReadFile(out)), std::min(ours + 19, 19));
}

TEST(StartProcess, MissingProgramDoesNotStart) {
    EXPECT_FALSE(platform::StartProcess("/nonexistent/program", {}).has_value());
}

}  // namespace
