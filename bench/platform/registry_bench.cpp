// The registry's hive files beside what the same bytes cost the file system:
// one value written into hives of 256 to 16 384 keys against a plain write,
// fsync and rename of a file of that size, repeated, as the first write
// after another process replaced the file, and as the first write of a
// fresh process (this program run again, which reads the hive before it
// writes); the load of a hive whose keys come sorted or shuffled; and the
// load of one key with many values. The medians are printed side by side at
// the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/side_by_side.h"
#include "platform/registry.h"

namespace {

namespace fs = std::filesystem;
using namespace platform;

constexpr char kHeader[] = "Windows Registry Editor Version 5.00\n\n";

fs::path& Root() {
    static fs::path root = [] {
        std::string pattern = (fs::temp_directory_path() / "uninst-registry-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a temporary folder");
        }
        return fs::path(pattern);
    }();
    return root;
}

// A folder of its own per hive, so that benchmarks may interleave.
fs::path UseFolder(const std::string& name) {
    const fs::path folder = Root() / name;
    fs::create_directories(folder);
    setenv("UNINST_REGISTRY_DIR", folder.c_str(), 1);
    return folder;
}

// `keys` program keys below the user's Uninstall key, two values each, in
// name order or shuffled.
std::string ProgramsText(int keys, bool shuffled) {
    std::vector<std::string> sections;
    for (int i = 0; i < keys; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Program%05d", i);
        sections.push_back(
            std::string("[HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\"
                        "Uninstall\\") +
            name + "]\n\"DisplayName\"=\"" + name + " Suite\"\n\"DisplayVersion\"=\"1." +
            std::to_string(i) + "\"\n\n");
    }
    if (shuffled) {
        std::shuffle(sections.begin(), sections.end(), std::mt19937(42));
    }
    std::string text = kHeader;
    for (const auto& section : sections) {
        text += section;
    }
    return text;
}

// One key with `values` values, as Installer\Folders holds them.
std::string ManyValuesText(int values) {
    std::string text = std::string(kHeader) + "[HKEY_CURRENT_USER\\SOFTWARE\\Folders]\n";
    for (int i = 0; i < values; ++i) {
        text += "\"C:\\\\Program Files\\\\Vendor\\\\Folder" + std::to_string(i) + "\\\\\"=\"\"\n";
    }
    return text + "\n";
}

void WriteFile(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

// The hive file replaced by a new file of the same text, as another process
// would write it, so that the next call reads it again.
void Replace(const fs::path& folder, const std::string& text) {
    WriteFile(folder / "new.reg", text);
    fs::rename(folder / "new.reg", folder / "user.reg");
}

std::string Named(const char* what, std::int64_t n) {
    return std::string(what) + " " + std::to_string(n);
}

constexpr char16_t kProgramKey[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Program00000";

void SetCounter(HKEY key, std::uint32_t number) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(&number);
    if (RegSetValueExW(key, u"Counter", REG_DWORD, data, 4) != ERROR_SUCCESS) {
        throw std::runtime_error("the write failed");
    }
}

void BM_SetValue(benchmark::State& state) {
    const auto keys = static_cast<int>(state.range(0));
    const fs::path folder = UseFolder("set-" + std::to_string(keys));
    if (!fs::exists(folder / "user.reg")) {
        WriteFile(folder / "user.reg", ProgramsText(keys, false));
    }
    HKEY key{};
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kProgramKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
        throw std::runtime_error("cannot open the key");
    }
    std::uint32_t counter = 0;
    const std::string name = Named("RegSetValueExW, keys", keys);
    bench::Timed(
        state, name.c_str(),
        [&] {
            UseFolder("set-" + std::to_string(keys));
            return ++counter;
        },
        [key](std::uint32_t number) { SetCounter(key, number); });
    state.counters["bytes"] = static_cast<double>(fs::file_size(folder / "user.reg"));
    RegCloseKey(key);
}

// What a process does to store a value: open the key, write, close.
void OpenAndSet(int) {
    HKEY key{};
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kProgramKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
        throw std::runtime_error("cannot open the key");
    }
    SetCounter(key, 1);
    RegCloseKey(key);
}

// The key opened and its value written after another process replaced the file.
void BM_FirstSetValue(benchmark::State& state) {
    const auto keys = static_cast<int>(state.range(0));
    const std::string text = ProgramsText(keys, false);
    const std::string name = Named("first RegSetValueExW, keys", keys);
    bench::Timed(
        state, name.c_str(),
        [&] {
            Replace(UseFolder("first-set-" + std::to_string(keys)), text);
            return 0;
        },
        OpenAndSet);
}

constexpr char kFreshVariable[] = "UNINST_REGISTRY_BENCH_FRESH";

// In the fresh process: the first write, timed; prints the seconds.
int RunFresh() {
    const auto start = std::chrono::steady_clock::now();
    OpenAndSet(0);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("%.9f\n", elapsed.count());
    return 0;
}

