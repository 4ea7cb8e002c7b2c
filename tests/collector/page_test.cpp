// The page in a real browser: Debian's headless Chromium draws it over a
// database filled here, with player texts that try to become markup.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "collector/json_text.h"
#include "collector/sql.h"
#include "collector/store.h"
#include "collector/submission.h"
#include "support/text.h"
#include "tests/collector/collector_test_support.h"

// Fills SQLite databases with made-up uninstall reports, serves them through a running collector
// and checks what headless Chromium makes of its page. Reports pass through the collector's own
// decoding and store, so the page reads what real submissions would leave behind. A plain dump of
// the DOM is enough for the first test. The others drive the browser over a pipe, where one
// command is sent and its answer awaited before the next. The expected figures are counted with
// SQL in the same database, and each test closes its store before the collector opens the file.
extern char** environ;

namespace collector_test {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// UNINST_SOURCE_DIR has to come from the build as a string literal, so the questionnaires are
// found whatever the working directory is.
const fs::path kShippedSurveys = fs::path(UNINST_SOURCE_DIR) / "collector/surveys";
// The days the filled databases hold, so that the page draws them whatever
// day it is.
constexpr char kFilledDays[] = "#from=2026-12-15&to=2026-12-20";

// Both forms are needed: a script element inserted through innerHTML does not run, but a broken
// image still fires its onerror. A run of either would show as a changed title. They serve as
// player texts in Fill() and as filter values in the address.
constexpr const char* kInjections[] = {
    "<img src=x onerror=\"document.title='pwned'\">",
    "</li><script>document.title='pwned'</script>",
};

// A small deterministic sequence, so that the screenshot is the same each run.
class Dice {
  public:
    // The state wraps modulo 2^64, which unsigned arithmetic defines. Only its top 31 bits are
    // used, because the low bits of such a generator repeat after short periods, and they fit an
    // int. The result lies in 0 to sides - 1, so sides must be positive. One roll more or less
    // shifts every later one and so changes the filled data and the screenshot.
    int Roll(int sides) {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<int>((state_ >> 33) % static_cast<unsigned>(sides));
    }

