// The GTK backend's event loop: tasks carried to the main thread, the exit signals, and the
// process itself (its resource folder, its log, a restart into another program).
#include "shell/gtk/backend.hpp"

#include "support/log.hpp"
#include "support/platform.hpp"
#include "support/state_file.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fmt/format.h>
#include <glib-unix.h>
#include <linux/close_range.h>
#include <thread>
#include <unistd.h>

namespace shell::gtk::detail {

namespace {

// Runs as a one-shot idle source and takes the whole queue at once; clearing scheduled under the
// lock means a task posted meanwhile adds a fresh idle source rather than being missed.
gboolean drain_tasks(gpointer)
{
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(BACKEND.mutex);
        // Tasks run outside the lock, so a task that calls post() again does not deadlock.
        batch.swap(BACKEND.tasks);
        BACKEND.scheduled = false;
    }
    for (auto& task : batch) {
        {
            std::lock_guard lock(BACKEND.mutex);
            // Once the loop is ending, the rest of the batch is skipped and those tasks are
            // destroyed unrun.
            if (BACKEND.ended)
                break;
        }
        task();
    }
    return G_SOURCE_REMOVE;
}

gboolean on_exit_signal(gpointer data)
{
    int number = GPOINTER_TO_INT(data);
    if (auto c = core()) {
        QLOG(support::log::Level::Info, LOG_TARGET, "{} received; exiting", number == SIGINT ? "SIGINT" : "SIGTERM");
        shell::request_exit(*c, 0);
    }
    // Kept installed, so a second SIGINT or SIGTERM asks again; with no core yet, the signal is
    // ignored.
    return G_SOURCE_CONTINUE;
}

}

// Returns false once the loop has ended; only the first post since the last drain adds an idle
// source.
bool post(std::function<void()> task)
{
    std::lock_guard lock(BACKEND.mutex);
    if (BACKEND.ended)
        return false;
    BACKEND.tasks.push_back(std::move(task));
    if (!BACKEND.scheduled) {
        BACKEND.scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, drain_tasks, nullptr, nullptr);
    }
    return true;
}

// The signal handlers exist only while the loop runs, and any tasks still queued afterwards are
// dropped rather than run.
void run_loop()
{
    for (int number : { SIGINT, SIGTERM })
        BACKEND.signal_sources.push_back(g_unix_signal_add(number, on_exit_signal, GINT_TO_POINTER(number)));
    g_main_loop_run(BACKEND.loop);
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(BACKEND.mutex);
        BACKEND.ended = true;
        dropped.swap(BACKEND.tasks);
    }
    dropped.clear();  // whoever waits on them learns that the loop has ended
    for (guint source : BACKEND.signal_sources)
        g_source_remove(source);
    BACKEND.signal_sources.clear();
    for (auto& [id, t] : BACKEND.trays)
        drop_tray(*t);
    // Off the screen at once; the process ends right after.
    for (auto& [label, w] : BACKEND.windows) {
        // Cancelled so that a delayed show cannot bring the window back after it is hidden.
        if (w->pending_show) {
            g_source_remove(w->pending_show);
            w->pending_show = 0;
        }
        gtk_widget_hide(w->window);
    }
    GdkDisplay* display = gdk_display_get_default();
    if (display)
        gdk_display_flush(display);
}

void quit_loop()
{
    {
        std::lock_guard lock(BACKEND.mutex);
        // Set before quitting, so drain_tasks stops even in the middle of a batch.
        BACKEND.ended = true;
    }
    if (BACKEND.loop)
        g_main_loop_quit(BACKEND.loop);
}

Result<std::filesystem::path> resource_dir()
{
    auto exe = platform::current_exe();
    if (!exe)
        return fail("the running program's path is unknown");
    // Two levels up from the program, e.g. /opt/app/bin/launcher gives /opt/app/resources.
    auto dir = std::filesystem::path(*exe).parent_path().parent_path() / "resources";
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec))
        return fail(fmt::format("no resource folder at {}", dir.native()));
    return dir;
}

Result<void> restart(std::filesystem::path const& executable)
{
    std::fflush(stdout);
    std::fflush(stderr);
    // Nothing of this process may leak into the next one: its files close at exec.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    std::string program = executable.native();
    char* argv[] = { program.data(), nullptr };
    support::log::hold_for(std::this_thread::get_id());
    ::execv(program.c_str(), argv);
    // Read at once, before hold_for can change errno; reaching here means execv failed.
    int error = errno;
    support::log::hold_for({});
    return fail(support::os_error(error));
}

void start_logging(Context const& context)
{
    support::log::configure({ .to_stdout = true, .file_path = support::log::default_file_path(context.identifier, context.product_name), .max_level = support::log::Level::Info });
}

}
