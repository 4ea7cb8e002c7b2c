// A private X server (Xvfb) for one test program, the window manager's
// close request, and a way to run the X tools that drive the server.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace ui_testing {

class XServer {
  public:
    // Starts Xvfb on a display it picks itself and points DISPLAY at it;
    // null, with the reason in `why`, when no server can run here.
    static std::unique_ptr<XServer> Start(std::string& why);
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
};

// Sends the window what a window manager sends for its close button or
// Alt+F4: WM_PROTOCOLS with WM_DELETE_WINDOW.
void SendDeleteWindow(unsigned long window);

// Runs a program (no shell) and gives what it wrote to stdout, without the
// last line end; empty when it could not run. It is stopped after ten seconds.
std::string Output(const std::vector<std::string>& command);

}  // namespace ui_testing
