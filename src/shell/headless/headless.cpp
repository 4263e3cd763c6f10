/*
 * Provides a platform backend with no real windows: it keeps an in-memory model of each
 * application's windows, tray icons and emitted events so that tests can drive the shell and
 * inspect what it did. shell::build creates a Session, publishes it as the current one and hands
 * it to a HeadlessDriver, which the core calls for every platform operation. Test-facing functions
 * in shell::headless read the same Session under its mutex, or run their work on the event-loop
 * thread through on_main. Every change to the model calls notify(), which wakes wait_for so tests
 * can wait for a condition instead of sleeping. Failures for each Op can be injected through
 * set_failure, and reset() clears all of this global state.
 */
#include "shell/headless/headless.hpp"

#include "shell/core.hpp"
#include "support/log.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <thread>

namespace shell::headless {

namespace {

// One built application: its task queue and the model of its windows, tray and events.
struct Session {
    // Guards every field below; none of them is read or written without it.
    std::mutex mutex;
    // Wakes the single loop() thread when a task is queued or quit is set.
    std::condition_variable queue_changed;
    std::deque<std::function<void()>> queue;
    // loop_started and loop_done together give running(): true only between loop() entering and
    // leaving.
    bool loop_started { false };
    bool quit { false };
    // Once set, post() refuses further tasks, so nothing can be queued after the drain in loop().
    bool loop_done { false };
    // Starts as the thread that called build(), is replaced by the loop thread in loop(), and is
    // reset to a default id when the loop ends, so after that no thread counts as the main thread.
    std::thread::id main_thread;
    // Weak, so the session never keeps the application alive; it stays empty until start() has
    // succeeded in build().
    std::weak_ptr<Core> core;

    std::map<std::string, WindowState> windows;
    std::map<std::string, TrayState> trays;
    std::vector<EmittedEvent> events;
    // At most one focused window for the whole session; window() derives WindowState::focused from
    // this label.
    std::optional<std::string> focused;
    int app_shows { 0 };
    std::vector<BuilderStep> steps;
    std::optional<std::filesystem::path> restarted_to;
    // Set only when loop() finishes while the core still exists.
    std::optional<int> exit_code;
};

Result<std::vector<Screen>> default_screens()
{
    // One screen at scale 1.0 with a 1920x1080 work area at the origin.
    return std::vector<Screen> { { "headless", { { 0, 0 }, { 1920, 1080 } }, 1.0 } };
}

// Process-wide settings that outlive a session and are restored by reset().
struct Global {
    std::mutex mutex;
    // Fails until set_resource_dir() is called, so resource lookups fail by default.
    Result<std::filesystem::path> resource_dir = fail("no resource folder");
    Result<std::vector<Screen>> screens = default_screens();
    // Injected errors: an Op listed here makes every driver call gated on it fail with the stored
    // message.
    std::map<Op, std::string> failures;
    // The current session; holding a copy of this pointer keeps the session alive even after
    // reset() drops it.
    std::shared_ptr<Session> session;

    // Separate from mutex so notify() and wait_for never contend with the setting and session
    // locks.
    std::mutex changed_mutex;
    std::condition_variable changed;
};

Global& global()
{
    static Global g;
    return g;
}

void notify()
{
    // Notifying under changed_mutex orders the wakeup after any waiter that has already begun
    // waiting; a wakeup missed between a predicate check and the wait costs at most the 5 ms poll
    // in wait_for.
    std::lock_guard lock(global().changed_mutex);
    global().changed.notify_all();
}

std::shared_ptr<Session> current()
{
    std::lock_guard lock(global().mutex);
    // Returns a copy of the shared pointer, so the caller can keep using the session after
    // releasing the global lock.
    return global().session;
}

std::optional<std::string> failure(Op op)
{
    std::lock_guard lock(global().mutex);
    auto it = global().failures.find(op);
    if (it == global().failures.end())
        return std::nullopt;
    // Returns the message by value so it survives a later set_failure or reset().
    return it->second;
}

Result<void> check(Op op)
{
    // Callers write `if (auto failed = check(op); !failed) return failed;`; those returning
    // Result<T> rewrap it as fail(failed.error()).
    if (auto error = failure(op))
        return fail(*error);
    return {};
}

uint32_t to_physical(double logical, double scale)
{
    // Rounds to the nearest physical pixel and clamps into uint32_t: 800 logical at scale 1.5
    // gives 1200, while -3 or 0 gives 0.
    double value = std::round(logical * scale);
    return value <= 0 ? 0 : value >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(value);
}

int32_t to_physical_signed(double logical, double scale)
{
    double value = std::round(logical * scale);
    // Same rounding, clamped into int32_t: -10.4 at scale 2.0 gives round(-20.8) = -21.
    return static_cast<int32_t>(std::clamp(value, -2147483648.0, 2147483647.0));
}

// A window cannot be made smaller than its minimum inner size.
PhysicalSize clamp_to_minimum(WindowState const& window, PhysicalSize size)
{
    // The minimum is in logical units, converted at the window's own scale: a 400x300 minimum at
    // scale 2.0 becomes 800x600, so a requested 600x700 ends up 800x700. Without a minimum the
    // size is returned unchanged.
    if (auto min = window.settings.min_inner_size) {
        size.width = std::max(size.width, to_physical(min->width, window.scale_factor));
        size.height = std::max(size.height, to_physical(min->height, window.scale_factor));
    }
    return size;
}

// Takes the first screen with a positive scale; a failed screen list, an empty one or one with no
// positive scale gives 1.0.
double first_scale(Result<std::vector<Screen>> const& screens)
{
    if (screens) {
        for (auto const& screen : *screens) {
            if (screen.scale_factor > 0)
                return screen.scale_factor;
        }
    }
    return 1.0;
}

bool absolute_url(std::string_view url)
{
    size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    for (size_t i = 0; i < colon; ++i) {
        char c = url[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok)
            return false;
    }
    // This also accepts a drive path such as "C:\x", since "C" is a valid scheme.
    return colon + 1 < url.size();
}

void forget_page(Session& s, std::string const& label)
{
    // Does nothing once the core is gone; otherwise it calls page_loaded for the label.
    if (auto core = s.core.lock())
        page_loaded(*core, label);
}

// The platform operations on one session's model.
class HeadlessDriver final : public Driver {
public:
    // Shares the session with build() and the test-facing functions, which read the model this
    // driver writes.
    explicit HeadlessDriver(std::shared_ptr<Session> session)
        : m_session(std::move(session))
    {
    }

