#include "ui/impl/canvas.h"

#include <SDL_image.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "platform/codepage.h"
#include "ui/controls.h"
#include "ui/impl/attributes.h"
#include "ui/impl/font_cache.h"
#include "ui/impl/text_layout.h"
#include "ui/impl/toolkit.h"
#include "ui/impl/window_state.h"
#include "ui/paint_manager.h"

namespace ui {
namespace {

// Text textures are made again after this many distinct texts.
constexpr std::size_t kTextCacheSize = 512;

SDL_Color ToSdl(std::uint32_t color) {
    return {static_cast<Uint8>(color >> 16), static_cast<Uint8>(color >> 8),
            static_cast<Uint8>(color), static_cast<Uint8>(color >> 24)};
}

// Coverage of the quarter ring between `radius` and `radius - thickness`
// (a filled quarter disc when thickness is 0) around the pixel's corner at
// (radius, radius), from 4 x 4 samples.
Uint8 Coverage(int x, int y, int radius, int thickness) {
    int inside = 0;
    const float outer = static_cast<float>(radius);
    const float inner = thickness > 0 ? outer - static_cast<float>(thickness) : -1.0f;
    for (int a = 0; a < 4; ++a) {
        for (int b = 0; b < 4; ++b) {
            const float dx = outer - (static_cast<float>(x) + (a + 0.5f) / 4.0f);
            const float dy = outer - (static_cast<float>(y) + (b + 0.5f) / 4.0f);
            const float d = std::sqrt(dx * dx + dy * dy);
            if (d <= outer && d > inner) {
                ++inside;
            }
        }
    }
    return static_cast<Uint8>(inside * 255 / 16);
}

}  // namespace

Canvas::Canvas(CPaintManagerUI& manager) : manager_(manager) {}

Canvas::~Canvas() {
    ClearCaches();
    if (renderer_ != nullptr) {
        SDL_DestroyRenderer(renderer_);
    }
    if (picture_ != nullptr) {
        SDL_FreeSurface(picture_);
    }
}

void Canvas::ClearCaches() {
    for (auto& [file, image] : images_) {
        if (image.texture != nullptr) {
            SDL_DestroyTexture(image.texture);
        }
    }
    images_.clear();
    ClearTexts();
    for (auto& [key, texture] : corners_) {
        SDL_DestroyTexture(texture);
    }
    corners_.clear();
}

float Canvas::Scale() const {
    return impl::ScaleFactor();
}

bool Canvas::Resize(SIZE client) {
    const int w = std::max(1, impl::ToPixels(client.cx));
    const int h = std::max(1, impl::ToPixels(client.cy));
    if (picture_ != nullptr && picture_->w == w && picture_->h == h) {
        return true;
    }
    ClearCaches();
    if (renderer_ != nullptr) {
        SDL_DestroyRenderer(renderer_);
        renderer_ = nullptr;
    }
    if (picture_ != nullptr) {
        SDL_FreeSurface(picture_);
    }
    picture_ = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888);
    if (picture_ == nullptr) {
        return false;
    }
    SDL_SetSurfaceBlendMode(picture_, SDL_BLENDMODE_NONE);
    renderer_ = SDL_CreateSoftwareRenderer(picture_);
    if (renderer_ == nullptr) {
        return false;
    }
    SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
    return true;
}

SDL_Rect Canvas::ToDevice(const RECT& rc) const {
    const auto px = [this](int v) { return static_cast<int>(std::lround(v * Scale())); };
    return {px(rc.left), px(rc.top), px(rc.right) - px(rc.left), px(rc.bottom) - px(rc.top)};
}

void Canvas::ApplyClip() {
    if (clips_.empty()) {
        SDL_RenderSetClipRect(renderer_, nullptr);
        return;
    }
    const SDL_Rect clip = ToDevice(clips_.back());
    SDL_RenderSetClipRect(renderer_, &clip);
}

