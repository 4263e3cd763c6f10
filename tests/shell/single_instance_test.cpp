// The single-instance guard with real processes: hand-over from a second launch, a stale
// socket left by a crash, release, and the bytes a second launch sends.
#include "shell_fixtures.hpp"

#include "support/log.hpp"
#include "shell/single_instance.hpp"

#include <condition_variable>
#include <sys/socket.h>
#include <sys/un.h>

using namespace shell::single_instance;
using shell_test::Child;
using shell_test::RuntimeDir;
namespace hl = shell::headless;

namespace {

// Collects hand-overs from the listener thread.
struct Inbox {
    // Held by the listener thread's callback while it appends and by wait_one while it reads, so a
    // hand-over never lands mid-read.
    std::mutex mutex;
    // Notified after each append; wait_one's predicate also sees hand-overs that arrived before it
    // started waiting.
    std::condition_variable arrived;
    // Hand-overs in arrival order. wait_one reads the front without removing it, so the size shows
    // how many arrived.
    std::vector<Handover> handovers;

    // The returned callback captures this, so the Inbox must outlive every guard that can still
    // call it. The tests declare the Inbox before the guard, so the guard is destroyed first.
    OnHandover callback()
    {
        return [this](Handover h) {
            std::lock_guard lock(mutex);
            handovers.push_back(std::move(h));
            arrived.notify_all();
        };
    }
    // Gives a copy of the first hand-over once one exists, or none after 20 seconds. Calling it
    // again returns the same first one.
    std::optional<Handover> wait_one()
    {
        std::unique_lock lock(mutex);
        if (!arrived.wait_for(lock, std::chrono::seconds(20), [&] { return !handovers.empty(); }))
            return std::nullopt;
        return handovers.front();
    }
};

// Acquires the guard for identifier and expects this process to become the running instance. It
// fails the test and returns null when acquire errors, or when its variant holds anything other
// than a Guard.
std::shared_ptr<Guard> primary(std::string_view identifier, OnHandover on_handover = {})
{
    auto acquired = acquire(identifier, own_handover(), std::move(on_handover));
    if (!acquired) {
        ADD_FAILURE() << acquired.error();
        return nullptr;
    }
    // The other alternative of the acquired variant means another instance already answered on the
    // socket.
    if (!std::holds_alternative<std::shared_ptr<Guard>>(*acquired)) {
        ADD_FAILURE() << "handed over instead of becoming the running instance";
        return nullptr;
    }
    return std::get<std::shared_ptr<Guard>>(*acquired);
}

// Leaves a socket file that nobody listens on, as a launcher killed with SIGKILL does.
void leave_stale_socket(std::filesystem::path const& path)
{
    // Binding creates the socket file. Closing without unlinking leaves the file with no listener,
    // so a later connect to that path is refused.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The size limit of sizeof sun_path minus one keeps the zero byte of the value-initialised
    // address as terminator. A longer path is cut short.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ::close(fd);
    // The file must still exist, or the tests that use this would not be testing a stale socket at
    // all.
    ASSERT_TRUE(std::filesystem::exists(path));
}

// Path of the probe program, supplied at build time.
std::string const PROBE = SHELL_INSTANCE_PROBE;

}

// A hand-over survives encode then decode unchanged, including no arguments and an empty folder.
// Anything else is refused with one of three messages.
TEST(SingleInstanceHandover, RoundTripsAndRefusesAnythingElse)
{
    // An empty argument and a non-ASCII one check that separators and raw bytes survive the round
    // trip.
    Handover h { { "/opt/Quenmark/bin/Quenmark", "--flag", "", "ünïcode arg" }, "/home/user" };
    EXPECT_EQ(decode(encode(h)).value(), h);
    EXPECT_EQ(decode(encode({ {}, "" })).value(), (Handover { {}, "" }));

    using namespace std::string_literals;
    struct Case {
        std::string bytes;
        std::string error;
    };
    // The ""s literals keep their embedded NUL bytes; a plain char literal would end at the first
    // one. Wrong or lowercase magic gives "not a hand-over", missing terminators give "truncated",
    // and a megabyte-long field gives "too long".
    std::vector<Case> cases = {
        { ""s, "not a hand-over" },
        { "QSI1"s, "not a hand-over" },
        { "QSI2\0/\0"s, "not a hand-over" },
        { "qsi1\0/\0"s, "not a hand-over" },
        { "QSI1\0"s, "hand-over is truncated" },
        { "QSI1\0/home"s, "hand-over is truncated" },
        { "QSI1\0/home\0arg"s, "hand-over is truncated" },
        { "QSI1\0"s + std::string(1 << 20, 'a') + "\0"s, "hand-over too long" },
    };
    for (auto const& c : cases) {
        auto decoded = decode(c.bytes);
        // Prints only the size, because the bytes hold NULs.
        ASSERT_FALSE(decoded) << c.bytes.size();
        EXPECT_EQ(decoded.error(), c.error);
    }
}

