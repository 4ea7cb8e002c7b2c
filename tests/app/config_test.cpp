// Reading "installedFileList.txt" and writing the statistics files.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include "platform/codepage.h"
#include "platform/resources.h"
#include "tests/app/app_test_support.h"

namespace app_test {
namespace {

class Config : public GameTest {
  protected:
    std::string LowerInstallDir() const {
        std::string lowered = installDir().string();
        for (char& c : lowered) {
            c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        return lowered;
    }
};

TEST_F(Config, ReadsEveryValue) {
    WriteConfig(installDir(),
                GameConfig("[SkipDir]\ntotalnum=1\n0=Saves\n"
                           "[SkipFile]\ntotalnum=1\n0=Data/Config.INI\n"
                           "[shortcut]\ntotalnum=2\n0=演示游戏.desktop\n1=Editor.desktop\n"));
    const auto controller = MakeController();
    ASSERT_TRUE(controller->ConfigLoaded());
    EXPECT_EQ(theController, controller.get());
    const auto& config = controller->GetConfig();
    EXPECT_EQ(config.chsName, u"演示游戏");
    EXPECT_EQ(config.enName, u"DemoGame");
    EXPECT_EQ(config.gameId, "1001");
    EXPECT_EQ(config.gameVersion, "1.0.5");
    EXPECT_EQ(config.website, u"http://www.quillmere.invalid/demo");
    EXPECT_EQ(config.surveyUrl, "http://127.0.0.1:1/survey");
    EXPECT_EQ(config.surveyToken, "demo-token");
    EXPECT_EQ(config.skipDirs, std::vector<std::string>{LowerInstallDir() + "/saves"});
    EXPECT_EQ(config.skipFiles, std::vector<std::string>{LowerInstallDir() + "/data/config.ini"});
    EXPECT_EQ(config.shortcuts,
              (std::vector<std::u16string>{u"演示游戏.desktop", u"Editor.desktop"}));
}

struct NumberedCase {
    const char* name;
    const char* section;
    std::vector<std::string> expected;  // relative to the installation folder
};

class NumberedKeys : public Config, public testing::WithParamInterface<NumberedCase> {};

TEST_P(NumberedKeys, FollowTotalnumAndSkipMissingKeys) {
    WriteConfig(installDir(), GameConfig(GetParam().section));
    const auto controller = MakeController();
    ASSERT_TRUE(controller->ConfigLoaded());
    std::vector<std::string> expected;
    for (const auto& entry : GetParam().expected) {
        expected.push_back(LowerInstallDir() + "/" + entry);
    }
    EXPECT_EQ(controller->GetConfig().skipDirs, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Config, NumberedKeys,
    testing::Values(
        NumberedCase{
            "KeysZeroAndTwoOfThree", "[SkipDir]\ntotalnum=3\n2=two\n0=zero\n", {"zero", "two"}},
        NumberedCase{"LettersAreNoNumber", "[SkipDir]\ntotalnum=abc\n0=zero\n", {}},
        NumberedCase{"NegativeMeansNone", "[SkipDir]\ntotalnum=-2\n0=zero\n", {}},
        NumberedCase{
            "DigitsUpToTheFirstOther", "[SkipDir]\ntotalnum=2x\n0=a\n1=b\n2=c\n", {"a", "b"}},
        NumberedCase{"LeadingBlanksAndSign", "[SkipDir]\ntotalnum= +1\n0=a\n1=b\n", {"a"}},
        NumberedCase{"NoLeadingZerosInKeys", "[SkipDir]\ntotalnum=3\n00=a\n01=b\n2=c\n", {"c"}},
        NumberedCase{"EmptyValuesSkipped", "[SkipDir]\ntotalnum=2\n0=\n1=b\n", {"b"}},
        NumberedCase{"TrailingSeparatorKept", "[SkipDir]\ntotalnum=1\n0=Saves/\n", {"saves/"}},
        NumberedCase{"HugeTotalnumReadsOnlyPresentKeys",
                     "[SkipDir]\ntotalnum=99999999999\n7=seven\n0=zero\n",
                     {"zero", "seven"}},
        NumberedCase{
            "NamesWithoutRegardToCase", "[skipdir]\nTOTALNUM=1\n0=LowerMe\n", {"lowerme"}}),
    [](const testing::TestParamInfo<NumberedCase>& test) { return test.param.name; });

// What is on disk below the test's folder: folders, files, and links
// ("link>target", the target relative to the folder that holds the link).
struct SaveDirCase {
    const char* name;
    const char* section;
    std::vector<std::string> saveDirs;  // relative to the installation folder
    std::vector<std::string> onDisk;    // relative to the installation folder
    bool exist;                         // the player is asked
};

class SaveDirs : public Config, public testing::WithParamInterface<SaveDirCase> {
  protected:
    void Make(const std::string& entry) {
        namespace fs = std::filesystem;
        const auto link = entry.find('>');
        if (link != std::string::npos) {
            const fs::path at = installDir() / entry.substr(0, link);
            fs::create_directories(at.parent_path());
            fs::create_directory_symlink(entry.substr(link + 1), at);
            ASSERT_TRUE(fs::is_directory(at)) << entry;  // a link to a real folder
        } else if (entry.ends_with("/")) {
            fs::create_directories(installDir() / entry);
        } else {
            MakeFile(installDir() / entry);
        }
    }
};

// Names are read as [SkipDir]'s are, but only those that stay inside the
// installation folder count, and a save folder is there only as the
// removal would meet it.
TEST_P(SaveDirs, AreReadInsideTheFolderAndFoundAsTheRemovalMeetsThem) {
    const SaveDirCase& c = GetParam();
    WriteConfig(installDir(), GameConfig(c.section));
    MakeFile(dir_.path() / "outside/keep.txt");
    for (const auto& entry : c.onDisk) {
        ASSERT_NO_FATAL_FAILURE(Make(entry));
    }
    const auto controller = MakeController();
    ASSERT_TRUE(controller->ConfigLoaded());
    std::vector<std::string> expected;
    for (const auto& entry : c.saveDirs) {
        expected.push_back(LowerInstallDir() + "/" + entry);
    }
    EXPECT_EQ(controller->GetConfig().saveDirs, expected);
    EXPECT_EQ(controller->SaveFoldersExist(), c.exist);
}

INSTANTIATE_TEST_SUITE_P(
    Config, SaveDirs,
    testing::Values(
        SaveDirCase{"NoSection", "", {}, {"saves/slot1.sav"}, false},
        SaveDirCase{"TotalnumZero", "[SaveDir]\ntotalnum=0\n0=saves\n", {}, {"saves/"}, false},
        SaveDirCase{"OneThatExists",
                    "[SaveDir]\ntotalnum=1\n0=saves\n",
                    {"saves"},
                    {"saves/slot1.sav"},
                    true},
        SaveDirCase{"OnlyTheSecondExists",
                    "[SaveDir]\ntotalnum=2\n0=Saves\n1=Config/Profiles\n",
                    {"saves", "config/profiles"},
                    {"config/profiles/"},
                    true},
        SaveDirCase{"NoneExists", "[SaveDir]\ntotalnum=1\n0=saves\n", {"saves"}, {"data/"}, false},
        SaveDirCase{
            "InAnotherCaseOnDisk", "[SaveDir]\ntotalnum=1\n0=saves\n", {"saves"}, {"SAVES/"}, true},
        SaveDirCase{
            "AFileOfThatName", "[SaveDir]\ntotalnum=1\n0=saves\n", {"saves"}, {"saves"}, false},
        // The removal takes a link as a link: nothing behind it can be kept.
        SaveDirCase{"ALinkToAFolder",
                    "[SaveDir]\ntotalnum=1\n0=saves\n",
                    {"saves"},
                    {"saves>../outside"},
                    false},
        SaveDirCase{"BelowALink",
                    "[SaveDir]\ntotalnum=1\n0=up/outside\n",
                    {"up/outside"},
                    {"up>.."},
                    false},
        SaveDirCase{"NamesThatLeaveTheFolder",
                    "[SaveDir]\ntotalnum=8\n0=../outside\n1=/tmp\n2=saves/../..\n3=./saves\n"
                    "4=saves//old\n5=saves/\n6=..\n7=.\n",
                    {},
                    {"saves/old/"},
                    false},
        SaveDirCase{"UnsafeNamesBesideASafeOne",
                    "[SaveDir]\ntotalnum=3\n0=../outside\n1=saves\n2=/tmp\n",
                    {"saves"},
                    {"saves/"},
                    true}),
    [](const testing::TestParamInfo<SaveDirCase>& test) { return test.param.name; });

TEST_F(Config, TheTrashOnlyWhenUninstallSaysTrashIsOne) {
    const std::pair<const char*, bool> cases[] = {
        {"", false},
        {"[uninstall]\ntrash=1\n", true},
        {"[Uninstall]\nTRASH = \"1\"\n", true},
        {"[uninstall]\ntrash=0\n", false},
        {"[uninstall]\ntrash=yes\n", false},
        {"[uninstall]\ntrash=11\n", false},
        {"[uninstall]\ntrash=\n", false},
        {"[game]\ntrash=1\n", false},
    };
    for (const auto& [extra, trash] : cases) {
        WriteConfig(installDir(), GameConfig(extra));
        const auto controller = MakeController();
        ASSERT_TRUE(controller->ConfigLoaded()) << extra;
        EXPECT_EQ(controller->GetConfig().trash, trash) << extra;
    }
}

struct MissingCase {
    const char* name;
    const char* key;  // left out
    bool loads;
};

class MissingKeys : public Config, public testing::WithParamInterface<MissingCase> {};

TEST_P(MissingKeys, FailAsAWholeOnlyWhenRequired) {
    std::string text = GameConfig();
    const std::string key = std::string("\n") + GetParam().key + "=";
    const std::size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos);
    text.insert(at + 1, ";");  // a comment now
    WriteConfig(installDir(), text);
    const auto controller = MakeController();
    EXPECT_EQ(controller->ConfigLoaded(), GetParam().loads);
    EXPECT_EQ(controller->GetServerListPath().empty(), !GetParam().loads);
}

INSTANTIATE_TEST_SUITE_P(Config, MissingKeys,
                         testing::Values(MissingCase{"ChsName", "chsName", false},
                                         MissingCase{"EnName", "enName", false},
                                         MissingCase{"Gameid", "Gameid", false},
                                         MissingCase{"Gversion", "Gversion", true},
                                         MissingCase{"Website", "website", true},
                                         MissingCase{"SurveyToken", "surveytoken", false},
                                         MissingCase{"SurveyUrl", "surveyurl", false}),
                         [](const testing::TestParamInfo<MissingCase>& test) {
                             return test.param.name;
                         });

TEST_F(Config, ValuesReadBeforeAMissingKeyStay) {
    WriteConfig(installDir(), "[game]\nchsName=甲\nenName=B\nGameid=7\n[survey]\nsurveytoken=t\n");
    const auto controller = MakeController();
    EXPECT_FALSE(controller->ConfigLoaded());
    EXPECT_EQ(controller->GetConfig().gameId, "7");
    EXPECT_EQ(controller->GetConfig().surveyToken, "t");
}

TEST_F(Config, AMissingFileFails) {
    const auto controller = MakeController();
    EXPECT_FALSE(controller->ConfigLoaded());
    EXPECT_EQ(controller->GetConfigPath(), installDir() / "installedFileList.txt");
}

TEST_F(Config, Utf16WithByteOrderMark) {
    const std::u16string text =
        platform::Utf8ToUtf16(GameConfig("[SkipFile]\ntotalnum=1\n0=存档.dat\n"));
    std::string bytes = "\xFF\xFE";
    for (const char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    WriteConfig(installDir(), bytes);
    const auto controller = MakeController();
    ASSERT_TRUE(controller->ConfigLoaded());
    EXPECT_EQ(controller->GetConfig().chsName, u"演示游戏");
    EXPECT_EQ(controller->GetConfig().skipFiles,
              std::vector<std::string>{LowerInstallDir() + "/存档.dat"});
}

TEST_F(Config, AnsiCodePageFile) {
    ScopedEnv locale("LC_ALL", "zh_CN.GBK");
    const auto gbk = platform::EncodeFromUtf16(936, platform::Utf8ToUtf16(GameConfig()));
    ASSERT_TRUE(gbk.has_value());
    WriteConfig(installDir(), *gbk);
    const auto controller = MakeController();
    ASSERT_TRUE(controller->ConfigLoaded());
    EXPECT_EQ(controller->GetConfig().chsName, u"演示游戏");
}

TEST_F(Config, ValuesAreCutTo259Units) {
    const std::string longName(300, 'n');
    WriteConfig(installDir(), GameConfig("[shortcut]\ntotalnum=1\n0=" + longName + "\n"));
    const auto controller = MakeController();
    ASSERT_EQ(controller->GetConfig().shortcuts.size(), 1u);
    EXPECT_EQ(controller->GetConfig().shortcuts[0], std::u16string(259, u'n'));
}

TEST_F(Config, StatisticsFilesGoToAPrivateFolder) {
    const auto temp = OpenFolder(dir_, "temp");
    ScopedEnv tempVariable("TEMP", temp.c_str());
    // Links planted under the names the files would have in a shared folder.
    std::filesystem::create_symlink(dir_.path() / "victim", temp / "Serverlist.ini");
    WriteConfig(installDir(), GameConfig());
    std::filesystem::path folder;
    {
        UninstallController controller(UninstallOptions{.installDir = installDir().string()});
        const auto serverList = controller.GetServerListPath();
        folder = serverList.parent_path();
        EXPECT_EQ(folder.parent_path(), temp);
        EXPECT_EQ(serverList.filename(), "Serverlist.ini");
        struct stat status {};
        ASSERT_EQ(stat(folder.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0700u);
        ASSERT_EQ(stat(serverList.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        const auto shipped = platform::FindResource("STATISCNF", 105);
        ASSERT_TRUE(shipped.has_value());
        EXPECT_EQ(ReadFile(serverList),
                  std::string(reinterpret_cast<const char*>(shipped->data()), shipped->size()));
        EXPECT_TRUE(std::filesystem::exists(folder / "SystemInfoKeys.xml"));
    }
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "victim"));
}

// The id of a process that has ended.
pid_t EndedProcess() {
    pid_t pid = 0;
    char program[] = "true";
    char* argv[] = {program, nullptr};
    EXPECT_EQ(posix_spawnp(&pid, program, nullptr, nullptr, argv, environ), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
}

// A private folder as a run of the uninstaller leaves it, with the record of
// `owner` when there is one.
void MakePrivateFolder(const std::filesystem::path& folder, std::optional<pid_t> owner) {
    MakeFile(folder / "Serverlist.ini");
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    if (owner) {
        MakeFile(folder / "pid", std::to_string(*owner) + "\n");
    }
}

// Killed runs leave their folders; the next run removes those of this user
// whose process has gone, and nothing else.
TEST_F(Config, PrivateFoldersOfEndedRunsGoAtStart) {
    const auto temp = OpenFolder(dir_, "temp");
    const ScopedEnv tempVariable("TEMP", temp.c_str());
    const pid_t ended = EndedProcess();
    struct Case {
        const char* name;
        std::optional<pid_t> owner;
        bool otherUser;
        bool stays;
    };
    const bool root = geteuid() == 0;
    const std::vector<Case> cases = {
        {"uninst-Ended1", ended, false, false},
        {"uninst-Alive1", getpid(), false, true},
        {"uninst-NoRec1", std::nullopt, false, true},
        {"uninst-Ended", ended, false, true},  // not a name the uninstaller makes
        {"uninst-test-Ended1", ended, false, true},
        {"other-Ended1", ended, false, true},
        {"uninst-Other1", ended, true, true},
    };
    for (const auto& folder : cases) {
        if (!folder.otherUser || root) {
            MakePrivateFolder(temp / folder.name, folder.owner);
        }
        if (folder.otherUser && root) {
            GiveToUnprivilegedUser(temp / folder.name);
        }
    }
    // A link to a folder of an ended run is not followed.
    MakePrivateFolder(dir_.path() / "target", ended);
    std::filesystem::create_directory_symlink(dir_.path() / "target", temp / "uninst-Link01");

    WriteConfig(installDir(), GameConfig());
    const auto controller = MakeController();
    for (const auto& folder : cases) {
        if (!folder.otherUser || root) {
            EXPECT_EQ(std::filesystem::exists(temp / folder.name), folder.stays) << folder.name;
        }
    }
    EXPECT_TRUE(std::filesystem::is_symlink(temp / "uninst-Link01"));
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "target/Serverlist.ini"));
    const auto own = controller->GetServerListPath().parent_path();
    EXPECT_EQ(ReadFile(own / "pid"), std::to_string(getpid()) + "\n");
}

TEST_F(Config, ExtractResourceRefusesMissingPieces) {
    const auto target = dir_.path() / "out.bin";
    EXPECT_FALSE(UninstallController::ExtractResourceToFile(105, nullptr, target));
    EXPECT_FALSE(UninstallController::ExtractResourceToFile(999, "STATISCNF", target));
    EXPECT_FALSE(UninstallController::ExtractResourceToFile(105, "STATISCNF",
                                                            dir_.path() / "no/such/dir/x"));
    EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace app_test
