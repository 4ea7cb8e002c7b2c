// uninst-player: the scripted player on the command line, for scripts
// (tools/demo) and for people trying the wizard out.
//   uninst-player [--display :N] COMMAND [ARGUMENTS]
// DISPLAY is the display when --display is not given. Waits end after
// SECONDS (30 when left out) with exit status 1.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "tools/player/player.h"

namespace {

constexpr char kUsage[] =
    "usage: uninst-player [--display :N] COMMAND [ARGUMENTS]\n"
    "  wm [SECONDS]                 wait for a window manager\n"
    "  wizard [SECONDS]             wait for the wizard's window; print its process id\n"
    "  page N [SECONDS]             wait until the wizard shows page N (1 to 4)\n"
    "  which                        print the page on show (0: none)\n"
    "  click CONTROL [QUESTIONS]    click a control of the skin by name; QUESTIONS is\n"
    "                               the number of questions the questionnaire shows (4)\n"
    "  type TEXT                    type TEXT on the keyboard\n"
    "  key KEYS                     press keys in xdotool's names (alt+F4)\n"
    "  screenshot FILE.png          save the wizard's window as a picture\n"
    "  gone [SECONDS]               wait until the wizard's window is gone\n";

std::optional<int> Number(std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0) {
        return std::nullopt;
    }
    return value;
}

int Usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

int Run(player::Player& player, const std::string& command,
        const std::vector<std::string>& arguments) {
    const auto argument = [&](std::size_t i, int fallback) -> std::optional<int> {
        return i < arguments.size() ? Number(arguments[i]) : fallback;
    };
    const auto seconds = [&](std::size_t i) -> std::optional<std::chrono::milliseconds> {
        const auto value = argument(i, 30);
        return value ? std::optional(std::chrono::milliseconds(*value * 1000)) : std::nullopt;
    };
    if (command == "wm" && seconds(0)) {
        return player.WaitForWindowManager(*seconds(0)) ? 0 : 1;
    }
    if (command == "wizard" && seconds(0)) {
        const auto pid = player.WaitForWizard(*seconds(0));
        if (pid) {
            std::printf("%d\n", static_cast<int>(*pid));
        }
        return pid ? 0 : 1;
    }
    if (command == "page" && !arguments.empty() && argument(0, 0) && seconds(1)) {
        return player.WaitForPage(*argument(0, 0), *seconds(1)) ? 0 : 1;
    }
    if (command == "which" && arguments.empty()) {
        std::printf("%d\n", player.PageOnShow());
        return 0;
    }
    if (command == "click" && !arguments.empty() && argument(1, 4)) {
        player.SetQuestions(*argument(1, 4));
        return player.Click(arguments[0]) ? 0 : 1;
    }
    if (command == "type" && arguments.size() == 1) {
        return player.Type(arguments[0]) ? 0 : 1;
    }
    if (command == "key" && arguments.size() == 1) {
        return player.Key(arguments[0]) ? 0 : 1;
    }
    if (command == "screenshot" && arguments.size() == 1) {
        return player.Screenshot(arguments[0]) ? 0 : 1;
    }
    if (command == "gone" && seconds(0)) {
        return player.WaitUntilGone(*seconds(0)) ? 0 : 1;
    }
    return Usage();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    std::string display = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
    if (words.size() >= 2 && words[0] == "--display") {
        display = words[1];
        words.erase(words.begin(), words.begin() + 2);
    }
    if (words.empty() || words[0] == "--help" || words[0] == "-h") {
        return Usage();
    }
    if (display.empty()) {
        std::fputs("uninst-player: no display: give --display or set DISPLAY\n", stderr);
        return 2;
    }
    try {
        player::Player player(display);
        return Run(player, words[0], {words.begin() + 1, words.end()});
    } catch (const std::exception& error) {
        std::fprintf(stderr, "uninst-player: %s\n", error.what());
        return 1;
    }
}
