// What names this launcher on the machine, one definition each: the bundle identifier, the
// engine's fixed port and address, and the application data folder. Every module may use
// them, so they sit below all but support.
#pragma once

#include "support/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace identity {

// The bundle identifier: names the application data folder, the log folder and the
// single-instance socket.
inline constexpr char IDENTIFIER[] = "co.tovek.quenmark.desktop";

// The engine server's TCP port.
inline constexpr std::uint16_t ENGINE_PORT = 47241;

// "http://localhost:47241", without a trailing slash.
std::string engine_address();

// The user's application support folder joined with IDENTIFIER; computed on every call,
// never created here. Fails with "Could not resolve app data directory".
Result<std::filesystem::path> app_data_dir();

namespace testing {
// Tests point the data folder elsewhere without touching HOME; empty restores the default.
void set_app_data_dir(std::filesystem::path path);
}

}