void Canvas::BeginPaint(const RECT& area) {
    clips_.clear();
    PushClip(area);
    SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_NONE);
    SDL_SetRenderDrawColor(renderer_, 255, 255, 255, 255);
    const SDL_Rect box = ToDevice(area);
    SDL_RenderFillRect(renderer_, &box);
    SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
}

void Canvas::PushClip(const RECT& rc) {
    clips_.push_back(clips_.empty() ? rc : IntersectRect(clips_.back(), rc));
    ApplyClip();
}

void Canvas::PopClip() {
    if (!clips_.empty()) {
        clips_.pop_back();
    }
    ApplyClip();
}

bool Canvas::IsVisible(const RECT& rc) const {
    return !rc.IsEmpty() && (clips_.empty() || !IntersectRect(clips_.back(), rc).IsEmpty());
}

void Canvas::SetDrawColor(std::uint32_t color) {
    const SDL_Color c = ToSdl(color);
    SDL_SetRenderDrawColor(renderer_, c.r, c.g, c.b, c.a);
}

void Canvas::FillRect(const RECT& rc, std::uint32_t color) {
    if (color == 0 || !IsVisible(rc)) {
        return;
    }
    SetDrawColor(color);
    const SDL_Rect box = ToDevice(rc);
    SDL_RenderFillRect(renderer_, &box);
}

void Canvas::FillGradient(const RECT& rc, std::uint32_t top, std::uint32_t bottom) {
    if (!IsVisible(rc)) {
        return;
    }
    const SDL_Rect box = ToDevice(rc);
    const float l = static_cast<float>(box.x);
    const float t = static_cast<float>(box.y);
    const float r = static_cast<float>(box.x + box.w);
    const float b = static_cast<float>(box.y + box.h);
    const SDL_Vertex corners[4] = {{{l, t}, ToSdl(top), {0, 0}},
                                   {{r, t}, ToSdl(top), {0, 0}},
                                   {{r, b}, ToSdl(bottom), {0, 0}},
                                   {{l, b}, ToSdl(bottom), {0, 0}}};
    const int order[6] = {0, 1, 2, 0, 2, 3};
    SDL_RenderGeometry(renderer_, nullptr, corners, 4, order, 6);
}

SDL_Texture* Canvas::CornerMask(int radius, int thickness) {
    const auto key = std::make_pair(radius, thickness);
    if (auto found = corners_.find(key); found != corners_.end()) {
        return found->second;
    }
    SDL_Surface* mask =
        SDL_CreateRGBSurfaceWithFormat(0, radius, radius, 32, SDL_PIXELFORMAT_ARGB8888);
    if (mask == nullptr) {
        return nullptr;
    }
    for (int y = 0; y < radius; ++y) {
        auto* row = reinterpret_cast<Uint32*>(static_cast<Uint8*>(mask->pixels) + y * mask->pitch);
        for (int x = 0; x < radius; ++x) {
            row[x] = (Uint32{Coverage(x, y, radius, thickness)} << 24) | 0x00FFFFFF;
        }
    }
    SDL_Texture* texture = SDL_CreateTextureFromSurface(renderer_, mask);
    SDL_FreeSurface(mask);
    if (texture != nullptr) {
        SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
    }
    corners_.emplace(key, texture);
    return texture;
}

void Canvas::DrawCorners(const SDL_Rect& box, int radius, int thickness, std::uint32_t color) {
    SDL_Texture* mask = CornerMask(radius, thickness);
    if (mask == nullptr) {
        return;
    }
    const SDL_Color c = ToSdl(color);
    SDL_SetTextureColorMod(mask, c.r, c.g, c.b);
    SDL_SetTextureAlphaMod(mask, c.a);
    const int right = box.x + box.w - radius;
    const int bottom = box.y + box.h - radius;
    const SDL_Rect places[4] = {{box.x, box.y, radius, radius},
                                {right, box.y, radius, radius},
                                {box.x, bottom, radius, radius},
                                {right, bottom, radius, radius}};
    const SDL_RendererFlip flips[4] = {
        SDL_FLIP_NONE, SDL_FLIP_HORIZONTAL, SDL_FLIP_VERTICAL,
        static_cast<SDL_RendererFlip>(SDL_FLIP_HORIZONTAL | SDL_FLIP_VERTICAL)};
    for (int i = 0; i < 4; ++i) {
        SDL_RenderCopyEx(renderer_, mask, nullptr, &places[i], 0.0, nullptr, flips[i]);
    }
}

