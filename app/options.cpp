#include "app/options.h"

#include <string_view>

namespace {

// An option's value, from "--name=value" or the next argument.
bool TakeValue(std::string_view argument, std::string_view name, int& index, int argc,
               const char* const* argv, std::optional<std::string>& value) {
    if (argument == name) {
        if (index + 1 < argc) {
            value = argv[++index];
        } else {
            value = std::string();
        }
        return true;
    }
    if (argument.size() > name.size() && argument.starts_with(name) &&
        argument[name.size()] == '=') {
        value = std::string(argument.substr(name.size() + 1));
        return true;
    }
    return false;
}

void AppendToFolder(std::string& folder, std::string_view part) {
    if (!folder.empty()) {
        folder += ' ';
    }
    folder += part;
}

}  // namespace

std::variant<UninstallOptions, UsageError> ParseCommandLine(int argc, const char* const* argv) {
    UninstallOptions options;
    bool onlyFolder = false;
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        std::optional<std::string> value;
        if (onlyFolder || !argument.starts_with("-") || argument == "-") {
            AppendToFolder(options.installDir, argument);
        } else if (argument == "--") {
            onlyFolder = true;
        } else if (argument == "--help" || argument == "-h") {
            options.help = true;
        } else if (argument == "--unattended") {
            options.unattended = true;
        } else if (argument == "--trash") {
            options.trash = true;
        } else if (argument == "--dry-run") {
            options.dryRun = true;
        } else if (argument == "--keep-saves" || argument == "--remove-saves") {
            const bool keep = argument == "--keep-saves";
            if (options.keepSaves && *options.keepSaves != keep) {
                return UsageError{"--keep-saves and --remove-saves exclude each other"};
            }
            options.keepSaves = keep;
        } else if (TakeValue(argument, "--log", index, argc, argv, value)) {
            if (value->empty()) {
                return UsageError{"--log needs a file"};
            }
            options.logFile = *value;
        } else {
            return UsageError{"unknown option " + std::string(argument)};
        }
    }
    return options;
}

std::vector<std::string> UninstallOptions::Arguments() const {
    std::vector<std::string> arguments;
    const auto add = [&](bool on, const char* name) {
        if (on) {
            arguments.emplace_back(name);
        }
    };
    add(unattended, "--unattended");
    add(trash, "--trash");
    add(dryRun, "--dry-run");
    if (keepSaves) {
        arguments.emplace_back(*keepSaves ? "--keep-saves" : "--remove-saves");
    }
    if (logFile) {
        arguments.push_back("--log=" + logFile->string());
    }
    if (!installDir.empty()) {
        arguments.emplace_back("--");
        arguments.push_back(installDir);
    }
    return arguments;
}

std::string UsageText() {
    return "Usage: uninst [OPTION]... [FOLDER]\n"
           "Removes the game installed in FOLDER: its files, registry entries and shortcuts.\n"
           "Without FOLDER, the uninstaller in a game's folder removes that game.\n"
           "\n"
           "  --unattended    no window: progress on standard error, the result as the exit "
           "status\n"
           "  --dry-run       print what would be removed and what kept, change nothing\n"
           "  --trash         move the files into the Trash instead of deleting them\n"
           "  --keep-saves    keep the game's save folders (the default)\n"
           "  --remove-saves  remove the game's save folders with the rest\n"
           "  --log FILE      write the uninstall log to FILE\n"
           "  -h, --help      show this text\n"
           "  --              what follows is the folder, even if it begins with \"-\"\n"
           "\n"
           "Exit status:\n"
           "  0  everything was removed\n"
           "  1  a usage or configuration error\n"
           "  2  the folder must not be removed\n"
           "  3  the game is running\n"
           "  4  some files could not be removed (the rest was)\n"
           "  5  no Trash can be used for the folder\n"
           "  6  an uninstaller already runs for the folder\n";
}
