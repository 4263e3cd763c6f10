// The main window's remembered size and position: "window.json", the debounced save after moves
// and resizes, and putting a restored window back inside a screen.
#include "windows/windows.hpp"

#include "identity/identity.hpp"
#include "support/log.hpp"
#include "support/json_record.hpp"
#include "support/state_file.hpp"
#include "support/threads.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace windows {

std::atomic<uint64_t> SAVE_GEN { 0 };
std::atomic<bool> RESTORING { false };

using support::log::Level;

namespace {

// Kept for the life of the process (never destroyed), since detached save threads may still
// read them while the process exits.
struct Hooks {
    support::PauseHook pause;
    std::atomic<int> pending { 0 };
    std::atomic<uint64_t> writes { 0 };
};
Hooks& hooks()
{
    static Hooks* h = new Hooks;
    return *h;
}

constexpr support::json_record::Field GEOMETRY_FIELDS[] = {
    { "width", support::json_record::Type::Number },
    { "height", support::json_record::Type::Number },
    { "x", support::json_record::Type::Number },
    { "y", support::json_record::Type::Number },
};
constexpr support::json_record::Record GEOMETRY_RECORD { "WindowGeometry", GEOMETRY_FIELDS, 4 };

bool finite(WindowGeometry const& g)
{
    return std::isfinite(g.width) && std::isfinite(g.height) && std::isfinite(g.x) && std::isfinite(g.y);
}

Result<void> write_geometry(WindowGeometry const& geometry)
{
    auto dir = identity::app_data_dir();
    if (!dir)
        return fail(dir.error());
    auto path = *dir / GEOMETRY_FILE;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
        return fail("create data dir: " + support::os_error(ec));
    // Atomic replacement: a crash or a full disk mid-write leaves the previous geometry.
    if (auto written = support::write_file_atomic(path, geometry_text(geometry)); !written)
        return written;
    hooks().writes.fetch_add(1);
    return {};
}

}

// ---- the file

Result<WindowGeometry> read_geometry_text(std::string_view text)
{
    auto values = support::json_record::read(text, GEOMETRY_RECORD);
    if (!values)
        return fail(values.error());
    auto const& v = *values;
    return WindowGeometry { v[0].get<double>(), v[1].get<double>(), v[2].get<double>(), v[3].get<double>() };
}

std::string number_text(double value)
{
    std::string text = fmt::format("{}", value);
    // The exponent as short as it goes: 1e21, not 1e+21; 1e-7, not 1e-07.
    if (size_t e = text.find('e'); e != std::string::npos) {
        size_t digits = e + 1;
        if (text[digits] == '+')
            text.erase(digits, 1);
        else if (text[digits] == '-')
            ++digits;
        while (digits + 1 < text.size() && text[digits] == '0')
            text.erase(digits, 1);
    }
    // Whole numbers keep a fraction so the file reads as floating point: 1280.0, not 1280.
    if (text.find_first_of(".eEn") == std::string::npos)
        text += ".0";
    return text;
}

std::string geometry_text(WindowGeometry const& g)
{
    return fmt::format("{{\n  \"width\": {},\n  \"height\": {},\n  \"x\": {},\n  \"y\": {}\n}}\n", number_text(g.width),
        number_text(g.height), number_text(g.x), number_text(g.y));
}

// ---- live and saved geometry

std::optional<WindowGeometry> read_geometry(shell::Window const& window)
{
    auto scale = window.scale_factor();
    if (!scale || !(*scale > 0))
        return std::nullopt;
    auto size = window.inner_size();
    if (!size)
        return std::nullopt;
    double width = size->width / *scale;
    double height = size->height / *scale;
    if (!(width >= USABLE_SIZE.width) || !(height >= USABLE_SIZE.height))
        return std::nullopt;
    auto position = window.outer_position();
    if (!position)
        return std::nullopt;
    WindowGeometry geometry { width, height, position->x / *scale, position->y / *scale };
    // A vanishingly small scale factor would give infinities, which JSON cannot hold.
    if (!finite(geometry))
        return std::nullopt;
    return geometry;
}

