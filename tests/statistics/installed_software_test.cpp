// The programs of the four Uninstall roots and their matching against the
// Regkey texts of the software categories.
#include "inventory/installed_software.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "inventory/key_file.h"
#include "platform/ascii.h"
#include "platform/codepage.h"
#include "platform/registry.h"
#include "tests/common/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Checks the path from registry hives to software reports: scanning the Uninstall roots, matching
// display names against Regkeys, and writing a category as JSON. Each Software test has a
// temporary directory of hive files that an environment variable names as the registry. A hive has
// to be written before the scan that should see it, and a scan has to come before the matching,
// which works on the programs the scanner holds. Category runs a refresh and a read in that order
// and returns the resulting map of names to versions.
const fs::path kFixtures = fs::path(UNINST_SOURCE_DIR) / "tests/fixtures/statistics";
// This is the shipped file itself, not a copy, so a change to its categories can change the maps
// expected below.
const fs::path kShippedKeyFile = fs::path(UNINST_SOURCE_DIR) / "resources/SystemInfoKeys.xml";

// Holds no root name; the tests that scan a single root put one and a backslash in front.
constexpr char16_t kUninstall[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

std::string Utf8(std::u16string_view text) {
    return platform::Utf16ToUtf8(text);
}

// Hives of the test's own, in place of this machine's.
class Software : public ::testing::Test {
  protected:
    // copy_file fails when the target exists, so call this once in a test and not after
    // UseMachineHive.
    void UseFixtureHives() {
        fs::copy_file(kFixtures / "machine.reg", registry_.path() / "machine.reg");
        fs::copy_file(kFixtures / "user.reg", registry_.path() / "user.reg");
    }
    // May be called again within a test to replace the hive. Sections follow the header and its
    // blank line, and an empty text leaves a hive without keys.
    void UseMachineHive(const std::string& sections) {
        registry_.Write("machine.reg", "Windows Registry Editor Version 5.00\r\n\r\n" + sections);
    }
    // Sorts a copy, so expectations don't depend on scan order. Duplicates stay, which the count
    // of 19 below relies on.
    std::vector<std::u16string> SortedDisplayNames() const {
        std::vector<std::u16string> names;
        for (const auto& program : scanner_.installedPrograms()) {
            names.push_back(program.displayName);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // The map that the reader of `category` leaves, after a refresh.
    SoftwareCategoryMap Category(std::string_view category,
                                 const fs::path& keyFile = kShippedKeyFile) {
        // Refreshing on each call lets a test change the hive between two calls and see the new
        // content.
        scanner_.RefreshInstalledPrograms();
        SoftwareResults results;
        Json::Value out;
        EXPECT_EQ(ReadSoftwareCategory(KeyFile(keyFile), scanner_, results, category, out), 1);
        // The index is dereferenced unchecked, so the category has to be a name that
        // SoftwareCategoryIndex knows.
        return results[*SoftwareCategoryIndex(category)];
    }

    // The order of these members matters: the variable takes its value from the directory's path,
    // and destruction in reverse restores the environment before the directory goes.
    TempDir registry_;
    ScopedEnv registryDir_{"UNINST_REGISTRY_DIR", registry_.path().c_str()};
    InstalledSoftwareScanner scanner_;
};

TEST(IsProgramKeyName, SkipsUpdatesHiddenKeysAndEmptyBraces) {
    for (const char16_t* name : {u"_Hidden", u"_", u"KB2533623", u"KB0", u"{}", u"{}Odd"}) {
        EXPECT_FALSE(IsProgramKeyName(name)) << Utf8(name);
    }
    // Near misses that count as programs: "KB" and "KBoard" have no digit after the prefix,
    // "kb123" and "Kb1" differ in case, and "{" lacks the closing brace.
    for (const char16_t* name : {u"KBoard", u"KB", u"kb123", u"Kb1", u"{23170F69-40C1-2701}", u"{",
                                 u"WinRAR archiver", u""}) {
        EXPECT_TRUE(IsProgramKeyName(name)) << Utf8(name);
    }
}

TEST_F(Software, ARootListsTheProgramsThatHaveADisplayName) {
    UseFixtureHives();
    EXPECT_EQ(scanner_.ScanUninstallRoot(std::u16string(u"HKEY_LOCAL_MACHINE\\") + kUninstall), 1);
    // Not the update, the hidden key, the one in empty braces, nor the one without a name.
    EXPECT_EQ(SortedDisplayNames(),
              (std::vector<std::u16string>{
                  u"360 安全卫士 beta", u"360安全卫士", u"7-Zip 9.20", u"Adobe AIR Édition",
                  u"Adobe Reader XI", u"Mozilla Firefox 30.0 (x86 zh-CN)", u"Portable Firefox",
                  u"WinRAR 5.01 (32-bit)", u"快压 KBoard edition", u"风行 funshion 3.0"}));
    const auto& programs = scanner_.installedPrograms();
    const auto sevenZip = std::find_if(programs.begin(), programs.end(), [](const auto& program) {
        return program.displayName == u"7-Zip 9.20";
    });
    // Stops the test here when the program is missing, as the lines below would dereference the
    // end iterator.
    ASSERT_NE(sevenZip, programs.end());
    EXPECT_EQ(sevenZip->keyName, u"{23170F69-40C1-2701-0920-000001000000}");
    EXPECT_EQ(sevenZip->displayVersion, u"9.20.00.0");
}

TEST_F(Software, OtherRootsAndMissingKeysGiveNothing) {
    UseFixtureHives();
    // A root has to be spelled in full, so HKLM finds nothing; nor do a hive name without a key, a
    // key that is absent, or the HKEY_USERS path.
    for (const std::u16string& root :
         {std::u16string(u"HKEY_USERS\\") + kUninstall, std::u16string(u"HKLM\\") + kUninstall,
          std::u16string(u"HKEY_LOCAL_MACHINE"),
          std::u16string(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Absent")}) {
        EXPECT_EQ(scanner_.ScanUninstallRoot(root), 0) << Utf8(root);
    }
    EXPECT_TRUE(scanner_.installedPrograms().empty());
}

TEST_F(Software, ARefreshScansTheFourRootsAfresh) {
    UseFixtureHives();
    scanner_.RefreshInstalledPrograms();
    const auto first = SortedDisplayNames();
    // Ten under the first root, seven under the second, one each under the third and fourth.
    EXPECT_EQ(first.size(), 19u);
    // The scanner keeps a program found under two roots twice; merging by name happens later, in
    // the map that matching fills.
    EXPECT_EQ(std::count(first.begin(), first.end(), u"Adobe Reader XI"), 2);
    // A refresh that appended would give 38 names here.
    scanner_.RefreshInstalledPrograms();
    EXPECT_EQ(SortedDisplayNames(), first);
}

// A refresh fills the records the last one made again; nothing of theirs may stay.
TEST_F(Software, ARefreshAfterAChangeKeepsNothingOfTheLastScan) {
    const std::string root =
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
    UseMachineHive(root + "Alpha Program Key]\r\n\"DisplayName\"=\"Alpha Program Suite\"\r\n" +
                   "\"DisplayVersion\"=\"10.20.30.40\"\r\n\r\n" + root +
                   "Beta]\r\n\"DisplayName\"=\"Beta Long Program Name\"\r\n\r\n" + root +
                   "Gamma]\r\n\"DisplayName\"=\"GAMMA\"\r\n\"DisplayVersion\"=\"3\"\r\n");
    scanner_.RefreshInstalledPrograms();
    ASSERT_EQ(scanner_.installedPrograms().size(), 3u);
    // Alpha loses its version and most of its name, Beta loses its name and so drops out, Gamma is
    // gone, and Delta moves into second place with a longer name. Text left from the first scan
    // would show in one of the checks below.
    UseMachineHive(root + "Alpha Program Key]\r\n\"DisplayName\"=\"Alpha\"\r\n\r\n" + root +
                   "Beta]\r\n\"DisplayVersion\"=\"2.0\"\r\n\r\n" + root +
                   "Delta]\r\n\"DisplayName\"=\"Delta Program With A Long Name\"\r\n" +
                   "\"DisplayVersion\"=\"4.0\"\r\n");
    scanner_.RefreshInstalledPrograms();
    const auto& programs = scanner_.installedPrograms();
    ASSERT_EQ(programs.size(), 2u);
    // The lowered names run parallel to the programs, index by index, so both lists must shrink
    // together.
    ASSERT_EQ(scanner_.loweredDisplayNames().size(), 2u);
    EXPECT_EQ(programs[0].keyName, u"Alpha Program Key");
    EXPECT_EQ(programs[0].displayName, u"Alpha");
    EXPECT_EQ(programs[0].displayVersion, u"");
    EXPECT_EQ(scanner_.loweredDisplayNames()[0], u"alpha");
    EXPECT_EQ(programs[1].keyName, u"Delta");
    EXPECT_EQ(programs[1].displayName, u"Delta Program With A Long Name");
    EXPECT_EQ(programs[1].displayVersion, u"4.0");
    EXPECT_EQ(scanner_.loweredDisplayNames()[1], u"delta program with a long name");
}
TEST_F(Software, RegkeysMatchDisplayNamesWithAsciiLettersFolded) {
    UseFixtureHives();
    scanner_.RefreshInstalledPrograms();
    struct Case {
        const char16_t* regkey;
        SoftwareCategoryMap expected;
    };
    const Case cases[] = {
        {u"winrar", {{u"WinRAR 5.01 (32-bit)", u"5.01.0"}}},
        // The trailing blank belongs to the Regkey: a name ending in Firefox does not match.
        {u"firefox ", {{u"Mozilla Firefox 30.0 (x86 zh-CN)", u"30.0"}}},
        {u"firefox",
         {{u"Mozilla Firefox 30.0 (x86 zh-CN)", u"30.0"}, {u"Portable Firefox", u"1.0"}}},
        {u"360安全卫士", {{u"360安全卫士", u"9.6.0.1001"}}},
        // Found under the first and the third root: the first stays.
        {u"adobe reader", {{u"Adobe Reader XI", u"1.0"}}},
        // Only ASCII letters fold: "É" is not "é".
        {u"adobe air édition", {}},
        // The caller folds the Regkey.
        {u"Winrar", {}},
    };
    for (const Case& c : cases) {
        SoftwareCategoryMap map;
        // Returns 1 even when no program matches, as in the two cases that expect an empty map.
        EXPECT_EQ(MatchInstalledPrograms(map, c.regkey, scanner_), 1);
        EXPECT_EQ(map, c.expected) << Utf8(c.regkey);
    }
    // An empty text occurs in every name, so an empty Regkey is refused with 0 and the map is left
    // as it was.
    SoftwareCategoryMap untouched = {{u"x", u"1"}};
    EXPECT_EQ(MatchInstalledPrograms(untouched, u"", scanner_), 0);
    EXPECT_EQ(untouched, (SoftwareCategoryMap{{u"x", u"1"}}));
}

TEST_F(Software, CategoriesOfTheShippedKeyFile) {
    UseFixtureHives();
    EXPECT_EQ(Category("Compression_Tools"),
              (SoftwareCategoryMap{{u"7-Zip 9.20", u"9.20.00.0"},
                                   {u"WinRAR 5.01 (32-bit)", u"5.01.0"},
                                   {u"快压 KBoard edition", u"2.0"}}));
    // Internet Explorer is listed from its own registry key, not from an Uninstall entry.
    EXPECT_EQ(Category("Browser_Software"),
              (SoftwareCategoryMap{{u"Internet Explorer", u"9.11.9600.17843"},
                                   {u"Mozilla Firefox 30.0 (x86 zh-CN)", u"30.0"}}));
    EXPECT_EQ(Category("Security_Software"),
              (SoftwareCategoryMap{{u"360安全卫士", u"9.6.0.1001"}}));
    // Matched by both "风行" and "funshion", listed once.
    EXPECT_EQ(Category("Media_Player"), (SoftwareCategoryMap{{u"风行 funshion 3.0", u"3.0.4"}}));
    EXPECT_EQ(Category("Office_Software"),
              (SoftwareCategoryMap{{u"Adobe AIR Édition", u"3.0"}, {u"Adobe Reader XI", u"1.0"}}));
    // The helper still expects a return of 1 here: a category without matches is no failure.
    EXPECT_TRUE(Category("Chat_Tools").empty());
}

TEST_F(Software, EntriesAreOrderedByUtf16CodeUnits) {
    UseFixtureHives();
    std::vector<std::u16string> names;
    // The names are taken in the map's own order and deliberately not sorted, since that order is
    // what is tested.
    for (const auto& entry : Category("Assisted_Tools")) {
        names.push_back(entry.first);
    }
    // Capitals, then small letters, then Chinese; U+1D54F (a surrogate pair
    // from 0xD835) before U+FF2D, the reverse of their code points.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"91助手", u"MaxDOS 8", u"PP助手 5", u"iTools 3",
                                                  u"豌豆荚 2.0", u"鲁大师", u"𝕏 驱动精灵",
                                                  u"Ｍ驱动人生"}));
}

TEST_F(Software, InternetExplorerAloneIsOneBrowser) {
    const std::string ie = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Internet Explorer]\r\n";
    UseMachineHive(ie + "\"Version\"=\"11.0.9600.17843\"\r\n");
    EXPECT_EQ(Category("Browser_Software"),
              (SoftwareCategoryMap{{u"Internet Explorer", u"11.0.9600.17843"}}));
    std::u16string version = u"unchanged";
    // No scanner is passed: the version comes from the registry itself. The marker text shows
    // whether the call wrote to its argument.
    EXPECT_EQ(ReadIeVersion(version), 1);
    EXPECT_EQ(version, u"11.0.9600.17843");

    // An empty version counts like a missing key: no browser entry is made.
    UseMachineHive(ie + "\"Version\"=\"\"\r\n");
    EXPECT_TRUE(Category("Browser_Software").empty());
    UseMachineHive("");
    EXPECT_TRUE(Category("Browser_Software").empty());
    version = u"unchanged";
    EXPECT_EQ(ReadIeVersion(version), 0);
    EXPECT_EQ(version, u"unchanged");
}

TEST_F(Software, TheResultIsAnArrayOfNamesAndVersionsInTheAnsiCodePage) {
    // The bytes expected below are those of code page 936, so the test sets a Chinese locale
    // rather than rely on the machine's.
    const ScopedEnv locale("LC_ALL", "zh_CN.UTF-8");
    // Starting from a string shows that the old value is replaced by an array, not added to.
    Json::Value out("before");
    // Given in the reverse of the expected order: the map puts "7" (0x37) before "快" (0x5FEB).
    WriteSoftwareResult(out, {{u"快压", u"2.0"}, {u"7-Zip", u""}});
    Json::Value expected(Json::arrayValue);
    expected[0]["Name"] = "7-Zip";
    expected[0]["Version"] = "";
    expected[1]["Name"] = "\xBF\xEC\xD1\xB9";  // 快压 in code page 936
    expected[1]["Version"] = "2.0";
    EXPECT_EQ(out, expected);
    // No entries give an empty array, not null.
    WriteSoftwareResult(out, {});
    EXPECT_EQ(out, Json::Value(Json::arrayValue));
}

TEST_F(Software, TheReaderTakesEveryChildOfItsCategory) {
    UseFixtureHives();
    TempDir keys;
    // Neither the root's name nor that of a child such as "thing" matters; the Regkey does.
    // "WINRAR" matches because the reader folds it before matching, and the child without a Regkey
    // is passed over. The second Compression_Tools element is not read, so 快压 is absent from the
    // expected map although the fixture hives list it.
    const auto file = keys.Write("keys.xml", R"(<?xml version="1.0" encoding="utf-8"?>
<other_root>
  <pt_software>
    <Compression_Tools>
      <thing Regkey="WINRAR"/>
      <item Name="no Regkey"/>
      <!-- a comment is no element -->
      <item Name="7z" Regkey="7-zip"/>
    </Compression_Tools>
    <Compression_Tools><item Regkey="快压"/></Compression_Tools>
  </pt_software>
</other_root>)");
    EXPECT_EQ(
        Category("Compression_Tools", file),
        (SoftwareCategoryMap{{u"7-Zip 9.20", u"9.20.00.0"}, {u"WinRAR 5.01 (32-bit)", u"5.01.0"}}));
}

TEST_F(Software, AMissingCategoryEmptiesItsMapAndLeavesTheOutput) {
    UseFixtureHives();
    TempDir keys;
    const auto file = keys.Write("keys.xml", "<r><pt_software><Chat_Tools/></pt_software></r>");
    SoftwareResults results;
    // Stands for the result of an earlier read, which must not pass for a current one once the
    // category is missing.
    results[*SoftwareCategoryIndex("Office_Software")] = {{u"stale", u"1"}};
    Json::Value out("untouched");
    EXPECT_EQ(ReadSoftwareCategory(KeyFile(file), scanner_, results, "Office_Software", out), 0);
    EXPECT_EQ(out, "untouched");
    EXPECT_TRUE(results[*SoftwareCategoryIndex("Office_Software")].empty());
    // An element that is present but empty is a success, unlike a missing one: the output becomes
    // an empty array. The scanner needs no refresh, as there is no Regkey to match.
    EXPECT_EQ(ReadSoftwareCategory(KeyFile(file), scanner_, results, "Chat_Tools", out), 1);
    EXPECT_EQ(out, Json::Value(Json::arrayValue));
}

// The plain answer of a category: each folded Regkey looked for in each
// folded display name on its own, in key file order, then in scan order.
SoftwareCategoryMap PlainCategory(const KeyFile& keys, const InstalledSoftwareScanner& scanner,
                                  std::string_view category) {
    SoftwareCategoryMap map;
    for (const auto& regkey :
         keys.SoftwareRegkeys(category).value_or(std::vector<std::u16string>{})) {
        const std::u16string folded = platform::ascii::Lowered(regkey);
        for (std::size_t i = 0; !folded.empty() && i < scanner.installedPrograms().size(); ++i) {
            if (scanner.loweredDisplayNames()[i].find(folded) != std::u16string::npos) {
                map.emplace(scanner.installedPrograms()[i].displayName,
                            scanner.installedPrograms()[i].displayVersion);
            }
        }
    }
    return map;
}

TEST_F(Software, MatchingAllCategoriesAtOnceGivesThePlainAnswers) {
    std::string sections;
    int number = 0;
    for (const char* program : {"Alpha",
                                "ALPHA",
                                "alpha",
                                "Alpha",
                                "Alphabet Soup",
                                "Beta Alpha",
                                "Gamma",
                                "Gam",
                                "ma",
                                "360安全卫士",
                                "360 安全卫士 beta",
                                "安全",
                                "𝕏 驱动精灵",
                                "Ｍ驱动人生",
                                "Adobe AIR Édition",
                                "adobe air édition",
                                "Mozilla Firefox",
                                "Portable Firefox 2",
                                "ababab",
                                "aab",
                                "x"}) {
        const std::string key = "P" + std::to_string(number);
        sections +=
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + key +
            "]\r\n\"DisplayName\"=\"" + program + "\"\r\n\"DisplayVersion\"=\"" +
            std::to_string(number) + "\"\r\n\r\n";
        ++number;
    }
    UseMachineHive(sections);
    TempDir folder;
    // Every category but one, with folding, overlaps, prefixes of one another,
    // texts beyond ASCII, empty and repeated texts.
    const auto file = folder.Write("keys.xml", R"(<?xml version="1.0" encoding="utf-8"?>
<r><pt_software>
  <Security_Software><i Regkey="360安全卫士"/><i Regkey="安全"/><i Regkey=""/></Security_Software>
  <Input_Method><i Regkey="ALPHA"/><i Regkey="alphabet"/></Input_Method>
  <Media_Player><i Regkey="gam"/><i Regkey="ma"/><i Regkey="gamma"/></Media_Player>
  <Download_Software><i Regkey="aab"/><i Regkey="abab"/><i Regkey="bab"/></Download_Software>
  <Chat_Tools><i Regkey=""/></Chat_Tools>
  <Music_Tools><i Regkey="𝕏"/><i Regkey="Ｍ驱动"/><i Regkey="驱动"/></Music_Tools>
  <Assisted_Tools><i Regkey="Adobe AIR Édition"/><i Regkey="adobe air é"/></Assisted_Tools>
  <Compression_Tools><i Regkey="firefox "/><i Regkey="FIREFOX"/></Compression_Tools>
  <Office_Software><i Regkey="a"/><i Regkey="a"/><i Regkey="alpha"/></Office_Software>
  <Browser_Software><i Regkey="x"/><i Regkey="beta alpha"/></Browser_Software>
</pt_software></r>)");
    scanner_.RefreshInstalledPrograms();
    const KeyFile keys(file);
    const SoftwareMatches matches(keys, scanner_);
    for (const auto category : kSoftwareCategoryMapOrder) {
        SoftwareResults results;
        Json::Value out;
        const int read = ReadSoftwareCategory(matches, results, category, out);
        EXPECT_EQ(read, category == "Other_Software" ? 0 : 1) << category;
        EXPECT_EQ(results[*SoftwareCategoryIndex(category)],
                  PlainCategory(keys, scanner_, category))
            << category;
    }
}

// Each program's key name, display name, version and folded name, in order.
std::vector<std::u16string> Listed(const InstalledSoftwareScanner& scanner) {
    std::vector<std::u16string> listed;
    for (std::size_t i = 0; i < scanner.installedPrograms().size(); ++i) {
        const auto& program = scanner.installedPrograms()[i];
        listed.insert(listed.end(), {program.keyName, program.displayName, program.displayVersion,
                                     scanner.loweredDisplayNames()[i]});
    }
    return listed;
}

TEST_F(Software, AScannerThatKeepsItsListWhileTheHivesStayListsAsAFreshOne) {
    const std::string uninstall =
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
    const std::string hive = uninstall + "Alpha]\r\n\"DisplayName\"=\"Alpha\"\r\n\r\n" + uninstall +
                             "Beta]\r\n\"DisplayName\"=\"Beta\"\r\n\"DisplayVersion\"=\"2\"\r\n";
    const auto programKey = [](const char16_t* name) {
        return std::u16string(kUninstall) + u"\\" + name;
    };
    TempDir other;
    const auto write = [&](platform::HKEY root, const char16_t* key, const char16_t* text) {
        platform::HKEY opened{};
        ASSERT_EQ(platform::RegCreateKeyW(root, key, &opened), platform::ERROR_SUCCESS);
        const auto* data = reinterpret_cast<const std::uint8_t*>(text);
        const auto size = static_cast<std::uint32_t>((std::u16string_view(text).size() + 1) * 2);
        ASSERT_EQ(platform::RegSetValueExW(opened, u"DisplayName", platform::REG_SZ, data, size),
                  platform::ERROR_SUCCESS);
        platform::RegCloseKey(opened);
    };
    const struct {
        const char* what;
        std::function<void()> change;
    } steps[] = {
        {"first scan", [&] { UseMachineHive(hive); }},
        {"nothing changed", [] {}},
        {"the file replaced by the same text", [&] { UseMachineHive(hive); }},
        {"a name written in this process",
         [&] { write(platform::HKEY_LOCAL_MACHINE, programKey(u"Alpha").c_str(), u"Alpha 2"); }},
        {"a program added to the user hive",
         [&] { write(platform::HKEY_CURRENT_USER, programKey(u"Gamma").c_str(), u"Gamma"); }},
        {"a program removed",
         [&] {
             ASSERT_EQ(
                 platform::RegDeleteKeyW(platform::HKEY_LOCAL_MACHINE, programKey(u"Beta").c_str()),
                 platform::ERROR_SUCCESS);
         }},
        {"one root scanned on its own",
         [&] { scanner_.ScanUninstallRoot(std::u16string(u"HKEY_CURRENT_USER\\") + kUninstall); }},
        {"the hives in another folder",
         [&] { setenv("UNINST_REGISTRY_DIR", other.path().c_str(), 1); }},
        {"back", [&] { setenv("UNINST_REGISTRY_DIR", registry_.path().c_str(), 1); }},
        {"a damaged machine hive", [&] { UseMachineHive("[HKEY_LOCAL_MACHINE\\\r\n"); }},
        {"no machine hive", [&] { fs::remove(registry_.path() / "machine.reg"); }},
    };
    for (const auto& step : steps) {
        step.change();
        scanner_.RefreshInstalledPrograms();
        InstalledSoftwareScanner fresh;
        fresh.RefreshInstalledPrograms();
        EXPECT_EQ(Listed(scanner_), Listed(fresh)) << step.what;
    }
}

}  // namespace
