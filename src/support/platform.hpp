// The few places where the launcher differs between macOS and Linux, one function each.
// Each is defined twice, in platform_linux.cpp and platform_macos.cpp, and the comment above
// each declaration names both values.
#pragma once

#include <chrono>
#include <spawn.h>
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

// A pipe whose two ends close on exec: 0, or the errno.
// macOS: pipe, then FD_CLOEXEC on each end. Linux: pipe2 with O_CLOEXEC.
int cloexec_pipe(int fds[2]);

// A stream socket of the family that closes on exec and does not block; -1 with errno set.
// macOS: socket, then fcntl. Linux: SOCK_CLOEXEC | SOCK_NONBLOCK.
int nonblocking_socket(int family);

// The posix_spawn flag that closes in the child every descriptor the file actions do not name.
// macOS: POSIX_SPAWN_CLOEXEC_DEFAULT. Linux: none (the launcher opens its descriptors
// close-on-exec instead).
short spawn_closes_others();

// Keeps fd open in the child as itself under that flag: 0, or the error number.
// macOS: posix_spawn_file_actions_addinherit_np. Linux: nothing to do.
int spawn_keep_open(posix_spawn_file_actions_t* actions, int fd);

// Swaps two paths in one step: 0, or the errno.
// macOS: renamex_np with RENAME_SWAP. Linux: renameat2 with RENAME_EXCHANGE.
int swap_paths(char const* a, char const* b);

}
