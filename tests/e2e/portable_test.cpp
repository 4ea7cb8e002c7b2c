// The portable file (UNINST_PORTABLE) on a player's machine that has none
// of our build's packages: a minimal Debian root (tools/make-minimal-root)
// with only the X client libraries, without fonts, fontconfig or CA
// certificates but for a bundle at Fedora's path that holds the test's own
// authority. The wizard runs there as nobody on an X server of this
// machine, driven by the scripted player; it draws its first page as the
// same file draws it here, takes its questionnaire over HTTPS from a
// loopback server with a certificate of that authority, removes the demo
// game and reports to the collector, as in the end-to-end tests.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "tests/e2e/e2e_support.h"
#include "tools/player/picture.h"
#include "tools/player/skin_pages.h"
#include "tools/player/x_desktop.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr int kSkinWidth = 800;

// What a player's machine may lack, and the root must lack for the test to
// mean anything: fonts, fontconfig, and the CA bundles at every path but
// Fedora's.
const std::vector<std::string> kAbsent = {
    "/usr/share/fonts",
    "/etc/fonts",
    "/usr/lib/x86_64-linux-gnu/libfontconfig.so.1",
    "/usr/lib/x86_64-linux-gnu/libfreetype.so.6",
    "/etc/ssl/certs",
    "/etc/ssl/cert.pem",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki",
};
constexpr char kFedoraBundle[] = "/etc/pki/tls/certs/ca-bundle.crt";

// How many pixels near `centre` (a box of twice `half`, in skin units)
// differ from the pixel `left` skin units to the left of the centre, which
// is the control's background: text drawn there is ink on it.
int Ink(const player::Picture& picture, player::Point centre, player::Point half, int left) {
    const auto at = [&](int x, int y) {
        const int scale = picture.width / kSkinWidth;
        return &picture.rgb[(static_cast<std::size_t>(y * scale) * picture.width + x * scale) * 3];
    };
    const std::uint8_t* background = at(centre.x - left, centre.y);
    int ink = 0;
    for (int y = centre.y - half.y; y <= centre.y + half.y; ++y) {
        for (int x = centre.x - half.x; x <= centre.x + half.x; ++x) {
            const std::uint8_t* pixel = at(x, y);
            ink += std::abs(pixel[0] - background[0]) + std::abs(pixel[1] - background[1]) +
                               std::abs(pixel[2] - background[2]) >
                           96
                       ? 1
                       : 0;
        }
    }
    return ink;
}

bool SamePixel(const player::Picture& a, int ax, int ay, const player::Picture& b, int bx, int by) {
    const auto* p = &a.rgb[(static_cast<std::size_t>(ay) * a.width + ax) * 3];
    const auto* q = &b.rgb[(static_cast<std::size_t>(by) * b.width + bx) * 3];
    return p[0] == q[0] && p[1] == q[1] && p[2] == q[2];
}

// Whether `part` stands somewhere in `whole` pixel for pixel, but for at
// most one pixel in a hundred (a pointer drawn over it).
bool Contains(const player::Picture& whole, const player::Picture& part) {
    const int spare = part.width * part.height / 100;
    for (int top = 0; top + part.height <= whole.height; ++top) {
        for (int left = 0; left + part.width <= whole.width; ++left) {
            bool candidate = true;
            for (int y = 0; candidate && y < part.height; y += part.height / 8) {
                for (int x = 0; candidate && x < part.width; x += part.width / 8) {
                    candidate = SamePixel(whole, left + x, top + y, part, x, y);
                }
            }
            int unlike = 0;
            for (int y = 0; candidate && y < part.height; ++y) {
                for (int x = 0; x < part.width; ++x) {
                    unlike += SamePixel(whole, left + x, top + y, part, x, y) ? 0 : 1;
                }
                candidate = unlike <= spare;
            }
            if (candidate) {
                return true;
            }
        }
    }
    return false;
}

class PortableUninstaller : public WizardTest {
  protected:
    void SetUp() override {
        if (std::getenv("UNINST_PORTABLE") == nullptr) {
            GTEST_SKIP() << "UNINST_PORTABLE is unset: set it to the portable file's absolute "
                            "path (tools/package makes dist/uninst)";
        }
        try {
            Uninstaller();
        } catch (const std::exception& error) {
            FAIL() << error.what();
        }
        if (!RunsAsRoot()) {
            GTEST_SKIP() << "entering the minimal root (chroot) needs root";
        }
        WizardTest::SetUp();
        WriteSurvey(kSurvey);
    }

