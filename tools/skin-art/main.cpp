// Draws the skin's pictures: shapes given as signed distances, filled with
// colours and gradients and smoothed at their edges, saved as PNG files.
//   uninst-skin-art <folder> [<icon file>]
// writes the images into <folder>, and the program's icon into <icon file>.
// The committed resources/skin/image and resources/icon.png come from it.
#include <SDL.h>
#include <SDL_image.h>
#include <SDL_ttf.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

struct Color {
    float r = 0, g = 0, b = 0, a = 0;
};

Color Hex(std::uint32_t rgb, float alpha = 1.0f) {
    return {((rgb >> 16) & 0xFF) / 255.0f, ((rgb >> 8) & 0xFF) / 255.0f, (rgb & 0xFF) / 255.0f,
            alpha};
}

Color Mix(const Color& a, const Color& b, float t) {
    t = std::clamp(t, 0.0f, 1.0f);
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t,
            a.a + (b.a - a.a) * t};
}

struct Vec {
    float x = 0, y = 0;
};

Vec operator-(Vec a, Vec b) {
    return {a.x - b.x, a.y - b.y};
}
float Dot(Vec a, Vec b) {
    return a.x * b.x + a.y * b.y;
}
float Length(Vec a) {
    return std::sqrt(Dot(a, a));
}

using Shape = std::function<float(Vec)>;  // signed distance in pixels, < 0 inside
using Paint = std::function<Color(Vec)>;

Shape Circle(Vec c, float r) {
    return [=](Vec p) { return Length(p - c) - r; };
}

Shape RoundRect(float x0, float y0, float x1, float y1, float r) {
    return [=](Vec p) {
        const Vec c{(x0 + x1) / 2, (y0 + y1) / 2};
        const Vec h{(x1 - x0) / 2 - r, (y1 - y0) / 2 - r};
        const Vec q{std::abs(p.x - c.x) - h.x, std::abs(p.y - c.y) - h.y};
        const Vec outside{std::max(q.x, 0.0f), std::max(q.y, 0.0f)};
        return Length(outside) + std::min(std::max(q.x, q.y), 0.0f) - r;
    };
}

Shape Segment(Vec a, Vec b, float width) {
    return [=](Vec p) {
        const Vec pa = p - a;
        const Vec ba = b - a;
        const float t = std::clamp(Dot(pa, ba) / Dot(ba, ba), 0.0f, 1.0f);
        return Length({pa.x - ba.x * t, pa.y - ba.y * t}) - width / 2;
    };
}

// A closed polygon, corners in order.
Shape Polygon(std::vector<Vec> v) {
    return [v](Vec p) {
        float d = Dot(p - v[0], p - v[0]);
        float s = 1.0f;
        for (std::size_t i = 0, j = v.size() - 1; i < v.size(); j = i, ++i) {
            const Vec e = v[j] - v[i];
            const Vec w = p - v[i];
            const float t = std::clamp(Dot(w, e) / Dot(e, e), 0.0f, 1.0f);
            const Vec b{w.x - e.x * t, w.y - e.y * t};
            d = std::min(d, Dot(b, b));
            const bool c1 = p.y >= v[i].y;
            const bool c2 = p.y < v[j].y;
            const bool c3 = e.x * w.y > e.y * w.x;
            if ((c1 && c2 && c3) || (!c1 && !c2 && !c3)) {
                s = -s;
            }
        }
        return s * std::sqrt(d);
    };
}

Shape Union(Shape a, Shape b) {
    return [=](Vec p) { return std::min(a(p), b(p)); };
}

Shape Ring(Shape shape, float width) {
    return [=](Vec p) { return std::abs(shape(p)) - width / 2; };
}

Paint Solid(Color c) {
    return [=](Vec) { return c; };
}

// From `a` at `from` to `b` at `to`.
Paint Linear(Vec from, Vec to, Color a, Color b) {
    const Vec d = to - from;
    const float len2 = Dot(d, d);
    return [=](Vec p) { return Mix(a, b, Dot(p - from, d) / len2); };
}

class Picture {
  public:
    Picture(int w, int h) : w_(w), h_(h), px_(static_cast<std::size_t>(w * h)) {}

    int Width() const { return w_; }
    int Height() const { return h_; }

