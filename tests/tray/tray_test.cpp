// The tray icon on the headless shell: what it is built with, its menu and left click, and the
// two re-applications of its picture shortly after start-up.
#include "tray/tray.hpp"

#include "windows/harness.hpp"

using namespace windows_test;
using shell::ButtonState;
using shell::MouseButton;
using shell::PageAddress;
using shell::PhysicalPosition;
using shell::TrayEvent;
using shell::TrayEventKind;

namespace {

// The fixture replaces the tray's sleep with a Gate, so each pause of the re-application is
// recorded and held until a test releases it.
struct Tray : WindowTest {
    std::shared_ptr<Gate> tray_gate = std::make_shared<Gate>();

    void SetUp() override
    {
        WindowTest::SetUp();
        // A fresh gate is made after the base setup, so pauses recorded in one test are not
        // counted in the next.
        tray_gate = std::make_shared<Gate>();
        // The hook holds its own share of the gate and returns true once the gate lets the pause
        // end.
        tray::testing::set_sleep([gate = tray_gate](std::chrono::milliseconds d) {
            gate->pause(d);
            return true;
        });
    }
    void TearDown() override
    {
        // Opening the gate before the base teardown lets any re-application still paused on it go
        // on. The sleep hook is reset last.
        tray_gate->open_all();
        WindowTest::TearDown();
        tray::testing::set_sleep({});
    }

    // The application as the setup step leaves it: tray icon kept, main window open.
    shell::App const& start_installed()
    {
        auto const& app = start();
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // returning void.
        auto icon = tray::install_tray(app);
        EXPECT_TRUE(icon) << icon.error();
        EXPECT_TRUE(windows::open_main_window(app, PageAddress::app("index.html")));
        return app;
    }
};

}

TEST(TrayPicture, IsTheCompiledIn32By32RgbaPngFromTheSourceTree)
{
    auto png = tray::icon_png();
    // A PNG's 8-byte signature plus its header chunk (4-byte length, 4-byte type, 13 data bytes,
    // 4-byte CRC) makes 33 bytes. The first 29 bytes stop just before that CRC.
    ASSERT_GT(png.size(), 33u);
    std::vector<uint8_t> head(png.begin(), png.begin() + 29);
    // Only the first 29 bytes of the reference picture are compared: the signature and the header
    // fields for size, bit depth, colour type and interlace.
    auto expected = shell_test::png(32, 32);
    expected.resize(29);
    EXPECT_EQ(head, expected) << "signature and header: 32 × 32, 8-bit RGBA, not interlaced";
    // The same bytes as the picture in the source tree.
    auto file = support::read_file(std::filesystem::path(QUENMARK_SOURCE_DIR) / "launcher/tray-icon.png");
    ASSERT_TRUE(file);
    // The compiled-in bytes must equal the source tree's picture byte for byte.
    EXPECT_EQ(std::string(png.begin(), png.end()), *file);
}

TEST_F(Tray, IsBuiltWithItsIdPictureTooltipAndTwoItemMenu)
{
    auto const& app = start();
    auto icon = tray::install_tray(app);
    ASSERT_TRUE(icon) << icon.error();
    EXPECT_EQ(icon->id(), "quenmark-tray");

    // hl::tray returns what the headless shell recorded for the icon with this id; it is empty
    // when no icon was built.
    auto t = hl::tray("quenmark-tray");
    ASSERT_TRUE(t);
    auto png = tray::icon_png();
    EXPECT_EQ(t->icon_png, std::vector<uint8_t>(png.begin(), png.end()));
    EXPECT_EQ(t->tooltip, "Quenmark");
    // Exactly two menu items, in this order, with these ids and labels.
    EXPECT_EQ(t->menu, (std::vector<shell::MenuItem> { { "open", "Open Quenmark", true }, { "quit", "Quit", true } }));
    EXPECT_FALSE(t->icon_as_template);
    EXPECT_FALSE(t->menu_on_left_click);
    EXPECT_TRUE(t->visible);
}

