// The freedesktop Trash against real folders: the home trash here, the
// trash at the top of a second file system (a tmpfs of the test's own).
#include "platform/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>

#include "tests/common/own_file_system.h"
#include "tests/common/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// The permission bits with setuid, setgid and sticky. lstat describes a link itself and not its
// target; 0 stands for a path that can't be examined.
unsigned ModeOf(const fs::path& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// Tells a rename, which keeps the inode, from a copy. A failure gives 0, so two missing paths
// would compare equal; take the first number while the item exists.
ino_t InodeOf(const fs::path& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Moves `path` into `trash` through its folder's descriptor.
int MoveInto(const platform::TrashCan& trash, const fs::path& path) {
    const int parent = open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The result is an errno value, with 0 for success. It is kept in a variable so that the
    // descriptor is closed before it is returned.
    const int error = trash.Move(parent, path.filename().c_str(), path);
    close(parent);
    return error;
}

// The info file's text with its DeletionDate checked to lie between `from`
// and `to` and then left out.
std::string InfoWithoutDate(const fs::path& info, std::time_t from, std::time_t to) {
    std::string text = ReadFile(info);
    const std::size_t date = text.find("DeletionDate=");
    // Text without a date goes back whole, so the caller's comparison fails and prints it.
    if (date == std::string::npos) {
        return text;
    }
    std::tm local{};
    // The date is local time without a zone. With -1 mktime works out itself whether summer time
    // applies; the 0 left by the initialisation would put summer dates an hour off.
    local.tm_isdst = -1;
    // 13 is the length of "DeletionDate=". The "\n" in the format matches any run of white space,
    // and the check of *end below then demands that nothing follows the date.
    const char* end = strptime(text.c_str() + date + 13, "%Y-%m-%dT%H:%M:%S\n", &local);
    const std::time_t when = mktime(&local);
    EXPECT_TRUE(end != nullptr && *end == '\0') << text;
    // The file holds whole seconds, as do from and to, so both bounds are inclusive: a move within
    // one second has all three equal.
    EXPECT_TRUE(when >= from && when <= to) << text;
    return text.substr(0, date);
}

// Sets XDG_DATA_HOME to a folder inside a temporary one, which makes data/Trash the home trash of
// these tests. home_ and data_ are initialised from dir_, so dir_ has to stay declared before
// them.
class HomeTrash : public testing::Test {
  protected:
    fs::path Make(const fs::path& relative, const std::string& content = "x") const {
        return dir_.Write("game" / relative, content);
    }

    TempDir dir_;
    const fs::path home_ = dir_.path() / "data/Trash";
    ScopedEnv data_{"XDG_DATA_HOME", (dir_.path() / "data").c_str()};
};

TEST_F(HomeTrash, IsMadeForTheUsersEyesOnlyAndTakesItemsByRenameWithTheirPath) {
    struct Case {
        const char* name;
        const char* encoded;
    };
    // Letters, digits and - _ . ~ stay as they are, and other bytes become % with two hexadecimal
    // digits: a blank is %20, and % itself is %25. The encoding works byte by byte, so one Chinese
    // character gives three groups.
    const Case cases[] = {
        {"plain-name_1.0~", "plain-name_1.0~"},
        {"with space.txt", "with%20space.txt"},
        {"存档 100%.sav", "%E5%AD%98%E6%A1%A3%20100%25.sav"},
        {"a#b?c&d=e+f;g:h", "a%23b%3Fc%26d%3De%2Bf%3Bg%3Ah"},
        {"\xB4\xE6\xB5\xB5", "%B4%E6%B5%B5"},  // not UTF-8: the bytes as they are
    };
    // Creates game and game/sub, so that the path with .. given to For names an existing folder.
    Make("sub/first");
    std::string why;
    const auto trash = platform::TrashCan::For(dir_.path() / "game/../game", &why);
    ASSERT_TRUE(trash.has_value()) << why;
    for (const char* folder : {"", "/files", "/info"}) {
        EXPECT_EQ(ModeOf(home_.string() + folder), 0700u) << folder;
    }
    for (const auto& [name, encoded] : cases) {
        SCOPED_TRACE(name);
        const fs::path item = Make(fs::path("sub") / name, name);
        const ino_t inode = InodeOf(item);
        const std::time_t before = std::time(nullptr);
        ASSERT_EQ(MoveInto(*trash, item), 0);
        // symlink_status looks at the name itself, so even a dangling link left in the item's
        // place would count as existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(item)));
        EXPECT_EQ(InodeOf(home_ / "files" / name), inode) << "renamed, not copied";
        EXPECT_EQ(ReadFile(home_ / "files" / name), name);
        // The temporary folder's path enters the expected text unencoded, so it must consist of
        // characters that need no encoding.
        EXPECT_EQ(
            InfoWithoutDate(home_ / "info" / (std::string(name) + ".trashinfo"), before,
                            std::time(nullptr)),
            "[Trash Info]\nPath=" + (dir_.path() / "game/sub").string() + "/" + encoded + "\n");
    }
    EXPECT_EQ(ModeOf(home_ / "info/with space.txt.trashinfo"), 0600u);
}

TEST_F(HomeTrash, NamesThatAreTakenGetTheNextNumberAndNothingIsReplaced) {
    const auto trash = platform::TrashCan::For(dir_.path());
    ASSERT_TRUE(trash.has_value());
    for (const char* folder : {"a", "b", "c"}) {
        // Each file contains the name of its folder, which shows below which of the three got
        // which number.
        ASSERT_EQ(MoveInto(*trash, Make(fs::path(folder) / "save.dat", folder)), 0) << folder;
    }
    EXPECT_EQ(ReadFile(home_ / "files/save.dat"), "a");
    EXPECT_EQ(ReadFile(home_ / "files/save.dat.2"), "b");
    EXPECT_EQ(ReadFile(home_ / "files/save.dat.3"), "c");
    // The number belongs to the name inside the trash only; Path keeps the original name. The "\n"
    // in the pattern rules out a Path ending in save.dat.3.
    EXPECT_NE(ReadFile(home_ / "info/save.dat.3.trashinfo").find("/game/c/save.dat\n"),
              std::string::npos);
    // An entry of files/ whose info file is gone is not replaced either, and
    // the info file made for that name goes again.
    TempDir orphan;
    // Puts an entry into files/ without going through Move, so it has no info file. A rename needs
    // both temporary folders on one file system.
    fs::rename(orphan.Write("orphan.txt", "old"), home_ / "files/orphan.txt");
    ASSERT_EQ(MoveInto(*trash, Make("orphan.txt", "new")), 0);
    EXPECT_EQ(ReadFile(home_ / "files/orphan.txt"), "old");
    EXPECT_EQ(ReadFile(home_ / "files/orphan.txt.2"), "new");
    EXPECT_FALSE(fs::exists(home_ / "info/orphan.txt.trashinfo"));
    EXPECT_TRUE(fs::exists(home_ / "info/orphan.txt.2.trashinfo"));
}

TEST_F(HomeTrash, AMoveThatFailsLeavesNoInfoFile) {
    const auto trash = platform::TrashCan::For(dir_.path());
    ASSERT_TRUE(trash.has_value());
    // Make creates the game folder, so opening the parent succeeds and ENOENT comes from the move
    // itself.
    EXPECT_EQ(MoveInto(*trash, Make("present").parent_path() / "missing"), ENOENT);
    EXPECT_TRUE(fs::is_empty(home_ / "info"));
    EXPECT_TRUE(fs::is_empty(home_ / "files"));
}

TEST_F(HomeTrash, APlantedLinkIsNotFollowed) {
    const fs::path elsewhere = dir_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    // Only the parent is created, as the link can't be made where home_ already exists.
    fs::create_directories(home_.parent_path());
    fs::create_directory_symlink(elsewhere, home_);
    std::string why;
    EXPECT_FALSE(platform::TrashCan::For(dir_.path(), &why).has_value());
    EXPECT_EQ(why, home_.string() + " 是符号链接");
    EXPECT_EQ(platform::TrashUnavailableReason(dir_.path()), why);
    // Shows that files/ and info/ were not created through the link before it was refused.
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// A game folder on a tmpfs of its own at `top`, the home trash elsewhere:
// what the trash for it is, and what a file moved there says.
class TopdirTrash : public HomeTrash {
  protected:
    void SetUp() override { fs::create_directories(top_); }

    // Runs `plant` on the tmpfs, then finds the trash for top_/game and moves
    // top_/game/x into it; the trash's folder below top_ and the info file's
    // Path, or why there was none.
    std::string Outcome(const std::function<void()>& plant) {
        // Each call needs an empty top_: the cases make .Trash a folder in one and a link in
        // another, which would collide if anything stayed behind. What happened comes back as one
        // string, and no value means that the file system could not be set up.
        const auto outcome = testing_support::InOwnFileSystem(top_, [&] {
            plant();
            const fs::path item = dir_.Write(top_ / "game/x", "x");
            std::string why;
            const auto trash = platform::TrashCan::For(item.parent_path(), &why);
            if (!trash) {
                return "refused: " + why;
            }
            if (const int error = MoveInto(*trash, item); error != 0) {
                return "failed: " + std::to_string(error);
            }
            // The iterator does not enter linked folders by default. A trash used through a link
            // would thus be reported under the link's target, for example sticky/ instead of
            // .Trash/, and fail the comparison.
            for (const auto& entry : fs::recursive_directory_iterator(top_)) {
                if (entry.path().filename() == "x.trashinfo") {
                    // Two steps up from the info file: .Trash-1000/info/x.trashinfo belongs to
                    // .Trash-1000.
                    const auto trashFolder = entry.path().parent_path().parent_path();
                    const std::string info = ReadFile(entry.path());
                    return trashFolder.lexically_relative(top_).string() + " " +
                           std::to_string(ModeOf(trashFolder)) + " " +
                           info.substr(0, info.find("DeletionDate"));
                }
            }
            return std::string("no info file");
        });
        if (!outcome) {
            return "no namespace";
        }
        return *outcome;
    }

    const fs::path top_ = dir_.path() / "mnt";
    const std::string uid_ = std::to_string(geteuid());
};

TEST_F(TopdirTrash, ChosenInTheFreedesktopOrderAndChecked) {
    const fs::path own = top_ / (".Trash-" + uid_);
    const fs::path shared = top_ / ".Trash";
    // The mode is printed in decimal on both sides, 0700 as 448. Path is relative to the top of
    // the file system here, while the home trash records an absolute one.
    const std::string ownUsed =
        ".Trash-" + uid_ + " " + std::to_string(0700) + " [Trash Info]\nPath=game/x\n";
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string outcome;
    };
    // An unsuitable .Trash only leads on to .Trash-$uid, but an unsuitable .Trash-$uid ends the
    // search with a refusal, whose text names the file system and then the reason.
    const Case cases[] = {
        {"nothing there: .Trash-$uid is made", [] {}, ownUsed},
        {"a sticky .Trash: .Trash/$uid",
         [&] {
             fs::create_directory(shared);
             // The mode is set in a second step because the umask would take bits away from a
             // folder as it is created.
             fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
         },
         ".Trash/" + uid_ + " " + std::to_string(0700) + " [Trash Info]\nPath=game/x\n"},
        {".Trash without the sticky bit is not used",
         [&] {
             fs::create_directory(shared);
             fs::permissions(shared, fs::perms::all);
         },
         ownUsed},
        {"a link .Trash is not followed",
         [&] {
             fs::create_directory(top_ / "sticky");
             // The target would do as a shared trash by its mode, so only its being reached
             // through a link can rule it out.
             fs::permissions(top_ / "sticky", fs::perms::all | fs::perms::sticky_bit);
             fs::create_directory_symlink(top_ / "sticky", shared);
         },
         ownUsed},
        {"a link .Trash-$uid is refused",
         [&] {
             fs::create_directory(top_ / "elsewhere");
             fs::create_directory_symlink(top_ / "elsewhere", own);
         },
         "refused: 文件系统 " + top_.string() + " 上没有可用的回收站：" + own.string() +
             " 是符号链接"},
        {"a .Trash-$uid that others may write is refused",
         [&] {
             fs::create_directory(own);
             fs::permissions(own, fs::perms::all);
         },
         "refused: 文件系统 " + top_.string() + " 上没有可用的回收站：" + own.string() +
             " 可被其他用户写入"},
    };
    for (const auto& [name, plant, outcome] : cases) {
        const std::string got = Outcome(plant);
        if (got == "no namespace") {
            GTEST_SKIP() << "no mount namespace can be made here";
        }
        EXPECT_EQ(got, outcome) << name;
    }
}

TEST_F(TopdirTrash, AForeignOwnedTrashIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can give a folder to another user";
    }
    const fs::path own = top_ / ".Trash-0";
    const std::string got = Outcome([&] {
        fs::create_directory(own);
        // Mode 0700 gives others no right to write, so the owner is the only thing left to refuse.
        fs::permissions(own, fs::perms::owner_all);
        (void)chown(own.c_str(), 65534, 65534);
    });
    if (got == "no namespace") {
        GTEST_SKIP() << "no mount namespace can be made here";
    }
    EXPECT_EQ(got, "refused: 文件系统 " + top_.string() + " 上没有可用的回收站：" + own.string() +
                       " 不属于当前用户");
}

}  // namespace
