// End-to-end: the real launcher program on a private X server, with a private HOME, its install
// layout and a local distribution server, checked from outside: its window, its files, its
// engine's reports, its exit codes and the processes it leaves (none).
#include "common/dist_server.hpp"
#include "common/environment.hpp"
#include "common/signing.hpp"
#include "common/stranger.hpp"
#include "x11_display.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <zip.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_x11::wait_until;

constexpr char TITLE[] = "Quenmark";
constexpr char IDENTIFIER[] = "co.tovek.quenmark.desktop";

struct TempDir {
    fs::path path;
    TempDir()
    {
        static std::atomic<int> counter { 0 };
        path = fs::temp_directory_path() / ("quenmark-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::string slurp(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A zip archive holding the files, as an engine archive holds them (server.js at the top).
std::string make_zip(fs::path const& dir, std::vector<std::pair<std::string, std::string>> const& files)
{
    auto path = dir / "archive.zip";
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        throw std::runtime_error("zip_open failed");
    for (auto const& [name, data] : files) {
        zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
        if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
            zip_source_free(source);
            zip_discard(archive);
            throw std::runtime_error("zip_file_add failed");
        }
    }
    if (zip_close(archive) != 0)
        throw std::runtime_error("zip_close failed");
    std::string bytes = slurp(path);
    fs::remove(path);
    return bytes;
}

bool process_gone(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';  // a zombie has ended
}

bool port_listening(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// One run of the program, in a process group of its own (its engine server joins it), with
// standard output and error in a log file. Whatever happens to the test, the group is killed.
class Launcher {
public:
    Launcher(fs::path const& program, std::map<std::string, std::optional<std::string>> const& changes, fs::path log)
        : m_log(std::move(log))
    {
        std::vector<std::string> entries = test_env::environment(changes);
        std::vector<char*> envp;
        for (auto& entry : entries)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string path = program.native();
        int out = ::open(m_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setpgid(0, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            char* argv[] = { path.data(), nullptr };
            ::execve(path.c_str(), argv, envp.data());
            ::_exit(127);
        }
        ::setpgid(m_pid, m_pid);
        ::close(out);
    }
    ~Launcher()
    {
        if (m_pid > 0) {
            ::kill(-m_pid, SIGKILL);
            if (!m_status)
                ::waitpid(m_pid, nullptr, 0);
        }
    }
    Launcher(Launcher const&) = delete;
    Launcher& operator=(Launcher const&) = delete;

    pid_t pid() const { return m_pid; }
    // The exit code once the program has ended (-signal when a signal ended it).
    std::optional<int> wait_exit(double seconds)
    {
        wait_until([&] { return poll(); }, seconds);
        return m_status;
    }
    bool running() { return !poll(); }
    std::string log() const { return slurp(m_log); }

private:
    bool poll()
    {
        if (m_status)
            return true;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) != m_pid)
            return false;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return true;
    }

    pid_t m_pid { -1 };
    fs::path m_log;
    std::optional<int> m_status;
};

// One X server for the whole program.
test_x11::PrivateDisplay* DISPLAY_SERVER = nullptr;
class DisplayEnvironment : public ::testing::Environment {
public:
    void SetUp() override { DISPLAY_SERVER = new test_x11::PrivateDisplay(); }
    void TearDown() override
    {
        delete DISPLAY_SERVER;
        DISPLAY_SERVER = nullptr;
    }
};
auto* const ENVIRONMENT = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

fs::path screenshot_dir()
{
    fs::path dir = std::getenv("QUENMARK_SCREENSHOT_DIR") ? fs::path(std::getenv("QUENMARK_SCREENSHOT_DIR"))
                                                           : fs::path(QUENMARK_BINARY_DIR) / "tests" / "e2e" / "screenshots";
    fs::create_directories(dir);
    return dir;
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        home = tmp.path / "home";
        run_dir = tmp.path / "run";
        reports_file = tmp.path / "reports.jsonl";
        fs::create_directories(home);
        fs::create_directories(run_dir);
        fs::permissions(run_dir, fs::perms::owner_all);
        data_dir = home / ".local" / "share" / IDENTIFIER;
        // ctest keeps the tests that use the engine port apart; a program outside the test run
        // may still hold it for a moment.
        ASSERT_TRUE(wait_until([] { return !port_listening(47241); }, 120)) << "something else holds the engine port";
    }

    void TearDown() override
    {
        if (HasFailure()) {
            for (auto const& log : logs)
                std::fprintf(stderr, "---- %s\n%s\n", log.filename().c_str(), slurp(log).c_str());
            std::fprintf(stderr, "---- reports\n%s\n", slurp(reports_file).c_str());
        }
    }

    // The install layout around a launcher program: bin/Quenmark, bin/node, and the engine at
    // `seed_dir` packed as the seed bundle of `seed_version`.
    fs::path make_layout(fs::path const& launcher, fs::path const& seed_dir, std::string const& seed_version)
    {
        auto prefix = tmp.path / "install";
        fs::create_directories(prefix / "bin");
        fs::copy_file(launcher, prefix / "bin" / "Quenmark", fs::copy_options::overwrite_existing);
        fs::create_symlink(fs::canonical(NODE_PROGRAM), prefix / "bin" / "node");
        auto seed = prefix / "resources" / "seed-bundle";
        fs::create_directories(seed);
        std::ofstream(seed / "version") << seed_version << "\n";
        std::ofstream(seed / "bundle.zip", std::ios::binary) << make_zip(tmp.path, { { "server.js", slurp(seed_dir / "server.js") } });
        return prefix / "bin" / "Quenmark";
    }

    std::map<std::string, std::optional<std::string>> environment(std::optional<std::string> dist = std::nullopt)
    {
        return {
            { "HOME", home.native() },
            { "XDG_DATA_HOME", std::nullopt },
            { "XDG_CACHE_HOME", std::nullopt },
            { "XDG_STATE_HOME", std::nullopt },
            { "XDG_CONFIG_HOME", std::nullopt },
            { "XDG_RUNTIME_DIR", run_dir.native() },
            { "DBUS_SESSION_BUS_ADDRESS", std::nullopt },
            { "WAYLAND_DISPLAY", std::nullopt },
            { "QUENMARK_E2E_REPORTS", reports_file.native() },
            { "QUENMARK_E2E_DIST_BASE_URL", dist },
            { "QUENMARK_E2E_AFTER_START", after_start },
        };
    }

    std::unique_ptr<Launcher> start(fs::path const& program, std::optional<std::string> dist = std::nullopt)
    {
        auto log = tmp.path / ("launcher-" + std::to_string(logs.size() + 1) + ".log");
        logs.push_back(log);
        return std::make_unique<Launcher>(program, environment(dist), log);
    }

    std::vector<json> reports()
    {
        std::vector<json> out;
        std::ifstream in(reports_file);
        for (std::string line; std::getline(in, line);) {
            auto entry = json::parse(line, nullptr, false);
            if (!entry.is_discarded())
                out.push_back(std::move(entry));
        }
        return out;
    }

    std::optional<json> wait_report(std::string const& kind, std::string const& version, double seconds = 60)
    {
        std::optional<json> found;
        wait_until([&] {
            for (auto& r : reports()) {
                if (r.value("kind", "") == kind && r.value("engineVersion", "") == version) {
                    found = r;
                    return true;
                }
            }
            return false;
        }, seconds);
        return found;
    }

    std::optional<unsigned long> wait_window(test_x11::Client& x)
    {
        std::optional<unsigned long> window;
        wait_until([&] {
            for (auto id : x.find_windows(TITLE)) {
                if (x.viewable(id) && x.geometry(id) && x.geometry(id)->width > 100) {
                    window = id;
                    return true;
                }
            }
            return false;
        }, 60);
        return window;
    }

    static constexpr char NODE_PROGRAM[] = QUENMARK_NODE;

    TempDir tmp;
    fs::path home, run_dir, reports_file, data_dir;
    std::optional<std::string> after_start;
    std::vector<fs::path> logs;
};

// The main road on the test engine: seed → engine page → newer engine pending → applied from the
// page → a second launch focuses the window → SIGTERM saves and stops everything.
TEST_F(EndToEnd, MainRoad)
{
    fs::path engine_dir = fs::path(QUENMARK_SOURCE_DIR) / "tests" / "e2e" / "engine";
    auto program = make_layout(QUENMARK_E2E_LAUNCHER, engine_dir, "1.0.0");

    // The distribution server offers 1.1.0, signed with the development key.
    test_common::DistServer dist(tmp.path / "dist");
    std::string archive = make_zip(tmp.path, { { "server.js", slurp(engine_dir / "server.js") } });
    dist.put_file("bundles/1.1.0.zip", archive);
    json manifest = { { "version", "1.1.0" }, { "url", dist.url("/bundles/1.1.0.zip") }, { "sha256", signing::sha256_hex(archive) },
        { "signature", signing::sign_hex(archive) }, { "size", archive.size() } };
    dist.put_file("manifest.json", manifest.dump());

    test_x11::Client x;
    auto launcher = start(program, dist.base_url());

    // The window navigates to the engine; its page has the page API and the engine's rights.
    auto first = wait_report("loaded", "1.0.0");
    ASSERT_TRUE(first) << "the engine page never reported";
    EXPECT_EQ((*first)["location"], "http://localhost:47241/");
    EXPECT_EQ((*first)["api"], "object");
    EXPECT_EQ((*first)["members"], json({ "object", "object", "object" }));
    EXPECT_EQ((*first)["statusError"], "Command launcher_status not allowed by ACL");
    EXPECT_EQ((*first)["retryError"], "Command launcher_retry not allowed by ACL");
    ASSERT_TRUE(first->contains("ota")) << first->dump();
    EXPECT_EQ((*first)["ota"]["activeVersion"], "1.0.0");
    EXPECT_EQ((*first)["ota"]["manifestUrl"], dist.url("/manifest.json"));
    EXPECT_EQ((*first)["appUpdate"], nullptr);
    auto window = wait_window(x);
    ASSERT_TRUE(window) << "no window on the screen";
    // The default window icon, and the class the desktop entry names.
    auto icons = x.icon_sizes(*window);
    EXPECT_NE(std::find(icons.begin(), icons.end(), std::pair<unsigned long, unsigned long> { 32, 32 }), icons.end());
    EXPECT_EQ(x.window_class(*window), (std::pair<std::string, std::string> { IDENTIFIER, "Quenmark" }));

    // The newer engine becomes pending, and apply_pending_update from the page switches to it.
    auto applying = wait_report("applying", "1.0.0");
    ASSERT_TRUE(applying);
    EXPECT_EQ((*applying)["pending"], "1.1.0");
    auto second = wait_report("loaded", "1.1.0");
    ASSERT_TRUE(second) << "the window never showed the new engine";
    EXPECT_EQ((*second)["ota"]["activeVersion"], "1.1.0");
    EXPECT_EQ((*second)["pending"], nullptr);
    EXPECT_TRUE(process_gone((*first)["enginePid"].get<pid_t>())) << "the old engine still runs";
    EXPECT_NE(slurp(data_dir / "active.json").find("1.1.0"), std::string::npos);
    x.settled_screenshot(screenshot_dir() / "e2e-engine-page.png");

    // A second launch hands over, exits 0, and the first brings its window to the front.
    x.take_focus();
    ASSERT_TRUE(wait_until([&] { return x.focused_toplevel() != *window; }, 10));
    auto again = start(program, dist.base_url());
    EXPECT_EQ(again->wait_exit(30), 0);
    EXPECT_TRUE(wait_until([&] { return x.focused_toplevel() == *window; }, 30)) << "the window did not get the focus";
    EXPECT_NE(launcher->log().find("second Quenmark instance requested; focusing existing window"), std::string::npos);
    EXPECT_TRUE(launcher->running());

    // SIGTERM: exit code 0 through the exit path: geometry saved, engine stopped.
    std::error_code ec;
    fs::remove(data_dir / "window.json", ec);
    ASSERT_EQ(::kill(launcher->pid(), SIGTERM), 0);
    EXPECT_EQ(launcher->wait_exit(60), 0);
    auto geometry = json::parse(slurp(data_dir / "window.json"), nullptr, false);
    ASSERT_TRUE(geometry.is_object()) << "window.json was not saved";
    EXPECT_EQ(geometry["width"], 1280.0);
    EXPECT_EQ(geometry["height"], 840.0);
    EXPECT_TRUE(process_gone((*second)["enginePid"].get<pid_t>())) << "the engine outlived the launcher";
    EXPECT_FALSE(port_listening(47241));
}

// How many pixels of the screen have exactly this colour.
size_t pixels_of(test_x11::Client& x, unsigned char r, unsigned char g, unsigned char b)
{
    auto screen = x.pixels();
    size_t n = 0;
    for (size_t i = 0; i + 2 < screen.size(); i += 3)
        n += screen[i] == r && screen[i + 1] == g && screen[i + 2] == b;
    return n;
}

// The engine killed under the running launcher: it is reaped and logged, the window goes back
// to the launcher page with the error, and its Retry, pressed from the keyboard, brings the
// engine back (only the launcher page may ask for a retry).
TEST_F(EndToEnd, KilledEngineShowsTheLauncherPageAndRetryBringsItBack)
{
    fs::path engine_dir = fs::path(QUENMARK_SOURCE_DIR) / "tests" / "e2e" / "engine";
    auto program = make_layout(QUENMARK_E2E_LAUNCHER, engine_dir, "1.0.0");
    test_common::DistServer dist(tmp.path / "dist");  // offers nothing

    test_x11::Client x;
    auto launcher = start(program, dist.base_url());
    auto first = wait_report("loaded", "1.0.0");
    ASSERT_TRUE(first) << "the engine page never reported";
    pid_t engine = (*first)["enginePid"].get<pid_t>();
    auto window = wait_window(x);
    ASSERT_TRUE(window);
    // The light scheme's detail box of the launcher page: on screen only in its error phase.
    auto error_box = [&] { return pixels_of(x, 0xf4, 0xf4, 0xf5); };
    ASSERT_EQ(error_box(), 0u);

    ASSERT_EQ(::kill(engine, SIGKILL), 0);
    std::string warning = "Quenmark server v1.0.0 (pid " + std::to_string(engine) + ") exited unexpectedly (signal: 9 (SIGKILL))";
    ASSERT_TRUE(wait_until([&] { return launcher->log().find(warning) != std::string::npos; }, 60)) << "the end was not noticed";
    EXPECT_TRUE(wait_until([&] { return !fs::exists("/proc/" + std::to_string(engine)); }, 10)) << "the engine was left a zombie";
    ASSERT_TRUE(wait_until([&] { return error_box() > 10'000; }, 60)) << "the launcher page's error is not on the screen";
    x.settled_screenshot(screenshot_dir() / "e2e-engine-ended.png");

    ASSERT_TRUE(wait_until([&] { return x.focused_toplevel() == *window; }, 10)) << "the window has no keyboard focus";
    x.key("Tab");
    x.key("Return");
    std::optional<json> again;
    ASSERT_TRUE(wait_until([&] {
        for (auto& r : reports())
            if (r.value("kind", "") == "loaded" && r.value("enginePid", 0) != engine)
                again = r;
        return again.has_value();
    }, 60)) << "Retry did not bring the engine back";
    EXPECT_EQ((*again)["location"], "http://localhost:47241/");
    EXPECT_TRUE(launcher->running());

    ASSERT_EQ(::kill(launcher->pid(), SIGTERM), 0);
    EXPECT_EQ(launcher->wait_exit(60), 0);
    EXPECT_EQ(launcher->log().find(warning), launcher->log().rfind(warning)) << "the stop at exit was taken for an end";
    EXPECT_FALSE(port_listening(47241));
}

// The README's layout, made by cmake --install, runs the shipped demo engine from its seed bundle
// with no network at all; closing the window without a tray host quits cleanly.
TEST_F(EndToEnd, InstalledLayoutRunsTheDemoEngine)
{
    auto prefix = tmp.path / "installed";
    std::string command = std::string("'") + QUENMARK_CMAKE + "' --install '" + QUENMARK_BINARY_DIR + "' --prefix '" + prefix.native()
        + "' > '" + (tmp.path / "install.log").native() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << slurp(tmp.path / "install.log");
    for (char const* file : { "bin/Quenmark", "bin/node" })
        EXPECT_EQ(::access((prefix / file).c_str(), X_OK), 0) << file;
    EXPECT_EQ(slurp(prefix / "resources" / "seed-bundle" / "version"), slurp(fs::path(QUENMARK_SOURCE_DIR) / "tools/engines/demo/version"));
    EXPECT_TRUE(fs::is_regular_file(prefix / "resources" / "seed-bundle" / "bundle.zip"));
    std::string desktop = slurp(prefix / "share" / "applications" / "co.tovek.quenmark.desktop.desktop");
    EXPECT_NE(desktop.find("Exec=" + (prefix / "bin" / "Quenmark").native() + "\n"), std::string::npos) << desktop;
    EXPECT_TRUE(fs::is_regular_file(prefix / "share/icons/hicolor/256x256/apps/co.tovek.quenmark.desktop.png"));

    test_x11::Client x;
    auto launcher = start(prefix / "bin" / "Quenmark");
    ASSERT_TRUE(wait_until([&] { return launcher->log().find("Quenmark server listening on http://localhost:47241") != std::string::npos; }, 60))
        << "the demo engine did not start";
    auto window = wait_window(x);
    ASSERT_TRUE(window);
    // The demo page, served by the engine of the seed bundle.
    ASSERT_TRUE(wait_until([&] { return slurp(data_dir / "active.json").find("1.0.0") != std::string::npos || !launcher->running(); }));
    x.settled_screenshot(screenshot_dir() / "e2e-demo-engine.png");

    x.request_close(*window);
    EXPECT_EQ(launcher->wait_exit(60), 0) << "without a tray icon, closing the window quits";
    EXPECT_TRUE(json::parse(slurp(data_dir / "window.json"), nullptr, false).is_object());
    EXPECT_FALSE(port_listening(47241));
    EXPECT_NE(launcher->log().find("closing the last window quits"), std::string::npos);
}

// The demo engine's page on the real launcher: a newer demo engine on the distribution server
// shows up as "Refresh", and pressing it (from the keyboard, for real) switches engines.
TEST_F(EndToEnd, DemoEnginePageOffersTheUpdateAndRefreshes)
{
    fs::path demo_dir = fs::path(QUENMARK_SOURCE_DIR) / "tools" / "engines" / "demo";
    auto program = make_layout(QUENMARK_E2E_LAUNCHER, demo_dir, "1.0.0");
    test_common::DistServer dist(tmp.path / "dist");
    std::string archive = make_zip(tmp.path, { { "server.js", slurp(demo_dir / "server.js") } });
    dist.put_file("bundles/1.1.0.zip", archive);
    json manifest = { { "version", "1.1.0" }, { "url", dist.url("/bundles/1.1.0.zip") }, { "sha256", signing::sha256_hex(archive) },
        { "signature", signing::sign_hex(archive) } };
    dist.put_file("manifest.json", manifest.dump());
    // The update check waits until the page is shown, so that the notice must come as an event.
    dist.rule({ .path = "/manifest.json", .hold = true });

    test_x11::Client x;
    auto launcher = start(program, dist.base_url());
    auto window = wait_window(x);
    ASSERT_TRUE(window);
    constexpr uint32_t DEMO_BACKGROUND = 0xf6f7f9;
    ASSERT_TRUE(wait_until([&] {
        auto size = x.geometry(*window);
        return size && x.shown_colour(*window, size->width / 2, size->height - 40) == DEMO_BACKGROUND;
    }, 60)) << "the window never showed the demo page";
    auto shown = x.settled_screenshot(screenshot_dir() / "e2e-demo-page.png");
    // The notice is the page's one white panel.
    auto shows_notice = [&] {
        auto frame = x.geometry(*window);
        int width = 0;
        auto rgb = x.pixels(&width);
        if (!frame || rgb.empty())
            return false;
        for (int y = frame->y + 20; y < frame->y + frame->height - 20; ++y) {
            for (int column = frame->x + 20; column < frame->x + frame->width - 20; ++column) {
                size_t at = (static_cast<size_t>(y) * width + column) * 3;
                if (at + 2 < rgb.size() && rgb[at] == 0xff && rgb[at + 1] == 0xff && rgb[at + 2] == 0xff)
                    return true;
            }
        }
        return false;
    };
    ASSERT_FALSE(shows_notice()) << "an update was offered before there was one";
    ASSERT_TRUE(wait_until([&] { return dist.held("/manifest.json") >= 1; }, 60));
    dist.release("/manifest.json");
    ASSERT_TRUE(wait_until([&] { return launcher->log().find("update ready: v1.1.0") != std::string::npos; }, 60));
    ASSERT_TRUE(wait_until(shows_notice, 60)) << "the page never showed the update";
    auto before = x.settled_screenshot(screenshot_dir() / "e2e-demo-update-ready.png", shown);
    ASSERT_TRUE(wait_until([&] { return x.focused_toplevel() == *window; }, 10)) << "the window has no keyboard focus";
    x.key("Tab");
    x.key("Return");
    ASSERT_TRUE(wait_until([&] { return slurp(data_dir / "active.json").find("1.1.0") != std::string::npos; }, 60))
        << "Refresh did not switch engines";
    EXPECT_TRUE(wait_until([&] { return launcher->log().find("Quenmark server listening") != launcher->log().rfind("Quenmark server listening"); }, 60));
    x.settled_screenshot(screenshot_dir() / "e2e-demo-refreshed.png", before);
    ASSERT_EQ(::kill(launcher->pid(), SIGINT), 0);
    EXPECT_EQ(launcher->wait_exit(60), 0);
    EXPECT_FALSE(port_listening(47241));
}


// Another user's server on a loopback address of the engine port. The engine listens on the
// address "localhost" names first (127.0.0.1 here, [::1] with the usual "::1 localhost" line in
// /etc/hosts), while the web view may try either.
class StrangerEndToEnd : public EndToEnd {
protected:
    void SetUp() override
    {
        if (auto why = test_stranger::unavailable())
            GTEST_SKIP() << *why;
        EndToEnd::SetUp();
    }

    // The loopback address that "localhost" does not name first, where the engine does not listen.
    static std::string other_loopback()
    {
        addrinfo hints {};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        bool v6_first = ::getaddrinfo("localhost", nullptr, &hints, &found) == 0 && found && found->ai_family == AF_INET6;
        if (found)
            ::freeaddrinfo(found);
        return v6_first ? "127.0.0.1" : "::1";
    }
};

// It tries to take the other address right after the engine has answered, before the window goes
// there: it cannot, and the window shows the engine's own page.
TEST_F(StrangerEndToEnd, ServerAppearingAfterTheEngineAnswersNeverGetsTheWindow)
{
    fs::path engine_dir = fs::path(QUENMARK_SOURCE_DIR) / "tests" / "e2e" / "engine";
    auto program = make_layout(QUENMARK_E2E_LAUNCHER, engine_dir, "1.0.0");
    after_start = (tmp.path / "moment").native();
    fs::create_directories(*after_start);

    test_x11::Client x;
    auto launcher = start(program);
    ASSERT_TRUE(wait_until([&] { return fs::exists(fs::path(*after_start) / "answered"); }, 60)) << "the engine never answered";
    test_stranger::Stranger stranger(other_loopback(), 47241);
    std::ofstream(fs::path(*after_start) / "go") << "\n";
    EXPECT_EQ(stranger.error(), "EADDRINUSE") << stranger.output();

    auto loaded = wait_report("loaded", "1.0.0");
    ASSERT_TRUE(loaded) << "the window never showed the engine's page; the stranger saw: " << stranger.output();
    EXPECT_EQ((*loaded)["location"], "http://localhost:47241/");
    EXPECT_EQ((*loaded)["ota"]["activeVersion"], "1.0.0") << "the engine page has its rights";
    auto window = wait_window(x);
    ASSERT_TRUE(window);
    x.settled_screenshot(screenshot_dir() / "e2e-stranger-after-answer.png");
    EXPECT_TRUE(stranger.requests().empty()) << stranger.output();

    ASSERT_EQ(::kill(launcher->pid(), SIGTERM), 0);
    EXPECT_EQ(launcher->wait_exit(60), 0);
}

// It holds [::1] (bound without SO_REUSEADDR, not yet listening, where port clearing does not
// look) before the launcher starts, whether the engine would listen there or on the other
// address: the boot fails saying what holds the port, and the window stays on the launcher page
// even once the stranger listens.
TEST_F(StrangerEndToEnd, AddressTakenBeforeTheStartFailsTheBoot)
{
    fs::path engine_dir = fs::path(QUENMARK_SOURCE_DIR) / "tests" / "e2e" / "engine";
    auto program = make_layout(QUENMARK_E2E_LAUNCHER, engine_dir, "1.0.0");
    auto held = test_stranger::bound_without_reuse("::1", 47241);
    auto& stranger = *held;
    ASSERT_EQ(stranger.error(), "") << stranger.output();

    test_x11::Client x;
    auto launcher = start(program);
    ASSERT_TRUE(wait_until([&] { return launcher->log().find("startup failed:") != std::string::npos; }, 60)) << launcher->log();
    EXPECT_NE(launcher->log().find("startup failed: Port 47241 is also taken on [::1] by another process, so the Quenmark "
                                   "window could reach it instead of the Quenmark server. Stop that process and try again."),
              std::string::npos)
        << launcher->log();
    ASSERT_TRUE(stranger.listen_now()) << stranger.output();
    auto window = wait_window(x);
    ASSERT_TRUE(window);
    x.settled_screenshot(screenshot_dir() / "e2e-stranger-before-start.png");
    EXPECT_TRUE(stranger.requests().empty()) << stranger.output();
    EXPECT_TRUE(reports().empty()) << "no engine page was shown";
    EXPECT_FALSE(port_listening(47241)) << "the engine was stopped";

    ASSERT_EQ(::kill(launcher->pid(), SIGTERM), 0);
    EXPECT_EQ(launcher->wait_exit(60), 0);
}

}

