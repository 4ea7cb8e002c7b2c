// The picture of one window and everything that draws into it: colours,
// rounded shapes, skin images and text. Callers pass client units; the
// canvas works in pixels of the scale factor. The picture is kept between
// paints, so only invalidated parts are drawn again and shown.
#pragma once

#include <SDL.h>
#include <SDL_ttf.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ui/messages.h"
#include "ui/window.h"

namespace ui {

class CPaintManagerUI;
class Canvas;

// The canvas of a manager, for controls that measure text outside painting.
Canvas& CanvasOf(CPaintManagerUI& manager);

class Canvas {
  public:
    explicit Canvas(CPaintManagerUI& manager);
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    // Makes the picture fit a client area of `client` units; its content
    // is lost when the size changes.
    bool Resize(SIZE client);
    bool IsReady() const { return renderer_ != nullptr; }

    // Starts painting `area`: clips to it and clears it.
    void BeginPaint(const RECT& area);
    void PushClip(const RECT& rc);
    void PopClip();
    // Whether any of `rc` lies inside the clip.
    bool IsVisible(const RECT& rc) const;

    void FillRect(const RECT& rc, std::uint32_t color);
    void FillGradient(const RECT& rc, std::uint32_t top, std::uint32_t bottom);
    void FillRoundRect(const RECT& rc, int radius, std::uint32_t color);
    void DrawBorder(const RECT& rc, int size, int radius, std::uint32_t color);
    // False when the image file is missing or is not an image.
    bool DrawImage(std::string_view image, const RECT& rc);
    // Text in `rc` with the DT_* `format`.
    void DrawText(std::u16string_view text, int font, std::uint32_t color, const RECT& rc,
                  UINT format);
    // One line of text with its top left corner at (x, y), in client units.
    void DrawTextRun(std::u16string_view text, int font, std::uint32_t color, float x, float y);

    // The manager's font `index` at the pixel size of the scale factor.
    TTF_Font* Font(int index);
    float Scale() const;
    // Line height of a font, in client units.
    float LineHeight(int font);

    // Copies the painted parts to the window.
    void Present(HWND hwnd, const std::vector<RECT>& rects);
    bool SavePng(const std::filesystem::path& file);

  private:
    struct Texture {
        SDL_Texture* texture = nullptr;
        int w = 0;
        int h = 0;
    };

    SDL_Rect ToDevice(const RECT& rc) const;
    void ApplyClip();
    void SetDrawColor(std::uint32_t color);
    const Texture* Image(const std::string& file);
    const Texture* TextTexture(TTF_Font* font, std::uint32_t color, std::u16string_view text);
    SDL_Texture* CornerMask(int radius, int thickness);
    void DrawCorners(const SDL_Rect& box, int radius, int thickness, std::uint32_t color);
    void DrawNineSlice(const Texture& image, const SDL_Rect& source, const RECT& corner,
                       const SDL_Rect& dest);
    void ClearCaches();
    void ClearTexts();

    CPaintManagerUI& manager_;
    SDL_Surface* picture_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    std::vector<RECT> clips_;
    std::map<std::string, Texture, std::less<>> images_;
    std::map<std::tuple<TTF_Font*, std::uint32_t, std::u16string>, Texture> texts_;
    std::map<std::pair<int, int>, SDL_Texture*> corners_;
};

}  // namespace ui
