/*
 * Starts external programs with posix_spawn and tracks them through `Child`, which owns the pid,
 * reaps it with waitpid and caches the exit status. Descriptors opened here get close-on-exec
 * flags and are kept above 0, 1 and 2, so the spawn's dup2 actions onto the standard numbers never
 * clobber a source still needed. `spawn` resolves the program against the PATH in the command's
 * own environment, resets signal state and wires the standard descriptors. `run_capture` ties
 * pipes, spawn, polling and reaping together under one deadline, killing the child if that
 * deadline passes.
 */
#include "api_bridge/process.hpp"

#include "support/platform.hpp"
#include "support/state_file.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif
#include <unistd.h>

extern char** environ;

namespace api_bridge::process {

namespace {

// Moves a descriptor that landed on 0, 1 or 2 (possible when the launcher was started with
// a standard descriptor closed) above them, so the child's dup2 actions cannot collide.
Result<support::Fd> above_stdio(int fd)
{
    // The low descriptor is wrapped first so it is closed on every path: after a successful move
    // it goes out of scope once the copy exists, and on failure too.
    support::Fd owned(fd);
    if (fd > 2)
        return owned;
    // Returns the lowest free descriptor at or above 3, with close-on-exec set; for example fd 1
    // becomes 3 when 3 is free.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0)
        return fail(support::os_error(errno));
    return support::Fd(moved);
}

// Owns the spawn attribute and file-action objects for the length of one posix_spawn call.
struct SpawnSetup {
    posix_spawn_file_actions_t actions {};
    posix_spawnattr_t attr {};
    // These flags record which objects were initialised, so an early return after a failed init
    // never destroys an object that was never set up.
    bool actions_ready { false };
    bool attr_ready { false };
    ~SpawnSetup()
    {
        if (actions_ready)
            posix_spawn_file_actions_destroy(&actions);
        if (attr_ready)
            posix_spawnattr_destroy(&attr);
    }
};

// Makes `target` in the child refer to `fd` (or /dev/null, or the launcher's own descriptor).
int add_standard(posix_spawn_file_actions_t* actions, int fd, int target, int null_flags)
{
    // A negative fd means no descriptor was given. With null_flags at 0 or above the child gets
    // /dev/null, and with a negative value it keeps the launcher's own. `spawn` passes O_RDONLY
    // for stdin and -1 for output, so a missing stdin reads empty.
    if (fd < 0) {
        if (null_flags < 0)
            return platform::spawn_keep_open(actions, target);
        return posix_spawn_file_actions_addopen(actions, target, "/dev/null", null_flags, 0);
    }
    // A plain dup2 of a descriptor onto itself leaves its close-on-exec flag set, so this case
    // goes to the platform helper instead.
    if (fd == target)
        return platform::spawn_keep_open(actions, target);
    return posix_spawn_file_actions_adddup2(actions, fd, target);
}

// The posix_spawn functions return the error number rather than setting errno; 0 is success.
Result<void> check(int rc)
{
    if (rc != 0)
        return fail(support::os_error(rc));
    return {};
}

}

Result<Pipe> make_pipe()
{
    int fds[2];
    if (int err = platform::cloexec_pipe(fds); err != 0)
        return fail(support::os_error(err));
    // Both ends are wrapped before either error is checked, so whichever end succeeded is still
    // owned and closed when the other fails.
    auto read_end = above_stdio(fds[0]);
    auto write_end = above_stdio(fds[1]);
    if (!read_end)
        return fail(read_end.error());
    if (!write_end)
        return fail(write_end.error());
    return Pipe { std::move(*read_end), std::move(*write_end) };
}

Result<support::Fd> open_file(std::filesystem::path const& path, int flags, mode_t mode)
{
    // O_CLOEXEC is added to the caller's flags, so the file reaches a child only through an
    // explicit dup2 action.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0)
        return fail(support::os_error(errno));
    return above_stdio(fd);
}

Result<support::Fd> duplicate(support::Fd const& fd)
{
    // The copy lands at 3 or above with close-on-exec set, like above_stdio; the original stays
    // open and owned by the caller.
    int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (copy < 0)
        return fail(support::os_error(errno));
    return support::Fd(copy);
}

bool ExitStatus::exited() const { return WIFEXITED(raw); }
int ExitStatus::code() const { return WEXITSTATUS(raw); }
bool ExitStatus::signaled() const { return WIFSIGNALED(raw); }
int ExitStatus::signal() const { return WTERMSIG(raw); }

// Exited with 2 gives "exit status: 2", and killed by SIGKILL gives "signal: 9 (SIGKILL)". Stopped
// or continued statuses fall through to the last line.
std::string ExitStatus::text() const
{
    if (exited())
        return "exit status: " + std::to_string(code());
    if (signaled()) {
        std::string out = "signal: " + std::to_string(signal());
        if (auto name = signal_name(signal()); !name.empty())
            out += " (" + name + ")";
        if (WCOREDUMP(raw))
            out += " (core dumped)";
        return out;
    }
    return "unrecognised wait status: " + std::to_string(raw);
}

std::string signal_name(int sig)
{
    switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGTTIN: return "SIGTTIN";
    case SIGTTOU: return "SIGTTOU";
    case SIGURG: return "SIGURG";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGWINCH: return "SIGWINCH";
    case SIGIO: return "SIGIO";
    case SIGSYS: return "SIGSYS";
    // An unlisted signal has no name, and text() then omits the bracket.
    default: return "";
    }
}