// The socket is <runtime folder>/<identifier>.sock. Identifiers that are empty, are dot names, or
// hold a slash or space are refused.
TEST(SingleInstancePaths, UseTheRuntimeFolderAndRefuseUnsafeIdentifiers)
{
    RuntimeDir runtime;
    EXPECT_EQ(socket_path("co.tovek.quenmark.desktop").value(), runtime.path / "co.tovek.quenmark.desktop.sock");
    for (std::string bad : { "", ".", "..", "../x", "a/b", "a b" })
        EXPECT_FALSE(socket_path(bad)) << bad;

    ::unsetenv("XDG_RUNTIME_DIR");
    // With XDG_RUNTIME_DIR unset, runtime_dir falls back to /tmp/runtime-<uid>. RuntimeDir's
    // destructor still restores the variable afterwards.
    auto fallback = runtime_dir();
    ASSERT_TRUE(fallback) << fallback.error();
    EXPECT_EQ(*fallback, std::filesystem::path(fmt::format("/tmp/runtime-{}", ::getuid())));
    struct stat st {};
    ASSERT_EQ(::lstat(fallback->c_str(), &st), 0);
    // The fallback folder must grant no group or other permission bits.
    EXPECT_EQ(st.st_mode & 077, 0u);
}

// A second launch of the probe hands over its whole argv, program path and identifier included,
// plus its working folder, and exits 0.
TEST(SingleInstance, ASecondLaunchHandsOverItsArgumentsAndFolderAndExitsZero)
{
    RuntimeDir runtime;
    Inbox inbox;
    auto guard = primary("co.example.handover", inbox.callback());
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard_path(*guard), runtime.path / "co.example.handover.sock");

    // Run in runtime.path, so that folder is the cwd the guard must receive.
    auto second = Child::spawn({ PROBE, "co.example.handover", "--open", "file with spaces" }, runtime.path);
    EXPECT_EQ(second.wait(), 0);
    auto handover = inbox.wait_one();
    ASSERT_TRUE(handover);
    EXPECT_EQ(handover->cwd, runtime.path.native());
    EXPECT_EQ(handover->args, (std::vector<std::string> { PROBE, "co.example.handover", "--open", "file with spaces" }));
}

