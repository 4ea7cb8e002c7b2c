// The dumps as the debugger and LLVM's minidump reader see them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/crash_dump/crash_run.h"

namespace {

using crash_test::CrashCase;
using crash_test::TempFolder;

constexpr const char* kLldb = "/usr/bin/lldb";
// Debian's llvm-14, which lldb depends on; the unversioned name comes only
// with the llvm package.
constexpr const char* kObj2Yaml = "/usr/bin/obj2yaml-14";
constexpr const char* kToolsMissing = "lldb and obj2yaml-14 are missing: tools/setup installs them";

// Lets `program` (the crashing program) crash in `folder` and gives its dump.
std::filesystem::path CrashAndDump(const CrashCase& crash, const TempFolder& folder,
                                   const std::filesystem::path& program = crash_test::Crasher()) {
    const auto run = crash_test::RunProgram({program, crash.mode, "1"}, folder.path());
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 128 + crash.signal);
    const auto entries = crash_test::FolderEntries(folder.path());
    if (entries.size() != 1) {
        ADD_FAILURE() << "no single dump: " << testing::PrintToString(entries);
        return {};
    }
    return folder.path() / entries[0];
}

// What lldb prints for `commands` on the dump, with the program given or
// (when `program` is empty) found by the path the dump names. Its standard
// error is left out: lldb 14 of Debian prints a harmless Python error there
// at start. `timeout` only keeps a hanging debugger from holding the test run.
std::string Lldb(const std::filesystem::path& dump, const std::vector<std::string>& commands,
                 const std::filesystem::path& program = crash_test::Crasher()) {
    // Well below the test's own time limit of 300 seconds.
    std::vector<std::string> command = {"/usr/bin/timeout", "-k", "10", "120", kLldb};
    command.insert(command.end(), {"--no-lldbinit", "--batch", "--core", dump.string()});
    if (!program.empty()) {
        command.push_back(program.string());
    }
    for (const std::string& c : commands) {
        command.insert(command.end(), {"-o", c});
    }
    return crash_test::RunProgram(command, dump.parent_path()).output;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The frames of the first backtrace in lldb's output: what follows the
// address in lines like "  * frame #0: 0x000055d0c0de1234 module`function(...) at ...".
std::vector<std::string> Frames(const std::string& output) {
    std::vector<std::string> frames;
    for (const std::string& line : Lines(output)) {
        const std::size_t start = line.find_first_not_of(" *");
        const std::size_t address = line.find(": 0x");
        const std::size_t text =
            address == std::string::npos ? address : line.find(' ', address + 2);
        if (start == std::string::npos || line.compare(start, 7, "frame #") != 0 ||
            text == std::string::npos) {
            if (!frames.empty()) {
                break;
            }
            continue;
        }
        frames.push_back(line.substr(text + 1));
    }
    return frames;
}

bool NamesFunction(const std::string& frame, const std::string& function) {
    return frame.rfind("crash_dump_crasher`", 0) == 0 &&
           frame.find("::" + function + "(") != std::string::npos;
}

bool ToolsPresent() {
    return access(kLldb, X_OK) == 0 && access(kObj2Yaml, X_OK) == 0;
}

// The number of threads in obj2yaml's listing of a dump.
std::size_t ThreadCount(const std::string& yaml) {
    std::size_t threads = 0;
    for (std::size_t at = 0; (at = yaml.find("- Thread Id:", at)) != std::string::npos; ++at) {
        ++threads;
    }
    return threads;
}

class CrashDumpInLldb : public testing::TestWithParam<CrashCase> {};

TEST_P(CrashDumpInLldb, BacktraceOfTheCrashingThreadNamesTheCrashingFunction) {
    ASSERT_TRUE(ToolsPresent()) << kToolsMissing;
    const CrashCase& crash = GetParam();
    TempFolder folder;
    const auto dump = CrashAndDump(crash, folder);
    ASSERT_FALSE(dump.empty());
    const std::string output = Lldb(dump, {"thread backtrace -c 40"});

    // The thread lldb stops in is the one that crashed, with its signal.
    const std::string stop =
        std::string("* thread #1, stop reason = signal SIG") + sigabbrev_np(crash.signal);
    EXPECT_NE(output.find(stop + "\n"), std::string::npos) << output;
    // The first frame in the program itself. Below it may lie the C
    // library's abort, the C++ runtime with our terminate handler, or a
    // sanitizer's run-time function in which the overflowing stack ran out.
    const auto frames = Frames(output);
    const auto first = std::find_if(frames.begin(), frames.end(), [](const std::string& f) {
        return f.starts_with("crash_dump_crasher`") &&
               !f.starts_with("crash_dump_crasher`platform::");
    });
    ASSERT_NE(first, frames.end()) << output;
    EXPECT_TRUE(NamesFunction(*first, crash.function)) << output;
}

INSTANTIATE_TEST_SUITE_P(Crashes, CrashDumpInLldb, testing::ValuesIn(crash_test::kCrashCases),
                         crash_test::CaseName);

// After a stack overflow the stack pointer lies below the stack, in the
// kernel's gap (main thread) or in the guard page of the thread library: the
// dump still holds the stack above it, so lldb walks the recursion's frames.
TEST(CrashDumpInLldb, StackOverflowKeepsTheFramesOfTheRecursion) {
    ASSERT_TRUE(ToolsPresent()) << kToolsMissing;
    for (const char* mode : {"recursion", "thread-recursion"}) {
        SCOPED_TRACE(mode);
        TempFolder folder;
        const auto dump = CrashAndDump({mode, SIGSEGV, "CrashByRecursion", 1}, folder);
        ASSERT_FALSE(dump.empty());
        const std::string output = Lldb(dump, {"thread backtrace -c 40"});
        const auto frames = Frames(output);
        const auto recursing = std::count_if(frames.begin(), frames.end(), [](const auto& frame) {
            return NamesFunction(frame, "CrashByRecursion");
        });
        EXPECT_GE(recursing, 30) << output;
    }
}

TEST(CrashDumpInLldb, ShowsTheThreadsThatDidNotCrash) {
    ASSERT_TRUE(ToolsPresent()) << kToolsMissing;
    TempFolder folder;
    const auto dump = CrashAndDump({"thread-null", SIGSEGV, "CrashOnSecondThread", 1}, folder);
    ASSERT_FALSE(dump.empty());
    // The main thread waits for the crashing one in join.
    const std::string output = Lldb(dump, {"thread backtrace -c 40 2"});
    const auto frames = Frames(output);
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const std::string& f) {
        return f.rfind("crash_dump_crasher`main(", 0) == 0;
    })) << output;
}

