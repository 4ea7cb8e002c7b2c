#include "platform/registry.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/codepage.h"
#include "platform/operation.h"
#include "platform/registry/cpuinfo.h"
#include "platform/sysfs.h"
#include "tests/common/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace platform;

using testing_support::ReadFile;

std::vector<std::uint8_t> Text(std::u16string_view text) {
    std::vector<std::uint8_t> data;
    for (char16_t unit : text) {
        data.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        data.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    data.insert(data.end(), {0, 0});
    return data;
}

HKEY Create(const char16_t* path, HKEY root = HKEY_CURRENT_USER) {
    HKEY key{};
    EXPECT_EQ(RegCreateKeyW(root, path, &key), ERROR_SUCCESS);
    return key;
}

LSTATUS SetText(HKEY key, const char16_t* name, std::u16string_view text) {
    const auto data = Text(text);
    return RegSetValueExW(key, name, REG_SZ, data.data(), static_cast<std::uint32_t>(data.size()));
}

// The value's bytes, or nothing when it cannot be read.
std::optional<std::vector<std::uint8_t>> Query(HKEY key, const char16_t* name) {
    std::uint32_t size = 0;
    if (RegQueryValueExW(key, name, nullptr, nullptr, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> data(size);
    if (RegQueryValueExW(key, name, nullptr, data.data(), &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return data;
}

std::vector<std::u16string> SubkeyNames(HKEY key) {
    std::vector<std::u16string> names;
    char16_t name[256];
    std::uint32_t length = 256;
    for (std::uint32_t i = 0; RegEnumKeyExW(key, i, name, &length) == ERROR_SUCCESS; ++i) {
        names.emplace_back(name, length);
        length = 256;
    }
    return names;
}

std::vector<std::u16string> ValueNames(HKEY key) {
    std::vector<std::u16string> names;
    char16_t name[260];
    std::uint32_t length = 260;
    for (std::uint32_t i = 0;
         RegEnumValueW(key, i, name, &length, nullptr, nullptr, nullptr) == ERROR_SUCCESS; ++i) {
        names.emplace_back(name, length);
        length = 260;
    }
    return names;
}

std::string Quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

// A run of this test binary as a child: UNINST_REGISTRY_CHILD names the job,
// which runs before the tests would start and prints "name=status" lines.
int RunChild(std::string_view job) {
    if (job.starts_with("delete:")) {
        // delete:<first>:<count>: every second value from v<first> on.
        const int first = std::atoi(job.data() + 7);
        const int count = std::atoi(job.data() + job.rfind(':') + 1);
        HKEY key{};
        if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Race", 0, KEY_ALL_ACCESS, &key) != 0) {
            return 3;
        }
        for (int i = first; i < count; i += 2) {
            const std::u16string name = u"v" + Utf8ToUtf16(std::to_string(i));
            if (const LSTATUS status = RegDeleteValueW(key, name.c_str()); status != 0) {
                std::printf("v%d=%d\n", i, status);
                return 1;
            }
        }
        return 0;
    }
    if (job.starts_with("limit:")) {
        // limit:<bytes>:<import|set>: writes past the file size limit, ended
        // by SIGXFSZ (set) or failing with EFBIG (import); the exit status is
        // the call's result.
        const rlim_t limit = std::strtoul(job.data() + 6, nullptr, 10);
        const rlimit size{limit, limit};
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        setrlimit(RLIMIT_FSIZE, &size);
        const std::vector<std::uint8_t> big(3 * limit, 0x5A);
        if (job.ends_with(":set")) {
            HKEY key{};  // made by the test already
            RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Kept", 0, KEY_ALL_ACCESS, &key);
            return RegSetValueExW(key, u"big", REG_BINARY, big.data(),
                                  static_cast<std::uint32_t>(big.size()));
        }
        std::signal(SIGXFSZ, SIG_IGN);
        std::string text =
            "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Small]\n"
            "\"v\"=\"new\"\n\n[HKEY_CURRENT_USER\\Software\\Big]\n\"big\"=hex:5a";
        for (std::size_t i = 1; i < big.size(); ++i) {
            text += ",5a";
        }
        std::string message;
        return RegImportText(text + "\n", message);
    }
    if (job == "write") {
        HKEY key{};
        const LSTATUS created = RegCreateKeyW(HKEY_CURRENT_USER, u"Software\\Shared", &key);
        std::printf("create=%d set=%d\n", created, SetText(key, u"Mine", u"theirs"));
        return 0;
    }
    if (job == "locked") {
        HKEY key{};
        std::printf("open-read=%d\n",
                    RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Locked", 0, KEY_READ, &key));
        const auto text = Query(key, u"Text");
        std::printf("read=%s\n", text ? reinterpret_cast<const char*>(text->data()) : "-");
        HKEY writable{};
        std::printf("open-write=%d\n",
                    RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Locked", 0, KEY_WRITE, &writable));
        HKEY existing{};
        std::printf("create-existing=%d\n",
                    RegCreateKeyW(HKEY_CURRENT_USER, u"Software\\Locked", &existing));
        std::printf("delete-value=%d\n", RegDeleteValueW(existing, u"Text"));
        std::printf("set-value=%d\n", SetText(existing, u"New", u"x"));
        HKEY made{};
        std::printf("create-new=%d\n", RegCreateKeyW(HKEY_CURRENT_USER, u"Software\\New", &made));
        std::printf("delete-key=%d\n", RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Locked\\Leaf"));
        std::printf("delete-missing=%d\n", RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Nope"));
        return 0;
    }
    return 2;
}

[[maybe_unused]] const bool kChildRan = [] {
    if (const char* job = std::getenv("UNINST_REGISTRY_CHILD")) {
        std::exit(RunChild(job));
    }
    return false;
}();

fs::path ThisProgram() {
    return fs::read_symlink("/proc/self/exe");
}

// Runs this program with `job` and returns its wait status.
int RunJob(const std::string& job) {
    std::vector<std::string> environment = {"UNINST_REGISTRY_CHILD=" + job};
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (!std::string_view(*variable).starts_with("UNINST_REGISTRY_CHILD=")) {
            environment.emplace_back(*variable);
        }
    }
    std::vector<char*> envp;
    for (auto& variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    const std::string program = ThisProgram().string();
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// The temporary files of the hives in `folder`: ".user.reg.XXXXXX" ...
std::vector<std::string> TemporaryFiles(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".")) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

class RegistryTest : public ::testing::Test {
  protected:
    fs::path UserHive() const { return dir_.path() / "user.reg"; }
    fs::path MachineHive() const { return dir_.path() / "machine.reg"; }

    testing_support::TempDir dir_;
    testing_support::ScopedEnv setting_{"UNINST_REGISTRY_DIR", dir_.path().c_str()};
};

TEST_F(RegistryTest, ImportThenExportGivesTheFixtureBack) {
    const std::string fixture = ReadFile(std::string(UNINST_REGISTRY_FIXTURES) + "/types.reg");
    std::string message;
    ASSERT_EQ(RegImportText(fixture, message), ERROR_SUCCESS) << message;
    HKEY key{};
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\quillmere TEST", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    std::string exported;
    ASSERT_EQ(RegExportKey(key, exported), ERROR_SUCCESS);
    EXPECT_EQ(exported, fixture);
    // The hive file holds the same, below the parent that the import made.
    const std::string header = "Windows Registry Editor Version 5.00\n\n";
    EXPECT_EQ(ReadFile(UserHive()),
              header + "[HKEY_CURRENT_USER\\Software]\n\n" + fixture.substr(header.size()));
    EXPECT_EQ(Query(key, u"游戏名称"), Text(u"演示游戏"));
    EXPECT_EQ(SubkeyNames(key), (std::vector<std::u16string>{u"Sub [1]", u"中文键"}));
    EXPECT_FALSE(fs::exists(MachineHive()));  // nothing for it in the text
    RegCloseKey(key);
}

TEST_F(RegistryTest, NamesMatchWithoutCaseAndSubkeysListSorted) {
    const HKEY parent = Create(u"Software\\Sorted");
    for (const char16_t* name : {u"beta", u"Alpha", u"été", u"gamma", u"ALPHA2", u"Beta"}) {
        RegCloseKey(Create(name, parent));
    }
    EXPECT_EQ(SubkeyNames(parent),
              (std::vector<std::u16string>{u"Alpha", u"ALPHA2", u"beta", u"gamma", u"été"}));
    HKEY key{};
    EXPECT_EQ(RegOpenKeyExW(parent, u"ÉTÉ", 0, KEY_READ, &key), ERROR_SUCCESS);
    ASSERT_EQ(SetText(parent, u"Name", u"first"), ERROR_SUCCESS);
    ASSERT_EQ(SetText(parent, u"NAME", u"second"), ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(parent), (std::vector<std::u16string>{u"Name"}));
    EXPECT_EQ(Query(parent, u"name"), Text(u"second"));
    RegCloseKey(key);
    RegCloseKey(parent);
}

TEST_F(RegistryTest, CreateMakesMissingParentsAndOpensExistingKeys) {
    const HKEY deep = Create(u"Software\\A\\B\\C\\");
    HKEY key{};
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"software\\a\\b", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    RegCloseKey(key);
    const HKEY again = Create(u"Software\\A\\B\\C");
    ASSERT_EQ(SetText(again, u"v", u"1"), ERROR_SUCCESS);
    EXPECT_EQ(Query(deep, u"v"), Text(u"1"));  // the same key
    const struct {
        const char16_t* path;
        LSTATUS status;
    } bad[] = {{u"\\Software", ERROR_INVALID_PARAMETER},
               {u"Software\\\\A", ERROR_INVALID_PARAMETER},
               {u"Software\\line\nbreak", ERROR_INVALID_PARAMETER}};
    for (const auto& c : bad) {
        EXPECT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, c.path, &key), c.status);
        EXPECT_EQ(key, HKEY{});
    }
    RegCloseKey(again);
    RegCloseKey(deep);
}

TEST_F(RegistryTest, QueriesGiveSizesAndMoreDataWithoutTouchingTheBuffer) {
    const HKEY key = Create(u"Software\\Sizes");
    ASSERT_EQ(SetText(key, u"Ten", u"0123456789"), ERROR_SUCCESS);
    const std::uint8_t dword[] = {1, 0, 0, 0};
    ASSERT_EQ(RegSetValueExW(key, nullptr, REG_DWORD, dword, 4), ERROR_SUCCESS);
    RegCloseKey(Create(u"Sub", key));

    std::uint32_t type = 0, size = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"Ten", &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 22u);
    std::vector<std::uint8_t> buffer(21, 0xAA);
    size = 21;
    EXPECT_EQ(RegQueryValueExW(key, u"Ten", nullptr, buffer.data(), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 22u);
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(21, 0xAA));
    EXPECT_EQ(RegQueryValueExW(key, u"", &type, nullptr, &size), ERROR_SUCCESS);  // the default
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(RegQueryValueExW(key, u"Missing", nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegQueryValueExW(key, u"Ten", nullptr, buffer.data(), nullptr),
              ERROR_INVALID_PARAMETER);

    std::uint32_t subKeys = 0, longestKey = 0, values = 0, longestName = 0, largest = 0;
    EXPECT_EQ(RegQueryInfoKeyW(key, &subKeys, &longestKey, &values, &longestName, &largest),
              ERROR_SUCCESS);
    EXPECT_EQ(std::vector<std::uint32_t>({subKeys, longestKey, values, longestName, largest}),
              std::vector<std::uint32_t>({1, 3, 2, 3, 22}));

    char16_t name[3];
    std::uint32_t length = 3;
    EXPECT_EQ(RegEnumValueW(key, 0, name, &length, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    length = 4;
    char16_t fits[4];
    EXPECT_EQ(RegEnumValueW(key, 0, fits, &length, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(fits), u"Ten");
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(size, 22u);
    length = 4;
    EXPECT_EQ(RegEnumValueW(key, 2, fits, &length, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    length = 3;
    EXPECT_EQ(RegEnumKeyExW(key, 0, name, &length), ERROR_MORE_DATA);
    length = 4;
    EXPECT_EQ(RegEnumKeyExW(key, 0, fits, &length), ERROR_SUCCESS);
    EXPECT_EQ(RegEnumKeyExW(key, 1, fits, &length), ERROR_NO_MORE_ITEMS);
    RegCloseKey(key);
}

TEST_F(RegistryTest, KeyWithSubkeysCannotBeDeletedAndDeletingValuesKeepsSubkeys) {
    const HKEY game = Create(u"Software\\Uninstall\\Game");
    RegCloseKey(Create(u"Child", game));
    for (const char16_t* name : {u"DisplayName", u"DisplayVersion", u"UninstallString"}) {
        ASSERT_EQ(SetText(game, name, u"x"), ERROR_SUCCESS);
    }
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Uninstall\\Game"), ERROR_ACCESS_DENIED);

    // Every value goes, read by index first and then deleted by name.
    std::uint32_t values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(game, nullptr, nullptr, &values, nullptr, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(values, 3u);
    for (const auto& name : ValueNames(game)) {
        EXPECT_EQ(RegDeleteValueW(game, name.c_str()), ERROR_SUCCESS);
    }
    EXPECT_EQ(RegDeleteValueW(game, u"DisplayName"), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(RegQueryInfoKeyW(game, nullptr, nullptr, &values, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(values, 0u);
    EXPECT_EQ(SubkeyNames(game), std::vector<std::u16string>{u"Child"});
    EXPECT_THAT(ReadFile(UserHive()),
                ::testing::HasSubstr("[HKEY_CURRENT_USER\\Software\\Uninstall\\Game]\n\n"
                                     "[HKEY_CURRENT_USER\\Software\\Uninstall\\Game\\Child]\n"));

    EXPECT_EQ(RegDeleteKeyW(game, u"Child"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(game, u"Child"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Uninstall\\Game"), ERROR_SUCCESS);
    RegCloseKey(game);
}

TEST_F(RegistryTest, HandleOfADeletedKeyFailsUntilTheKeyIsMadeAgain) {
    const HKEY key = Create(u"Software\\Gone");
    ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Gone"), ERROR_SUCCESS);
    EXPECT_EQ(SetText(key, u"v", u"x"), ERROR_KEY_DELETED);
    EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr),
              ERROR_KEY_DELETED);
    RegCloseKey(Create(u"Software\\GONE"));
    EXPECT_EQ(SetText(key, u"v", u"x"), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryInfoKeyW(HKEY{}, nullptr, nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, HandleOpenedForReadingRefusesWrites) {
    RegCloseKey(Create(u"Software\\Read"));
    HKEY key{};
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Read", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    EXPECT_EQ(SetText(key, u"v", u"x"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(key, u"v"), ERROR_ACCESS_DENIED);
    HKEY sub{};
    EXPECT_EQ(RegCreateKeyW(key, u"Sub", &sub), ERROR_ACCESS_DENIED);
    RegCloseKey(key);
}

TEST_F(RegistryTest, RootsWithoutAHiveAreEmptyAndRefuseWrites) {
    for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_USERS, HKEY_PERFORMANCE_DATA, HKEY_CURRENT_CONFIG,
                      HKEY_DYN_DATA}) {
        std::uint32_t subKeys = 9, values = 9;
        EXPECT_EQ(RegQueryInfoKeyW(root, &subKeys, nullptr, &values, nullptr, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(subKeys + values, 0u);
        HKEY key{};
        EXPECT_EQ(RegOpenKeyExW(root, u"Software", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(RegCreateKeyW(root, u"Software", &key), ERROR_ACCESS_DENIED);
        EXPECT_EQ(RegCloseKey(root), ERROR_SUCCESS);
    }
    EXPECT_TRUE(fs::is_empty(dir_.path()));
}

// The hive's writer keeps each key's text from one write to the next: after
// every kind of change the file is still the whole tree written anew.
TEST_F(RegistryTest, EveryChangeOfAKeyWrittenBeforeReachesTheFile) {
    const HKEY kept = Create(u"Software\\Kept");
    const HKEY other = Create(u"Software\\Other");
    const auto fileIsTheTree = [&](const char* step) {
        std::string exported;
        ASSERT_EQ(RegExportKey(HKEY_CURRENT_USER, exported), ERROR_SUCCESS) << step;
        EXPECT_EQ(ReadFile(UserHive()), exported) << step;
    };
    std::string message;
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"values made",
         [&] {
             EXPECT_EQ(SetText(kept, u"a", u"1"), ERROR_SUCCESS);
             EXPECT_EQ(SetText(kept, u"b", u"2"), ERROR_SUCCESS);
         }},
        {"a sibling changed", [&] { EXPECT_EQ(SetText(other, u"x", u"y"), ERROR_SUCCESS); }},
        {"a value changed", [&] { EXPECT_EQ(SetText(kept, u"a", u"changed"), ERROR_SUCCESS); }},
        {"a value deleted", [&] { EXPECT_EQ(RegDeleteValueW(kept, u"b"), ERROR_SUCCESS); }},
        {"a subkey made", [&] { RegCloseKey(Create(u"Software\\Kept\\Below")); }},
        {"imported",
         [&] {
             ASSERT_EQ(RegImportText("Windows Registry Editor Version 5.00\n\n"
                                     "[HKEY_CURRENT_USER\\Software\\Kept]\n\"c\"=\"3\"\n"
                                     "\"a\"=-\n",
                                     message),
                       ERROR_SUCCESS)
                 << message;
         }},
        {"deleted and made again",
         [&] {
             EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Other"), ERROR_SUCCESS);
             const HKEY again = Create(u"Software\\Other");
             EXPECT_EQ(SetText(again, u"new", u"value"), ERROR_SUCCESS);
             RegCloseKey(again);
         }},
    };
    for (const auto& [step, change] : steps) {
        change();
        fileIsTheTree(step);
    }
    EXPECT_EQ(Query(kept, u"a"), std::nullopt);
    EXPECT_EQ(Query(kept, u"c"), Text(u"3"));
    RegCloseKey(kept);
    RegCloseKey(other);
}

// A hive file another writer left, read in this process: a value written
// into one key leaves the file the whole tree written anew, with the other
// keys' sections as they were, whether or not they were as our writer
// writes them.
TEST_F(RegistryTest, HiveReadFromAnotherWriterIsWrittenBackAsItsTree) {
    const std::string header = "Windows Registry Editor Version 5.00\n\n";
    const std::string asWritten = "[HKEY_CURRENT_USER\\Software\\A]\n\"n\"=\"1\"\n"
                                  "\"d\"=dword:0000002a\n\"b\"=hex:01,02\n\n";
    const std::string other = "[HKEY_CURRENT_USER\\Software\\B]\r\n\"n\" = \"2\"\r\n\r\n";
    const std::string changed = "[HKEY_CURRENT_USER\\Software\\C]\n\"n\"=\"3\"\n\n";
    dir_.Write("other.reg", header + "[HKEY_CURRENT_USER\\Software]\n\n" + asWritten + other +
                                changed);
    fs::rename(dir_.path() / "other.reg", UserHive());

    HKEY key{};
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\C", 0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    ASSERT_EQ(SetText(key, u"n", u"three"), ERROR_SUCCESS);
    RegCloseKey(key);

    std::string exported;
    ASSERT_EQ(RegExportKey(HKEY_CURRENT_USER, exported), ERROR_SUCCESS);
    const std::string file = ReadFile(UserHive());
    EXPECT_EQ(file, exported);
    EXPECT_EQ(file, header + "[HKEY_CURRENT_USER\\Software]\n\n" + asWritten +
                        "[HKEY_CURRENT_USER\\Software\\B]\n\"n\"=\"2\"\n\n"
                        "[HKEY_CURRENT_USER\\Software\\C]\n\"n\"=\"three\"\n\n");
}

TEST_F(RegistryTest, HiveChangedOnDiskIsReadAgainBeforeTheNextCall) {
    const HKEY key = Create(u"Software\\Watched");
    ASSERT_EQ(SetText(key, u"v", u"ours"), ERROR_SUCCESS);
    const std::string header =
        "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Watched]\n";
    // Another program replaces the file, as our writers do...
    dir_.Write("other.reg", header + "\"v\"=\"replaced\"\n");
    fs::rename(dir_.path() / "other.reg", UserHive());
    EXPECT_EQ(Query(key, u"v"), Text(u"replaced"));
    // ...or writes into it.
    std::ofstream(UserHive(), std::ios::binary | std::ios::trunc)
        << header << "\"v\"=\"written in place\"\n";
    EXPECT_EQ(Query(key, u"v"), Text(u"written in place"));
    fs::remove(UserHive());
    EXPECT_EQ(Query(key, u"v"), std::nullopt);
    RegCloseKey(key);
}

TEST_F(RegistryTest, HiveChangedByAnotherProcessIsSeenByTheNextCall) {
    const HKEY key = Create(u"Software\\Shared");
    ASSERT_EQ(SetText(key, u"Mine", u"ours"), ERROR_SUCCESS);
    EXPECT_EQ(Query(key, u"Mine"), Text(u"ours"));
    ASSERT_EQ(RunJob("write"), 0);  // Mine = theirs, in a process of its own
    EXPECT_EQ(Query(key, u"Mine"), Text(u"theirs"));
    RegCloseKey(key);
}

// Inside an operation a hive is checked once: the operation goes on with the
// hive as it found it, a write in it still keeps what another process
// stored, and the next operation sees the change.
TEST_F(RegistryTest, HiveChangedByAnotherProcessIsSeenByTheNextOperation) {
    const HKEY key = Create(u"Software\\Shared");
    ASSERT_EQ(SetText(key, u"Mine", u"ours"), ERROR_SUCCESS);
    {
        const OperationScope operation;
        EXPECT_EQ(Query(key, u"Mine"), Text(u"ours"));
        ASSERT_EQ(RunJob("write"), 0);
        EXPECT_EQ(Query(key, u"Mine"), Text(u"ours"));
        ASSERT_EQ(SetText(key, u"Own", u"x"), ERROR_SUCCESS);
        EXPECT_EQ(Query(key, u"Mine"), Text(u"theirs"));  // read again under the lock
    }
    ASSERT_EQ(SetText(key, u"Mine", u"ours again"), ERROR_SUCCESS);
    {
        const OperationScope operation;
        EXPECT_EQ(Query(key, u"Mine"), Text(u"ours again"));
        ASSERT_EQ(RunJob("write"), 0);
    }
    {
        const OperationScope operation;
        EXPECT_EQ(Query(key, u"Mine"), Text(u"theirs"));
        EXPECT_EQ(Query(key, u"Own"), Text(u"x"));
    }
    RegCloseKey(key);
}

// Handles keep where their keys are in the tree; writers that make and
// delete keys move them, while readers in operations of their own go on.
TEST_F(RegistryTest, HandlesReadWhileOtherThreadsChangeTheTree) {
    constexpr int kKeys = 8;
    const HKEY parent = Create(u"Software\\Busy");
    std::vector<HKEY> keys;
    for (int i = 0; i < kKeys; ++i) {
        const std::u16string name = u"k" + Utf8ToUtf16(std::to_string(i));
        keys.push_back(Create(name.c_str(), parent));
        ASSERT_EQ(SetText(keys.back(), u"v", name), ERROR_SUCCESS);
    }
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int n = 0; n < 30; ++n) {
            // Names that sort before the others, so that every key moves.
            const std::u16string name = u"a" + Utf8ToUtf16(std::to_string(n));
            RegCloseKey(Create(name.c_str(), parent));
            EXPECT_EQ(SetText(keys[n % kKeys], u"n", name), ERROR_SUCCESS);
            if (n % 2 == 0) {
                EXPECT_EQ(RegDeleteKeyW(parent, name.c_str()), ERROR_SUCCESS);
            }
        }
        done = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            do {
                const OperationScope operation;
                for (int i = 0; i < kKeys; ++i) {
                    EXPECT_EQ(Query(keys[i], u"v"), Text(u"k" + Utf8ToUtf16(std::to_string(i))));
                }
                EXPECT_GE(SubkeyNames(parent).size(), static_cast<std::size_t>(kKeys));
            } while (!done);
        });
    }
    writer.join();
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(SubkeyNames(parent).size(), kKeys + 15u);
    for (HKEY key : keys) {
        RegCloseKey(key);
    }
    RegCloseKey(parent);
}

TEST_F(RegistryTest, UnparsableHiveIsReportedReadsEmptyAndIsNeverWritten) {
    const struct {
        std::string text;
        std::string problem;
    } cases[] = {
        {"garbage\n", "line 1"},
        {"Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n", "line 3"},
        {"Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\A]\n\"v\"=\"\xFF\"\n",
         "line 4"},
    };
    for (const auto& c : cases) {
        dir_.Write("user.reg", c.text);
        ::testing::internal::CaptureStderr();
        HKEY key{};
        EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"A", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, u"B", &key), ERROR_BADDB);
        EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"A"), ERROR_FILE_NOT_FOUND);
        const std::string report = ::testing::internal::GetCapturedStderr();
        EXPECT_THAT(report, ::testing::HasSubstr(UserHive().string() + ": " + c.problem));
        EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;  // once
        EXPECT_EQ(ReadFile(UserHive()), c.text);
    }
    // The other hive is not affected.
    RegCloseKey(Create(u"SOFTWARE\\Fine", HKEY_LOCAL_MACHINE));
    EXPECT_TRUE(fs::exists(MachineHive()));
}

TEST_F(RegistryTest, HivesLiveInTheSettingFolderElseInTheUserDataFolder) {
    RegCloseKey(Create(u"Software\\U"));
    RegCloseKey(Create(u"SOFTWARE\\M", HKEY_LOCAL_MACHINE));
    EXPECT_THAT(ReadFile(UserHive()), ::testing::HasSubstr("[HKEY_CURRENT_USER\\Software\\U]"));
    EXPECT_THAT(ReadFile(MachineHive()), ::testing::HasSubstr("[HKEY_LOCAL_MACHINE\\SOFTWARE\\M]"));

    testing_support::TempDir data;
    testing_support::ScopedEnv noSetting("UNINST_REGISTRY_DIR", nullptr);
    testing_support::ScopedEnv dataHome("XDG_DATA_HOME", (data.path() / "share").c_str());
    RegCloseKey(Create(u"Software\\Elsewhere"));
    const fs::path hive = data.path() / "share" / "quillmere" / "registry" / "user.reg";
    EXPECT_THAT(ReadFile(hive), ::testing::HasSubstr("[HKEY_CURRENT_USER\\Software\\Elsewhere]"));
    EXPECT_EQ(fs::status(hive).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(hive.parent_path()).permissions(), fs::perms::owner_all);
}

// Whoever may open a lock file may hold it and stop every writer, so other
// users may not, also beside the machine hive that everyone reads.
TEST_F(RegistryTest, LockFilesAreClosedToOtherUsers) {
    RegCloseKey(Create(u"SOFTWARE\\M", HKEY_LOCAL_MACHINE));
    RegCloseKey(Create(u"Software\\U"));
    EXPECT_EQ(fs::status(MachineHive()).permissions() & fs::perms::others_read,
              fs::perms::others_read);
    EXPECT_EQ(fs::status(dir_.path() / "machine.reg.lock").permissions() & fs::perms::others_all,
              fs::perms::none);
    EXPECT_EQ(fs::status(dir_.path() / "user.reg.lock").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
}

// Root that writes the hive of a user (a run with that user's settings) leaves
// the folders, the hive and its lock file to the user, who goes on writing it.
TEST_F(RegistryTest, HiveThatRootMadeForAUserStaysTheUsers) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root writes the hive of another user";
    }
    if (std::system("setpriv --reuid=65534 --regid=65534 --clear-groups true") != 0) {
        GTEST_SKIP() << "setpriv cannot run a process as nobody here";
    }
    const fs::path home = dir_.path() / "home";
    fs::create_directory(home);
    ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_exec);
    testing_support::ScopedEnv noSetting("UNINST_REGISTRY_DIR", nullptr);
    testing_support::ScopedEnv dataHome("XDG_DATA_HOME", (home / "share").c_str());

    const HKEY key = Create(u"Software\\Shared");
    ASSERT_EQ(SetText(key, u"Root", u"made"), ERROR_SUCCESS);
    const fs::path folder = home / "share" / "quillmere" / "registry";
    for (const fs::path& made :
         {home / "share", folder, folder / "user.reg", folder / "user.reg.lock"}) {
        struct stat st {};
        ASSERT_EQ(stat(made.c_str(), &st), 0) << made;
        EXPECT_EQ(st.st_uid, 65534u) << made;
    }

    const fs::path program = dir_.path() / "child";
    fs::copy_file(ThisProgram(), program);
    fs::permissions(program,
                    fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const std::string command =
        "UNINST_REGISTRY_CHILD=write "
        "setpriv --reuid=65534 --regid=65534 --clear-groups " +
        Quoted(program);
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    char line[256] = "";
    const bool said = std::fgets(line, sizeof line, child) != nullptr;
    EXPECT_EQ(pclose(child), 0);
    EXPECT_TRUE(said);
    EXPECT_STREQ(line, "create=0 set=0\n");
    EXPECT_EQ(Query(key, u"Mine"), Text(u"theirs"));
    EXPECT_EQ(Query(key, u"Root"), Text(u"made"));
    RegCloseKey(key);
}

TEST_F(RegistryTest, HardwareKeyComesFromProcCpuinfoAndCannotBeWritten) {
    const std::string cpuinfo = ReadFile("/proc/cpuinfo");
    const std::size_t at = cpuinfo.find("model name");
    if (at == std::string::npos) {
        GTEST_SKIP() << "/proc/cpuinfo names no processor model here";
    }
    const std::size_t start = cpuinfo.find(": ", at) + 2;
    const std::string modelName = cpuinfo.substr(start, cpuinfo.find('\n', start) - start);

    HKEY cpu{};
    ASSERT_EQ(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0,
                      KEY_READ, &cpu),
        ERROR_SUCCESS);
    EXPECT_EQ(Query(cpu, u"ProcessorNameString"), Text(Utf8ToUtf16(modelName)));
    HKEY central{};
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"hardware\\description\\system\\centralprocessor",
                            0, KEY_READ, &central),
              ERROR_SUCCESS);
    std::uint32_t processors = 0;
    ASSERT_EQ(RegQueryInfoKeyW(central, &processors, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    std::size_t blocks = 0;
    for (std::size_t i = 0; (i = cpuinfo.find("processor\t", i)) != std::string::npos; ++i) {
        blocks += i == 0 || cpuinfo[i - 1] == '\n';
    }
    EXPECT_EQ(processors, blocks);

    HKEY key{};
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"HARDWARE", 0, KEY_WRITE, &key),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, u"HARDWARE\\New", &key), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(central, u"0"), ERROR_ACCESS_DENIED);
    ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION", &key), ERROR_SUCCESS);
    EXPECT_EQ(SetText(key, u"v", u"x"), ERROR_ACCESS_DENIED);
    std::string message;
    EXPECT_EQ(RegImportText("Windows Registry Editor Version 5.00\n\n"
                            "[HKEY_CURRENT_USER\\Software\\Fine]\n\n"
                            "[HKEY_LOCAL_MACHINE\\HARDWARE\\Mine]\n",
                            message),
              ERROR_ACCESS_DENIED);
    EXPECT_THAT(message, ::testing::HasSubstr("line 5"));
    EXPECT_FALSE(fs::exists(UserHive()));  // checked before anything was written

    // What the machine hive file holds of HARDWARE is never read or written.
    dir_.Write("machine.reg",
               "Windows Registry Editor Version 5.00\n\n"
               "[HKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0]\n"
               "\"ProcessorNameString\"=\"planted\"\n");
    EXPECT_EQ(Query(cpu, u"ProcessorNameString"), Text(Utf8ToUtf16(modelName)));
    RegCloseKey(Create(u"SOFTWARE\\Other", HKEY_LOCAL_MACHINE));
    EXPECT_THAT(ReadFile(MachineHive()), ::testing::Not(::testing::HasSubstr("HARDWARE")));
    for (HKEY open : {cpu, central, key}) {
        RegCloseKey(open);
    }
}

// The hardware key is all the machine's own, so reading it needs nothing of
// the machine hive file: a broken file is not even looked at for it.
TEST_F(RegistryTest, HardwareKeyReadsTheSameWhateverTheMachineHiveFileHolds) {
    constexpr const char16_t* kCpu = u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
    // ProcessorNameString through a new handle, and the whole key exported.
    const auto read = [](HKEY from, const char16_t* path) {
        HKEY key{};
        std::pair<std::optional<std::vector<std::uint8_t>>, std::string> seen;
        if (RegOpenKeyExW(from, path, 0, KEY_READ, &key) == ERROR_SUCCESS) {
            seen.first = Query(key, u"ProcessorNameString");
            EXPECT_EQ(RegExportKey(key, seen.second), ERROR_SUCCESS);
            RegCloseKey(key);
        }
        return seen;
    };
    HKEY hardware{};
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"hardware", 0, KEY_READ, &hardware),
              ERROR_SUCCESS);
    HKEY root{};
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"", 0, KEY_READ, &root), ERROR_SUCCESS);
    const auto expected = read(HKEY_LOCAL_MACHINE, kCpu);
    ASSERT_THAT(expected.second, ::testing::HasSubstr("\\CentralProcessor\\0]"));
    EXPECT_FALSE(fs::exists(MachineHive()));
    const auto readsAsExpected = [&] {
        EXPECT_EQ(read(HKEY_LOCAL_MACHINE, kCpu), expected);
        EXPECT_EQ(read(root, kCpu), expected);
        EXPECT_EQ(read(hardware, u"Description\\System\\CentralProcessor\\0"), expected);
    };

    for (const char* broken : {"garbage\n", "Windows Registry Editor Version 5.00\n\n[HKEY_"}) {
        dir_.Write("machine.reg", broken);
        ::testing::internal::CaptureStderr();
        readsAsExpected();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        // A key of the file's own finds it broken, and the hardware key stays.
        ::testing::internal::CaptureStderr();
        HKEY key{};
        EXPECT_EQ(RegOpenKeyExW(root, u"SOFTWARE", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
        EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                    ::testing::HasSubstr(MachineHive().string() + ": line "));
        readsAsExpected();
        EXPECT_EQ(ReadFile(MachineHive()), broken);
    }

    // A hive written afterwards, by threads while others read the hardware
    // key through the same handles, reads back as written.
    fs::remove(MachineHive());
    const HKEY software = Create(u"SOFTWARE\\Written", HKEY_LOCAL_MACHINE);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int n = 0; n < 20; ++n) {
            EXPECT_EQ(SetText(software, u"v", Utf8ToUtf16(std::to_string(n))), ERROR_SUCCESS);
        }
        done = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            do {
                readsAsExpected();
            } while (!done);
        });
    }
    writer.join();
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(Query(software, u"v"), Text(u"19"));
    EXPECT_EQ(ReadFile(MachineHive()), "Windows Registry Editor Version 5.00\n\n"
                                       "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n"
                                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Written]\n"
                                       "\"v\"=\"19\"\n\n");
    readsAsExpected();
    for (HKEY open : {hardware, root, software}) {
        RegCloseKey(open);
    }
}

