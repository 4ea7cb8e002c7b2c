// The collector's settings from the command line, the environment and the
// configuration file, with their order; and the real program reading them,
// a PostgreSQL password from a file among them.
#include "collector/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/collector/collector_test_support.h"
#include "tests/common/postgres_cluster.h"
#include "tests/common/temp_dir.h"

namespace collector_test {
namespace {

using collector::Invocation;
using collector::SettingsError;
using testing_support::TempDir;
using Words = std::vector<std::string>;

// Each command with the options that are its own: "user" accepts --password-stdin, "forget" has
// none, and the tests below rely on that difference.
const collector::CommandSyntax kCommands[] = {{"forget", {}}, {"user", {"--password-stdin"}}};

// The environment is passed in as "NAME=value" words, so the results do not depend on the
// variables the test itself runs under.
Invocation Read(const Words& arguments, const Words& environment = {}) {
    return collector::ReadInvocation(arguments, environment, kCommands);
}

// What a configuration file gives for each setting, and what the
// environment and the command line make of it.
TEST(Settings, TheCommandLineWinsOverTheEnvironmentWhichWinsOverTheFile) {
    TempDir dir;
    // The lines also cover the forms a file may take: a comment, an empty line, blanks around a
    // name and its value or none around the sign, and "yes" for true.
    const auto file = dir.Write("collector.conf",
                                "# the publisher's settings\n"
                                "listen = 0.0.0.0:80\n"
                                "  database=/var/lib/stats.sqlite  \n"
                                "\n"
                                "threads = 8\n"
                                "public-page = yes\n"
                                "admin-listen = 127.0.0.1:9100\n");
    // A setting's variable is its name in capitals, with underscores for hyphens, after
    // UNINST_COLLECTOR_. PATH lacks that prefix and has to be passed over, not refused as an
    // unknown option.
    const Words environment = {"UNINST_COLLECTOR_DATABASE=/srv/env.sqlite",
                               "UNINST_COLLECTOR_THREADS=16", "PATH=/usr/bin",
                               "UNINST_COLLECTOR_PUBLIC_PAGE=false"};
    const auto fromFile = Read({"--config", file.string()}).settings;
    EXPECT_EQ(fromFile.listen, "0.0.0.0:80");
    EXPECT_EQ(fromFile.database, "/var/lib/stats.sqlite");
    EXPECT_EQ(fromFile.threads, 8u);
    EXPECT_TRUE(fromFile.publicPage);
    EXPECT_EQ(fromFile.adminListen, "127.0.0.1:9100");
    EXPECT_EQ(fromFile.surveyPath, "/survey");  // untouched: the default

    const auto withEnvironment = Read({"--config", file.string()}, environment).settings;
    EXPECT_EQ(withEnvironment.database, "/srv/env.sqlite");
    EXPECT_EQ(withEnvironment.threads, 16u);
    EXPECT_FALSE(withEnvironment.publicPage);
    // The sources are merged setting by setting: the environment does not name listen, so the
    // file's value stands.
    EXPECT_EQ(withEnvironment.listen, "0.0.0.0:80");

    // --threads comes before --config and still wins, so precedence goes by source and not by
    // position. Both ways of giving a value are used, and --public-page without one means true,
    // over the environment's false.
    const auto all = Read({"--threads=32", "--config", file.string(), "--database", "/cli.sqlite",
                           "--public-page"},
                          environment)
                         .settings;
    EXPECT_EQ(all.database, "/cli.sqlite");
    EXPECT_EQ(all.threads, 32u);
    EXPECT_TRUE(all.publicPage);

    // The environment may name the file as well; the command line's wins.
    const auto other = dir.Write("other.conf", "listen = 10.0.0.1:8080\n");
    EXPECT_EQ(Read({}, {"UNINST_COLLECTOR_CONFIG=" + other.string()}).settings.listen,
              "10.0.0.1:8080");
    // Only one file is read for listen here: the one named on the command line replaces the
    // environment's.
    EXPECT_EQ(Read({"--config", file.string()}, {"UNINST_COLLECTOR_CONFIG=" + other.string()})
                  .settings.listen,
              "0.0.0.0:80");
}

// Every mistake is refused with a message that says where it is.
TEST(Settings, MistakesAreRefusedWithWhereTheyAre) {
    TempDir dir;
    struct Case {
        std::string file;  // empty: no --config
        Words arguments;
        Words environment;
        // A part of the expected message, looked for anywhere in the text, because the full
        // message may hold the temporary directory's path.
        std::string message;
    } const cases[] = {
        {"listen 0.0.0.0:80\n", {}, {}, "collector.conf:1: expected \"name = value\""},
        {"# fine\nlisten-on = x\n", {}, {}, "collector.conf:2: there is no option \"listen-on\""},
        {"threads = 4\nthreads = 5\n", {}, {}, "collector.conf:2: threads is set already on line 1"},
        {"threads = many\n", {}, {}, "collector.conf:1: threads takes a whole number above 0"},
        {"public-page = maybe\n", {}, {}, "public-page takes true or false"},
        {"", {"--threads", "0"}, {}, "--threads: threads takes a whole number above 0"},
        {"", {"--listen"}, {}, "--listen needs a value"},
        {"", {"--lisen", "x"}, {}, "there is no option --lisen"},
        {"", {"-x"}, {}, "there is no option -x"},
        {"", {"stray"}, {}, "there is no command \"stray\""},
        {"", {"--threads", "4", "stray"}, {}, "unexpected argument \"stray\""},
        {"", {}, {"UNINST_COLLECTOR_THREDS=4"}, "environment UNINST_COLLECTOR_THREDS: there is no option \"threds\""},
        {"", {"forget", "x", "--listen", "1.2.3.4:5"}, {}, "--listen is not for the forget command"},
        {"", {"forget", "x", "--password-stdin"}, {}, "there is no option --password-stdin"},
        {"", {"--config", "/nonexistent/collector.conf"}, {}, "cannot read the configuration file /nonexistent/collector.conf"},
        {"", {"--database-password-file", "/nonexistent/password"}, {}, "cannot read the database password file"},
    };
    for (const auto& c : cases) {
        // A copy, since the cases are const and --config may have to be added.
        Words arguments = c.arguments;
        if (!c.file.empty()) {
            // Put in front so that the case's own words keep their order and their end; "--listen"
            // without a value must stay last to be noticed. Each case writes its file under the
            // same name, which the messages quote with the line number.
            arguments.insert(arguments.begin(),
                             {"--config", dir.Write("collector.conf", c.file).string()});
        }
        try {
            Read(arguments, c.environment);
            // Reached only when Read did not throw. It records the failure without ending the
            // loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const SettingsError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
                << error.what() << "\nexpected: " << c.message;
        }
    }
}

TEST(Settings, CommandsGetTheirWordsAndTheDatabaseSettings) {
    TempDir dir;
    const auto file = dir.Write("collector.conf", "listen = 0.0.0.0:80\ndatabase = /from/file\n");
    // The file's server settings do not stop a command; its database reaches it.
    const auto forget = Read({"forget", "--config", file.string(), "0123456789ABCDEF"});
    EXPECT_EQ(forget.command, "forget");
    EXPECT_EQ(forget.words, Words{"0123456789ABCDEF"});
    EXPECT_EQ(forget.settings.database, "/from/file");

    // An option of the command itself stays among its words, in its place, while --database is
    // taken out as a setting. After "--" everything counts as a word, so "--odd" is passed on and
    // the "--" is dropped.
    const auto user = Read({"user", "add", "--password-stdin", "--database=/x.sqlite", "--", "--odd"});
    EXPECT_EQ(user.command, "user");
    // The extra parentheses keep the macro from taking the commas in the braces as its own.
    EXPECT_EQ(user.words, (Words{"add", "--password-stdin", "--odd"}));
    EXPECT_EQ(user.settings.database, "/x.sqlite");

    EXPECT_TRUE(Read({"--help"}).help);
    EXPECT_TRUE(Read({"forget", "-h"}).help);
    // Without a command word the name is empty, not an error.
    EXPECT_EQ(Read({}).command, "");
}

TEST(Settings, ThePasswordIsTheFilesFirstLine) {
    TempDir dir;
    // The whole line ending goes, carriage return included, while the blank inside the password
    // stays.
    const auto password = dir.Write("password", "s3cret pass\r\nignored\n");
    EXPECT_EQ(Read({"--database-password-file", password.string()}).settings.databasePassword,
              "s3cret pass");
    // An empty first line is an error; the second line is not taken in its place.
    const auto empty = dir.Write("empty", "\nsecond\n");
    EXPECT_THROW(Read({"--database-password-file", empty.string()}), SettingsError);
}

// The real program serves with the file's settings and runs a command
// with them.
TEST(SettingsProgram, ServesAndForgetsWithTheConfigurationFile) {
    TempDir dir;
    // Nothing creates this file beforehand, so its existence after the run shows that the program
    // took the path from the configuration file.
    const auto database = dir.path() / "from-file.sqlite";
    const auto file = dir.Write("collector.conf", "database = " + database.string() + "\n");
    {
        // The block ends this object's life before forget is run on the same database.
        CollectorProcess collector({"--config", file.string()});
        EXPECT_EQ(GetStatus(collector.Url("/healthz")).code, 200);
    }
    EXPECT_TRUE(std::filesystem::exists(database));
    // Forgetting a machine with no reports succeeds with a count of zero.
    const auto [status, output] = RunCollector({"forget", "0123456789ABCDEF", "--config", file.string()});
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("deleted 0 requests"), std::string::npos) << output;

