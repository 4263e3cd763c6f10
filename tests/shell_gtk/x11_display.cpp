/*
 * Runs a private Xvfb server and drives its windows from outside, through separate X connections.
 * PrivateDisplay forks Xvfb, reads the display number it chose from a pipe, and points DISPLAY at
 * it. Each Client connects to whatever DISPLAY names, so it must be made after the PrivateDisplay.
 * Client connections are recorded in a shared list that a process-wide error handler checks:
 * BadWindow and BadDrawable on them are dropped, so a query about a vanished window simply fails.
 * The screen readers turn the root window into RGB bytes, and settled_screenshot polls them
 * through wait_until until the screen stops changing.
 */
#include "x11_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <png.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace test_x11 {

PrivateDisplay::PrivateDisplay(std::string screen)
{
    int fds[2];
    // With O_CLOEXEC, neither end leaks into other programs this process starts. The child hands
    // Xvfb a dup of the write end without that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid < 0)
        throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Xvfb is killed if the test process dies. A parent that died before the prctl call is
        // caught by comparing pids.
        if (::getppid() != parent)
            ::_exit(127);
        int out = ::dup(fds[1]);  // without O_CLOEXEC, for Xvfb to write to
        std::string fd = std::to_string(out);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset",
            static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent closed its write end above, so if Xvfb dies without writing, read sees end of
    // file instead of blocking forever. Example: Xvfb writes "99\n", which gives ":99".
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close(fds[0]);
    // No digits means exec failed or Xvfb exited early. The child is killed and reaped before the
    // throw.
    if (number.empty()) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        throw std::runtime_error("Xvfb did not start (is the xvfb package installed?)");
    }
    m_name = ":" + number;
    ::setenv("DISPLAY", m_name.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
}

PrivateDisplay::~PrivateDisplay()
{
    // Only a started server is signalled and reaped.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
}

namespace {

// The header keeps the connection as void*, so its users need not include Xlib. This turns it back
// into a Display pointer.
Display* dpy(void* p)
{
    return static_cast<Display*>(p);
}

// Tries _NET_WM_NAME as UTF8_STRING first, reading at most 1024 32-bit units (4096 bytes). It then
// falls back to WM_NAME. For a window that is already gone, both fail and nullopt results.
std::optional<std::string> title_of(Display* d, Window w)
{
    Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success && data) {
        std::string title(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        std::string title(name);
        XFree(name);
        return title;
    }
    return std::nullopt;
}

// Windows of the program under test come and go while the tests look at them (GTK and WebKit
// create and destroy helper windows), so a window listed a moment ago may be gone when it is
// asked about. Xlib's default handler exits the whole test program on such an error; instead each
// call on a test client reports it through its own failed status, which the helpers here handle.
// Errors on any other connection (GTK's own, in tests that run it in-process) go to the handler
// that was there before.
std::mutex CLIENTS_MUTEX;
// Connections opened by Client objects. A connection is listed from construction until
// destruction.
std::vector<Display*> CLIENTS;
// The handler found when the first Client installed on_x_error. It receives errors from every
// connection not in CLIENTS.
XErrorHandler PREVIOUS_HANDLER = nullptr;

// Finds the connection under the lock but calls the earlier handler after releasing it, so that
// handler never runs with CLIENTS_MUTEX held. On a Client's connection, BadWindow and BadDrawable
// pass silently and other errors are printed. Every error is then dropped, and the failing call
// reports its own failed status. With no earlier handler recorded, errors on other connections are
// handled the same way.
int on_x_error(Display* d, XErrorEvent* error)
{
    XErrorHandler previous = nullptr;
    {
        std::lock_guard lock(CLIENTS_MUTEX);
        if (std::find(CLIENTS.begin(), CLIENTS.end(), d) == CLIENTS.end())
            previous = PREVIOUS_HANDLER;
    }
    if (previous)
        return previous(d, error);
    if (error->error_code == BadWindow || error->error_code == BadDrawable)
        return 0;
    char text[256] = {};
    XGetErrorText(d, error->error_code, text, sizeof text);
    std::fprintf(stderr, "X error: %s (request %d, resource 0x%lx)\n", text, error->request_code, error->resourceid);
    return 0;
}

}