std::vector<std::string> current_environment()
{
    std::vector<std::string> out;
    // A null environ yields an empty list.
    for (char** e = environ; e && *e; ++e)
        out.emplace_back(*e);
    return out;
}

Result<std::string> resolve_program(std::string const& program, std::string_view path_value)
{
    // A name containing '/' is returned as given, relative or absolute, without any check.
    if (program.find('/') != std::string::npos)
        return program;
    if (program.empty())
        return fail(support::os_error(ENOENT));
    // Set when a regular file is found but is not executable, so the failure is EACCES instead of
    // ENOENT.
    bool denied = false;
    while (true) {
        auto colon = path_value.find(':');
        std::string_view dir = path_value.substr(0, colon);
        // Empty PATH entries are skipped, so no directory is searched implicitly. For PATH
        // "/a::/b" the candidates are "/a/prog" and then "/b/prog"; the first executable regular
        // file wins.
        if (!dir.empty()) {
            std::string candidate = std::string(dir) + "/" + program;
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                if (::access(candidate.c_str(), X_OK) == 0)
                    return candidate;
                denied = true;
            }
        }
        if (colon == std::string_view::npos)
            break;
        path_value.remove_prefix(colon + 1);
    }
    return fail(support::os_error(denied ? EACCES : ENOENT));
}

Child::Child(pid_t pid)
    : m_pid(pid)
    , m_owner(::getpid())
{
}

// A forked copy of this object sees a different getpid, so it never kills or reaps a pid it did
// not create.
bool Child::owned_here() const { return m_owner == ::getpid(); }

Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1))
    , m_owner(std::exchange(other.m_owner, -1))
    , m_stdin(std::move(other.m_stdin))
    , m_status(std::exchange(other.m_status, std::nullopt))
    , m_lost(std::exchange(other.m_lost, false))
{
}

Child& Child::operator=(Child&& other) noexcept
{
    if (this != &other) {
        m_stdin.reset();
        // The child this object held is killed and reaped before it takes over the other one, so
        // it is not left running.
        if (valid() && !finished())
            kill_and_wait();
        m_pid = std::exchange(other.m_pid, -1);
        m_owner = std::exchange(other.m_owner, -1);
        m_stdin = std::move(other.m_stdin);
        m_status = std::exchange(other.m_status, std::nullopt);
        m_lost = std::exchange(other.m_lost, false);
    }
    return *this;
}

Child::~Child()
{
    m_stdin.reset();
    // A dropped Child that is still running in its owning process is killed and reaped, leaving no
    // zombie.
    if (valid() && !finished() && owned_here())
        kill_and_wait();
}

