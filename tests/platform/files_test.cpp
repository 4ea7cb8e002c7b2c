#include "platform/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/common/temp_dir.h"

namespace {

namespace fs = std::filesystem;

mode_t ModeOf(const fs::path& path) {
    struct stat status {};
    stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

TEST(CopyFileReplacing, KeepsThePermissionsAndReplacesTheTarget) {
    testing_support::TempDir dir;
    const auto from = dir.Write("program", "new bytes");
    ASSERT_EQ(chmod(from.c_str(), 04751), 0);
    const auto to = dir.Write("copy", "an older, longer copy");
    // Whoever still has the old copy open keeps reading the old bytes.
    std::ifstream running(to, std::ios::binary);
    ASSERT_TRUE(platform::CopyFileReplacing(from, to));
    EXPECT_EQ(testing_support::ReadFile(to), "new bytes");
    EXPECT_EQ(ModeOf(to), 0751u);  // without set-user-id
    std::string old;
    std::getline(running, old);
    EXPECT_EQ(old, "an older, longer copy");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(CopyFileReplacing, AFailureLeavesTheTargetAsItWas) {
    testing_support::TempDir dir;
    const auto to = dir.Write("copy", "old");
    EXPECT_FALSE(platform::CopyFileReplacing(dir.path() / "missing", to));
    EXPECT_FALSE(platform::CopyFileReplacing(dir.path(), to));  // a folder is no file
    EXPECT_FALSE(platform::CopyFileReplacing(to, dir.path() / "no/such/folder/copy"));
    EXPECT_EQ(testing_support::ReadFile(to), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