    // Event loop: a queue the thread in loop() works through.
    bool post(std::function<void()> task) override;
    bool on_main_thread() override;
    void loop() override;
    void quit() override;
    void start_logging(Context const&) override;
    Result<std::filesystem::path> resource_dir() override;
    Result<void> restart(std::filesystem::path const& executable) override;

    // Windows, screens and the tray icon: the session's model.
    Result<void> build_window(WindowSettings const& settings) override;
    bool has_window(std::string const& label) override;
    Result<void> window_action(std::string const& label, WindowAction action) override;
    Result<bool> window_query(std::string const& label, WindowQuery query) override;
    Result<double> scale_factor(std::string const& label) override;
    Result<PhysicalSize> inner_size(std::string const& label) override;
    Result<PhysicalPosition> outer_position(std::string const& label) override;
    Result<void> set_inner_size(std::string const& label, LogicalSize size) override;
    Result<void> set_outer_position(std::string const& label, LogicalPosition position) override;
    Result<void> eval(std::string const& label, std::string const& script) override;
    Result<void> navigate(std::string const& label, PageAddress const& page) override;
    Result<void> show_app() override;
    Result<std::vector<Screen>> screens() override;
    Result<void> build_tray(TraySettings const& settings) override;
    bool has_tray(std::string const& id) override;
    Result<void> set_tray_icon(std::string const& id, std::span<uint8_t const> png) override;
    Result<void> set_tray_template(std::string const& id, AsTemplate as_template) override;
    Result<void> set_tray_visible(std::string const& id, Visibility visibility) override;

    // Pages: what each page received, and every emit in order.
    void deliver(Emission emission) override;
    std::optional<Reply> plugin_command(PageCall const&) override;

private:
    // Never null: build() always passes a freshly made session.
    std::shared_ptr<Session> m_session;
};

bool HeadlessDriver::post(std::function<void()> task)
{
    {
        std::lock_guard lock(m_session->mutex);
        // A refused task is not queued, and the caller sees false; on_main and call_command turn
        // that into their own "not running" answers.
        if (m_session->quit || m_session->loop_done)
            return false;
        m_session->queue.push_back(std::move(task));
    }
    // Notifies after releasing the lock so the woken loop thread can take the mutex at once.
    m_session->queue_changed.notify_one();
    notify();  // queued_tasks() changed
    return true;
}

bool HeadlessDriver::on_main_thread()
{
    std::lock_guard lock(m_session->mutex);
    // Compared under the lock because loop() rewrites main_thread from another thread.
    return m_session->main_thread == std::this_thread::get_id();
}

void HeadlessDriver::loop()
{
    {
        std::lock_guard lock(m_session->mutex);
        // From here on the thread running loop() is the main thread, whichever thread called
        // build().
        m_session->main_thread = std::this_thread::get_id();
        m_session->loop_started = true;
    }
    notify();
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_session->mutex);
            // quit is tested before the queue, so once it is set any tasks still queued are never
            // run and fall to the drain below.
            m_session->queue_changed.wait(lock, [&] { return m_session->quit || !m_session->queue.empty(); });
            if (m_session->quit)
                break;
            task = std::move(m_session->queue.front());
            m_session->queue.pop_front();
        }
        // Runs with the session mutex released: tasks call driver methods that lock it, and it is
        // not recursive.
        task();
    }
    // Queued tasks are swapped out under the lock but destroyed after it is released. A task from
    // on_main holds the only reference to its promise, so destroying it unrun breaks that promise
    // and the waiting future.get() throws.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_session->mutex);
        m_session->loop_done = true;
        m_session->main_thread = {};  // a later thread may be given the same id
        dropped.swap(m_session->queue);
        if (auto core = m_session->core.lock())
            m_session->exit_code = core->exit_code.load();
    }
    dropped.clear();  // their waiters learn that the loop has ended
    notify();
}