Client::Client()
{
    m_display = XOpenDisplay(nullptr);
    if (!m_display)
        throw std::runtime_error("cannot open the X display");
    std::lock_guard lock(CLIENTS_MUTEX);
    CLIENTS.push_back(dpy(m_display));
    // A second Client gets on_x_error back from XSetErrorHandler. It must not record it, or the
    // handler would call itself forever.
    if (XErrorHandler previous = XSetErrorHandler(on_x_error); previous != on_x_error)
        PREVIOUS_HANDLER = previous;
}

Client::~Client()
{
    // The handler stays installed after the last Client is gone. With CLIENTS empty, it passes
    // every error to the earlier handler.
    XCloseDisplay(dpy(m_display));
    std::lock_guard lock(CLIENTS_MUTEX);
    std::erase(CLIENTS, dpy(m_display));
}

std::vector<unsigned long> Client::find_windows(std::string_view title)
{
    Display* d = dpy(m_display);
    Window root_return, parent;
    Window* children = nullptr;
    unsigned count = 0;
    std::vector<unsigned long> found;
    // Only direct children of the root are searched. A child that vanishes during the loop has no
    // title and is skipped. If the query fails, the result is empty.
    if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count))
        return found;
    for (unsigned i = 0; i < count; ++i) {
        if (auto name = title_of(d, children[i]); name && *name == title)
            found.push_back(children[i]);
    }
    if (children)
        XFree(children);
    return found;
}

std::optional<unsigned long> Client::find_window(std::string_view title)
{
    auto all = find_windows(title);
    if (all.empty())
        return std::nullopt;
    // XQueryTree lists children bottom-most first, so this is the lowest match in the stacking
    // order.
    return all.front();
}

bool Client::viewable(unsigned long window)
{
    XWindowAttributes attributes;
    // IsViewable requires the window and all its ancestors to be mapped. A window that is gone
    // fails the attributes query, so the result is false.
    if (!XGetWindowAttributes(dpy(m_display), window, &attributes))
        return false;
    return attributes.map_state == IsViewable;
}

std::optional<Rect> Client::geometry(unsigned long window)
{
    Display* d = dpy(m_display);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(d, window, &attributes))
        return std::nullopt;
    int x = 0, y = 0;
    Window child;
    // Translating the window's own origin (0, 0) to the root gives its position on the screen. The
    // width and height come from the attributes.
    XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    return Rect { x, y, attributes.width, attributes.height };
}

std::vector<std::pair<unsigned long, unsigned long>> Client::icon_sizes(unsigned long window)
{
    Display* d = dpy(m_display);
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<std::pair<unsigned long, unsigned long>> sizes;
    // Reads up to 1 << 20 32-bit units. A missing property or a window that is gone gives an empty
    // list.
    if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_WM_ICON", False), 0, 1 << 20, False, XA_CARDINAL, &type, &format, &count, &after,
            &data) != Success || !data)
        return sizes;
    // Format 32 arrives as longs: width, height, then width × height pixels, picture after picture.
    auto* values = reinterpret_cast<unsigned long*>(data);
    // Example: a 16×16 picture followed by a 32×32 one makes 1284 values. at moves 0 → 258 → 1284,
    // giving {16,16} then {32,32}. The loop stops when fewer than two values remain.
    for (unsigned long at = 0; at + 2 <= count;) {
        unsigned long width = values[at], height = values[at + 1];
        sizes.push_back({ width, height });
        at += 2 + width * height;
    }
    XFree(data);
    return sizes;
}

