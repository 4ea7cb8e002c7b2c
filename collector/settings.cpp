#include "collector/settings.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <variant>

namespace collector {
namespace {

using Field = std::variant<std::string Settings::*, std::size_t Settings::*, bool Settings::*>;

struct Option {
    std::string_view name;
    Field field;
    std::string_view takes;  // empty for a flag
    std::string_view help;
    bool forCommands = false;  // the subcommands take it as well
};

constexpr std::string_view kConfig = "config";
constexpr std::string_view kPasswordFile = "database-password-file";
constexpr std::string_view kEnvironmentPrefix = "UNINST_COLLECTOR_";

const Option kOptions[] = {
    {"listen", &Settings::listen, "HOST:PORT", "where reports, questionnaires and the page are served"},
    {"admin-listen", &Settings::adminListen, "HOST:PORT", "serve /healthz and /metrics there only"},
    {"database", &Settings::database, "FILE|postgresql://...", "the SQLite file or PostgreSQL database", true},
    {kPasswordFile, &Settings::databasePasswordFile, "FILE", "the PostgreSQL password, on the file's first line", true},
    {"surveys", &Settings::surveys, "DIR", "the folder of questionnaires"},
    {"survey-path", &Settings::surveyPath, "PATH", "the questionnaire's path before the game id"},
    {"server-list", &Settings::serverList, "FILE", "the Serverlist.ini whose key words are taken"},
    {"database-writers", &Settings::databaseWriters, "N", "connections that write to PostgreSQL at once", true},
    {"threads", &Settings::threads, "N", "workers that decode reports and read for the page"},
    {"connections-per-address", &Settings::connectionsPerAddress, "N", "open connections one client address may hold"},
    {"public-page", &Settings::publicPage, "", "the page and /api/ answer every address, not only loopback"},
    {"session-hours", &Settings::sessionHours, "N", "how long a login to the page lasts, in hours"},
    {"keep-days", &Settings::keepDays, "N", "delete what was received more than N days ago, in the background (none by default)"},
    {"tls-cert", &Settings::tlsCertificate, "FILE", "serve HTTPS with this certificate (PEM, its chain after it)"},
    {"tls-key", &Settings::tlsKey, "FILE", "the certificate's private key (PEM), readable by the service alone"},
};

const Option* FindOption(std::string_view name) {
    const auto found = std::find_if(std::begin(kOptions), std::end(kOptions),
                                    [&](const Option& option) { return option.name == name; });
    return found == std::end(kOptions) ? nullptr : found;
}

std::optional<bool> FlagValue(std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* yes : {"1", "true", "yes", "on"}) {
        if (lowered == yes) {
            return true;
        }
    }
    for (const char* no : {"0", "false", "no", "off"}) {
        if (lowered == no) {
            return false;
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> CountValue(std::string_view text) {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0) {
        return std::nullopt;
    }
    return value;
}

// Sets one option from `source` (which names where the value came from).
void Apply(Settings& settings, const Option& option, const std::string& value,
           const std::string& source) {
    std::visit(
        [&](auto member) {
            using Value = std::remove_reference_t<decltype(settings.*member)>;
            if constexpr (std::is_same_v<Value, std::string>) {
                settings.*member = value;
            } else if constexpr (std::is_same_v<Value, bool>) {
                const auto flag = FlagValue(value);
                if (!flag) {
                    throw SettingsError(source + ": " + std::string(option.name) +
                                        " takes true or false, not \"" + value + "\"");
                }
                settings.*member = *flag;
            } else {
                const auto count = CountValue(value);
                if (!count) {
                    throw SettingsError(source + ": " + std::string(option.name) +
                                        " takes a whole number above 0, not \"" + value + "\"");
                }
                settings.*member = *count;
            }
        },
        option.field);
}

// Where each value came from and what it is, by option name; later
// sources replace earlier ones.
struct Values {
    std::map<std::string, std::pair<std::string, std::string>, std::less<>> byName;
};

std::string Trimmed(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) {
        return {};
    }
    const auto end = text.find_last_not_of(" \t\r");
    return std::string(text.substr(begin, end - begin + 1));
}

void ReadFile(const std::string& path, bool required, Values& values) {
    std::ifstream in(path);
    if (!in) {
        if (!required && errno == ENOENT) {
            return;
        }
        throw SettingsError("cannot read the configuration file " + path + ": " +
                            std::strerror(errno));
    }
    std::map<std::string, int, std::less<>> lines;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        const std::string text = Trimmed(line);
        if (text.empty() || text.front() == '#') {
            continue;
        }
        const std::string where = path + ":" + std::to_string(number);
        const auto equals = text.find('=');
        if (equals == std::string::npos) {
            throw SettingsError(where + ": expected \"name = value\"");
        }
        const std::string name = Trimmed(std::string_view(text).substr(0, equals));
        if (FindOption(name) == nullptr) {
            throw SettingsError(where + ": there is no option \"" + name + "\"");
        }
        if (const auto first = lines.find(name); first != lines.end()) {
            throw SettingsError(where + ": " + name + " is set already on line " +
                                std::to_string(first->second));
        }
        lines.emplace(name, number);
        values.byName[name] = {where, Trimmed(std::string_view(text).substr(equals + 1))};
    }
}

// UNINST_COLLECTOR_ADMIN_LISTEN=... as "admin-listen"; the configuration
// file's own name is given as "config".
Values ReadEnvironment(std::span<const std::string> environment) {
    Values values;
    for (const auto& entry : environment) {
        const auto equals = entry.find('=');
        if (!entry.starts_with(kEnvironmentPrefix) || equals == std::string::npos) {
            continue;
        }
        const std::string variable = entry.substr(0, equals);
        std::string name = variable.substr(kEnvironmentPrefix.size());
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
            return c == '_' ? '-' : static_cast<char>(std::tolower(c));
        });
        if (name != kConfig && FindOption(name) == nullptr) {
            throw SettingsError("environment " + variable + ": there is no option \"" + name +
                                "\"");
        }
        values.byName[name] = {"environment " + variable, entry.substr(equals + 1)};
    }
    return values;
}

