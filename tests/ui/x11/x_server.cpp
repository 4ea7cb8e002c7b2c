#include "tests/ui/x11/x_server.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "ui/test_support.h"

extern char** environ;

namespace ui_testing {
namespace {

// Starts `command` with `out` (when not -1) as its descriptor `as`.
pid_t Spawn(const std::vector<std::string>& command, int out, int as) {
    std::vector<char*> argv;
    for (const std::string& arg : command) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    // Nothing of the test's own output: a server that outlives a killed test
    // must not keep its output open.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        posix_spawn_file_actions_adddup2(&actions, null, fd);
    }
    if (out >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out, as);
    }
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(null);
    return pid;
}

// Whether a window manager maps new windows now: it has announced itself
// and a window of ours shows within a second. A manager that is still
// starting may keep a window unshown, and SDL waits for its windows to show.
bool ManagerMapsWindows() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return false;
    }
    bool mapped = false;
    if (XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True) != None) {
        const Window probe =
            XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
        XSelectInput(display, probe, StructureNotifyMask);
        XMapWindow(display, probe);
        XFlush(display);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!mapped && std::chrono::steady_clock::now() < deadline) {
            while (!mapped && XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                mapped = event.type == MapNotify;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        XDestroyWindow(display, probe);
    }
    XCloseDisplay(display);
    return mapped;
}

void Stop(pid_t pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

}  // namespace

std::unique_ptr<XServer> XServer::Start(std::string& why, const std::string& screen) {
    int pipe[2];
    if (pipe2(pipe, O_CLOEXEC) != 0) {
        why = "no pipe";
        return nullptr;
    }
    std::unique_ptr<XServer> server(new XServer);
    // Xvfb picks a free display and writes its number to descriptor 3. It
    // ends with the test program, also one that leaves through _Exit.
    server->server_ = Spawn({"setpriv", "--pdeathsig", "TERM", "--", "Xvfb", "-displayfd", "3",
                             "-screen", "0", screen, "-nolisten", "tcp"},
                            pipe[1], 3);
    close(pipe[1]);
    if (server->server_ < 0) {
        close(pipe[0]);
        why = "setpriv (util-linux) is not installed";
        return nullptr;
    }
    std::string number;
    pollfd wait{pipe[0], POLLIN, 0};
    char c = 0;
    while (poll(&wait, 1, 10000) > 0 && read(pipe[0], &c, 1) == 1 && c != '\n') {
        number += c;
    }
    close(pipe[0]);
    if (number.empty()) {
        why = "Xvfb did not start (is xvfb installed?)";
        return nullptr;
    }
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return server;
}

void SendDeleteWindow(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return;
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    XCloseDisplay(display);
}

void SetResources(const std::string& resources) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return;
    }
    XChangeProperty(display, DefaultRootWindow(display), XA_RESOURCE_MANAGER, XA_STRING, 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(resources.data()),
                    static_cast<int>(resources.size()));
    XCloseDisplay(display);
}

bool XServer::StartWindowManager() {
    // A home of its own, as the end-to-end session gives it: the managers of
    // tests that run at once must not share their settings and session files.
    std::string home = (std::filesystem::temp_directory_path() / "openbox-XXXXXX").string();
    if (mkdtemp(home.data()) == nullptr) {
        return false;
    }
    home_ = home;
    const char* path = std::getenv("PATH");
    const char* display = std::getenv("DISPLAY");
    manager_ = Spawn(
        {"setpriv", "--pdeathsig", "TERM", "--", "env", "-i",
         std::string("PATH=") + (path != nullptr ? path : ""),
         std::string("DISPLAY=") + (display != nullptr ? display : ""), "HOME=" + home, "openbox"},
        -1, -1);
    for (int i = 0; i < 100 && manager_ > 0; ++i) {
        if (ManagerMapsWindows()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

XServer::~XServer() {
    Stop(manager_);
    Stop(server_);
    if (!home_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }
}

std::string Output(const std::vector<std::string>& command) {
    int pipe[2];
    if (pipe2(pipe, O_CLOEXEC) != 0) {
        return "";
    }
    const pid_t pid = Spawn(command, pipe[1], STDOUT_FILENO);
    close(pipe[1]);
    std::string out;
    char buffer[256];
    pollfd wait{pipe[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && poll(&wait, 1, 100) >= 0) {
        if ((wait.revents & (POLLIN | POLLHUP)) == 0) {
            continue;
        }
        const ssize_t n = read(pipe[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe[0]);
    if (pid > 0) {
        kill(pid, SIGKILL);
    }
    if (pid > 0) {
        waitpid(pid, nullptr, 0);
    }
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

void Drive(const std::vector<std::string>& command) {
    std::atomic<bool> done{false};
    std::thread tool([&] {
        Output(command);
        done = true;
    });
    while (!done) {
        ui::test::PumpFor(std::chrono::milliseconds(10));
    }
    tool.join();
    ui::test::PumpFor(std::chrono::milliseconds(50));
}

bool PumpUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 100 && !done(); ++i) {
        ui::test::PumpFor(std::chrono::milliseconds(50));
    }
    return done();
}

std::string TestWindowId() {
    return Output({"xdotool", "search", "--onlyvisible", "--class", "UITestWindow"});
}

std::string WaitForTestWindow() {
    std::string id;
    for (int i = 0; i < 50 && (id = TestWindowId()).empty(); ++i) {
        ui::test::PumpFor(std::chrono::milliseconds(50));
    }
    return id;
}

std::optional<ui::LRESULT> CaptionHitTest(ui::HWND window, ui::UINT message, ui::LPARAM lParam) {
    if (message != ui::WM_NCHITTEST) {
        return std::nullopt;
    }
    const ui::POINT pt =
        ui::ScreenToClient(window, {ui::GET_X_LPARAM(lParam), ui::GET_Y_LPARAM(lParam)});
    return pt.y < 60 ? ui::HTCAPTION : ui::HTCLIENT;
}

}  // namespace ui_testing

// SDL's display backend connects to D-Bus when it starts (for input methods)
// and keeps the connection for the life of the process; D-Bus loses a read
// buffer of it that no one frees. Not ours to fix: LeakSanitizer is told.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}