std::pair<std::string, std::string> Client::window_class(unsigned long window)
{
    XClassHint hint {};
    if (!XGetClassHint(dpy(m_display), window, &hint))
        return {};
    // A missing half becomes an empty string. A window without the hint, or one that is gone,
    // gives {"", ""}.
    std::pair<std::string, std::string> out { hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : "" };
    if (hint.res_name)
        XFree(hint.res_name);
    if (hint.res_class)
        XFree(hint.res_class);
    return out;
}

unsigned long Client::focused_toplevel()
{
    Display* d = dpy(m_display);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    Window root = DefaultRootWindow(d);
    // Focus set to None, to PointerRoot or to the root belongs to no top-level window, so the
    // result is 0.
    if (focus == None || focus == PointerRoot || focus == root)
        return 0;
    // Walk up to the child of the root.
    for (;;) {
        Window root_return, parent;
        Window* children = nullptr;
        unsigned count = 0;
        // Example: focus on a child C inside top-level T. The parent of C is T, so focus becomes
        // T. The parent of T is the root, so T is returned. A window that vanishes during the walk
        // makes the query fail, and the result is 0.
        if (!XQueryTree(d, focus, &root_return, &parent, &children, &count))
            return 0;
        if (children)
            XFree(children);
        if (parent == root || parent == None)
            return focus;
        focus = parent;
    }
}

void Client::request_close(unsigned long window)
{
    Display* d = dpy(m_display);
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    // ICCCM's WM_PROTOCOLS layout: 32-bit data with the protocol atom in l[0] and a timestamp in
    // l[1].
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // An empty event mask delivers the message to the client that created the window. XFlush sends
    // it without waiting for a reply.
    XSendEvent(d, window, False, NoEventMask, &event);
    XFlush(d);
}

void Client::expose(unsigned long window)
{
    auto area = geometry(window);
    if (!area)
        return;
    Display* d = dpy(m_display);
    // Override-redirect: no window manager may move it off the window it is to cover.
    XSetWindowAttributes attributes {};
    attributes.override_redirect = True;
    attributes.background_pixel = 0;
    // Covers exactly the target's area. Its viewability is polled for up to 10 seconds before it
    // is destroyed, so the target really was covered and gets Expose events for the uncovered
    // area.
    Window passing = XCreateWindow(d, DefaultRootWindow(d), area->x, area->y, static_cast<unsigned>(area->width), static_cast<unsigned>(area->height),
        0, CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(d, passing);
    XSync(d, False);
    wait_until([&] { return viewable(passing); }, 10);
    XDestroyWindow(d, passing);
    XSync(d, False);
}

unsigned long Client::take_focus()
{
    Display* d = dpy(m_display);
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 50, 50, 0, 0, 0);
    XStoreName(d, w, "focus thief");
    XMapWindow(d, w);
    XSync(d, False);
    // XSetInputFocus on a window that is not viewable fails with BadMatch, so the wait comes
    // first. The window is not destroyed here; it lasts as long as the connection.
    wait_until([&] { return viewable(w); }, 10);
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
    return w;
}

void Client::move_pointer(int x, int y)
{
    // Screen −1 makes XTEST use the current screen.
    XTestFakeMotionEvent(dpy(m_display), -1, x, y, CurrentTime);
    XFlush(dpy(m_display));
}

void Client::press(int button)
{
    XTestFakeButtonEvent(dpy(m_display), static_cast<unsigned>(button), True, CurrentTime);
    XFlush(dpy(m_display));
}

void Client::release(int button)
{
    XTestFakeButtonEvent(dpy(m_display), static_cast<unsigned>(button), False, CurrentTime);
    XFlush(dpy(m_display));
}

void Client::click(int x, int y, int button)
{
    move_pointer(x, y);
    press(button);
    release(button);
}

void Client::key(std::string_view name)
{
    Display* d = dpy(m_display);
    KeySym symbol = XStringToKeysym(std::string(name).c_str());
    KeyCode code = XKeysymToKeycode(d, symbol);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    // Press, then release: one full keystroke on the key bound to that symbol.
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XFlush(d);
}

