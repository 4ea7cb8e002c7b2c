// Fonts: the system's faces through fontconfig, the program's own font
// registered from memory, and the system faces that stand in for the
// characters it lacks.
#include "ui/fonts.h"

#include <SDL_image.h>
#include <SDL_ttf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/resources.h"
#include "tests/common/temp_dir.h"
#include "tests/inventory/fresh_process.h"
#include "tests/ui/ui_fixture.h"
#include "ui/impl/font_cache.h"
#include "ui/impl/text_layout.h"

namespace {

namespace fs = std::filesystem;

// Outside GB 2312, so outside the font the program carries, while the
// system's WenQuanYi Micro Hei has it.
constexpr char32_t kOutside = U'镕';
constexpr SDL_Color kBlack{0, 0, 0, 255};

// The font the program carries, registered for the life of the object as
// the wizard registers it.
class ShippedFont {
  public:
    ShippedFont() {
        if (const auto bytes = platform::FindResource("BINARY", 103)) {
            std::uint32_t faces = 0;
            handle_ = ui::AddFontMemResourceEx(bytes->data(), bytes->size(), nullptr, &faces);
        }
    }
    ~ShippedFont() {
        if (handle_ != nullptr) {
            ui::RemoveFontMemResourceEx(handle_);
        }
    }
    ShippedFont(const ShippedFont&) = delete;
    ShippedFont& operator=(const ShippedFont&) = delete;

    bool Registered() const { return handle_ != nullptr; }

  private:
    ui::HANDLE handle_ = nullptr;
};

// The coverage (alpha) of the pixels of `surface` in columns [x, x + width),
// row by row; the surface is freed.
std::vector<Uint8> Coverage(SDL_Surface* surface, int x, int width) {
    std::vector<Uint8> alpha;
    SDL_Surface* argb = SDL_ConvertSurfaceFormat(surface, SDL_PIXELFORMAT_ARGB8888, 0);
    SDL_FreeSurface(surface);
    for (int y = 0; argb != nullptr && y < argb->h; ++y) {
        const auto* row =
            reinterpret_cast<const Uint32*>(static_cast<Uint8*>(argb->pixels) + y * argb->pitch);
        for (int column = x; column < x + width && column < argb->w; ++column) {
            alpha.push_back(static_cast<Uint8>(row[column] >> 24));
        }
    }
    SDL_FreeSurface(argb);
    return alpha;
}

bool Inked(const std::vector<Uint8>& coverage) {
    return std::any_of(coverage.begin(), coverage.end(), [](Uint8 a) { return a > 128; });
}

TEST(Fonts, TheSkinsFamilyFindsAFaceThatShowsChinese) {
    for (const std::u16string family : {u"微软雅黑", u"Microsoft YaHei", u"No Such Family"}) {
        const ui::FontFile file = ui::MatchFontFile(family, false, false);
        ASSERT_FALSE(file.path.empty());
        ASSERT_TRUE(TTF_WasInit() || TTF_Init() == 0);
        TTF_Font* font = TTF_OpenFontIndex(file.path.c_str(), 14, file.index);
        ASSERT_NE(font, nullptr) << file.path;
        EXPECT_TRUE(TTF_GlyphIsProvided32(font, U'卸'));
        EXPECT_TRUE(TTF_GlyphIsProvided32(font, U'载'));
        TTF_CloseFont(font);
    }
}

TEST(Fonts, FontsInMemoryAreRegisteredByTheirFaces) {
    const ui::FontFile file = ui::MatchFontFile(u"微软雅黑", false, false);
    const std::string bytes = testing_support::ReadFile(file.path);
    ASSERT_FALSE(bytes.empty());
    std::uint32_t faces = 99;
    ui::HANDLE handle = ui::AddFontMemResourceEx(bytes.data(), bytes.size(), nullptr, &faces);
    ASSERT_NE(handle, nullptr);
    EXPECT_GE(faces, 1u);
    EXPECT_TRUE(ui::RemoveFontMemResourceEx(handle));
    EXPECT_FALSE(ui::RemoveFontMemResourceEx(handle)) << "once only";

    const std::string junk(4096, 'x');
    faces = 99;
    EXPECT_EQ(ui::AddFontMemResourceEx(junk.data(), junk.size(), nullptr, &faces), nullptr);
    EXPECT_EQ(faces, 0u);
    int reserved = 0;
    EXPECT_EQ(ui::AddFontMemResourceEx(bytes.data(), bytes.size(), &reserved, nullptr), nullptr);
    EXPECT_EQ(ui::AddFontMemResourceEx(nullptr, 0, nullptr, nullptr), nullptr);
}

TEST(PrivateFont, DrawsEveryFamilyTheSkinNamesInItsStyle) {
    // The installed CJK font has the character, so a face without it is the
    // program's own.
    const ui::FontInfo skins{u"微软雅黑", 14};
    ASSERT_TRUE(TTF_GlyphIsProvided32(ui::OpenFont(skins, 14), kOutside));
    {
        ShippedFont shipped;
        ASSERT_TRUE(shipped.Registered());
        struct Case {
            ui::FontInfo info;
            int style;
        };
        const Case cases[] = {
            {{u"微软雅黑", 14}, TTF_STYLE_NORMAL},
            {{u"Microsoft YaHei", 14, true}, TTF_STYLE_BOLD},
            {{u"DejaVu Sans", 14, false, false, true}, TTF_STYLE_ITALIC},  // installed, Latin only
            {{u"No Such Family", 20, true, true}, TTF_STYLE_BOLD | TTF_STYLE_UNDERLINE},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::PrintToString(c.style));
            TTF_Font* font = ui::OpenFont(c.info, c.info.size);
            ASSERT_NE(font, nullptr);
            EXPECT_STREQ(TTF_FontFaceFamilyName(font), "WenQuanYi Micro Hei");
            EXPECT_TRUE(TTF_GlyphIsProvided32(font, U'卸'));
            EXPECT_FALSE(TTF_GlyphIsProvided32(font, kOutside)) << "a system face";
            EXPECT_EQ(TTF_GetFontStyle(font), c.style);
        }
    }
    EXPECT_TRUE(TTF_GlyphIsProvided32(ui::OpenFont(skins, 14), kOutside))
        << "without the private font, the system's face again";
}

