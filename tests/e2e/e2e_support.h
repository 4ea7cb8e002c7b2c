// What the end-to-end tests share: an X server of their own with a window
// manager on it, the demo installation in a player's surroundings
// (tools/make-demo-install), the real uninstaller started the way a player
// starts it, and the events that reached the collector.
#pragma once

#include <json/value.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/common/temp_dir.h"

namespace e2e {

namespace fs = std::filesystem;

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

// Everything below `folder`, sorted, one relative path a line: "/" follows
// a folder, "@" a symbolic link (never followed). Empty when it is missing.
std::vector<std::string> Listing(const fs::path& folder);

// Runs `command` (found in PATH) to its end with PATH and `environment`
// only: its exit status (-1 when a signal ended it) and what it wrote on
// stdout and stderr.
std::pair<int, std::string> Run(const std::vector<std::string>& command,
                                std::vector<std::string> environment = {});

// Whether the test runs as root, and the uninstaller therefore as nobody.
bool RunsAsRoot();

// The uninstaller started as a player starts it: the launcher in the game
// folder, run without arguments from the folder `work`, in `environment`
// only. The test process adopts the wizard that the launcher starts.
class PlayerRun {
  public:
    PlayerRun(const fs::path& launcher, const std::vector<std::string>& environment,
              const fs::path& work);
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

}  // namespace e2e