void HeadlessDriver::quit()
{
    {
        std::lock_guard lock(m_session->mutex);
        // Only sets the flag; loop() sees it the next time it checks the wait predicate and stops
        // without running further tasks.
        m_session->quit = true;
    }
    m_session->queue_changed.notify_one();
}

void HeadlessDriver::start_logging(Context const&)
{
    // Tests read records through support::log::Capture; nothing goes to a file.
    support::log::configure({ .to_stdout = true, .file_path = {}, .max_level = support::log::Level::Debug });
}

Result<std::filesystem::path> HeadlessDriver::resource_dir()
{
    std::lock_guard lock(global().mutex);
    // Returns a copy of whatever set_resource_dir() last stored, a failure by default.
    return global().resource_dir;
}

Result<void> HeadlessDriver::restart(std::filesystem::path const& executable)
{
    // No process is started; the target path is only recorded for restarted_to().
    if (auto failed = check(Op::Restart); !failed)
        return failed;
    {
        std::lock_guard lock(m_session->mutex);
        m_session->restarted_to = executable;
    }
    notify();
    return {};
}

Result<void> HeadlessDriver::build_window(WindowSettings const& settings)
{
    if (auto failed = check(Op::BuildWindow); !failed)
        return failed;
    // Screens are read under the global lock, before the session lock is taken, so the two locks
    // are never held together here.
    Result<std::vector<Screen>> screens = [] {
        std::lock_guard lock(global().mutex);
        return global().screens;
    }();
    WindowState w;
    w.settings = settings;
    w.page = settings.page;
    // A new window takes the first screen's scale; its settings' logical size is converted at that
    // scale and then raised to the minimum.
    w.scale_factor = first_scale(screens);
    w.inner_size = clamp_to_minimum(w, { to_physical(settings.inner_size.width, w.scale_factor), to_physical(settings.inner_size.height, w.scale_factor) });
    if (settings.position) {
        w.outer_position = { to_physical_signed(settings.position->x, w.scale_factor), to_physical_signed(settings.position->y, w.scale_factor) };
    } else if (screens && !screens->empty()) {
        // Centred on the first screen, as a desktop places a new window.
        auto const& area = screens->front().work_area;
        // Centring uses signed arithmetic so a window larger than the work area gets a negative
        // offset: an 800x600 window on a 1920x1080 area at (0,0) lands at (560, 240), and a
        // 2000-wide one at x = -40. With no usable screens and no explicit position,
        // outer_position keeps its WindowState default.
        w.outer_position = { area.position.x + (static_cast<int32_t>(area.size.width) - static_cast<int32_t>(w.inner_size.width)) / 2,
            area.position.y + (static_cast<int32_t>(area.size.height) - static_cast<int32_t>(w.inner_size.height)) / 2 };
    }
    {
        std::lock_guard lock(m_session->mutex);
        // A second window with the same label replaces the first one's whole state, including its
        // recorded scripts and events.
        m_session->windows[settings.label] = std::move(w);
    }
    notify();
    return {};
}

bool HeadlessDriver::has_window(std::string const& label)
{
    std::lock_guard lock(m_session->mutex);
    return m_session->windows.contains(label);
}

Result<void> HeadlessDriver::window_action(std::string const& label, WindowAction action)
{
    // StartDragging has no Op, so it cannot be made to fail and only counts drags.
    static std::map<WindowAction, Op> const ops = { { WindowAction::Show, Op::Show }, { WindowAction::Hide, Op::Hide },
        { WindowAction::Focus, Op::Focus }, { WindowAction::Unminimize, Op::Unminimize } };
    if (auto op = ops.find(action); op != ops.end()) {
        if (auto failed = check(op->second); !failed)
            return failed;
    }
    {
        std::lock_guard lock(m_session->mutex);
        // The label must name an existing window: std::map::at throws std::out_of_range otherwise,
        // so callers check has_window first.
        auto& w = m_session->windows.at(label);
        switch (action) {
        case WindowAction::Show: w.visible = true; break;
        case WindowAction::Hide: w.visible = false; break;
        // Focus only moves the focused label; unlike focus_window it sends no FocusLost or
        // FocusGained event.
        case WindowAction::Focus: m_session->focused = label; break;
        case WindowAction::Unminimize: w.minimized = false; break;
        case WindowAction::StartDragging: ++w.drags; break;
        }
    }
    notify();
    return {};
}

