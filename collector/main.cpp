// uninst-collector: receives the statistics reports, the download batches
// and the questionnaire requests, and shows what arrived.
//
//   uninst-collector [OPTION...]             serves
//   uninst-collector COMMAND [OPTION...] ...  works on the database
//
// Options come from the command line, UNINST_COLLECTOR_* variables and the
// configuration file (collector/settings.h); `--help` lists them.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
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

#include "collector/account_commands.h"
#include "collector/accounts.h"
#include "collector/api.h"
#include "collector/backup.h"
#include "collector/http_server.h"
#include "collector/retention.h"
#include "collector/settings.h"
#include "collector/sql.h"
#include "collector/store.h"
#include "collector/surveys.h"

extern char** environ;

namespace {

using collector::Settings;
using Words = std::vector<std::string>;

// Days beyond this reach before the first stored time: nothing is deleted.
constexpr std::size_t kMaxKeepDays = 100000;

// Hides a password of the address from other users' process listings.
void HidePassword(char* argument) {
    const std::string redacted = collector::sql::RedactAddress(argument);
    if (redacted != argument && redacted.size() <= std::strlen(argument)) {
        std::memset(argument, 0, std::strlen(argument));
        std::memcpy(argument, redacted.data(), redacted.size());
    }
}

// The arguments as texts, each database address hidden in the process's
// own arguments once it is copied.
Words TakeArguments(int argc, char** argv) {
    Words arguments(argv + 1, argv + argc);
    constexpr std::string_view kDatabase = "--database";
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == kDatabase && i + 1 < argc) {
            HidePassword(argv[++i]);
        } else if (argument.starts_with(kDatabase) && argument[kDatabase.size()] == '=') {
            HidePassword(argv[i] + kDatabase.size() + 1);
        }
    }
    return arguments;
}

Words Environment() {
    Words entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        entries.emplace_back(*entry);
    }
    return entries;
}

collector::ReportStore OpenStore(const Settings& settings);
collector::AccountStore OpenAccounts(const Settings& settings);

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

// The one word a command takes after its name.
const std::string& OneWord(const Words& words, const std::string& command, const char* what) {
    if (words.size() != 1) {
        throw collector::SettingsError(command + " takes " + what);
    }
    return words[0];
}

int Forget(const Settings& settings, const Words& words) {
    const std::string& machine = OneWord(words, "forget", "one machine identifier");
    collector::ReportStore store = OpenStore(settings);
    const auto forgotten = store.Forget(machine);
    std::printf("uninst-collector: deleted %lld requests and %lld refused requests of %s\n",
                static_cast<long long>(forgotten.requests),
                static_cast<long long>(forgotten.rejects), machine.c_str());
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

// SIGINT and SIGTERM end the server in order, SIGHUP reloads: its thread
// waits for them, every other thread has them blocked.
sigset_t StopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

int Serve(const Settings& settings, const Words&) {
    const sigset_t stopSignals = StopSignals();
    RaiseDescriptorLimit();
    collector::ServerOptions options;
    if (!SplitListen(settings.listen, options.host, options.port)) {
        std::fprintf(stderr, "uninst-collector: --listen takes HOST:PORT, not %s\n",
                     settings.listen.c_str());
        return 2;
    }
    if (!settings.adminListen.empty() &&
        !SplitListen(settings.adminListen, options.adminHost.emplace(), options.adminPort)) {
        std::fprintf(stderr, "uninst-collector: --admin-listen takes HOST:PORT, not %s\n",
                     settings.adminListen.c_str());
        return 2;
    }
    options.surveyPath = settings.surveyPath;
    options.limits.workers = settings.threads;
    options.limits.connectionsPerAddress = settings.connectionsPerAddress;
    options.publicPage = settings.publicPage;
    options.sessionLifetime = std::chrono::hours(settings.sessionHours);
    if (settings.tlsCertificate.empty() != settings.tlsKey.empty()) {
        std::fprintf(stderr, "uninst-collector: --tls-cert and --tls-key go together\n");
        return 2;
    }
    if (!settings.tlsCertificate.empty()) {
        options.tls = {settings.tlsCertificate, settings.tlsKey};
    }
    if (!settings.serverList.empty()) {
        const auto text = ReadFile(settings.serverList);
        if (!text) {
            std::fprintf(stderr, "uninst-collector: cannot read %s\n",
                         settings.serverList.c_str());
            return 1;
        }
        options.keyWords = collector::ReadKeyWords(*text);
    }
    const collector::SurveyFolder surveys(settings.surveys);
    const auto problems = surveys.Problems();
    for (const auto& problem : problems) {
        std::fprintf(stderr, "uninst-collector: questionnaire %s\n", problem.c_str());
    }
    if (!problems.empty()) {
        return 1;
    }
    collector::ReportStore store = OpenStore(settings);
    collector::AccountStore accounts = OpenAccounts(settings);
    // Stopped after the server, before the store.
    std::optional<collector::Retention> retention;
    collector::CollectorServer server(store, accounts, surveys, options);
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
                collector::sql::RedactAddress(settings.database).c_str(), store.SchemaVersion());
    if (const auto adminPort = server.AdminPort()) {
        std::printf("uninst-collector: /healthz and /metrics on http://%s:%d/ only\n",
                    options.adminHost->c_str(), *adminPort);
    }
    std::fflush(stdout);
    // Once the first lines are out: what it tells goes to stderr after them.
    if (settings.keepDays > 0) {
        retention.emplace(store, static_cast<int>(std::min(settings.keepDays, kMaxKeepDays)));
    }
    server.Run();
    // A stop that did not come from a signal leaves the waiting thread behind.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    return 0;
}