    // Paints `paint` where `shape` is, with edges smoothed over a pixel.
    void Fill(const Shape& shape, const Paint& paint) {
        for (int y = 0; y < h_; ++y) {
            for (int x = 0; x < w_; ++x) {
                const Vec p{x + 0.5f, y + 0.5f};
                const float cover = std::clamp(0.5f - shape(p), 0.0f, 1.0f);
                if (cover > 0) {
                    Color c = paint(p);
                    c.a *= cover;
                    Over(x, y, c);
                }
            }
        }
    }

    // Text drawn with a font file, its top left corner at (x, y).
    void Text(const std::string& font, int size, const char* text, int x, int y, Color color,
              int spacing = 0) {
        TTF_Font* f = TTF_OpenFont(font.c_str(), size);
        if (f == nullptr) {
            std::fprintf(stderr, "uninst-skin-art: no font %s\n", font.c_str());
            return;
        }
        TTF_SetFontHinting(f, TTF_HINTING_LIGHT);
        int at = x;
        for (const char* ch = text; *ch != '\0'; ++ch) {
            const char one[2] = {*ch, '\0'};
            SDL_Surface* glyph =
                TTF_RenderUTF8_Blended(f, spacing != 0 ? one : text, SDL_Color{255, 255, 255, 255});
            SDL_Surface* argb = SDL_ConvertSurfaceFormat(glyph, SDL_PIXELFORMAT_ARGB8888, 0);
            for (int gy = 0; gy < argb->h; ++gy) {
                const auto* row = reinterpret_cast<const Uint32*>(
                    static_cast<const Uint8*>(argb->pixels) + gy * argb->pitch);
                for (int gx = 0; gx < argb->w; ++gx) {
                    Color c = color;
                    c.a *= ((row[gx] >> 24) & 0xFF) / 255.0f;
                    if (at + gx < w_ && y + gy < h_) {
                        Over(at + gx, y + gy, c);
                    }
                }
            }
            at += argb->w + spacing;
            SDL_FreeSurface(argb);
            SDL_FreeSurface(glyph);
            if (spacing == 0) {
                break;
            }
        }
        TTF_CloseFont(f);
    }

    bool Save(const std::filesystem::path& file) const {
        SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, w_, h_, 32, SDL_PIXELFORMAT_ARGB8888);
        for (int y = 0; y < h_; ++y) {
            auto* row = reinterpret_cast<Uint32*>(static_cast<Uint8*>(s->pixels) + y * s->pitch);
            for (int x = 0; x < w_; ++x) {
                const Color& c = px_[static_cast<std::size_t>(y * w_ + x)];
                const auto byte = [](float v) {
                    return static_cast<Uint32>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255));
                };
                row[x] = byte(c.a) << 24 | byte(c.r) << 16 | byte(c.g) << 8 | byte(c.b);
            }
        }
        const bool ok = IMG_SavePNG(s, file.c_str()) == 0;
        SDL_FreeSurface(s);
        return ok;
    }

  private:
    void Over(int x, int y, const Color& c) {
        Color& d = px_[static_cast<std::size_t>(y * w_ + x)];
        const float a = c.a + d.a * (1 - c.a);
        if (a <= 0) {
            return;
        }
        d = {(c.r * c.a + d.r * d.a * (1 - c.a)) / a, (c.g * c.a + d.g * d.a * (1 - c.a)) / a,
             (c.b * c.a + d.b * d.a * (1 - c.a)) / a, a};
    }

    int w_;
    int h_;
    std::vector<Color> px_;
};

// The palette of the skin.
const Color kIndigo = Hex(0x4F46E5);
const Color kViolet = Hex(0x8B5CF6);
const Color kNight = Hex(0x2E2A7A);
const Color kWhite = Hex(0xFFFFFF);
const Color kMist = Hex(0xEEF0FB);
const Color kLine = Hex(0xC5CBD9);

std::string FontFile(const char* pattern) {
    FcPattern* p = FcNameParse(reinterpret_cast<const FcChar8*>(pattern));
    FcConfigSubstitute(nullptr, p, FcMatchPattern);
    FcDefaultSubstitute(p);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, p, &result);
    std::string file;
    FcChar8* path = nullptr;
    if (match != nullptr && FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch) {
        file = reinterpret_cast<const char*>(path);
    }
    if (match != nullptr) {
        FcPatternDestroy(match);
    }
    FcPatternDestroy(p);
    return file;
}

