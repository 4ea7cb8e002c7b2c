// What the end-to-end tests share: an X server of their own with a window
// manager on it, the demo installation in a player's surroundings
// (tools/make-demo-install), the real uninstaller started the way a player
// starts it, and the events that reached the collector; for the portable
// file, a player's machine without our build's packages and an HTTPS server.
#pragma once

#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/collector/collector_test_support.h"
#include "tests/common/temp_dir.h"
#include "tools/player/player.h"

namespace e2e {

namespace fs = std::filesystem;

// The demo game's questionnaire, as the survey server sends it, and how
// many questions the wizard shows of it.
inline constexpr char kSurvey[] = R"({
  "token": "demo-token",
  "surveyId": 42,
  "survey": [
    {"title": "您为什么要卸载演示游戏？", "options": ["不好玩", "太难了", "电脑太慢", "没有时间"]},
    {"title": "您最喜欢哪一部分？", "options": ["剧情", "画面", "音乐"]},
    {"title": "您还会回来吗？", "options": ["会", "也许"]}
  ]
})";
inline constexpr int kQuestions = 3;

// What an uninstall leaves of the demo installation: the kept folder and
// file, the marker the configuration keeps, the folder that could not be
// written with its files, and so the configuration and the launcher, with
// which the player can try again.
inline const std::vector<std::string> kKept = {
    ".uninst-demo",    "Locked/",         "Locked/Save-A.dat",     "Locked/Save-B.dat", "Saves/",
    "Saves/slot1.sav", "Saves/slot2.sav", "installedFileList.txt", "settings.ini",      "uninst",
};

// The uninstaller under test: the file that UNINST_PORTABLE names, when it
// is set, and otherwise the one this build made. Throws std::runtime_error
// when UNINST_PORTABLE is set but names no file by an absolute path.
fs::path Uninstaller();

// Xvfb on a display it picks itself, with openbox managing its windows
// (without a window manager Alt+F4 is only a key press). Both end with
// the object. Throws std::runtime_error when either cannot start.
class XSession {
  public:
    XSession();
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    const std::string& display() const { return display_; }

  private:
    testing_support::TempDir dir_;
    pid_t server_ = -1;
    pid_t windowManager_ = -1;
    std::string display_;
};

// A Wayland desktop of its own: weston, drawing into a window of the X
// server `display` ("Weston Compositor - screen0"), with its socket in a
// runtime folder that belongs to whoever runs the uninstaller. Ends with
// the object. Throws std::runtime_error when weston cannot start.
class WaylandSession {
  public:
    explicit WaylandSession(const std::string& display);
    ~WaylandSession();
    WaylandSession(const WaylandSession&) = delete;
    WaylandSession& operator=(const WaylandSession&) = delete;

    // The variables that point a Wayland client at it.
    std::vector<std::string> Environment() const;

  private:
    testing_support::TempDir dir_;
    pid_t compositor_ = -1;
};

// The demo installation ("Demo Game") and the surroundings it was made in:
// HOME and the XDG folders, desktop and menu entries, the registry hives,
// a folder outside that the installation links to. When the test runs as
// root, all of it belongs to nobody, who then runs the uninstaller.
class DemoDesktop {
  public:
    explicit DemoDesktop(const std::string& surveyUrl);
    ~DemoDesktop();
    DemoDesktop(const DemoDesktop&) = delete;
    DemoDesktop& operator=(const DemoDesktop&) = delete;

    const fs::path& root() const { return dir_.path(); }
    fs::path game() const { return root() / "Games" / "Demo Game"; }
    fs::path home() const { return root() / "Player One"; }
    fs::path dataHome() const { return home() / ".local" / "share"; }
    fs::path desktop() const { return home() / "桌面"; }
    fs::path registry() const { return root() / "registry"; }
    fs::path work() const { return root() / "work"; }
    // NAME=value for each variable that points a program at these folders.
    std::vector<std::string> Environment() const;
    // `key` and everything below it, as uninst-reg exports it (UTF-8).
    std::string Registry(const std::string& key) const;

  private:
    testing_support::TempDir dir_;
};

// What the uninstaller runs with: `demo`'s variables, the X display, a
// Chinese locale, and the collector at `collectorUrl` as the statistics
// servers of the shipped Serverlist.ini (through http_proxy; servers on
// 127.0.0.1, such as the survey server, are reached directly).
std::vector<std::string> PlayerEnvironment(const DemoDesktop& demo, const std::string& display,
                                           const std::string& collectorUrl);

// Everything below `folder`, sorted, one relative path a line: "/" follows
// a folder, "@" a symbolic link (never followed). Empty when it is missing.
std::vector<std::string> Listing(const fs::path& folder);

// Runs `command` (found in PATH) to its end with PATH and `environment`
// only: its exit status (-1 when a signal ended it) and what it wrote on
// stdout and stderr.
std::pair<int, std::string> Run(const std::vector<std::string>& command,
                                std::vector<std::string> environment = {});

