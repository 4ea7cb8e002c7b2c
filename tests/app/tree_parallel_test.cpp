// The removal's pool on trees broad and deep enough for several workers: what
// stays, what the hooks hear and from how many threads, the progress, the
// last files, the descriptors of a deep tree.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <thread>

#include "app/tree_removal.h"
#include "app/tree_walk.h"
#include "tests/app/app_test_support.h"

namespace app_test {
namespace {

namespace fs = std::filesystem;

constexpr int kTops = 40;
constexpr int kSubs = 25;  // per top: 1 000 folders below the tops
constexpr int kFiles = 8;  // per sub: 8 000 files

// The entries of the generated tree, relative, in ASCII capitals as on disk.
std::vector<std::string> MakeBroadTree(const fs::path& root) {
    std::vector<std::string> entries;
    for (int top = 0; top < kTops; ++top) {
        const std::string topName = "Top" + std::to_string(top);
        entries.push_back(topName);
        for (int sub = 0; sub < kSubs; ++sub) {
            const std::string subName = topName + "/Sub" + std::to_string(sub);
            entries.push_back(subName);
            for (int file = 0; file < kFiles; ++file) {
                entries.push_back(subName + "/File" + std::to_string(file) + ".pak");
                MakeFile(root / entries.back());
            }
        }
    }
    return entries;
}

std::set<std::string> EntriesLeft(const fs::path& root) {
    std::set<std::string> left;
    if (fs::exists(root)) {
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            left.insert(fs::relative(entry.path(), root).string());
        }
    }
    return left;
}

bool Below(const std::string& entry, const std::string& folder) {
    return entry.starts_with(folder + "/");
}

// What the hooks heard; DeleteTree calls them one at a time, so no lock
// (ThreadSanitizer would tell otherwise).
struct Heard {
    std::vector<int> met;
    std::set<std::string> kept;
    int filesRemoved = 0;
    int foldersRemoved = 0;
    int resisted = 0;
    std::set<std::thread::id> threads;

