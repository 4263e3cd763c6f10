// Engine bridge rules that need no engine port: reading outside bytes (lsof output, health
// replies, the server log), the engine environment, and where the Node.js runtime comes from.

#include "fixture.hpp"

#include "support/log.hpp"
#include "support/utf8.hpp"

#include <gmock/gmock.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <functional>

using namespace bridge_test;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using support::log::Level;

// ---- lsof output -----------------------------------------------------------------------------

TEST(ParseListeners, ReadsOneSignedDecimalPerLine)
{
    struct Case {
        char const* output;
        std::vector<pid_t> expected;
    };
    pid_t const own = 4242;
    Case const cases[] = {
        { "", {} },
        { "512\n733\n", { 512, 733 } },
        { " 733 \n", { 733 } },
        { "\t733\r\n", { 733 } },
        { "733", { 733 } },                       // no final line feed
        { "512\n512\n", { 512, 512 } },           // duplicates kept, in order
        { "+733\n", { 733 } },
        { "a733\n733a\n7 33\n\n   \n", {} },      // a letter, an inner blank, empty lines
        { "2147483647\n2147483648\n", { 2147483647 } },
        { "99999999999999999999\n", {} },
        { "4242\n100\n", { 100 } },               // the launcher's own id never appears
        { "+\n-\n", {} },
        { "\xff\xfe\n15\n", { 15 } },             // bytes that are not UTF-8 spoil only their line
        // Unicode white space around the digits goes too (no-break space, ideographic space)
        { "\xC2\xA0" "733\xE3\x80\x80\n\xC2\xA0\n", { 733 } },
        { "7\xC2\xA0" "33\n", {} },
    };
    for (auto const& c : cases)
        EXPECT_EQ(api_bridge::parse_listeners(c.output, own), c.expected) << "output: " << c.output;
}

// kill() reads 0 as "my process group" and -1 as "every process I may signal"; a negative id
// addresses a whole group. None of them may ever reach the signalling step.
TEST(ParseListeners, DropsIdsThatAreNotPositive)
{
    EXPECT_THAT(api_bridge::parse_listeners("0\n-1\n-0\n+0\n-733\n-2147483648\n812\n", 4242), ElementsAre(812));
}

// ---- /proc/net/tcp and tcp6 -----------------------------------------------------------------

// The kernel's own lines (x86, little-endian words): listeners on the engine port are read with
// their address, owner and inode; other ports, other states and broken lines are not.
TEST(ParseProcListeners, ReadsListenersOnTheEnginePort)
{
    std::string const v4 =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:B889 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 52166 1 0 100 0 0 10 0\n"
        "   1: 00000000:B889 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 52170 1 0 100 0 0 10 0\n"
        "   2: 0100007F:B88A 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 52167 1 0 100 0 0 10 0\n"
        "   3: 0100007F:B889 0100007F:D2F0 01 00000000:00000000 00:00000000 00000000  1000        0 52168 1 0 100 0 0 10 0\n"
        "   4: 0100007G:B889 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 52169 1 0 100 0 0 10 0\n"
        "   5: 0100007F:B889 00000000:0000 0A\n";
    auto found = api_bridge::parse_proc_listeners(v4, false);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(api_bridge::listener_address(found[0]), "127.0.0.1");
    EXPECT_EQ(found[0].uid, 1000u);
    EXPECT_EQ(found[0].inode, 52166u);
    EXPECT_EQ(api_bridge::listener_address(found[1]), "0.0.0.0");
    EXPECT_EQ(found[1].uid, 65534u);

    std::string const v6 =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000001000000:B889 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 61001 1 0 100 0 0 10 0\n"
        "   1: 00000000000000000000000000000000:B889 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 61002 1 0 100 0 0 10 0\n"
        "   2: 0000000000000000FFFF00000100007F:B889 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 61003 1 0 100 0 0 10 0\n"
        "   3: 0100007F:B889 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 61004 1 0 100 0 0 10 0\n";
    found = api_bridge::parse_proc_listeners(v6, true);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(api_bridge::listener_address(found[0]), "[::1]");
    EXPECT_EQ(found[0].uid, 65534u);
    EXPECT_EQ(found[0].inode, 61001u);
    EXPECT_EQ(api_bridge::listener_address(found[1]), "[::]");
    EXPECT_EQ(api_bridge::listener_address(found[2]), "[::ffff:127.0.0.1]");
    EXPECT_TRUE(api_bridge::parse_proc_listeners("", true).empty());
}

