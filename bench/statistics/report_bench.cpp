// An install event with the hardware groups (mask 7: inventory, body, one
// POST to a loopback server that answers {"error":0}) and the scan of the
// installed programs over 4 Uninstall roots of 1024 programs each, beside a
// bare libcurl POST of the same body to the same server, measured in the
// same run. The medians are printed side by side at the end, with the first
// report of the process (caches empty) measured once before the rest.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/common/side_by_side.h"
#include "inventory/installed_software.h"
#include "platform/registry.h"
#include "statistics/statistics.h"
#include "transport/http.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kAllHardware = 7;
constexpr char16_t kFragment[] =
    u",\"DVersion\":\"1.8\",\"Machid\":\"0x1, 0x2\",\"AppVersion\":\"1.0.0.1\","
    u"\"GameID\":\"1001\",\"GVersion\":\"1.0.0.1\"";

struct Setup {
    fs::path folder;
    httplib::Server server;
    std::string url;
    std::mutex lock;
    std::string lastBody;
    IDataStatisticsUser* statistics = nullptr;
};

Setup& TheSetup() {
    static auto* setup = new Setup;  // its server thread runs until the process ends
    return *setup;
}

// Four Uninstall roots of 1024 programs each, in the order a hive keeps them.
void FillHive() {
    std::string text = "Windows Registry Editor Version 5.00\n\n";
    for (const char* root : {"HKEY_LOCAL_MACHINE\\SOFTWARE", "HKEY_CURRENT_USER\\SOFTWARE",
                             "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node",
                             "HKEY_CURRENT_USER\\SOFTWARE\\WOW6432Node"}) {
        for (int i = 0; i < 1024; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "Program%04d", i);
            text += std::string("[") + root + "\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" +
                    name + "]\n\"DisplayName\"=\"" + name + " Suite\"\n\"DisplayVersion\"=\"1." +
                    std::to_string(i) + "\"\n\n";
        }
    }
    std::string message;
    if (platform::RegImportText(text, message) != platform::ERROR_SUCCESS) {
        throw std::runtime_error("cannot fill the hive: " + message);
    }
}

void StartServer(Setup& setup) {
    setup.server.Post("/submit",
                      [&setup](const httplib::Request& request, httplib::Response& response) {
                          {
                              const std::lock_guard hold(setup.lock);
                              setup.lastBody = request.body;
                          }
                          response.set_content("{\"error\":0}", "application/json");
                      });
    const int port = setup.server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        throw std::runtime_error("cannot bind the loopback server");
    }
    std::thread([&setup] { setup.server.listen_after_bind(); }).detach();
    setup.url = "http://127.0.0.1:" + std::to_string(port) + "/submit";
}

void Prepare() {
    Setup& setup = TheSetup();
    std::string pattern = (fs::temp_directory_path() / "uninst-report-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary folder");
    }
    setup.folder = pattern;
    setenv("UNINST_REGISTRY_DIR", setup.folder.c_str(), 1);
    FillHive();
    StartServer(setup);
    std::ofstream(setup.folder / "Serverlist.ini")
        << "[SubmitEventInst]\r\nSubmitUrl=" << setup.url
        << "\r\nInputDataKeyWord=DVersion;GameID;GVersion;AppVersion\r\n"
           "SubmitDataKeyWord=MachId;Mac;OS\r\n";
    CreateStatisticsInstance(StatisticsClassId, &setup.statistics);
    const std::u16string path = (setup.folder / "Serverlist.ini").u16string();
    setup.statistics->SetServerListPath(path.c_str());
}

std::string LastBody() {
    const std::lock_guard hold(TheSetup().lock);
    return TheSetup().lastBody;
}

void Report() {
    if (TheSetup().statistics->ReportInstallEvent(u"12040000", kFragment, &kAllHardware) != 1) {
        throw std::runtime_error("the report was not accepted");
    }
}

void BarePost(const std::string& body) {
    std::string answer;
    HttpPostForm(TheSetup().url, body.c_str(), answer, 3, 3);
    benchmark::DoNotOptimize(answer);
}

int Nothing() {
    return 0;
}

void BM_InstallEventReport(benchmark::State& state) {
    bench::Timed(state, "report (mask 7)", Nothing, [](int) { Report(); });
}

void BM_BarePost(benchmark::State& state) {
    bench::Timed(state, "bare libcurl POST", LastBody, BarePost);
}

void BM_RefreshInstalledPrograms(benchmark::State& state) {
    InstalledSoftwareScanner scanner;
    bench::Timed(state, "RefreshInstalledPrograms", Nothing,
                 [&scanner](int) { scanner.RefreshInstalledPrograms(); });
}

BENCHMARK(BM_InstallEventReport)->UseManualTime()->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BarePost)->UseManualTime()->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RefreshInstalledPrograms)
    ->UseManualTime()
    ->Repetitions(5)
    ->Unit(benchmark::kMicrosecond);

template <typename Work>
double OnceInSeconds(Work work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    auto arguments = bench::InterleavedArguments(argc, argv);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    Prepare();
    const double firstReport = OnceInSeconds(Report);
    const std::string body = LastBody();
    const double firstPost = OnceInSeconds([&body] { BarePost(body); });
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nFirst of the process: report %.6f s, bare POST %.6f s, ratio %.2f\n",
                firstReport, firstPost, firstPost > 0 ? firstReport / firstPost : 0);
    std::printf("Medians, measured side by side in this run:\n");
    bench::PrintRatio("report (mask 7)", "bare libcurl POST");
    bench::PrintRatio("RefreshInstalledPrograms", "bare libcurl POST");
    ReleaseStatisticsInstance(&TheSetup().statistics);
    fs::remove_all(TheSetup().folder);
    std::fflush(nullptr);
    _exit(0);  // the server thread is still listening
}
