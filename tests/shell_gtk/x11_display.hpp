// A private X server for tests that open real windows, and a client that looks at and acts on
// those windows from outside, as a user or a window manager would.
#pragma once

#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace test_x11 {

// Xvfb on a display number it picks itself (-displayfd), 24-bit colour. While the object lives,
// DISPLAY names it and WAYLAND_DISPLAY is unset, so GTK in this process and in the programs it
// starts draws there. The server dies with the object, and with the test process if it crashes.
class PrivateDisplay {
public:
    explicit PrivateDisplay(std::string screen = "1920x1080x24");
    ~PrivateDisplay();
    PrivateDisplay(PrivateDisplay const&) = delete;
    PrivateDisplay& operator=(PrivateDisplay const&) = delete;
    std::string const& name() const { return m_name; }

private:
    pid_t m_pid { -1 };
    std::string m_name;
};

struct Rect {
    int x {};
    int y {};
    int width {};
    int height {};
    bool operator==(Rect const&) const = default;
};

// One connection to the display named by DISPLAY. Window ids are X11 window ids.
class Client {
public:
    Client();
    ~Client();
    Client(Client const&) = delete;
    Client& operator=(Client const&) = delete;

    // Top-level windows (children of the root) whose title (_NET_WM_NAME, else WM_NAME) is `title`.
    std::vector<unsigned long> find_windows(std::string_view title);
    std::optional<unsigned long> find_window(std::string_view title);
    bool viewable(unsigned long window);
    // Position (root coordinates) and size of the window.
    std::optional<Rect> geometry(unsigned long window);
    // The sizes of the pictures in the window's icon (_NET_WM_ICON), as width and height.
    std::vector<std::pair<unsigned long, unsigned long>> icon_sizes(unsigned long window);
    // The window's class (WM_CLASS: instance and class).
    std::pair<std::string, std::string> window_class(unsigned long window);
    // The top-level window that holds the input focus, or 0.
    unsigned long focused_toplevel();
    // Asks the window to close, as a window manager's close button does (WM_DELETE_WINDOW).
    void request_close(unsigned long window);
    // Lays a window of this client over the whole window and takes it away again: the window
    // must draw itself anew, from what its program holds, as when a window passes over it.
    void expose(unsigned long window);
    // A mapped window of this client that takes the input focus (to see focus move back).
    unsigned long take_focus();
    // Real pointer input through the XTEST extension.
    void move_pointer(int x, int y);
    void press(int button);
    void release(int button);
    void click(int x, int y, int button = 1);
    // Presses and releases a key, named as X names it ("Tab", "Return").
    void key(std::string_view name);
    // The colour (0xRRGGBB) the screen shows at (x, y) inside the window; none while the window
    // is not viewable.
    std::optional<uint32_t> shown_colour(unsigned long window, int x, int y);
    // The whole screen, 3 bytes (red, green, blue) per pixel, row by row.
    std::vector<unsigned char> pixels(int* width = nullptr, int* height = nullptr);
    // Writes the whole screen as a PNG file.
    bool screenshot(std::filesystem::path const& path);
    // Waits until the screen differs from `before` and then stays the same for a moment (the
    // web view has painted), writes it to `path` and returns it.
    std::vector<unsigned char> settled_screenshot(std::filesystem::path const& path, std::vector<unsigned char> const& before = {});
    void sync();

private:
    void* m_display { nullptr };
};

// Polls `predicate` every 20 ms until it holds (true) or `seconds` pass (false).
bool wait_until(std::function<bool()> const& predicate, double seconds = 30);

}
