// The main window on the headless shell: opening, bringing back, reloading, navigating.
#include "harness.hpp"

#include "support/log.hpp"

using namespace windows_test;
using shell::LogicalPosition;
using shell::LogicalSize;
using shell::PageAddress;
using shell::PhysicalPosition;
using shell::PhysicalSize;
using support::log::Level;

namespace {

using MainWindow = WindowTest;

// Used for every open, and compared against a window's page to tell the launcher page from a page
// it navigated to.
PageAddress const LAUNCHER_PAGE = PageAddress::app("index.html");

}

TEST_F(MainWindow, OpensWithTheLauncherSettingsAtTheDefaultSizeWhenNothingIsSaved)
{
    auto const& app = start();
    ASSERT_TRUE(windows::open_main_window(app, LAUNCHER_PAGE));

    auto w = hl::window("main");
    ASSERT_TRUE(w);
    auto const& s = w->settings;
    EXPECT_EQ(s.label, "main");
    EXPECT_EQ(s.title, "Quenmark");
    EXPECT_EQ(s.page, LAUNCHER_PAGE);
    EXPECT_EQ(s.inner_size, (LogicalSize { 1280, 840 }));
    EXPECT_EQ(s.min_inner_size, (LogicalSize { 960, 640 }));
    // With no saved file the window has the default 1280 × 840 size, a 960 × 640 minimum and no
    // position, so the shell places it.
    EXPECT_EQ(s.position, std::nullopt);
    EXPECT_EQ(s.title_bar_style, shell::TitleBarStyle::Overlay);
    EXPECT_TRUE(s.hidden_title);
    EXPECT_EQ(s.window_buttons_position, (LogicalPosition { 14, 21 }));
    EXPECT_TRUE(s.accept_first_mouse);
    EXPECT_TRUE(w->visible);
    EXPECT_TRUE(w->focused);
    // At scale 1 the logical default equals the physical size.
    EXPECT_EQ(w->inner_size, (PhysicalSize { 1280, 840 }));
}

TEST_F(MainWindow, OpensAtTheSavedSizeInsideTheScreenItOverlapsMost)
{
    hl::set_screens(std::vector { screen(0, 25, 1440, 875, 1.0, "built-in"), screen(1440, 0, 3840, 2160, 2.0, "external") });
    // The external screen's work area is 720..2640 × 0..1080 in points (each number divided by
    // its scale). The window lies mostly on it, hanging off its right and bottom edges.
    data.write(R"({"width": 1000, "height": 700, "x": 2000, "y": 600})");
    auto const& app = start();
    ASSERT_TRUE(windows::open_main_window(app, LAUNCHER_PAGE));

    auto w = hl::window("main");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->settings.inner_size, (LogicalSize { 1000, 700 }));
    // The settings carry the saved geometry as it was read, unclamped; the clamping shows only in
    // the live position applied afterwards.
    EXPECT_EQ(w->settings.position, (LogicalPosition { 2000, 600 }));
    // The headless window takes the first screen's scale; the restore re-applies the saved size.
    EXPECT_EQ(w->inner_size, (PhysicalSize { 1000, 700 }));
    // 2640 and 1080 are the right and bottom edges of the external work area in points; at the
    // window's scale of 1 they become physical pixels, giving (1640, 380).
    EXPECT_EQ(w->outer_position, (PhysicalPosition { 2640 - 1000, 1080 - 700 }));
    EXPECT_TRUE(w->visible);
    EXPECT_TRUE(w->focused);
    EXPECT_FALSE(windows::RESTORING.load());
}

TEST_F(MainWindow, OpeningAnOpenWindowChangesNothing)
{
    auto const& app = start();
    ASSERT_TRUE(windows::open_main_window(app, LAUNCHER_PAGE));
    ASSERT_TRUE(windows::navigate_main_window(app, "http://localhost:47241/"));
    ASSERT_TRUE(hl::move_window("main", { 33, 44 }));
    ASSERT_TRUE(hl::resize_window("main", { 1500, 900 }));
    // The file now differs from the live window, so any restore by the second open would show up.
    data.write(windows::geometry_text({ 1000, 700, 0, 0 }));

    // The second open reports success but adds no window and does not navigate, move or resize the
    // existing one.
    EXPECT_TRUE(windows::open_main_window(app, PageAddress::app("other.html")));
    auto w = hl::window("main");
    EXPECT_EQ(hl::window_labels(), std::vector<std::string> { "main" });
    EXPECT_EQ(w->page, PageAddress::external("http://localhost:47241/"));
    EXPECT_EQ(w->outer_position, (PhysicalPosition { 33, 44 }));
    EXPECT_EQ(w->inner_size, (PhysicalSize { 1500, 900 }));
}

