// The main window: opening it, bringing it back, reloading and pointing it elsewhere, and its
// remembered size and position ("window.json" in the application data folder).
//
// Every operation finds the window by its label through the shell; the shell carries window
// operations asked for off the main thread to the main thread.
#pragma once

#include "shell/shell.hpp"
#include "support/result.hpp"
#include "support/threads.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace windows {

inline constexpr char MAIN_WINDOW_LABEL[] = "main";
inline constexpr char LAUNCHER_PAGE[] = "index.html";
inline constexpr char GEOMETRY_FILE[] = "window.json";
inline constexpr char LOG_TARGET[] = "quenmark_lib::windows";

inline constexpr shell::LogicalSize DEFAULT_SIZE { 1280, 840 };
inline constexpr shell::LogicalSize MIN_SIZE { 960, 640 };
// A live window smaller than this is not worth remembering (a window being created or torn down
// can report a size of a pixel or so below its minimum).
inline constexpr shell::LogicalSize USABLE_SIZE { 959, 639 };
inline constexpr shell::LogicalPosition WINDOW_BUTTONS { 14, 21 };
inline constexpr std::chrono::milliseconds SAVE_DELAY { 300 };

// Size of the content and position of the frame's top-left corner, in logical pixels.
struct WindowGeometry {
    double width {};
    double height {};
    double x {};
    double y {};
    bool operator==(WindowGeometry const&) const = default;
};

// The latest save request: every save and every scheduled save adds one, so a scheduled save
// that finds a different value after its pause knows it has been superseded.
extern std::atomic<uint64_t> SAVE_GEN;
// Set while saved geometry is being applied, so the moves and resizes it causes are not saved.
extern std::atomic<bool> RESTORING;

// ---- the window

// The settings the main window is built with, given the saved geometry (or none).
shell::WindowSettings main_window_settings(shell::PageAddress page, std::optional<WindowGeometry> const& saved);

// Builds the main window on `page` at its saved geometry, shows and focuses it. Does nothing
// when it exists already. Fails with "create main window: " and the shell's error.
Result<void> open_main_window(shell::App const& app, shell::PageAddress page);

// Brings the main window to the front, reopening it on the launcher page when it is gone and
// restoring the saved geometry when a hidden or minimised window has no usable live one.
// Never fails: an error opening the window is logged.
void show_main_window(shell::App const& app);

// Reloads the page the main window shows. Fails with "main window is not open" or
// "reload main window: " and the shell's error.
Result<void> reload_main_window(shell::App const& app);

// Points the main window at an absolute URL. Fails with "main window is not open" or
// "navigate main window: " and the shell's error.
Result<void> navigate_main_window(shell::App const& app, std::string const& url);

// Points the main window back at the launcher page, as it opened. Fails as navigate does.
Result<void> navigate_to_launcher_page(shell::App const& app);

// ---- geometry

// The window's live geometry in logical pixels, or none when its scale factor, size or
// position cannot be read or it is smaller than USABLE_SIZE.
std::optional<WindowGeometry> read_geometry(shell::Window const& window);

// The saved geometry with its size raised to MIN_SIZE, or none when "window.json" is missing,
// unreadable or holds a value that is not finite.
std::optional<WindowGeometry> load_window_geometry();

// Writes the main window's live geometry to "window.json" now. Counts as a newer request than
// every scheduled save still waiting. Failures are logged as warnings.
void save_main_window_geometry(shell::App const& app);

// Saves SAVE_DELAY from now on a thread of its own, unless another save is requested meanwhile.
// Does nothing while saved geometry is being applied.
void schedule_save_main_window_geometry(shell::App app);

// Gives the window the saved size and moves it inside the work area of the screen it overlaps
// most. Does nothing without a saved geometry.
void apply_saved_geometry(shell::Window const& window);

// ---- the file

// Reads the text of "window.json". The rules:
// - one JSON value, nothing but white space after it, nested no deeper than the record reader
//   allows;
// - an object with the keys "width", "height", "x" and "y", each a JSON number (integers too);
//   other keys are skipped whatever their value; a key given twice anywhere fails;
// - or an array of exactly four numbers in that order;
// - a value of another type, a missing key or text that is not JSON fails.
// Finite values and the minimum size are the caller's to enforce (load_window_geometry).
Result<WindowGeometry> read_geometry_text(std::string_view text);

// The bytes of "window.json": "{", one line per key indented by two spaces, each number in the
// shortest form that reads back to the same value and always with a fraction or exponent
// (1280.0), "}" and a line feed.
std::string geometry_text(WindowGeometry const& geometry);

// The place where the shortest round-trip form of one number is written.
std::string number_text(double value);

// The position of a window of size w × h at (x, y) moved inside the work area of the screen it
// overlaps most (the first listed on a tie or when it overlaps none), in logical pixels; the
// position unchanged when no screen has a positive scale factor.
shell::LogicalPosition clamp_to_screens(WindowGeometry const& geometry, std::span<shell::Screen const> screens);

namespace testing {
// Replaces the pause of scheduled saves (empty: a real sleep), so tests decide when it ends.
void set_sleep(support::Pause sleep);
// Scheduled-save threads that have not finished yet.
int pending_scheduled_saves();
// Successful writes of "window.json" since the process started.
uint64_t geometry_writes();
}

}
