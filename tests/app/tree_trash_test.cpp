// The installation tree moved into the trash, and given back as a file
// manager's Restore gives it back.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "app/tree_removal.h"
#include "platform/hex.h"
#include "platform/trash.h"
#include "tests/app/app_test_support.h"
#include "tests/common/own_file_system.h"

namespace app_test {
namespace {

namespace fs = std::filesystem;

std::string Decoded(std::string_view text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            decoded += static_cast<char>(platform::HexDigitValue(text[i + 1]) * 16 +
                                         platform::HexDigitValue(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// The Path value of an info file, as written.
std::string PathOf(const fs::path& info) {
    const std::string text = ReadFile(info);
    const std::size_t start = text.find("\nPath=") + 6;
    return text.substr(start, text.find('\n', start) - start);
}

// What a file manager does for each entry: files/X goes back to the Path of
// info/X.trashinfo (relative ones below `top`), its folders made as needed.
void RestoreAll(const fs::path& trash, const fs::path& top = {}) {
    for (const auto& info : fs::directory_iterator(trash / "info")) {
        const fs::path path = Decoded(PathOf(info.path()));
        const fs::path to = path.is_absolute() ? path : top / path;
        fs::create_directories(to.parent_path());
        fs::rename(trash / "files" / info.path().stem(), to);
        fs::remove(info.path());
    }
}

// Every entry below `folder`, one a line: folders with "/", links with their
// target, files with their content.
std::string Listing(const fs::path& folder) {
    std::vector<std::string> lines;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().lexically_relative(folder).string();
        if (entry.is_symlink()) {
            lines.push_back(name + " -> " + fs::read_symlink(entry.path()).string());
        } else if (entry.is_directory()) {
            lines.push_back(name + "/");
        } else {
            lines.push_back(name + " " + ReadFile(entry.path()));
        }
    }
    std::sort(lines.begin(), lines.end());
    std::string listing;
    for (const auto& line : lines) {
        listing += line + "\n";
    }
    return listing;
}

// The entries of a trash, by their names in files/, sorted.
std::vector<std::string> EntriesOf(const fs::path& trash) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(trash / "files")) {
        names.push_back(entry.path().filename().string());
        EXPECT_TRUE(fs::exists(trash / "info" / (names.back() + ".trashinfo"))) << names.back();
    }
    std::sort(names.begin(), names.end());
    return names;
}

class TreeTrash : public GameTest {
  protected:
    // The game: kept paths, a top-level folder with a kept folder inside,
    // names to encode, and links out of it.
    void MakeGame() {
        WriteConfig(installDir(), GameConfig("[SkipDir]\ntotalnum=2\n0=saves\n1=mods/local\n"
                                             "[SkipFile]\ntotalnum=1\n0=settings.ini\n"
                                             "[uninstall]\ntrash=1\n"));
        MakeFile(installDir() / "uninst", "launcher");
        MakeFile(installDir() / "data/maps/a b.pak", "map");
        MakeFile(installDir() / "data/存档 100%.dat", "save");
        MakeFile(installDir() / "bin/game", "program");
        MakeFile(installDir() / "Settings.INI", "kept");
        MakeFile(installDir() / "SAVES/slot1.sav", "kept save");
        MakeFile(installDir() / "mods/local/mine.pak", "kept mod");
        MakeFile(installDir() / "mods/a.pak", "mod");
        MakeFile(installDir() / "mods/sub/b.pak", "mod");
        MakeFile(outside_ / "precious.txt", "outside");
        fs::create_directory_symlink(outside_, installDir() / "to-outside");
        fs::create_symlink(outside_ / "precious.txt", installDir() / "data/to-file");
    }