TEST_F(BridgeTest, PortListenersRunsTheToolAndDropsOwnAndNonPositiveIds)
{
    fs::path fake = root() / "fake-lsof";
    write_text(fake, fmt::format("#!/bin/sh\necho \"$@\" > '{}'\nprintf '0\\n-1\\n {}\\n812\\nx9\\n'\necho noise >&2\n",
                                 (root() / "args").string(), ::getpid()));
    fs::permissions(fake, fs::perms::owner_all);
    api_bridge::testing::set_lsof_path(fake.string());
    EXPECT_THAT(api_bridge::port_listeners(), ElementsAre(812));
    EXPECT_EQ(read_text(root() / "args"), "-nP -t -sTCP:LISTEN -iTCP:47241\n");
}

TEST_F(BridgeTest, PortListenersIsEmptyWhenTheToolCannotRun)
{
    api_bridge::testing::set_lsof_path((root() / "no-such-lsof").string());
    EXPECT_TRUE(api_bridge::port_listeners().empty());
}

// ---- Health reply ----------------------------------------------------------------------------

TEST(ReadHealth, ReadsTheEnvelope)
{
    struct Case {
        char const* body;
        bool readable;
        char const* app;
        std::optional<std::string> version;
    };
    Case const cases[] = {
        { R"({"data":{"app":"quenmark","bundleVersion":"1.2.3"}})", true, "quenmark", "1.2.3" },
        { R"({"data":{"app":"quenmark"}})", true, "quenmark", std::nullopt },
        { R"({"data":{"app":"quenmark","bundleVersion":null}})", true, "quenmark", std::nullopt },
        { R"({"x":1,"data":{"app":"Quenmark","bundleVersion":"2","y":[]}})", true, "Quenmark", "2" },
        { R"([{"app":"quenmark","bundleVersion":"1"}])", true, "quenmark", "1" },
        { R"({"data":["quenmark","1"]})", true, "quenmark", "1" },
        { " {\"data\":{\"app\":\"quenmark\"}} \n", true, "quenmark", std::nullopt },
        { R"({"data":{"app":"quenmark","app":"quenmark"}})", false, "", std::nullopt },
        { R"({"data":{"app":"quenmark"},"data":{"app":"quenmark"}})", false, "", std::nullopt },
        { R"({"data":{"bundleVersion":"1"}})", false, "", std::nullopt },
        { R"({"data":{"app":7}})", false, "", std::nullopt },
        { R"({"data":{"app":"quenmark","bundleVersion":1}})", false, "", std::nullopt },
        { R"({"data":null})", false, "", std::nullopt },
        { R"({})", false, "", std::nullopt },
        { R"({"data":{"app":"quenmark"}} x)", false, "", std::nullopt },
        { "", false, "", std::nullopt },
        { "ok", false, "", std::nullopt },
    };
    for (auto const& c : cases) {
        auto health = api_bridge::read_health(c.body);
        ASSERT_EQ(health.has_value(), c.readable) << c.body;
        if (!health)
            continue;
        EXPECT_EQ(health->app, c.app) << c.body;
        EXPECT_EQ(health->bundle_version, c.version) << c.body;
    }
}

// ---- Log tail --------------------------------------------------------------------------------