TEST_F(Tray, AFailedBuildIsReturnedAndSchedulesNothing)
{
    auto const& app = start();
    // This makes the shell's tray build fail with this text, which install_tray must hand back
    // unchanged.
    hl::set_failure(hl::Op::BuildTray, "no status area");
    auto icon = tray::install_tray(app);
    ASSERT_FALSE(icon);
    EXPECT_EQ(icon.error(), "no status area");
    EXPECT_FALSE(hl::tray("quenmark-tray"));
    // No pause was requested, so no re-application was scheduled.
    EXPECT_TRUE(tray_gate->seen().empty());
}

TEST_F(Tray, PictureTemplateFlagAndVisibilityAreAppliedAgainAfter300MsAndAgain1500MsLater)
{
    auto const& app = start();
    auto icon = tray::install_tray(app);
    ASSERT_TRUE(icon);
    // The re-application starts with a 300 ms pause, which the gate holds.
    ASSERT_TRUE(tray_gate->wait_for_pauses(1));
    EXPECT_EQ(tray_gate->seen(), std::vector { std::chrono::milliseconds(300) });

    // Something turned the icon into a hidden template meanwhile.
    ASSERT_TRUE(icon->set_icon_as_template(shell::AsTemplate::Yes));
    ASSERT_TRUE(icon->set_visible(shell::Visibility::Hidden));
    auto t = hl::tray("quenmark-tray");
    // Building the icon counts as no picture set, so every later picture set comes from a
    // re-application.
    EXPECT_EQ(t->icon_sets, 0);

    auto png = tray::icon_png();
    std::vector<uint8_t> const picture(png.begin(), png.end());
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        tray_gate->release(1);
        // One set of each by the test above, then one per re-application.
        ASSERT_TRUE(hl::wait_for([&] { return hl::tray("quenmark-tray")->visible_sets == round + 1; }));
        t = hl::tray("quenmark-tray");
        EXPECT_EQ(t->icon_sets, round);
        EXPECT_EQ(t->template_sets, round + 1);
        EXPECT_EQ(t->icon_png, picture);
        EXPECT_FALSE(t->icon_as_template);
        EXPECT_TRUE(t->visible);
        if (round == 1) {
            // Before round 2 releases it, the second pause of 1500 ms must already have begun.
            ASSERT_TRUE(tray_gate->wait_for_pauses(2));
            EXPECT_EQ(tray_gate->seen(), (std::vector<std::chrono::milliseconds> { 300ms, 1500ms }));
        }
    }
}

TEST_F(Tray, AFailingStepOfTheReApplicationDoesNotStopTheOthers)
{
    auto const& app = start();
    ASSERT_TRUE(tray::install_tray(app));
    hl::set_failure(hl::Op::SetTrayIcon, "bad picture");
    hl::set_failure(hl::Op::SetTrayTemplate, "unsupported");
    // reapply is called directly here, without the gate's pauses. With the picture and template
    // steps failing, visibility must still be set once.
    tray::reapply(app);
    auto t = hl::tray("quenmark-tray");
    EXPECT_EQ(t->visible_sets, 1);
}

TEST_F(Tray, ReApplicationAfterTheApplicationHasEndedIsHarmless)
{
    auto const& app = start();
    ASSERT_TRUE(tray::install_tray(app));
    running->stop();
    // The application is stopped before the first pause ends, so the shell refuses the
    // re-application's requests.
    tray_gate->release(1);
    // Its first request was refused by the time it begins the second pause.
    ASSERT_TRUE(tray_gate->wait_for_pauses(2));
    // No picture set reached the icon.
    EXPECT_EQ(hl::tray("quenmark-tray")->icon_sets, 0);
}

TEST_F(Tray, AMissingIconIsNotRecreated)
{
    auto const& app = start();
    // Nothing was installed, so reapply must not build a tray of its own.
    tray::reapply(app);
    EXPECT_FALSE(hl::tray("quenmark-tray"));
}

