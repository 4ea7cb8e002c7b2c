#include "support/crash_dump.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/minidump/proc_maps.h"
#include "platform/sanitizers.h"
#include "tests/support/crash_dump/crash_run.h"

namespace {

using crash_test::CrashCase;
using crash_test::FolderEntries;
using crash_test::RunProgram;
using crash_test::TempFolder;

constexpr bool kSanitized = UNINST_ADDRESS_SANITIZER || UNINST_THREAD_SANITIZER;

TEST(FormatCrashDumpName, FollowsTheDatePattern) {
    struct Case {
        platform::SystemTime time;
        int r;
        const char* name;
    };
    const Case cases[] = {
        {{2019, 3, 7, 9, 5, 2, 45}, 7, "2019-03-07-09-05-02-45-07.dmp"},
        {{2019, 3, 7, 9, 5, 2, 123}, 7, "2019-03-07-09-05-02-123-07.dmp"},
        {{2019, 3, 7, 9, 5, 2, 5}, 0, "2019-03-07-09-05-02-05-00.dmp"},
        {{2019, 3, 7, 9, 5, 2, 100}, 99, "2019-03-07-09-05-02-100-99.dmp"},
        {{999, 12, 31, 23, 59, 59, 999}, 10, "0999-12-31-23-59-59-999-10.dmp"},
    };
    for (const Case& c : cases) {
        char name[64];
        EXPECT_EQ(FormatCrashDumpName(c.time, c.r, name), std::strlen(c.name));
        EXPECT_STREQ(name, c.name);
    }
}

TEST(SystemTimeFromUnix, CountsTheGregorianCalendar) {
    struct Case {
        std::int64_t seconds;
        std::int64_t offset;
        platform::SystemTime local;
    };
    const Case cases[] = {
        {1551949502 - 3600, 3600, {2019, 3, 7, 9, 5, 2, 45}},
        {1583020799, 0, {2020, 2, 29, 23, 59, 59, 45}},
        {1583020800, 0, {2020, 3, 1, 0, 0, 0, 45}},
        {951868799, 0, {2000, 2, 29, 23, 59, 59, 45}},
        {4107499200 + 86400, 0, {2100, 3, 1, 12, 0, 0, 45}},  // 2100 has no 29 February
        {0, -1800, {1969, 12, 31, 23, 30, 0, 45}},
        {1551949502, 5 * 3600 + 1800, {2019, 3, 7, 14, 35, 2, 45}},
    };
    for (const Case& c : cases) {
        const platform::SystemTime t = platform::SystemTimeFromUnix(c.seconds, 45, c.offset);
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(t.year, c.local.year);
        EXPECT_EQ(t.month, c.local.month);
        EXPECT_EQ(t.day, c.local.day);
        EXPECT_EQ(t.hour, c.local.hour);
        EXPECT_EQ(t.minute, c.local.minute);
        EXPECT_EQ(t.second, c.local.second);
        EXPECT_EQ(t.milliseconds, c.local.milliseconds);
    }
}

TEST(ParseMapsLine, ReadsTheFieldsTheModuleListNeeds) {
    struct Case {
        const char* line;
        bool valid;
        platform::minidump::Mapping mapping;
        const char* path;
    };
    const Case cases[] = {
        {"55d0c0de1000-55d0c0de3000 r-xp 00002000 fe:00 5316922        /opt/My Game/uninst",
         true,
         {0x55d0c0de1000, 0x55d0c0de3000, 0x2000, 5316922, 0, 0, true, true},
         "/opt/My Game/uninst"},
        {"7f0000001000-7f0000002000 rw-p 00000000 00:00 0 ",
         true,
         {0x7f0000001000, 0x7f0000002000, 0, 0, 0, 0, true, false},
         ""},
        {"7f0000001000-7f0000002000 ---p 00000000 00:00 0",
         true,
         {0x7f0000001000, 0x7f0000002000, 0, 0, 0, 0, false, false},
         ""},
        {"1000-2000 r--p 00000000 08:01 12 /usr/lib/libgone.so (deleted)",
         true,
         {0x1000, 0x2000, 0, 12, 0, 0, true, false},
         "/usr/lib/libgone.so (deleted)"},
        {"zz00-2000 r--p 00000000 08:01 12 /a", false, {}, ""},
        {"1000 r--p 00000000 08:01 12 /a", false, {}, ""},
        {"2000-1000 r--p 00000000 08:01 12 /a", false, {}, ""},
        {"1000-2000 r--p", false, {}, ""},
        {"1000-2000 r--p 00000000 08:01 x12 /a", false, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        platform::minidump::Mapping m;
        const std::string_view line = c.line;
        ASSERT_EQ(platform::minidump::ParseMapsLine(line, m), c.valid);
        if (!c.valid) {
            continue;
        }
        EXPECT_EQ(m.start, c.mapping.start);
        EXPECT_EQ(m.end, c.mapping.end);
        EXPECT_EQ(m.offset, c.mapping.offset);
        EXPECT_EQ(m.inode, c.mapping.inode);
        EXPECT_EQ(m.readable, c.mapping.readable);
        EXPECT_EQ(m.executable, c.mapping.executable);
        EXPECT_EQ(line.substr(m.pathOffset, m.pathLength), c.path);
    }
}

// The crashing program runs in a time zone of UTC+05:30, given as a POSIX
// rule so that it needs no time zone files.
constexpr std::time_t kZoneOffset = 5 * 3600 + 1800;

// The eight numbers of "YYYY-MM-DD-hh-mm-ss-ms-rr.dmp" (milliseconds with two
// or three digits); nothing for a name of another form.
std::vector<std::string> DumpNameFields(const std::string& name) {
    constexpr std::string_view kSuffix = ".dmp";
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) {
        return {};
    }
    std::vector<std::string> fields;
    std::istringstream in(name.substr(0, name.size() - kSuffix.size()));
    for (std::string field; std::getline(in, field, '-');) {
        fields.push_back(field);
    }
    const std::size_t digits[] = {4, 2, 2, 2, 2, 2, 2, 2};
    for (std::size_t i = 0; i < fields.size() && fields.size() == 8; ++i) {
        const bool width = fields[i].size() == digits[i] || (i == 6 && fields[i].size() == 3);
        if (!width || fields[i].find_first_not_of("0123456789") != std::string::npos) {
            return {};
        }
    }
    return fields.size() == 8 ? fields : std::vector<std::string>{};
}

class CrashDumpRun : public testing::TestWithParam<CrashCase> {};

TEST_P(CrashDumpRun, LeavesOneNamedDumpAndNoCore) {
    const CrashCase& crash = GetParam();
    TempFolder folder;
    const unsigned seed = static_cast<unsigned>(getpid());
    // Every installation draws a number; the last one names the dump.
    std::srand(seed);
    int r = 0;
    for (int i = 0; i < crash.installations; ++i) {
        r = std::rand() % 100;
    }
    const std::string secret = "uninst-secret-" + std::to_string(seed) + "-not-for-the-dump";

    const std::time_t before = std::time(nullptr);
    const auto run = RunProgram({crash_test::Crasher(), crash.mode, std::to_string(seed)},
                                folder.path(), {"TZ=XST-05:30", "UNINST_TEST_SECRET=" + secret});
    const std::time_t after = std::time(nullptr);

    // The process ends with _exit, never with a normal 0.
    ASSERT_TRUE(run.exited) << "killed by signal " << run.signal;
    EXPECT_EQ(run.exitCode, 128 + crash.signal);

    // The dump and nothing else: a core file would lie beside it.
    const auto entries = FolderEntries(folder.path());
    ASSERT_EQ(entries.size(), 1u) << testing::PrintToString(entries);
    const std::string& name = entries[0];
    const auto fields = DumpNameFields(name);
    ASSERT_EQ(fields.size(), 8u) << name;
    const int milliseconds = std::stoi(fields[6]);
    EXPECT_EQ(fields[6].size(), milliseconds < 100 ? 2u : 3u) << name;
    EXPECT_EQ(std::stoi(fields[7]), r) << name;
    std::tm local{};
    local.tm_year = std::stoi(fields[0]) - 1900;
    local.tm_mon = std::stoi(fields[1]) - 1;
    local.tm_mday = std::stoi(fields[2]);
    local.tm_hour = std::stoi(fields[3]);
    local.tm_min = std::stoi(fields[4]);
    local.tm_sec = std::stoi(fields[5]);
    const std::time_t crashed = timegm(&local) - kZoneOffset;
    EXPECT_GE(crashed, before - 1) << name;
    EXPECT_LE(crashed, after + 1) << name;

    struct stat info {};
    ASSERT_EQ(stat((folder.path() / name).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the dump is for the user alone";
    const std::string dump = crash_test::ReadFile(folder.path() / name);
    EXPECT_EQ(dump.substr(0, 4), "MDMP");
    EXPECT_EQ(dump.find(secret), std::string::npos) << "the environment went into the dump";
}

INSTANTIATE_TEST_SUITE_P(Crashes, CrashDumpRun, testing::ValuesIn(crash_test::kCrashCases),
                         crash_test::CaseName);

// Shows that the test above would see a core file: without the filter the
// same crash leaves one in the folder.
TEST(CrashDumpRunWithoutFilter, LeavesACore) {
    if (kSanitized) {
        GTEST_SKIP() << "the sanitizers turn core files off in every program they build";
    }
    const std::string corePattern = crash_test::ReadFile("/proc/sys/kernel/core_pattern");
    if (corePattern.rfind("core", 0) != 0 || corePattern.find('/') != std::string::npos) {
        GTEST_SKIP() << "core files go elsewhere here: " << corePattern;
    }
    rlimit core{};
    if (getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_max < 1024 * 1024) {
        GTEST_SKIP() << "the hard limit allows no core file";
    }
    TempFolder folder;
    const auto run = RunProgram({crash_test::Crasher(), "no-filter", "1"}, folder.path());
    EXPECT_EQ(run.signal, SIGSEGV);
    const auto entries = FolderEntries(folder.path());
    ASSERT_EQ(entries.size(), 1u) << testing::PrintToString(entries);
    EXPECT_EQ(entries[0].rfind("core", 0), 0u) << entries[0];
}

TEST(CrashDumpRunInUnwritableFolder, WritesNothingAndStillEnds) {
    TempFolder folder;
    TempFolder programFolder;
    auto command = crash_test::CrasherAsOrdinaryUser(programFolder);
    if (!command) {
        GTEST_SKIP() << "setpriv is needed to run the program as nobody";
    }
    // Root writes anywhere: the program runs as nobody, who may enter the
    // folder but not write into it.
    ASSERT_EQ(chmod(folder.path().c_str(), geteuid() == 0 ? 0755 : 0555), 0);
    command->insert(command->end(), {"main-null", "1"});
    const auto run = RunProgram(*command, folder.path());
    chmod(folder.path().c_str(), 0700);
    ASSERT_TRUE(run.exited) << "killed by signal " << run.signal;
    EXPECT_EQ(run.exitCode, 128 + SIGSEGV);
    EXPECT_TRUE(FolderEntries(folder.path()).empty())
        << testing::PrintToString(FolderEntries(folder.path()));
}

}  // namespace
