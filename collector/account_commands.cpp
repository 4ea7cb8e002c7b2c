#include "collector/account_commands.h"

#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "collector/accounts.h"

namespace collector {
namespace {

constexpr char kUserUsage[] =
    "usage: uninst-collector user add NAME [--password-stdin]\n"
    "       uninst-collector user remove NAME\n"
    "       uninst-collector user list\n";
constexpr char kTokenUsage[] =
    "usage: uninst-collector token add NAME\n"
    "       uninst-collector token remove NAME\n"
    "       uninst-collector token list\n";

int Usage(const char* usage) {
    std::fputs(usage, stderr);
    return 2;
}

int Failed(const std::string& message) {
    std::fprintf(stderr, "uninst-collector: %s\n", message.c_str());
    return 1;
}

// One line without its line end; nothing when the stream has ended.
std::optional<std::string> ReadLine(std::FILE* in) {
    std::string line;
    int c = 0;
    while ((c = std::fgetc(in)) != EOF && c != '\n') {
        line += static_cast<char>(c);
    }
    if (c == EOF && line.empty()) {
        return std::nullopt;
    }
    if (line.ends_with('\r')) {
        line.pop_back();
    }
    return line;
}

// The terminal as it was before the echo went off, for the handler below.
int echoingTerminal = -1;
termios echoing{};

// Ctrl-C or SIGTERM at the prompt ends the program with the echo back on.
extern "C" void RestoreEchoAndEnd(int signal) {
    tcsetattr(echoingTerminal, TCSAFLUSH, &echoing);
    _exit(128 + signal);
}

// Asks on the terminal with its echo off, and turns it back on. The prompt
// comes once the echo is off, since switching it drops what was typed
// before. The program blocks SIGINT and SIGTERM for an orderly stop; here
// they end it at once.
std::optional<std::string> AskHidden(std::FILE* tty, const char* prompt) {
    echoingTerminal = fileno(tty);
    const bool terminal = tcgetattr(echoingTerminal, &echoing) == 0;
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    struct sigaction ending {};
    ending.sa_handler = RestoreEchoAndEnd;
    sigaction(SIGINT, &ending, nullptr);
    sigaction(SIGTERM, &ending, nullptr);
    if (terminal) {
        termios quiet = echoing;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(echoingTerminal, TCSAFLUSH, &quiet);
    }
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    std::fputs(prompt, tty);
    std::fflush(tty);
    auto line = ReadLine(tty);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    if (terminal) {
        tcsetattr(echoingTerminal, TCSAFLUSH, &echoing);
    }
    std::fputs("\n", tty);
    return line;
}

std::string NewPassword(bool fromStandardInput) {
    if (fromStandardInput) {
        auto line = ReadLine(stdin);
        if (!line) {
            throw AccountError("no password on standard input");
        }
        return *line;
    }
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> tty(std::fopen("/dev/tty", "r+e"),
                                                              std::fclose);
    if (!tty) {
        throw AccountError("no terminal to ask for the password on; give it with --password-stdin");
    }
    const auto first = AskHidden(tty.get(), "Password: ");
    const auto second = first ? AskHidden(tty.get(), "Password again: ") : std::nullopt;
    if (!second) {
        throw AccountError("no password was given");
    }
    if (*first != *second) {
        throw AccountError("the two passwords differ");
    }
    return *first;
}

void PrintNamed(const std::vector<Named>& rows) {
    for (const Named& row : rows) {
        std::printf("%s\t%s\n", row.name.c_str(), row.createdAt.c_str());
    }
}

// "add NAME [--password-stdin]" in either order: the name, and whether
// the flag is there; nothing for other words.
std::optional<std::pair<std::string, bool>> AddWords(const std::vector<std::string>& words) {
    const auto flag = std::find(words.begin() + 1, words.end(), "--password-stdin");
    std::vector<std::string> rest(words.begin() + 1, words.end());
    std::erase(rest, "--password-stdin");
    if (rest.size() != 1 || rest[0].starts_with("--")) {
        return std::nullopt;
    }
    return std::pair(rest[0], flag != words.end());
}

// What the two commands share: "remove NAME" and "list".
struct Kind {
    const char* noun;
    const char* usage;
    bool (AccountStore::*remove)(std::string_view);
    std::vector<Named> (AccountStore::*list)();
};

// "add …" runs `add`; the exit status.
template <typename Add>
int Manage(AccountStore& accounts, const std::vector<std::string>& words, const Kind& kind,
           Add add) {
    const std::string_view action = words.empty() ? "" : std::string_view(words[0]);
    try {
        if (action == "add") {
            return add();
        }
        if (action == "remove" && words.size() == 2) {
            if (!(accounts.*kind.remove)(words[1])) {
                return Failed("there is no " + std::string(kind.noun) + " named " + words[1]);
            }
            std::printf("uninst-collector: removed the %s %s\n", kind.noun, words[1].c_str());
            return 0;
        }
        if (action == "list" && words.size() == 1) {
            PrintNamed((accounts.*kind.list)());
            return 0;
        }
    } catch (const AccountError& error) {
        return Failed(error.what());
    }
    return Usage(kind.usage);
}

}  // namespace

int UserCommand(AccountStore& accounts, const std::vector<std::string>& words) {
    const Kind kind{"account", kUserUsage, &AccountStore::RemoveUser, &AccountStore::Users};
    return Manage(accounts, words, kind, [&] {
        const auto add = AddWords(words);
        if (!add) {
            return Usage(kUserUsage);
        }
        accounts.AddUser(add->first, NewPassword(add->second));
        std::printf("uninst-collector: added the account %s\n", add->first.c_str());
        return 0;
    });
}

int TokenCommand(AccountStore& accounts, const std::vector<std::string>& words) {
    const Kind kind{"token", kTokenUsage, &AccountStore::RemoveToken, &AccountStore::Tokens};
    return Manage(accounts, words, kind, [&] {
        if (words.size() != 2) {
            return Usage(kTokenUsage);
        }
        const std::string token = accounts.AddToken(words[1]);
        std::fprintf(stderr,
                     "uninst-collector: the token %s, shown this once (send it as "
                     "\"Authorization: Bearer TOKEN\"):\n",
                     words[1].c_str());
        std::printf("%s\n", token.c_str());
        return 0;
    });
}

}  // namespace collector
