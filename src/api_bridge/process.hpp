// Child processes without a shell: each POSIX call wrapped once, its failure turned into the
// system's text right there.
//
// Every descriptor made here is close-on-exec, and a child closes everything above its three
// standard descriptors before exec, so no launcher handle (log file, sockets, the stdin pipe's
// write end) leaks into the engine. The child starts with default signal dispositions and an
// empty signal mask whatever the launcher's threads had set.
#pragma once

#include "support/fd.hpp"
#include "support/result.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace api_bridge::process {

struct Pipe {
    support::Fd read;
    support::Fd write;
};

// A pipe whose two ends are close-on-exec and never one of the standard descriptors 0 to 2.
Result<Pipe> make_pipe();

// Opens a file close-on-exec, never as descriptor 0 to 2.
Result<support::Fd> open_file(std::filesystem::path const& path, int flags, mode_t mode = 0);

// A second close-on-exec descriptor on the same open file (shared offset and flags).
Result<support::Fd> duplicate(support::Fd const& fd);

// How a child ended, as waitpid reported it.
struct ExitStatus {
    int raw { 0 };

    bool exited() const;
    int code() const;      // when exited()
    bool signaled() const;
    int signal() const;    // when signaled()
    // "exit status: 3", "signal: 9 (SIGKILL)".
    std::string text() const;
};

// The system's short name of a signal ("SIGKILL"), or "" when it has none.
std::string signal_name(int sig);

// What to run. Standard descriptors: -1 means "/dev/null" for input, inherited for output.
struct Command {
    std::string program;  // a path; a bare name is looked up by resolve_program() first
    std::vector<std::string> args;  // after argv[0], which is the program text
    std::optional<std::filesystem::path> cwd;
    std::vector<std::string> env;  // "NAME=value" entries, the child's whole environment
    int stdin_fd { -1 };
    int stdout_fd { -1 };
    int stderr_fd { -1 };
};

// The launcher's own environment as "NAME=value" entries.
std::vector<std::string> current_environment();

// Looks a bare program name up in a PATH value the way execvp does, except that empty entries
// (which would mean the working folder) are skipped. A name with a slash is returned as is.
// Fails with the system's text: ENOENT when nothing is found, EACCES when only files without
// execute permission are.
Result<std::string> resolve_program(std::string const& program, std::string_view path_value);

class Child;

// Lets a thread block until one child has ended without reaping it, so that the child's owner
// still collects its status. Made while the child is held unreaped, it can never follow another
// process that later takes the same pid.
class ExitWatch {
public:
    // Returns once the child has ended (at once when it already has), or when it cannot be
    // watched any more.
    void wait() const;

private:
    friend class Child;
    pid_t m_pid { -1 };
    support::Fd m_fd;  // a descriptor that refers to the process itself, where the system has one
};

// A started child that this launcher owns. It is reaped exactly once; its status is kept, so
// after reaping its pid (which the system may reuse) is never signalled again.
class Child {
public:
    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;
    // A child still running when its handle goes away is killed and reaped, so it can never
    // outlive the launcher's knowledge of it or stay behind as a zombie.
    ~Child();

    pid_t pid() const { return m_pid; }
    bool valid() const { return m_pid > 0; }

    // The write end of the child's standard-input pipe, kept open until close_stdin().
    void keep_stdin(support::Fd fd) { m_stdin = std::move(fd); }
    void close_stdin() { m_stdin.reset(); }

    // Asks without waiting whether the child has ended. Value: the status once it has ended
    // (reaped on the first such answer and remembered), none while it runs. Error: the exit
    // state cannot be read; the child is then treated as gone for signalling purposes.
    Result<std::optional<ExitStatus>> try_wait();

    // True once the child is known to be gone (reaped here, or reaped by someone else).
    bool finished() const { return m_status.has_value() || m_lost; }
    std::optional<ExitStatus> status() const { return m_status; }

    // A watch on this child's end. Only while it has not been reaped; error: the system's text.
    Result<ExitWatch> watch_exit() const;

    // Sends a signal unless the child has been reaped. Error: the system's text.
    Result<void> signal(int sig);

    // Blocks until the child ends and reaps it.
    void wait();

    // SIGKILL (unless already reaped) and wait.
    void kill_and_wait();

private:
    friend Result<Child> spawn(Command const& command);
    explicit Child(pid_t pid);
    void record(int raw);
    // Only the process that started the child may signal or reap it: a forked copy of the
    // launcher that runs destructors must not kill the real launcher's engine.
    bool owned_here() const;

    pid_t m_pid { -1 };
    pid_t m_owner { -1 };
    support::Fd m_stdin;
    std::optional<ExitStatus> m_status;
    bool m_lost { false };
};

// Starts the command: no shell, default signal dispositions, empty signal mask, only the
// three standard descriptors inherited. Error: the system's text (for example when the
// program cannot be executed).
Result<Child> spawn(Command const& command);

struct Captured {
    std::string out;
    std::optional<ExitStatus> status;  // none when the child had to be killed at the limit
};

// Runs a command with empty standard input, collecting standard output (at most max_out
// bytes; the rest is read and dropped) and draining standard error, until it ends. A child
// still running at the time limit is killed and reaped, and what it printed is returned.
Result<Captured> run_capture(Command command, size_t max_out, std::chrono::milliseconds limit);

}