// This program run again on the hive in `folder`; the seconds it measured.
double FreshProcessSeconds(const fs::path& folder) {
    int out[2];
    if (pipe(out) != 0) {
        throw std::runtime_error("cannot make a pipe");
    }
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        setenv(kFreshVariable, "1", 1);
        setenv("UNINST_REGISTRY_DIR", folder.c_str(), 1);
        execl("/proc/self/exe", "registry_bench", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    FILE* answer = fdopen(out[0], "r");
    double seconds = 0;
    const bool read = answer != nullptr && std::fscanf(answer, "%lf", &seconds) == 1;
    if (answer != nullptr) {
        std::fclose(answer);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || status != 0 || !read) {
        throw std::runtime_error("the fresh process failed");
    }
    return seconds;
}

void BM_FreshProcessSetValue(benchmark::State& state) {
    const auto keys = static_cast<int>(state.range(0));
    const std::string text = ProgramsText(keys, false);
    const std::string name = Named("fresh process RegSetValueExW, keys", keys);
    const fs::path folder = Root() / ("fresh-" + std::to_string(keys));
    fs::create_directories(folder);
    for (auto _ : state) {
        Replace(folder, text);
        const double seconds = FreshProcessSeconds(folder);
        state.SetIterationTime(seconds);
        bench::Seconds()[name].push_back(seconds);
    }
}

void BM_WriteSyncRename(benchmark::State& state) {
    const auto keys = static_cast<int>(state.range(0));
    const fs::path folder = Root() / ("plain-" + std::to_string(keys));
    fs::create_directories(folder);
    const std::string text = ProgramsText(keys, false);
    const std::string temp = (folder / "file.tmp").string();
    const std::string target = (folder / "file").string();
    const std::string name = Named("write+fsync+rename, keys", keys);
    bench::Timed(
        state, name.c_str(), [] { return 0; },
        [&](int) {
            const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 ||
                write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
                fsync(fd) != 0 || close(fd) != 0 || rename(temp.c_str(), target.c_str()) != 0) {
                throw std::runtime_error("the plain write failed");
            }
        });
}

// The first call after the file changed: the hive is read and its tree built.
void QueryUserRoot(int) {
    std::uint32_t subkeys = 0;
    RegQueryInfoKeyW(HKEY_CURRENT_USER, &subkeys, nullptr, nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(subkeys);
}

void BM_LoadPrograms(benchmark::State& state) {
    const auto keys = static_cast<int>(state.range(0));
    const bool shuffled = state.range(1) != 0;
    const std::string label =
        std::string(shuffled ? "shuffled" : "sorted") + " " + std::to_string(keys);
    const std::string text = ProgramsText(keys, shuffled);
    const std::string name = "load, keys " + label;
    bench::Timed(
        state, name.c_str(),
        [&] {
            Replace(UseFolder("load-" + label), text);
            return 0;
        },
        QueryUserRoot);
}

void BM_LoadManyValues(benchmark::State& state) {
    const auto values = static_cast<int>(state.range(0));
    const std::string text = ManyValuesText(values);
    const std::string name = Named("load, values in one key", values);
    bench::Timed(
        state, name.c_str(),
        [&] {
            Replace(UseFolder("values-" + std::to_string(values)), text);
            return 0;
        },
        QueryUserRoot);
}

BENCHMARK(BM_SetValue)
    ->RangeMultiplier(4)
    ->Range(256, 16384)
    ->UseManualTime()
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstSetValue)
    ->Arg(4096)
    ->Arg(16384)
    ->UseManualTime()
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreshProcessSetValue)
    ->Arg(4096)
    ->Arg(16384)
    ->UseManualTime()
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteSyncRename)
    ->RangeMultiplier(4)
    ->Range(256, 16384)
    ->UseManualTime()
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadPrograms)
    ->ArgsProduct({{1024, 4096, 16384}, {0, 1}})
    ->UseManualTime()
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadManyValues)
    ->Arg(10000)
    ->Arg(40000)
    ->UseManualTime()
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv(kFreshVariable) != nullptr) {
        return RunFresh();
    }
    bench::RunInterleaved(argc, argv);
    for (const int keys : {256, 1024, 4096, 16384}) {
        bench::PrintRatio(Named("RegSetValueExW, keys", keys).c_str(),
                          Named("write+fsync+rename, keys", keys).c_str());
    }
    for (const int keys : {4096, 16384}) {
        bench::PrintRatio(Named("first RegSetValueExW, keys", keys).c_str(),
                          Named("write+fsync+rename, keys", keys).c_str());
        bench::PrintRatio(Named("fresh process RegSetValueExW, keys", keys).c_str(),
                          Named("write+fsync+rename, keys", keys).c_str());
    }
    for (const int keys : {1024, 4096, 16384}) {
        bench::PrintRatio(("load, keys shuffled " + std::to_string(keys)).c_str(),
                          ("load, keys sorted " + std::to_string(keys)).c_str());
    }
    bench::PrintRatio("load, values in one key 40000", "load, values in one key 10000");
    std::error_code ignored;
    fs::remove_all(Root(), ignored);
    return 0;
}
