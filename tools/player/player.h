// The scripted player: it finds the uninstaller's wizard on an X display,
// clicks its controls where our skin puts them, types and presses keys as a
// player does (through xdotool, so the input comes from the X server like a
// real mouse and keyboard), tells which page is on show and saves pictures
// of the window. The end-to-end tests and tools/demo drive the real wizard
// with it; `uninst-player` is its command line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace player {

class Player {
  public:
    // Connects to the X display `display` (":3"); throws std::runtime_error
    // when it cannot.
    explicit Player(std::string display);
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Until a window manager runs on the display (it is what turns Alt+F4
    // into a close request); false after `timeout`.
    bool WaitForWindowManager(std::chrono::milliseconds timeout);
    // Until the wizard's window ("卸载程序") is mapped: the process that owns
    // it, or nothing after `timeout`.
    std::optional<pid_t> WaitForWizard(std::chrono::milliseconds timeout);
    // Until no wizard window is mapped any more; false after `timeout`.
    bool WaitUntilGone(std::chrono::milliseconds timeout);

    // Until a message box of the wizard with `caption` (its window's title)
    // is mapped; false after `timeout`.
    bool WaitForMessageBox(std::string_view caption, std::chrono::milliseconds timeout);
    // Gives the message box with `caption` the focus and presses Enter in it,
    // which closes it; false when there is none.
    bool AnswerMessageBox(std::string_view caption);

    // The page on show (1 to 4): the one whose picture, drawn from our skin,
    // is nearest to the window's. 0 when there is no window or no page is
    // near enough.
    int PageOnShow();
    bool WaitForPage(int page, std::chrono::milliseconds timeout);

    // The questionnaire's rows that the survey uses (1 to 4): the wizard
    // hides the others, and what lies below them moves up.
    void SetQuestions(int questions);
    // A left click at the centre of control `name` (with the page that holds
    // it shown); afterwards the pointer leaves the window, so that no button
    // stays highlighted. False when the skin has no such control or there is
    // no window.
    bool Click(std::string_view name);
    // Text typed on the keyboard into whatever has the focus (UTF-8).
    bool Type(std::string_view utf8);
    // Keys pressed together, in xdotool's names ("alt+F4", "Return").
    bool Key(std::string_view keys);
    // The window's picture as a PNG file.
    bool Screenshot(const std::filesystem::path& file);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace player