    // A mistake in the settings ends the program with status 2, and the message names the file and
    // line.
    const auto [badStatus, badOutput] = RunCollector({"--config", dir.Write("bad.conf", "x\n").string()});
    EXPECT_EQ(badStatus, 2);
    EXPECT_NE(badOutput.find("bad.conf:1"), std::string::npos) << badOutput;
    // A password file together with a SQLite database counts as a mistake in the settings too,
    // even though the file can be read.
    const auto sqlitePassword = RunCollector(
        {"--database", database.string(), "--database-password-file",
         dir.Write("password", "x\n").string()});
    EXPECT_EQ(sqlitePassword.first, 2) << sqlitePassword.second;
}

// A cluster that asks for a password: the program gets in with the file's
// and is turned away without it.
TEST(SettingsProgram, APostgresPasswordComesFromItsFile) {
    // The test has a cluster of its own because RequirePassword changes how that cluster admits
    // connections.
    testing_support::PostgresCluster cluster;
    if (!cluster.running()) {
        GTEST_SKIP() << cluster.problem();
    }
    // The database is made before the password is demanded. The address carries no password, so
    // the file is the only source of it below.
    const std::string address = cluster.NewDatabase("protected");
    ASSERT_FALSE(address.empty());
    ASSERT_TRUE(cluster.RequirePassword("Kw7pZ2xq"));
    TempDir dir;
    const auto password = dir.Write("password", "Kw7pZ2xq\n");
    chmod(password.c_str(), 0600);
    {
        CollectorProcess collector({"--database", address, "--database-password-file",
                                    password.string()});
        EXPECT_EQ(GetStatus(collector.Url("/healthz")).code, 200);
    }
    const auto [status, output] = RunCollector({"forget", "0123456789ABCDEF", "--database", address});
    // Status 1 and not 2: the settings are in order, and it is the database that turns the program
    // away.
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("password"), std::string::npos) << output;
    const auto wrong = RunCollector({"forget", "0123456789ABCDEF", "--database", address,
                                     "--database-password-file",
                                     dir.Write("wrong", "nope\n").string()});
    EXPECT_EQ(wrong.first, 1) << wrong.second;
    // The message about a wrong password must not repeat the password that was read from the file.
    EXPECT_EQ(wrong.second.find("nope"), std::string::npos) << wrong.second;
}

}  // namespace
}  // namespace collector_test