Result<bool> HeadlessDriver::window_query(std::string const& label, WindowQuery query)
{
    // Visible maps to Op::IsVisible and every other query to Op::IsMinimized.
    if (auto failed = check(query == WindowQuery::Visible ? Op::IsVisible : Op::IsMinimized); !failed)
        return fail(failed.error());
    std::lock_guard lock(m_session->mutex);
    auto const& w = m_session->windows.at(label);
    return query == WindowQuery::Visible ? w.visible : w.minimized;
}

Result<double> HeadlessDriver::scale_factor(std::string const& label)
{
    if (auto failed = check(Op::ScaleFactor); !failed)
        return fail(failed.error());
    std::lock_guard lock(m_session->mutex);
    return m_session->windows.at(label).scale_factor;
}

Result<PhysicalSize> HeadlessDriver::inner_size(std::string const& label)
{
    if (auto failed = check(Op::InnerSize); !failed)
        return fail(failed.error());
    std::lock_guard lock(m_session->mutex);
    return m_session->windows.at(label).inner_size;
}

Result<PhysicalPosition> HeadlessDriver::outer_position(std::string const& label)
{
    if (auto failed = check(Op::OuterPosition); !failed)
        return fail(failed.error());
    std::lock_guard lock(m_session->mutex);
    return m_session->windows.at(label).outer_position;
}

Result<void> HeadlessDriver::set_inner_size(std::string const& label, LogicalSize size)
{
    if (auto failed = check(Op::SetInnerSize); !failed)
        return failed;
    // Zero, negative, NaN or infinite sizes are rejected before any conversion; a positive size
    // that rounds to 0 still passes and is only raised by a minimum, if one is set.
    if (!std::isfinite(size.width) || !std::isfinite(size.height) || size.width <= 0 || size.height <= 0)
        return fail("invalid window size");
    {
        std::lock_guard lock(m_session->mutex);
        auto& w = m_session->windows.at(label);
        // The new size is converted at the window's current scale, so set_scale_factor changes how
        // later calls are mapped.
        w.inner_size = clamp_to_minimum(w, { to_physical(size.width, w.scale_factor), to_physical(size.height, w.scale_factor) });
    }
    notify();
    return {};
}

Result<void> HeadlessDriver::set_outer_position(std::string const& label, LogicalPosition position)
{
    if (auto failed = check(Op::SetOuterPosition); !failed)
        return failed;
    // Negative coordinates are accepted, as for windows on a screen left of or above the origin.
    if (!std::isfinite(position.x) || !std::isfinite(position.y))
        return fail("invalid window position");
    {
        std::lock_guard lock(m_session->mutex);
        auto& w = m_session->windows.at(label);
        w.outer_position = { to_physical_signed(position.x, w.scale_factor), to_physical_signed(position.y, w.scale_factor) };
    }
    notify();
    return {};
}

Result<void> HeadlessDriver::eval(std::string const& label, std::string const& script)
{
    if (auto failed = check(Op::Eval); !failed)
        return failed;
    // Only this exact script counts as a reload; every script, reload or not, is recorded in
    // order.
    bool reload = script == "window.location.reload()";
    {
        std::lock_guard lock(m_session->mutex);
        auto& w = m_session->windows.at(label);
        w.scripts.push_back(script);
        if (reload)
            ++w.reloads;
    }
    // Called after the session lock is released, so the core call runs without the session mutex
    // held.
    if (reload)
        forget_page(*m_session, label);
    notify();
    return {};
}

Result<void> HeadlessDriver::navigate(std::string const& label, PageAddress const& page)
{
    if (auto failed = check(Op::Navigate); !failed)
        return failed;
    // Only external addresses are checked; other kinds of page address are recorded as given.
    if (page.kind == PageAddress::Kind::External && !absolute_url(page.value))
        return fail(fmt::format("not an absolute URL: {}", page.value));
    {
        std::lock_guard lock(m_session->mutex);
        auto& w = m_session->windows.at(label);
        w.navigations.push_back(page.value);
        // The stored page decides the origin call_from_page uses for this window.
        w.page = page;
    }
    // Every successful navigation, like a reload, calls forget_page with the session unlocked.
    forget_page(*m_session, label);
    notify();
    return {};
}

Result<void> HeadlessDriver::show_app()
{
    if (auto failed = check(Op::ShowApp); !failed)
        return failed;
    {
        std::lock_guard lock(m_session->mutex);
        ++m_session->app_shows;
    }
    notify();
    return {};
}

Result<std::vector<Screen>> HeadlessDriver::screens()
{
    std::lock_guard lock(global().mutex);
    return global().screens;
}