// `command` as whoever plays: nobody when the test runs as root.
std::vector<std::string> AsPlayer(std::vector<std::string> command);

// Whether the test runs as root, and the uninstaller therefore as nobody.
bool RunsAsRoot();

// What each test of the wizard starts with: an X session, the scripted
// player on it, and the collector over SQLite with a folder of
// questionnaires. The test's own requests go straight to the collector.
class WizardTest : public testing::Test {
  protected:
    void SetUp() override;

    // The demo game's questionnaire (JSON) that the collector serves.
    void WriteSurvey(const char* survey);
    void ExpectPage(int page, std::chrono::milliseconds timeout = std::chrono::seconds(30));

    testing_support::TempDir store_;  // the collector's database and surveys
    std::unique_ptr<XSession> x_;
    std::unique_ptr<player::Player> player_;
    std::unique_ptr<collector_test::CollectorProcess> collector_;
    int collectorPort_ = -1;
};

// The uninstaller started as a player starts it: the launcher in the game
// folder, run with `arguments` (none, for the wizard) from the folder
// `work`, in `environment` only, through `enter` when it is given
// (MinimalRoot::Enter). The test process adopts the wizard that the
// launcher starts.
class PlayerRun {
  public:
    PlayerRun(const fs::path& launcher, const std::vector<std::string>& environment,
              const fs::path& work, const std::vector<std::string>& enter = {},
              const std::vector<std::string>& arguments = {});
    ~PlayerRun();  // kills a wizard still running
    PlayerRun(const PlayerRun&) = delete;
    PlayerRun& operator=(const PlayerRun&) = delete;

    // The launcher's wait status.
    int WaitForLauncher();
    // The wizard is the process `pid`; false when it is no child of ours.
    bool Adopt(pid_t pid);
    // Until the wizard has ended: its wait status, or nothing after
    // `timeout` (it is killed then).
    std::optional<int> WaitForWizard(std::chrono::milliseconds timeout);
    // What the launcher and the wizard wrote on stdout and stderr.
    std::string Output() const;

  private:
    testing_support::TempDir dir_;
    pid_t launcher_ = -1;
    pid_t wizard_ = -1;
};

// The process named `name` whose parent is this one: a wizard that its
// launcher left to the test, found without a window to ask.
std::optional<pid_t> ChildNamed(const std::string& name);

// One event as it reached the collector: its code and its info text.
struct ReceivedEvent {
    std::string code;
    Json::Value info;
};

// The events in the request bodies the collector stored, in the order they
// arrived; every request must be an event report.
std::vector<ReceivedEvent> ReceivedEvents(const std::string& collectorUrl);
// How many requests the collector refused.
int RefusedRequests(const std::string& collectorUrl);

// Whether a TCP connection with `port` at one end has been closed, in this
// network namespace (it lingers for a minute in TIME_WAIT).
bool ConnectionClosed(int port);

// A loopback port that nothing listens on.
int ClosedPort();

// Until the survey request's exchange with the server at `port` is over:
// its connection is closed (the only one to that server before the first
// report), and a moment later the reply has been handed from the send
// service's thread to the window. False when no exchange ended in 30 s.
bool SurveyExchanged(int port);

// A player's machine that has nothing of our build: the root file system
// that tools/make-minimal-root unpacked at `unpacked`, under an overlay so
// that what a test writes there stays its own, with this machine's /proc,
// /dev, /sys and X server sockets, and its network. The mounts are made in
// a mount namespace of the calling thread's own, which it leaves again
// with the object; the thread must be the one that starts the programs.
class MinimalRoot {
  public:
    explicit MinimalRoot(const fs::path& unpacked);
    ~MinimalRoot();
    MinimalRoot(const MinimalRoot&) = delete;
    MinimalRoot& operator=(const MinimalRoot&) = delete;

    // Where `inside`, a path inside the root, lies for this machine.
    fs::path Outside(const fs::path& inside) const;
    // Shows the folder `folder` of this machine inside at the same path.
    void Share(const fs::path& folder);
    // The command that runs the command after it inside, in `work`.
    std::vector<std::string> Enter(const fs::path& work) const;

  private:
    void Leave();

    fs::path dir_;  // not a TempDir: it may only go once nothing is mounted there
    int hostNamespace_ = -1;
    bool mounted_ = false;
};

// HTTPS on a loopback port in front of the plain HTTP server at
// `backendPort` (socat), with a certificate for 127.0.0.1 signed by a
// certificate authority of its own (made with openssl). Ends with the object.
class TlsFront {
  public:
    explicit TlsFront(int backendPort);
    ~TlsFront();
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    // "https://127.0.0.1:<port>" followed by `path`.
    std::string Url(std::string_view path = "") const;
    // The authority's certificate (PEM), for a client's bundle.
    std::string Authority() const;

  private:
    testing_support::TempDir dir_;
    pid_t socat_ = -1;
    int port_ = -1;
};

}  // namespace e2e