TEST(CrashDumpInLldb, ShowsTheCrashOfAThreadThatCrashedDuringTheDump) {
    ASSERT_TRUE(ToolsPresent()) << kToolsMissing;
    TempFolder folder;
    const auto dump = CrashAndDump({"crash-during-dump", SIGSEGV, "CrashOnMainThread", 1}, folder);
    ASSERT_FALSE(dump.empty());
    const auto frames = Frames(Lldb(dump, {"thread backtrace -c 40 2"}));
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(NamesFunction(frames[0], "CrashDuringDump")) << testing::PrintToString(frames);
}

// Game folders often have Chinese names: the module list carries the path
// as UTF-16, and lldb finds the program by it.
TEST(CrashDumpInLldb, FindsTheProgramInAFolderWithAChineseName) {
    ASSERT_TRUE(ToolsPresent()) << kToolsMissing;
    TempFolder install;
    const auto folder = install.path() / "游戏 文件夹";
    std::filesystem::create_directory(folder);
    const auto program = folder / "crash_dump_crasher";
    std::filesystem::copy_file(crash_test::Crasher(), program);
    TempFolder dumps;
    const auto dump = CrashAndDump(crash_test::kCrashCases[0], dumps, program);
    ASSERT_FALSE(dump.empty());
    const auto frames = Frames(Lldb(dump, {"thread backtrace -c 40"}, {}));
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(NamesFunction(frames[0], "CrashOnMainThread")) << testing::PrintToString(frames);
}

// The crash handler turns the process's dumpable flag off, after which
// /proc/self belongs to root: a user's process must still read its own map
// and threads there.
TEST(CrashDumpLayout, IsWholeForAProcessOfAnOrdinaryUser) {
    ASSERT_TRUE(ToolsPresent()) << kToolsMissing;
    TempFolder folder;
    TempFolder programFolder;
    auto command = crash_test::CrasherAsOrdinaryUser(programFolder);
    if (!command) {
        GTEST_SKIP() << "setpriv is needed to run the program as nobody";
    }
    if (geteuid() == 0) {
        ASSERT_EQ(chown(folder.path().c_str(), 65534, 65534), 0);
    }
    const std::string program = command->back();
    command->insert(command->end(), {"thread-null", "1"});
    const auto run = crash_test::RunProgram(*command, folder.path());
    EXPECT_EQ(run.exitCode, 128 + SIGSEGV);
    const auto entries = crash_test::FolderEntries(folder.path());
    ASSERT_EQ(entries.size(), 1u) << testing::PrintToString(entries);
    const auto yaml = crash_test::RunProgram({kObj2Yaml, entries[0]}, folder.path()).output;
    EXPECT_NE(yaml.find("- Type:            LinuxMaps\n"), std::string::npos);
    EXPECT_NE(yaml.find("Module Name:     '" + program + "'"), std::string::npos);
    EXPECT_EQ(ThreadCount(yaml), 2u) << "the crashing thread and the main thread";
}

