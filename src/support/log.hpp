// The logging service: records go to standard output and to a per-application log file.
// A record reads "[date][time][target][LEVEL] message".
#pragma once

#include <fmt/format.h>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace support::log {

enum class Level { Error, Warn, Info, Debug };

std::string_view level_name(Level level);

// The file limit: past it the file is moved aside to "<name>.1" and a new one begins.
inline constexpr size_t FILE_LIMIT = 40'000;

struct Settings {
    bool to_stdout { true };
    std::string file_path;  // empty: no file
    Level max_level { Level::Info };
};

// Replaces the settings of the process-wide logger (the shell does this once at start-up).
void configure(Settings settings);

// The default log file: ${XDG_STATE_HOME:-$HOME/.local/state}/<identifier>/<name>.log on Linux;
// macOS would use ~/Library/Logs/<identifier>/<name>.log.
std::string default_file_path(std::string_view identifier, std::string_view name);

bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

// From this call on only `owner` writes records; those of other threads are dropped. The
// process is about to end (exit, or exec into a new program), which stops the other threads
// wherever they are: a record being written would reach the file cut short, and the next
// program would append after the broken line. Held by exit() itself; an empty id lifts the hold
// (an exec that failed).
void hold_for(std::thread::id owner);

// Formats one record line without its line feed.
std::string format_record(Level level, std::string_view target, std::string_view message);

// A sink for tests: every record written while it lives is kept in `records`.
struct Record {
    Level level;
    std::string target;
    std::string message;
};
class Capture {
public:
    Capture();
    ~Capture();
    Capture(Capture const&) = delete;
    Capture& operator=(Capture const&) = delete;
    std::vector<Record> records() const;
    // Records of one level whose message equals text exactly.
    size_t count(Level level, std::string_view text) const;
    bool contains(Level level, std::string_view target, std::string_view text) const;
    void clear();

private:
    friend void write(Level, std::string_view, std::string_view);
    mutable std::mutex m_mutex;
    std::vector<Record> m_records;
};

}

// Module loggers: each module defines LOG_TARGET before using these.
#define QLOG(level, target, ...) ::support::log::write(level, target, ::fmt::format(__VA_ARGS__))
