// The main window's remembered geometry on the headless shell: saving on close and exit, the
// debounced save after moves and resizes, the restore flag, and clamping into a work area.
#include "harness.hpp"

#include "support/log.hpp"

#include <sys/stat.h>

using namespace windows_test;
using shell::LogicalPosition;
using shell::PageAddress;
using shell::PhysicalPosition;
using shell::PhysicalSize;
using support::log::Level;
using windows::WindowGeometry;

namespace {

// Fixture for tests that need the main window open on the launcher page from the start; it uses
// EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a value.
struct Geometry : WindowTest {
    shell::App const& start_with_window()
    {
        auto const& app = start();
        EXPECT_TRUE(windows::open_main_window(app, PageAddress::app("index.html")));
        return app;
    }
};

}

// ---- reading the live geometry

TEST_F(Geometry, LiveGeometryIsInLogicalPixelsAndNeedsAUsableSize)
{
    struct Case {
        double scale;
        PhysicalSize size;
        PhysicalPosition position;
        std::optional<WindowGeometry> expected;
    };
    // read_geometry divides the physical values by the scale: at scale 2, 2560 × 1680 at (-301,
    // 45) gives 1280 × 840 at (-150.5, 22.5). 959 × 639 is accepted, but 1917 / 2 = 958.5 wide or
    // 638 high gives nullopt. So does a zero or negative scale, and also 1e-320, where the
    // division would overflow.
    Case const cases[] = {
        { 1.0, { 1280, 840 }, { 10, -20 }, WindowGeometry { 1280, 840, 10, -20 } },
        { 2.0, { 2560, 1680 }, { -301, 45 }, WindowGeometry { 1280, 840, -150.5, 22.5 } },
        { 1.5, { 1439, 959 }, { 3, 3 }, WindowGeometry { 1439 / 1.5, 959 / 1.5, 2, 2 } },
        { 1.0, { 959, 639 }, { 0, 0 }, WindowGeometry { 959, 639, 0, 0 } },
        { 2.0, { 1918, 1278 }, { 0, 0 }, WindowGeometry { 959, 639, 0, 0 } },
        { 2.0, { 1917, 1278 }, { 0, 0 }, std::nullopt },
        { 1.0, { 1280, 638 }, { 0, 0 }, std::nullopt },
        { 0.0, { 1280, 840 }, { 0, 0 }, std::nullopt },
        { -1.0, { 1280, 840 }, { 0, 0 }, std::nullopt },
        { 1e-320, { 1280, 840 }, { 0, 0 }, std::nullopt },  // would be infinite
    };
    auto const& app = start();
    // A window with no minimum size, so the live size can be anything.
    auto settings = windows::main_window_settings(PageAddress::app("index.html"), std::nullopt);
    // Dropping the minimum lets the headless window take sizes under 960 × 640, which the unusable
    // cases need.
    settings.min_inner_size.reset();
    ASSERT_TRUE(app.build_window(settings));
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.scale << " " << c.size.width << "x" << c.size.height);
        // Size and position are set at scale 1 so they land as given in physical pixels; the last
        // call changes only the scale that read_geometry divides by.
        ASSERT_TRUE(hl::set_scale_factor("main", 1.0));
        ASSERT_TRUE(hl::resize_window("main", c.size));
        ASSERT_TRUE(hl::move_window("main", c.position));
        ASSERT_TRUE(hl::set_scale_factor("main", c.scale));
        EXPECT_EQ(windows::read_geometry(*app.find_window("main")), c.expected);
    }
}

// ---- saving

