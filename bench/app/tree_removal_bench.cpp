// CountFiles and DeleteTree over a generated tree of 100 000 one-byte files
// in 5 000 folders, with keep sets and progress as the uninstall has them,
// beside `find -type f | wc -l` and `rm -rf` of an identical tree measured in
// the same run. Each removal works on a fresh copy, as it is left in the page
// cache or written to disk first (syncfs), as a game's files are. At the end
// the medians are printed side by side with their ratios, and the disk's
// discards during the synced removals.
//
//   tree_removal_bench [--tree-root=DIR] [google benchmark flags]
//
// The tree is made below DIR (default: the temporary folder), which should
// be on the file system the games live on.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/tree_removal.h"
#include "bench/common/side_by_side.h"

namespace {

namespace fs = std::filesystem;

constexpr int kTopFolders = 50;
constexpr int kSubfolders = 100;     // per top folder: 5 000 folders in all
constexpr int kFilesPerFolder = 20;  // 100 000 files

fs::path treeRoot;

fs::path TemplateTree() {
    return treeRoot / "template";
}

void MakeTemplate() {
    const fs::path root = TemplateTree();
    if (fs::exists(root / ".complete")) {
        return;
    }
    fs::remove_all(root);
    for (int top = 0; top < kTopFolders; ++top) {
        for (int sub = 0; sub < kSubfolders; ++sub) {
            const fs::path folder =
                root / ("Top" + std::to_string(top)) / ("Sub" + std::to_string(sub));
            fs::create_directories(folder);
            for (int file = 0; file < kFilesPerFolder; ++file) {
                const std::string path =
                    (folder / ("File" + std::to_string(file) + ".pak")).string();
                const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
                if (fd < 0 || write(fd, "x", 1) != 1 || close(fd) != 0) {
                    throw std::runtime_error("cannot write " + path);
                }
            }
        }
    }
    std::fopen((root / ".complete").c_str(), "w");
}

int Run(const std::vector<std::string>& command) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& argument : command) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fresh copy of the template, made outside the timed part.
fs::path FreshCopy() {
    const fs::path copy = treeRoot / "work";
    fs::remove_all(copy);
    if (Run({"cp", "-a", TemplateTree().string(), copy.string()}) != 0) {
        throw std::runtime_error("cannot copy the tree");
    }
    fs::remove(copy / ".complete");
    return copy;
}

// What a timed part works on: the template itself, or a fresh copy of it,
// written to disk or not.
enum class Input { kTemplate, kCopy, kSyncedCopy };

fs::path Prepared(Input input) {
    if (input == Input::kTemplate) {
        return TemplateTree();
    }
    const fs::path copy = FreshCopy();
    if (input == Input::kSyncedCopy) {
        const int folder = open(copy.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0 || syncfs(folder) != 0) {
            throw std::runtime_error("cannot sync the copy");
        }
        close(folder);
    }
    return copy;
}

// The discards the disk of the tree has completed, and the milliseconds they
// took in all, from its counters in /sys (the whole disk's, so other
// programs' discards count too): what a removal of a synced tree waits for.
struct Discards {
    long long requests = 0;
    long long milliseconds = 0;
};

Discards DiskDiscards() {
    struct stat status {};
    if (stat(treeRoot.c_str(), &status) != 0) {
        return {};
    }
    std::ifstream counters("/sys/dev/block/" + std::to_string(major(status.st_dev)) + ":" +
                           std::to_string(minor(status.st_dev)) + "/stat");
    const std::vector<long long> fields(std::istream_iterator<long long>(counters), {});
    return fields.size() > 14 ? Discards{fields[11], fields[14]} : Discards{};
}

std::map<std::string, std::vector<Discards>>& DiscardsOf() {
    static std::map<std::string, std::vector<Discards>> discards;
    return discards;
}

template <typename Work>
void Timed(benchmark::State& state, const char* name, Input input, Work work) {
    bench::Timed(
        state, name, [input] { return Prepared(input); },
        [name, work](const fs::path& tree) {
            const Discards before = DiskDiscards();
            work(tree);
            const Discards after = DiskDiscards();
            DiscardsOf()[name].push_back(
                {after.requests - before.requests, after.milliseconds - before.milliseconds});
        });
}

