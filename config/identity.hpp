// The names that several parts of the launcher spell: one definition each.
#pragma once

#include <string_view>

namespace config {

// The bundle identifier: names the application data folder, the log folder and the
// single-instance socket.
inline constexpr char IDENTIFIER[] = "co.tovek.quenmark.desktop";

// The development server's origin; a development build loads its pages from its root.
inline constexpr std::string_view DEV_ORIGIN = "http://127.0.0.1:47220";

}
