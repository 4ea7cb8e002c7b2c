// Runs statistics operations in a process of its own, so that a test
// controls the module directory (where this program was copied) and the
// process-wide state (first connection, probe caches). Arguments are steps,
// run in order on one instance; each report prints its result on a line.
//   --fixed-machine         the network and version facts of fixed_machine.h
//   --wmi FILE              use the WMI fixture provider of FILE
//   path PATH               SetServerListPath (8-bit)
//   session ID              SetSessionId (8-bit)
//   install|update|download CODE INFO MASK
//   remove FILE             remove FILE from the current folder
//   copy FROM TO            write FROM's bytes into TO (in place when TO exists)
//   connects                print how often WMI was connected to
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/wmi.h"
#include "statistics/statistics.h"
#include "tests/statistics/fixed_machine.h"

namespace {

std::shared_ptr<platform::wmi::FixtureProvider> LoadFixture(const char* file) {
    std::stringstream text;
    text << std::ifstream(file).rdbuf();
    std::string error;
    auto fixture = platform::wmi::FixtureProvider::Parse(text.str(), &error);
    if (!fixture) {
        std::fprintf(stderr, "bad WMI fixture %s: %s\n", file, error.c_str());
    }
    return fixture;
}

}  // namespace

int main(int argc, char** argv) {
    IDataStatisticsUser* instance = nullptr;
    CreateStatisticsInstance(StatisticsClassId, &instance);
    std::shared_ptr<platform::wmi::FixtureProvider> fixture;
    int i = 1;
    auto takes = [&](int count) { return i + count < argc; };
    while (i < argc) {
        const std::string_view step = argv[i];
        if (step == "--fixed-machine") {
            statistics_test::InstallFixedMachine();
            i += 1;
        } else if (step == "--wmi" && takes(1)) {
            fixture = LoadFixture(argv[i + 1]);
            if (!fixture) {
                return 2;
            }
            platform::wmi::SetProvider(fixture);
            i += 2;
        } else if (step == "path" && takes(1)) {
            instance->SetServerListPath(argv[i + 1]);
            i += 2;
        } else if (step == "session" && takes(1)) {
            instance->SetSessionId(argv[i + 1]);
            i += 2;
        } else if ((step == "install" || step == "update" || step == "download") && takes(3)) {
            const std::int32_t mask = std::stoi(argv[i + 3]);
            const char* code = argv[i + 1];
            const char* info = argv[i + 2];
            const int result = step == "install" ? instance->ReportInstallEvent(code, info, &mask)
                               : step == "update"
                                   ? instance->ReportUpdateEvent(code, info, &mask)
                                   : instance->ReportDownloadEvent(code, info, &mask);
            std::printf("%d\n", result);
            i += 4;
        } else if (step == "remove" && takes(1)) {
            std::filesystem::remove(argv[i + 1]);
            i += 2;
        } else if (step == "copy" && takes(2)) {
            std::filesystem::copy_file(argv[i + 1], argv[i + 2],
                                       std::filesystem::copy_options::overwrite_existing);
            i += 3;
        } else if (step == "connects" && fixture) {
            std::printf("%d\n", fixture->ConnectCount());
            i += 1;
        } else {
            std::fprintf(stderr, "unknown step %s\n", argv[i]);
            return 2;
        }
    }
    ReleaseStatisticsInstance(&instance);
    return 0;
}
