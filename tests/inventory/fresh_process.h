// The hardware caches fill once per process. A test that must see them empty
// runs again, alone, in a new process of this test program.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace testing_support {

// True in the new process, where the caller goes on with the test. In the
// calling process it runs the new one, checks that its test passed and
// returns false.
inline bool InFreshProcess() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    const char* marker = std::getenv("UNINST_FRESH_PROCESS_TEST");
    if (marker != nullptr && name == marker) {
        return true;
    }
    std::string filter = "--gtest_filter=" + name;
    std::string program = "/proc/self/exe";
    char* argv[] = {program.data(), filter.data(), nullptr};
    std::vector<std::string> environment{"UNINST_FRESH_PROCESS_TEST=" + name};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::string(*entry).rfind("UNINST_FRESH_PROCESS_TEST=", 0) != 0) {
            environment.emplace_back(*entry);
        }
    }
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
        ADD_FAILURE() << "cannot start " << program;
        return false;
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << name << " failed in its own process (status " << status << ")";
    return false;
}

}  // namespace testing_support
