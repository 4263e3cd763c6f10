// The development server's origin, which both the configuration and the permission table name.
#pragma once

#include <string_view>

namespace config {

// A development build loads its pages from this origin's root.
inline constexpr std::string_view DEV_ORIGIN = "http://127.0.0.1:47220";

}
