// The tray icon: the way back to the hidden main window and the way to quit.
#pragma once

#include "shell/shell.hpp"
#include "support/result.hpp"
#include "support/threads.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

namespace tray {

inline constexpr char TRAY_ID[] = "quenmark-tray";
inline constexpr char TOOLTIP[] = "Quenmark";
inline constexpr char OPEN_ITEM[] = "open";
inline constexpr char QUIT_ITEM[] = "quit";
// Some desktops drop or template the picture of an icon made during start-up, so it is applied
// again a little later, and once more after that.
inline constexpr std::chrono::milliseconds FIRST_REAPPLY { 300 };
inline constexpr std::chrono::milliseconds SECOND_REAPPLY { 1500 };

// The compiled-in 32 × 32 RGBA PNG shown in the tray.
std::span<uint8_t const> icon_png();

// Builds the tray icon with its tooltip and its "Open Quenmark" / "Quit" menu, then re-applies
// its picture and visibility on the main thread FIRST_REAPPLY and again SECOND_REAPPLY later.
// The caller keeps the handle for the life of the process. Fails with the shell's error.
Result<shell::Tray> install_tray(shell::App const& app);

// The tray's handlers, as the shell calls them on the main thread.
void on_menu(shell::App const& app, std::string const& item_id);
void on_tray_event(shell::Tray const& tray, shell::TrayEvent const& event);
// Sets the picture again, turns the template flag off and makes the icon visible; does nothing
// when the icon is gone. Errors are ignored.
void reapply(shell::App const& app);

namespace testing {
// Replaces the pauses of the re-application thread (empty: a real sleep).
void set_sleep(support::Pause sleep);
}

}