TEST_F(Geometry, CloseHidesTheWindowAndSavesItsLiveGeometry)
{
    start_with_window();
    ASSERT_TRUE(hl::set_scale_factor("main", 2.0));
    // At scale 2, 2601 × 1700 physical pixels at (-51, 400) read as 1300.5 × 850 at (-25.5, 200),
    // the values the file is expected to hold.
    ASSERT_TRUE(hl::resize_window("main", { 2601, 1700 }));
    ASSERT_TRUE(hl::move_window("main", { -51, 400 }));
    // The count is taken after the resize and move, whose scheduled saves are still held by the
    // gate, so it measures only what the close writes.
    uint64_t writes = windows::testing::geometry_writes();

    // The harness's close handler prevents the close, saves at once and then hides, so the file
    // exists as soon as close_window returns.
    ASSERT_TRUE(hl::close_window("main"));
    auto w = hl::window("main");
    ASSERT_TRUE(w) << "closing only hides";
    EXPECT_FALSE(w->visible);
    EXPECT_EQ(windows::testing::geometry_writes(), writes + 1);
    EXPECT_EQ(data.read(),
        "{\n"
        "  \"width\": 1300.5,\n"
        "  \"height\": 850.0,\n"
        "  \"x\": -25.5,\n"
        "  \"y\": 200.0\n"
        "}\n");
    // What was written reads back to the same four values.
    EXPECT_EQ(windows::load_window_geometry(), (WindowGeometry { 1300.5, 850, -25.5, 200 }));

    // The two moves scheduled saves; the close was newer, so they write nothing.
    gate->open_all();
    ASSERT_TRUE(hl::wait_for([] { return windows::testing::pending_scheduled_saves() == 0; }));
    EXPECT_EQ(windows::testing::geometry_writes(), writes + 1);
}

TEST_F(Geometry, AnExitRequestSavesTheGeometry)
{
    start_with_window();
    ASSERT_TRUE(hl::move_window("main", { 70, 80 }));
    // The exit request reaches on_run_event, which saves before the exit; the size is still the
    // default 1280 × 840 and only the position changed.
    ASSERT_TRUE(hl::request_exit(0));
    // The save is only checked after an exit code appears, so the exit handling has run by then.
    ASSERT_TRUE(hl::wait_for([] { return hl::exit_code().has_value(); }));
    EXPECT_EQ(saved(), (WindowGeometry { 1280, 840, 70, 80 }));
}

TEST_F(Geometry, NothingIsWrittenWithoutAWindowOrAUsableGeometry)
{
    auto const& app = start();
    support::log::Capture log;
    // With no main window the save returns without creating a file.
    windows::save_main_window_geometry(app);
    EXPECT_FALSE(data.read()) << "no window";

    ASSERT_TRUE(windows::open_main_window(app, PageAddress::app("index.html")));
    ASSERT_TRUE(hl::set_scale_factor("main", 2.0));
    // At scale 2 the default 1280 × 840 physical pixels read as 640 × 420, below the usable size,
    // so nothing is written.
    windows::save_main_window_geometry(app);
    // With the outer position failing, the geometry cannot be read even after the scale is back at
    // 1.
    hl::set_failure(hl::Op::OuterPosition, "gone");
    ASSERT_TRUE(hl::set_scale_factor("main", 1.0));
    windows::save_main_window_geometry(app);
    EXPECT_FALSE(data.read()) << "too small, then position unreadable";
    // Neither skipped save logs anything; only failed writes produce warnings.
    EXPECT_TRUE(log.records().empty());
}

TEST_F(Geometry, SaveFailuresAreLoggedAsWarnings)
{
    auto const& app = start_with_window();
    support::log::Capture log;

    // The file's place is taken by a folder: the rename over it fails.
    std::filesystem::create_directory(data.file());
    // The message ends with the operating system's error text for the failed rename.
    windows::save_main_window_geometry(app);
    EXPECT_TRUE(log.contains(Level::Warn, "quenmark_lib::windows", "failed to save window geometry: Is a directory"));
    std::filesystem::remove(data.file());

    // The data folder cannot be created: a file sits where a parent folder should be.
    auto blocker = data.path / "blocker";
    // A plain file named blocker means blocker/data can never be made, so this save fails while
    // creating the folder, and its message says so.
    ASSERT_TRUE(support::write_file_atomic(blocker, "x"));
    bundle_manager::testing::set_app_data_dir(blocker / "data");
    windows::save_main_window_geometry(app);
    // The data folder is set back right after the failing save, so later saves and the DataDir
    // cleanup use the test's own folder.
    bundle_manager::testing::set_app_data_dir(data.path);
    EXPECT_TRUE(log.contains(Level::Warn, "quenmark_lib::windows", "failed to save window geometry: create data dir: Not a directory"));
    // Each failed save logs exactly one warning and nothing else.
    EXPECT_EQ(log.records().size(), 2u);
}

