// The desktop shell on Linux: GTK 3 windows with one WebKitGTK 4.1 web view each, the tray icon
// through Ayatana AppIndicator (or the XEmbed status icon where a desktop has only that), and
// the page API. Programs linked with quenmark_shell_gtk get it from shell::build.
//
// Pages. A window shows either a page of the launcher asset table, served under the scheme
// "quenmark" (APP_ORIGIN + path; a local page), or an absolute URL (a remote page). The page API
// scripts of the context are injected into the top frame of every page at document start. The
// calls they make reach the shell through a bridge that lives in a script world of its own in
// the top frame only: frames inside a page have no way to the shell. The calling page's origin
// is the web view's current URI when the call arrives, never anything the page says. A call
// longer than MAX_PAGE_MESSAGE characters crosses to the shell as its first characters only.
//
// Display servers. On X11 windows are placed and report their position. On Wayland the
// compositor places windows and tells nobody where: the shell then reports the position it was
// last given (or, for a window never placed, the centre of the first screen's work area) and
// ignores moves, so sizes keep working and no made-up position is ever read back.
//
// No tray host. When no tray icon can be shown (no status notifier host and no XEmbed tray,
// as under Xvfb or on a desktop without a status area), a close request that leaves no window
// visible asks the application to exit with code 0, as a window-only program would: the user is
// never left with a hidden window and no way back.
//
// Signals: SIGINT and SIGTERM ask the application to exit with code 0 (the exit-requested path).
#pragma once

#include "shell/shell.hpp"

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace shell::gtk {

// The scheme and origin of local pages.
inline constexpr std::string_view APP_SCHEME = "quenmark";
inline constexpr std::string_view APP_ORIGIN = "quenmark://localhost";
// The script world of the bridge, and the name of its message handler.
inline constexpr std::string_view BRIDGE_WORLD = "quenmark";

// The URL a window loads for a page address: APP_ORIGIN + "/" + path for app pages (a leading
// "/" is not doubled), the URL itself for external ones.
std::string page_url(PageAddress const& page);

// Who a page at this URI is: local for the app scheme, else remote with the URI as it is.
Origin origin_of(std::string_view uri);

// Window buttons from a GTK decoration layout ("menu:minimize,maximize,close"): the buttons
// before the colon go to the left edge, those after it to the right, in order. Only "minimize",
// "maximize" and "close" are kept.
struct ButtonLayout {
    std::vector<std::string> left;
    std::vector<std::string> right;
    bool operator==(ButtonLayout const&) const = default;
};
ButtonLayout button_layout(std::string_view decoration_layout);

// The reply the bridge hands to the page for one call: JSON text of {id, ok, value | error},
// every value with its keys in the order they were set.
std::string reply_text(Json const& id, Reply const& reply);
template<PlainJson T>
std::string reply_text(T const& id, Reply const& reply) = delete;

// The script that delivers one event to the page's listeners, evaluated in the bridge's world.
// The payload keeps its key order.
std::string delivery_script(std::string_view event, Json const& payload, std::vector<uint64_t> const& listeners);
// Plain nlohmann::json has sorted its keys already: what goes to a page is built as Json.
template<PlainJson T>
std::string delivery_script(std::string_view event, T const& payload, std::vector<uint64_t> const& listeners) = delete;

// What the tray could do when it was last asked.
enum class TrayHost { Absent, StatusNotifier, XEmbed };
TrayHost tray_host();

}