Result<void> HeadlessDriver::build_tray(TraySettings const& settings)
{
    if (auto failed = check(Op::BuildTray); !failed)
        return failed;
    // The icon must decode through png_size before anything is stored, so a bad picture leaves any
    // existing tray with that id untouched.
    if (auto decoded = png_size(settings.icon_png); !decoded)
        return fail(fmt::format("tray icon picture: {}", decoded.error()));
    TrayState t;
    t.id = settings.id;
    t.icon_png = settings.icon_png;
    t.tooltip = settings.tooltip;
    t.menu = settings.menu;
    t.icon_as_template = settings.icon_as_template;
    t.menu_on_left_click = settings.menu_on_left_click;
    {
        std::lock_guard lock(m_session->mutex);
        // A tray with the same id is replaced, which also resets its counters and visibility to
        // TrayState defaults.
        m_session->trays[settings.id] = std::move(t);
    }
    notify();
    return {};
}

bool HeadlessDriver::has_tray(std::string const& id)
{
    std::lock_guard lock(m_session->mutex);
    return m_session->trays.contains(id);
}

Result<void> HeadlessDriver::set_tray_icon(std::string const& id, std::span<uint8_t const> png)
{
    if (auto failed = check(Op::SetTrayIcon); !failed)
        return failed;
    if (auto decoded = png_size(png); !decoded)
        return fail(fmt::format("tray icon picture: {}", decoded.error()));
    {
        std::lock_guard lock(m_session->mutex);
        auto& t = m_session->trays.at(id);
        // The bytes are copied, since the span does not own them; icon_sets counts successful
        // calls.
        t.icon_png.assign(png.begin(), png.end());
        ++t.icon_sets;
    }
    notify();
    return {};
}

Result<void> HeadlessDriver::set_tray_template(std::string const& id, AsTemplate as_template)
{
    if (auto failed = check(Op::SetTrayTemplate); !failed)
        return failed;
    {
        std::lock_guard lock(m_session->mutex);
        auto& t = m_session->trays.at(id);
        // template_sets and visible_sets count calls, not changes, so setting the same value twice
        // counts twice.
        t.icon_as_template = as_template == AsTemplate::Yes;
        ++t.template_sets;
    }
    notify();
    return {};
}

Result<void> HeadlessDriver::set_tray_visible(std::string const& id, Visibility visibility)
{
    if (auto failed = check(Op::SetTrayVisible); !failed)
        return failed;
    {
        std::lock_guard lock(m_session->mutex);
        auto& t = m_session->trays.at(id);
        t.visible = visibility == Visibility::Visible;
        ++t.visible_sets;
    }
    notify();
    return {};
}

void HeadlessDriver::deliver(Emission emission)
{
    {
        std::lock_guard lock(m_session->mutex);
        for (auto const& delivery : emission.deliveries) {
            // Deliveries addressed to windows no longer in the model are skipped, but the emission
            // is still logged below, so events() holds every emission even when no window received
            // it.
            if (auto w = m_session->windows.find(delivery.window); w != m_session->windows.end())
                w->second.received.push_back({ emission.event, emission.payload, delivery.listeners });
        }
        // The payload was copied into each receiving window above and is moved only here, after
        // the last copy.
        m_session->events.push_back({ std::move(emission.event), std::move(emission.payload), std::move(emission.target) });
    }
    notify();
}

std::optional<Reply> HeadlessDriver::plugin_command(PageCall const&)
{
    // Returns no reply for every command.
    return std::nullopt;
}

// Runs fn(core, session) on the current application's main thread and waits for it.
template<typename F>
Result<void> on_main(F fn)
{
    auto s = current();
    std::shared_ptr<Core> core = s ? s->core.lock() : nullptr;
    if (!core)
        return fail("no application");
    // Already on the loop thread, fn runs inline: posting and waiting would block the loop on
    // itself.
    if (core->driver->on_main_thread())
        return fn(*core, *s);
    auto promise = std::make_shared<std::promise<Result<void>>>();
    auto future = promise->get_future();
    // The task holds its own references to the core and session, so both stay alive until it has
    // run or been dropped.
    if (!core->driver->post([promise, core, s, fn]() { promise->set_value(fn(*core, *s)); }))
        return fail("the event loop is not running");
    // Dropping this reference leaves the queued task as the promise's only owner; if the loop ends
    // before running it, the promise breaks and get() throws std::future_error, reported below.
    promise.reset();
    try {
        return future.get();
    } catch (std::future_error const&) {
        return fail("the event loop ended first");
    }
}

Result<void> missing(std::string const& label)
{
    return fail(fmt::format("no window {}", label));
}

void deliver_window_event(Core& core, std::string const& label, WindowEventKind kind)
{
    WindowEvent event { kind };
    // The event is passed as a named object, so the core's handler may write to it.
    window_event(core, label, event);
}

}

// ---------------------------------------------------------------------------------------------

void reset()
{
    // Drops the global reference to the session, after which every query below answers as if no
    // application exists; a running loop keeps its own session through the driver.
    std::lock_guard lock(global().mutex);
    global().resource_dir = fail("no resource folder");
    global().screens = default_screens();
    global().failures.clear();
    global().session.reset();
}