void CheckDatabasePassword(const Settings& settings) {
    if (!settings.databasePassword.empty() && !collector::sql::IsPostgresAddress(settings.database)) {
        throw collector::SettingsError("database-password-file is for a PostgreSQL database");
    }
}

collector::ReportStore OpenStore(const Settings& settings) {
    CheckDatabasePassword(settings);
    return collector::ReportStore(settings.database, settings.databasePassword,
                                  settings.databaseWriters);
}

collector::AccountStore OpenAccounts(const Settings& settings) {
    CheckDatabasePassword(settings);
    return collector::AccountStore(settings.database, settings.databasePassword);
}

int User(const Settings& settings, const Words& words) {
    collector::AccountStore accounts = OpenAccounts(settings);
    return collector::UserCommand(accounts, words);
}

int Token(const Settings& settings, const Words& words) {
    collector::AccountStore accounts = OpenAccounts(settings);
    return collector::TokenCommand(accounts, words);
}

int Export(const Settings& settings, const Words& words) {
    const std::string& machine = OneWord(words, "export", "one machine identifier");
    collector::ReportStore store = OpenStore(settings);
    const auto rows = store.MachineRows(machine);
    std::printf("%s\n",
                collector::MachineJson(*collector::CanonicalMachineId(machine), rows).c_str());
    return 0;
}

int Backup(const Settings& settings, const Words& words) {
    const std::string& file = OneWord(words, "backup", "the file to write");
    if (collector::sql::IsPostgresAddress(settings.database)) {
        std::fprintf(stderr,
                     "uninst-collector: a PostgreSQL database is backed up with pg_dump while it "
                     "serves, e.g. pg_dump --format=custom --file=%s '%s' (docs/collector.md)\n",
                     file.c_str(), collector::sql::RedactAddress(settings.database).c_str());
        return 2;
    }
    collector::BackUpSqlite(settings.database, file);
    std::printf("uninst-collector: wrote a copy of %s to %s\n", settings.database.c_str(),
                file.c_str());
    return 0;
}

struct Command {
    collector::CommandSyntax syntax;
    int (*run)(const Settings&, const Words&);
    std::string_view usage;
};

const Command kCommands[] = {
    {{"forget", {}}, Forget, "forget MACHID  deletes every request of the machine"},
    {{"user", {"--password-stdin"}},
     User,
     "user add|remove|list [NAME]  the page's accounts (add asks for the password, or "
     "--password-stdin reads it)"},
    {{"token", {}}, Token, "token add|remove|list [NAME]  read-only API tokens (add prints one once)"},
    {{"export", {}}, Export, "export MACHID  prints every row of the machine as JSON"},
    {{"backup", {}}, Backup, "backup FILE    writes a copy of the SQLite database to the new FILE"},
};

void PrintUsage() {
    std::string usage = "usage: uninst-collector [OPTION...]\n";
    for (const auto& command : kCommands) {
        usage += "       uninst-collector " + std::string(command.syntax.name) +
                 " ... [--config FILE] [--database ...]\n";
    }
    usage += "\ncommands:\n";
    for (const auto& command : kCommands) {
        usage += "  " + std::string(command.usage) + "\n";
    }
    usage += "\noptions (also UNINST_COLLECTOR_<OPTION> and \"option = value\" in the file):\n" +
             collector::OptionsHelp();
    std::fputs(usage.c_str(), stdout);
}

int Run(const Words& arguments) {
    std::vector<collector::CommandSyntax> syntax;
    for (const auto& command : kCommands) {
        syntax.push_back(command.syntax);
    }
    collector::Invocation invocation;
    try {
        invocation = collector::ReadInvocation(arguments, Environment(), syntax);
    } catch (const collector::SettingsError& error) {
        std::fprintf(stderr, "uninst-collector: %s\n(uninst-collector --help lists the options)\n",
                     error.what());
        return 2;
    }
    if (invocation.help) {
        PrintUsage();
        return 0;
    }
    const auto command = std::find_if(std::begin(kCommands), std::end(kCommands),
                                      [&](const Command& c) { return c.syntax.name == invocation.command; });
    try {
        return command == std::end(kCommands) ? Serve(invocation.settings, invocation.words)
                                              : command->run(invocation.settings, invocation.words);
    } catch (const collector::SettingsError& error) {
        std::fprintf(stderr, "uninst-collector: %s\n", error.what());
        return 2;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Words arguments = TakeArguments(argc, argv);
    const sigset_t stopSignals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // A file-size limit fails the write that passes it, which is answered
    // as any failed write, instead of ending the process.
    signal(SIGXFSZ, SIG_IGN);
    try {
        return Run(arguments);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "uninst-collector: %s\n", error.what());
        return 1;
    }
}
