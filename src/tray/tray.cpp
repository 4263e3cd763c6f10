// The tray icon: its menu, its left click and the re-application of its picture.
#include "tray/tray.hpp"

#include "support/threads.hpp"
#include "windows/windows.hpp"

#include <memory>

namespace tray {

namespace detail {
// Generated at build time from launcher/tray-icon.png, checked there to be a 32 × 32 RGBA PNG.
extern uint8_t const TRAY_ICON_PNG[];
extern size_t const TRAY_ICON_PNG_SIZE;
}

namespace {

// Kept for the life of the process (never destroyed): the re-application thread may still be
// asleep when the process exits.
support::PauseHook& pause_hook()
{
    static support::PauseHook* h = new support::PauseHook;
    return *h;
}

}

std::span<uint8_t const> icon_png()
{
    return { detail::TRAY_ICON_PNG, detail::TRAY_ICON_PNG_SIZE };
}

void reapply(shell::App const& app)
{
    auto icon = app.find_tray(TRAY_ID);
    if (!icon)
        return;
    (void)icon->set_icon(icon_png());
    (void)icon->set_icon_as_template(shell::AsTemplate::No);
    (void)icon->set_visible(shell::Visibility::Visible);
}

void on_menu(shell::App const& app, std::string const& item_id)
{
    if (item_id == QUIT_ITEM)
        app.exit(0);
    else if (item_id == OPEN_ITEM)
        windows::show_main_window(app);
}

void on_tray_event(shell::Tray const& tray, shell::TrayEvent const& event)
{
    // On release, as a click on a button is; the press alone does nothing.
    if (event.kind == shell::TrayEventKind::Click && event.button == shell::MouseButton::Left
        && event.state == shell::ButtonState::Up)
        windows::show_main_window(tray.app());
}

Result<shell::Tray> install_tray(shell::App const& app)
{
    shell::TraySettings settings;
    settings.id = TRAY_ID;
    auto png = icon_png();
    settings.icon_png.assign(png.begin(), png.end());
    settings.tooltip = TOOLTIP;
    settings.menu = {
        { .id = OPEN_ITEM, .text = "Open Quenmark", .enabled = true },
        { .id = QUIT_ITEM, .text = "Quit", .enabled = true },
    };
    // Shown in its own colours, and a left click brings the window back instead of the menu.
    settings.icon_as_template = false;
    settings.menu_on_left_click = false;
    settings.on_menu = on_menu;
    settings.on_tray_event = on_tray_event;

    auto icon = app.build_tray(std::move(settings));
    if (!icon)
        return fail(icon.error());

    support::spawn_detached([app, pause = pause_hook().for_new_thread()] {
        // The queued task holds the application weakly: a task left in the queue of a loop
        // that has ended must not keep the application alive.
        auto task = [weak = std::weak_ptr<shell::Core>(app.core())] {
            if (auto core = weak.lock())
                reapply(shell::App(std::move(core)));
        };
        pause(FIRST_REAPPLY);
        (void)app.run_on_main_thread(task);
        pause(SECOND_REAPPLY);
        (void)app.run_on_main_thread(task);
    });
    return *icon;
}

namespace testing {

void set_sleep(support::Pause sleep)
{
    pause_hook().set(std::move(sleep));
}

}

}