void Client::sync()
{
    XSync(dpy(m_display), False);
}

std::optional<uint32_t> Client::shown_colour(unsigned long window, int x, int y)
{
    Display* d = dpy(m_display);
    Window root = DefaultRootWindow(d), child = 0;
    int root_x = 0, root_y = 0;
    if (!viewable(window) || !XTranslateCoordinates(d, window, root, x, y, &root_x, &root_y, &child))
        return std::nullopt;
    // Reads from the root, not the window, so the colour is what the screen shows, including
    // anything that covers the window.
    XImage* image = XGetImage(d, root, root_x, root_y, 1, 1, AllPlanes, ZPixmap);
    if (!image)
        return std::nullopt;
    auto colour = static_cast<uint32_t>(XGetPixel(image, 0, 0) & 0xffffff);
    XDestroyImage(image);
    return colour;
}

std::vector<unsigned char> Client::pixels(int* width, int* height)
{
    Display* d = dpy(m_display);
    Window root = DefaultRootWindow(d);
    XWindowAttributes attributes;
    XGetWindowAttributes(d, root, &attributes);
    if (width)
        *width = attributes.width;
    if (height)
        *height = attributes.height;
    // The width and height are reported even when XGetImage fails and the result is empty.
    XImage* image = XGetImage(d, root, 0, 0, static_cast<unsigned>(attributes.width), static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (!image)
        return {};
    std::vector<unsigned char> rgb(static_cast<size_t>(attributes.width) * attributes.height * 3);
    for (int y = 0; y < attributes.height; ++y) {
        for (int x = 0; x < attributes.width; ++x) {
            unsigned long pixel = XGetPixel(image, x, y);
            size_t at = (static_cast<size_t>(y) * attributes.width + x) * 3;
            // The shifts assume a 24-bit visual with red in bits 16 to 23, green in bits 8 to 15
            // and blue in bits 0 to 7. Xvfb's default "x24" screen is such a visual. Example:
            // 0x112233 becomes the bytes 0x11, 0x22, 0x33.
            rgb[at] = static_cast<unsigned char>((pixel & image->red_mask) >> 16);
            rgb[at + 1] = static_cast<unsigned char>((pixel & image->green_mask) >> 8);
            rgb[at + 2] = static_cast<unsigned char>(pixel & image->blue_mask);
        }
    }
    XDestroyImage(image);
    return rgb;
}

namespace {

bool write_png(std::filesystem::path const& path, std::vector<unsigned char> const& rgb, int width, int height)
{
    png_image png {};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(width);
    png.height = static_cast<png_uint_32>(height);
    png.format = PNG_FORMAT_RGB;
    // Uses libpng's simplified API. A row stride of 0 means rows packed at width × 3 bytes, as
    // pixels() lays them out. A zero result means failure, which becomes false.
    return png_image_write_to_file(&png, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
}

}

bool Client::screenshot(std::filesystem::path const& path)
{
    int width = 0, height = 0;
    auto rgb = pixels(&width, &height);
    // An empty capture writes no file and gives false.
    return !rgb.empty() && write_png(path, rgb, width, height);
}

std::vector<unsigned char> Client::settled_screenshot(std::filesystem::path const& path, std::vector<unsigned char> const& before)
{
    int width = 0, height = 0;
    std::vector<unsigned char> last = pixels(&width, &height);
    int same = 0;
    wait_until([&] {
        auto now = pixels();
        // Counts frames in a row that equal the previous one and differ from `before`. An empty
        // `before` differs from any non-empty frame. Any change resets the count.
        same = now == last && now != before ? same + 1 : 0;
        last = std::move(now);
        return same >= 10;  // 200 ms without a change
    }, 20);
    write_png(path, last, width, height);
    return last;
}

bool wait_until(std::function<bool()> const& predicate, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        // The predicate is checked before the deadline, so it runs at least once even when seconds
        // is 0.
        if (predicate())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}
