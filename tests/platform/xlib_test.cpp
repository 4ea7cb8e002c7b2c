// Xlib loaded at run time: what cannot be loaded fails without harm, and a
// display that cannot be reached is no connection. The values read from a
// real X server are tested with the display backend (tests/ui/x11).
// GoogleTest first: Xlib's macros (None, Bool) would break its templates.
#include <gtest/gtest.h>

#include "platform/module.h"
#include "platform/xlib.h"
#include "tests/common/temp_dir.h"

namespace {

TEST(Xlib, LoadsItsFunctionsAndMissingLibrariesOrFunctionsAreNull) {
    const platform::Xlib* x = platform::LoadXlib();
    ASSERT_NE(x, nullptr) << "libX11.so.6 is installed here";
    EXPECT_EQ(reinterpret_cast<void*>(x->XOpenDisplay), reinterpret_cast<void*>(&::XOpenDisplay));
    EXPECT_EQ(reinterpret_cast<void*>(x->XDefaultDepth), reinterpret_cast<void*>(&::XDefaultDepth));
    EXPECT_EQ(platform::LoadLibraryFunction("libX11.so.6", "XListPixmapFormats"),
              reinterpret_cast<void*>(&::XListPixmapFormats));

    EXPECT_EQ(platform::LoadLibraryFunction("libX11.so.6", "XNoSuchFunction"), nullptr);
    EXPECT_EQ(platform::LoadLibraryFunction("libuninst-no-such-library.so.1", "XOpenDisplay"),
              nullptr);
    EXPECT_EQ(platform::LoadLibraryFunction("/nonexistent/libX11.so.6", "XOpenDisplay"), nullptr);
}

TEST(XConnection, NoneWithoutAReachableDisplay) {
    for (const char* display : {static_cast<const char*>(nullptr), "", ":59123", "nonsense"}) {
        const testing_support::ScopedEnv env("DISPLAY", display);
        const platform::XConnection connection;
        EXPECT_EQ(connection.display(), nullptr) << (display != nullptr ? display : "(unset)");
    }
}

}  // namespace