    const fs::path outside_ = dir_.path() / "outside";
    const fs::path trash_ = dir_.path() / "data/Trash";
    ScopedEnv data_{"XDG_DATA_HOME", (dir_.path() / "data").c_str()};
};

TEST_F(TreeTrash, EachItemIsAnEntryThatRestoreGivesBackAndKeptPathsStay) {
    MakeGame();
    const std::string before = Listing(installDir());
    const auto controller = MakeController();
    ASSERT_TRUE(controller->GetConfig().trash);
    RecordingView view;
    const UninstallOutcome outcome = RunUninstall(*controller, view);
    EXPECT_TRUE(outcome.trashed);
    EXPECT_EQ(outcome.resisted, 0);
    EXPECT_EQ(view.steps(), std::vector<int>{4});
    // The folder with a kept folder inside stays and its other items are
    // entries of their own.
    EXPECT_EQ(Listing(installDir()),
              "SAVES/\nSAVES/slot1.sav kept save\nSettings.INI kept\nmods/\nmods/local/\n"
              "mods/local/mine.pak kept mod\n");
    EXPECT_EQ(EntriesOf(trash_),
              (std::vector<std::string>{"a.pak", "bin", "data", "installedFileList.txt", "sub",
                                        "to-outside", "uninst"}));
    // Links moved as links; what they point to stays where it is.
    EXPECT_EQ(fs::read_symlink(trash_ / "files/to-outside"), outside_);
    EXPECT_EQ(fs::read_symlink(trash_ / "files/data/to-file"), outside_ / "precious.txt");
    EXPECT_EQ(Listing(outside_), "precious.txt outside\n");

    RestoreAll(trash_);
    EXPECT_EQ(Listing(installDir()), before);
    EXPECT_TRUE(EntriesOf(trash_).empty());
}

TEST_F(TreeTrash, EveryFileIsMetAsCountFilesCountsIt) {
    MakeGame();
    MakeFile(installDir() / "data/deep/er/c.pak");
    const int counted = CountFiles(installDir());
    std::vector<int> met;
    TreeRemovalHooks hooks;
    hooks.fileMet = [&](int counter) { met.push_back(counter); };
    int counter = 0;
    const auto trash = platform::TrashCan::For(installDir());
    ASSERT_TRUE(trash.has_value());
    MoveTreeToTrash(installDir(), counter, {AsciiLowered((installDir() / "saves").string())}, {},
                    hooks, *trash);
    // All but the one in the kept folder, which is never met.
    std::vector<int> expected(counted - 1);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(met, expected);
    EXPECT_EQ(counter, counted - 1);
}

TEST_F(TreeTrash, WithoutATrashNothingIsRemovedAndThePlayerIsTold) {
    MakeGame();
    fs::create_directories(trash_.parent_path());
    fs::create_directory_symlink(outside_, trash_);
    const std::string before = Listing(installDir());
    const auto controller = MakeController();
    RecordingView view;
    const UninstallOutcome outcome = RunUninstall(*controller, view);
    EXPECT_TRUE(outcome.noTrash);
    ASSERT_TRUE(view.refusal().has_value());
    EXPECT_EQ(*view.refusal(),
              "无法使用回收站：" + trash_.string() + " 是符号链接。没有删除任何内容。");
    EXPECT_TRUE(view.steps().empty());
    EXPECT_EQ(Listing(installDir()), before);
    EXPECT_EQ(Listing(outside_), "precious.txt outside\n");
    // Deleting instead, as the player may choose then.
    EXPECT_FALSE(RunUninstall(*controller, view, Removal::Delete).trashed);
    EXPECT_EQ(Listing(installDir()),
              "SAVES/\nSAVES/slot1.sav kept save\nSettings.INI kept\nmods/\nmods/local/\n"
              "mods/local/mine.pak kept mod\n");
}

// The game on a file system of its own (a tmpfs), with another one mounted
// inside it: the trash at its top, Paths relative to it, and the mount point
// neither moved nor entered.
TEST_F(TreeTrash, OnAnotherFileSystemTheTrashAtItsTopAndMountsStay) {
    const fs::path top = dir_.path() / "mnt";
    fs::create_directories(top);
    const std::string uid = std::to_string(geteuid());
    const auto outcome = testing_support::InOwnFileSystem(top, [&] {
        const fs::path game = top / "Game";
        MakeFile(game / "a.pak", "a");
        MakeFile(game / "data/b.pak", "b");
        fs::create_directories(game / "data/mounted");
        if (mount("tmpfs", (game / "data/mounted").c_str(), "tmpfs", 0, nullptr) != 0) {
            return std::string("no inner mount");
        }
        MakeFile(game / "data/mounted/c.pak", "c");
        const int counted = CountFiles(game);
        const auto trash = platform::TrashCan::For(game);
        if (!trash) {
            return std::string("no trash");
        }
        int counter = 0;
        MoveTreeToTrash(game, counter, {}, {}, {}, *trash);
        const fs::path trashFolder = top / (".Trash-" + uid);
        std::string result = "left:\n" + Listing(game) + "entries:\n" +
                             Listing(trashFolder / "files") +
                             "b: " + PathOf(trashFolder / "info/b.pak.trashinfo") + "\nmet " +
                             std::to_string(counted) + " " + std::to_string(counter) + "\n";
        RestoreAll(trashFolder, top);
        return result + "restored:\n" + Listing(game);
    });
    if (!outcome) {
        GTEST_SKIP() << "no mount namespace can be made here";
    }
    EXPECT_EQ(*outcome,
              "left:\ndata/\ndata/mounted/\ndata/mounted/c.pak c\n"
              "entries:\na.pak a\nb.pak b\n"
              "b: Game/data/b.pak\nmet 2 2\n"
              "restored:\na.pak a\ndata/\ndata/b.pak b\ndata/mounted/\ndata/mounted/c.pak c\n");
}

}  // namespace
}  // namespace app_test
