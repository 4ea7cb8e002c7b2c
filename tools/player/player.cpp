#include "tools/player/player.h"

#include <algorithm>
#include <array>
#include <thread>

#include "tools/player/picture.h"
#include "tools/player/skin_pages.h"
#include "tools/player/x_desktop.h"

namespace player {
namespace {

using namespace std::chrono_literals;

constexpr char kWizardTitle[] = "卸载程序";
constexpr int kSkinWidth = 800;

// The share of a page's own pixels (those that no other page has) that a
// picture must show for that page to be on show. Text the wizard fills in
// and the progress bar change only a small part of them.
constexpr double kEnoughOwnPixels = 0.75;

// Polls `condition` every 20 ms until it holds or `timeout` passed.
template <typename Condition>
bool PollUntil(std::chrono::milliseconds timeout, Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace

struct Player::Impl {
    explicit Impl(std::string display) : desktop(std::move(display)) {}

    XDesktop desktop;
    SkinPages skin;
    // For each page, the pixels where it differs from every other page.
    std::array<std::vector<Point>, 4> ownPixels;

    void FindOwnPixels() {
        const Picture& first = skin.PageOf(1);
        for (int page = 1; page <= 4; ++page) {
            auto& own = ownPixels[page - 1];
            own.clear();
            for (int y = 0; y < first.height; ++y) {
                for (int x = 0; x < first.width; ++x) {
                    bool alone = true;
                    for (int other = 1; other <= 4 && alone; ++other) {
                        alone =
                            other == page || !Alike(skin.PageOf(page), skin.PageOf(other), x, y);
                    }
                    if (alone) {
                        own.push_back({x, y});
                    }
                }
            }
        }
    }

    int PageOf(const Picture& shot) {
        if (ownPixels[0].empty()) {
            FindOwnPixels();
        }
        std::array<double, 4> shares{};
        for (int page = 1; page <= 4; ++page) {
            const auto& own = ownPixels[page - 1];
            const auto alike = std::count_if(own.begin(), own.end(), [&](const Point& p) {
                return Alike(skin.PageOf(page), shot, p.x, p.y);
            });
            shares[page - 1] = own.empty() ? 0 : static_cast<double>(alike) / own.size();
        }
        const auto best = std::max_element(shares.begin(), shares.end());
        return *best >= kEnoughOwnPixels ? static_cast<int>(best - shares.begin()) + 1 : 0;
    }
};

Player::Player(std::string display) : impl_(std::make_unique<Impl>(std::move(display))) {}

Player::~Player() = default;

bool Player::WaitForWindowManager(std::chrono::milliseconds timeout) {
    return PollUntil(timeout, [this] { return impl_->desktop.HasWindowManager(); });
}

std::optional<pid_t> Player::WaitForWizard(std::chrono::milliseconds timeout) {
    std::optional<pid_t> pid;
    PollUntil(timeout, [&] {
        const auto window = impl_->desktop.FindWindow(kWizardTitle);
        pid = window ? impl_->desktop.ProcessOf(*window) : std::nullopt;
        return pid.has_value();
    });
    return pid;
}

bool Player::WaitUntilGone(std::chrono::milliseconds timeout) {
    return PollUntil(timeout, [this] { return !impl_->desktop.FindWindow(kWizardTitle); });
}

bool Player::WaitForMessageBox(std::string_view caption, std::chrono::milliseconds timeout) {
    return PollUntil(timeout, [&] { return impl_->desktop.FindWindow(caption).has_value(); });
}

bool Player::AnswerMessageBox(std::string_view caption) {
    const auto box = impl_->desktop.FindWindow(caption);
    return box && impl_->desktop.Xdotool(
                      {"windowactivate", "--sync", std::to_string(*box), "key", "Return"});
}

int Player::PageOnShow() {
    const auto window = impl_->desktop.FindWindow(kWizardTitle);
    const auto shot = window ? impl_->desktop.Capture(*window) : std::nullopt;
    return shot ? impl_->PageOf(*shot) : 0;
}

bool Player::WaitForPage(int page, std::chrono::milliseconds timeout) {
    return PollUntil(timeout, [&] { return PageOnShow() == page; });
}

void Player::SetQuestions(int questions) {
    impl_->skin.SetQuestions(std::clamp(questions, 1, 4));
    impl_->ownPixels = {};  // the questionnaire's page looks different now
}

bool Player::Click(std::string_view name) {
    const auto centre = impl_->skin.Centre(name);
    const auto window = impl_->desktop.FindWindow(kWizardTitle);
    const auto shot = window ? impl_->desktop.Capture(*window) : std::nullopt;
    if (!centre || !shot) {
        return false;
    }
    // The window is the skin's size times the desktop's scale.
    const auto pixels = [&](int units) { return std::to_string(units * shot->width / kSkinWidth); };
    return impl_->desktop.Xdotool({"mousemove", "--sync", "--window", std::to_string(*window),
                                   pixels(centre->x), pixels(centre->y), "click", "1", "mousemove",
                                   "--sync", "0", "0"});
}

bool Player::Type(std::string_view utf8) {
    return impl_->desktop.Type(utf8);
}

bool Player::Key(std::string_view keys) {
    return impl_->desktop.Xdotool({"key", "--", std::string(keys)});
}

bool Player::Screenshot(const std::filesystem::path& file) {
    const auto window = impl_->desktop.FindWindow(kWizardTitle);
    const auto shot = window ? impl_->desktop.Capture(*window) : std::nullopt;
    return shot && SavePng(*shot, file);
}

}  // namespace player
