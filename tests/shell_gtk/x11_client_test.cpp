// The test X client itself: windows of the program under test vanish while tests look at them,
// and that must be a failed answer, never the end of the test program.
#include "x11_display.hpp"

#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Bool) that clash with its names.
#include <X11/Xlib.h>

namespace {

TEST(X11Client, AWindowThatIsGoneIsAFailedAnswer)
{
    test_x11::PrivateDisplay server;
    test_x11::Client x;

    // Another connection makes a window, shows it, and destroys it, as GTK does with helper windows.
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    Window gone = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 200, 150, 0, 0, 0);
    XStoreName(other, gone, "short-lived");
    XMapWindow(other, gone);
    XSync(other, False);
    ASSERT_TRUE(test_x11::wait_until([&] { return x.viewable(gone); }, 30));
    ASSERT_EQ(x.find_windows("short-lived"), std::vector<unsigned long> { gone });
    XDestroyWindow(other, gone);
    XSync(other, False);
    XCloseDisplay(other);

    EXPECT_FALSE(x.viewable(gone));
    EXPECT_FALSE(x.geometry(gone));
    EXPECT_TRUE(x.icon_sizes(gone).empty());
    EXPECT_EQ(x.window_class(gone), (std::pair<std::string, std::string> {}));
    x.request_close(gone);
    x.sync();
    EXPECT_TRUE(x.find_windows("short-lived").empty());
}

}