struct CommandLine {
    Values values;
    std::string command;
    std::vector<std::string> words;
    bool help = false;
};

CommandLine ReadCommandLine(std::span<const std::string> arguments,
                            std::span<const CommandSyntax> commands) {
    CommandLine line;
    const CommandSyntax* command = nullptr;
    std::size_t i = 0;
    if (!arguments.empty() && !arguments[0].starts_with("-")) {
        const auto found = std::find_if(commands.begin(), commands.end(),
                                        [&](const CommandSyntax& c) { return c.name == arguments[0]; });
        if (found == commands.end()) {
            throw SettingsError("there is no command \"" + arguments[0] + "\"");
        }
        command = &*found;
        line.command = arguments[0];
        i = 1;
    }
    for (bool options = true; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (!options || !argument.starts_with("-") || argument == "-") {
            if (command == nullptr) {
                throw SettingsError("unexpected argument \"" + argument + "\"");
            }
            line.words.push_back(argument);
            continue;
        }
        if (argument == "--") {
            options = false;
            continue;
        }
        if (argument == "-h" || argument == "--help") {
            line.help = true;
            continue;
        }
        if (command != nullptr &&
            std::find(command->flags.begin(), command->flags.end(), argument) != command->flags.end()) {
            line.words.push_back(argument);
            continue;
        }
        const auto equals = argument.find('=');
        const std::string name = argument.substr(2, equals == std::string::npos ? std::string::npos
                                                                               : equals - 2);
        const Option* option = FindOption(name);
        if (!argument.starts_with("--") || (option == nullptr && name != kConfig)) {
            throw SettingsError("there is no option " + argument.substr(0, equals));
        }
        if (command != nullptr && option != nullptr && !option->forCommands) {
            throw SettingsError("--" + name + " is not for the " + line.command + " command");
        }
        std::string value;
        if (equals != std::string::npos) {
            value = argument.substr(equals + 1);
        } else if (option != nullptr && option->takes.empty()) {
            value = "true";
        } else if (i + 1 < arguments.size()) {
            value = arguments[++i];
        } else {
            throw SettingsError("--" + name + " needs a value");
        }
        line.values.byName[name] = {"--" + name, value};
    }
    return line;
}

// The configuration file's name: the command line's, the environment's, or
// the default one, which may be missing.
void ReadConfigFile(const CommandLine& line, const Values& environment, Values& file) {
    for (const Values* source : {&line.values, &environment}) {
        if (const auto found = source->byName.find(kConfig); found != source->byName.end()) {
            ReadFile(found->second.second, true, file);
            return;
        }
    }
    ReadFile(kDefaultConfigFile, false, file);
}

std::string ReadPassword(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw SettingsError("cannot read the database password file " + path + ": " +
                            std::strerror(errno));
    }
    std::string password;
    std::getline(in, password);
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    if (password.empty()) {
        throw SettingsError("the database password file " + path + " has no password on its first line");
    }
    return password;
}

}  // namespace

Invocation ReadInvocation(std::span<const std::string> arguments,
                          std::span<const std::string> environment,
                          std::span<const CommandSyntax> commands) {
    const CommandLine line = ReadCommandLine(arguments, commands);
    Invocation invocation{line.command, line.words, {}, line.help};
    if (line.help) {
        return invocation;
    }
    const Values fromEnvironment = ReadEnvironment(environment);
    Values fromFile;
    ReadConfigFile(line, fromEnvironment, fromFile);
    const Values* const sources[] = {&fromFile, &fromEnvironment, &line.values};
    for (const Values* source : sources) {
        for (const auto& [name, value] : source->byName) {
            if (const Option* option = FindOption(name)) {
                Apply(invocation.settings, *option, value.second, value.first);
            }
        }
    }
    if (!invocation.settings.databasePasswordFile.empty()) {
        invocation.settings.databasePassword = ReadPassword(invocation.settings.databasePasswordFile);
    }
    return invocation;
}

std::string OptionsHelp() {
    const auto line = [](std::string words, std::string_view what) {
        words.resize(std::max<std::size_t>(words.size() + 2, 40), ' ');
        return words + std::string(what) + "\n";
    };
    std::string help = line("  --config FILE", "the configuration file (" +
                                                  std::string(kDefaultConfigFile) + " if it exists)");
    for (const auto& option : kOptions) {
        std::string words = "  --" + std::string(option.name);
        if (!option.takes.empty()) {
            words += " " + std::string(option.takes);
        }
        help += line(words, option.help);
    }
    return help;
}

}  // namespace collector