    void TearDown() override {
        if (HasFailure()) {
            std::printf("What the uninstaller wrote:\n%s%s\n", output_.c_str(),
                        run_ ? run_->Output().c_str() : "");
        }
    }

    // The minimal root, checked to have none of what it must lack.
    void EnterRoot() {
        root_ = std::make_unique<MinimalRoot>(MINIMAL_ROOT);
        for (const auto& path : kAbsent) {
            ASSERT_FALSE(fs::exists(fs::symlink_status(root_->Outside(path)))) << path;
        }
    }

    // The launcher run from the game's folder of `demo`, through `enter`,
    // and the wizard it starts, on its first page.
    void Start(const DemoDesktop& demo, const std::vector<std::string>& enter) {
        run_ = std::make_unique<PlayerRun>(
            demo.game() / "uninst", PlayerEnvironment(demo, x_->display(), collector_->Url()),
            demo.work(), enter);
        const int launcher = run_->WaitForLauncher();
        ASSERT_TRUE(WIFEXITED(launcher) && WEXITSTATUS(launcher) == 0)
            << "the launcher's wait status: " << launcher;
        const auto wizard = player_->WaitForWizard(60s);
        ASSERT_TRUE(wizard) << "no wizard window";
        ASSERT_TRUE(run_->Adopt(*wizard)) << "the window's process is no child of the launcher";
        ASSERT_NO_FATAL_FAILURE(ExpectPage(1));
    }

    // The first page's picture, after which the wizard is killed: nothing
    // was reported yet.
    void FirstPage(const DemoDesktop& demo, const std::vector<std::string>& enter,
                   player::Picture& picture) {
        ASSERT_NO_FATAL_FAILURE(Start(demo, enter));
        const fs::path file = store_.path() / "page1.png";
        ASSERT_TRUE(player_->Screenshot(file));
        const auto loaded = player::LoadPng(file);
        ASSERT_TRUE(loaded);
        picture = *loaded;
        output_ += run_->Output();
        run_.reset();
        ASSERT_TRUE(player_->WaitUntilGone(30s));
    }

    std::unique_ptr<MinimalRoot> root_;
    std::unique_ptr<PlayerRun> run_;
    std::string output_;  // of the runs that ended
};

TEST_F(PortableUninstaller, DrawsItsFirstPageWithItsTextsAsOnThisMachine) {
    player::Picture here;
    const DemoDesktop hereDemo(collector_->Url("/survey"));
    ASSERT_NO_FATAL_FAILURE(FirstPage(hereDemo, {}, here));

    ASSERT_NO_FATAL_FAILURE(EnterRoot());
    const DemoDesktop demo(collector_->Url("/survey"));
    root_->Share(demo.root());
    player::Picture there;
    ASSERT_NO_FATAL_FAILURE(FirstPage(demo, root_->Enter(demo.work()), there));

    ASSERT_EQ(there.width, here.width);
    ASSERT_EQ(there.height, here.height);
    int unlike = 0;
    for (int y = 0; y < here.height; ++y) {
        for (int x = 0; x < here.width; ++x) {
            unlike += player::Alike(here, there, x, y) ? 0 : 1;
        }
    }
    EXPECT_EQ(unlike, 0) << "of " << here.width * here.height << " pixels";

    // The texts are there, not only the skin's pictures: the title and the
    // note are centred on the page, each button's text on the button.
    struct Text {
        const char* control;
        player::Point half;
        int left;
    };
    const Text texts[] = {
        {"FarewellTitle", {110, 6}, 380},
        {"FarewellNote", {90, 4}, 380},
        {"CloseUnistall01", {24, 4}, 78},
        {"UninstallNextStep", {24, 4}, 78},
    };
    player::SkinPages skin;
    for (const auto& text : texts) {
        const auto centre = skin.Centre(text.control);
        ASSERT_TRUE(centre) << text.control;
        EXPECT_GT(Ink(there, *centre, text.half, text.left), 40) << text.control;
    }
}