// The window: a night-blue band with a soft wave under the top bar, a light
// body, gentle hills at the foot and a thin edge.
Picture Background() {
    Picture pic(800, 495);
    pic.Fill(RoundRect(0, 0, 800, 495, 0), Linear({0, 100}, {0, 495}, kWhite, Hex(0xF3F5FC)));
    const Shape band = [](Vec p) {
        return p.y - (70.0f + 7.0f * std::sin(p.x / 800.0f * 6.2832f * 0.9f + 0.6f));
    };
    pic.Fill(band, Linear({0, 0}, {800, 90}, kNight, Hex(0x5B3FD9)));
    pic.Fill(Circle({690, -40}, 120), Solid(Hex(0xFFFFFF, 0.06f)));
    pic.Fill(Circle({560, 95}, 60), Solid(Hex(0xFFFFFF, 0.04f)));
    pic.Fill(Ring(Circle({770, 70}, 46), 1.5f), Solid(Hex(0xFFFFFF, 0.10f)));
    for (int i = 0; i < 14; ++i) {
        const float x = 230.0f + static_cast<float>((i * 97) % 520);
        const float y = 12.0f + static_cast<float>((i * 53) % 46);
        pic.Fill(Circle({x, y}, i % 3 == 0 ? 1.4f : 0.9f), Solid(Hex(0xFFFFFF, 0.45f)));
    }
    const Shape hills = [](Vec p) { return 470.0f + 12.0f * std::sin(p.x / 130.0f + 1.2f) - p.y; };
    const Shape nearHills = [](Vec p) {
        return 485.0f + 8.0f * std::sin(p.x / 90.0f + 3.0f) - p.y;
    };
    pic.Fill(hills, Solid(Hex(0xE4E7F8)));
    pic.Fill(nearHills, Solid(Hex(0xD9DDF5)));
    pic.Fill(Ring(RoundRect(0, 0, 800, 495, 0), 2.0f), Solid(Hex(0x1F2340, 0.35f)));
    return pic;
}

// The company's mark: a quill in a circle, and its name.
Picture Logo(float alpha) {
    Picture pic(158, 78);
    const Vec c{30, 39};
    pic.Fill(Circle(c, 17), Solid(Hex(0xFFFFFF, alpha)));
    const Shape vane = Polygon({{36, 26}, {40, 30}, {29, 46}, {24, 49}, {25, 44}});
    pic.Fill(vane, Linear({24, 49}, {40, 26}, kIndigo, kViolet));
    pic.Fill(Segment({22, 52}, {33, 37}, 1.6f), Solid(kIndigo));
    const std::string bold = FontFile("DejaVu Sans:bold");
    const std::string plain = FontFile("DejaVu Sans");
    pic.Text(bold, 17, "Quillmere", 54, 23, Hex(0xFFFFFF, alpha));
    pic.Text(plain, 8, "GAMES", 55, 45, Hex(0xFFFFFF, alpha * 0.7f), 3);
    return pic;
}

// The program's icon: the quill on a rounded square of the skin's colours.
Picture Icon() {
    Picture pic(128, 128);
    pic.Fill(RoundRect(4, 4, 124, 124, 28), Linear({4, 124}, {124, 4}, kNight, kViolet));
    pic.Fill(Circle({64, 64}, 40), Solid(kWhite));
    const float k = 64.0f / 39.0f;  // the logo's mark, scaled about its centre
    const auto at = [k](float x, float y) { return Vec{64 + (x - 30) * k, 64 + (y - 39) * k}; };
    const Shape vane = Polygon({at(36, 26), at(40, 30), at(29, 46), at(24, 49), at(25, 44)});
    pic.Fill(vane, Linear(at(24, 49), at(40, 26), kIndigo, kViolet));
    pic.Fill(Segment(at(22, 52), at(33, 37), 1.6f * k), Solid(kIndigo));
    return pic;
}

