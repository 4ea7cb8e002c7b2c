// A private X server (Xvfb) for one test program, the window manager's
// close request, and ways to run the X tools that drive the server while
// the toolkit's loop goes on.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/window.h"

namespace ui_testing {

class XServer {
  public:
    // Starts Xvfb with one screen of `screen` (Xvfb's WxHxD) on a display
    // it picks itself and points DISPLAY at it; null, with the reason in
    // `why`, when no server can run here.
    static std::unique_ptr<XServer> Start(std::string& why,
                                          const std::string& screen = "1280x800x24");
    // Starts openbox and waits until it manages windows; false when it is
    // not installed. Before SDL connects: SDL looks for a manager once.
    bool StartWindowManager();
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

  private:
    XServer() = default;
    pid_t server_ = -1;
    pid_t manager_ = -1;
    std::string home_;  // the manager's, removed with the server
};

// Sends the window what a window manager sends for its close button or
// Alt+F4: WM_PROTOCOLS with WM_DELETE_WINDOW.
void SendDeleteWindow(unsigned long window);

// Replaces the server's resources (the root window's RESOURCE_MANAGER, as
// xrdb sets it) with `resources`.
void SetResources(const std::string& resources);

// Runs a program (no shell) and gives what it wrote to stdout, without the
// last line end; empty when it could not run. It is stopped after ten seconds.
std::string Output(const std::vector<std::string>& command);

// Runs an X tool while the loop keeps handling events, as a desktop would
// see the program: events are handled while the tool works.
void Drive(const std::vector<std::string>& command);

// Pumps the loop until `done` holds, for five seconds at most.
bool PumpUntil(const std::function<bool()>& done);

// The test window (class "UITestWindow") once the X server shows it; empty
// until then. Found by its class, whatever its title.
std::string TestWindowId();
// Pumps the loop until the X server shows the test window, for 2.5 s at
// most; its id, or empty.
std::string WaitForTestWindow();

// The answer to WM_NCHITTEST that makes the window's top 60 pixels its
// caption; nothing for other messages.
std::optional<ui::LRESULT> CaptionHitTest(ui::HWND window, ui::UINT message, ui::LPARAM lParam);

}  // namespace ui_testing