// The sections of an export, without its header.
std::string Sections(const std::string& text) {
    return text.substr(std::min(text.find("\n\n") + 2, text.size()));
}

// The first processor's key comes from its record alone: it says what the
// whole /proc/cpuinfo says of it, and handles, listings and exports through
// either tree agree.
TEST_F(RegistryTest, TheFirstProcessorsKeyAgreesWithTheWholeFileAndTheOtherKeys) {
    const auto processors = registry::ParseCpuInfo(sysfs::ProcessorInfo());
    if (processors.empty()) {
        GTEST_SKIP() << "/proc/cpuinfo names no processor here";
    }
    HKEY central{};
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor",
                            0, KEY_READ, &central),
              ERROR_SUCCESS);
    HKEY first{};
    ASSERT_EQ(RegOpenKeyExW(central, u"0", 0, KEY_READ, &first), ERROR_SUCCESS);
    const auto text = [](const std::optional<std::string>& value) {
        return value ? std::optional(Text(Utf8ToUtf16(*value))) : std::nullopt;
    };
    std::vector<std::u16string> names;
    for (const auto& [name, present] :
         {std::pair{u"ProcessorNameString", processors[0].modelName.has_value()},
          std::pair{u"VendorIdentifier", processors[0].vendorId.has_value()},
          std::pair{u"~MHz", processors[0].mhz.has_value()}}) {
        if (present) {
            names.emplace_back(name);
        }
    }
    const auto checkFirst = [&] {
        EXPECT_EQ(Query(first, u"ProcessorNameString"), text(processors[0].modelName));
        EXPECT_EQ(Query(first, u"VendorIdentifier"), text(processors[0].vendorId));
        EXPECT_EQ(ValueNames(first), names);
    };
    checkFirst();
    std::vector<std::u16string> numbers;
    for (std::size_t n = 0; n < processors.size(); ++n) {
        numbers.push_back(Utf8ToUtf16(std::to_string(n)));
    }
    std::sort(numbers.begin(), numbers.end());  // keys are listed by name
    EXPECT_EQ(SubkeyNames(central), numbers);
    checkFirst();

    // Each export holds the smaller ones whole; the machine's holds its own keys too.
    std::string ofFirst, ofCentral, ofMachine;
    ASSERT_EQ(RegExportKey(first, ofFirst), ERROR_SUCCESS);
    ASSERT_EQ(RegExportKey(central, ofCentral), ERROR_SUCCESS);
    RegCloseKey(Create(u"SOFTWARE\\Other", HKEY_LOCAL_MACHINE));
    ASSERT_EQ(RegExportKey(HKEY_LOCAL_MACHINE, ofMachine), ERROR_SUCCESS);
    EXPECT_THAT(Sections(ofFirst), ::testing::StartsWith(
                                       "[HKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System\\"
                                       "CentralProcessor\\0]\n"));
    EXPECT_THAT(ofCentral, ::testing::HasSubstr(Sections(ofFirst)));
    EXPECT_THAT(ofCentral, ::testing::HasSubstr("CentralProcessor\\" +
                                                std::to_string(processors.size() - 1) + "]\n"));
    EXPECT_THAT(ofMachine, ::testing::HasSubstr(Sections(ofCentral)));
    EXPECT_THAT(ofMachine, ::testing::HasSubstr("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n"));
    EXPECT_THAT(ReadFile(MachineHive()), ::testing::Not(::testing::HasSubstr("HARDWARE")));
    RegCloseKey(first);
    RegCloseKey(central);
}