std::optional<WindowGeometry> load_window_geometry()
{
    auto dir = identity::app_data_dir();
    if (!dir)
        return std::nullopt;
    auto text = support::read_file(*dir / GEOMETRY_FILE);
    if (!text)
        return std::nullopt;
    auto geometry = read_geometry_text(*text);
    if (!geometry || !finite(*geometry))
        return std::nullopt;
    geometry->width = std::max(geometry->width, MIN_SIZE.width);
    geometry->height = std::max(geometry->height, MIN_SIZE.height);
    return *geometry;
}

void save_main_window_geometry(shell::App const& app)
{
    // First of all, so that a direct save supersedes every scheduled save still waiting.
    SAVE_GEN.fetch_add(1);
    if (RESTORING.load())
        return;
    auto window = app.find_window(MAIN_WINDOW_LABEL);
    if (!window)
        return;
    auto geometry = read_geometry(*window);
    if (!geometry)
        return;
    if (auto written = write_geometry(*geometry); !written)
        QLOG(Level::Warn, LOG_TARGET, "failed to save window geometry: {}", written.error());
}

void schedule_save_main_window_geometry(shell::App app)
{
    if (RESTORING.load())
        return;
    uint64_t generation = SAVE_GEN.fetch_add(1) + 1;
    hooks().pending.fetch_add(1);
    support::spawn_detached([app = std::move(app), generation, pause = hooks().pause.for_new_thread()] {
        pause(SAVE_DELAY);
        if (SAVE_GEN.load() == generation)
            save_main_window_geometry(app);
        hooks().pending.fetch_sub(1);
    });
}

// ---- restoring

shell::LogicalPosition clamp_to_screens(WindowGeometry const& geometry, std::span<shell::Screen const> screens)
{
    double x = geometry.x;
    double y = geometry.y;
    double const w = geometry.width;
    double const h = geometry.height;

    struct Area {
        double left, top, width, height;
    };
    std::optional<Area> chosen;
    double best = 0;
    for (auto const& screen : screens) {
        double scale = screen.scale_factor;
        if (!(scale > 0))
            continue;
        // Work areas are physical; each screen has its own scale, so convert per screen.
        Area area { screen.work_area.position.x / scale, screen.work_area.position.y / scale,
            screen.work_area.size.width / scale, screen.work_area.size.height / scale };
        double overlap_w = std::max(0.0, std::min(x + w, area.left + area.width) - std::max(x, area.left));
        double overlap_h = std::max(0.0, std::min(y + h, area.top + area.height) - std::max(y, area.top));
        double overlap = overlap_w * overlap_h;
        // The earliest screen wins a tie, and is kept when the window overlaps none.
        if (!chosen || overlap > best) {
            chosen = area;
            best = overlap;
        }
    }
    if (!chosen)
        return { x, y };

    // Bottom and right edges first, then top and left, so a window larger than the work area
    // ends up at its top-left corner, where the title bar can be reached.
    if (y + h > chosen->top + chosen->height)
        y = chosen->top + chosen->height - h;
    if (y < chosen->top)
        y = chosen->top;
    if (x + w > chosen->left + chosen->width)
        x = chosen->left + chosen->width - w;
    if (x < chosen->left)
        x = chosen->left;
    return { x, y };
}

void apply_saved_geometry(shell::Window const& window)
{
    auto saved = load_window_geometry();
    if (!saved)
        return;
    RESTORING.store(true);
    (void)window.set_inner_size({ saved->width, saved->height });
    shell::LogicalPosition position { saved->x, saved->y };
    if (auto screens = window.app().screens())
        position = clamp_to_screens(*saved, *screens);
    (void)window.set_outer_position(position);
    RESTORING.store(false);
}

namespace testing {

void set_sleep(support::Pause sleep)
{
    hooks().pause.set(std::move(sleep));
}

int pending_scheduled_saves()
{
    return hooks().pending.load();
}

uint64_t geometry_writes()
{
    return hooks().writes.load();
}

}

}