// The median of each run's discards, and what one took on average in it.
void PrintDiscards(const char* name) {
    auto runs = DiscardsOf()[name];
    std::sort(runs.begin(), runs.end(),
              [](const Discards& a, const Discards& b) { return a.requests < b.requests; });
    const Discards median = runs.empty() ? Discards{} : runs[runs.size() / 2];
    std::printf("%-34s %8lld discards a run, %6.3f ms each\n", name, median.requests,
                median.requests > 0 ? static_cast<double>(median.milliseconds) /
                                          static_cast<double>(median.requests)
                                    : 0.0);
}

// The uninstall's whole work on the tree: count, then remove with a kept
// folder, a few kept files and each new percent shown.
void DeleteWithKeepSets(const fs::path& tree) {
    const std::string lower = AsciiLowered(tree.string());
    const KeepSet keepDirs{lower + "/top7/sub7"};
    const KeepSet keepFiles{lower + "/top1/sub1/file1.pak", lower + "/top2/sub2/file2.pak"};
    const int total = CountFiles(tree);
    int shown = -1;
    int changes = 0;
    TreeRemovalHooks hooks;
    hooks.fileMet = [&](int counter) {
        const int percent = static_cast<int>(static_cast<double>(counter) * 100.0 / total);
        if (percent != shown) {
            shown = percent;
            ++changes;
        }
    };
    int counter = 0;
    DeleteTree(tree, counter, keepDirs, keepFiles, hooks);
    benchmark::DoNotOptimize(changes);
}

void RmRf(const fs::path& tree) {
    Run({"rm", "-rf", tree.string()});
}

void BM_DeleteTree(benchmark::State& state) {
    Timed(state, "DeleteTree", Input::kCopy, DeleteWithKeepSets);
}

void BM_RmRf(benchmark::State& state) {
    Timed(state, "rm -rf", Input::kCopy, RmRf);
}

void BM_DeleteTreeSynced(benchmark::State& state) {
    Timed(state, "DeleteTree, synced", Input::kSyncedCopy, DeleteWithKeepSets);
}

void BM_RmRfSynced(benchmark::State& state) {
    Timed(state, "rm -rf, synced", Input::kSyncedCopy, RmRf);
}

void BM_CountFiles(benchmark::State& state) {
    Timed(state, "CountFiles", Input::kTemplate,
          [](const fs::path& tree) { benchmark::DoNotOptimize(CountFiles(tree)); });
}

void BM_Find(benchmark::State& state) {
    Timed(state, "find | wc -l", Input::kTemplate, [](const fs::path& tree) {
        Run({"sh", "-c", "find \"$1\" -type f | wc -l >/dev/null", "sh", tree.string()});
    });
}

// Removal runs for tens of seconds here (each unlink is slow in a sandbox):
// few repetitions, interleaved at random with the other benchmarks.
BENCHMARK(BM_CountFiles)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(9)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Find)->UseManualTime()->Iterations(1)->Repetitions(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteTree)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RmRf)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteTreeSynced)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RmRfSynced)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    treeRoot = fs::temp_directory_path() / "uninst-tree-bench";
    std::vector<char*> rest;
    for (char* argument : bench::InterleavedArguments(argc, argv)) {
        const std::string text = argument;
        if (text.rfind("--tree-root=", 0) == 0) {
            treeRoot = fs::path(text.substr(12)) / "uninst-tree-bench";
        } else {
            rest.push_back(argument);
        }
    }
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    fs::create_directories(treeRoot);
    MakeTemplate();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nMedians, measured side by side in this run:\n");
    bench::PrintRatio("CountFiles", "find | wc -l");
    bench::PrintRatio("DeleteTree", "rm -rf");
    bench::PrintRatio("DeleteTree, synced", "rm -rf, synced");
    std::printf("\nThe disk's discards during the synced removals:\n");
    PrintDiscards("DeleteTree, synced");
    PrintDiscards("rm -rf, synced");
    fs::remove_all(treeRoot);
    return 0;
}
