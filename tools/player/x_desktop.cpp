#include "tools/player/x_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/codepage.h"

extern char** environ;

namespace player {
namespace {

Display* Of(void* display) {
    return static_cast<Display*>(display);
}

// One property of a window: its bytes, or nothing when the window lacks it
// (or is gone). Longer properties than any of ours are cut.
std::optional<std::string> Property(Display* display, Window window, const char* name, Atom type) {
    unsigned char* data = nullptr;
    Atom actualType = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long left = 0;
    const Atom atom = XInternAtom(display, name, False);
    if (XGetWindowProperty(display, window, atom, 0, 1024, False, type, &actualType, &format,
                           &items, &left, &data) != Success ||
        data == nullptr) {
        return std::nullopt;
    }
    // Xlib hands 32-bit items as longs.
    const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    std::string bytes(reinterpret_cast<const char*>(data), items * unit);
    XFree(data);
    if (actualType != type) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<unsigned long> CardinalProperty(Display* display, Window window, const char* name,
                                              Atom type) {
    const auto bytes = Property(display, window, name, type);
    if (!bytes || bytes->size() < sizeof(unsigned long)) {
        return std::nullopt;
    }
    unsigned long value = 0;
    std::memcpy(&value, bytes->data(), sizeof value);
    return value;
}

bool Viewable(Display* display, Window window) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(display, window, &attributes) != 0 &&
           attributes.map_state == IsViewable;
}

// A window below `window` (the window manager puts clients into frames)
// that is titled `title`, depth first.
std::optional<Window> FindBelow(Display* display, Window window, const std::string& title,
                                Atom utf8) {
    if (Property(display, window, "_NET_WM_NAME", utf8) == title && Viewable(display, window)) {
        return window;
    }
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) {
        return std::nullopt;
    }
    std::optional<Window> found;
    for (unsigned int i = 0; i < count && !found; ++i) {
        found = FindBelow(display, children[i], title, utf8);
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

// A window that goes away while we look at it is no reason to end.
int IgnoreErrors(Display*, XErrorEvent*) {
    return 0;
}

// One channel of a pixel, scaled to 8 bits, from the image's mask.
std::uint8_t Channel(unsigned long pixel, unsigned long mask) {
    if (mask == 0) {
        return 0;
    }
    const int shift = std::countr_zero(mask);
    const unsigned long maximum = mask >> shift;
    return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / maximum);
}

// The keysym of a Unicode character: Latin-1 as it is, others offset.
KeySym KeysymOf(char32_t character) {
    return character < 0x100 ? character : 0x01000000 | character;
}

std::vector<char32_t> CodePoints(std::string_view utf8) {
    const std::u16string units = platform::Utf8ToUtf16(utf8);
    std::vector<char32_t> points;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t point = units[i];
        if (point >= 0xD800 && point < 0xDC00 && i + 1 < units.size()) {
            point = 0x10000 + ((point - 0xD800) << 10) + (units[++i] - 0xDC00);
        }
        points.push_back(point);
    }
    return points;
}

// Gives each of `syms` that no key has a key of the mapping that carries
// nothing; false when there are not enough such keys. The keys keep them:
// changing a key back would change it under key presses that the window
// has not read yet, since Xlib takes a new mapping as soon as it arrives.
bool ProvideKeys(Display* display, const std::vector<KeySym>& syms) {
    int first = 0;
    int last = 0;
    int perKey = 0;
    XDisplayKeycodes(display, &first, &last);
    KeySym* map =
        XGetKeyboardMapping(display, static_cast<KeyCode>(first), last - first + 1, &perKey);
    if (map == nullptr) {
        return false;
    }
    std::vector<int> spare;
    for (int code = first; code <= last; ++code) {
        const KeySym* keys = map + static_cast<std::ptrdiff_t>(code - first) * perKey;
        if (std::all_of(keys, keys + perKey, [](KeySym sym) { return sym == NoSymbol; })) {
            spare.push_back(code);
        }
    }
    XFree(map);
    std::size_t used = 0;
    for (const KeySym sym : syms) {
        if (XKeysymToKeycode(display, sym) != 0) {
            continue;
        }
        if (used == spare.size()) {
            return false;
        }
        std::vector<KeySym> keys(static_cast<std::size_t>(perKey), NoSymbol);
        keys[0] = sym;
        XChangeKeyboardMapping(display, spare[used++], perKey, keys.data(), 1);
        XSync(display, False);  // so that XKeysymToKeycode sees it
    }
    return true;
}

}  // namespace

XDesktop::XDesktop(std::string display) : name_(std::move(display)) {
    display_ = XOpenDisplay(name_.c_str());
    if (display_ == nullptr) {
        throw std::runtime_error("cannot open the X display " + name_);
    }
    XSetErrorHandler(IgnoreErrors);
}

XDesktop::~XDesktop() {
    XCloseDisplay(Of(display_));
}

bool XDesktop::HasWindowManager() {
    Display* display = Of(display_);
    const auto check = CardinalProperty(display, DefaultRootWindow(display),
                                        "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
    return check &&
           CardinalProperty(display, *check, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW) == check;
}

std::optional<WindowId> XDesktop::FindWindow(std::string_view title) {
    Display* display = Of(display_);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    return FindBelow(display, DefaultRootWindow(display), std::string(title), utf8);
}

std::optional<pid_t> XDesktop::ProcessOf(WindowId window) {
    const auto pid = CardinalProperty(Of(display_), window, "_NET_WM_PID", XA_CARDINAL);
    if (!pid) {
        return std::nullopt;
    }
    return static_cast<pid_t>(*pid);
}

std::optional<Picture> XDesktop::Capture(WindowId window) {
    Display* display = Of(display_);
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes) == 0 ||
        attributes.map_state != IsViewable) {
        return std::nullopt;
    }
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        return std::nullopt;
    }
    Picture picture{attributes.width, attributes.height, {}};
    picture.rgb.reserve(static_cast<std::size_t>(picture.width) * picture.height * 3);
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            picture.rgb.push_back(Channel(pixel, image->red_mask));
            picture.rgb.push_back(Channel(pixel, image->green_mask));
            picture.rgb.push_back(Channel(pixel, image->blue_mask));
        }
    }
    XDestroyImage(image);
    return picture;
}

bool XDesktop::Type(std::string_view utf8) {
    std::vector<KeySym> syms;
    for (const char32_t character : CodePoints(utf8)) {
        syms.push_back(KeysymOf(character));
    }
    return ProvideKeys(Of(display_), syms) &&
           Xdotool({"type", "--delay", "20", "--", std::string(utf8)});
}

bool XDesktop::Xdotool(const std::vector<std::string>& arguments) {
    std::vector<std::string> strings = {"xdotool"};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : strings) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    // Our environment with this display in it.
    std::string displayEntry = "DISPLAY=" + name_;
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "DISPLAY=", 8) != 0) {
            envp.push_back(*entry);
        }
    }
    envp.push_back(displayEntry.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), envp.data()) != 0) {
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace player