// A process that has used up its descriptors still writes its dump, with the
// other thread and the modules, which need /proc.
TEST(CrashDumpLayout, IsWholeWhenNoDescriptorIsLeft) {
    ASSERT_TRUE(ToolsPresent()) << kToolsMissing;
    TempFolder folder;
    const auto dump = CrashAndDump({"no-descriptors", SIGSEGV, "CrashOnMainThread", 1}, folder);
    ASSERT_FALSE(dump.empty());
    const auto yaml = crash_test::RunProgram({kObj2Yaml, dump.string()}, folder.path()).output;
    EXPECT_NE(yaml.find("Module Name:     '" + crash_test::Crasher().string() + "'"),
              std::string::npos)
        << yaml;
    EXPECT_EQ(ThreadCount(yaml), 2u) << "the crashing thread and the waiting one";
}

// Beyond the threads the dump has room for, the others are still held.
TEST(CrashDumpLayout, HoldsEveryThreadAndRecordsAsManyAsItHasRoomFor) {
    ASSERT_TRUE(ToolsPresent()) << kToolsMissing;
    TempFolder folder;
    const auto run =
        crash_test::RunProgram({crash_test::Crasher(), "many-threads", "1"}, folder.path());
    EXPECT_EQ(run.exitCode, 128 + SIGSEGV);
    const auto entries = crash_test::FolderEntries(folder.path());
    ASSERT_EQ(entries.size(), 1u) << "a thread ran on: " << testing::PrintToString(entries);
    const auto yaml = crash_test::RunProgram({kObj2Yaml, entries[0]}, folder.path()).output;
    // 256 threads, the crashing one included; the thread sanitizer's own
    // thread blocks every signal and never answers.
    EXPECT_LE(ThreadCount(yaml), 256u);
    EXPECT_GE(ThreadCount(yaml), 255u);
}

TEST(CrashDumpLayout, HoldsTheStreamsThatDebuggersRead) {
    ASSERT_TRUE(ToolsPresent()) << kToolsMissing;
    TempFolder folder;
    const auto dump = CrashAndDump(crash_test::kCrashCases[0], folder);
    ASSERT_FALSE(dump.empty());
    const auto run = crash_test::RunProgram({kObj2Yaml, dump.string()}, folder.path());
    ASSERT_TRUE(run.exited);
    ASSERT_EQ(run.exitCode, 0) << "LLVM's reader rejects the dump";
    const std::string& yaml = run.output;
    for (const char* stream : {"SystemInfo", "MiscInfo", "ThreadList", "Exception", "MemoryList",
                               "ModuleList", "LinuxMaps"}) {
        EXPECT_NE(yaml.find(std::string("- Type:            ") + stream + "\n"), std::string::npos)
            << stream;
    }
    EXPECT_NE(yaml.find("Platform ID:     Linux\n"), std::string::npos);
    EXPECT_NE(yaml.find("Processor Arch:  AMD64\n"), std::string::npos);
    EXPECT_NE(yaml.find("Exception Code:  0xB\n"), std::string::npos) << "SIGSEGV";
    // The program itself, with its build id in a "BpEL" CodeView record.
    const std::string module = "Module Name:     '" + crash_test::Crasher().string() + "'\n";
    const std::size_t at = yaml.find(module);
    ASSERT_NE(at, std::string::npos) << yaml;
    const std::string record = "CodeView Record: 4C457042";
    const std::size_t line = yaml.find_first_not_of(' ', at + module.size());
    ASSERT_EQ(yaml.compare(line, record.size(), record), 0) << yaml.substr(at, 200);
    const std::size_t end = yaml.find('\n', line);
    const std::string buildId = yaml.substr(line + record.size(), end - line - record.size());
    EXPECT_EQ(buildId.size(), 40u) << "a 20-byte GNU build id: " << buildId;
    EXPECT_EQ(buildId.find_first_not_of("0123456789ABCDEF"), std::string::npos) << buildId;
}

// A dump that could not be written whole still reads: streams whose bytes
// did not reach the file are marked unused instead of pointing past its end.
TEST(CrashDumpLayout, CutShortByAFullDiskStillReads) {
    ASSERT_TRUE(ToolsPresent()) << kToolsMissing;
    TempFolder folder;
    const auto dump = CrashAndDump({"full-disk", SIGSEGV, "CrashOnMainThread", 1}, folder);
    ASSERT_FALSE(dump.empty());
    EXPECT_EQ(std::filesystem::file_size(dump), 200u);
    const auto run = crash_test::RunProgram({kObj2Yaml, dump.string()}, folder.path());
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 0) << "LLVM's reader rejects the dump";
    EXPECT_EQ(run.output.rfind("--- !minidump\n", 0), 0u) << run.output;
}

}  // namespace