TEST_F(RegistryTest, ImportRefusesRootsWithoutAHiveAndFaultyText) {
    std::string message;
    EXPECT_EQ(RegImportText("Windows Registry Editor Version 5.00\n\n[HKEY_USERS\\S-1]\n", message),
              ERROR_ACCESS_DENIED);
    EXPECT_THAT(message, ::testing::HasSubstr("line 3: HKEY_USERS"));
    EXPECT_EQ(RegImportText("Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\A]\n"
                            "\"v\"=dword:xyz\n",
                            message),
              ERROR_INVALID_DATA);
    EXPECT_THAT(message, ::testing::HasSubstr("line 4: \"v\": "));
    // A name with NUL could be listed but never opened or removed by name.
    using namespace std::string_literals;
    for (const std::string& named :
         {"[HKEY_CURRENT_USER\\A\0B]\n"s, "[HKEY_CURRENT_USER\\A]\n\"v\0w\"=\"x\"\n"s}) {
        EXPECT_EQ(RegImportText("Windows Registry Editor Version 5.00\n\n" + named, message),
                  ERROR_INVALID_DATA);
    }
    EXPECT_TRUE(fs::is_empty(dir_.path()));

    // "[-key]" and "name"=- take away what an earlier import made.
    ASSERT_EQ(RegImportText("Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\A\\B]\n"
                            "[HKEY_CURRENT_USER\\C]\n\"v\"=\"1\"\n\"w\"=\"2\"\n",
                            message),
              ERROR_SUCCESS);
    ASSERT_EQ(RegImportText("Windows Registry Editor Version 5.00\n\n[-HKEY_CURRENT_USER\\A]\n"
                            "[HKEY_CURRENT_USER\\C]\n\"v\"=-\n",
                            message),
              ERROR_SUCCESS);
    EXPECT_EQ(SubkeyNames(HKEY_CURRENT_USER), std::vector<std::u16string>{u"C"});
    HKEY c{};
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"C", 0, KEY_READ, &c), ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(c), std::vector<std::u16string>{u"w"});
    RegCloseKey(c);
}