void Canvas::FillRoundRect(const RECT& rc, int radius, std::uint32_t color) {
    if (color == 0 || !IsVisible(rc)) {
        return;
    }
    const SDL_Rect box = ToDevice(rc);
    const int r = std::min({static_cast<int>(std::lround(radius * Scale())), box.w / 2, box.h / 2});
    if (r <= 0) {
        FillRect(rc, color);
        return;
    }
    DrawCorners(box, r, 0, color);
    SetDrawColor(color);
    const SDL_Rect bands[3] = {{box.x + r, box.y, box.w - 2 * r, r},
                               {box.x, box.y + r, box.w, box.h - 2 * r},
                               {box.x + r, box.y + box.h - r, box.w - 2 * r, r}};
    SDL_RenderFillRects(renderer_, bands, 3);
}

void Canvas::DrawBorder(const RECT& rc, int size, int radius, std::uint32_t color) {
    if (color == 0 || size <= 0 || !IsVisible(rc)) {
        return;
    }
    const SDL_Rect box = ToDevice(rc);
    const int t = std::max(1, static_cast<int>(std::lround(size * Scale())));
    const int r = std::min({static_cast<int>(std::lround(radius * Scale())), box.w / 2, box.h / 2});
    if (r > 0) {
        DrawCorners(box, r, std::min(t, r), color);
    }
    SetDrawColor(color);
    const int edge = std::max(r, 0);
    const SDL_Rect sides[4] = {{box.x + edge, box.y, box.w - 2 * edge, t},
                               {box.x + edge, box.y + box.h - t, box.w - 2 * edge, t},
                               {box.x, box.y + edge, t, box.h - 2 * edge},
                               {box.x + box.w - t, box.y + edge, t, box.h - 2 * edge}};
    SDL_RenderFillRects(renderer_, sides, 4);
}

const Canvas::Texture* Canvas::Image(const std::string& file) {
    if (auto found = images_.find(file); found != images_.end()) {
        return found->second.texture != nullptr ? &found->second : nullptr;
    }
    Texture image;
    if (const auto bytes = CPaintManagerUI::LoadSkinFile(file)) {
        SDL_RWops* source = SDL_RWFromConstMem(bytes->data(), static_cast<int>(bytes->size()));
        if (SDL_Surface* surface = IMG_Load_RW(source, 1)) {
            image = {SDL_CreateTextureFromSurface(renderer_, surface), surface->w, surface->h};
            SDL_FreeSurface(surface);
        }
    }
    if (image.texture == nullptr) {
        std::fprintf(stderr, "uninst: skin image \"%s\" is missing or not an image\n",
                     file.c_str());
    } else {
        SDL_SetTextureBlendMode(image.texture, SDL_BLENDMODE_BLEND);
        SDL_SetTextureScaleMode(image.texture,
                                Scale() == 1.0f ? SDL_ScaleModeNearest : SDL_ScaleModeLinear);
    }
    const auto& stored = images_.emplace(file, image).first->second;
    return stored.texture != nullptr ? &stored : nullptr;
}

