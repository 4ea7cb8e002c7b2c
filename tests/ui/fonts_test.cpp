#include "ui/fonts.h"

#include <SDL_ttf.h>
#include <gtest/gtest.h>

#include "tests/common/temp_dir.h"

namespace {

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

}  // namespace
