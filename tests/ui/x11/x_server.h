// A private X server (Xvfb) for one test program, with an optional window
// manager, and a way to run the X tools that drive it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace ui_testing {

class XServer {
  public:
    // Starts Xvfb on a display it picks itself, points DISPLAY at it and,
    // when it is installed, starts openbox on it, as a desktop has one. Null,
    // with the reason in `why`, when no server can run here.
    static std::unique_ptr<XServer> Start(std::string& why);
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool HasWindowManager() const { return manager_ > 0; }

  private:
    XServer() = default;
    // Before any client of ours connects: SDL looks for a manager once, when
    // it starts, and waits for windows to map as a manager maps them.
    void StartWindowManager();
    pid_t server_ = -1;
    pid_t manager_ = -1;
};

// Runs a program (no shell) and gives what it wrote to stdout, without the
// last line end; empty when it could not run. It is stopped after ten seconds.
std::string Output(const std::vector<std::string>& command);

}  // namespace ui_testing