TEST_F(MainWindow, AFailedBuildIsReportedAndLeavesNoWindow)
{
    auto const& app = start();
    hl::set_failure(hl::Op::BuildWindow, "no display");
    auto opened = windows::open_main_window(app, LAUNCHER_PAGE);
    ASSERT_FALSE(opened);
    // The shell's error text is returned with a "create main window: " prefix.
    EXPECT_EQ(opened.error(), "create main window: no display");
    EXPECT_TRUE(hl::window_labels().empty());

    support::log::Capture log;
    // show_main_window returns nothing, so a failed open can only be seen in its error log, which
    // wraps the open's message.
    windows::show_main_window(app);
    EXPECT_TRUE(log.contains(Level::Error, "quenmark_lib::windows", "failed to open main window: create main window: no display"));
    EXPECT_TRUE(hl::window_labels().empty());
}

TEST_F(MainWindow, ShowReopensADestroyedWindowOnTheLauncherPage)
{
    auto const& app = start();
    ASSERT_TRUE(windows::open_main_window(app, LAUNCHER_PAGE));
    ASSERT_TRUE(windows::navigate_main_window(app, "http://localhost:47241/"));
    ASSERT_TRUE(hl::destroy_window("main"));

    // The destroyed window is rebuilt on the launcher page, not the page it had navigated to, and
    // the new window has no navigations recorded.
    windows::show_main_window(app);
    auto w = hl::window("main");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->page, LAUNCHER_PAGE);
    EXPECT_TRUE(w->navigations.empty());
    EXPECT_TRUE(w->visible);
    EXPECT_TRUE(w->focused);
}

TEST_F(MainWindow, ShowingAVisibleWindowRestoresNothingButStillBringsItForward)
{
    auto const& app = start();
    ASSERT_TRUE(windows::open_main_window(app, LAUNCHER_PAGE));
    ASSERT_TRUE(hl::move_window("main", { 300, 200 }));
    ASSERT_TRUE(hl::focus_window("main"));
    // Focus followed by blur leaves the window unfocused, so the check below shows that show
    // focused it again.
    ASSERT_TRUE(hl::blur_window("main"));
    data.write(windows::geometry_text({ 1000, 700, 5, 6 }));
    // Showing a visible window still calls the app-level show once, counted by app_shows.
    int shows = hl::app_shows();

    windows::show_main_window(app);
    auto w = hl::window("main");
    EXPECT_EQ(w->outer_position, (PhysicalPosition { 300, 200 }));
    EXPECT_EQ(w->inner_size, (PhysicalSize { 1280, 840 }));
    EXPECT_TRUE(w->visible);
    EXPECT_FALSE(w->minimized);
    EXPECT_TRUE(w->focused);
    EXPECT_EQ(hl::app_shows(), shows + 1);
}

TEST_F(MainWindow, ShowingAHiddenOrMinimizedWindowKeepsAUsableLiveGeometry)
{
    auto const& app = start();
    ASSERT_TRUE(windows::open_main_window(app, LAUNCHER_PAGE));
    ASSERT_TRUE(hl::resize_window("main", { 959, 639 }));  // below the minimum is refused...
    ASSERT_TRUE(hl::move_window("main", { 300, 200 }));
    ASSERT_TRUE(hl::close_window("main"));  // hides, and saves the live geometry
    ASSERT_FALSE(hl::window("main")->visible);
    // The file is overwritten after the close's own save, so show must choose: the live 960 × 640
    // at (300, 200) is usable and wins over the saved values.
    data.write(windows::geometry_text({ 1000, 700, 5, 6 }));
    windows::show_main_window(app);
    auto w = hl::window("main");
    EXPECT_TRUE(w->visible);
    EXPECT_EQ(w->outer_position, (PhysicalPosition { 300, 200 }));
    EXPECT_EQ(w->inner_size, (PhysicalSize { 960, 640 }));

    // A minimized window with a usable geometry is unminimized where it is.
    ASSERT_TRUE(hl::minimize_window("main"));
    windows::show_main_window(app);
    w = hl::window("main");
    EXPECT_FALSE(w->minimized);
    EXPECT_EQ(w->outer_position, (PhysicalPosition { 300, 200 }));
}