    TreeRemovalHooks Hooks() {
        TreeRemovalHooks hooks;
        hooks.fileMet = [this](int counter) {
            met.push_back(counter);
            threads.insert(std::this_thread::get_id());
        };
        hooks.kept = [this](std::string_view path, bool) { kept.emplace(path); };
        hooks.removed = [this](bool directory) { ++(directory ? foldersRemoved : filesRemoved); };
        hooks.fileResisted = [this](std::string_view, std::string_view, int) { ++resisted; };
        hooks.folderResisted = [this](std::string_view, int) { ++resisted; };
        return hooks;
    }
};

struct KeepCase {
    const char* name;
    std::vector<std::string> keptFolders;  // relative, as on disk
    std::vector<std::string> keptFiles;
};

class BroadTree : public GameTest, public ::testing::WithParamInterface<KeepCase> {};

TEST_P(BroadTree, LeavesExactlyTheKeptEntries) {
    const fs::path root = installDir();
    const auto entries = MakeBroadTree(root);
    const std::string lower = AsciiLowered(root.string());
    KeepSet keepDirs;
    KeepSet keepFiles;
    std::set<std::string> expectedKept;
    for (const auto& folder : GetParam().keptFolders) {
        keepDirs.insert(lower + "/" + AsciiLowered(folder));
        expectedKept.insert((root / folder).string());
    }
    for (const auto& file : GetParam().keptFiles) {
        keepFiles.insert(lower + "/" + AsciiLowered(file));
        expectedKept.insert((root / file).string());
    }
    // What stays: the kept entries, what kept folders hold, and the folders
    // on the way to either.
    std::set<std::string> expectedLeft;
    std::size_t filesMet = 0;
    for (const auto& entry : entries) {
        const bool isFile = entry.ends_with(".pak");
        const auto inKept = [&entry](const std::string& kept) {
            return entry == kept || Below(entry, kept);
        };
        const auto leadsTo = [&entry](const std::string& kept) { return Below(kept, entry); };
        const auto& folders = GetParam().keptFolders;
        const auto& files = GetParam().keptFiles;
        const bool underKeptFolder = std::any_of(folders.begin(), folders.end(),
                                                 [&](auto& kept) { return Below(entry, kept); });
        filesMet += isFile && !underKeptFolder ? 1 : 0;
        if (std::any_of(folders.begin(), folders.end(), inKept) ||
            std::any_of(files.begin(), files.end(), inKept) ||
            std::any_of(folders.begin(), folders.end(), leadsTo) ||
            std::any_of(files.begin(), files.end(), leadsTo)) {
            expectedLeft.insert(entry);
        }
    }
    Heard heard;
    int counter = 0;
    DeleteTree(root, counter, keepDirs, keepFiles, heard.Hooks());

    EXPECT_EQ(EntriesLeft(root), expectedLeft);
    EXPECT_EQ(fs::exists(root), !expectedLeft.empty());
    EXPECT_EQ(heard.kept, expectedKept);
    EXPECT_EQ(heard.resisted, 0);
    // Each file met once, the counter given before it grows, in order.
    std::vector<int> counters(filesMet);
    std::iota(counters.begin(), counters.end(), 0);
    EXPECT_EQ(heard.met, counters);
    EXPECT_EQ(counter, static_cast<int>(filesMet));
    EXPECT_EQ(heard.filesRemoved, static_cast<int>(filesMet - GetParam().keptFiles.size()));
    const auto folderCount = [](const auto& names) {
        return std::count_if(names.begin(), names.end(),
                             [](const std::string& name) { return !name.ends_with(".pak"); });
    };
    EXPECT_EQ(heard.foldersRemoved,
              folderCount(entries) - folderCount(expectedLeft) + (expectedLeft.empty() ? 1 : 0));
    if (std::thread::hardware_concurrency() > 1) {
        EXPECT_GT(heard.threads.size(), 1u) << "the removal ran on one thread";
    }
}

INSTANTIATE_TEST_SUITE_P(Removal, BroadTree,
                         ::testing::Values(KeepCase{"NothingKept", {}, {}},
                                           KeepCase{"KeptFoldersAndFiles",
                                                    {"Top3/Sub4", "Top7", "Top39/Sub24"},
                                                    {"Top1/Sub1/File1.pak", "Top2/Sub2/File0.pak",
                                                     "Top3/Sub5/File7.pak"}},
                                           KeepCase{
                                               "OneFileDeepInside", {}, {"Top20/Sub12/File3.pak"}}),
                         [](const auto& param) { return std::string(param.param.name); });

class ParallelRemoval : public GameTest {};

// Many more files than percents: every percent is shown once, in order, as
// the sequential removal showed them.
TEST_F(ParallelRemoval, TheShownPercentNeverGoesBack) {
    WriteConfig(installDir(), GameConfig());
    MakeBroadTree(installDir());
    RecordingView view;
    Uninstall(view);
    std::vector<int> percents(100);
    std::iota(percents.begin(), percents.end(), 0);
    EXPECT_EQ(view.values(), percents);
    std::vector<std::string> texts;
    for (const int percent : percents) {
        texts.push_back(std::to_string(percent) + "%");
    }
    EXPECT_EQ(view.texts(), texts);
    EXPECT_EQ(view.steps(), std::vector<int>{4});
    EXPECT_FALSE(fs::exists(installDir()));
}

// The configuration and the launcher are met after every other file of the
// whole tree, also those that other workers remove.
TEST_F(ParallelRemoval, TheLastFilesAreMetAfterAllOthers) {
    const fs::path root = installDir();
    const auto entries = MakeBroadTree(root);
    MakeFile(root / "installedFileList.txt");
    MakeFile(root / "uninst");
    std::vector<int> present;
    TreeRemovalHooks hooks;
    hooks.fileMet = [&](int) {
        present.push_back(static_cast<int>(fs::exists(root / "installedFileList.txt")) +
                          static_cast<int>(fs::exists(root / "uninst")));
    };
    int counter = 0;
    DeleteTree(root, counter, {}, {}, hooks, {"installedFileList.txt", "uninst"});
    std::vector<int> expected(kTops * kSubs * kFiles, 2);
    expected.insert(expected.end(), {1, 0});
    EXPECT_EQ(present, expected);
    EXPECT_FALSE(fs::exists(root));
}

struct MountCase {
    const char* name;
    const char* mountinfo;  // the lines of /proc/self/mountinfo; the tree is on 254:1
    bool discards;
};

class FreedBlocks : public ::testing::TestWithParam<MountCase> {};

// Whether each removed file waits for its blocks' discard decides how many
// workers the removal starts.
TEST_P(FreedBlocks, AreDiscardedAsTheyGoOnlyWithASynchronousDiscard) {
    EXPECT_EQ(tree_walk::DiscardsOnFree(makedev(254, 1), GetParam().mountinfo),
              GetParam().discards);
}

INSTANTIATE_TEST_SUITE_P(
    Removal, FreedBlocks,
    ::testing::Values(
        MountCase{"FileSystemOption",
                  "26 32 0:24 / /proc rw,relatime - proc proc rw\n"
                  "32 2 254:1 / / rw,relatime - ext4 /dev/vda rw,discard,resuid=65534\n",
                  true},
        MountCase{"MountOption", "40 32 254:1 / /games rw,discard - xfs /dev/vdb rw\n", true},
        MountCase{"Synchronous", "40 32 254:1 / /g rw - btrfs /dev/vdb rw,ssd,discard=sync", true},
        MountCase{"BehindOptionalFields",
                  "41 32 254:1 /games /mnt/games rw,noatime shared:2 master:1 - ext4 /dev/vdb "
                  "rw,discard\n",
                  true},
        MountCase{"Asynchronous", "40 32 254:1 / /g rw - btrfs /dev/vdb rw,ssd,discard=async\n",
                  false},
        MountCase{"NoDiscard", "40 32 254:1 / /g rw,relatime - ext4 /dev/vdb rw,nodiscard\n",
                  false},
        MountCase{"AnotherDevice",
                  "40 32 254:10 / /a rw - ext4 /dev/vdc rw,discard\n"
                  "41 32 4:1 / /b rw - ext4 /dev/vdd rw,discard\n"
                  "42 32 254:1 / /c rw - ext4 /dev/vdb rw,relatime\n",
                  false},
        MountCase{"ATypeNamedDiscard", "40 32 254:1 / /g rw - discard discard rw\n", false},
        MountCase{"NoMounts", "", false}),
    [](const auto& param) { return std::string(param.param.name); });

// A folder of many files and no subfolders is shared by the workers too, and
// each file is met once.
TEST_F(ParallelRemoval, AFolderOfManyFilesIsRemovedByManyWorkers) {
    constexpr int kMany = 4000;
    for (int file = 0; file < kMany; ++file) {
        MakeFile(installDir() / ("File" + std::to_string(file) + ".pak"));
    }
    Heard heard;
    int counter = 0;
    DeleteTree(installDir(), counter, {}, {}, heard.Hooks());
    std::vector<int> counters(kMany);
    std::iota(counters.begin(), counters.end(), 0);
    EXPECT_EQ(heard.met, counters);
    EXPECT_EQ(heard.filesRemoved, kMany);
    EXPECT_EQ(heard.foldersRemoved, 1);
    EXPECT_FALSE(fs::exists(installDir()));
    if (std::thread::hardware_concurrency() > 1) {
        EXPECT_GT(heard.threads.size(), 1u) << "the folder was removed on one thread";
    }
}

// Lowers the process's descriptor limit for as long as it lives.
class DescriptorLimit {
  public:
    explicit DescriptorLimit(rlim_t limit) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min(limit, saved_.rlim_cur);
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  private:
    rlimit saved_{};
};

// The descriptors open in this process.
int OpenDescriptors() {
    return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

struct DeepCase {
    const char* name;
    int depth;
    int spareDescriptors;  // beyond one a level and what is open; 0: no lower limit
};

class DeepTree : public GameTest, public ::testing::WithParamInterface<DeepCase> {};

// A chain of folders, a file in each, goes whole; a lone deep chain needs
// no more descriptors than a level each, as a walk on one thread does.
TEST_P(DeepTree, IsRemovedWhole) {
    const fs::path root = installDir();
    fs::create_directories(root);
    int folder = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    for (int level = 0; level < GetParam().depth; ++level) {
        ASSERT_EQ(mkdirat(folder, "d", 0755), 0);
        const int next = openat(folder, "d", O_RDONLY | O_DIRECTORY);
        close(folder);
        ASSERT_GE(next, 0);
        folder = next;
        close(openat(folder, "f", O_CREAT | O_WRONLY, 0644));
    }
    close(folder);
    Heard heard;
    int counter = 0;
    {
        const rlim_t limit = GetParam().spareDescriptors == 0
                                 ? RLIM_INFINITY
                                 : static_cast<rlim_t>(OpenDescriptors() + GetParam().depth +
                                                       GetParam().spareDescriptors);
        const DescriptorLimit lowered(limit);
        DeleteTree(root, counter, {}, {}, heard.Hooks());
    }
    EXPECT_EQ(heard.resisted, 0);
    EXPECT_EQ(counter, GetParam().depth);
    EXPECT_EQ(heard.foldersRemoved, GetParam().depth + 1);
    EXPECT_FALSE(fs::exists(root));
}

INSTANTIATE_TEST_SUITE_P(Removal, DeepTree,
                         ::testing::Values(DeepCase{"FourHundredLevels", 400, 0},
                                           DeepCase{"ThreeHundredLevelsFewDescriptors", 300, 4}),
                         [](const auto& param) { return std::string(param.param.name); });

// A broad tree under a low descriptor limit goes whole: the pool is no
// larger than the limit leaves descriptors for.
TEST_F(ParallelRemoval, ABroadTreeGoesWholeUnderALowDescriptorLimit) {
    const fs::path root = installDir();
    const auto entries = MakeBroadTree(root);
    const auto files = std::count_if(entries.begin(), entries.end(),
                                     [](const std::string& entry) { return entry.ends_with(".pak"); });
    Heard heard;
    int counter = 0;
    {
        const DescriptorLimit lowered(static_cast<rlim_t>(OpenDescriptors() + 40));
        DeleteTree(root, counter, {}, {}, heard.Hooks());
    }
    EXPECT_EQ(heard.resisted, 0);
    EXPECT_EQ(counter, files);
    EXPECT_EQ(EntriesLeft(root), std::set<std::string>{});
}

// Many files that resist, in many folders that several workers empty: each is
// reported once, by its own name.
TEST_F(ResistingFiles, ManyInManyFoldersAreEachReportedOnce) {
    constexpr int kFolders = 24;
    constexpr int kPerFolder = 3;
    std::vector<std::string> expected;
    for (int folder = 0; folder < kFolders; ++folder) {
        for (int file = 0; file < kPerFolder; ++file) {
            const std::string name =
                "locked" + std::to_string(folder) + "_" + std::to_string(file) + ".dat";
            MakeFile(game_ / ("Locked" + std::to_string(folder)) / name);
            MakeFile(game_ / ("Open" + std::to_string(folder)) / name);
            expected.push_back(name + ",Permission denied\r\n");
        }
    }
    GiveToUnprivilegedUser(game_);
    for (int folder = 0; folder < kFolders; ++folder) {
        fs::permissions(game_ / ("Locked" + std::to_string(folder)),
                        fs::perms::owner_read | fs::perms::owner_exec);
    }
    const auto result = UninstallAsPlayer(statistics_test::ServerListText(server_));
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_NE(
        result.output.find("resisted " + std::to_string(kFolders * kPerFolder) + ", unentered 0\n"),
        std::string::npos)
        << result.output;
    std::vector<std::string> resisted;
    for (const auto& info : InfosOf("12990201")) {
        resisted.push_back(info["ErrorMsg"].asString());
    }
    std::sort(resisted.begin(), resisted.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(resisted, expected);
    for (int folder = 0; folder < kFolders; ++folder) {
        EXPECT_FALSE(fs::exists(game_ / ("Open" + std::to_string(folder))));
        fs::permissions(game_ / ("Locked" + std::to_string(folder)), fs::perms::owner_all);
        EXPECT_EQ(
            std::distance(fs::directory_iterator(game_ / ("Locked" + std::to_string(folder))), {}),
            kPerFolder);
    }
    // Something resisted: the configuration stays for another run.
    EXPECT_TRUE(fs::exists(game_ / "installedFileList.txt"));
}

}  // namespace
}  // namespace app_test