TEST_F(Geometry, TheSaveCreatesAMissingDataFolder)
{
    auto const& app = start_with_window();
    auto nested = data.path / "a" / "b";
    // Neither a nor b exists yet; the save has to create both levels before it can write
    // window.json.
    bundle_manager::testing::set_app_data_dir(nested);
    windows::save_main_window_geometry(app);
    bundle_manager::testing::set_app_data_dir(data.path);
    EXPECT_TRUE(std::filesystem::is_regular_file(nested / "window.json"));
}

// ---- the debounce

TEST_F(Geometry, ABurstOfMovesAndResizesWritesOnceWithTheLastGeometry)
{
    start_with_window();
    uint64_t writes = windows::testing::geometry_writes();
    // Each of the five moves and the one resize schedules a save, and each save first pauses for
    // 300 ms on the gate.
    for (int i = 1; i <= 5; ++i)
        ASSERT_TRUE(hl::move_window("main", { 10 * i, 20 * i }));
    ASSERT_TRUE(hl::resize_window("main", { 1400, 900 }));

    ASSERT_TRUE(gate->wait_for_pauses(6));
    EXPECT_EQ(gate->seen(), std::vector<std::chrono::milliseconds>(6, 300ms));
    // No pause has been released, so no scheduled save has written yet.
    EXPECT_EQ(windows::testing::geometry_writes(), writes) << "nothing before the pause ends";

    // Every pause ends; only the request that is still the latest writes.
    gate->release(6);
    ASSERT_TRUE(hl::wait_for([] { return windows::testing::pending_scheduled_saves() == 0; }));
    EXPECT_EQ(windows::testing::geometry_writes(), writes + 1);
    // The file holds the last move, i = 5 giving (50, 100), together with the 1400 × 900 resize.
    EXPECT_EQ(saved(), (WindowGeometry { 1400, 900, 50, 100 }));
}

TEST_F(Geometry, EachQuietPauseEndsInItsOwnSave)
{
    start_with_window();
    uint64_t writes = windows::testing::geometry_writes();
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(hl::move_window("main", { i, i }));
        // Releasing a pause right after its move means each scheduled save is still the newest
        // when it wakes, so three moves make three writes.
        gate->release(1);
        ASSERT_TRUE(hl::wait_for([] { return windows::testing::pending_scheduled_saves() == 0; }));
        EXPECT_EQ(windows::testing::geometry_writes(), writes + i);
        EXPECT_EQ(saved(), (WindowGeometry { 1280, 840, double(i), double(i) }));
    }
}

TEST_F(Geometry, ADirectSaveSupersedesAWaitingOneEvenWhenItWritesNothing)
{
    auto const& app = start_with_window();
    ASSERT_TRUE(hl::move_window("main", { 5, 5 }));
    ASSERT_TRUE(gate->wait_for_pauses(1));
    // The window's geometry is not usable at the moment of the direct save.
    ASSERT_TRUE(hl::set_scale_factor("main", 4.0));
    windows::save_main_window_geometry(app);
    ASSERT_TRUE(hl::set_scale_factor("main", 1.0));
    // The earlier scheduled save wakes after the scale is back to 1 and the geometry is usable
    // again, yet it finds a newer save counted and skips, so no file appears.
    gate->release(1);
    ASSERT_TRUE(hl::wait_for([] { return windows::testing::pending_scheduled_saves() == 0; }));
    EXPECT_FALSE(data.read());
}

TEST_F(Geometry, AScheduledSaveForAWindowThatIsGoneWritesNothing)
{
    start_with_window();
    ASSERT_TRUE(hl::move_window("main", { 5, 5 }));
    // The window is destroyed while its scheduled save is still paused; when the pause ends, the
    // save finds no main window and writes nothing.
    ASSERT_TRUE(hl::destroy_window("main"));
    gate->release(1);
    ASSERT_TRUE(hl::wait_for([] { return windows::testing::pending_scheduled_saves() == 0; }));
    EXPECT_FALSE(data.read());
}

TEST_F(Geometry, WhileRestoringNoSaveIsMadeOrScheduled)
{
    auto const& app = start_with_window();
    // RESTORING is set by hand: a direct save still raises SAVE_GEN but writes nothing, and a move
    // schedules nothing at all.
    windows::RESTORING.store(true);
    uint64_t generation = windows::SAVE_GEN.load();

    windows::save_main_window_geometry(app);
    EXPECT_EQ(windows::SAVE_GEN.load(), generation + 1) << "a direct save still counts as newer";
    ASSERT_TRUE(hl::move_window("main", { 5, 5 }));
    EXPECT_EQ(windows::SAVE_GEN.load(), generation + 1) << "a scheduled save leaves the counter alone";
    EXPECT_EQ(windows::testing::pending_scheduled_saves(), 0) << "and starts no thread";
    windows::RESTORING.store(false);

    gate->open_all();
    // No pause was ever asked for, so no scheduled save thread ran while the flag was set.
    EXPECT_TRUE(gate->seen().empty());
    EXPECT_FALSE(data.read());
}

