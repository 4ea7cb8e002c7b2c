// uninst-collector: receives the statistics reports, the download batches
// and the questionnaire requests, and shows what arrived.
//
//   uninst-collector [--listen HOST:PORT] [--database FILE | postgresql://…]
//                    [--surveys DIR] [--survey-path PATH] [--server-list FILE]
//                    [--threads N] [--connections-per-address N] [--public-page]
//                    [--admin-listen HOST:PORT] [--tls-cert FILE --tls-key FILE]
//   uninst-collector forget MACHID [--database FILE | postgresql://…]
#include <signal.h>
#include <sys/resource.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "collector/http_server.h"
#include "collector/sql.h"
#include "collector/store.h"
#include "collector/surveys.h"

namespace {

constexpr char kUsage[] =
    "usage: uninst-collector [--listen HOST:PORT] [--database FILE|postgresql://...]\n"
    "                        [--surveys DIR] [--survey-path PATH] [--server-list FILE]\n"
    "                        [--threads N] [--connections-per-address N] [--public-page]\n"
    "                        [--admin-listen HOST:PORT] [--tls-cert FILE --tls-key FILE]\n"
    "       uninst-collector forget MACHID [--database FILE|postgresql://...]\n";

struct Arguments {
    std::string listen = "127.0.0.1:8080";
    std::optional<std::string> adminListen;
    std::string database = "stats.sqlite";
    std::string surveys;
    std::string surveyPath = "/survey";
    std::string serverList;
    std::size_t threads = 64;
    std::size_t connectionsPerAddress = collector::http::Limits().connectionsPerAddress;
    bool publicPage = false;
    std::string tlsCertificate;
    std::string tlsKey;
    std::optional<std::string> forget;
};

// Hides a password of the address from other users' process listings.
void HidePassword(char* argument) {
    const std::string redacted = collector::sql::RedactAddress(argument);
    if (redacted != argument && redacted.size() <= std::strlen(argument)) {
        std::memset(argument, 0, std::strlen(argument));
        std::memcpy(argument, redacted.data(), redacted.size());
    }
}

std::optional<std::size_t> Count(std::string_view text) {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0) {
        return std::nullopt;
    }
    return value;
}

std::optional<Arguments> Parse(int argc, char** argv) {
    Arguments arguments;
    int i = 1;
    if (argc > 2 && std::string_view(argv[1]) == "forget") {
        arguments.forget = argv[2];
        i = 3;
    }
    for (; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--public-page" && !arguments.forget) {
            arguments.publicPage = true;
            continue;
        }
        if (i + 1 >= argc) {
            return std::nullopt;
        }
        const char* value = argv[++i];
        if (option == "--database") {
            arguments.database = value;
            HidePassword(argv[i]);
        } else if (arguments.forget) {
            return std::nullopt;
        } else if (option == "--listen") {
            arguments.listen = value;
        } else if (option == "--admin-listen") {
            arguments.adminListen = value;
        } else if (option == "--tls-cert") {
            arguments.tlsCertificate = value;
        } else if (option == "--tls-key") {
            arguments.tlsKey = value;
        } else if (option == "--surveys") {
            arguments.surveys = value;
        } else if (option == "--survey-path") {
            arguments.surveyPath = value;
        } else if (option == "--server-list") {
            arguments.serverList = value;
        } else if (option == "--threads" && Count(value)) {
            arguments.threads = *Count(value);
        } else if (option == "--connections-per-address" && Count(value)) {
            arguments.connectionsPerAddress = *Count(value);
        } else {
            return std::nullopt;
        }
    }
    if (arguments.tlsCertificate.empty() != arguments.tlsKey.empty()) {
        return std::nullopt;
    }
    return arguments;
}

bool SplitListen(const std::string& listen, std::string& host, int& number) {
    const auto colon = listen.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    host = listen.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const std::string port = listen.substr(colon + 1);
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    return !port.empty() && error == std::errc() && end == port.data() + port.size() &&
           number >= 0 && number <= 65535;
}