TEST_F(PortableUninstaller, TakesTheQuestionnaireOverHttpsAndRemovesTheGame) {
    const TlsFront front(collectorPort_);
    ASSERT_NO_FATAL_FAILURE(EnterRoot());
    const fs::path bundle = root_->Outside(kFedoraBundle);
    fs::create_directories(bundle.parent_path());
    std::ofstream(bundle) << front.Authority();
    const DemoDesktop demo(front.Url("/survey"));
    root_->Share(demo.root());
    ASSERT_NO_FATAL_FAILURE(Start(demo, root_->Enter(demo.work())));
    ASSERT_TRUE(SurveyExchanged(collectorPort_)) << "no survey exchange";

    // Page 2 shows only with a questionnaire.
    ASSERT_TRUE(player_->Click("UninstallNextStep"));
    ASSERT_NO_FATAL_FAILURE(ExpectPage(2));
    player_->SetQuestions(kQuestions);
    ASSERT_TRUE(player_->Click("1-2"));
    ASSERT_TRUE(player_->Click("BeginUnistall"));
    ASSERT_NO_FATAL_FAILURE(ExpectPage(4, 60s));
    ASSERT_TRUE(player_->Click("UnistallFinished"));
    EXPECT_TRUE(player_->WaitUntilGone(30s)) << "the window stays";
    const auto status = run_->WaitForWizard(60s);
    ASSERT_TRUE(status) << "the wizard did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

    EXPECT_EQ(Listing(demo.game()), kKept);

    // The start, the two files that resisted, and the end with the answer:
    // option 1-2 is bit 14 of questionnaire 42.
    std::vector<std::string> codes;
    std::optional<Json::Value> finish;
    for (const auto& event : ReceivedEvents(collector_->Url())) {
        codes.push_back(event.code);
        if (event.code == "12060000") {
            finish = event.info;
        }
    }
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<std::string>{"12040000", "12060000", "12990201", "12990201"}));
    ASSERT_TRUE(finish);
    EXPECT_EQ((*finish)["surveyid"], "42");
    EXPECT_EQ((*finish)["survey"], "00000100000000000000");
}

// As a package manager runs it on a machine without a display: the launcher
// passes --unattended on, waits for its copy and exits with its status.
TEST_F(PortableUninstaller, RemovesTheGameWithoutADisplayAndTellsTheResult) {
    ASSERT_NO_FATAL_FAILURE(EnterRoot());
    const DemoDesktop demo(collector_->Url("/survey"));
    root_->Share(demo.root());
    run_ = std::make_unique<PlayerRun>(
        demo.game() / "uninst", PlayerEnvironment(demo, "", collector_->Url()), demo.work(),
        root_->Enter(demo.work()), std::vector<std::string>{"--unattended"});
    const int status = run_->WaitForLauncher();
    // The demo's two files that resist.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;
    EXPECT_NE(run_->Output().find("uninst: 2 files could not be removed, 0 folders not entered"), std::string::npos);
    EXPECT_EQ(Listing(demo.game()), kKept);
    std::vector<std::string> codes;
    for (const auto& event : ReceivedEvents(collector_->Url())) {
        codes.push_back(event.code);
    }
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<std::string>{"12040000", "12060000", "12990201", "12990201"}));
}

// The same file on a Wayland desktop without any X display: SDL loads the
// Wayland client libraries itself, and the page is the one drawn on X.
TEST_F(PortableUninstaller, DrawsItsFirstPageOnAWaylandDesktopWithoutX) {
    player::Picture here;
    const DemoDesktop hereDemo(collector_->Url("/survey"));
    ASSERT_NO_FATAL_FAILURE(FirstPage(hereDemo, {}, here));

    const WaylandSession wayland(x_->display());
    const DemoDesktop demo(collector_->Url("/survey"));
    auto environment = PlayerEnvironment(demo, x_->display(), collector_->Url());
    std::erase_if(environment,
                  [](const std::string& entry) { return entry.starts_with("DISPLAY="); });
    for (const auto& entry : wayland.Environment()) {
        environment.push_back(entry);
    }
    run_ = std::make_unique<PlayerRun>(demo.game() / "uninst", environment, demo.work());
    const int launcher = run_->WaitForLauncher();
    ASSERT_TRUE(WIFEXITED(launcher) && WEXITSTATUS(launcher) == 0) << launcher;
    std::optional<pid_t> wizard;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!(wizard = ChildNamed("uninst")) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(wizard) << "no wizard";
    ASSERT_TRUE(run_->Adopt(*wizard));

    player::XDesktop desktop(x_->display());
    bool shown = false;
    while (!shown && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        const auto window = desktop.FindWindow("Weston Compositor - screen0");
        const auto output = window ? desktop.Capture(*window) : std::nullopt;
        shown = output && Contains(*output, here);
    }
    EXPECT_TRUE(shown) << "weston's output never showed the first page";

    std::ifstream maps("/proc/" + std::to_string(*wizard) + "/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)),
                             std::istreambuf_iterator<char>());
    EXPECT_NE(mapped.find("libwayland-client.so.0"), std::string::npos);
}

}  // namespace
}  // namespace e2e