TEST_F(Tray, ALeftClickBringsTheWindowBackOnReleaseOnly)
{
    start_installed();
    ASSERT_TRUE(hl::close_window("main"));
    // The window is closed and unfocused first, so that only an event that shows and focuses it
    // passes the checks.
    ASSERT_TRUE(hl::blur_window("main"));

    // Every event other than a single left click on release must leave the window hidden.
    TrayEvent const ignored[] = {
        { TrayEventKind::Click, MouseButton::Left, ButtonState::Down },
        { TrayEventKind::Click, MouseButton::Right, ButtonState::Up },
        { TrayEventKind::Click, MouseButton::Middle, ButtonState::Up },
        { TrayEventKind::DoubleClick, MouseButton::Left, ButtonState::Up },
        { TrayEventKind::Enter, MouseButton::Left, ButtonState::Up },
        { TrayEventKind::Move, MouseButton::Left, ButtonState::Up },
        { TrayEventKind::Leave, MouseButton::Left, ButtonState::Up },
    };
    for (auto const& event : ignored) {
        ASSERT_TRUE(hl::click_tray("quenmark-tray", event));
        EXPECT_FALSE(hl::window("main")->visible);
    }
    ASSERT_TRUE(hl::click_tray("quenmark-tray", { TrayEventKind::Click, MouseButton::Left, ButtonState::Up }));
    auto w = hl::window("main");
    EXPECT_TRUE(w->visible);
    EXPECT_TRUE(w->focused);
}

TEST_F(Tray, OpenBringsTheClosedWindowBackAtItsLastGeometry)
{
    start_installed();
    ASSERT_TRUE(hl::resize_window("main", { 1100, 750 }));
    ASSERT_TRUE(hl::move_window("main", { 120, 90 }));
    ASSERT_TRUE(hl::close_window("main"));
    // Size and position are set before closing; minimising after the close checks that "open" also
    // restores from minimised.
    ASSERT_TRUE(hl::minimize_window("main"));

    ASSERT_TRUE(hl::choose_tray_item("quenmark-tray", "open"));
    auto w = hl::window("main");
    EXPECT_TRUE(w->visible);
    EXPECT_FALSE(w->minimized);
    EXPECT_TRUE(w->focused);
    EXPECT_EQ(w->inner_size, (shell::PhysicalSize { 1100, 750 }));
    EXPECT_EQ(w->outer_position, (PhysicalPosition { 120, 90 }));
}

TEST_F(Tray, OpenReopensADestroyedWindowOnTheLauncherPage)
{
    start_installed();
    ASSERT_TRUE(hl::window("main"));
    // The window is navigated away first, so the reopened window's page shows it starts on the
    // launcher page rather than the last address.
    ASSERT_TRUE(windows::navigate_main_window(app(), "http://localhost:47241/"));
    ASSERT_TRUE(hl::destroy_window("main"));
    ASSERT_TRUE(hl::choose_tray_item("quenmark-tray", "open"));
    auto w = hl::window("main");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->page, PageAddress::app("index.html"));
}

TEST_F(Tray, OtherItemIdsAreIgnored)
{
    start_installed();
    ASSERT_TRUE(hl::close_window("main"));
    // Item ids match exactly: other case, a trailing space, the empty id and longer ids all do
    // nothing.
    for (char const* id : { "Open", "open ", "QUIT", "", "quit-now" })
        ASSERT_TRUE(hl::choose_tray_item("quenmark-tray", id));
    EXPECT_TRUE(hl::running());
    EXPECT_FALSE(hl::window("main")->visible);
}

TEST_F(Tray, QuitExitsWithCodeZeroAfterSavingTheGeometry)
{
    start_installed();
    ASSERT_TRUE(hl::move_window("main", { 64, 32 }));
    ASSERT_TRUE(hl::choose_tray_item("quenmark-tray", "quit"));
    ASSERT_TRUE(hl::wait_for([] { return hl::exit_code().has_value(); }));
    EXPECT_EQ(hl::exit_code(), 0);
    // The saved geometry holds the moved-to position 64, 32 together with 1280 and 840.
    EXPECT_EQ(saved(), (windows::WindowGeometry { 1280, 840, 64, 32 }));
}