// A writer killed between making its temporary file and the rename leaves
// the file behind; the next writer of that hive takes it away.
TEST_F(RegistryTest, NextWriterRemovesWhatAKilledWriterLeftOfItsHive) {
    const HKEY key = Create(u"Software\\Kept");
    ASSERT_EQ(SetText(key, u"v", u"before"), ERROR_SUCCESS);
    const std::string before = ReadFile(UserHive());
    const int status = RunJob("limit:8192:set");
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    const auto left = TemporaryFiles(dir_.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with(".user.reg.")) << left[0];
    EXPECT_EQ(ReadFile(UserHive()), before);

    // Names that only look alike, and the other hive's, stay.
    const std::vector<std::string> others = {".machine.reg.AbCd12", ".user.reg.AbC12",
                                             ".user.reg.AbCd12.x", ".user.reg.Ab-d12"};
    for (const auto& name : others) {
        dir_.Write(name, "x");
    }
    ASSERT_EQ(SetText(key, u"v", u"after"), ERROR_SUCCESS);
    auto expected = others;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(TemporaryFiles(dir_.path()), expected);
    EXPECT_EQ(Query(key, u"v"), Text(u"after"));
    RegCloseKey(key);
}

// The second hive's write fails for want of space (the file size limit):
// the first hive, written already, must not be replaced either.
TEST_F(RegistryTest, ImportIntoBothHivesThatCannotWriteTheSecondChangesNeither) {
    RegCloseKey(Create(u"SOFTWARE\\Small", HKEY_LOCAL_MACHINE));
    RegCloseKey(Create(u"Software\\Other"));
    const std::string machine = ReadFile(MachineHive());
    const std::string user = ReadFile(UserHive());
    const int status = RunJob("limit:16384:import");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == ERROR_WRITE_FAULT) << status;
    EXPECT_EQ(ReadFile(MachineHive()), machine);
    EXPECT_EQ(ReadFile(UserHive()), user);
    EXPECT_EQ(TemporaryFiles(dir_.path()), std::vector<std::string>{});
}

