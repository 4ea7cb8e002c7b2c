// uninst-reg, run as a program on hives in a temporary folder.
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/codepage.h"
#include "tests/common/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using testing_support::ReadFile;

struct ToolRun {
    int exitCode = -1;
    std::string output;  // stdout and stderr
};

// `arguments` are quoted by the caller where they need it.
ToolRun RunTool(const std::string& arguments) {
    const std::string command = std::string("'") + UNINST_REG_TOOL + "' " + arguments + " 2>&1";
    ToolRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        run.output.append(buffer, n);
    }
    const int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// UTF-16LE with a byte-order mark and CR LF line ends.
std::string AsRegeditWritesIt(const std::string& utf8) {
    std::string bytes = "\xFF\xFE";
    for (char16_t unit : platform::Utf8ToUtf16(utf8)) {
        if (unit == u'\n') {
            bytes += std::string("\r\0", 2);
        }
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

class RegTool : public ::testing::Test {
  protected:
    testing_support::TempDir dir_;
    testing_support::ScopedEnv setting_{"UNINST_REGISTRY_DIR", dir_.path().c_str()};
};

TEST_F(RegTool, ImportedFixtureExportsAndQueriesTheSame) {
    const std::string fixture = std::string(UNINST_REGISTRY_FIXTURES) + "/types.reg";
    const ToolRun imported = RunTool("import '" + fixture + "'");
    ASSERT_EQ(imported.exitCode, 0) << imported.output;
    EXPECT_EQ(imported.output, "");

    const fs::path exported = dir_.path() / "exported.reg";
    const ToolRun exporting =
        RunTool("export 'HKCU\\Software\\Quillmere Test' '" + exported.string() + "'");
    ASSERT_EQ(exporting.exitCode, 0) << exporting.output;
    EXPECT_EQ(ReadFile(exported), AsRegeditWritesIt(ReadFile(fixture)));
    EXPECT_EQ(RunTool("export --utf8 'HKEY_CURRENT_USER\\Software\\Quillmere Test'").output,
              ReadFile(fixture));

    // What export wrote imports as it is, here or into regedit.
    testing_support::TempDir other;
    testing_support::ScopedEnv otherHives("UNINST_REGISTRY_DIR", other.path().c_str());
    const ToolRun reimported = RunTool("import '" + exported.string() + "'");
    ASSERT_EQ(reimported.exitCode, 0) << reimported.output;
    EXPECT_EQ(RunTool("export --utf8 'HKCU\\Software\\Quillmere Test'").output, ReadFile(fixture));
    EXPECT_EQ(ReadFile(other.path() / "user.reg"), ReadFile(dir_.path() / "user.reg"));

    const ToolRun query = RunTool("query 'HKEY_CURRENT_USER\\Software\\Quillmere Test'");
    EXPECT_EQ(query.exitCode, 0);
    EXPECT_EQ(query.output,
              "\n"
              "HKEY_CURRENT_USER\\Software\\Quillmere Test\n"
              "    (Default)    REG_SZ    default text\n"
              "    Text    REG_SZ    C:\\Games\\Quillmere \"Demo\"\n"
              "    Dword    REG_DWORD    0x2a\n"
              "    Qword    REG_QWORD    0x123456789abcdef\n"
              "    Binary    REG_BINARY    "
              "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"
              "202122232425262728292A2B2C2D2E2F3031\n"
              "    Expandable    REG_EXPAND_SZ    %TEMP%\\x\n"
              "    Multi    REG_MULTI_SZ    a\\0bc\n"
              "    None    REG_NONE    \n"
              "    游戏名称    REG_SZ    演示游戏\n"
              "    Name [with] \"quotes\"    REG_SZ    ]\n"
              "\n"
              "HKEY_CURRENT_USER\\Software\\Quillmere Test\\Sub [1]\n"
              "HKEY_CURRENT_USER\\Software\\Quillmere Test\\中文键\n");
    EXPECT_EQ(RunTool("query 'HKCU\\Software\\Quillmere Test\\中文键' 数值").output,
              "\nHKEY_CURRENT_USER\\Software\\Quillmere Test\\中文键\n    数值    REG_DWORD    "
              "0xffffffff\n");
}

TEST_F(RegTool, FaultsEndWithAMessageAndChangeNothing) {
    const fs::path bad = dir_.Write(
        "bad.reg",
        "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\A]\n\"v\"=dword:\n");
    const ToolRun imported = RunTool("import '" + bad.string() + "'");
    EXPECT_EQ(imported.exitCode, 1);
    EXPECT_THAT(imported.output, ::testing::HasSubstr("bad.reg: line 4: "));
    EXPECT_FALSE(fs::exists(dir_.path() / "user.reg"));

    for (const char* arguments : {"query HKCU\\\\Missing", "query HKCU Missing",
                                  "export HKEY_NOWHERE", "import /nonexistent/file.reg"}) {
        const ToolRun run = RunTool(arguments);
        EXPECT_EQ(run.exitCode, 1) << arguments;
        EXPECT_FALSE(run.output.empty()) << arguments;
    }
    EXPECT_EQ(RunTool("").exitCode, 2);
    EXPECT_EQ(RunTool("import").exitCode, 2);
}

}  // namespace