void Canvas::DrawNineSlice(const Texture& image, const SDL_Rect& source, const RECT& corner,
                           const SDL_Rect& dest) {
    // Corners shrink together when the destination is smaller than they are.
    const auto fit = [](int a, int b, int space) {
        return a + b > space && a + b > 0 ? static_cast<float>(space) / (a + b) : 1.0f;
    };
    const float sx = std::min(1.0f, fit(corner.left, corner.right, source.w));
    const float sy = std::min(1.0f, fit(corner.top, corner.bottom, source.h));
    const int srcX[4] = {source.x, source.x + static_cast<int>(corner.left * sx),
                         source.x + source.w - static_cast<int>(corner.right * sx),
                         source.x + source.w};
    const int srcY[4] = {source.y, source.y + static_cast<int>(corner.top * sy),
                         source.y + source.h - static_cast<int>(corner.bottom * sy),
                         source.y + source.h};
    const float dl = srcX[1] - srcX[0];
    const float dr = srcX[3] - srcX[2];
    const float dt = srcY[1] - srcY[0];
    const float db = srcY[3] - srcY[2];
    const float fx = std::min(Scale(), dl + dr > 0 ? dest.w / (dl + dr) : Scale());
    const float fy = std::min(Scale(), dt + db > 0 ? dest.h / (dt + db) : Scale());
    const int dstX[4] = {dest.x, dest.x + static_cast<int>(std::lround(dl * fx)),
                         dest.x + dest.w - static_cast<int>(std::lround(dr * fx)), dest.x + dest.w};
    const int dstY[4] = {dest.y, dest.y + static_cast<int>(std::lround(dt * fy)),
                         dest.y + dest.h - static_cast<int>(std::lround(db * fy)), dest.y + dest.h};
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            const SDL_Rect from{srcX[col], srcY[row], srcX[col + 1] - srcX[col],
                                srcY[row + 1] - srcY[row]};
            const SDL_Rect to{dstX[col], dstY[row], dstX[col + 1] - dstX[col],
                              dstY[row + 1] - dstY[row]};
            if (from.w > 0 && from.h > 0 && to.w > 0 && to.h > 0) {
                SDL_RenderCopy(renderer_, image.texture, &from, &to);
            }
        }
    }
}

bool Canvas::DrawImage(std::string_view text, const RECT& rc) {
    const ImageAttribute picture = ParseImage(text);
    if (picture.file.empty()) {
        return false;
    }
    const Texture* image = Image(picture.file);
    if (image == nullptr) {
        return false;
    }
    RECT dest = rc;
    if (picture.dest) {
        dest = {rc.left + picture.dest->left, rc.top + picture.dest->top,
                rc.left + picture.dest->right, rc.top + picture.dest->bottom};
    }
    if (!IsVisible(dest)) {
        return true;
    }
    SDL_Rect source{0, 0, image->w, image->h};
    if (picture.source) {
        source = {picture.source->left, picture.source->top, picture.source->Width(),
                  picture.source->Height()};
    }
    SDL_SetTextureAlphaMod(image->texture, picture.fade);
    DrawNineSlice(*image, source, picture.corner, ToDevice(dest));
    return true;
}

void Canvas::ClearTexts() {
    for (auto& [key, text] : texts_) {
        SDL_DestroyTexture(text.texture);
    }
    texts_.clear();
}

TTF_Font* Canvas::Font(int index) {
    const FontInfo& info = manager_.GetFont(index);
    return OpenFont(info, std::max(1, static_cast<int>(std::lround(info.size * Scale()))));
}

float Canvas::LineHeight(int font) {
    TTF_Font* f = Font(font);
    return f != nullptr ? static_cast<float>(TTF_FontLineSkip(f)) / Scale() : 0.0f;
}