TEST_F(RegistryTest, ThreadsWritingOneKeyLoseNothing) {
    constexpr int kThreads = 4;
    constexpr int kValues = 12;
    const HKEY key = Create(u"Software\\Threads");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([key, t] {
            for (int i = 0; i < kValues; ++i) {
                const std::u16string name = Utf8ToUtf16(std::to_string(t * kValues + i));
                EXPECT_EQ(SetText(key, name.c_str(), name), ERROR_SUCCESS);
                if (i % 2 == 1) {
                    EXPECT_EQ(RegDeleteValueW(key, name.c_str()), ERROR_SUCCESS);
                }
                EXPECT_FALSE(ValueNames(key).empty());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::uint32_t values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, &values, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(values, kThreads * kValues / 2u);
    for (int n = 0; n < kThreads * kValues; n += 2) {
        const std::u16string name = Utf8ToUtf16(std::to_string(n));
        EXPECT_EQ(Query(key, name.c_str()), Text(name));
    }
    RegCloseKey(key);
}

TEST_F(RegistryTest, TwoProcessesDeletingValuesOfOneHiveLoseNothing) {
    constexpr int kValues = 80;
    const HKEY key = Create(u"Software\\Race");
    for (int i = 0; i < kValues; ++i) {
        ASSERT_EQ(SetText(key, Utf8ToUtf16("v" + std::to_string(i)).c_str(), u"x"), ERROR_SUCCESS);
    }
    ASSERT_EQ(SetText(key, u"kept", u"x"), ERROR_SUCCESS);
    const auto start = [&](int first) {
        const std::string command = "UNINST_REGISTRY_CHILD=delete:" + std::to_string(first) + ":" +
                                    std::to_string(kValues) + " " + Quoted(ThisProgram());
        return popen(command.c_str(), "r");
    };
    FILE* even = start(0);
    FILE* odd = start(1);
    ASSERT_NE(even, nullptr);
    ASSERT_NE(odd, nullptr);
    for (FILE* child : {even, odd}) {
        char line[256] = "";
        const bool said = std::fgets(line, sizeof line, child) != nullptr;
        const int status = pclose(child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << line;
        EXPECT_FALSE(said) << line;
    }
    EXPECT_EQ(ValueNames(key), std::vector<std::u16string>{u"kept"});
    EXPECT_THAT(ReadFile(UserHive()), ::testing::Not(::testing::HasSubstr("\"v")));
    RegCloseKey(key);
}

TEST_F(RegistryTest, HiveTheProcessMayNotWriteStaysReadable) {
    RegCloseKey(Create(u"Software\\Locked\\Leaf"));
    const HKEY locked = Create(u"Software\\Locked");
    ASSERT_EQ(
        RegSetValueExW(locked, u"Text", REG_SZ, reinterpret_cast<const std::uint8_t*>("ok"), 3),
        ERROR_SUCCESS);
    RegCloseKey(locked);
    fs::remove(dir_.path() / "user.reg.lock");
    const std::string before = ReadFile(UserHive());

    std::string prefix;
    if (geteuid() == 0) {
        // Root may write anything: the child runs as nobody, from a copy of
        // this program that nobody can reach.
        if (std::system("setpriv --reuid=65534 --regid=65534 --clear-groups true") != 0) {
            GTEST_SKIP() << "setpriv cannot run a process as nobody here";
        }
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
        fs::permissions(UserHive(),
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
        prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    } else {
        fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
    }
    const fs::path program = dir_.path() / "child";
    fs::copy_file(ThisProgram(), program);
    fs::permissions(program,
                    fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const std::string command =
        "UNINST_REGISTRY_CHILD=locked UNINST_REGISTRY_DIR=" + Quoted(dir_.path()) + " " + prefix +
        Quoted(program);
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char line[256];
    while (std::fgets(line, sizeof line, child) != nullptr) {
        output += line;
    }
    EXPECT_EQ(pclose(child), 0);
    fs::permissions(dir_.path(), fs::perms::owner_all);
    EXPECT_EQ(output,
              "open-read=0\nread=ok\nopen-write=5\ncreate-existing=0\ndelete-value=5\n"
              "set-value=5\ncreate-new=5\ndelete-key=5\ndelete-missing=2\n");
    EXPECT_EQ(ReadFile(UserHive()), before);
    EXPECT_FALSE(fs::exists(dir_.path() / "user.reg.lock"));
}

}  // namespace
