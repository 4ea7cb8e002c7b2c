// The statistics reports and the installed-software scan beside a bare
// libcurl POST of the same body to the same loopback server (which answers
// {"error":0}), measured in the same run:
// - an install event with mask 0 and mask 7 and the device report, over a
//   registry of 4 x 32 programs, repeated in one process and as the first
//   call of a fresh process (this program run again, one call each);
// - the device report over 4 x 1024 programs, repeated;
// - RefreshInstalledPrograms over 4 Uninstall roots of 256, 1024 and 4096
//   programs, from hives written in name order or shuffled, repeated and as
//   the first call after the hive files changed (read again and built).
// The medians are printed side by side at the end.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/side_by_side.h"
#include "inventory/installed_software.h"
#include "statistics/statistics.h"
#include "transport/http.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kNoHardware = 0;
constexpr std::int32_t kAllHardware = 7;
constexpr int kTypicalPrograms = 32;  // per root: 128 in all, as on many machines
constexpr int kManyPrograms = 1024;   // per root: a machine full of programs
constexpr int kFreshProcesses = 7;
constexpr char16_t kEventFragment[] =
    u",\"DVersion\":\"1.8\",\"Machid\":\"0x1, 0x2\",\"AppVersion\":\"1.0.0.1\","
    u"\"GameID\":\"1001\",\"GVersion\":\"1.0.0.1\"";
constexpr char16_t kDeviceFragment[] = u",\"Game_ID\":\"1001\",\"Game_Version\":\"1.0.0.1\"";
constexpr const char* kFirstVariable = "UNINST_REPORT_BENCH_FIRST";
// Reports made after the first one in a fresh process, untimed: a profiler's
// view of repeated reports without the benchmark's own work around them.
constexpr const char* kRepeatVariable = "UNINST_REPORT_BENCH_REPEAT";

struct Setup {
    fs::path folder;
    std::unique_ptr<httplib::Server> server;
    std::string url;
    std::mutex lock;
    std::string lastBody;
    IDataStatisticsUser* statistics = nullptr;
};

Setup& TheSetup() {
    static auto* setup = new Setup;  // its server thread runs until the process ends
    return *setup;
}

// The two hive files of 4 Uninstall roots with `programs` programs each.
void WriteHives(const fs::path& folder, int programs, bool shuffled) {
    std::vector<std::string> machine;
    std::vector<std::string> user;
    for (const char* root : {"HKEY_LOCAL_MACHINE\\SOFTWARE", "HKEY_CURRENT_USER\\SOFTWARE",
                             "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node",
                             "HKEY_CURRENT_USER\\SOFTWARE\\WOW6432Node"}) {
        auto& sections = std::string_view(root).starts_with("HKEY_LOCAL") ? machine : user;
        for (int i = 0; i < programs; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "Program%04d", i);
            sections.push_back(std::string("[") + root +
                               "\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + name +
                               "]\n\"DisplayName\"=\"" + name +
                               " Suite\"\n\"DisplayVersion\"=\"1." + std::to_string(i) + "\"\n\n");
        }
    }
    fs::create_directories(folder);
    for (auto* sections : {&machine, &user}) {
        if (shuffled) {
            std::shuffle(sections->begin(), sections->end(), std::mt19937(42));
        } else {
            std::sort(sections->begin(), sections->end());
        }
        std::ofstream file(folder / (sections == &machine ? "new-machine.reg" : "new-user.reg"),
                           std::ios::binary);
        file << "Windows Registry Editor Version 5.00\n\n";
        for (const auto& section : *sections) {
            file << section;
        }
    }
    // Renamed into place as the registry's writers do, so that readers see new files.
    fs::rename(folder / "new-machine.reg", folder / "machine.reg");
    fs::rename(folder / "new-user.reg", folder / "user.reg");
}

void StartServer(Setup& setup) {
    setup.server = std::make_unique<httplib::Server>();
    setup.server->Post("/submit",
                       [&setup](const httplib::Request& request, httplib::Response& response) {
                           {
                               const std::lock_guard hold(setup.lock);
                               setup.lastBody = request.body;
                           }
                           response.set_content("{\"error\":0}", "application/json");
                       });
    const int port = setup.server->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        throw std::runtime_error("cannot bind the loopback server");
    }
    std::thread([&setup] { setup.server->listen_after_bind(); }).detach();
    setup.url = "http://127.0.0.1:" + std::to_string(port) + "/submit";
}

fs::path ThisProgram() {
    return fs::read_symlink("/proc/self/exe");
}