namespace {

// Twenty numbered lines of 10 KB each, and the last twelve of them joined as the excerpt shows them.
std::pair<std::string, std::string> twenty_long_lines()
{
    std::string log;
    std::string last_twelve;
    for (int i = 1; i <= 20; ++i) {
        std::string line = fmt::format("long {} {}", i, std::string(10'000, 'x'));
        log += line + "\n";
        if (i >= 9)
            last_twelve += (i > 9 ? "\n" : "") + line;
    }
    return { log, last_twelve };
}

}

TEST(LogTail, KeepsTheLastTwelveLines)
{
    TempDir dir;
    fs::path log = dir.path() / "server.log";
    std::string const full = fmt::format("\n\n(full log: {})", log.string());
    std::string const none = fmt::format("(no server output; see {})", log.string());
    std::string twenty;
    for (int i = 1; i <= 20; ++i)
        twenty += fmt::format("line {}\n", i);
    std::string last_twelve;
    for (int i = 9; i <= 20; ++i)
        last_twelve += fmt::format("{}line {}", i > 9 ? "\n" : "", i);
    // Lines far longer than any fixed window at the end of the file.
    auto [long_lines, long_twelve] = twenty_long_lines();
    // A two-byte character across the first 1 MiB boundary of the file.
    std::string straddling = std::string((1 << 20) - 1, 'a') + "\xC3\xA9\nend\n";

    struct Case {
        std::optional<std::string> content;  // none: no file at all
        std::string expected;
    };
    Case const cases[] = {
        { std::nullopt, none },
        { "", none },
        { " \n\t\r\n  \n", none },
        { "only line", "only line" + full },
        { "a\r\nb\r\n", "a\nb" + full },
        { "a\n\nb\n", "a\n\nb" + full },
        { "a\n\n\n", "a\n\n" + full },  // only the last line feed ends a line without starting one
        { "  padded  \n", "  padded  " + full },  // the tail itself stays untrimmed
        { "a\rb\r", "a\rb\r" + full },  // a carriage return is dropped only before a line feed
        { "\xC2\xA0\xE3\x80\x80\n\xE2\x80\xA8\n", none },  // Unicode white space only
        { "\xC2\xA0x\xC2\xA0\n", "\xC2\xA0x\xC2\xA0" + full },
        { twenty, last_twelve + full },
        { twenty.substr(0, twenty.size() - 1), last_twelve + full },  // no final line feed
        { long_lines, long_twelve + full },
        { straddling, std::string((1 << 20) - 1, 'a') + "\xC3\xA9\nend" + full },
        // A log that is not UTF-8 as a whole gives no excerpt, even when its end would read.
        { "ok\nbad \xff\xfe end\n", none },
        { "\xff\n" + twenty, none },
        { twenty + "cut \xE2\x86", none },
        { "surrogate \xED\xA0\x80\n" + twenty, none },
    };
    for (auto const& c : cases) {
        fs::remove(log);
        if (c.content)
            write_text(log, *c.content);
        std::string tail = api_bridge::log_tail(log);
        EXPECT_TRUE(tail == c.expected) << "log: " << (c.content ? c.content->substr(0, 80) : "<missing>")
                                        << "\ntail: " << tail.substr(0, 200) << "\nwanted: " << c.expected.substr(0, 200);
    }
}

// Something other than a file in the log's place (an engine can put anything there) gives no
// excerpt, and a pipe with no writer does not hold the launcher up.
TEST(LogTail, NotAFile)
{
    TempDir dir;
    fs::path fifo = dir.path() / "fifo.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(dir.path() / "folder.log");
    for (fs::path log : { fifo, dir.path() / "folder.log", fs::path("/dev/zero") })
        EXPECT_EQ(api_bridge::log_tail(log), fmt::format("(no server output; see {})", log.string()));
}

TEST(LogTail, ReadsOnlyTheEndOfAHugeLog)
{
    TempDir dir;
    fs::path log = dir.path() / "server.log";
    {
        std::ofstream out(log, std::ios::binary);
        std::string filler(100, 'x');
        for (int i = 1; i <= 400'000; ++i)
            out << "flood " << i << ' ' << filler << '\n';
    }
    std::string tail = api_bridge::log_tail(log);
    std::string expected;
    for (int i = 399'989; i <= 400'000; ++i)
        expected += fmt::format("{}flood {} {}", i > 399'989 ? "\n" : "", i, std::string(100, 'x'));
    EXPECT_EQ(tail, expected + fmt::format("\n\n(full log: {})", log.string()));
}

// A last line longer than the excerpt's limit is shown by its end, starting on a character.
TEST(LogTail, OneEndlessLineIsCutToABoundedExcerpt)
{
    TempDir dir;
    fs::path log = dir.path() / "server.log";
    std::string const footer = fmt::format("\n\n(full log: {})", log.string());
    size_t const limit = api_bridge::LOG_TAIL_MAX_BYTES;
    std::string e_acutes;
    for (size_t i = 0; i < limit / 2 + 1000; ++i)
        e_acutes += "\xC3\xA9";
    for (std::string const& line : { std::string(limit + 5'000'000, 'z'), e_acutes, "a" + e_acutes }) {
        write_text(log, line);
        std::string tail = api_bridge::log_tail(log);
        ASSERT_TRUE(tail.ends_with(footer));
        std::string_view excerpt(tail.data(), tail.size() - footer.size());
        EXPECT_LE(excerpt.size(), limit);
        EXPECT_GE(excerpt.size(), limit - 3) << line.substr(0, 10);
        EXPECT_TRUE(line.ends_with(excerpt)) << line.substr(0, 10);
        EXPECT_TRUE(support::utf8::valid(excerpt)) << line.substr(0, 10);
    }
    // Whole lines follow the cut: the excerpt begins with the first of them.
    std::string ten(10, 'w');
    struct Case {
        std::string log;
        std::string tail;
    };
    Case const cases[] = {
        { std::string(limit, 'v') + "\n" + ten + "\n" + ten + "\n", ten + "\n" + ten },
        { "first\n" + std::string(limit + 10, 'y') + "\nlast", "last" },
    };
    for (auto const& c : cases) {
        write_text(log, c.log);
        std::string tail = api_bridge::log_tail(log);
        EXPECT_TRUE(tail == c.tail + footer) << tail.substr(0, 200);
    }
}

namespace {

// Runs `check` in a forked copy of this process whose address space may grow by at most
// `headroom`; true when it returned true (an allocation past the limit ends the copy).
bool within_memory(size_t headroom, std::function<bool()> const& check)
{
    pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        size_t pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%zu", &pages) != 1)
                pages = 0;
            std::fclose(statm);
        }
        if (pages == 0)
            ::_exit(3);
        rlimit limit {};
        limit.rlim_cur = limit.rlim_max = pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) + headroom;
        if (::setrlimit(RLIMIT_AS, &limit) != 0)
            ::_exit(3);
        try {
            ::_exit(check() ? 0 : 1);
        } catch (...) {
            ::_exit(2);
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}

TEST(LogTail, HugeLogCostsLittleMemory)
{
    TempDir dir;
    fs::path log = dir.path() / "server.log";
    std::string const footer = fmt::format("\n\n(full log: {})", log.string());
    constexpr size_t huge = 200u << 20;
    constexpr size_t headroom = 48u << 20;
    auto const generated = twenty_long_lines();
    std::string const& lines = generated.first;
    std::string const& last_twelve = generated.second;

    // 200 MB of zero bytes (a hole), then the lines.
    write_text(log, "");
    fs::resize_file(log, huge);
    {
        std::ofstream out(log, std::ios::binary | std::ios::app);
        out << lines;
    }
    EXPECT_TRUE(within_memory(headroom, [&] { return api_bridge::log_tail(log) == last_twelve + footer; }));

    // The lines, then one endless line of 200 MB.
    write_text(log, lines);
    fs::resize_file(log, lines.size() + huge);
    EXPECT_TRUE(within_memory(headroom, [&] {
        std::string tail = api_bridge::log_tail(log);
        return tail == std::string(api_bridge::LOG_TAIL_MAX_BYTES, '\0') + footer;
    }));
}

// The tests shorten the wait for a healthy engine; the launcher itself waits 30 s, the number
// its time-out text gives (that text follows the deadline, as the shortened waits show).
TEST(StartDeadline, IsThirtySeconds)
{
    EXPECT_EQ(api_bridge::START_DEADLINE, std::chrono::seconds(30));
}

// ---- Engine environment ----------------------------------------------------------------------

TEST(EngineEnvironment, RemovesLaunchVariablesAndSetsTheEngineOnes)
{
    std::vector<std::string> base = { "HOME=/home/u", "__CFBundleIdentifier=co.tovek", "PORT=1",
                                      "PATH=/usr/bin:/bin", "XPC_SERVICE_NAME=x", "LANG=C.UTF-8",
                                      "__CF_USER_TEXT_ENCODING=0x1F5:0:0", "HOSTNAME=box", "NODE_ENV=dev" };
    EXPECT_THAT(api_bridge::engine_environment(base, "/data/runtime/node", "1.2.3"),
                ElementsAre("HOME=/home/u", "LANG=C.UTF-8", "PATH=/data/runtime:/usr/bin:/bin", "HOSTNAME=localhost",
                            "PORT=47241", "NODE_ENV=production", "QUENMARK_BUNDLE_VERSION=1.2.3"));
}

TEST(EngineEnvironment, PathRule)
{
    struct Case {
        std::vector<std::string> base;
        std::string program;
        std::string path;
    };
    Case const cases[] = {
        { { "PATH=/usr/bin:/bin" }, "/data/runtime/node", "PATH=/data/runtime:/usr/bin:/bin" },
        { { "PATH=/usr/bin:/bin" }, "node", "PATH=/usr/bin:/bin" },
        { {}, "node", "PATH=" },
        { {}, "/opt/q/bin/node", "PATH=/opt/q/bin:" },
        { { "PATH=/usr/bin:\xff" }, "node", "PATH=" },  // not valid Unicode counts as empty
        { { "PATH=" }, "/x/node", "PATH=/x:" },
    };
    for (auto const& c : cases) {
        auto env = api_bridge::engine_environment(c.base, c.program, "1");
        EXPECT_EQ(std::count_if(env.begin(), env.end(), [](auto const& e) { return e.starts_with("PATH="); }), 1);
        EXPECT_EQ(env.at(env.size() - 5), c.path) << c.program;
    }
}

// ---- Child processes -------------------------------------------------------------------------

TEST(Process, ExitStatusText)
{
    struct Case {
        char const* script;
        char const* text;
    };
    Case const cases[] = {
        { "exit 0", "exit status: 0" },
        { "exit 3", "exit status: 3" },
        { "kill -KILL $$", "signal: 9 (SIGKILL)" },
        { "kill -TERM $$", "signal: 15 (SIGTERM)" },
    };
    for (auto const& c : cases) {
        api_bridge::process::Command command;
        command.program = "/bin/sh";
        command.args = { "-c", c.script };
        auto run = api_bridge::process::run_capture(command, 1024, std::chrono::seconds(30));
        ASSERT_TRUE(run) << run.error();
        ASSERT_TRUE(run->status);
        EXPECT_EQ(run->status->text(), c.text);
    }
    EXPECT_TRUE(no_children_left());
}

TEST(Process, CaptureStopsAChildThatOutlivesItsLimit)
{
    api_bridge::process::Command command;
    command.program = "/bin/sh";
    command.args = { "-c", "echo started; exec sleep 60" };
    auto run = api_bridge::process::run_capture(command, 1024, std::chrono::milliseconds(200));
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->out, "started\n");
    EXPECT_FALSE(run->status);
    EXPECT_TRUE(no_children_left());
}

TEST(Process, DroppedHandleKillsAndReapsItsChild)
{
    {
        api_bridge::process::Command command;
        command.program = "/bin/sleep";
        command.args = { "60" };
        auto child = api_bridge::process::spawn(command);
        ASSERT_TRUE(child) << child.error();
        auto status = child->try_wait();
        ASSERT_TRUE(status);
        EXPECT_FALSE(*status) << "still running";
    }
    EXPECT_TRUE(no_children_left());
}

TEST(Process, ReapedChildIsNeverSignalledAgain)
{
    api_bridge::process::Command command;
    command.program = "/bin/true";
    auto child = api_bridge::process::spawn(command);
    ASSERT_TRUE(child) << child.error();
    child->wait();
    ASSERT_TRUE(child->status());
    EXPECT_EQ(child->status()->text(), "exit status: 0");
    // Its pid may belong to someone else by now.
    EXPECT_FALSE(child->signal(SIGKILL));
    child->kill_and_wait();
    EXPECT_EQ(child->try_wait().value()->text(), "exit status: 0");
}

TEST(Process, ResolveProgramSkipsEmptyEntriesAndReportsTheSystemError)
{
    TempDir dir;
    fs::path plain = dir.path() / "plain";
    fs::path exec = dir.path() / "exec";
    fs::create_directories(plain);
    fs::create_directories(exec);
    write_text(plain / "tool", "not executable");
    write_text(exec / "tool", "#!/bin/sh\n");
    fs::permissions(exec / "tool", fs::perms::owner_all);
    std::string both = plain.string() + ":" + exec.string();
    EXPECT_EQ(api_bridge::process::resolve_program("tool", both), (exec / "tool").string());
    EXPECT_EQ(api_bridge::process::resolve_program("tool", plain.string()).error(), "Permission denied");
    EXPECT_EQ(api_bridge::process::resolve_program("tool", "").error(), "No such file or directory");
    EXPECT_EQ(api_bridge::process::resolve_program("/abs/tool", "").value(), "/abs/tool");
    // An empty entry would mean the working folder; it is never searched.
    fs::path cwd = fs::current_path();
    fs::current_path(exec);
    EXPECT_FALSE(api_bridge::process::resolve_program("tool", ":").has_value());
    fs::current_path(cwd);
}

// ---- Node.js runtime location ----------------------------------------------------------------

TEST(InsideAppBundle, NeedsMacOsInContentsInDotApp)
{
    struct Case {
        char const* program;
        bool inside;
    };
    Case const cases[] = {
        { "/Applications/Quenmark.app/Contents/MacOS/node", true },
        { "/x/.app/Contents/MacOS/node", true },
        { "/x/app/Contents/MacOS/node", false },
        { "/x/Quenmark.APP/Contents/MacOS/node", false },
        { "/x/Quenmark.app/contents/MacOS/node", false },
        { "/x/Quenmark.app/Contents/macos/node", false },
        { "/x/Quenmark.app/Contents/Resources/node", false },
        { "/opt/quenmark/bin/node", false },
        { "/Contents/MacOS/node", false },
        { "/MacOS/node", false },
        { "node", false },
        { "/x/Qu\xff.app/Contents/MacOS/node", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(api_bridge::inside_app_bundle(c.program), c.inside) << c.program;
}

class RuntimeLocation : public BridgeTest {
protected:
    // A launcher executable at `exe` with a fake shipped runtime beside it.
    fs::path ship(fs::path const& exe, std::string const& content)
    {
        fs::create_directories(exe.parent_path());
        fs::path node = exe.parent_path() / "node";
        write_text(node, content);
        fs::permissions(node, fs::perms::owner_read | fs::perms::owner_write);
        api_bridge::testing::set_current_exe(exe);
        return node;
    }
    fs::path copy() const { return data_dir() / "runtime" / "node"; }
    fs::path partial() const { return data_dir() / "runtime" / "node.partial"; }
    size_t copy_notes(support::log::Capture const& log) const
    {
        return log.count(Level::Info, "copied bundled Node out of the app bundle \u2192 " + copy().string());
    }
};

TEST_F(RuntimeLocation, LinuxInstallLayoutRunsTheShippedRuntimeInPlace)
{
    fs::path node = ship(root() / "usr/lib/quenmark/bin/Quenmark", "node binary");
    EXPECT_EQ(api_bridge::node_for_spawn().value(), node.string());
    EXPECT_FALSE(fs::exists(data_dir())) << "the data folder is not touched outside a bundle";
}

TEST_F(RuntimeLocation, ShippedRuntimeMayBeALink)
{
    fs::path bin = root() / "opt/bin";
    fs::create_directories(bin);
    write_text(root() / "real-node", "node");
    fs::create_symlink(root() / "real-node", bin / "node");
    api_bridge::testing::set_current_exe(bin / "Quenmark");
    EXPECT_EQ(api_bridge::node_for_spawn().value(), (bin / "node").string());
}

TEST_F(RuntimeLocation, NoShippedRuntimeFallsBackToPathEveryTime)
{
    char const* warning = "bundled Node.js runtime not found; falling back to `node` on PATH";
    fs::create_directories(root() / "empty/bin");
    fs::create_directories(root() / "dir/bin/node");  // a folder named node is no runtime
    fs::create_symlink(root() / "nowhere", root() / "dangling-node");
    for (fs::path exe : { root() / "empty/bin/Quenmark", root() / "dir/bin/Quenmark", fs::path("Quenmark") }) {
        support::log::Capture log;
        api_bridge::testing::set_current_exe(exe);
        EXPECT_EQ(api_bridge::node_for_spawn().value(), "node");
        EXPECT_EQ(api_bridge::node_for_spawn().value(), "node");
        EXPECT_EQ(log.count(Level::Warn, warning), 2u) << exe;
    }
}

TEST_F(RuntimeLocation, AppBundleCopiesOnceIntoTheDataFolder)
{
    fs::path app = root() / "Applications/Quenmark.app/Contents/MacOS/Quenmark";
    fs::path shipped = ship(app, "node build 1");
    {
        support::log::Capture log;
        EXPECT_EQ(api_bridge::node_for_spawn().value(), copy().string());
        EXPECT_EQ(copy_notes(log), 1u);
    }
    EXPECT_EQ(read_text(copy()), "node build 1");
    EXPECT_EQ(fs::status(copy()).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_FALSE(fs::exists(partial()));
    {
        support::log::Capture log;
        EXPECT_EQ(api_bridge::node_for_spawn().value(), copy().string());
        EXPECT_TRUE(log.records().empty()) << "a second start neither copies nor logs";
    }
    // Same size, other content: the size decides, so it is not copied again.
    write_text(shipped, "node build 2");
    EXPECT_EQ(api_bridge::node_for_spawn().value(), copy().string());
    EXPECT_EQ(read_text(copy()), "node build 1");
    // Another size: copied again, over the old copy, with a stale staging file in the way.
    write_text(shipped, "node build 3, larger");
    write_text(partial(), "half of an earlier copy");
    {
        support::log::Capture log;
        EXPECT_EQ(api_bridge::node_for_spawn().value(), copy().string());
        EXPECT_EQ(copy_notes(log), 1u);
    }
    EXPECT_EQ(read_text(copy()), "node build 3, larger");
    EXPECT_FALSE(fs::exists(partial()));
}

TEST_F(RuntimeLocation, AppBundleFailuresNameTheStep)
{
    ship(root() / "Q.app/Contents/MacOS/Quenmark", "node");
    write_text(data_dir() / "runtime", "a file where the folder belongs");
    EXPECT_EQ(api_bridge::node_for_spawn().error(), "create runtime dir: File exists");

    fs::remove(data_dir() / "runtime");
    fs::create_directories(partial() / "inner");  // staging name taken by a non-empty folder
    EXPECT_EQ(api_bridge::node_for_spawn().error(), "copy Node runtime: Is a directory");
    EXPECT_FALSE(fs::exists(copy()));

    fs::remove_all(partial());
    fs::create_directories(copy() / "inner");  // the target is a folder: rename cannot replace it
    auto result = api_bridge::node_for_spawn();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("install Node runtime: ")) << result.error();
    EXPECT_TRUE(fs::exists(partial())) << "the staging file stays for the next attempt";
}

// A kill -9 at any moment of the copy leaves "node" either absent, the old copy or the
// complete new one, and the next start repairs it.
TEST_F(RuntimeLocation, CopySurvivesAKillAtAnyMoment)
{
    std::string big(8 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::string old_copy = "old node";
    ship(root() / "Q.app/Contents/MacOS/Quenmark", big);
    fs::create_directories(copy().parent_path());
    for (int delay_us : { 0, 1000, 5000, 20000, 80000 }) {
        write_text(copy(), old_copy);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto result = api_bridge::node_for_spawn();
            ::_exit(result ? 0 : 1);
        }
        ::usleep(static_cast<useconds_t>(delay_us));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::string now = read_text(copy());
        EXPECT_TRUE(now == old_copy || now == big) << "torn copy of " << now.size() << " bytes after " << delay_us;
        EXPECT_EQ(api_bridge::node_for_spawn().value(), copy().string());
        EXPECT_TRUE(read_text(copy()) == big);
    }
}