TEST_F(Geometry, ARestoreClearsTheFlagAndCausesNoSave)
{
    auto const& app = start_with_window();
    data.write(windows::geometry_text({ 1000, 700, 100, 100 }));
    uint64_t generation = windows::SAVE_GEN.load();
    // apply_saved_geometry sets RESTORING around its own resize and move, so the events they raise
    // schedule nothing and SAVE_GEN is unchanged; the flag is false again once it returns.
    windows::apply_saved_geometry(*app.find_window("main"));
    EXPECT_FALSE(windows::RESTORING.load());
    EXPECT_EQ(windows::SAVE_GEN.load(), generation);
    auto w = hl::window("main");
    EXPECT_EQ(w->inner_size, (PhysicalSize { 1000, 700 }));
    // At scale 1 the saved 1000 × 700 at (100, 100) maps one to one onto physical pixels.
    EXPECT_EQ(w->outer_position, (PhysicalPosition { 100, 100 }));

    std::filesystem::remove(data.file());
    windows::apply_saved_geometry(*app.find_window("main"));  // nothing saved: nothing changes
    EXPECT_EQ(hl::window("main")->inner_size, (PhysicalSize { 1000, 700 }));
}

// ---- clamping into a work area

TEST(Clamp, IntoTheWorkAreaOfTheScreenOverlappedMost)
{
    using windows_test::screen;
    std::vector const laptop { screen(0, 25, 1440, 875) };  // menu bar above, work area 1440 × 875
    // A second screen to the right, physical 3840 × 2160 at scale 2: 1920 × 1080 points at 1440.
    std::vector const two { screen(0, 0, 1440, 900), screen(2880, 0, 3840, 2160, 2.0) };
    std::vector const tie { screen(0, 0, 1000, 1000), screen(1000, 0, 1000, 1000) };
    std::vector const stacked { screen(0, 0, 1920, 1080), screen(0, 1080, 1920, 1080) };

    struct Case {
        char const* name;
        std::vector<shell::Screen> screens;
        WindowGeometry window;
        LogicalPosition expected;
    };
    // clamp_to_screens picks the screen whose work area, in points, overlaps the window most; on a
    // tie it picks the earlier screen, and with no overlap it picks the first. The window then
    // moves the least distance that fits it, or aligns to the left or top edge where it is larger.
    // For example, the laptop area spans y 25 to 900, so a 700-high window at y 300 moves to 900 -
    // 700 = 200.
    Case const cases[] = {
        { "inside: unchanged", laptop, { 1000, 700, 100, 100 }, { 100, 100 } },
        { "100 below the bottom: bottom edges meet", laptop, { 1000, 700, 100, 300 }, { 100, 200 } },
        { "under the menu bar: moved down", laptop, { 1000, 700, 100, 0 }, { 100, 25 } },
        { "off the right edge", laptop, { 1000, 700, 900, 100 }, { 440, 100 } },
        { "off the left edge", laptop, { 1000, 700, -300, 100 }, { 0, 100 } },
        { "taller than the work area: top edge", laptop, { 1000, 1200, 100, 300 }, { 100, 25 } },
        { "wider than the work area: left edge", laptop, { 2000, 700, -50, 100 }, { 0, 100 } },
        { "larger both ways: top-left corner", laptop, { 3000, 2000, 500, 500 }, { 0, 25 } },
        { "mostly on the scaled screen", two, { 1000, 700, 2000, 600 }, { 2000, 380 } },
        { "straddling, more on the first", two, { 1000, 700, 800, 100 }, { 440, 100 } },
        { "screen no longer connected, overlaps none: first screen", two, { 1000, 700, 9000, 5000 }, { 440, 200 } },
        { "far to the left: first screen", two, { 1000, 700, -5000, 100 }, { 0, 100 } },
        { "on a screen below that is gone", laptop, { 1000, 700, 200, 1500 }, { 200, 200 } },
        { "split evenly: the earlier screen", tie, { 1000, 500, 500, 100 }, { 0, 100 } },
        { "stacked, more on the lower: below its top edge", stacked, { 1000, 700, 0, 1000 }, { 0, 1080 } },
        { "stacked, hanging off the lower one", stacked, { 1000, 700, 0, 1900 }, { 0, 1460 } },
    };
    // Mostly on the scaled screen: its points span 1440 to 3360 by 0 to 1080, the window spans y
    // 600 to 1300, so y becomes 1080 - 700 = 380. Stacked, more on the lower: y 1000 to 1700
    // overlaps the lower screen by 620 and the upper by 80, so y moves to 1080. Hanging off the
    // lower screen: it becomes 2160 - 700 = 1460.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(windows::clamp_to_screens(c.window, c.screens), c.expected);
    }
}

