// The application context: everything the web-view shell is built from, assembled once.
#pragma once

#include "config/configuration.hpp"
#include "config/permissions.hpp"
#include "support/result.hpp"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace config {

// The launcher page's files by path ("/index.html", "/icon.png"), each brotli-compressed; the
// shell decompresses an entry when it serves it.
using AssetTable = std::map<std::string, std::vector<std::uint8_t>, std::less<>>;

// RGBA pixels, 4 bytes each, compiled into the program and referred to in place.
struct Icon {
    std::span<std::uint8_t const> rgba;
    std::uint32_t width { 0 };
    std::uint32_t height { 0 };
};

// How pages reach the shell: directly, with no isolation frame in between.
enum class PagePattern { Plain };

struct AppContext {
    Configuration config;
    AssetTable assets;
    // The launcher's logo, 32 × 32 (launcher/tray-icon.png, decoded when the program is built).
    Icon default_window_icon;
    // There is no application icon and no tray icon of the shell's own (the tray is made in code).
    PackageInfo package;
    PagePattern pattern { PagePattern::Plain };
    PermissionAuthority authority;
    // The shell's page-side scripts (src/shell/page_api), injected into every page in this
    // order: core page API, then the logging, notification and update services' members.
    std::vector<std::string_view> page_api_scripts;
};

}

namespace run {

// Builds the application context once per process, taking over the launcher's asset table.
// It reads no file and starts nothing; it fails only when a compiled-in text does not parse,
// which the caller treats as fatal.
Result<config::AppContext> inner(config::AssetTable assets);

}