void Child::record(int raw) { m_status = ExitStatus { raw }; }

Result<std::optional<ExitStatus>> Child::try_wait()
{
    // waitpid can reap only once, so later calls return the cached status.
    if (m_status)
        return m_status;
    // After a lost reap the pid may belong to an unrelated process, so waitpid is not called on it
    // again.
    if (!valid() || m_lost)
        return fail(support::os_error(ECHILD));
    while (true) {
        int raw = 0;
        pid_t r = ::waitpid(m_pid, &raw, WNOHANG);
        if (r == m_pid) {
            record(raw);
            return m_status;
        }
        // 0 under WNOHANG means still running: an empty optional, not an error.
        if (r == 0)
            return std::optional<ExitStatus> {};
        if (errno == EINTR)
            continue;
        // ECHILD: someone else reaped it (or SIGCHLD is ignored). The pid is no longer ours.
        int err = errno;
        if (err == ECHILD)
            m_lost = true;
        return fail(support::os_error(err));
    }
}

Result<ExitWatch> Child::watch_exit() const
{
    if (!valid() || finished() || !owned_here())
        return fail(support::os_error(ESRCH));
    // On Linux the watch also holds a pidfd for the child; elsewhere it has only the pid.
    ExitWatch watch;
    watch.m_pid = m_pid;
#ifdef __linux__
    // By system call: glibc 2.36 declares its wrapper without C linkage.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
    if (fd < 0)
        return fail(support::os_error(errno));
    watch.m_fd = support::Fd(fd);
#endif
    return watch;
}

void ExitWatch::wait() const
{
#ifdef __linux__
    // Readable once the process has ended, whether or not it has been reaped since.
    pollfd p { m_fd.get(), POLLIN, 0 };
    // Blocks with no timeout and retries only on EINTR; any other poll error returns at once.
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) { }
#else
    // Without a descriptor for the process: wait without reaping. A reap by the owner before
    // this starts only makes it return late or at once; the owner's checks decide what it meant.
    siginfo_t info {};
    // WNOWAIT leaves the child waitable, so the owner's try_wait or wait still collects its
    // status.
    while (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) { }
#endif
}

Result<void> Child::signal(int sig)
{
    // A reaped pid may already be reused, so finished or foreign children are never signalled.
    if (!valid() || finished() || !owned_here())
        return fail(support::os_error(ESRCH));
    if (::kill(m_pid, sig) < 0)
        return fail(support::os_error(errno));
    return {};
}

void Child::wait()
{
    if (!valid() || finished())
        return;
    while (true) {
        int raw = 0;
        pid_t r = ::waitpid(m_pid, &raw, 0);
        if (r == m_pid) {
            record(raw);
            return;
        }
        if (r < 0 && errno == EINTR)
            continue;
        // Any other failure, such as ECHILD after a reap elsewhere, marks the child lost so later
        // try_wait calls report ECHILD.
        m_lost = true;
        return;
    }
}

void Child::kill_and_wait()
{
    (void)signal(SIGKILL);
    wait();
}