std::optional<std::string> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int Forget(const Arguments& arguments) {
    collector::ReportStore store(arguments.database);
    const auto forgotten = store.Forget(*arguments.forget);
    std::printf("uninst-collector: deleted %lld requests and %lld refused requests of %s\n",
                static_cast<long long>(forgotten.requests),
                static_cast<long long>(forgotten.rejects), arguments.forget->c_str());
    return 0;
}

// Each connection holds a descriptor; the default soft limit of 1024 is
// far below the connections the server keeps open.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int Serve(const Arguments& arguments, const sigset_t& stopSignals) {
    RaiseDescriptorLimit();
    collector::ServerOptions options;
    if (!SplitListen(arguments.listen, options.host, options.port)) {
        std::fprintf(stderr, "uninst-collector: --listen takes HOST:PORT, not %s\n",
                     arguments.listen.c_str());
        return 2;
    }
    if (arguments.adminListen &&
        !SplitListen(*arguments.adminListen, options.adminHost.emplace(), options.adminPort)) {
        std::fprintf(stderr, "uninst-collector: --admin-listen takes HOST:PORT, not %s\n",
                     arguments.adminListen->c_str());
        return 2;
    }
    options.surveyPath = arguments.surveyPath;
    options.limits.workers = arguments.threads;
    options.limits.connectionsPerAddress = arguments.connectionsPerAddress;
    options.publicPage = arguments.publicPage;
    if (!arguments.tlsCertificate.empty()) {
        options.tls = {arguments.tlsCertificate, arguments.tlsKey};
    }
    if (!arguments.serverList.empty()) {
        const auto text = ReadFile(arguments.serverList);
        if (!text) {
            std::fprintf(stderr, "uninst-collector: cannot read %s\n",
                         arguments.serverList.c_str());
            return 1;
        }
        options.keyWords = collector::ReadKeyWords(*text);
    }
    const collector::SurveyFolder surveys(arguments.surveys);
    const auto problems = surveys.Problems();
    for (const auto& problem : problems) {
        std::fprintf(stderr, "uninst-collector: questionnaire %s\n", problem.c_str());
    }
    if (!problems.empty()) {
        return 1;
    }
    collector::ReportStore store(arguments.database);
    collector::CollectorServer server(store, surveys, options);
    const int port = server.Bind();
    std::thread stopper([&] {
        int signal = 0;
        // SIGHUP loads a renewed certificate.
        while (sigwait(&stopSignals, &signal) == 0 && signal == SIGHUP) {
            try {
                server.ReloadTls();
            } catch (const std::exception& error) {
                std::fprintf(stderr, "uninst-collector: %s; the certificate in use stays\n",
                             error.what());
            }
        }
        server.Stop();
    });
    std::printf("uninst-collector: listening on %s://%s:%d/ (database %s, schema %d)\n",
                options.tls ? "https" : "http", options.host.c_str(), port,
                collector::sql::RedactAddress(arguments.database).c_str(), store.SchemaVersion());
    if (const auto adminPort = server.AdminPort()) {
        std::printf("uninst-collector: /healthz and /metrics on http://%s:%d/ only\n",
                    options.adminHost->c_str(), *adminPort);
    }
    std::fflush(stdout);
    server.Run();
    // A stop that did not come from a signal leaves the waiting thread behind.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto arguments = Parse(argc, argv);
    if (!arguments) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // SIGINT and SIGTERM end the server in order, SIGHUP reloads: its
    // thread waits for them, every other thread has them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // A file-size limit fails the write that passes it, which is answered
    // as any failed write, instead of ending the process.
    signal(SIGXFSZ, SIG_IGN);
    try {
        return arguments->forget ? Forget(*arguments) : Serve(*arguments, stopSignals);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "uninst-collector: %s\n", error.what());
        return 1;
    }
}