  private:
    unsigned long long state_ = 12;
};

// Makes a JSON string literal: C:\Games becomes "C:\\Games" with its quotes. Only quotes and
// backslashes are escaped, so the text must hold no control characters such as a newline; UTF-8
// bytes pass through unchanged.
std::string Quoted(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

// Filled by position in braces, so the order of the members matters. The memory is in bytes, and
// the game falls back to the one that Fill() reports on.
struct Machine {
    std::string id, os, cpu;
    long long memory;
    std::string game = "1001";
};

// Builds a form body as a client would post it, decodes it for the event endpoint and saves the
// result. `extra` is spliced in before the closing brace, so it must be empty or start with a
// comma and hold complete JSON members. A failed ASSERT leaves only this function: the test is
// marked failed, but the caller goes on with its next report.
void Store(collector::ReportStore& store, const Machine& machine, const std::string& day,
           const std::string& code, const std::string& extra) {
    // The id and the OS code go in unescaped and must not contain quotes or backslashes; the CPU
    // name and the game go through Quoted().
    const std::string info =
        "{\"CPU\":[{\"CPU_Architecture\":\"x64\",\"CPU_Name\":" + Quoted(machine.cpu) +
        "}],\"Mac\":\"00-1a-2b-3c-4d-5e\",\"MachId\":\"" + machine.id +
        "\",\"Memory_Total_Capacity\":" + std::to_string(machine.memory) + ",\"OS\":\"" +
        machine.os +
        "\",\"Sessionid\":\"S1\"\n,\"DVersion\":\"1.8\",\"AppVersion\":\"1.0.0.1\",\"GameID\":" +
        Quoted(machine.game) + ",\"GVersion\":\"1.0.0.1\"" + extra + "}";
    const std::string body = "code=" + code + "&info=" + UrlEncode(info);
    auto decoded = collector::Decode(collector::Endpoint::Event, body,
                                     collector::ReadKeyWords(collector::ShippedServerList()));
    // Has to be fatal, since std::get below throws when the variant holds something other than a
    // submission.
    ASSERT_TRUE(std::holds_alternative<collector::Submission>(decoded)) << info;
    // The day becomes a full timestamp at ten o'clock. As text, 2026-12-16T10:00:00.000Z sorts
    // after 2026-12-16 and before 2026-12-17, which is what the conditions given to CountEvents()
    // rely on.
    ASSERT_EQ(store.Save(std::get<collector::Submission>(decoded), day + "T10:00:00.000Z", body),
              collector::Saved::Stored);
}

// Six days of a demo game's uninstalls by forty machines.
void Fill(collector::ReportStore& store) {
    const char* cpus[] = {"Intel(R) Core(TM) i5-8400 CPU @ 2.80GHz",
                          "AMD Ryzen 5 3600 6-Core Processor",
                          "Intel(R) Core(TM) i7-10700 CPU @ 2.90GHz"};
    // A repeated entry doubles its chance: 1000640 comes up for about half of the machines, as
    // does 16 GiB below.
    const char* oses[] = {"1000640", "1000640", "601640", "602320"};
    const long long gib = 1LL << 30;
    const long long memories[] = {8 * gib, 16 * gib, 16 * gib, 32 * gib};
    const char* files[] = {"C:\\Games\\Demo\\bin\\game.exe",
                           "C:\\Games\\Demo\\data\\maps\\map3.pak",
                           "C:\\Games\\Demo\\logs\\game.log"};
    const char* texts[] = {"画面太卡", "朋友都不玩了", "更新太慢，希望多出新地图", kInjections[0],
                           kInjections[1]};
    Dice dice;
    for (int m = 0; m < 40; ++m) {
        // Fourteen zeros, two hex digits and the terminator fill the array exactly; machine 39
        // ends in 27.
        char id[17];
        std::snprintf(id, sizeof id, "00000000000000%02X", m);
        // Braces evaluate their initializers from left to right, so the rolls come in a fixed
        // order. The same calls as function arguments could be evaluated in another order by
        // another compiler.
        const Machine machine{id, oses[dice.Roll(4)], cpus[dice.Roll(3)], memories[dice.Roll(4)]};
        // A roll of 0 to 5 gives the 15th to the 20th, the same span as kFilledDays; the two have
        // to change together.
        const std::string day = "2026-12-" + std::to_string(15 + dice.Roll(6));
        // The first few players write a free text; they always finish.
        const bool writes = m < 5;
        // The order of the condition matters: for the first five machines the dice are not rolled
        // at all, and the writer of each text is sure to reach the last report.
        if (!writes && dice.Roll(5) == 0) {
            Store(store, machine, day, "12050000", "");
            continue;
        }
        Store(store, machine, day, "12040000", "");
        for (const char* file : files) {
            if (dice.Roll(3) == 0) {
                Store(store, machine, day, "12990201", ",\"ErrorMsg\":" + Quoted(file));
            }
        }
        if (!writes && dice.Roll(4) == 0) {
            continue;  // the report of the answers did not arrive
        }
        // The string is always 20 characters long: four zeros, then 16 places. The first four
        // places are 1 in a third of the cases, the next three in half, and the last nine stay 0
        // without a roll.
        std::string survey = "0000";
        for (int bit = 0; bit < 16; ++bit) {
            survey += bit < 4 ? (dice.Roll(3) == 0 ? '1' : '0')
                              : (bit < 7 && dice.Roll(2) == 0 ? '1' : '0');
        }
        // Machines 0 to 4 take the five texts in order, so the two injections belong to machines 3
        // and 4. The test on `writes` also keeps the index inside the array.
        const std::string text = writes ? texts[m] : "";
        // Most were asked whether to keep their saves; most kept them.
        const char* keepSaves[] = {"", ",\"KeepSaves\":\"1\"", ",\"KeepSaves\":\"1\"",
                                   ",\"KeepSaves\":\"0\""};
        // The choice about the saves follows the machine's number instead of the dice. Machine 4
        // sends no KeepSaves, 5 and 6 send 1, and 7 sends 0.
        Store(store, machine, day, "12060000",
              (text.empty() ? "" : ",\"ErrorMsg\":" + Quoted(text)) + ",\"survey\":\"" + survey +
                  "\",\"surveyid\":\"7\"" + keepSaves[m % 4]);
    }
}

// A database in `dir` that Fill() has filled.
std::string FilledDatabase(const TempDir& dir) {
    // The returned path stays usable only as long as the caller keeps `dir`. The store is closed
    // on return, before a collector opens the same file.
    const std::string database = (dir.path() / "stats.sqlite").string();
    collector::ReportStore store(database);
    Fill(store);
    return database;
}

// Headless Chromium, in a profile folder of its own.
std::vector<std::string> Chromium(const fs::path& profile) {
    // Run under timeout, a browser that hangs ends after 120 seconds and cannot block the waits on
    // it for good. The same limit covers the whole life of a DevTools object, so a test has to
    // finish its browser work within it. The process id that Start() gives is therefore that of
    // timeout, which passes the inherited descriptors on.
    std::vector<std::string> command = {"timeout",
                                        "120",
                                        "chromium",
                                        "--headless",
                                        "--disable-gpu",
                                        "--disable-quic",
                                        "--no-first-run",
                                        "--disable-background-networking",
                                        "--disable-component-update",
                                        "--disable-sync",
                                        "--disable-dev-shm-usage",
                                        "--user-data-dir=" + profile.string(),
                                        "--window-size=1280,1700",
                                        "--hide-scrollbars"};
    if (geteuid() == 0) {
        command.push_back("--no-sandbox");  // its sandbox refuses to run as root
    }
    return command;
}

// Starts the command (found on PATH) with the descriptors that `place`
// adds and stderr to /dev/null; its process id, or -1.
pid_t Start(std::vector<std::string> command,
            const std::function<void(posix_spawn_file_actions_t&)>& place) {
    // posix_spawnp wants writable, null-terminated arguments, which is why the command is taken by
    // value. The pointers lead into its strings, so it must not be changed after this loop.
    std::vector<char*> argv;
    for (auto& argument : command) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries out the actions in the order they were added, so those of the caller come
    // before stderr is redirected.
    place(actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns an error number and does not report through errno; zero means that the
    // process was started.
    return spawned == 0 ? pid : -1;
}

// Runs the command with its output into `output`.
int RunProgram(std::vector<std::string> command, const fs::path& output) {
    const pid_t pid = Start(std::move(command), [&](posix_spawn_file_actions_t& actions) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    });
    int status = 0;
    // A failed start, a failed wait and a death by signal all give -1, so that none can pass for
    // an exit code. A run cut off by timeout normally gives 124.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

bool OnPath(const char* program) {
    const char* path = std::getenv("PATH");
    // For /usr/bin:/bin the first round tries /usr/bin/chromium and drops nine characters, the
    // second tries /bin/chromium and empties the rest. An unset PATH counts as empty and gives
    // false.
    for (std::string_view rest = path != nullptr ? path : ""; !rest.empty();) {
        const auto colon = rest.find(':');
        if (access((fs::path(rest.substr(0, colon)) / program).c_str(), X_OK) == 0) {
            return true;
        }
        rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
    }
    return false;
}

// The page at `url` as Chromium leaves it once drawn.
std::string DrawnPage(const fs::path& dir, const std::string& name, const std::string& url) {
    // The name keeps the profile and the output of each run apart within one folder.
    auto dump = Chromium(dir / ("profile-" + name));
    // Under a virtual time budget Chromium runs the page's timers ahead instead of waiting in real
    // time, and dumps the DOM when the budget of 15 seconds is spent.
    dump.insert(dump.end(), {"--virtual-time-budget=15000", "--dump-dom", url});
    EXPECT_EQ(RunProgram(dump, dir / (name + ".html")), 0);
    return testing_support::ReadFile(dir / (name + ".html"));
}

// Collects six bits per digit and emits a byte as soon as eight are held. With iVBO the digits are
// 34, 21, 1 and 14: after the second, 12 bits make 2197, whose upper eight are 0x89; the next two
// digits complete P and N. Old bits that overflow at the top of `bits` have already been emitted.
std::string FromBase64(std::string_view text) {
    static constexpr std::string_view kDigits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    unsigned bits = 0;
    int held = 0;
    for (const char c : text) {
        const auto value = kDigits.find(c);
        if (value == std::string_view::npos) {
            continue;  // padding
        }
        bits = (bits << 6) | static_cast<unsigned>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            bytes += static_cast<char>((bits >> held) & 0xFF);
        }
    }
    return bytes;
}

// Chromium driven over its DevTools pipe (it reads commands from file
// descriptor 3 and answers on 4, each message ended by a NUL), for what a
// dump of the page cannot do: click, and wait for what follows.
class DevTools {
  public:
    explicit DevTools(const fs::path& profile) {
        int commands[2], replies[2];
        // Close-on-exec keeps the browser from inheriting this process's own ends. If it held the
        // write end of its command pipe, it would never see that pipe close, and the destructor
        // would wait until the timeout. The copies made on 3 and 4 below do stay open across the
        // exec.
        if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(replies, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        auto command = Chromium(profile);
        command.insert(command.end(), {"--remote-debugging-pipe", "about:blank"});
        pid_ = Start(std::move(command), [&](posix_spawn_file_actions_t& actions) {
            posix_spawn_file_actions_adddup2(&actions, commands[0], 3);
            posix_spawn_file_actions_adddup2(&actions, replies[1], 4);
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        });
        // The browser's ends must be closed here. While this process kept the write end of the
        // replies, read() would block after the browser's death instead of reporting the end.
        close(commands[0]);
        close(replies[1]);
        commands_ = commands[1];
        replies_ = replies[0];
        if (pid_ < 0) {
            throw std::runtime_error("cannot start chromium");
        }
    }
    ~DevTools() {
        // Without its pipe the browser ends.
        close(commands_);
        close(replies_);
        // Must follow the closes, as it blocks until the process has ended. It also reaps the
        // child, so nothing still uses the profile folder through it when the test's folder goes.
        waitpid(pid_, nullptr, 0);
    }
    DevTools(const DevTools&) = delete;
    DevTools& operator=(const DevTools&) = delete;

    // A new tab on `url`; the session that speaks to it.
    std::string Open(const std::string& url) {
        Json::Value target;
        target["url"] = url;
        Json::Value attach;
        attach["targetId"] = Send("Target.createTarget", target)["targetId"];
        // In flat mode the commands for a tab travel over the same pipe with a sessionId at their
        // top level, which is where Send() puts it.
        attach["flatten"] = true;
        return Send("Target.attachToTarget", attach)["sessionId"].asString();
    }

    // The tab drawn at the size of the other runs, as PNG bytes.
    std::string Screenshot(const std::string& session) {
        Json::Value size;
        size["width"] = 1280;
        size["height"] = 1700;
        size["deviceScaleFactor"] = 1;
        size["mobile"] = false;
        // Sets the same 1280 by 1700 as the window size in Chromium(), at one image pixel per CSS
        // pixel, so the picture does not depend on the machine's display scale.
        Send("Emulation.setDeviceMetricsOverride", size, session);
        Json::Value format;
        format["format"] = "png";
        return FromBase64(Send("Page.captureScreenshot", format, session)["data"].asString());
    }

    // Asks for the value itself instead of a handle to an object in the page. An expression that
    // yields undefined has no value and comes back as a null Json::Value, which asString() turns
    // into an empty string.
    Json::Value Evaluate(const std::string& session, const std::string& expression) {
        Json::Value parameters;
        parameters["expression"] = expression;
        parameters["returnByValue"] = true;
        return Send("Runtime.evaluate", parameters, session)["result"]["value"];
    }

    // Whether `expression` came true within 30 s (a loaded machine).
    bool WaitFor(const std::string& session, const std::string& expression) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Only the JSON boolean true ends the loop; a number or a string does not, so the
        // expressions have to be comparisons. The expression is evaluated at least once, and the
        // deadline is checked only after a miss.
        while (Evaluate(session, expression) != true) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

  private:
    // The command's result; its events are passed over.
    Json::Value Send(const std::string& method, const Json::Value& parameters,
                     const std::string& session = "") {
        Json::Value message;
        // One counter serves all sessions, so an id is never used twice on this pipe.
        message["id"] = ++lastId_;
        message["method"] = method;
        message["params"] = parameters;
        if (!session.empty()) {
            message["sessionId"] = session;
        }
        // The NUL that ends the message is part of the string and of its size, and so is sent with
        // it.
        const std::string text = collector::CompactJson(message) + '\0';
        if (write(commands_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("chromium took no command");
        }
        for (;;) {
            const Json::Value reply = Next();
            // Events carry no id, compare unequal and are dropped. An answer that reports an error
            // has no result, so the caller gets a null value.
            if (reply["id"] == lastId_) {
                return reply["result"];
            }
        }
    }

    // Returns one message and keeps what follows it. A read may bring part of a message or several
    // at once: with {"id":1}, a NUL and {"me in the buffer, the first eight characters are parsed,
    // nine are erased, and {"me waits for the next read. An end of file or an error throws, so
    // Send() cannot loop on a dead browser.
    Json::Value Next() {
        std::size_t end;
        while ((end = received_.find('\0')) == std::string::npos) {
            char buffer[65536];
            const ssize_t n = read(replies_, buffer, sizeof buffer);
            if (n <= 0) {
                throw std::runtime_error("chromium ended");
            }
            received_.append(buffer, static_cast<std::size_t>(n));
        }
        Json::Value message;
        std::string errors;
        const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
        reader->parse(received_.data(), received_.data() + end, &message, &errors);
        received_.erase(0, end + 1);
        return message;
    }

    pid_t pid_ = -1;
    int commands_ = -1;
    int replies_ = -1;
    int lastId_ = 0;
    std::string received_;
};

// The condition is pasted into the statement as SQL, with any quotes its values need. The count
// starts at -1, so a query that gave no row could not pass for an empty result.
std::int64_t CountEvents(const std::string& database, const std::string& condition) {
    std::int64_t count = -1;
    collector::sql::OpenSqlite(database, collector::sql::Role::ReadsOnly)
        ->Run("SELECT COUNT(*) FROM events WHERE " + condition, {},
              [&](const collector::sql::Row& row) { count = collector::sql::AsInteger(row[0]); });
    return count;
}

TEST(Page, DrawsTheFiguresAndShowsPlayerTextsAsText) {
    ASSERT_TRUE(OnPath("chromium")) << "Debian's chromium is missing; tools/setup installs it";
    TempDir dir;
    const std::string database = FilledDatabase(dir);
    RunningCollector collector(database, kShippedSurveys);

    const std::string dom = DrawnPage(dir.path(), "dom", collector.Url("/") + kFilledDays);
    EXPECT_NE(dom.find("data-drawn=\"yes\""), std::string::npos) << dom.substr(0, 2000);
    EXPECT_NE(dom.find("<title>uninst statistics</title>"), std::string::npos);
    // Chromium writes > in text as &gt;, so this sequence appears only if the injection became a
    // real tag. The quotes stay as they are in text, which is why the escaped form expected below
    // still contains them.
    EXPECT_EQ(dom.find("pwned'\">"), std::string::npos);
    EXPECT_EQ(dom.find("<img"), std::string::npos);
    EXPECT_EQ(dom.find("<script>document"), std::string::npos);
    EXPECT_NE(dom.find("&lt;img src=x onerror=\"document.title='pwned'\"&gt;"), std::string::npos);
    EXPECT_NE(dom.find("&lt;/li&gt;&lt;script&gt;"), std::string::npos);
    // The questionnaire's own texts, the days, a resisted file, the machines.
    for (const char* shown :
         {"您为什么要卸载演示游戏？", "不好玩", "画面太卡", "2026-12-15", "map3.pak",
          "AMD Ryzen 5 3600", "16 GiB", "1000640", "distinct machines", "Game 1001: saves kept",
          "Game 1001: saves removed"}) {
        EXPECT_NE(dom.find(shown), std::string::npos) << shown;
    }
}

// One reporter that answers for 20 000 games of its own invention: the page
// draws the 20 with the most answers and offers the rest on demand, and
// the address can ask for more of them.
TEST(Page, AFloodOfGamesLeavesThePageSmall) {
    ASSERT_TRUE(OnPath("chromium")) << "Debian's chromium is missing; tools/setup installs it";
    TempDir dir;
    const std::string database = (dir.path() / "stats.sqlite").string();
    // Sixteen writers take 1250 games each: writer 0 stores 0, 16, 32 up to 19984 and writer 15
    // ends with 19999, so every game gets exactly one answer.
    constexpr int kGames = 20000, kWriters = 16;
    {
        collector::ReportStore store(database);
        // Writers at once share commits, as reporters do.
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            // The store is shared by reference, but `w` is copied, because the loop changes it
            // while the threads run. All threads are joined before the store goes out of scope.
            writers.emplace_back([&store, w] {
                for (int game = w; game < kGames; game += kWriters) {
                    const Machine machine{"00000000DEADBEEF", "1000640", "flood", 8LL << 30,
                                          "flood" + std::to_string(game)};
                    Store(store, machine, "2026-12-20", "12060000",
                          ",\"survey\":\"00001000100010001000\",\"surveyid\":\"7\"");
                }
            });
        }
        for (auto& writer : writers) {
            writer.join();
        }
    }
    RunningCollector collector(database, kShippedSurveys);
    // Declared after the folder and the collector so that it is destroyed first: the browser has
    // ended before either of them goes.
    DevTools browser(dir.path() / "profile-devtools");
    const std::string count = "document.querySelectorAll('h3').length";
    const std::string rest = "document.getElementById('surveys-more').textContent";
    const std::string tab = browser.Open(collector.Url("/") + kFilledDays);
    ASSERT_TRUE(browser.WaitFor(tab, "document.body.dataset.drawn === 'yes'"));
    EXPECT_EQ(browser.Evaluate(tab, count), 20);
    // Each game has a single answer, so both numbers are 20000 less the 20 drawn. The text of the
    // link and that of the sentence after it run together in textContent.
    EXPECT_EQ(browser.Evaluate(tab, rest),
              "Show 20 more 19980 more questionnaires (19980 answers) not shown.");
    // 20 000 questionnaires drawn took 72 MB.
    EXPECT_LT(browser.Evaluate(tab, "document.documentElement.outerHTML.length").asInt(), 400000);
    for (const int drawn : {40, 60}) {
        // The click returns before the page has drawn more, so the new count is awaited before the
        // next click.
        browser.Evaluate(tab, "document.querySelector('#surveys-more a').click()");
        ASSERT_TRUE(browser.WaitFor(tab, count + " === " + std::to_string(drawn))) << drawn;
    }
    EXPECT_EQ(browser.Evaluate(tab, rest),
              "Show 20 more 19940 more questionnaires (19940 answers) not shown.");
    // The address holds what was drawn: a link to it draws as many.
    const std::string address = browser.Evaluate(tab, "location.hash").asString();
    EXPECT_TRUE(address.starts_with("#surveys=60&")) << address;
    const std::string shared = browser.Open(collector.Url("/") + address);
    ASSERT_TRUE(browser.WaitFor(shared, "document.body.dataset.drawn === 'yes'"));
    EXPECT_EQ(browser.Evaluate(shared, count), 60);
}

// The system clock counts from the Unix epoch in UTC, so flooring to days gives the UTC date
// whatever the local time zone. The padding with zeros yields the form 2026-12-05 that the address
// uses.
std::string UtcDay(std::chrono::system_clock::time_point when) {
    const std::chrono::year_month_day day(std::chrono::floor<std::chrono::days>(when));
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                  static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
    return text;
}

// The filter in the address is what the page draws, shows in its form and
// keeps in its address; the form asks for another; an address without a
// day asks for the last 30; a filter's text never becomes markup.
TEST(Page, DrawsTheFilterOfItsAddressAndKeepsIt) {
    ASSERT_TRUE(OnPath("chromium")) << "Debian's chromium is missing; tools/setup installs it";
    TempDir dir;
    const std::string database = (dir.path() / "stats.sqlite").string();
    {
        collector::ReportStore store(database);
        Fill(store);
        // Four reports of game 2002 fall on the 16th and two on the 18th, so a filter that ignored
        // the days would count six, and one that ignored the game would add those of game 1001.
        for (int m = 0; m < 6; ++m) {
            const Machine machine{"00000000000020" + std::to_string(10 + m), "601640", "cpu",
                                  8LL << 30, "2002"};
            Store(store, machine, m < 4 ? "2026-12-16" : "2026-12-18", "12040000", "");
        }
    }
    RunningCollector collector(database, kShippedSurveys);
    DevTools browser(dir.path() / "profile-devtools");
    // The second of the page's totals is the one compared with the rows of the events table.
    const std::string events = "document.querySelectorAll('.total .value')[1].textContent";
    const auto value = [&](const std::string& tab, const std::string& expression) {
        return browser.Evaluate(tab, expression).asString();
    };

    const std::string tab =
        browser.Open(collector.Url("/#game=2002&from=2026-12-16&to=2026-12-17"));
    ASSERT_TRUE(browser.WaitFor(tab, "document.body.dataset.drawn === 'yes'"));
    const std::int64_t asked = CountEvents(
        database,
        "game_id = '2002' AND received_at >= '2026-12-16' AND received_at < '2026-12-17'");
    EXPECT_EQ(value(tab, events), std::to_string(asked));
    // The counts expected in the address follow from the six machines above: no answers, no choice
    // about saves and no resisted file, but one OS code, one CPU and one memory size shared by
    // all. The empty first entry in the list of games stands for no filter.
    const struct {
        const char* expression;
        const char* shown;
    } shown[] = {
        {"document.getElementById('game').value", "2002"},
        {"document.getElementById('version').value", ""},
        {"document.getElementById('from').value", "2026-12-16"},
        {"document.getElementById('to').value", "2026-12-17"},
        {"[...document.getElementById('game').options].map((o) => o.value).join()", ",1001,2002"},
        {"document.getElementById('csv').getAttribute('href')",
         "api/events.csv?game=2002&from=2026-12-16&to=2026-12-17"},
        {"location.hash",
         "#surveys=0&saves=0&resisted_files=0&os_codes=1&cpus=1&memory=1&game=2002&"
         "from=2026-12-16&to=2026-12-17"},
    };
    for (const auto& [expression, text] : shown) {
        EXPECT_EQ(value(tab, expression), text) << expression;
    }

    // The form asks for every day of every game.
    browser.Evaluate(tab,
                     "for (const id of ['game', 'from', 'to']) document.getElementById(id).value "
                     "= ''; document.querySelector('#filters button').click()");
    // A condition that is true for each row, so this counts the whole table, both games and all
    // days.
    const std::string all = std::to_string(CountEvents(database, "1 = 1"));
    EXPECT_TRUE(browser.WaitFor(tab, events + " === '" + all + "'")) << value(tab, events);
    EXPECT_TRUE(value(tab, "location.hash").ends_with("&from=&to=")) << value(tab, "location.hash");

    // Without a day the page asks for the last 30, today included.
    const auto before = std::chrono::system_clock::now();
    const std::string recent = browser.Open(collector.Url("/"));
    ASSERT_TRUE(browser.WaitFor(recent, "document.body.dataset.drawn === 'yes'"));
    const auto after = std::chrono::system_clock::now();
    const std::string address = value(recent, "location.hash");
    bool matched = false;
    // Midnight UTC may pass while the page loads, so the day before or after loading is accepted.
    // Going back 29 days gives 30 with today included: for 2026-12-20 the range starts on
    // 2026-11-21.
    for (const auto when : {before, after}) {
        matched = matched || address.ends_with("&from=" + UtcDay(when - std::chrono::days(29)) +
                                               "&to=" + UtcDay(when));
    }
    EXPECT_TRUE(matched) << address;

    // The texts are percent-encoded so that their own = and quotes stay part of one value and do
    // not split the address into other filters.
    const std::string injected =
        browser.Open(collector.Url("/#from=&to=&game=") + UrlEncode(kInjections[0]) +
                     "&code=" + UrlEncode(kInjections[1]));
    ASSERT_TRUE(browser.WaitFor(injected, "document.body.dataset.drawn === 'yes'"));
    EXPECT_EQ(value(injected, "document.getElementById('game').value"), kInjections[0]);
    EXPECT_EQ(value(injected, "document.getElementById('code').value"), kInjections[1]);
    // This holds only while the page itself has no image and loads its own scripts through src; an
    // inline script added to it would fail here too.
    EXPECT_EQ(value(injected, "String(document.querySelectorAll('img, script:not([src])').length)"),
              "0");
    EXPECT_EQ(value(injected, "document.title"), "uninst statistics");
    // No report has such a game or code, so a total of zero shows that the texts were applied as
    // filters and not dropped.
    EXPECT_EQ(value(injected, events), "0");
}

// With an account, the page is a login form until the form logs in;
// then the page draws, filters and logs out. The screenshot under docs/ is
// this page, logged in and filtered.
TEST(Page, LogsInThroughItsFormThenFilters) {
    ASSERT_TRUE(OnPath("chromium")) << "Debian's chromium is missing; tools/setup installs it";
    TempDir dir;
    const std::string database = FilledDatabase(dir);
    RunningCollector collector(database, kShippedSurveys);
    collector.accounts().AddUser("publisher", "a long pass phrase");
    DevTools browser(dir.path() / "profile-devtools");
    const std::string tab = browser.Open(collector.Url("/") + kFilledDays);
    ASSERT_TRUE(browser.WaitFor(tab, "document.body.dataset.ready === 'yes'"));
    // The password is set between single quotes in the script, so it must contain neither a single
    // quote nor a backslash.
    const auto logIn = [&](const std::string& password) {
        browser.Evaluate(tab,
                         "document.getElementById('name').value = 'publisher';"
                         "document.getElementById('password').value = '" +
                             password + "'; document.querySelector('#login button').click()");
    };
    logIn("a wrong one");
    EXPECT_TRUE(browser.WaitFor(tab,
                                "document.getElementById('status').textContent === "
                                "'Not logged in: wrong name or password.'"));
    logIn("a long pass phrase");
    ASSERT_TRUE(browser.WaitFor(tab, "document.body.dataset.drawn === 'yes'"));
    // The name and the label of the button are neighbours in the element, so textContent joins
    // them without a space.
    EXPECT_EQ(browser.Evaluate(tab, "document.getElementById('account').textContent"),
              "Logged in as publisherLog out");
    // Skips the leading # of kFilledDays, because the page puts further settings between it and
    // the days.
    EXPECT_TRUE(browser.Evaluate(tab, "location.hash").asString().ends_with(kFilledDays + 1));
    EXPECT_EQ(browser.Evaluate(tab, "document.cookie"), "") << "the session cookie is HttpOnly";

    // The finished uninstalls of the days only.
    browser.Evaluate(tab,
                     "document.getElementById('code').value = '12060000';"
                     "document.querySelector('#filters button').click()");
    const std::string events = "document.querySelectorAll('.total .value')[1].textContent";
    // Needs no condition on the day, since Fill() stores nothing outside the days the page is
    // asked for.
    const std::string finished = std::to_string(CountEvents(database, "code = '12060000'"));
    EXPECT_TRUE(browser.WaitFor(tab, events + " === '" + finished + "'"))
        << browser.Evaluate(tab, events).asString();
    EXPECT_NE(browser.Evaluate(tab, "location.hash").asString().find("code=12060000"),
              std::string::npos);

    const std::string png = browser.Screenshot(tab);
    // Fatal, so that an empty or failed capture does not overwrite the picture on disk.
    ASSERT_GT(png.size(), 10000u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    std::ofstream(PAGE_SCREENSHOT, std::ios::binary)
        .write(png.data(), static_cast<std::streamsize>(png.size()));

    browser.Evaluate(tab, "document.querySelector('#account button').click()");
    EXPECT_TRUE(browser.WaitFor(tab, "document.body.dataset.ready === 'yes'"));
}

}  // namespace
}  // namespace collector_test
