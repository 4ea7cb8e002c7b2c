#include "tools/player/skin_pages.h"

#include <stdlib.h>

#include <stdexcept>
#include <string>

#include "platform/resources.h"
#include "ui/controls.h"
#include "ui/fonts.h"
#include "ui/paint_manager.h"
#include "ui/test_support.h"
#include "ui/window.h"

namespace player {
namespace {

constexpr int kPages = 4;
constexpr int kQuestions = 4;

std::string PageName(int page) {
    return "Uninstall_Step_0" + std::to_string(page);
}

// The page (1 to 4) that holds `control`; 0 for the top bar, on every page.
int PageHolding(const ui::CControlUI* control) {
    for (; control != nullptr; control = control->GetParent()) {
        for (int page = 1; page <= kPages; ++page) {
            if (control->GetName() == PageName(page)) {
                return page;
            }
        }
    }
    return 0;
}

// The font the wizard registers, once for the process, so that the pages
// look as the wizard draws them.
void UseWizardFont() {
    static const bool registered = [] {
        const auto font = platform::FindResource("BINARY", 103);
        std::uint32_t faces = 0;
        return font && ui::AddFontMemResourceEx(font->data(), font->size(), nullptr, &faces);
    }();
    (void)registered;
}

}  // namespace

struct SkinPages::Impl {
    ui::test::SkinHost window{"UninstallFrame.xml"};
    int questions = kQuestions;
    std::array<std::optional<Picture>, kPages> pictures;
    std::string folder;  // where the pictures are drawn, removed with this

    ui::CControlUI* Find(std::string_view name) { return window.manager.FindControl(name); }

    void Show(int page) {
        for (int k = 1; k <= kPages; ++k) {
            if (ui::CControlUI* step = Find(PageName(k))) {
                step->SetVisible(k == page);
            }
        }
        for (int n = 1; n <= kQuestions; ++n) {
            if (ui::CControlUI* row = Find("Questionnaire" + std::to_string(n))) {
                row->SetVisible(n <= questions);
            }
        }
        ui::test::PumpUntilIdle();
    }

    // The wizard hides the tiles that have no address, with their spacers.
    void HideEmptyTiles() {
        for (int n = 1; n <= 4; ++n) {
            const std::string tile = "Game0" + std::to_string(n);
            if (ui::CControlUI* control = Find(tile); control && control->GetUserData().empty()) {
                control->SetVisible(false);
                if (ui::CControlUI* spacer = Find(tile + "Control")) {
                    spacer->SetVisible(false);
                }
            }
        }
    }
};

SkinPages::SkinPages() : impl_(std::make_unique<Impl>()) {
    // Pictures in skin units, whatever the desktop's scale.
    setenv("GDK_SCALE", "1", 1);
    ui::test::UseHeadless();
    const auto skin = platform::FindResource("ZIPRES", 101);
    if (!skin) {
        throw std::runtime_error("the program carries no skin");
    }
    ui::CPaintManagerUI::SetResourceZip(skin->data(), skin->size());
    UseWizardFont();
    if (impl_->window.Create(nullptr, u"卸载程序", ui::WS_VISIBLE, 0, 0, 0, 800, 572) == nullptr) {
        throw std::runtime_error("the skin's window cannot be made");
    }
    impl_->HideEmptyTiles();
}

SkinPages::~SkinPages() {
    if (!impl_->folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(impl_->folder, ignored);
    }
}

void SkinPages::SetQuestions(int questions) {
    if (questions != impl_->questions) {
        impl_->questions = questions;
        impl_->pictures[1].reset();
    }
}

std::optional<Point> SkinPages::Centre(std::string_view name) {
    ui::CControlUI* control = impl_->Find(name);
    if (control == nullptr) {
        return std::nullopt;
    }
    const int page = PageHolding(control);
    impl_->Show(page == 0 ? 1 : page);
    if (!control->IsVisible()) {
        return std::nullopt;
    }
    const ui::RECT& pos = control->GetPos();
    return Point{(pos.left + pos.right) / 2, (pos.top + pos.bottom) / 2};
}

const Picture& SkinPages::PageOf(int page) {
    auto& picture = impl_->pictures.at(static_cast<std::size_t>(page - 1));
    if (!picture) {
        if (impl_->folder.empty()) {
            std::string pattern =
                (std::filesystem::temp_directory_path() / "uninst-player-XXXXXX").string();
            if (mkdtemp(pattern.data()) == nullptr) {
                throw std::runtime_error("no temporary folder for the skin's pictures");
            }
            impl_->folder = pattern;
        }
        impl_->Show(page);
        const auto file = std::filesystem::path(impl_->folder) / "page.png";
        if (!ui::test::Screenshot(impl_->window, file) || !(picture = LoadPng(file))) {
            throw std::runtime_error("the skin's page cannot be drawn");
        }
    }
    return *picture;
}

}  // namespace player