// Three states side by side: normal, hot, pushed.
Picture SystemButton(bool close) {
    Picture pic(105, 35);
    const Color backs[3] = {Hex(0xFFFFFF, 0.0f), close ? Hex(0xE5484D) : Hex(0xFFFFFF, 0.18f),
                            close ? Hex(0xC63A3F) : Hex(0xFFFFFF, 0.28f)};
    for (int state = 0; state < 3; ++state) {
        const float x = 35.0f * state;
        pic.Fill(RoundRect(x + 3, 3, x + 32, 32, 6), Solid(backs[state]));
        const Color glyph = Hex(0xFFFFFF, state == 0 ? 0.85f : 1.0f);
        if (close) {
            pic.Fill(Union(Segment({x + 12.5f, 12.5f}, {x + 22.5f, 22.5f}, 1.7f),
                           Segment({x + 22.5f, 12.5f}, {x + 12.5f, 22.5f}, 1.7f)),
                     Solid(glyph));
        } else {
            pic.Fill(Segment({x + 12, 18}, {x + 23, 18}, 1.7f), Solid(glyph));
        }
    }
    return pic;
}

// Four states side by side: normal, hot, selected, selected and hot.
Picture CheckBox() {
    Picture pic(72, 18);
    for (int state = 0; state < 4; ++state) {
        const float x = 18.0f * state;
        const bool selected = state >= 2;
        const bool hot = state % 2 == 1;
        const Shape box = RoundRect(x + 1, 1, x + 17, 17, 4);
        if (selected) {
            pic.Fill(box, Solid(hot ? Hex(0x6A62F0) : kIndigo));
            pic.Fill(Union(Segment({x + 5, 9.5f}, {x + 8, 12.5f}, 2.0f),
                           Segment({x + 8, 12.5f}, {x + 13, 6}, 2.0f)),
                     Solid(kWhite));
        } else {
            pic.Fill(box, Solid(kWhite));
            pic.Fill(Ring(RoundRect(x + 1.75f, 1.75f, x + 16.25f, 16.25f, 3.5f), 1.5f),
                     Solid(hot ? kIndigo : kLine));
        }
    }
    return pic;
}

// A paper plane flying off along a dotted path, between clouds.
Picture Farewell() {
    Picture pic(280, 140);
    const auto cloud = [&](float x, float y, float s, Color c) {
        pic.Fill(Union(Union(Circle({x, y}, 14 * s), Circle({x + 16 * s, y - 8 * s}, 17 * s)),
                       Union(Circle({x + 34 * s, y}, 13 * s),
                             RoundRect(x, y - 2 * s, x + 34 * s, y + 13 * s, 6 * s))),
                 Solid(c));
    };
    cloud(20, 104, 1.1f, Hex(0xE9EBFA));
    cloud(196, 40, 0.8f, Hex(0xEEF0FB));
    cloud(150, 112, 0.7f, Hex(0xF1F2FC));
    for (int i = 0; i < 13; ++i) {
        const float t = i / 12.0f;
        const float x = 40 + t * 150;
        const float y = 118 - t * 62 + 22 * std::sin(t * 3.1416f);
        pic.Fill(Circle({x, y}, 1.8f), Solid(Hex(0x8B93F0, 0.35f + 0.5f * t)));
    }
    const Shape wing = Polygon({{196, 58}, {258, 30}, {222, 78}});
    const Shape under = Polygon({{222, 78}, {258, 30}, {230, 88}, {214, 72}});
    pic.Fill(wing, Linear({196, 58}, {258, 30}, kIndigo, kViolet));
    pic.Fill(under, Solid(Hex(0x3A32B8)));
    pic.Fill(Segment({222, 78}, {258, 30}, 1.2f), Solid(Hex(0xFFFFFF, 0.6f)));
    return pic;
}

