// The main window: open, show, reload, navigate.
#include "windows/windows.hpp"

#include "support/log.hpp"

namespace windows {

using support::log::Level;

shell::WindowSettings main_window_settings(shell::PageAddress page, std::optional<WindowGeometry> const& saved)
{
    shell::WindowSettings settings;
    settings.label = MAIN_WINDOW_LABEL;
    settings.title = "Quenmark";
    settings.page = std::move(page);
    settings.inner_size = saved ? shell::LogicalSize { saved->width, saved->height } : DEFAULT_SIZE;
    settings.min_inner_size = MIN_SIZE;
    if (saved)
        settings.position = shell::LogicalPosition { saved->x, saved->y };
    // The page draws under a transparent title bar; the window buttons float over its top strip.
    settings.title_bar_style = shell::TitleBarStyle::Overlay;
    settings.hidden_title = true;
    settings.window_buttons_position = WINDOW_BUTTONS;
    settings.accept_first_mouse = true;
    return settings;
}

Result<void> open_main_window(shell::App const& app, shell::PageAddress page)
{
    if (app.find_window(MAIN_WINDOW_LABEL))
        return {};

    auto saved = load_window_geometry();
    auto window = app.build_window(main_window_settings(std::move(page), saved));
    if (!window) {
        // Another thread (a second launch handing over) may have opened it in the meantime:
        // the window the caller asked for exists, which is all that matters.
        if (app.find_window(MAIN_WINDOW_LABEL))
            return {};
        return fail("create main window: " + window.error());
    }

    if (saved)
        apply_saved_geometry(*window);
    (void)window->show();
    (void)window->set_focus();
    return {};
}

void show_main_window(shell::App const& app)
{
    auto window = app.find_window(MAIN_WINDOW_LABEL);
    if (!window) {
        if (auto opened = open_main_window(app, shell::PageAddress::app(LAUNCHER_PAGE)); !opened)
            QLOG(Level::Error, LOG_TARGET, "failed to open main window: {}", opened.error());
        return;
    }

    auto visible = window->is_visible();
    bool hidden = !visible || !*visible;
    auto minimized_state = window->is_minimized();
    bool minimized = minimized_state && *minimized_state;

    // A window that was hidden or minimised may come back with a size the system chose; only
    // then is the saved geometry worth putting back.
    if ((hidden || minimized) && !read_geometry(*window))
        apply_saved_geometry(*window);

    (void)window->unminimize();
    (void)window->show();
    (void)app.show();
    (void)window->set_focus();
}

Result<void> reload_main_window(shell::App const& app)
{
    auto window = app.find_window(MAIN_WINDOW_LABEL);
    if (!window)
        return fail("main window is not open");
    if (auto sent = window->eval("window.location.reload()"); !sent)
        return fail("reload main window: " + sent.error());
    return {};
}

namespace {

Result<void> navigate_to(shell::App const& app, shell::PageAddress page)
{
    auto window = app.find_window(MAIN_WINDOW_LABEL);
    if (!window)
        return fail("main window is not open");
    if (auto sent = window->navigate(std::move(page)); !sent)
        return fail("navigate main window: " + sent.error());
    return {};
}

}

Result<void> navigate_main_window(shell::App const& app, std::string const& url)
{
    return navigate_to(app, shell::PageAddress::external(url));
}

Result<void> navigate_to_launcher_page(shell::App const& app)
{
    return navigate_to(app, shell::PageAddress::app(LAUNCHER_PAGE));
}

}