// The statistics files: Serverlist.ini in the folder, SystemInfoKeys.xml
// beside this program, where the device report looks for it.
void WriteStatisticsFiles(const Setup& setup) {
    std::ofstream(setup.folder / "Serverlist.ini")
        << "[SubmitEventInst]\r\nSubmitUrl=" << setup.url
        << "\r\nInputDataKeyWord=DVersion;GameID;GVersion;AppVersion\r\n"
           "SubmitDataKeyWord=MachId;Mac;OS\r\n\r\n"
           "[SubmitDeviceInfo]\r\nSubmitUrl="
        << setup.url
        << "\r\nInputDataKeyWord=Game_ID;Game_Version\r\n"
           "SubmitDataKeyWord=Client_Info;Module\r\n";
    fs::copy_file(fs::path(UNINST_SOURCE_DIR) / "resources/SystemInfoKeys.xml",
                  ThisProgram().parent_path() / "SystemInfoKeys.xml",
                  fs::copy_options::overwrite_existing);
}

enum class Kind { EventMask0, EventMask7, Device, DeviceManyPrograms };
constexpr Kind kFirstKinds[] = {Kind::EventMask0, Kind::EventMask7, Kind::Device};
constexpr Kind kAllKinds[] = {Kind::EventMask0, Kind::EventMask7, Kind::Device,
                              Kind::DeviceManyPrograms};

void UseReportRegistry(Kind kind) {
    const char* folder = kind == Kind::DeviceManyPrograms ? "registry-many" : "registry";
    setenv("UNINST_REGISTRY_DIR", (TheSetup().folder / folder).c_str(), 1);
}

void OpenStatistics(Setup& setup) {
    CreateStatisticsInstance(StatisticsClassId, &setup.statistics);
    const std::u16string path = (setup.folder / "Serverlist.ini").u16string();
    setup.statistics->SetServerListPath(path.c_str());
}

std::string LastBody() {
    const std::lock_guard hold(TheSetup().lock);
    return TheSetup().lastBody;
}

const char* NameOf(Kind kind) {
    switch (kind) {
        case Kind::EventMask0:
            return "install event, mask 0";
        case Kind::EventMask7:
            return "install event, mask 7";
        case Kind::Device:
            return "device report";
        case Kind::DeviceManyPrograms:
            return "device report, 4 x 1024 programs";
    }
    return "";
}

void Report(Kind kind) {
    const bool device = kind == Kind::Device || kind == Kind::DeviceManyPrograms;
    const std::int32_t mask = kind == Kind::EventMask7 ? kAllHardware : kNoHardware;
    if (TheSetup().statistics->ReportInstallEvent(
            device ? u"0" : u"12040000", device ? kDeviceFragment : kEventFragment, &mask) != 1) {
        throw std::runtime_error(std::string("not accepted: ") + NameOf(kind));
    }
}

void BarePost(const std::string& body) {
    std::string answer;
    HttpPostForm(TheSetup().url, body.c_str(), answer, 3, 3);
    if (answer.find("\"error\":0") == std::string::npos) {
        throw std::runtime_error("the bare POST was not answered");
    }
}

std::string PostName(Kind kind) {
    return std::string("bare POST (") + NameOf(kind) + ")";
}

// The body each kind of report sends, as the server received it.
std::map<Kind, std::string>& Bodies() {
    static std::map<Kind, std::string> bodies;
    return bodies;
}

int Nothing() {
    return 0;
}

void BM_Report(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    bench::Timed(
        state, NameOf(kind),
        [kind] {
            UseReportRegistry(kind);
            return 0;
        },
        [kind](int) { Report(kind); });
}

void BM_BarePost(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    const std::string& body = Bodies().at(kind);
    bench::Timed(state, PostName(kind).c_str(), Nothing, [&body](int) { BarePost(body); });
}

std::string ScanName(int programs, bool shuffled, bool first) {
    return std::string("scan 4 x ") + std::to_string(programs) +
           (shuffled ? " shuffled" : " sorted") + (first ? ", first" : ", repeated");
}

void BM_Scan(benchmark::State& state) {
    const auto programs = static_cast<int>(state.range(0));
    const bool shuffled = state.range(1) != 0;
    const bool first = state.range(2) != 0;
    const fs::path folder = TheSetup().folder / ("scan-" + std::to_string(programs) +
                                                 (shuffled ? "-shuffled" : "-sorted"));
    if (!fs::exists(folder / "user.reg")) {
        WriteHives(folder, programs, shuffled);
    }
    InstalledSoftwareScanner scanner;
    bench::Timed(
        state, ScanName(programs, shuffled, first).c_str(),
        [&] {
            setenv("UNINST_REGISTRY_DIR", folder.c_str(), 1);
            if (first) {
                WriteHives(folder, programs, shuffled);
            }
            return 0;
        },
        [&scanner](int) { scanner.RefreshInstalledPrograms(); });
    state.counters["programs"] = static_cast<double>(scanner.installedPrograms().size());
}

BENCHMARK(BM_Report)->DenseRange(0, 3)->UseManualTime()->Repetitions(5)->Unit(
    benchmark::kMicrosecond);
BENCHMARK(BM_BarePost)
    ->DenseRange(0, 3)
    ->UseManualTime()
    ->Repetitions(5)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Scan)
    ->ArgsProduct({{256, 1024, 4096}, {0, 1}, {0, 1}})
    ->UseManualTime()
    ->Repetitions(5)
    ->Unit(benchmark::kMicrosecond);