// A raw connection sending non-hand-over bytes is closed without an answer and logged. A real
// launch afterwards is still handed over, and it is the only hand-over recorded.
TEST(SingleInstance, GarbageOnTheSocketIsIgnoredAndTheGuardKeepsServing)
{
    RuntimeDir runtime;
    Inbox inbox;
    support::log::Capture capture;
    auto guard = primary("co.example.garbage", inbox.callback());
    ASSERT_TRUE(guard);

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, guard_path(*guard).c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Eighteen bytes, the full length of the request text, sent without SIGPIPE.
    ASSERT_EQ(::send(fd, "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL), 18);
    ::shutdown(fd, SHUT_WR);
    char byte;
    // recv returning 0 means the guard closed its end without writing anything.
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // closed without an acknowledgement
    ::close(fd);

    auto second = Child::spawn({ PROBE, "co.example.garbage", "after" });
    EXPECT_EQ(second.wait(), 0);
    auto handover = inbox.wait_one();
    ASSERT_TRUE(handover);
    EXPECT_EQ(handover->args.back(), "after");
    // One hand-over only: the garbage connection produced none.
    EXPECT_EQ(inbox.handovers.size(), 1u);
    EXPECT_TRUE(capture.contains(support::log::Level::Warn, "shell::single_instance", "ignored a second launch: not a hand-over"));
}

// A socket file left with no listener is replaced by the new primary, which logs it at Info.
TEST(SingleInstance, AStaleSocketFromACrashIsReplaced)
{
    RuntimeDir runtime;
    auto path = runtime.path / "co.example.stale.sock";
    leave_stale_socket(path);
    support::log::Capture capture;
    Inbox inbox;
    auto guard = primary("co.example.stale", inbox.callback());
    ASSERT_TRUE(guard);
    EXPECT_TRUE(capture.contains(support::log::Level::Info, "shell::single_instance", "replaced the socket of an instance that is gone"));

    auto second = Child::spawn({ PROBE, "co.example.stale", "x" });
    EXPECT_EQ(second.wait(), 0);
    EXPECT_TRUE(inbox.wait_one());
}

// Six probes start at once over a stale socket. Each either prints "primary" or hands over and
// exits 0, and exactly one wins.
TEST(SingleInstance, LaunchesStartedTogetherOverAStaleSocketMakeExactlyOneInstance)
{
    RuntimeDir runtime;
    leave_stale_socket(runtime.path / "co.example.race.sock");
    std::vector<Child> launches;
    for (int i = 0; i < 6; ++i)
        launches.push_back(Child::spawn({ PROBE, "co.example.race", std::to_string(i) }));
    int primaries = 0, handed_over = 0;
    for (auto& launch : launches) {
        // A launch that hands over writes nothing to standard output and exits, so read_line
        // returns none at end of file and the else branch waits for its status.
        if (launch.read_line() == "primary") {
            ++primaries;
        } else {
            EXPECT_EQ(launch.wait(), 0);
            ++handed_over;
        }
    }
    EXPECT_EQ(primaries, 1);
    EXPECT_EQ(handed_over, 5);
}

// SIGKILL leaves the socket file behind, but the next launch still becomes primary and takes later
// launches itself.
TEST(SingleInstance, ALauncherKilledHardLeavesNothingThatBlocksTheNextOne)
{
    RuntimeDir runtime;
    auto first = Child::spawn({ PROBE, "co.example.killed" });
    ASSERT_EQ(first.read_line(), "primary");
    first.kill_hard();
    EXPECT_TRUE(std::filesystem::exists(runtime.path / "co.example.killed.sock"));

    // The next launch becomes the running instance and takes later launches itself.
    auto next = Child::spawn({ PROBE, "co.example.killed" });
    ASSERT_EQ(next.read_line(), "primary");
    auto third = Child::spawn({ PROBE, "co.example.killed", "third" }, "/");
    EXPECT_EQ(third.wait(), 0);
    // The hand-over line lists the cwd "/" and then the third launch's full argv.
    EXPECT_EQ(next.read_line(), fmt::format("handover / {} co.example.killed third", PROBE));
}

// Release deletes the socket file, and a second release does nothing. An older guard releasing
// must not delete a socket a newer guard has bound at the same path.
TEST(SingleInstance, ReleaseRemovesOnlyItsOwnSocket)
{
    RuntimeDir runtime;
    auto path = runtime.path / "co.example.release.sock";
    auto first = primary("co.example.release");
    ASSERT_TRUE(first);
    release(*first);
    EXPECT_FALSE(std::filesystem::exists(path));
    release(*first);  // twice is harmless

    // A launch that took over while an older guard still existed keeps its socket when the
    // older one lets go.
    auto older = primary("co.example.release");
    ASSERT_TRUE(older);
    // Removing the file lets the newer guard bind a fresh socket at the same path while the older
    // guard still exists.
    std::filesystem::remove(path);
    auto newer = primary("co.example.release");
    ASSERT_TRUE(newer);
    // The newer guard's file survives, and a launch still hands over to it.
    release(*older);
    EXPECT_TRUE(std::filesystem::exists(path));
    auto second = Child::spawn({ PROBE, "co.example.release" });
    EXPECT_EQ(second.wait(), 0);
}

// The guard inside the shell: the handler runs off the main thread with the application.
TEST(SingleInstanceShell, TheRunningApplicationHearsOfASecondLaunch)
{
    // hl::reset before and after keeps headless state from leaking into other tests.
    RuntimeDir runtime;
    hl::reset();
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<std::vector<std::string>> args;
    std::thread::id handler_thread;
    // The handler records the arguments and its own thread id under the mutex. The test compares
    // that thread with the loop's thread.
    auto builder = shell::Builder {}.single_instance([&](shell::App const& app, std::vector<std::string> const& a, std::string const&) {
        EXPECT_EQ(app.package_version(), "1.2.3");
        std::lock_guard lock(mutex);
        args = a;
        handler_thread = std::this_thread::get_id();
        arrived.notify_all();
    });
    {
        // Inside a block, so Running's destructor stops and joins the application before the
        // socket checks that follow.
        shell_test::Running running(std::move(builder), shell_test::context("co.example.app"));
        auto second = Child::spawn({ PROBE, "co.example.app", "again" });
        EXPECT_EQ(second.wait(), 0);
        std::unique_lock lock(mutex);
        // The predicate covers a hand-over that arrived before the wait began.
        ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(20), [&] { return args.has_value(); }));
        EXPECT_EQ(args->back(), "again");
        // The handler ran on a thread other than the one running the event loop.
        EXPECT_NE(handler_thread, running.main.get_id());
    }
    // Once the application has ended, the next launch is the running instance.
    EXPECT_FALSE(std::filesystem::exists(runtime.path / "co.example.app.sock"));
    // With the application ended and its socket gone, a new launch becomes primary.
    auto next = Child::spawn({ PROBE, "co.example.app" });
    EXPECT_EQ(next.read_line(), "primary");
    hl::reset();
}
