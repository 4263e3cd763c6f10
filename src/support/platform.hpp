// The few places where the launcher differs between macOS and Linux, one function each.
// Each is defined twice, in platform_linux.cpp and platform_macos.cpp, and the comment above
// each declaration names both values.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// HOME, else the home folder of the current user's account.
std::optional<std::string> home_dir();

// Folder under which the application data folder lives.
// macOS: <home>/Library/Application Support. Linux: ${XDG_DATA_HOME:-<home>/.local/share}.
std::optional<std::string> app_support_dir();

// The system tool that lists the processes listening on a port.
// macOS: /usr/sbin/lsof. Linux (Debian): /usr/bin/lsof.
std::string lsof_path();

// A monotonic clock that does not advance while the computer sleeps.
// macOS: mach_absolute_time. Linux: CLOCK_MONOTONIC (CLOCK_BOOTTIME would count suspend).
std::chrono::nanoseconds monotonic_now();

// The `platform` parameter of the engine update check. macOS: "mac". Linux: "linux".
std::string update_platform();

// Target names tried in order in the launcher's update feed.
// macOS: "darwin-aarch64-app", "darwin-aarch64". Linux: "linux-<machine>-app", "linux-<machine>".
std::vector<std::string> updater_targets();

// The running executable's path, read from the system once, at the first call (start-up
// makes it), and the same for the rest of the process: an update that replaces the install
// folder leaves the system's own link naming a deleted file, while this path names the
// launcher that the next start runs. Every lookup beside the executable (the Node.js runtime,
// the resource folder, the restart target, the install folder) goes through it.
std::optional<std::string> current_exe();

}