TEST(Clamp, ScreensWithoutAPositiveScaleAreSkipped)
{
    using windows_test::screen;
    WindowGeometry const off { 1000, 700, 5000, 5000 };
    // With no screens at all, the position is returned as it is.
    EXPECT_EQ(windows::clamp_to_screens(off, {}), (LogicalPosition { 5000, 5000 })) << "no screens";
    std::vector const none { screen(0, 0, 1920, 1080, 0.0), screen(0, 0, 1920, 1080, -2.0),
        screen(0, 0, 1920, 1080, std::numeric_limits<double>::quiet_NaN()) };
    // Scales of 0, -2 and NaN are all skipped, which leaves no screen, so the position is
    // unchanged.
    EXPECT_EQ(windows::clamp_to_screens(off, none), (LogicalPosition { 5000, 5000 }));
    // A broken screen listed first is not the fallback either.
    std::vector const some { screen(0, 0, 800, 600, 0.0), screen(2000, 0, 1920, 1080) };
    // Only the second screen counts, and the window is clamped into it: x = 2000 + 1920 - 1000 =
    // 2920, y = 1080 - 700 = 380.
    EXPECT_EQ(windows::clamp_to_screens(off, some), (LogicalPosition { 2920, 380 }));
}

TEST_F(Geometry, ARestoreOnAScreenThatIsGoneLandsOnAConnectedOne)
{
    // Saved while an external screen to the right was connected; now only a Retina laptop
    // screen remains (2880 × 1800 physical pixels, 1440 × 900 points, menu bar 25 points).
    data.write(windows::geometry_text({ 1200, 800, 2500, 300 }));
    // The work area of 2880 × 1750 at (0, 50) physical is 1440 × 875 at (0, 25) in points. The
    // saved x of 2500 overlaps nothing, so this screen is used: x = 1440 - 1200 = 240, and 300 +
    // 800 runs past 900, so y = 900 - 800 = 100. Times 2 this gives 2400 × 1600 at (480, 200).
    hl::set_screens(std::vector { screen(0, 50, 2880, 1750, 2.0, "built-in") });
    auto const& app = start_with_window();
    auto w = hl::window("main");
    ASSERT_EQ(w->scale_factor, 2.0);
    EXPECT_EQ(w->inner_size, (PhysicalSize { 2400, 1600 }));
    EXPECT_EQ(w->outer_position, (PhysicalPosition { 2 * (1440 - 1200), 2 * 100 }));

    // The screen list cannot be had: the saved position is used as it is.
    hl::set_screens(fail("display server gone"));
    windows::apply_saved_geometry(*app.find_window("main"));
    // Unclamped, the saved (2500, 300) times scale 2 gives (5000, 600).
    EXPECT_EQ(hl::window("main")->outer_position, (PhysicalPosition { 5000, 600 }));
}

TEST_F(Geometry, ResizeAndMoveFailuresDuringARestoreAreIgnored)
{
    data.write(windows::geometry_text({ 1000, 700, 100, 100 }));
    auto const& app = start();
    hl::set_failure(hl::Op::SetInnerSize, "refused");
    hl::set_failure(hl::Op::SetOuterPosition, "refused");
    // Opening still succeeds while the restore's resize and move are refused; the window is shown
    // and the flag is cleared.
    ASSERT_TRUE(windows::open_main_window(app, PageAddress::app("index.html")));
    EXPECT_FALSE(windows::RESTORING.load());
    EXPECT_TRUE(hl::window("main")->visible);
}