void set_resource_dir(Result<std::filesystem::path> dir)
{
    std::lock_guard lock(global().mutex);
    global().resource_dir = std::move(dir);
}

void set_screens(Result<std::vector<Screen>> screens)
{
    std::lock_guard lock(global().mutex);
    global().screens = std::move(screens);
}

void set_failure(Op op, std::optional<std::string> error)
{
    std::lock_guard lock(global().mutex);
    // A present message sets or replaces the injected failure for op; nullopt removes it.
    if (error)
        global().failures[op] = std::move(*error);
    else
        global().failures.erase(op);
}

std::optional<App> app()
{
    auto s = current();
    // An App is returned only while the core is alive; a session whose start failed never gets a
    // core.
    if (auto core = s ? s->core.lock() : nullptr)
        return App(core);
    return std::nullopt;
}

bool running()
{
    auto s = current();
    if (!s)
        return false;
    std::lock_guard lock(s->mutex);
    // False before loop() starts, and again once it has finished.
    return s->loop_started && !s->loop_done;
}

std::optional<int> exit_code()
{
    auto s = current();
    if (!s)
        return std::nullopt;
    std::lock_guard lock(s->mutex);
    // Empty until the loop has finished with the core still alive.
    return s->exit_code;
}

std::optional<std::filesystem::path> restarted_to()
{
    auto s = current();
    if (!s)
        return std::nullopt;
    std::lock_guard lock(s->mutex);
    return s->restarted_to;
}

std::vector<BuilderStep> builder_steps()
{
    auto s = current();
    if (!s)
        return {};
    std::lock_guard lock(s->mutex);
    return s->steps;
}

std::optional<WindowState> window(std::string_view label)
{
    auto s = current();
    if (!s)
        return std::nullopt;
    std::lock_guard lock(s->mutex);
    auto it = s->windows.find(std::string(label));
    if (it == s->windows.end())
        return std::nullopt;
    WindowState copy = it->second;
    // focused is computed here from the session's focused label, so the stored WindowState never
    // has to be kept in step.
    copy.focused = s->focused == it->first;
    return copy;
}

std::vector<std::string> window_labels()
{
    std::vector<std::string> labels;
    if (auto s = current()) {
        std::lock_guard lock(s->mutex);
        // Labels come out in std::map order, sorted, not in creation order.
        for (auto const& [label, w] : s->windows)
            labels.push_back(label);
    }
    return labels;
}

std::optional<TrayState> tray(std::string_view id)
{
    auto s = current();
    if (!s)
        return std::nullopt;
    std::lock_guard lock(s->mutex);
    auto it = s->trays.find(std::string(id));
    if (it == s->trays.end())
        return std::nullopt;
    return it->second;
}

std::vector<EmittedEvent> events()
{
    auto s = current();
    if (!s)
        return {};
    std::lock_guard lock(s->mutex);
    return s->events;
}

std::vector<EmittedEvent> events(std::string_view name)
{
    std::vector<EmittedEvent> named;
    // Filters a full copy taken under one lock, so the result is a consistent snapshot.
    for (auto& e : events()) {
        if (e.event == name)
            named.push_back(std::move(e));
    }
    return named;
}

size_t queued_tasks()
{
    auto s = current();
    if (!s)
        return 0;
    std::lock_guard lock(s->mutex);
    // A task that is running has already been popped, so it is not counted.
    return s->queue.size();
}

int app_shows()
{
    auto s = current();
    if (!s)
        return 0;
    std::lock_guard lock(s->mutex);
    return s->app_shows;
}

bool wait_for(std::function<bool()> const& predicate, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The predicate runs with no lock held, so it can call the query functions above, which
        // take their own locks.
        if (predicate())
            return true;
        // The deadline is checked after the predicate, so a condition that holds at the deadline
        // still returns true, and a zero timeout checks exactly once.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::unique_lock lock(global().changed_mutex);
        // Wakes on notify() or after 5 ms, whichever comes first, so changes that call no notify()
        // are still seen.
        global().changed.wait_for(lock, std::chrono::milliseconds(5));
    }
}

std::future<std::optional<Reply>> call_command(std::string window, Origin origin, std::string command, Json args)
{
    auto promise = std::make_shared<std::promise<std::optional<Reply>>>();
    auto future = promise->get_future();
    auto s = current();
    std::shared_ptr<Core> core = s ? s->core.lock() : nullptr;
    if (!core) {
        // No application: the future is ready at once with no reply.
        promise->set_value(std::nullopt);
        return future;
    }
    // Shared, not copied: the arguments reach the shell's own check as the page sent them, and a
    // copy of a deeply nested value would recurse once per level.
    auto call = std::make_shared<PageCall const>(PageCall { std::move(command), std::move(args), window, window, std::move(origin) });
    // Whether the window exists is checked when the task runs on the loop thread, not when the
    // call is made, so a window closed in between is reported as missing.
    auto task = [promise, core, s, call] {
        bool exists;
        {
            std::lock_guard lock(s->mutex);
            exists = s->windows.contains(call->window);
        }
        if (!exists) {
            promise->set_value(Reply(fail(fmt::format("headless: no window {} to call from", call->window))));
            return;
        }
        promise->set_value(page_call(*core, *call));
    };
    if (core->driver->on_main_thread())
        task();
    else if (!core->driver->post(task))
        promise->set_value(std::nullopt);
    return future;
}

