/*
 * Process-wide logger: a never-freed State holds the settings, the live test captures and an
 * optional holder thread behind one mutex, which write keeps for the whole record. write hands
 * each record to every Capture whatever its level, then, within max_level, formats it once for
 * standard output and the log file. hold_for restricts writing to one thread; each Capture
 * registers in its constructor and unregisters in its destructor.
 */
#include "support/log.hpp"

#include "support/fd.hpp"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <pwd.h>
#include <thread>
#include <unistd.h>

namespace support::log {

namespace {

struct State {
    std::mutex mutex;
    Settings settings;
    std::vector<Capture*> captures;
    // A default-constructed id means no hold, so every thread may write.
    std::thread::id holder;  // set: only this thread writes (see hold_for)
};

// Never destroyed: detached threads (a boot still running at quit) may log while the process
// exits, after function-local statics would already be gone.
State& state()
{
    static State* s = [] {
        auto* created = new State;
        // exit() ends the other threads wherever they are, a write() into the file included.
        std::atexit([] { hold_for(std::this_thread::get_id()); });
        return created;
    }();
    return *s;
}

std::string home_dir()
{
    if (char const* home = std::getenv("HOME"); home && *home)
        return home;
    if (passwd const* pw = getpwuid(getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return {};
}

// Appends to the file, moving it aside first when this record would pass the limit.
void append_to_file(std::string const& path, std::string const& line)
{
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    // A file that cannot be sized, such as one not yet created, is appended to without rotation.
    // At 39,990 bytes a 20-byte record passes FILE_LIMIT, so the file becomes "<path>.1",
    // replacing any earlier one, and the record starts a new file.
    if (!ec && size + line.size() > FILE_LIMIT)
        std::filesystem::rename(path, path + ".1", ec);
    // One write() per record, not stdio: exit() flushes every open stream, so a record that a
    // detached thread was halfway through buffering would reach the file cut short.
    Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    // Open and write failures are ignored; logging reports no errors of its own.
    if (fd)
        (void)write_all(fd.get(), line);
}

}

std::string_view level_name(Level level)
{
    switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    }
    return "INFO";
}

void configure(Settings settings)
{
    // The folder is created before the lock is taken and its errors are ignored; a failure shows
    // later only as a missing file.
    if (!settings.file_path.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(settings.file_path).parent_path(), ec);
    }
    std::lock_guard lock(state().mutex);
    state().settings = std::move(settings);
}

std::string default_file_path(std::string_view identifier, std::string_view name)
{
    // macOS: $HOME/Library/Logs/<identifier>/<name>.log
    std::string base;
    // Only an absolute XDG_STATE_HOME counts; an empty or relative one falls back to the home
    // folder.
    if (char const* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/')
        base = xdg;
    else
        base = home_dir() + "/.local/state";
    return base + "/" + std::string(identifier) + "/" + std::string(name) + ".log";
}

bool enabled(Level level)
{
    std::lock_guard lock(state().mutex);
    // Levels run from Error to Debug, so a level at or below max_level is on; any live Capture
    // turns every level on so tests see Debug records too.
    return level <= state().settings.max_level || !state().captures.empty();
}

std::string format_record(Level level, std::string_view target, std::string_view message)
{
    std::time_t now = std::time(nullptr);
    std::tm tm {};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &tm);
    std::string line = stamp;
    line += '[';
    line += target;
    line += "][";
    line += level_name(level);
    line += "] ";
    line += message;
    return line;
}

void hold_for(std::thread::id owner)
{
    std::lock_guard lock(state().mutex);
    state().holder = owner;
}

void write(Level level, std::string_view target, std::string_view message)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // While a hold is set, a record from any other thread is dropped before captures or outputs
    // see it.
    if (s.holder != std::thread::id() && s.holder != std::this_thread::get_id())
        return;
    for (Capture* c : s.captures) {
        std::lock_guard clock(c->m_mutex);
        c->m_records.push_back({ level, std::string(target), std::string(message) });
    }
    if (level > s.settings.max_level)
        return;
    std::string line = format_record(level, target, message);
    line += '\n';
    if (s.settings.to_stdout) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        // Flushed at once so the whole record reaches standard output before the lock is released.
        std::fflush(stdout);
    }
    if (!s.settings.file_path.empty())
        append_to_file(s.settings.file_path, line);
}

Capture::Capture()
{
    std::lock_guard lock(state().mutex);
    // Registration happens under the logger mutex, so write never walks the list while a capture
    // is added or removed.
    state().captures.push_back(this);
}

Capture::~Capture()
{
    std::lock_guard lock(state().mutex);
    std::erase(state().captures, this);
}

std::vector<Record> Capture::records() const
{
    std::lock_guard lock(m_mutex);
    return m_records;
}

size_t Capture::count(Level level, std::string_view text) const
{
    std::lock_guard lock(m_mutex);
    return std::ranges::count_if(m_records, [&](Record const& r) { return r.level == level && r.message == text; });
}

bool Capture::contains(Level level, std::string_view target, std::string_view text) const
{
    std::lock_guard lock(m_mutex);
    return std::ranges::any_of(m_records, [&](Record const& r) {
        return r.level == level && r.target == target && r.message == text;
    });
}

void Capture::clear()
{
    std::lock_guard lock(m_mutex);
    m_records.clear();
}

}