TEST(PrivateFont, LeavesTheCharactersItLacksToASystemFace) {
    ShippedFont shipped;
    ASSERT_TRUE(shipped.Registered());
    TTF_Font* font = ui::OpenFont({u"微软雅黑", 16, true}, 16);
    ASSERT_NE(font, nullptr);
    const std::u16string text = u"卸载镕基";
    const std::vector<ui::FontRun> runs = ui::FontRuns(font, text);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].font, font);
    EXPECT_EQ(runs[0].end, 2u);
    TTF_Font* standIn = runs[1].font;
    EXPECT_NE(standIn, font);
    EXPECT_TRUE(TTF_GlyphIsProvided32(standIn, kOutside));
    EXPECT_EQ(TTF_GetFontStyle(standIn), TTF_STYLE_BOLD) << "in the skin font's style";
    EXPECT_EQ(runs[1].end, 3u);
    EXPECT_EQ(runs[2].font, font);

    // Drawing and measuring agree: the stand-in's glyph sits where the
    // width of what comes before puts it.
    const int before = ui::TextWidth(font, u"卸载");
    const int width = ui::TextWidth(font, u"镕");
    EXPECT_EQ(ui::TextWidth(font, text), before + width + ui::TextWidth(font, u"基"));
    SDL_Surface* line = ui::RenderText(font, text, kBlack);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->w, ui::TextWidth(font, text));
    ASSERT_EQ(line->h, TTF_FontHeight(standIn)) << "the stand-in is WenQuanYi Micro Hei too";
    const std::vector<Uint8> alone =
        Coverage(TTF_RenderUTF8_Blended(standIn, "镕", kBlack), 0, width);
    EXPECT_TRUE(Inked(alone));
    EXPECT_EQ(Coverage(line, before, width), alone);

    // So do line breaking and the ellipsis.
    const std::u16string paragraph = text + text + text;
    const int maxWidth = ui::TextWidth(font, u"卸载镕");
    const std::vector<ui::TextLine> lines = ui::LayoutText(font, paragraph, maxWidth);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0].end, 3u) << "the first three fit exactly";
    std::size_t next = 0;
    for (const ui::TextLine& l : lines) {
        const std::u16string_view part =
            std::u16string_view(paragraph).substr(l.start, l.end - l.start);
        EXPECT_EQ(l.start, next);
        next = l.end;
        EXPECT_LE(l.width, maxWidth);
        EXPECT_EQ(l.width, ui::TextWidth(font, part));
        if (l.end < paragraph.size()) {
            EXPECT_GT(ui::TextWidth(font, std::u16string_view(paragraph).substr(
                                              l.start, l.end + 1 - l.start)),
                      maxWidth)
                << "one more character would have fitted after " << l.end;
        }
        SDL_Surface* drawn = ui::RenderText(font, part, kBlack);
        ASSERT_NE(drawn, nullptr);
        EXPECT_EQ(drawn->w, l.width);
        SDL_FreeSurface(drawn);
    }
    EXPECT_EQ(next, paragraph.size());
    EXPECT_EQ(ui::Ellipsize(font, paragraph, ui::TextWidth(font, u"卸载镕…")), u"卸载镕…");
}