std::future<std::optional<MessageAnswer>> send_message(std::string window, Origin origin, std::string text)
{
    auto promise = std::make_shared<std::promise<std::optional<MessageAnswer>>>();
    auto future = promise->get_future();
    auto s = current();
    std::shared_ptr<Core> core = s ? s->core.lock() : nullptr;
    if (!core) {
        promise->set_value(std::nullopt);
        return future;
    }
    // Shared, not copied: a message may be hundreds of megabytes.
    auto message = std::make_shared<std::string const>(std::move(text));
    // The window label and origin are moved into the task, which owns them until it runs.
    auto task = [promise, core, s, message, window = std::move(window), origin = std::move(origin)] {
        bool exists;
        {
            std::lock_guard lock(s->mutex);
            exists = s->windows.contains(window);
        }
        if (!exists) {
            // A missing window still yields an answer, with a null id and an error reply.
            promise->set_value(MessageAnswer { nullptr, fail(fmt::format("headless: no window {} to call from", window)) });
            return;
        }
        // The raw text is parsed on the loop thread, and an empty result from the core becomes an
        // empty optional.
        auto answer = page_message(*core, read_page_message(*message), window, origin);
        if (!answer)
            promise->set_value(std::nullopt);
        else
            promise->set_value(MessageAnswer { std::move(answer->id), std::move(answer->reply) });
    };
    if (core->driver->on_main_thread())
        task();
    else if (!core->driver->post(task))
        promise->set_value(std::nullopt);
    return future;
}

std::future<std::optional<Reply>> call_from_page(std::string window, std::string command, Json args)
{
    Origin origin = Origin::local();
    // A window showing an external page calls with that page's remote origin; every other case,
    // including a label with no window, calls as local, and call_command then reports the missing
    // window.
    if (auto w = headless::window(window); w && w->page.kind == PageAddress::Kind::External)
        origin = Origin::remote(w->page.value);
    return call_command(std::move(window), std::move(origin), std::move(command), std::move(args));
}

Result<void> resize_window(std::string const& label, PhysicalSize size)
{
    // The lambda captures label by reference, which holds because on_main returns only after it
    // has run.
    return on_main([&](Core& core, Session& s) -> Result<void> {
        WindowEvent event { WindowEventKind::Resized };
        {
            std::lock_guard lock(s.mutex);
            auto w = s.windows.find(label);
            if (w == s.windows.end())
                return missing(label);
            // Unlike set_inner_size, the size is already physical and is neither validated nor
            // gated by a failure, only raised to the minimum; the Resized event reports the size
            // actually stored.
            w->second.inner_size = clamp_to_minimum(w->second, size);
            event.size = w->second.inner_size;
        }
        notify();
        // The core handles the event after the session lock is released.
        window_event(core, label, event);
        return {};
    });
}

Result<void> move_window(std::string const& label, PhysicalPosition position)
{
    return on_main([&](Core& core, Session& s) -> Result<void> {
        {
            std::lock_guard lock(s.mutex);
            auto w = s.windows.find(label);
            if (w == s.windows.end())
                return missing(label);
            // Stored exactly as given, with no scale conversion, and reported in the Moved event.
            w->second.outer_position = position;
        }
        notify();
        WindowEvent event { WindowEventKind::Moved };
        event.position = position;
        window_event(core, label, event);
        return {};
    });
}

Result<void> focus_window(std::string const& label)
{
    return on_main([&](Core& core, Session& s) -> Result<void> {
        std::optional<std::string> previous;
        {
            std::lock_guard lock(s.mutex);
            if (!s.windows.contains(label))
                return missing(label);
            // Only a different, still existing window receives FocusLost; focusing the already
            // focused window sends FocusGained alone.
            if (s.focused && *s.focused != label && s.windows.contains(*s.focused))
                previous = s.focused;
            s.focused = label;
        }
        notify();
        if (previous)
            deliver_window_event(core, *previous, WindowEventKind::FocusLost);
        deliver_window_event(core, label, WindowEventKind::FocusGained);
        return {};
    });
}

Result<void> blur_window(std::string const& label)
{
    return on_main([&](Core& core, Session& s) -> Result<void> {
        {
            std::lock_guard lock(s.mutex);
            if (!s.windows.contains(label))
                return missing(label);
            // The focus label is cleared only if this window held it, but FocusLost is sent either
            // way.
            if (s.focused == label)
                s.focused.reset();
        }
        notify();
        deliver_window_event(core, label, WindowEventKind::FocusLost);
        return {};
    });
}

