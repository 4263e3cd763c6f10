// The GTK backend on a Wayland compositor (Weston, headless): windows keep their sizes, and their
// positions, which Wayland neither reports nor lets a client set, are never made up.
#include "launcher/assets.hpp"
#include "shell/gtk/gtk.hpp"
#include "shell/page_api/page_api.hpp"
#include "x11_display.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_x11::wait_until;

// Weston with its headless back end on a private runtime folder; WAYLAND_DISPLAY names it and
// DISPLAY is unset while it lives.
class PrivateWayland {
public:
    // Makes a runtime folder named after this process id, so that test programs running at the
    // same time never share one, and starts Weston in it. Weston inherits XDG_RUNTIME_DIR, which
    // is set before the fork. The environment switches to Wayland only once Weston's socket file
    // exists.
    PrivateWayland()
    {
        m_runtime = fs::temp_directory_path() / ("quenmark-wayland-" + std::to_string(::getpid()));
        // Clears the folder first: a socket file left there would satisfy the wait below before
        // Weston is listening.
        fs::remove_all(m_runtime);
        fs::create_directories(m_runtime);
        // Private to its owner (mode 0700), as a folder named by XDG_RUNTIME_DIR is expected to
        // be.
        fs::permissions(m_runtime, fs::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", m_runtime.c_str(), 1);
        // Read before the fork so the child can tell that its parent died between fork and prctl.
        // A death signal armed after that would never fire, so the child exits instead.
        pid_t parent = ::getpid();
        // Weston starts helper programs of its own; they are reaped here, not left to init.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        m_pid = ::fork();
        // The child leads its own process group, so the destructor's kill(-m_pid) reaches Weston
        // and the helpers it starts in that group. Output goes to /dev/null so Weston's log does
        // not mix with the test output.
        if (m_pid == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("weston", "weston", "--backend=headless-backend.so", "--socket=quenmark-test", "--width=1920", "--height=1080",
                "--idle-time=0", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Polls for up to 20 seconds for the socket that --socket names. Only then is GTK pointed
        // at it. DISPLAY is unset so that GTK cannot fall back to an X server.
        if (!wait_until([&] { return fs::exists(m_runtime / "quenmark-test"); }, 20))
            throw std::runtime_error("weston did not start (is the weston package installed?)");
        ::setenv("WAYLAND_DISPLAY", "quenmark-test", 1);
        ::setenv("GDK_BACKEND", "wayland", 1);
        ::unsetenv("DISPLAY");
    }
    // SIGTERM goes to the whole group, and Weston itself is reaped. As a subreaper, this process
    // inherits the helpers that Weston leaves behind, and it reaps that group until waitpid
    // reports ECHILD or 10 seconds pass.
    ~PrivateWayland()
    {
        ::kill(-m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        // Its helpers, orphaned to this process: wait until none is left.
        wait_until([&] { return ::waitpid(-m_pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }, 10);
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ec;
        fs::remove_all(m_runtime, ec);
    }

private:
    // Also the process-group id, because the child calls setpgid(0, 0).
    pid_t m_pid { -1 };
    fs::path m_runtime;
};

// One compositor serves the whole test program. gtest's global environment creates it before the
// first test and deletes it after the last one.
PrivateWayland* COMPOSITOR = nullptr;
class WaylandEnvironment : public ::testing::Environment {
public:
    void SetUp() override { COMPOSITOR = new PrivateWayland(); }
    void TearDown() override
    {
        delete COMPOSITOR;
        COMPOSITOR = nullptr;
    }
};
// Registration at namespace scope runs before RUN_ALL_TESTS, and gtest takes ownership of the
// environment.
auto* const ENVIRONMENT = ::testing::AddGlobalTestEnvironment(new WaylandEnvironment);

// The page sends the type of __SHELL__.listen through the "report" command. The test expects
// "function".
constexpr char PAGE[] = R"HTML(<!doctype html><meta charset="utf-8"><body style="background:#345">
<script>__SHELL__.invoke("report", { api: typeof __SHELL__.listen });</script>)HTML";

// Filled by the handlers and read by the driver thread. Every access on either side holds the
// mutex.
struct Seen {
    std::mutex mutex;
    std::vector<json> reports;
    std::vector<shell::WindowEventKind> events;
};

// The test's numbers come from here. A request for 200×100 must clamp to the 640×480 minimum, and
// the centre check subtracts 800 and 600.
shell::WindowSettings settings(std::string label, std::optional<shell::LogicalPosition> position)
{
    shell::WindowSettings s;
    s.label = std::move(label);
    s.title = "Quenmark Wayland Test";
    s.page = shell::PageAddress::app("index.html");
    s.inner_size = { 800, 600 };
    s.min_inner_size = shell::LogicalSize { 640, 480 };
    s.position = position;
    s.title_bar_style = shell::TitleBarStyle::Overlay;
    s.window_buttons_position = shell::LogicalPosition { 14, 21 };
    return s;
}

TEST(GtkShellWayland, SizesHoldAndPositionsAreNeverMadeUp)
{
    Seen seen;
    shell::Context context;
    context.product_name = "Quenmark Test";
    context.identifier = "co.tovek.quenmark.waylandtest";
    context.version = "1.0.0";
    // Admits every call, so the "report" command reaches the page-command handler.
    context.admit = [](std::string_view, std::string_view, std::string_view, shell::Origin const&) { return shell::Admission::Admitted; };
    // Serves PAGE only at "/index.html", the path behind PageAddress::app("index.html"). Any other
    // path gets no asset.
    context.asset = [](std::string_view path) -> std::optional<shell::Asset> {
        if (path != "/index.html")
            return std::nullopt;
        return shell::Asset { "text/html", PAGE };
    };
    for (auto script : shell::page_api::scripts())
        context.page_scripts.emplace_back(script);
    shell::Builder builder;
    builder.on_window_event([&](shell::Window const&, shell::WindowEvent& event) {
        std::lock_guard lock(seen.mutex);
        seen.events.push_back(event.kind);
    });
    builder.on_page_command([&](shell::App const&, shell::PageCall const& call) -> std::optional<shell::Reply> {
        std::lock_guard lock(seen.mutex);
        seen.reports.push_back(call.args);
        return shell::Json(nullptr);
    });
    auto app = shell::build(std::move(builder), std::move(context));
    ASSERT_TRUE(app) << app.error();
    // shell::run owns the main thread until app->exit(0). The checks therefore run here and poll,
    // because windows map and resize asynchronously.
    std::thread driver([&] {
        auto screens = app->screens();
        ASSERT_TRUE(screens);
        ASSERT_FALSE(screens->empty());
        auto area = screens->front().work_area;

        auto placed = app->build_window(settings("placed", shell::LogicalPosition { 100, 80 }));
        ASSERT_TRUE(placed);
        // The page runs with the page API.
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard lock(seen.mutex);
            return !seen.reports.empty();
        }));
        EXPECT_EQ(seen.reports.front()["api"], "function");
        // The size is polled because it only holds once the compositor has configured the window.
        ASSERT_TRUE(wait_until([&] { return placed->inner_size() == shell::PhysicalSize { 800, 600 }; }));
        // Where it was asked to be, not where GTK's offsets would put it.
        EXPECT_EQ(placed->outer_position(), (shell::PhysicalPosition { 100, 80 }));

        ASSERT_TRUE(placed->set_inner_size({ 1000, 700 }));
        EXPECT_TRUE(wait_until([&] { return placed->inner_size() == shell::PhysicalSize { 1000, 700 }; }));
        ASSERT_TRUE(placed->set_inner_size({ 200, 100 }));
        // Example: 200×100 is asked for and the minimum is 640×480, so the window settles at
        // 640×480.
        EXPECT_TRUE(wait_until([&] { return placed->inner_size() == shell::PhysicalSize { 640, 480 }; }));
        ASSERT_TRUE(placed->set_outer_position({ 40, 30 }));
        // The position reads back exactly as it was set, because Wayland reports no real position
        // that could replace it.
        EXPECT_EQ(placed->outer_position(), (shell::PhysicalPosition { 40, 30 }));

        // A window never placed reports the centre of the first screen's work area.
        auto centred = app->build_window(settings("centred", std::nullopt));
        ASSERT_TRUE(centred);
        ASSERT_TRUE(wait_until([&] { return centred->inner_size() == shell::PhysicalSize { 800, 600 }; }));
        // Example: a work area of 1920×1080 at (0, 0) gives ((1920 − 800) / 2, (1080 − 600) / 2) =
        // (560, 240). The int32_t casts let a work area smaller than the window give a negative
        // offset instead of wrapping.
        EXPECT_EQ(centred->outer_position(),
            (shell::PhysicalPosition { area.position.x + (static_cast<int32_t>(area.size.width) - 800) / 2,
                area.position.y + (static_cast<int32_t>(area.size.height) - 600) / 2 }));
        {
            std::lock_guard lock(seen.mutex);
            EXPECT_EQ(std::count(seen.events.begin(), seen.events.end(), shell::WindowEventKind::Moved), 0)
                << "a move nobody can see must not be reported";
            // The resizes above must have produced at least one Resized event.
            EXPECT_GE(std::count(seen.events.begin(), seen.events.end(), shell::WindowEventKind::Resized), 1);
        }
        app->exit(0);
    });
    // Returns after the driver calls exit(0). The join waits for the driver's last checks.
    EXPECT_EQ(shell::run(*app, {}), 0);
    driver.join();
}

}
