// The engine server bridge: runs the engine bundle's "server.js" with the Node.js runtime as
// the launcher's one long-lived child on the fixed local port, after clearing that port of
// stale listeners, and stops it again.
#pragma once

#include "api_bridge/process.hpp"
#include "bundle_manager/store.hpp"
#include "identity/identity.hpp"
#include "support/fd.hpp"
#include "support/result.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace api_bridge {

inline constexpr char LOG_TARGET[] = "quenmark_lib::api_bridge";

// The engine server's TCP port.
inline constexpr std::uint16_t PORT = identity::ENGINE_PORT;

// How long start() waits for a healthy answer before it gives up.
inline constexpr std::chrono::seconds START_DEADLINE { 30 };

// "http://localhost:47241", without a trailing slash.
using identity::engine_address;

// The two loopback addresses that "localhost" names.
enum class Loopback { V4, V6 };

// The loopback address of one family on the engine port, bound by the launcher and not
// listening, so that nobody else can take it while the engine listens on the other family.
struct PortGuard {
    Loopback family;
    support::Fd fd;
};

// The engine server this launcher started and has not stopped yet (one that ended by itself
// after it answered is taken out by its watcher), and the addresses held for it. The mutex is
// held only to take, store or look at them, never across a sleep, a wait or a request. Touched
// only by this module.
struct ServerSlot {
    std::mutex mutex;
    std::optional<process::Child> child;
    std::vector<PortGuard> guards;
    // One more for every child stored: a watcher reports only the end of the start it watches.
    std::uint64_t serial { 0 };
};
extern ServerSlot& SERVER;

// Told, on the watcher's thread, when an engine that answered its health check ends although
// nobody stopped it: the text says how it ended, with the server log's excerpt.
using ExitHandler = std::function<void(std::string const& why)>;

// ---- Engine server process -------------------------------------------------------------------

// Stops any engine this launcher runs, clears the port, starts the bundle's "server.js" and
// waits until it answers its health check for the bundle's version. On error no engine server
// of this launcher runs and the text says why (with the tail of the server log when the
// engine itself failed).
Result<void> start(bundle_manager::Bundle const& bundle);

// Closes the engine's standard input (which ends it), kills it if it is still there after
// 1.5 s, and reaps it. Harmless when no server runs; never fails. An engine stopped here (or by
// the next start) is never reported as ended by itself.
void stop();

// Once an engine has answered, a thread waits for its end. When it ends without being stopped,
// it is reaped at once, a warning with its exit status is logged, and the handler set here (if
// any) is told. Replaces the previous handler; empty: only reap and log.
void on_unexpected_exit(ExitHandler handler);

// The last 12 lines of the server log, ready to append to an error message; "(no server
// output; see <path>)" when it holds nothing but white space, cannot be read or is not UTF-8
// as a whole. The file is read in blocks, so a log of any size costs little memory.
std::string log_tail(std::filesystem::path const& path);

// The most of the log's end that an excerpt holds: a line longer than this is shown by its end.
inline constexpr size_t LOG_TAIL_MAX_BYTES = 4 << 20;

// The engine's environment: `base` (the launcher's own, "NAME=value" entries) without the
// macOS launch variables, then PATH (the program's folder, a colon and the launcher's PATH;
// the launcher's PATH alone for a bare program name), HOSTNAME, PORT, NODE_ENV and
// QUENMARK_BUNDLE_VERSION, in that order.
std::vector<std::string> engine_environment(std::vector<std::string> base, std::string_view program,
                                            std::string_view version);

// The engine's program, arguments ("--eval", the stdin guard, the absolute path of
// "server.js"), working folder and environment; start() adds the standard descriptors.
process::Command engine_command(std::string const& program, bundle_manager::Bundle const& bundle);

// ---- Port clearing ---------------------------------------------------------------------------

// The ids of the processes that listen on TCP port PORT, as the system tool lists them, without
// this process and without any id that is not positive. Never fails: a tool that cannot run
// gives an empty list.
std::vector<pid_t> port_listeners();

// Asks the listeners to stop (SIGTERM, then SIGKILL after 3 s), then makes sure nothing accepts
// connections on the port any more.
Result<void> free_port();

// Reads the system tool's output. See the rules above its definition.
std::vector<pid_t> parse_listeners(std::string_view output, pid_t own_pid);

// ---- Who holds the engine port ---------------------------------------------------------------

// A listening TCP socket on PORT as the kernel lists it.
struct PortListener {
    bool v6 { false };
    std::array<uint8_t, 16> address {};  // network order; IPv4 in the first four bytes
    uid_t uid { 0 };
    ino_t inode { 0 };
};

// Reads /proc/net/tcp (v6 false) or /proc/net/tcp6 text: the listeners on PORT. See the rules
// above its definition.
std::vector<PortListener> parse_proc_listeners(std::string_view text, bool v6);

// "127.0.0.1", "[::1]".
std::string listener_address(PortListener const& listener);

// The loopback address ("127.0.0.1" or "[::1]") on which the engine process, or a process
// descended from it, listens on PORT; none while it does not listen there yet.
std::optional<std::string> engine_listen_address(pid_t engine);

// Holds, for the engine that listens, each loopback address of the port that it does not listen
// on itself, and makes sure that no other process listens on either. Error: what holds the port.
Result<std::vector<PortGuard>> guard_engine_port(pid_t engine);

// After the engine ended during its start: another process holding the port on the loopback
// address the engine listens on by name (the first that "localhost" resolves to) kept it from
// listening there. Error: the taken-port text, naming that process when it listens.
Result<void> check_listen_address();

// Before the window is pointed at the engine address: the engine started by start() still runs,
// and every request to "localhost" on the port reaches it (its own listener, or an address the
// launcher holds so that connections there are refused). Error: why not.
Result<void> check_engine_port();

// ---- Node.js runtime location ----------------------------------------------------------------

// The program that runs the engine: the private copy of the shipped runtime when the launcher
// runs from an application bundle, the shipped runtime beside the executable otherwise, or the
// bare name "node" (looked up on PATH) when none is shipped.
Result<std::string> node_for_spawn();

// Whether a program lies in an application bundle: its folder is "MacOS", whose parent is
// "Contents", whose parent's name ends with ".app".
bool inside_app_bundle(std::filesystem::path const& program);

// ---- Health reply ----------------------------------------------------------------------------

struct Health {
    std::string app;
    std::optional<std::string> bundle_version;
};

// Reads a health reply body. See the rules above its definition.
Result<Health> read_health(std::string_view body);

// The host of the bundle distribution server named in the start-failure text.
std::string dist_host();

namespace testing {
// Stands in for the running executable's path in node_for_spawn (empty: the real one).
void set_current_exe(std::optional<std::filesystem::path> path);
// Runs this program instead of the system's lsof (empty: the real one).
void set_lsof_path(std::optional<std::string> path);
// Shortens the wait for a healthy engine (none: the real 30 s).
void set_start_deadline(std::optional<std::chrono::seconds> deadline);
// Runs just before a successful start() returns, once the engine has answered (none: nothing).
void set_after_start(std::function<void()> hook);
// The process id of the engine server this launcher runs (SERVER), if any.
std::optional<pid_t> engine_pid();
// Waits until no more than `left` exit watchers run (one per engine that answered and has not
// ended yet); false on time-out.
bool wait_for_watchers(std::chrono::milliseconds timeout, int left = 0);
}

}