// A cube that comes apart into small squares drifting away.
Picture Uninstalling() {
    Picture pic(128, 128);
    pic.Fill(Circle({64, 64}, 60), Solid(kMist));
    const Vec top{56, 38};
    const float s = 26;
    const Shape lid = Polygon({{top.x, top.y},
                               {top.x + s, top.y + s / 2},
                               {top.x, top.y + s},
                               {top.x - s, top.y + s / 2}});
    const Shape left = Polygon({{top.x - s, top.y + s / 2},
                                {top.x, top.y + s},
                                {top.x, top.y + 2 * s},
                                {top.x - s, top.y + 1.5f * s}});
    const Shape right = Polygon({{top.x, top.y + s},
                                 {top.x + s, top.y + s / 2},
                                 {top.x + s, top.y + 1.5f * s},
                                 {top.x, top.y + 2 * s}});
    pic.Fill(lid, Solid(Hex(0xA29BFE)));
    pic.Fill(left, Solid(kIndigo));
    pic.Fill(right, Solid(Hex(0x3A32B8)));
    const Vec bits[5] = {{92, 40}, {102, 56}, {90, 62}, {108, 36}, {98, 24}};
    for (int i = 0; i < 5; ++i) {
        const float h = 5.0f - i * 0.6f;
        pic.Fill(RoundRect(bits[i].x - h, bits[i].y - h, bits[i].x + h, bits[i].y + h, 1.5f),
                 Solid(i % 2 == 0 ? kViolet : Hex(0xA29BFE, 0.8f)));
    }
    return pic;
}

// A green circle with a tick, in a soft halo.
Picture Done() {
    Picture pic(96, 96);
    pic.Fill(Circle({48, 48}, 46), Solid(Hex(0x22C55E, 0.14f)));
    pic.Fill(Circle({48, 48}, 34), Linear({20, 20}, {76, 76}, Hex(0x34D399), Hex(0x16A34A)));
    pic.Fill(Union(Segment({34, 49}, {44, 59}, 5.0f), Segment({44, 59}, {63, 38}, 5.0f)),
             Solid(kWhite));
    return pic;
}

// The filled part of the progress bar, stretched between its round ends.
Picture ProgressFill() {
    Picture pic(40, 10);
    pic.Fill(RoundRect(0, 0, 40, 10, 5), Linear({0, 0}, {40, 0}, kIndigo, kViolet));
    return pic;
}

// A game's tile: a card with a game pad.
Picture Tile(bool hot) {
    Picture pic(160, 100);
    pic.Fill(
        RoundRect(0, 0, 160, 100, 10),
        Linear({0, 0}, {160, 100}, hot ? Hex(0x6366F1) : kIndigo, hot ? Hex(0xA78BFA) : kViolet));
    pic.Fill(Circle({130, 18}, 34), Solid(Hex(0xFFFFFF, 0.08f)));
    const Shape pad =
        Union(RoundRect(52, 38, 108, 66, 14), Union(Circle({60, 64}, 9), Circle({100, 64}, 9)));
    pic.Fill(pad, Solid(Hex(0xFFFFFF, 0.92f)));
    pic.Fill(Union(RoundRect(61, 48, 65, 58, 1), RoundRect(58, 51, 68, 55, 1)), Solid(kIndigo));
    pic.Fill(Union(Circle({95, 49}, 2.6f), Circle({101, 55}, 2.6f)), Solid(kViolet));
    if (hot) {
        pic.Fill(Ring(RoundRect(1, 1, 159, 99, 9.5f), 2), Solid(Hex(0xFFFFFF, 0.7f)));
    }
    return pic;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: uninst-skin-art <image folder> [<icon file>]\n");
        return 2;
    }
    if (SDL_Init(0) != 0 || TTF_Init() != 0) {
        std::fprintf(stderr, "uninst-skin-art: %s\n", SDL_GetError());
        return 1;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    const std::pair<const char*, Picture> pictures[] = {
        {"background.png", Background()},
        {"logo.png", Logo(0.92f)},
        {"logo_hot.png", Logo(1.0f)},
        {"sys_min.png", SystemButton(false)},
        {"sys_close.png", SystemButton(true)},
        {"check.png", CheckBox()},
        {"farewell.png", Farewell()},
        {"uninstalling.png", Uninstalling()},
        {"done.png", Done()},
        {"progress.png", ProgressFill()},
        {"tile.png", Tile(false)},
        {"tile_hot.png", Tile(true)},
    };
    int failed = 0;
    for (const auto& [name, picture] : pictures) {
        if (!picture.Save(folder / name)) {
            std::fprintf(stderr, "uninst-skin-art: cannot write %s\n", name);
            ++failed;
        }
    }
    if (argc == 3 && !Icon().Save(argv[2])) {
        std::fprintf(stderr, "uninst-skin-art: cannot write %s\n", argv[2]);
        ++failed;
    }
    return failed == 0 ? 0 : 1;
}