const Canvas::Texture* Canvas::TextTexture(TTF_Font* font, std::uint32_t color,
                                           std::u16string_view text) {
    auto key = std::make_tuple(font, color, std::u16string(text));
    if (auto found = texts_.find(key); found != texts_.end()) {
        return &found->second;
    }
    if (texts_.size() >= kTextCacheSize) {
        ClearTexts();
    }
    SDL_Color c = ToSdl(color);
    const Uint8 alpha = c.a;
    c.a = 255;
    SDL_Surface* surface = RenderText(font, text, c);
    if (surface == nullptr) {
        return nullptr;
    }
    Texture made{SDL_CreateTextureFromSurface(renderer_, surface), surface->w, surface->h};
    SDL_FreeSurface(surface);
    if (made.texture == nullptr) {
        return nullptr;
    }
    SDL_SetTextureBlendMode(made.texture, SDL_BLENDMODE_BLEND);
    SDL_SetTextureAlphaMod(made.texture, alpha);
    return &texts_.emplace(std::move(key), made).first->second;
}

void Canvas::DrawTextRun(std::u16string_view text, int font, std::uint32_t color, float x,
                         float y) {
    TTF_Font* f = Font(font);
    if (f == nullptr || text.empty() || color == 0) {
        return;
    }
    if (const Texture* run = TextTexture(f, color, text)) {
        const SDL_Rect to{static_cast<int>(std::lround(x * Scale())),
                          static_cast<int>(std::lround(y * Scale())), run->w, run->h};
        SDL_RenderCopy(renderer_, run->texture, nullptr, &to);
    }
}

void Canvas::DrawText(std::u16string_view text, int font, std::uint32_t color, const RECT& rc,
                      UINT format) {
    TTF_Font* f = Font(font);
    if (f == nullptr || text.empty() || color == 0 || !IsVisible(rc)) {
        return;
    }
    const SDL_Rect box = ToDevice(rc);
    std::vector<std::u16string> lines;
    if ((format & DT_WORDBREAK) != 0) {
        for (const TextLine& line : LayoutText(f, text, box.w)) {
            lines.emplace_back(text.substr(line.start, line.end - line.start));
        }
    } else {
        const std::u16string_view first = text.substr(0, text.find_first_of(u"\r\n"));
        lines.push_back((format & DT_END_ELLIPSIS) != 0 ? Ellipsize(f, first, box.w)
                                                        : std::u16string(first));
    }
    const int skip = TTF_FontLineSkip(f);
    const int height = static_cast<int>(lines.size() - 1) * skip + TTF_FontHeight(f);
    int y = box.y;
    if ((format & DT_VCENTER) != 0) {
        y += (box.h - height) / 2;
    } else if ((format & DT_BOTTOM) != 0) {
        y += box.h - height;
    }
    PushClip(rc);
    for (const std::u16string& line : lines) {
        if (const Texture* run = line.empty() ? nullptr : TextTexture(f, color, line)) {
            int x = box.x;
            if ((format & DT_CENTER) != 0) {
                x += (box.w - run->w) / 2;
            } else if ((format & DT_RIGHT) != 0) {
                x += box.w - run->w;
            }
            const SDL_Rect to{x, y, run->w, run->h};
            SDL_RenderCopy(renderer_, run->texture, nullptr, &to);
        }
        y += skip;
    }
    PopClip();
}

void Canvas::Present(HWND hwnd, const std::vector<RECT>& rects) {
    WindowState* state = WindowRegistry::Find(hwnd);
    if (state == nullptr || renderer_ == nullptr || !state->visible || state->minimised) {
        return;
    }
    SDL_RenderFlush(renderer_);
    SDL_Surface* window = SDL_GetWindowSurface(state->sdl);
    if (window == nullptr) {
        return;
    }
    std::vector<SDL_Rect> shown;
    for (const RECT& rc : rects) {
        SDL_Rect box = ToDevice(rc);
        SDL_Rect target = box;
        SDL_BlitSurface(picture_, &box, window, &target);
        shown.push_back(box);
    }
    SDL_UpdateWindowSurfaceRects(state->sdl, shown.data(), static_cast<int>(shown.size()));
}

bool Canvas::SavePng(const std::filesystem::path& file) {
    if (renderer_ == nullptr) {
        return false;
    }
    SDL_RenderFlush(renderer_);
    return IMG_SavePNG(picture_, file.c_str()) == 0;
}

}  // namespace ui