Result<void> minimize_window(std::string const& label)
{
    return on_main([&](Core&, Session& s) -> Result<void> {
        {
            std::lock_guard lock(s.mutex);
            auto w = s.windows.find(label);
            if (w == s.windows.end())
                return missing(label);
            // Only the flag changes; no window event is sent, and Unminimize clears it again.
            w->second.minimized = true;
        }
        notify();
        return {};
    });
}

namespace {

// Used by close_window and destroy_window: the Destroyed event is delivered after the window has
// left the model, so handlers already see it gone.
void remove_window(Core& core, Session& s, std::string const& label)
{
    {
        std::lock_guard lock(s.mutex);
        s.windows.erase(label);
        if (s.focused == label)
            s.focused.reset();
    }
    notify();
    deliver_window_event(core, label, WindowEventKind::Destroyed);
}

}

Result<void> close_window(std::string const& label)
{
    return on_main([&](Core& core, Session& s) -> Result<void> {
        {
            std::lock_guard lock(s.mutex);
            if (!s.windows.contains(label))
                return missing(label);
        }
        // The core's handler may set close_prevented; it is read back from this event after the
        // call.
        WindowEvent event { WindowEventKind::CloseRequested };
        window_event(core, label, event);
        if (!event.close_prevented)
            remove_window(core, s, label);
        return {};
    });
}

Result<void> destroy_window(std::string const& label)
{
    return on_main([&](Core& core, Session& s) -> Result<void> {
        {
            std::lock_guard lock(s.mutex);
            if (!s.windows.contains(label))
                return missing(label);
        }
        // Skips CloseRequested, so nothing can prevent the removal.
        remove_window(core, s, label);
        return {};
    });
}

Result<void> set_scale_factor(std::string const& label, double factor)
{
    return on_main([&](Core&, Session& s) -> Result<void> {
        {
            std::lock_guard lock(s.mutex);
            auto w = s.windows.find(label);
            if (w == s.windows.end())
                return missing(label);
            // Stored sizes and positions are left as they are; only later logical-to-physical
            // conversions use the new factor, and no event is sent.
            w->second.scale_factor = factor;
        }
        notify();
        return {};
    });
}

Result<void> window_event(std::string const& label, WindowEvent event)
{
    return on_main([&](Core& core, Session& s) -> Result<void> {
        {
            std::lock_guard lock(s.mutex);
            if (!s.windows.contains(label))
                return missing(label);
        }
        // The event goes to the core as given; only the window's existence is checked.
        shell::window_event(core, label, event);
        return {};
    });
}

Result<void> reopen()
{
    return on_main([](Core& core, Session& s) -> Result<void> {
        bool visible = false;
        {
            std::lock_guard lock(s.mutex);
            for (auto const& [label, w] : s.windows)
                visible = visible || w.visible;
        }
        shell::reopen(core, visible);
        return {};
    });
}

Result<void> request_exit(int code)
{
    // The code is captured by value and the request is passed to the core on the loop thread.
    return on_main([code](Core& core, Session&) -> Result<void> {
        shell::request_exit(core, code);
        return {};
    });
}

Result<void> click_tray(std::string const& id, TrayEvent event)
{
    return on_main([&](Core& core, Session& s) -> Result<void> {
        {
            std::lock_guard lock(s.mutex);
            if (!s.trays.contains(id))
                return fail(fmt::format("no tray icon {}", id));
        }
        // Only the tray id is checked; choose_tray_item likewise passes item_id without checking
        // it against the menu.
        tray_event(core, id, event);
        return {};
    });
}

Result<void> choose_tray_item(std::string const& id, std::string const& item_id)
{
    return on_main([&](Core& core, Session& s) -> Result<void> {
        {
            std::lock_guard lock(s.mutex);
            if (!s.trays.contains(id))
                return fail(fmt::format("no tray icon {}", id));
        }
        tray_menu(core, id, item_id);
        return {};
    });
}

}

// The backend this program is linked with.
namespace shell {

Result<App> build(Builder builder, Context context)
{
    auto s = std::make_shared<headless::Session>();
    // Until loop() starts, the thread calling build() counts as the main thread, so the driver
    // calls start() makes run inline.
    s->main_thread = std::this_thread::get_id();
    // Copied before builder is moved into start(), for builder_steps().
    s->steps = builder.steps;
    {
        std::lock_guard lock(headless::global().mutex);
        // Published before start() so the queries see the session during startup; if start() fails
        // it stays current but never gets a core.
        headless::global().session = s;
    }
    auto app = start(std::move(builder), std::move(context), std::make_unique<headless::HeadlessDriver>(s));
    if (!app)
        return app;
    {
        std::lock_guard lock(s->mutex);
        // The weak core link is set only after start() succeeds, which is when app(), on_main and
        // the page calls begin to work.
        s->core = app->core();
    }
    headless::notify();
    return app;
}

}