// The shipped skin's first page with the shipped font, as the wizard shows it.
bool DrawShippedSkin(const fs::path& file) {
    ShippedFont shipped;
    const auto skin = platform::FindResource("ZIPRES", 101);
    if (!shipped.Registered() || !skin) {
        return false;
    }
    ui::CPaintManagerUI::SetResourceZip(skin->data(), skin->size());
    ui_testing::SkinWindow window{"UninstallFrame.xml"};
    if (window.Open() == nullptr) {
        return false;
    }
    ui::test::PumpUntilIdle();
    return ui::test::Screenshot(window, file);
}

std::string Pixels(const fs::path& png) {
    SDL_Surface* picture = IMG_Load(png.c_str());
    if (picture == nullptr) {
        return {};
    }
    std::string pixels(static_cast<const char*>(picture->pixels),
                       static_cast<std::size_t>(picture->pitch * picture->h));
    SDL_FreeSurface(picture);
    return pixels;
}

// A way to leave a process without fontconfig: an environment variable and
// its value, made in a folder of the test.
struct Unusable {
    const char* name;
    const char* variable;
    std::function<std::string(const testing_support::TempDir&)> value;
};

const Unusable kUnusable[] = {
    {"EmptyConfiguration", "FONTCONFIG_FILE",
     [](const testing_support::TempDir& dir) {
         return dir.Write("fonts.conf", "<?xml version=\"1.0\"?>\n<fontconfig></fontconfig>\n")
             .string();
     }},
    // The library the loader finds first is no library at all.
    {"NoLibrary", "LD_LIBRARY_PATH",
     [](const testing_support::TempDir& dir) {
         return dir.Write("lib/libfontconfig.so.1", "").parent_path().string();
     }},
};

class UnusableFontconfig : public testing::TestWithParam<Unusable> {};

// In a process of its own, since fontconfig keeps its configuration and the
// loader its search path: the skin looks as it does with the system's fonts.
TEST_P(UnusableFontconfig, LeavesTheSkinsTextsAsTheyAre) {
    testing_support::TempDir dir;
    const char* given = std::getenv("UNINST_FONTS_TEST_PICTURE");
    const fs::path without = given != nullptr ? fs::path(given) : dir.path() / "without.png";
    testing_support::ScopedEnv picture("UNINST_FONTS_TEST_PICTURE", without.c_str());
    bool inNewProcess = false;
    {
        testing_support::ScopedEnv unusable(GetParam().variable, GetParam().value(dir).c_str());
        inNewProcess = testing_support::InFreshProcess();
    }
    if (inNewProcess) {
        ASSERT_TRUE(ui::MatchFontFile(u"微软雅黑", false, false).path.empty())
            << "a system face was found";
        ShippedFont shipped;
        TTF_Font* font = ui::OpenFont({u"微软雅黑", 16}, 16);
        ASSERT_NE(font, nullptr);
        const std::vector<ui::FontRun> runs = ui::FontRuns(font, u"卸载镕");
        ASSERT_EQ(runs.size(), 1u) << "no stand-in to be had";
        EXPECT_EQ(runs[0].font, font);
        // The character without a glyph takes its place; the rest is drawn.
        const int width = ui::TextWidth(font, u"卸载");
        EXPECT_EQ(Coverage(ui::RenderText(font, u"卸载镕", kBlack), 0, width),
                  Coverage(TTF_RenderUTF8_Blended(font, "卸载", kBlack), 0, width));
        ASSERT_TRUE(DrawShippedSkin(without));
        return;
    }
    const fs::path with = dir.path() / "with.png";
    ASSERT_TRUE(DrawShippedSkin(with));
    const std::string drawn = Pixels(with);
    ASSERT_FALSE(drawn.empty());
    EXPECT_TRUE(drawn == Pixels(without)) << "the pictures differ: " << with << " " << without;
}

INSTANTIATE_TEST_SUITE_P(Ways, UnusableFontconfig, testing::ValuesIn(kUnusable),
                         [](const auto& each) { return std::string(each.param.name); });

}  // namespace