TEST_F(MainWindow, ShowingAHiddenWindowWithoutUsableLiveGeometryPutsTheSavedOneBack)
{
    struct Case {
        char const* name;
        std::function<void()> spoil;
    };
    // Each case spoils the hidden window's live geometry in one way; any of them makes show apply
    // the saved 1000 × 700 at (50, 60).
    Case const cases[] = {
        // 960 × 640 physical pixels at a scale of 2 is 480 × 320 points.
        { "smaller than usable", [] { ASSERT_TRUE(hl::set_scale_factor("main", 2.0)); } },
        { "scale factor unreadable", [] { hl::set_failure(hl::Op::ScaleFactor, "gone"); } },
        { "size unreadable", [] { hl::set_failure(hl::Op::InnerSize, "gone"); } },
        { "position unreadable", [] { hl::set_failure(hl::Op::OuterPosition, "gone"); } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // TearDown and SetUp reset the headless shell and give a fresh gate, so each case starts
        // with no window; the data folder is shared and rewritten below.
        TearDown();
        SetUp();
        auto const& app = start();
        ASSERT_TRUE(windows::open_main_window(app, LAUNCHER_PAGE));
        ASSERT_TRUE(hl::resize_window("main", { 960, 640 }));
        ASSERT_TRUE(hl::move_window("main", { 300, 200 }));
        ASSERT_TRUE(hl::close_window("main"));
        data.write(windows::geometry_text({ 1000, 700, 50, 60 }));
        c.spoil();

        windows::show_main_window(app);
        hl::set_failure(hl::Op::ScaleFactor, std::nullopt);
        hl::set_failure(hl::Op::InnerSize, std::nullopt);
        hl::set_failure(hl::Op::OuterPosition, std::nullopt);
        auto w = hl::window("main");
        double scale = w->scale_factor;
        EXPECT_TRUE(w->visible);
        // The expected pixels are the saved logical values times the window's scale: in the first
        // case scale 2 gives 2000 × 1400 at (100, 120).
        EXPECT_EQ(w->inner_size, (PhysicalSize { uint32_t(1000 * scale), uint32_t(700 * scale) }));
        EXPECT_EQ(w->outer_position, (PhysicalPosition { int32_t(50 * scale), int32_t(60 * scale) }));
    }
}

TEST_F(MainWindow, AWindowWhoseStateCannotBeReadCountsAsHiddenAndNotMinimized)
{
    auto const& app = start();
    ASSERT_TRUE(windows::open_main_window(app, LAUNCHER_PAGE));
    // At scale 2 the default 1280 × 840 physical pixels read as 640 × 420, which is not usable.
    ASSERT_TRUE(hl::set_scale_factor("main", 2.0));  // live geometry not usable
    data.write(windows::geometry_text({ 1000, 700, 50, 60 }));
    hl::set_failure(hl::Op::IsVisible, "unknown");
    hl::set_failure(hl::Op::IsMinimized, "unknown");
    // Every bringing-forward step fails too; none of it may stop the others.
    for (auto op : { hl::Op::Unminimize, hl::Op::Show, hl::Op::ShowApp })
        hl::set_failure(op, "refused");

    windows::show_main_window(app);
    auto w = hl::window("main");
    // With visibility unreadable the window counts as hidden, so the saved 1000 × 700 is applied
    // at scale 2.
    EXPECT_EQ(w->inner_size, (PhysicalSize { 2000, 1400 })) << "treated as hidden: saved geometry applied";
    // Focusing still happens even though unminimize, show and the app-level show all failed.
    EXPECT_TRUE(w->focused);
}

TEST_F(MainWindow, ReloadAndNavigate)
{
    auto const& app = start();
    // Both calls need an open main window and fail without one; neither opens a window.
    auto reload = windows::reload_main_window(app);
    auto navigate = windows::navigate_main_window(app, "http://localhost:47241/");
    ASSERT_FALSE(reload);
    ASSERT_FALSE(navigate);
    EXPECT_EQ(reload.error(), "main window is not open");
    EXPECT_EQ(navigate.error(), "main window is not open");
    EXPECT_TRUE(hl::window_labels().empty()) << "neither opens a window";

    ASSERT_TRUE(windows::open_main_window(app, LAUNCHER_PAGE));
    EXPECT_TRUE(windows::navigate_main_window(app, "http://localhost:47241/"));
    EXPECT_TRUE(windows::reload_main_window(app));
    auto w = hl::window("main");
    EXPECT_EQ(w->navigations, std::vector<std::string> { "http://localhost:47241/" });
    // The reload runs a script in the page, which is recorded in scripts, and the reload counter
    // shows one reload.
    EXPECT_EQ(w->scripts, std::vector<std::string> { "window.location.reload()" });
    EXPECT_EQ(w->reloads, 1);

    hl::set_failure(hl::Op::Eval, "page gone");
    hl::set_failure(hl::Op::Navigate, "web view gone");
    reload = windows::reload_main_window(app);
    navigate = windows::navigate_main_window(app, "http://localhost:47241/");
    ASSERT_FALSE(reload);
    ASSERT_FALSE(navigate);
    // Failures carry a "reload main window: " or "navigate main window: " prefix in front of the
    // shell's text.
    EXPECT_EQ(reload.error(), "reload main window: page gone");
    EXPECT_EQ(navigate.error(), "navigate main window: web view gone");
}

TEST_F(MainWindow, WindowOperationsWorkFromOtherThreads)
{
    // The boot thread navigates and a second launch shows the window from the guard's listener.
    auto const& app = start();
    // Each call runs on its own thread and is joined before the next, so the calls stay in order
    // while running off the application's main thread.
    std::thread([&] { ASSERT_TRUE(windows::open_main_window(app, LAUNCHER_PAGE)); }).join();
    std::thread([&] { ASSERT_TRUE(windows::navigate_main_window(app, "http://localhost:47241/")); }).join();
    ASSERT_TRUE(hl::close_window("main"));
    std::thread([&] { windows::show_main_window(app); }).join();
    auto w = hl::window("main");
    EXPECT_TRUE(w->visible);
    // Hiding and showing again from another thread keeps the page the window had navigated to.
    EXPECT_EQ(w->page, PageAddress::external("http://localhost:47241/"));
}
