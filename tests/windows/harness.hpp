// What the window and tray tests share: a private data folder, a pause that the test ends by
// hand, and an application on the headless shell whose handlers treat the main window as the
// launcher does (moves and resizes schedule a save, the close button saves and hides, an exit
// request saves).
#pragma once

#include "bundle_manager/data_dir.hpp"
#include "shell/headless/headless.hpp"
#include "shell/shell_fixtures.hpp"
#include "support/state_file.hpp"
#include "windows/windows.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <vector>

namespace windows_test {

namespace hl = shell::headless;
using namespace std::chrono_literals;

// A pause that lasts until the test ends it: pauses end in the order they began. Kept in a
// shared_ptr by the hooks so a thread still inside it never outlives it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::chrono::milliseconds> pauses;  // every pause asked for, in order
    size_t released { 0 };
    bool open { false };

    void pause(std::chrono::milliseconds delay)
    {
        std::unique_lock lock(mutex);
        size_t ticket = pauses.size();
        pauses.push_back(delay);
        changed.notify_all();
        changed.wait(lock, [&] { return open || released > ticket; });
    }
    // Ends the next n pauses (also those that have not begun yet).
    void release(size_t n = 1)
    {
        std::lock_guard lock(mutex);
        released += n;
        changed.notify_all();
    }
    void open_all()
    {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    // Waits until n pauses have begun.
    bool wait_for_pauses(size_t n)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return pauses.size() >= n; });
    }
    std::vector<std::chrono::milliseconds> seen()
    {
        std::lock_guard lock(mutex);
        return pauses;
    }
};

// A fresh data folder for the test's lifetime.
struct DataDir {
    std::filesystem::path path;
    DataDir()
    {
        char pattern[] = "/tmp/qwin-XXXXXX";
        path = ::mkdtemp(pattern);
        bundle_manager::testing::set_app_data_dir(path);
    }
    ~DataDir()
    {
        bundle_manager::testing::set_app_data_dir({});
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path file() const { return path / "window.json"; }
    void write(std::string const& text) const { ASSERT_TRUE(support::write_file_atomic(file(), text)); }
    std::optional<std::string> read() const
    {
        auto text = support::read_file(file());
        return text ? std::optional(*text) : std::nullopt;
    }
};

// The launcher's handling of main-window and exit events, as the launcher core wires it.
inline void on_window_event(shell::Window const& window, shell::WindowEvent& event)
{
    if (window.label() != windows::MAIN_WINDOW_LABEL)
        return;
    switch (event.kind) {
    case shell::WindowEventKind::Resized:
    case shell::WindowEventKind::Moved:
        windows::schedule_save_main_window_geometry(window.app());
        break;
    case shell::WindowEventKind::CloseRequested:
        event.prevent_close();
        windows::save_main_window_geometry(window.app());
        (void)window.hide();
        break;
    default:
        break;
    }
}

inline void on_run_event(shell::App const& app, shell::RunEvent& event)
{
    if (event.kind == shell::RunEventKind::ExitRequested)
        windows::save_main_window_geometry(app);
}

inline shell::Screen screen(int32_t x, int32_t y, uint32_t w, uint32_t h, double scale = 1.0, std::string name = "screen")
{
    return { std::move(name), { { x, y }, { w, h } }, scale };
}

// Base fixture: headless shell reset, data folder, gated pause for scheduled saves, and an
// application running on its own main thread.
struct WindowTest : testing::Test {
    DataDir data;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::unique_ptr<shell_test::Running> running;

    void SetUp() override
    {
        hl::reset();
        gate = std::make_shared<Gate>();
        windows::testing::set_sleep([gate = gate](std::chrono::milliseconds d) {
            gate->pause(d);
            return true;
        });
    }
    void TearDown() override
    {
        gate->open_all();
        // No save thread may outlive the test: it would write into the next test's folder.
        EXPECT_TRUE(hl::wait_for([] { return windows::testing::pending_scheduled_saves() == 0; }));
        running.reset();
        windows::testing::set_sleep({});
        hl::reset();
    }

    shell::App const& start()
    {
        auto builder = shell::Builder {}.on_window_event(on_window_event);
        running = std::make_unique<shell_test::Running>(std::move(builder), shell_test::context(), on_run_event);
        return *running->app;
    }
    shell::App const& app() const { return *running->app; }

    std::optional<windows::WindowGeometry> saved() const
    {
        auto text = data.read();
        if (!text)
            return std::nullopt;
        auto g = windows::read_geometry_text(*text);
        return g ? std::optional(*g) : std::nullopt;
    }
};

}