Result<Child> spawn(Command const& command)
{
    // PATH comes from the child's environment, not the launcher's, and the last PATH= entry wins.
    // Without one, a bare program name fails with ENOENT.
    std::string path_value;
    for (auto const& entry : command.env)
        if (entry.starts_with("PATH="))
            path_value = entry.substr(5);
    auto executable = resolve_program(command.program, path_value);
    if (!executable)
        return fail(executable.error());

    SpawnSetup setup;
    if (auto ok = check(posix_spawn_file_actions_init(&setup.actions)); !ok)
        return fail(ok.error());
    setup.actions_ready = true;
    if (auto ok = check(posix_spawnattr_init(&setup.attr)); !ok)
        return fail(ok.error());
    setup.attr_ready = true;

    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // Every signal is reset to its default action and the mask is emptied, so the child inherits
    // no ignored or blocked signals from the launcher.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | platform::spawn_closes_others();
    if (auto ok = check(posix_spawnattr_setsigdefault(&setup.attr, &all)); !ok)
        return fail(ok.error());
    if (auto ok = check(posix_spawnattr_setsigmask(&setup.attr, &none)); !ok)
        return fail(ok.error());
    if (auto ok = check(posix_spawnattr_setflags(&setup.attr, flags)); !ok)
        return fail(ok.error());

    auto* actions = &setup.actions;
    // The actions run in order. Because every source descriptor sits above 2, the dup2 onto 1
    // cannot overwrite the source meant for 2.
    if (auto ok = check(add_standard(actions, command.stdin_fd, 0, O_RDONLY)); !ok)
        return fail(ok.error());
    if (auto ok = check(add_standard(actions, command.stdout_fd, 1, -1)); !ok)
        return fail(ok.error());
    if (auto ok = check(add_standard(actions, command.stderr_fd, 2, -1)); !ok)
        return fail(ok.error());
    if (command.cwd) {
        if (auto ok = check(posix_spawn_file_actions_addchdir_np(actions, command.cwd->c_str())); !ok)
            return fail(ok.error());
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors that other libraries opened without close-on-exec must not reach the child
    // either.
    if (auto ok = check(posix_spawn_file_actions_addclosefrom_np(actions, 3)); !ok)
        return fail(ok.error());
#endif

    std::vector<char*> argv;
    // argv[0] is the name as given, while the resolved path goes to posix_spawn separately; the
    // pointers point into strings in `command`.
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (auto const& a : command.args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto const& e : command.env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn, not posix_spawnp, because resolution already happened against the child's PATH.
    int rc = posix_spawn(&pid, executable->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc != 0)
        return fail(support::os_error(rc));
    return Child(pid);
}

Result<Captured> run_capture(Command command, size_t max_out, std::chrono::milliseconds limit)
{
    using Clock = std::chrono::steady_clock;
    auto out_pipe = make_pipe();
    if (!out_pipe)
        return fail(out_pipe.error());
    auto err_pipe = make_pipe();
    if (!err_pipe)
        return fail(err_pipe.error());
    // -1 makes add_standard open /dev/null for stdin.
    command.stdin_fd = -1;
    command.stdout_fd = out_pipe->write.get();
    command.stderr_fd = err_pipe->write.get();
    auto child = spawn(command);
    // The parent closes its write ends right after spawning. Otherwise the pipes would never reach
    // end-of-file and the read loop would run until the deadline.
    out_pipe->write.reset();
    err_pipe->write.reset();
    if (!child)
        return fail(child.error());

    Captured captured;
    auto deadline = Clock::now() + limit;
    // stderr is drained but discarded, so the child cannot block on a full stderr pipe.
    pollfd fds[2] = { { out_pipe->read.get(), POLLIN, 0 }, { err_pipe->read.get(), POLLIN, 0 } };
    bool timed_out = false;
    char buf[8192];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        // The duration cast truncates, so 1 ms is added to keep poll from waking just before the
        // deadline and spinning.
        int n = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            timed_out = true;  // cannot watch the pipes any more: end the child rather than hang
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            auto got = support::read_some(fds[i].fd, buf);
            // A read error or end-of-file stops watching that pipe: poll ignores entries whose fd
            // is negative.
            if (!got || *got == 0) {
                fds[i].fd = -1;
                continue;
            }
            // Output past max_out is read and thrown away so the child keeps running. With 100
            // bytes of room left and 8192 read, only 100 are kept.
            if (i == 0 && captured.out.size() < max_out)
                captured.out.append(buf, std::min(*got, max_out - captured.out.size()));
        }
    }
    // Both pipes closed: the child is ending. Still bounded, in case it closed them and lingers.
    while (!timed_out) {
        auto status = child->try_wait();
        if (!status)
            return captured;  // reaped elsewhere: no status to report
        if (*status) {
            captured.status = *status;
            return captured;
        }
        if (Clock::now() >= deadline)
            break;
        ::usleep(2000);
    }
    // Reached on a timeout or when the child outlives the deadline: it is killed and reaped, and
    // status stays unset.
    child->kill_and_wait();
    return captured;
}

}
