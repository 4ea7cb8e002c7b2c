#include "app/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// argv for `arguments`, with the program's name in front.
std::variant<UninstallOptions, UsageError> Parse(std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), "uninst");
    return ParseCommandLine(static_cast<int>(arguments.size()), arguments.data());
}

UninstallOptions Options(std::vector<const char*> arguments) {
    auto parsed = Parse(arguments);
    if (const auto* error = std::get_if<UsageError>(&parsed)) {
        ADD_FAILURE() << error->message;
        return {};
    }
    return std::get<UninstallOptions>(parsed);
}

TEST(CommandLine, TheFolderIsEveryArgumentThatIsNoOptionJoinedWithBlanks) {
    EXPECT_EQ(Options({}).installDir, "");
    EXPECT_EQ(Options({"/opt/Program", "Files/X"}).installDir, "/opt/Program Files/X");
    EXPECT_EQ(Options({"/opt/Program Files/X"}).installDir, "/opt/Program Files/X");
    EXPECT_EQ(Options({"--unattended", "/games/a b", "--trash"}).installDir, "/games/a b");
    EXPECT_EQ(Options({"--", "--odd", "name"}).installDir, "--odd name");
}

TEST(CommandLine, ReadsEveryOptionAndPassesThemOnAsTheyWere) {
    const UninstallOptions options = Options({"/games/x", "--unattended", "--trash", "--dry-run",
                                              "--remove-saves", "--log", "/tmp/a log"});
    EXPECT_TRUE(options.unattended);
    EXPECT_TRUE(options.trash);
    EXPECT_TRUE(options.dryRun);
    EXPECT_EQ(options.keepSaves, false);
    EXPECT_EQ(options.logFile, std::filesystem::path("/tmp/a log"));
    EXPECT_FALSE(options.help);
    EXPECT_EQ(Options({"--log=/tmp/b"}).logFile, std::filesystem::path("/tmp/b"));
    EXPECT_EQ(Options({"--keep-saves", "--keep-saves"}).keepSaves, true);
    EXPECT_FALSE(Options({"/games/x"}).keepSaves.has_value());
    EXPECT_TRUE(Options({"--dry-run"}).Windowless());
    EXPECT_FALSE(Options({"--trash"}).Windowless());
    EXPECT_TRUE(Options({"-h"}).help);

    // The launcher's copy reads what the launcher was given, and a folder
    // that looks like an option stays a folder.
    UninstallOptions launched = options;
    launched.installDir = "-games/x y";
    std::vector<std::string> arguments = launched.Arguments();
    std::vector<const char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    const UninstallOptions again = Options(argv);
    EXPECT_EQ(again.installDir, launched.installDir);
    EXPECT_EQ(again.Arguments(), arguments);
}

TEST(CommandLine, RefusesWhatItCannotRead) {
    for (const auto& arguments :
         std::vector<std::vector<const char*>>{{"--unattend"},
                                               {"-x"},
                                               {"--keep-saves", "--remove-saves"},
                                               {"--log"},
                                               {"--log="},
                                               {"--help=yes"}}) {
        const auto parsed = Parse(arguments);
        EXPECT_TRUE(std::holds_alternative<UsageError>(parsed)) << arguments.front();
    }
}

TEST(CommandLine, TheHelpNamesEveryOptionAndExitStatus) {
    const std::string help = UsageText();
    for (const char* option : {"--unattended", "--dry-run", "--trash", "--keep-saves",
                               "--remove-saves", "--log FILE", "--help"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
    for (int status = kExitDone; status <= kExitAlreadyRunning; ++status) {
        EXPECT_NE(help.find("  " + std::to_string(status) + "  "), std::string::npos) << status;
    }
}

}  // namespace