template <typename Work>
double OnceInSeconds(Work work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// In a fresh process: the first report of `kind` (then as many again as
// kRepeatVariable says), or with "post" the first bare POST of its body;
// prints the seconds of the first.
int RunFirst(const std::string& job) {
    Setup& setup = TheSetup();
    setup.folder = std::getenv("UNINST_REPORT_BENCH_FOLDER");
    setup.url = std::getenv("UNINST_REPORT_BENCH_URL");
    const auto kind = static_cast<Kind>(std::stoi(job.substr(job.find(':') + 1)));
    double seconds = 0;
    if (job.starts_with("post:")) {
        std::ifstream in(setup.folder / ("body-" + job.substr(5)), std::ios::binary);
        std::stringstream body;
        body << in.rdbuf();
        const std::string text = body.str();
        seconds = OnceInSeconds([&text] { BarePost(text); });
    } else {
        UseReportRegistry(kind);
        OpenStatistics(setup);
        seconds = OnceInSeconds([kind] { Report(kind); });
        const char* repeat = std::getenv(kRepeatVariable);
        for (int i = repeat == nullptr ? 0 : std::stoi(repeat); i > 0; --i) {
            Report(kind);
        }
    }
    std::printf("%.9f\n", seconds);
    return 0;
}

// The seconds of `job` in a fresh process.
double FirstInFreshProcess(const std::string& job) {
    const std::string command = std::string(kFirstVariable) + "=" + job +
                                " UNINST_REPORT_BENCH_FOLDER='" + TheSetup().folder.string() +
                                "' UNINST_REPORT_BENCH_URL='" + TheSetup().url + "' '" +
                                ThisProgram().string() + "'";
    FILE* child = popen(command.c_str(), "r");
    double value = 0;
    if (child == nullptr || std::fscanf(child, "%lf", &value) != 1 || pclose(child) != 0) {
        throw std::runtime_error("a fresh process failed: " + job);
    }
    return value;
}

// The medians of the first report of `kind` and of the first bare POST of
// its body over fresh processes, the two in turns, so that a change of the
// machine's load falls on both alike.
std::pair<double, double> FirstInFreshProcesses(Kind kind) {
    const std::string number = std::to_string(static_cast<int>(kind));
    std::vector<double> reports;
    std::vector<double> posts;
    for (int i = 0; i < kFreshProcesses; ++i) {
        reports.push_back(FirstInFreshProcess("report:" + number));
        posts.push_back(FirstInFreshProcess("post:" + number));
    }
    return {bench::Median(reports), bench::Median(posts)};
}

void Prepare() {
    Setup& setup = TheSetup();
    std::string pattern = (fs::temp_directory_path() / "uninst-report-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary folder");
    }
    setup.folder = pattern;
    WriteHives(setup.folder / "registry", kTypicalPrograms, false);
    WriteHives(setup.folder / "registry-many", kManyPrograms, true);
    StartServer(setup);
    WriteStatisticsFiles(setup);
    OpenStatistics(setup);
    for (const Kind kind : kAllKinds) {
        UseReportRegistry(kind);
        Report(kind);
        Bodies()[kind] = LastBody();
        std::ofstream(setup.folder / ("body-" + std::to_string(static_cast<int>(kind))),
                      std::ios::binary)
            << Bodies()[kind];
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* job = std::getenv(kFirstVariable)) {
        const int status = RunFirst(job);
        std::fflush(nullptr);
        _exit(status);  // the statistics service's threads may still run
    }
    auto arguments = bench::InterleavedArguments(argc, argv);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    Prepare();
    std::vector<std::pair<Kind, std::pair<double, double>>> firsts;
    for (const Kind kind : kFirstKinds) {
        firsts.push_back({kind, FirstInFreshProcesses(kind)});
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nFirst call of a fresh process, medians of %d processes each:\n",
                kFreshProcesses);
    for (const auto& [kind, pair] : firsts) {
        const double steady = bench::Median(bench::Seconds()[PostName(kind)]);
        std::printf(
            "%-30s %10.6f s   first bare POST %10.6f s   ratio %.2f   against a later "
            "bare POST %.2f\n",
            NameOf(kind), pair.first, pair.second, pair.first / pair.second,
            steady > 0 ? pair.first / steady : 0);
    }
    std::printf("Medians, measured side by side in this run:\n");
    for (const Kind kind : kAllKinds) {
        bench::PrintRatio(NameOf(kind), PostName(kind).c_str());
    }
    for (const int programs : {256, 1024, 4096}) {
        for (const bool shuffled : {false, true}) {
            for (const bool first : {false, true}) {
                bench::PrintRatio(ScanName(programs, shuffled, first).c_str(),
                                  PostName(Kind::EventMask0).c_str());
            }
        }
    }
    ReleaseStatisticsInstance(&TheSetup().statistics);
    fs::remove_all(TheSetup().folder);
    std::fflush(nullptr);
    _exit(0);  // the server thread is still listening
}
