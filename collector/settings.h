// The collector's settings: every option has one name, given as
// "--name VALUE" on the command line, as UNINST_COLLECTOR_NAME in the
// environment ("-" becomes "_") or as "name = value" in the configuration
// file; the command line wins over the environment, the environment over
// the file.
#pragma once

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "collector/http_layer.h"
#include "collector/store.h"

namespace collector {

struct Settings {
    std::string listen = "127.0.0.1:8080";
    std::string adminListen;  // empty: beside the page
    std::string database = "stats.sqlite";
    std::string databasePasswordFile;
    // The file's first line; for PostgreSQL only.
    std::string databasePassword;
    // Connections that write to PostgreSQL at once, each with a writer
    // thread; SQLite has one.
    std::size_t databaseWriters = kPostgresWriters;
    std::string surveys;
    std::string surveyPath = "/survey";
    std::string serverList;
    std::size_t threads = http::Limits().workers;
    std::size_t connectionsPerAddress = http::Limits().connectionsPerAddress;
    bool publicPage = false;
    std::size_t sessionHours = 12;
    std::size_t keepDays = 0;  // 0: everything is kept
    // Both or neither: HTTPS on `listen`.
    std::string tlsCertificate;
    std::string tlsKey;
};

// What a subcommand is, for reading its command line: its name and the
// flags of its own, which it gets among its words.
struct CommandSyntax {
    std::string_view name;
    std::vector<std::string_view> flags;
};

struct Invocation {
    std::string command;  // empty: serve
    // The command's own arguments and flags, in their order.
    std::vector<std::string> words;
    Settings settings;
    bool help = false;
};

// A setting that cannot be read: the message names its source.
class SettingsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr char kDefaultConfigFile[] = "/etc/uninst-collector/collector.conf";

// Reads the command line (without the program's name), the environment
// (NAME=VALUE texts) and the configuration file it names (or the default
// one, when that exists). A command is the first argument that is no
// option; a command takes only the options that reach its database.
// Throws SettingsError.
Invocation ReadInvocation(std::span<const std::string> arguments,
                          std::span<const std::string> environment,
                          std::span<const CommandSyntax> commands);

// One line per option: its name, what it takes and what it does.
std::string OptionsHelp();

}  // namespace collector
