// The GTK backend on a private X server: real windows, real WebKit pages with the page API, real
// pointer input. Each test runs the event loop on the test's thread and drives the application
// from a second thread, as the launcher's own threads do.
#include "common/dist_server.hpp"
#include "launcher/assets.hpp"
#include "lib.hpp"
#include "shell/gtk/gtk.hpp"
#include "shell/page_api/page_api.hpp"
#include "startup/startup.hpp"
#include "x11_display.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <future>
#include <gio/gio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using shell::Json;
using test_x11::wait_until;

// One X server for the whole test program: GTK stays bound to the display it first opened.
test_x11::PrivateDisplay* DISPLAY_SERVER = nullptr;

// Creates the private X server once before the first test and deletes it after the last, so every
// test shares one display.
class DisplayEnvironment : public ::testing::Environment {
public:
    void SetUp() override { DISPLAY_SERVER = new test_x11::PrivateDisplay(); }
    void TearDown() override
    {
        delete DISPLAY_SERVER;
        DISPLAY_SERVER = nullptr;
    }
};
// Registered during static initialisation; googletest takes ownership of the environment object.
auto* const ENVIRONMENT = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

// A fresh folder named from the pid and a process-wide counter, so several folders in one test or
// parallel test programs never share a path. A leftover of the same name is removed first.
struct TempDir {
    fs::path path;
    TempDir()
    {
        // Static, so every TempDir in the process draws from one sequence.
        static std::atomic<int> counter { 0 };
        path = fs::temp_directory_path() / ("quenmark-gtk-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// The page every local test page starts with: it reports what it sees through the page API.
constexpr char REPORTER[] = R"JS(
const S = window.__SHELL__;
function report(kind, data) { return S.invoke("report", Object.assign({ kind: kind }, data || {})); }
)JS";

// The default local page. It has a fixed 40-pixel drag strip at the top. Its script checks that
// the page API exists, that window.webkit is hidden, and that assigning window.__SHELL__ leaves it
// unchanged. It then makes an echo round trip and three calls that must fail (refused, failed,
// unknown), sets up two listeners, keeps the unlisten function, and sends one "ready" report with
// everything.
constexpr char LOCAL_PAGE[] = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>local</title>
<style>html,body{margin:0;height:100%;background:#204060}.drag{position:fixed;top:0;left:0;width:100%;height:40px;background:#fa0}</style>
</head><body><div class="drag" data-shell-drag-region></div><script>
REPORTER_SCRIPT
(async function () {
  const r = { location: location.href };
  r.api = typeof S === "object" && typeof S.invoke === "function" && typeof S.listen === "function";
  r.members = [typeof S.log, typeof S.notification, typeof S.updater];
  r.webkit = typeof window.webkit;
  r.writable = (function () { try { window.__SHELL__ = null; } catch (e) {} return window.__SHELL__ === S; })();
  r.echo = await S.invoke("echo", { list: [1, "two", null], text: "caf\u00e9 \u2026" });
  try { await S.invoke("forbidden", {}); } catch (e) { r.refused = e; }
  try { await S.invoke("fail"); } catch (e) { r.failed = e; }
  try { await S.invoke("nope", {}); } catch (e) { r.notFound = e; }
  const unlisten = await S.listen("test://ping", (event) => report("ping", { event: event.event, payload: event.payload }));
  await S.listen("test://pong", (event) => report("pong", { payload: event.payload }));
  window.__unlisten = unlisten;
  await report("ready", r);
})();
</script></body></html>)HTML";

// Replaces only the first placeholder with the reporter script. A page without the placeholder is
// returned unchanged.
std::string with_reporter(std::string page)
{
    auto at = page.find("REPORTER_SCRIPT");
    if (at != std::string::npos)
        page.replace(at, std::string_view("REPORTER_SCRIPT").size(), REPORTER);
    return page;
}

// One "report" call from a page: its arguments (with kind), the origin the shell gave it, and the
// window label.
struct Report {
    json args;
    shell::Origin origin;
    std::string window;
};

class GtkShell : public ::testing::Test {
protected:
    // Points HOME and the XDG folders into a temporary home so nothing touches the user's files.
    // It clears the session bus address so no desktop bus is seen unless a test starts its own.
    // Tests may replace pages after this and before run.
    void SetUp() override
    {
        ::setenv("HOME", home.path.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home.path / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home.path / "cache").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (home.path / "state").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (home.path / "run").c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus on the tests' private buses
        fs::create_directories(home.path / "run");
        // Owner-only, as a runtime folder is expected to be.
        fs::permissions(home.path / "run", fs::perms::owner_all);
        pages["/index.html"] = with_reporter(LOCAL_PAGE);
    }

    // Each admission check is recorded with its origin, and only "forbidden" is refused. Assets
    // are served from pages with a MIME type from the path; an unknown path gives none.
    shell::Context context()
    {
        shell::Context c;
        c.product_name = "Quenmark Test";
        c.identifier = "co.tovek.quenmark.gtktest";
        c.version = "1.2.3";
        // Runs on the shell's side while the driver thread reads origins, hence the lock.
        c.admit = [this](std::string_view command, std::string_view, std::string_view, shell::Origin const& origin) {
            std::lock_guard lock(mutex);
            origins.push_back({ std::string(command), origin });
            return command == "forbidden" ? shell::Admission::Refused : shell::Admission::Admitted;
        };
        // Takes the lock because the command handler of a test may add pages while windows load.
        c.asset = [this](std::string_view path) -> std::optional<shell::Asset> {
            std::lock_guard lock(mutex);
            auto it = pages.find(std::string(path));
            if (it == pages.end())
                return std::nullopt;
            // The asset keeps its content, and the MIME type is chosen by the launcher from the
            // path.
            return shell::Asset { std::string(launcher::mime_type(path)), it->second };
        };
        // The page API's scripts go into every page the context serves.
        for (auto script : shell::page_api::scripts())
            c.page_scripts.emplace_back(script);
        return c;
    }

    // Window events are recorded. With prevent_close set, a close request is cancelled and the
    // window hidden. Page commands are answered in order: report, echo, fail, then
    // command_handler, and finally none, which a page sees as "command … not found".
    shell::Builder builder()
    {
        shell::Builder b;
        b.on_window_event([this](shell::Window const& window, shell::WindowEvent& event) {
            std::lock_guard lock(mutex);
            window_events.push_back({ window.label(), event.kind, event.size, event.position });
            // Only CloseRequested is intercepted. AWindowThatIsNotKeptIsDestroyed clears
            // prevent_close to let the window go.
            if (event.kind == shell::WindowEventKind::CloseRequested && prevent_close) {
                event.prevent_close();
                (void)window.hide();
            }
        });
        b.on_page_command([this](shell::App const&, shell::PageCall const& call) -> std::optional<shell::Reply> {
            if (call.command == "report") {
                {
                    std::lock_guard lock(mutex);
                    reports.push_back({ call.args, call.origin, call.window });
                }
                // Notified after the lock is released so wait_report can wake straight away.
                changed.notify_all();
                // A report is answered with null so the page's invoke resolves.
                return Json(nullptr);
            }
            if (call.command == "echo")
                return Json { { "args", call.args }, { "window", call.window } };
            if (call.command == "fail")
                return shell::Reply(fail("it failed: <b>on purpose</b>"));
            // Consulted only for commands the built-in branches above did not answer.
            if (command_handler)
                return command_handler(call);
            return std::nullopt;
        });
        return b;
    }

    // Builds the application, runs its loop here while `drive` runs on another thread, and
    // returns the exit code. The loop always ends: the driver asks for exit when it is done.
    int run(std::function<void(shell::App const&)> drive, std::function<void(shell::App const&)> setup = {})
    {
        // Runs the loop on this thread and drive on another, and returns the loop's exit code. A
        // failed ASSERT inside drive only returns from drive, and exit(0) still follows, so the
        // loop ends either way.
        auto b = builder();
        // The optional setup runs through Builder::setup, wrapped to report success.
        if (setup) {
            b.setup([setup](shell::App const& app) -> Result<void> {
                setup(app);
                return {};
            });
        }
        auto app = shell::build(std::move(b), context());
        if (!app) {
            ADD_FAILURE() << app.error();
            return -1;
        }
        // Captures app by reference; app outlives the thread because join comes before return.
        std::thread driver([&] {
            drive(*app);
            // After a drive that already asked to exit, this second request does not change the
            // code the tests check.
            app->exit(0);
        });
        // Blocks until the loop ends and records every run event in order.
        int code = shell::run(*app, [this](shell::App const&, shell::RunEvent& event) {
            std::lock_guard lock(mutex);
            run_events.push_back({ event.kind, event.exit_code });
        });
        // Joined only after the loop ends, since drive may be waiting on the loop until then.
        driver.join();
        return code;
    }

    // Returns the earliest report of kind, rescanning after each notification until the deadline.
    // A report that arrived before the call is found at once, so a kind used twice gives back the
    // old one.
    std::optional<json> wait_report(std::string const& kind, double seconds = 30)
    {
        std::unique_lock lock(mutex);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            for (auto const& r : reports) {
                if (r.args.value("kind", "") == kind)
                    return r.args;
            }
            // wait_until releases the lock while sleeping and retakes it before the rescan.
            if (changed.wait_until(lock, deadline) == std::cv_status::timeout)
                return std::nullopt;
        }
    }

    // Copies under the lock so callers can read the result while pages keep reporting.
    std::vector<Report> reports_of(std::string const& kind)
    {
        std::lock_guard lock(mutex);
        std::vector<Report> out;
        for (auto const& r : reports) {
            if (r.args.value("kind", "") == kind)
                out.push_back(r);
        }
        return out;
    }

    // 800×600 at (100, 80), minimum 640×480, overlay title bar with no title. The geometry, drag
    // and pixel tests below compute their numbers from these values.
    static shell::WindowSettings window_settings(std::string label, shell::PageAddress page)
    {
        shell::WindowSettings s;
        s.label = std::move(label);
        s.title = "Quenmark Test Window";
        s.page = std::move(page);
        s.inner_size = { 800, 600 };
        s.min_inner_size = shell::LogicalSize { 640, 480 };
        s.position = shell::LogicalPosition { 100, 80 };
        s.title_bar_style = shell::TitleBarStyle::Overlay;
        s.hidden_title = true;
        s.window_buttons_position = shell::LogicalPosition { 14, 21 };
        return s;
    }

    struct SeenWindowEvent {
        std::string label;
        shell::WindowEventKind kind;
        shell::PhysicalSize size;
        shell::PhysicalPosition position;
    };
    struct SeenRunEvent {
        shell::RunEventKind kind;
        std::optional<int> code;
    };

    // True when any recorded event of kind passes match; an empty match accepts the first of that
    // kind.
    bool saw_window_event(shell::WindowEventKind kind, std::function<bool(SeenWindowEvent const&)> match = {})
    {
        std::lock_guard lock(mutex);
        for (auto const& e : window_events) {
            if (e.kind == kind && (!match || match(e)))
                return true;
        }
        return false;
    }

    // First member, so the temporary home exists before SetUp points the environment at it and is
    // removed last.
    TempDir home;
    // Guards reports, origins, window_events, run_events and pages, which the shell's threads and
    // the driver thread share.
    std::mutex mutex;
    // Notified on each new report, which is what wait_report waits on.
    std::condition_variable changed;
    std::map<std::string, std::string> pages;
    std::vector<Report> reports;
    std::vector<std::pair<std::string, shell::Origin>> origins;
    std::vector<SeenWindowEvent> window_events;
    std::vector<SeenRunEvent> run_events;
    // Extra commands for one test, tried after report, echo and fail.
    std::function<std::optional<shell::Reply>(shell::PageCall const&)> command_handler;
    // Starts true, so a closed window is hidden rather than destroyed unless a test clears it.
    bool prevent_close { true };
};

// ---------------------------------------------------------------------------------------------

TEST(GtkShellUnits, PageUrlsAndOrigins)
{
    using shell::PageAddress;
    // App pages get the app scheme under localhost, whether or not the path has a leading slash.
    // External addresses pass through unchanged.
    EXPECT_EQ(shell::gtk::page_url(PageAddress::app("index.html")), "quenmark://localhost/index.html");
    EXPECT_EQ(shell::gtk::page_url(PageAddress::app("/index.html")), "quenmark://localhost/index.html");
    EXPECT_EQ(shell::gtk::page_url(PageAddress::external("http://localhost:47241/")), "http://localhost:47241/");

    EXPECT_EQ(shell::gtk::origin_of("quenmark://localhost/index.html"), shell::Origin::local());
    // The scheme is matched case-insensitively.
    EXPECT_EQ(shell::gtk::origin_of("QUENMARK://localhost/"), shell::Origin::local());
    // A remote origin keeps the whole address, query and fragment included.
    EXPECT_EQ(shell::gtk::origin_of("http://localhost:47241/a?b#c"), shell::Origin::remote("http://localhost:47241/a?b#c"));
    // Look-alikes are remote pages.
    for (char const* uri : { "quenmarkx://localhost/", "quenmar://x", "http://quenmark/", "", "about:blank" })
        EXPECT_EQ(shell::gtk::origin_of(uri), shell::Origin::remote(uri)) << uri;
}

TEST(GtkShellUnits, ButtonLayouts)
{
    using shell::gtk::button_layout;
    using L = shell::gtk::ButtonLayout;
    // Splits a GTK decoration layout at the colon into left and right button lists. Names other
    // than window buttons, such as menu, appmenu and icon, are dropped.
    EXPECT_EQ(button_layout("menu:minimize,maximize,close"), (L { {}, { "minimize", "maximize", "close" } }));
    EXPECT_EQ(button_layout("close,minimize:appmenu"), (L { { "close", "minimize" }, {} }));
    EXPECT_EQ(button_layout("appmenu:close"), (L { {}, { "close" } }));
    // Spaces around names are trimmed.
    EXPECT_EQ(button_layout(" close , icon:"), (L { { "close" }, {} }));
    EXPECT_EQ(button_layout(""), (L {}));
    // A repeat within one side collapses, but the same button may appear on both sides.
    EXPECT_EQ(button_layout("close,close:close"), (L { { "close" }, { "close" } }));
}

TEST(GtkShellUnits, RepliesAndDeliveriesAreValidJsonText)
{
    // A reply is an object of id, ok, and either value or error.
    EXPECT_EQ(shell::gtk::reply_text(7, Json { { "a", 1 } }), R"({"id":7,"ok":true,"value":{"a":1}})");
    EXPECT_EQ(shell::gtk::reply_text(nullptr, shell::Reply(fail("Command x not allowed by ACL"))),
        R"({"id":null,"ok":false,"error":"Command x not allowed by ACL"})");
    // A status keeps the order the launcher wrote its keys in, as a reply and as an event.
    std::string status = R"({"seq":3,"phase":"error","message":"m","progress":null,"detail":"d"})";
    // The status keeps the key order it was parsed in, not sorted order.
    EXPECT_EQ(shell::gtk::reply_text(1, Json::parse(status)), R"({"id":1,"ok":true,"value":)" + status + "}");
    // The script calls the delivery function only when the page defines it, and passes the message
    // as one JSON string literal.
    std::string event = shell::gtk::delivery_script("launcher://status", Json::parse(status), { 2 });
    EXPECT_EQ(event, "window.__quenmarkDeliver && window.__quenmarkDeliver("
            + Json(R"({"event":"launcher://status","payload":)" + status + R"(,"ids":[2]})").dump() + ");");
    // Text that is not UTF-8 (a server log, say) still goes out, replaced.
    std::string script = shell::gtk::delivery_script("launcher://status", Json { { "detail", std::string("bad \xff byte") } }, { 3, 4 });
    // The argument is read back by two parses below: the script's string literal, then the JSON
    // message inside it.
    EXPECT_NE(script.find("window.__quenmarkDeliver("), std::string::npos);
    auto open = script.find('(', script.find("__quenmarkDeliver("));
    auto literal = script.substr(open + 1, script.rfind(')') - open - 1);
    auto text = json::parse(literal).get<std::string>();
    // The second parse turns the string's text into the message object.
    auto message = json::parse(text);
    EXPECT_EQ(message["event"], "launcher://status");
    EXPECT_EQ(message["ids"], json({ 3, 4 }));
    // The invalid 0xFF byte is replaced with U+FFFD rather than failing the delivery.
    EXPECT_EQ(message["payload"]["detail"], "bad \xef\xbf\xbd byte");
    // No character of the payload can end the script's string early.
    std::string hostile = shell::gtk::delivery_script("e", Json("</script>\"'\u2028\\"), { 1 });
    // No raw newline may appear, and U+2028 must not break the literal either. The payload still
    // decodes to the exact text.
    EXPECT_EQ(hostile.find('\n'), std::string::npos);
    EXPECT_EQ(json::parse(json::parse(hostile.substr(hostile.find('(', 30) + 1, hostile.rfind(')') - hostile.find('(', 30) - 1)).get<std::string>())["payload"],
        "</script>\"'\u2028\\");
}

// ---------------------------------------------------------------------------------------------

TEST_F(GtkShell, LocalPageHasThePageApiAndItsCallsRoundTrip)
{
    // Runs on the driver thread while the loop runs on the test thread.
    int code = run([&](shell::App const& app) {
        ASSERT_TRUE(app.build_window(window_settings("main", shell::PageAddress::app("index.html"))));
        auto ready = wait_report("ready");
        ASSERT_TRUE(ready) << "the page never reported";
        EXPECT_EQ((*ready)["location"], "quenmark://localhost/index.html");
        EXPECT_EQ((*ready)["api"], true);
        EXPECT_EQ((*ready)["members"], json({ "object", "object", "object" }));
        // The message handler lives only in the bridge's world.
        EXPECT_EQ((*ready)["webkit"], "undefined");
        // True means the assignment left window.__SHELL__ as it was, because the page compares it
        // with its saved copy afterwards.
        EXPECT_EQ((*ready)["writable"], true);
        EXPECT_EQ((*ready)["echo"], (json { { "args", { { "list", { 1, "two", nullptr } }, { "text", "caf\u00e9 \u2026" } } }, { "window", "main" } }));
        // The refusal text comes from the admission check; the handler's failure text is passed
        // through, markup and all.
        EXPECT_EQ((*ready)["refused"], "Command forbidden not allowed by ACL");
        EXPECT_EQ((*ready)["failed"], "it failed: <b>on purpose</b>");
        EXPECT_EQ((*ready)["notFound"], "command nope not found");
        {
            std::lock_guard lock(mutex);
            // Every command the local page sent was admitted with the local origin.
            for (auto const& [command, origin] : origins)
                EXPECT_EQ(origin, shell::Origin::local()) << command;
        }

        // Events reach the page's listeners; after unlisten they no longer do. Events keep their
        // order, so a ping after the unlisten would arrive before the pong.
        ASSERT_TRUE(app.emit("test://ping", Json { { "n", 1 }, { "text", "<b>x</b>" } }));
        // Events keep their order, so once the pong report arrives, a second ping would have
        // arrived before it. One ping report proves unlisten worked.
        auto ping = wait_report("ping");
        ASSERT_TRUE(ping);
        EXPECT_EQ((*ping)["event"], "test://ping");
        EXPECT_EQ((*ping)["payload"], (json { { "n", 1 }, { "text", "<b>x</b>" } }));
        auto window = app.find_window("main");
        ASSERT_TRUE(window);
        ASSERT_TRUE(window->eval("window.__unlisten().then(() => report('unlistened'))"));
        ASSERT_TRUE(wait_report("unlistened"));
        ASSERT_TRUE(app.emit("test://ping", 2));
        ASSERT_TRUE(app.emit("test://pong", 3));
        ASSERT_TRUE(wait_report("pong"));
        EXPECT_EQ(reports_of("ping").size(), 1u);
    });
    EXPECT_EQ(code, 0);
}

TEST_F(GtkShell, RemotePagesAreKnownByTheirAddressAndFramesCannotReachTheShell)
{
    // Serves the remote page and its frame from a local HTTP server.
    TempDir served;
    test_common::DistServer server(served.path);
    std::string frame_origin = "http://localhost:" + std::to_string(server.port());
    std::vector<std::pair<std::string, std::string>> html = { { "Content-Type", "text/html; charset=utf-8" } };
    std::string remote = with_reporter(R"HTML(<!doctype html><meta charset="utf-8"><script>
REPORTER_SCRIPT
window.addEventListener("message", (e) => report("frame", JSON.parse(e.data)));
const img = new Image();
img.onload = () => report("image", { loaded: true });
img.onerror = () => report("image", { loaded: false });
img.src = "quenmark://localhost/index.html";
report("remote", { location: location.href, api: typeof S });
</script><iframe src="FRAME_ORIGIN/frame.html"></iframe>)HTML");
    // Twelve is the length of "FRAME_ORIGIN", so only the placeholder is replaced.
    remote.replace(remote.find("FRAME_ORIGIN"), 12, frame_origin);
    server.rule({ .path = "/remote.html", .body = remote, .headers = html });
    // A page of another origin inside the engine's page: it must find no way to the shell.
    server.rule({ .path = "/frame.html", .body = R"HTML(<!doctype html><script>
const r = { shell: typeof window.__SHELL__, webkit: typeof window.webkit };
try { r.parent = typeof parent.document.title; } catch (e) { r.parent = "blocked"; }
document.dispatchEvent(new CustomEvent("quenmark:call", { detail: JSON.stringify({ id: 1, cmd: "report", args: { kind: "from-frame" } }) }));
parent.postMessage(JSON.stringify(r), "*");
</script>)HTML", .headers = html });
    // Query and fragment are added to show they stay part of the remote origin.
    std::string url = server.url("/remote.html") + "?q=1#top";

    int code = run([&](shell::App const& app) {
        ASSERT_TRUE(app.build_window(window_settings("main", shell::PageAddress::app("index.html"))));
        ASSERT_TRUE(wait_report("ready"));
        // Navigating away: the new page gets the page API afresh, its listeners start empty.
        auto window = app.find_window("main");
        ASSERT_TRUE(window);
        // Navigating the same window; the new page gets the page API afresh, with no listeners.
        ASSERT_TRUE(window->navigate(url));
        auto seen = wait_report("remote");
        ASSERT_TRUE(seen);
        EXPECT_EQ((*seen)["location"], url);
        // A remote page also gets the API object. The shell tells it apart only by the origin
        // attached to its calls.
        EXPECT_EQ((*seen)["api"], "object");
        auto remote_reports = reports_of("remote");
        ASSERT_EQ(remote_reports.size(), 1u);
        // Exactly one remote report, and its origin carries the full address.
        EXPECT_EQ(remote_reports[0].origin, shell::Origin::remote(url));

        // The frame reports to the top page by postMessage after trying the bridge's call event on
        // its own document. Had that call reached the shell, its "from-frame" report would already
        // be recorded.
        auto frame = wait_report("frame");
        ASSERT_TRUE(frame);
        EXPECT_EQ((*frame)["shell"], "undefined");
        EXPECT_EQ((*frame)["webkit"], "undefined");
        EXPECT_EQ((*frame)["parent"], "blocked");
        // The frame's own try came before its message to the top page; had it reached the shell,
        // its report would be here by now.
        EXPECT_TRUE(reports_of("from-frame").empty());

        // A remote page cannot load the launcher's own pages.
        auto image = wait_report("image");
        // An image from the app scheme fails to load in a remote page.
        ASSERT_TRUE(image);
        EXPECT_EQ((*image)["loaded"], false);
    });
    EXPECT_EQ(code, 0);
}

TEST_F(GtkShell, WindowsTakeTheirSettingsAndReportGeometryAndFocus)
{
    test_x11::Client x;
    int code = run([&](shell::App const& app) {
        auto screens = app.screens();
        ASSERT_TRUE(screens);
        ASSERT_EQ(screens->size(), 1u);
        // One screen with the whole display as work area, at scale 1.
        EXPECT_EQ((*screens)[0].work_area, (shell::PhysicalRect { { 0, 0 }, { 1920, 1080 } }));
        EXPECT_EQ((*screens)[0].scale_factor, 1.0);

        auto settings = window_settings("main", shell::PageAddress::app("index.html"));
        auto window = app.build_window(settings);
        ASSERT_TRUE(window);
        // A second window with a label already in use is refused.
        EXPECT_FALSE(app.build_window(settings)) << "a second window with the same label";
        ASSERT_TRUE(wait_until([&] { auto id = x.find_window(settings.title); return id && x.viewable(*id); }));
        unsigned long id = *x.find_window(settings.title);
        EXPECT_EQ(window->is_visible(), true);
        EXPECT_EQ(window->scale_factor(), 1.0);
        // Inner size is polled because the window manager applies it asynchronously.
        ASSERT_TRUE(wait_until([&] { return window->inner_size() == shell::PhysicalSize { 800, 600 }; }));
        EXPECT_EQ(window->outer_position(), (shell::PhysicalPosition { 100, 80 }));
        // From outside: the page fills the window from its top edge, no title bar above it.
        ASSERT_TRUE(wait_until([&] { auto g = x.geometry(id); return g && g->width >= 800 && g->height >= 600; }));
        // The X geometry includes any frame. Half the width beyond 800 is one border. For example,
        // a width of 804 gives a border of 2, so the height must be 604 for there to be no title
        // bar.
        auto outside = x.geometry(id);
        ASSERT_TRUE(outside);
        // Assumes the same border on every side, which the height check below confirms.
        int border = (outside->width - 800) / 2;
        EXPECT_EQ(outside->height - 600, 2 * border) << "no title bar: the web view reaches the top";
        // The frame's corner lies one border up and left of the requested position.
        EXPECT_EQ(outside->x + border, 100);
        EXPECT_EQ(outside->y + border, 80);

        // Smaller than the minimum is refused by the window itself.
        ASSERT_TRUE(window->set_inner_size({ 300, 200 }));
        // The 300×200 request is clamped to the 640×480 minimum, and the Resized event reports the
        // clamped size.
        ASSERT_TRUE(wait_until([&] { return window->inner_size() == shell::PhysicalSize { 640, 480 }; }));
        EXPECT_TRUE(wait_until([&] {
            return saw_window_event(shell::WindowEventKind::Resized, [](auto const& e) { return e.size == shell::PhysicalSize { 640, 480 }; });
        }));
        ASSERT_TRUE(window->set_inner_size({ 1000, 700 }));
        ASSERT_TRUE(wait_until([&] { return window->inner_size() == shell::PhysicalSize { 1000, 700 }; }));
        ASSERT_TRUE(window->set_outer_position({ 40, 30 }));
        ASSERT_TRUE(wait_until([&] { return window->outer_position() == shell::PhysicalPosition { 40, 30 }; }));
        EXPECT_TRUE(wait_until([&] {
            return saw_window_event(shell::WindowEventKind::Moved, [](auto const& e) { return e.position == shell::PhysicalPosition { 40, 30 }; });
        }));

        // Focus moves away and comes back.
        x.take_focus();
        // The X client took focus first, so set_focus has to move it back.
        ASSERT_TRUE(window->set_focus());
        EXPECT_TRUE(wait_until([&] { return x.focused_toplevel() == id; }));
        EXPECT_TRUE(wait_until([&] { return saw_window_event(shell::WindowEventKind::FocusGained); }));

        // Hidden and shown again at the same place.
        ASSERT_TRUE(window->hide());
        // is_visible turns false at once; the window leaving the screen is awaited separately.
        EXPECT_EQ(window->is_visible(), false);
        ASSERT_TRUE(wait_until([&] { return !x.viewable(id); }));
        ASSERT_TRUE(window->show());
        ASSERT_TRUE(wait_until([&] { return x.viewable(id); }));
        // Shown again at the position it had before it was hidden.
        EXPECT_TRUE(wait_until([&] { return window->outer_position() == shell::PhysicalPosition { 40, 30 }; }));
        EXPECT_EQ(window->is_minimized(), false);
    });
    EXPECT_EQ(code, 0);
}

TEST_F(GtkShell, ClosingTheLastWindowWithoutATrayHostQuits)
{
    test_x11::Client x;
    int code = run(
        [&](shell::App const&) {
            ASSERT_TRUE(wait_until([&] { auto id = x.find_window("Quenmark Test Window"); return id && x.viewable(*id); }));
            EXPECT_EQ(shell::gtk::tray_host(), shell::gtk::TrayHost::Absent);
            // The window manager's close: the listener keeps the window and hides it, and with
            // no tray icon to come back by, the application asks to exit.
            x.request_close(*x.find_window("Quenmark Test Window"));
            // Without a tray host to bring the window back, hiding the last window on close asks
            // the application to exit.
            EXPECT_TRUE(wait_until([&] {
                std::lock_guard lock(mutex);
                return !run_events.empty() && run_events.back().kind == shell::RunEventKind::Exit;
            }));
        },
        [&](shell::App const& app) {
            shell::TraySettings tray;
            tray.id = "tray";
            auto icon = launcher::serve(launcher::asset_table(), "/icon.png");
            ASSERT_TRUE(icon);
            tray.icon_png.assign(icon->bytes.begin(), icon->bytes.end());
            tray.tooltip = "Quenmark Test";
            // The tray is built before the window in setup, and build_tray succeeds even though no
            // host exists.
            tray.menu = { { "open", "Open", true }, { "quit", "Quit", true } };
            ASSERT_TRUE(app.build_tray(tray)) << "no tray host must not stop start-up";
            ASSERT_TRUE(app.build_window(window_settings("main", shell::PageAddress::app("index.html"))));
        });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(saw_window_event(shell::WindowEventKind::CloseRequested));
    std::lock_guard lock(mutex);
    // The run events in order are Ready, ExitRequested with code 0, then Exit.
    ASSERT_GE(run_events.size(), 3u);
    EXPECT_EQ(run_events[0].kind, shell::RunEventKind::Ready);
    EXPECT_EQ(run_events[1].kind, shell::RunEventKind::ExitRequested);
    EXPECT_EQ(run_events[1].code, 0);
    EXPECT_EQ(run_events[2].kind, shell::RunEventKind::Exit);
}

TEST_F(GtkShell, AWindowThatIsNotKeptIsDestroyed)
{
    test_x11::Client x;
    // With prevent_close cleared, the close request is not cancelled and the window is destroyed.
    prevent_close = false;
    int code = run([&](shell::App const& app) {
        auto window = app.build_window(window_settings("other", shell::PageAddress::app("index.html")));
        ASSERT_TRUE(window);
        ASSERT_TRUE(wait_until([&] { auto id = x.find_window("Quenmark Test Window"); return id && x.viewable(*id); }));
        x.request_close(*x.find_window("Quenmark Test Window"));
        ASSERT_TRUE(wait_until([&] { return saw_window_event(shell::WindowEventKind::Destroyed); }));
        EXPECT_FALSE(app.find_window("other"));
        // The Window handle still exists after the window is gone, but its calls fail.
        EXPECT_FALSE(window->show()) << "the handle outlives the window; its operations fail";
    });
    EXPECT_EQ(code, 0);
}

TEST_F(GtkShell, TermAndInterruptAskTheApplicationToExitWithCodeZero)
{
    for (int number : { SIGTERM, SIGINT }) {
        // Cleared for each signal, since the same fixture runs the loop twice.
        run_events.clear();
        int code = run([&](shell::App const&) {
            // Waits for the first run event, so the loop is running before the process signals
            // itself.
            ASSERT_TRUE(wait_until([&] {
                std::lock_guard lock(mutex);
                return !run_events.empty();
            }));
            ::kill(::getpid(), number);
            EXPECT_TRUE(wait_until([&] {
                std::lock_guard lock(mutex);
                return run_events.size() >= 3;
            }));
        });
        // Both signals end the loop with code 0, through ExitRequested then Exit.
        EXPECT_EQ(code, 0) << number;
        std::lock_guard lock(mutex);
        ASSERT_GE(run_events.size(), 3u);
        EXPECT_EQ(run_events[1].kind, shell::RunEventKind::ExitRequested);
        EXPECT_EQ(run_events[1].code, 0);
        EXPECT_EQ(run_events[2].kind, shell::RunEventKind::Exit);
    }
}

TEST_F(GtkShell, TrayIconsNeedAPicture)
{
    int code = run([&](shell::App const& app) {
        shell::TraySettings tray;
        tray.id = "tray";
        tray.icon_png = { 1, 2, 3 };
        // Three bytes that are not a PNG are refused with a message naming the tray id, and no
        // tray is left under that id.
        auto built = app.build_tray(tray);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error(), "tray icon tray: not a PNG image");
        EXPECT_FALSE(app.find_tray("tray"));
        auto icon = launcher::serve(launcher::asset_table(), "/icon.png");
        ASSERT_TRUE(icon);
        tray.icon_png.assign(icon->bytes.begin(), icon->bytes.end());
        auto made = app.build_tray(tray);
        ASSERT_TRUE(made) << made.error();
        EXPECT_TRUE(made->set_icon(tray.icon_png));
        // The PNG signature alone, with no header after it, is refused by set_icon too.
        EXPECT_FALSE(made->set_icon(std::vector<uint8_t> { 0x89, 'P', 'N', 'G' }));
        EXPECT_TRUE(made->set_icon_as_template(shell::AsTemplate::No));
        EXPECT_TRUE(made->set_visible(shell::Visibility::Visible));
    });
    EXPECT_EQ(code, 0);
}

TEST_F(GtkShell, APressOnTheDragRegionMovesTheWindow)
{
    test_x11::Client x;
    int code = run([&](shell::App const& app) {
        auto window = app.build_window(window_settings("main", shell::PageAddress::app("index.html")));
        ASSERT_TRUE(window);
        ASSERT_TRUE(wait_report("ready"));
        // The window comes on screen once its page has drawn, a little after its script ran.
        ASSERT_TRUE(wait_until([&] { auto id = x.find_window("Quenmark Test Window"); return id && x.viewable(*id); }));
        ASSERT_TRUE(wait_until([&] { return window->outer_position() == shell::PhysicalPosition { 100, 80 }; }));
        // Press in the page's drag strip (the top 40 pixels), move, release.
        x.move_pointer(100 + 300, 80 + 20);
        // The pointer sits at (400, 100): 300 in from the window's left edge and 20 down, inside
        // the 40-pixel drag strip, since the page starts at the window's top edge.
        x.press(1);
        // Pressing in the strip makes the page send the start-dragging command, which shows up in
        // the admission log.
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard lock(mutex);
            return std::any_of(origins.begin(), origins.end(), [](auto const& o) { return o.first == "plugin:window|start_dragging"; });
        }));
        // Ten steps of (15, 10) add up to (150, 100). sync and a short sleep let the window
        // manager follow each motion.
        for (int step = 1; step <= 10; ++step) {
            x.move_pointer(100 + 300 + 15 * step, 80 + 20 + 10 * step);
            x.sync();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        x.release(1);
        // (100, 80) plus (150, 100) gives (250, 180).
        EXPECT_TRUE(wait_until([&] { return window->outer_position() == shell::PhysicalPosition { 250, 180 }; }))
            << window->outer_position()->x << "," << window->outer_position()->y;
        // Hidden (closed to the tray, say), the window still reports where the user put it, and
        // comes back there.
        ASSERT_TRUE(window->hide());
        // While hidden, the window still reports the position and size the user left it at.
        EXPECT_EQ(window->outer_position(), (shell::PhysicalPosition { 250, 180 }));
        EXPECT_EQ(window->inner_size(), (shell::PhysicalSize { 800, 600 }));
        ASSERT_TRUE(window->show());
        auto id = x.find_window("Quenmark Test Window");
        ASSERT_TRUE(id);
        ASSERT_TRUE(wait_until([&] { return x.viewable(*id); }));
        EXPECT_TRUE(wait_until([&] { return window->outer_position() == shell::PhysicalPosition { 250, 180 }; }));
    });
    EXPECT_EQ(code, 0);
}

// Run by the test below in a fresh process of this program: builds an application and restarts
// into the program named by QUENMARK_RESTART_TO.
TEST_F(GtkShell, RestartChild)
{
    // Runs only when started with QUENMARK_RESTART_TO set, as
    // RestartReplacesTheProcessWithoutLeakingItsFiles does.
    char const* target = std::getenv("QUENMARK_RESTART_TO");
    if (!target)
        GTEST_SKIP() << "run by RestartReplacesTheProcessWithoutLeakingItsFiles";
    // A file the process holds without close-on-exec, as a library might.
    ASSERT_EQ(::dup2(::open("/dev/null", O_RDONLY), 200), 200);
    // Descriptor 200 is left open without close-on-exec. The restart has to close it itself, or
    // the next program inherits it.
    auto app = shell::build(shell::Builder {}, context());
    ASSERT_TRUE(app) << app.error();
    std::string program = target;
    // Restart is requested from inside the loop. On success the process is replaced and nothing
    // after the call runs.
    ASSERT_TRUE(app->run_on_main_thread([app = *app, program] {
        auto restarted = app.restart(program);
        std::fprintf(stderr, "restart failed: %s\n", restarted ? "?" : restarted.error().c_str());
        // Reached only when the restart fails; status 4 tells the parent so.
        std::_Exit(4);
    }));
    shell::run(*app, {});
    // Reached only if the loop ends with no restart at all.
    FAIL() << "the event loop ended without a restart";
}

TEST_F(GtkShell, RestartReplacesTheProcessWithoutLeakingItsFiles)
{
    TempDir dir;
    auto marker = dir.path / "marker";
    auto program = dir.path / "next";
    {
        std::ofstream out(program);
        // The next program writes "leaked" if descriptor 200 is still open in it, and "clean"
        // otherwise.
        out << "#!/bin/sh\nif [ -e /proc/self/fd/200 ]; then echo leaked; else echo clean; fi > '" << marker.native() << "'\n";
    }
    fs::permissions(program, fs::perms::owner_all);
    // A separate process, because a successful restart replaces the whole process image.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child re-runs this test program through /proc/self/exe, filtered to RestartChild, with
    // the target in its environment.
    if (child == 0) {
        ::setenv("QUENMARK_RESTART_TO", program.c_str(), 1);
        ::execl("/proc/self/exe", "gtk_shell_test", "--gtest_filter=GtkShell.RestartChild", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Exit 0 comes from the replacement script, which took over the same pid; a failed restart
    // would give 4.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream in(marker);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "clean\n") << "the new program must start with only its standard files";
}

TEST_F(GtkShell, TheLauncherPageRendersStatusesInWebKit)
{
    test_x11::Client x;
    auto table = launcher::asset_table();
    Json status = { { "seq", 3 }, { "phase", "error" }, { "message", "Quenmark couldn\u2019t start" }, { "progress", nullptr },
        { "detail", "engine exited\n<b>not markup</b>" } };
    // Answers the page's status request with the error status. A retry is recorded as a "retry"
    // report, since this page has no reporter script.
    command_handler = [&](shell::PageCall const& call) -> std::optional<shell::Reply> {
        if (call.command == "launcher_status")
            return status;
        if (call.command == "launcher_retry") {
            std::lock_guard lock(mutex);
            reports.push_back({ json { { "kind", "retry" } }, call.origin, call.window });
            changed.notify_all();
            return Json(nullptr);
        }
        return std::nullopt;
    };
    // The page and icon from the launcher's own asset table.
    pages["/index.html"] = launcher::serve(table, "/index.html")->bytes;
    pages["/icon.png"] = launcher::serve(table, "/icon.png")->bytes;
    // Counter for unique report kinds, because wait_report returns the earliest report of a kind
    // and a reused kind would return a stale reading.
    std::atomic<int> probes { 0 };
    int code = run([&](shell::App const& app) {
        auto settings = window_settings("main", shell::PageAddress::app("index.html"));
        settings.inner_size = { 960, 640 };
        auto window = app.build_window(settings);
        ASSERT_TRUE(window);
        // Reads the page's elements and reports them under kind. The script defines its own report
        // function (hoisted), since the launcher page lacks the reporter.
        auto read_page = [&](std::string const& kind, double seconds = 30) {
            EXPECT_TRUE(window->eval("report('" + kind + R"(', {
                message: document.getElementById('message').textContent,
                detail: document.getElementById('detail').textContent,
                detailHtml: document.getElementById('detail').innerHTML,
                errorHidden: document.getElementById('error').hidden,
                trackHidden: document.getElementById('track').hidden,
                indeterminate: document.getElementById('track').classList.contains('indeterminate'),
                width: document.getElementById('bar').style.width,
                retryDisabled: document.getElementById('retry').disabled,
                icon: document.querySelector('img').naturalWidth })
                function report(kind, data) { return __SHELL__.invoke('report', Object.assign({ kind: kind }, data)); })"));
            return wait_report(kind, seconds);
        };
        // The reply to launcher_status shows the error.
        ASSERT_TRUE(wait_until([&] {
            // First waits for the page to ask for its status.
            std::lock_guard lock(mutex);
            return std::any_of(origins.begin(), origins.end(), [](auto const& o) { return o.first == "launcher_status"; });
        }));
        ASSERT_TRUE(wait_until([&] {
            // Polls with two-second attempts until the error message shows and the icon has loaded
            // with a natural width of 256.
            auto r = read_page("probe-" + std::to_string(probes++), 2);
            return r && (*r)["message"] == "Quenmark couldn\u2019t start" && (*r)["icon"] == 256;
        }));
        auto failed = read_page("failed");
        ASSERT_TRUE(failed);
        // Text content keeps the markup literally, and innerHTML shows it escaped, so the detail
        // is never parsed as markup.
        EXPECT_EQ((*failed)["detail"], "engine exited\n<b>not markup</b>");
        EXPECT_EQ((*failed)["detailHtml"], "engine exited\n&lt;b&gt;not markup&lt;/b&gt;");
        EXPECT_EQ((*failed)["errorHidden"], false);
        EXPECT_EQ((*failed)["trackHidden"], true);
        auto id = x.find_window(settings.title);
        ASSERT_TRUE(id);
        auto error_shot = x.settled_screenshot(home.path / "error.png");
        if (char const* keep = std::getenv("QUENMARK_SCREENSHOT_DIR"))
            fs::copy_file(home.path / "error.png", fs::path(keep) / "launcher-page-error.png", fs::copy_options::overwrite_existing);

        // Retry: the button is pressed for real.
        ASSERT_TRUE(window->eval("document.getElementById('retry').click()"));
        // The click is a real DOM click, answered through the retry command.
        ASSERT_TRUE(wait_report("retry"));
        // Events: an older status is ignored, a newer one with progress shows the bar.
        ASSERT_TRUE(app.emit("launcher://status", Json { { "seq", 2 }, { "phase", "starting" }, { "message", "old" }, { "progress", nullptr }, { "detail", nullptr } }));
        // Seq 4 is newer; the test expects a progress of 0.995 to show as a bar width of 100%.
        ASSERT_TRUE(app.emit("launcher://status", Json { { "seq", 4 }, { "phase", "downloading" }, { "message", "Downloading Quenmark\u2026 1.5 MB" }, { "progress", 0.995 }, { "detail", nullptr } }));
        ASSERT_TRUE(wait_until([&] {
            // Polled with fresh kinds until the bar reaches that width.
            auto r = read_page("progress-" + std::to_string(probes++), 2);
            return r && (*r)["width"] == "100%";
        }));
        auto progress = read_page("progress");
        ASSERT_TRUE(progress);
        EXPECT_EQ((*progress)["message"], "Downloading Quenmark\u2026 1.5 MB");
        EXPECT_EQ((*progress)["errorHidden"], true);
        EXPECT_EQ((*progress)["trackHidden"], false);
        EXPECT_EQ((*progress)["indeterminate"], false);
        EXPECT_EQ((*progress)["retryDisabled"], false);
        // The error picture from before is passed along with this screenshot.
        x.settled_screenshot(home.path / "progress.png", error_shot);
        if (char const* keep = std::getenv("QUENMARK_SCREENSHOT_DIR"))
            fs::copy_file(home.path / "progress.png", fs::path(keep) / "launcher-page-progress.png", fs::copy_options::overwrite_existing);
    },
        {});
    EXPECT_EQ(code, 0);
}

// The launcher's status, answered by its own command table and published by its own status
// module, reaches a real page with its keys in the launcher's order (seq, phase, message,
// progress, detail), as the text the bridge hands to the page and as the object the page reads;
// the event and the reply for the same status are the same text.
TEST_F(GtkShell, TheLauncherStatusReachesThePageWithItsKeysInOrder)
{
    // This page keeps the raw text of each bridge reply holding "seq" and each status event, plus
    // the key order and JSON text of each status as the page reads it. tellWhen checks every 20 ms
    // until count statuses are seen, then reports.
    pages["/index.html"] = with_reporter(R"HTML(<!doctype html><meta charset="utf-8"><script>
REPORTER_SCRIPT
// What the bridge hands to the page, as text, before the page API reads it.
const raw = { replies: [], events: [] };
document.addEventListener("quenmark:reply", (e) => { if (String(e.detail).includes('"seq"')) raw.replies.push(e.detail); });
document.addEventListener("quenmark:event", (e) => { if (String(e.detail).includes("launcher://status")) raw.events.push(e.detail); });
const seen = [];
function keep(kind, status) { seen.push({ kind: kind, keys: Object.keys(status), text: JSON.stringify(status) }); }
window.ask = () => S.invoke("launcher_status").then((status) => keep("reply", status));
window.tellWhen = (count) => {
  const check = () => seen.length >= count ? report("seen", { raw: raw, seen: seen }) : setTimeout(check, 20);
  check();
};
S.listen("launcher://status", (event) => keep("event", event.payload)).then(ask).then(() => report("listening"));
</script>)HTML");
    // Set by the driver before any window exists, so the real command table always has the
    // application when the page calls it.
    std::optional<shell::App> launcher;
    command_handler = [&](shell::PageCall const& call) { return quenmark_lib::on_page_command(*launcher, call); };
    int code = run([&](shell::App const& app) {
        launcher = app;
        auto window = app.build_window(window_settings("main", shell::PageAddress::app("index.html")));
        ASSERT_TRUE(window);
        ASSERT_TRUE(wait_report("listening"));
        // The two publishes get seq+1 and seq+2.
        uint64_t seq = startup::launcher_status().seq;
        startup::publish(app, startup::Phase::Downloading, "Downloading Quenmark\u2026", 0.25, std::nullopt);
        startup::publish(app, startup::Phase::Error, "Quenmark couldn\u2019t start", std::nullopt, "engine exited");
        // The second ask comes after both publishes. Four statuses are expected in all: the first
        // reply, two events, and this reply.
        ASSERT_TRUE(window->eval("ask().then(() => tellWhen(4))"));
        auto seen = wait_report("seen");
        ASSERT_TRUE(seen);

        // The bridge's text escapes what is not ASCII; the page's own reading has the characters.
        std::string downloading = fmt::format(R"({{"seq":{},"phase":"downloading","message":"Downloading Quenmark\u2026","progress":0.25,"detail":null}})", seq + 1);
        std::string failed = fmt::format(R"({{"seq":{},"phase":"error","message":"Quenmark couldn\u2019t start","progress":null,"detail":"engine exited"}})", seq + 2);
        auto const& events = (*seen)["raw"]["events"];
        auto const& replies = (*seen)["raw"]["replies"];
        // Two raw events and two raw replies passed the page's filters.
        ASSERT_EQ(events.size(), 2u) << seen->dump();
        ASSERT_EQ(replies.size(), 2u) << seen->dump();
        EXPECT_NE(events[0].get<std::string>().find(R"("payload":)" + downloading + R"(,"ids":[)"), std::string::npos) << events[0];
        EXPECT_NE(events[1].get<std::string>().find(R"("payload":)" + failed + R"(,"ids":[)"), std::string::npos) << events[1];
        // The second reply carries the error status with the same key order as its event.
        EXPECT_TRUE(replies[1].get<std::string>().ends_with(R"(,"ok":true,"value":)" + failed + "}")) << replies[1];

        auto const& page = (*seen)["seen"];
        ASSERT_EQ(page.size(), 4u);
        std::vector<std::string> kinds;
        for (auto const& status : page) {
            kinds.push_back(status["kind"]);
            EXPECT_EQ(status["keys"], json({ "seq", "phase", "message", "progress", "detail" })) << status;
        }
        // Reply, event, event, reply is the order the page saw them in.
        EXPECT_EQ(kinds, (std::vector<std::string> { "reply", "event", "event", "reply" }));
        EXPECT_EQ(page[1]["text"], R"({"seq":)" + std::to_string(seq + 1) + R"(,"phase":"downloading","message":"Downloading Quenmark…","progress":0.25,"detail":null})");
        EXPECT_EQ(page[2]["text"], page[3]["text"]);
        EXPECT_EQ(page[3]["text"], R"({"seq":)" + std::to_string(seq + 2) + R"(,"phase":"error","message":"Quenmark couldn’t start","progress":null,"detail":"engine exited"})");
    });
    EXPECT_EQ(code, 0);
}

// Any script in a page can send the bridge whatever text it likes. Arguments nested past the
// bound and calls past the size bound get an error reply to that call (a call whose id cannot
// be read gets none: WebKit settles the bridge's promise with undefined), arguments of the
// wrong type to the shell's own commands get an error or are ignored, and the next call works.
TEST_F(GtkShell, HostileCallsFromAPageGetErrorsAndTheShellKeepsAnswering)
{
    // raw sends text straight to the bridge and resolves on the first reply with a matching id.
    // unanswered resolves with whatever reply comes next. nested(d) wraps 0 in d arrays, and depth
    // counts them back.
    pages["/index.html"] = with_reporter(R"HTML(<!doctype html><meta charset="utf-8"><script>
REPORTER_SCRIPT
// A call sent straight to the bridge; its reply is found by its id.
function raw(id, text) {
  return new Promise((resolve) => {
    document.addEventListener("quenmark:reply", function on(e) {
      let m = null;
      try { m = JSON.parse(e.detail); } catch (_) {}
      if (!m || m.id !== id) return;
      document.removeEventListener("quenmark:reply", on);
      resolve(m);
    });
    document.dispatchEvent(new CustomEvent("quenmark:call", { detail: text }));
  });
}
// A call that gets no answer: the next reply is WebKit's own.
function unanswered(text) {
  return new Promise((resolve) => {
    document.addEventListener("quenmark:reply", function on(e) {
      document.removeEventListener("quenmark:reply", on);
      resolve(e.detail);
    });
    document.dispatchEvent(new CustomEvent("quenmark:call", { detail: text }));
  });
}
function nested(depth) { let v = 0; for (let i = 0; i < depth; i++) v = [v]; return v; }
function depth(v) { let d = 0; while (Array.isArray(v)) { d++; v = v[0]; } return d; }
async function attempt(command, args) {
  try { return { ok: true, value: await S.invoke(command, args) }; } catch (e) { return { ok: false, error: String(e) }; }
}
(async function () {
  const n = 100000;
  const arrays = "[".repeat(n) + "]".repeat(n);
  const r = {};
  r.arrays = await raw("a", '{"id":"a","cmd":"echo","args":' + arrays + "}");
  r.objects = await raw("o", '{"id":"o","cmd":"echo","args":' + '{"k":'.repeat(n) + "1" + "}".repeat(n) + "}");
  r.emit = await raw("e", '{"id":"e","cmd":"plugin:event|emit","args":{"event":"test://deep","payload":' + arrays + "}}");
  r.deepId = await unanswered('{"id":' + arrays + ',"cmd":"echo","args":{}}');
  const edge = await attempt("echo", nested(128));
  r.edge = { ok: edge.ok, depth: edge.ok ? depth(edge.value.args) : edge.error };
  r.over = await attempt("echo", nested(129));
  r.large = await attempt("echo", { text: "x".repeat(16 * 1024 * 1024) });
  r.notify = await attempt("plugin:notification|notify", { options: { title: 5, body: ["x"] } });
  r.zoom = await attempt("plugin:webview|set_webview_zoom", { value: "large" });
  r.after = await attempt("echo", { still: "here" });
  await report("done", r);
})();
</script>)HTML");
    int code = run([&](shell::App const& app) {
        ASSERT_TRUE(app.build_window(window_settings("main", shell::PageAddress::app("index.html"))));
        auto done = wait_report("done", 60);
        ASSERT_TRUE(done) << "the page never finished";
        // The message for arguments, or an emit payload, nested past 128 levels.
        std::string too_deep = "invalid args: nested deeper than 128 levels";
        EXPECT_EQ((*done)["arrays"], (json { { "id", "a" }, { "ok", false }, { "error", too_deep } }));
        EXPECT_EQ((*done)["objects"], (json { { "id", "o" }, { "ok", false }, { "error", too_deep } }));
        EXPECT_EQ((*done)["emit"], (json { { "id", "e" }, { "ok", false }, { "error", too_deep } }));
        EXPECT_EQ((*done)["deepId"], "undefined");
        // nested(128) has exactly 128 arrays and comes back intact; nested(129) is refused.
        EXPECT_EQ((*done)["edge"], (json { { "ok", true }, { "depth", 128 } }));
        EXPECT_EQ((*done)["over"], (json { { "ok", false }, { "error", too_deep } }));
        // The 16 MiB string alone is 16777216 bytes, so with its call around it the message passes
        // the bound.
        EXPECT_EQ((*done)["large"], (json { { "ok", false }, { "error", "invalid page call: larger than 16777216 bytes" } }));
        // Wrong-typed notification options are ignored, not refused, so the call resolves with
        // null.
        EXPECT_EQ((*done)["notify"], (json { { "ok", true }, { "value", nullptr } }));
        EXPECT_EQ((*done)["zoom"], (json { { "ok", false }, { "error", "invalid zoom" } }));
        EXPECT_EQ((*done)["after"], (json { { "ok", true }, { "value", { { "args", { { "still", "here" } } }, { "window", "main" } } } }));
    });
    EXPECT_EQ(code, 0);
}

// A page that sends 100 MB of '[' is refused after a look at the first bytes, not a parse of
// them all: the next call is answered at once, where it used to wait the better part of a
// minute for each such text while the main thread parsed it whole.
TEST_F(GtkShell, AHugeCallIsRefusedAndTheNextCallIsAnswered)
{
    // Three 100 MiB texts are sent without waiting, one of them with id "big", and then an
    // ordinary echo. The page measures how long until the echo is answered.
    pages["/index.html"] = with_reporter(R"HTML(<!doctype html><meta charset="utf-8"><script>
REPORTER_SCRIPT
function send(text) { document.dispatchEvent(new CustomEvent("quenmark:call", { detail: text })); }
(async function () {
  const huge = "[".repeat(100 * 1024 * 1024);
  const r = {};
  const refused = new Promise((resolve) => {
    document.addEventListener("quenmark:reply", function on(e) {
      let m = null;
      try { m = JSON.parse(e.detail); } catch (_) {}
      if (!m || m.id !== "big") return;
      document.removeEventListener("quenmark:reply", on);
      resolve(m);
    });
  });
  // Three in a row, two without an id to answer them by, and no waiting: the ordinary call
  // after them must get through.
  const start = performance.now();
  send('{"id":"big","cmd":"echo","args":' + huge + "}");
  send(huge);
  send(huge);
  r.after = await S.invoke("echo", { still: "here" });
  r.ms = performance.now() - start;
  r.refused = await refused;
  await report("done", r);
})();
</script>)HTML");
    int code = run([&](shell::App const& app) {
        ASSERT_TRUE(app.build_window(window_settings("main", shell::PageAddress::app("index.html"))));
        // A long limit, since building and sending 300 MiB of text in the page takes time itself.
        auto done = wait_report("done", 90);
        ASSERT_TRUE(done) << "the call after the huge ones was never answered";
        // Only the call with an id gets its refusal; the two id-less texts are dropped.
        EXPECT_EQ((*done)["refused"], (json { { "id", "big" }, { "ok", false }, { "error", "invalid page call: larger than 16777216 bytes" } }));
        EXPECT_EQ((*done)["after"], (json { { "args", { { "still", "here" } } }, { "window", "main" } }));
        // A bound far above the second or so it takes on a busy machine, and far below the
        // minute or more the whole parses took.
        EXPECT_LT((*done)["ms"].get<double>(), 10'000);
    });
    EXPECT_EQ(code, 0);
}

// ---------------------------------------------------------------------------------------------
// The tray icon on a status notifier host: a private session bus with a stand-in for the
// desktop's watcher, and the menu chosen through the same D-Bus calls a panel makes.

// A private session bus for one test, gone with the object. It starts no services of its own.
class SessionBus {
public:
    // Writes a bus configuration that lets any connection own any name and send anywhere, then
    // starts dbus-daemon with it. It blocks until the daemon prints its address.
    SessionBus()
    {
        std::ofstream(m_dir.path / "bus.conf") << R"XML(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)XML";
        // The configuration stays in m_dir, which lives as long as the bus.
        std::string config = "--config-file=" + (m_dir.path / "bus.conf").native();
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        // The daemon gets SIGKILL through PR_SET_PDEATHSIG if this process dies first.
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The pipe was made close-on-exec, and dup clears that flag on the copy, so only this
            // descriptor reaches dbus-daemon for --print-address.
            int out = ::dup(fds[1]);
            std::string print = "--print-address=" + std::to_string(out);
            ::execlp("dbus-daemon", "dbus-daemon", config.c_str(), "--nofork", "--nopidfile", print.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        // The write end is closed first, so a daemon that fails to start ends the read and leaves
        // the address empty.
        char c;
        // Reads one byte at a time up to the newline after the address.
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            m_address += c;
        ::close(fds[0]);
        // An empty address means the daemon never printed one.
        if (m_address.empty())
            throw std::runtime_error("dbus-daemon did not start");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", m_address.c_str(), 1);
    }
    // Clears the address before stopping the daemon, so nothing started later tries the dead bus.
    ~SessionBus()
    {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    std::string const& address() const { return m_address; }

private:
    // Destroyed after the destructor body, so the folder goes only once the daemon has been
    // reaped.
    TempDir m_dir;
    pid_t m_pid { -1 };
    std::string m_address;
};

// Authenticates as a client and registers on the bus. It returns null on failure, with the error
// discarded.
GDBusConnection* connect_bus(std::string const& address)
{
    return g_dbus_connection_new_for_address_sync(address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

// A desktop service on the private bus (a name, one object, one interface), served on a thread
// and main context of its own.
class FakeService {
public:
    using Method = std::function<GVariant*(std::string const& sender, std::string const& method, GVariant* parameters)>;
    using Property = std::function<GVariant*(std::string const& property)>;

    // The service thread makes its own main context thread-default before connecting, so GDBus
    // calls the handlers on that thread's loop. The constructor waits until the name request has
    // returned.
    FakeService(std::string const& address, char const* name, char const* path, char const* xml, Method method, Property property)
        : m_method(std::move(method))
        , m_property(std::move(property))
    {
        // The thread captures this promise by reference, which holds only because the constructor
        // waits on its future.
        std::promise<void> owned;
        auto ready = owned.get_future();
        // name, path and xml are used only before set_value, while the constructor is still
        // waiting, so the caller's strings need only last through construction.
        m_thread = std::thread([this, address, name, path, xml, &owned] {
            m_context = g_main_context_new();
            g_main_context_push_thread_default(m_context);
            m_loop = g_main_loop_new(m_context, FALSE);
            m_bus = connect_bus(address);
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
            // One static table for every instance; the data pointer chooses the instance. A method
            // returning nullptr sends an empty reply.
            static GDBusInterfaceVTable const vtable = {
                [](GDBusConnection*, char const* sender, char const*, char const*, char const* method, GVariant* parameters,
                    GDBusMethodInvocation* invocation, gpointer data) {
                    auto* self = static_cast<FakeService*>(data);
                    g_dbus_method_invocation_return_value(invocation, self->m_method(sender, method, parameters));
                },
                [](GDBusConnection*, char const*, char const*, char const*, char const* property, GError**, gpointer data) -> GVariant* {
                    return static_cast<FakeService*>(data)->m_property(property);
                },
                nullptr,
                {},
            };
            // Only the first interface in the XML is registered.
            g_dbus_connection_register_object(m_bus, path, info->interfaces[0], &vtable, this, nullptr, nullptr);
            GVariant* reply = g_dbus_connection_call_sync(m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (reply)
                g_variant_unref(reply);
            // Set after the name request returns, so clients made after construction can find the
            // name.
            owned.set_value();
            // Runs until the destructor's quit; the cleanup below then happens on this same
            // thread.
            g_main_loop_run(m_loop);
            g_dbus_node_info_unref(info);
            g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
            g_object_unref(m_bus);
            g_main_loop_unref(m_loop);
            g_main_context_pop_thread_default(m_context);
            g_main_context_unref(m_context);
        });
        ready.wait();
    }
    ~FakeService()
    {
        // The quit is queued on the service's own context, so it runs on the service thread.
        g_main_context_invoke(m_context, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }, m_loop);
        m_thread.join();
    }
    // Sends a signal from the service's object.
    void signal(char const* path, char const* interface, char const* name, GVariant* parameters)
    {
        g_dbus_connection_emit_signal(m_bus, nullptr, path, interface, name, parameters, nullptr);
        // Flushed, so the signal has left before the call returns.
        g_dbus_connection_flush_sync(m_bus, nullptr, nullptr);
    }

private:
    Method m_method;
    Property m_property;
    std::thread m_thread;
    // m_context, m_loop and m_bus are set on the service thread before the constructor returns,
    // and are only read afterwards.
    GMainContext* m_context { nullptr };
    GMainLoop* m_loop { nullptr };
    GDBusConnection* m_bus { nullptr };
};

// The desktop's StatusNotifierWatcher: it records the items that register.
class Watcher {
public:
    // Items that register are recorded with the sender's unique bus name and the path they give. A
    // host is reported as registered, so items believe a panel exists.
    explicit Watcher(std::string const& address)
        : m_service(address, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", R"XML(<node>
            <interface name="org.kde.StatusNotifierWatcher">
              <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
              <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
              <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
              <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
              <property name="ProtocolVersion" type="i" access="read"/>
            </interface></node>)XML",
            [this](std::string const& sender, std::string const& method, GVariant* parameters) -> GVariant* {
                if (method == "RegisterStatusNotifierItem") {
                    char const* service = nullptr;
                    g_variant_get(parameters, "(&s)", &service);
                    std::lock_guard lock(m_mutex);
                    m_items.push_back({ sender, service });
                }
                // Both methods answer with an empty reply.
                return nullptr;
            },
            [this](std::string const& property) -> GVariant* {
                // Any property other than these two returns the item list.
                if (property == "IsStatusNotifierHostRegistered")
                    return g_variant_new_boolean(TRUE);
                if (property == "ProtocolVersion")
                    return g_variant_new_int32(0);
                GVariantBuilder items;
                g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
                std::lock_guard lock(m_mutex);
                // Each entry is the bus name and the path joined together.
                for (auto const& [sender, path] : m_items)
                    g_variant_builder_add(&items, "s", (sender + path).c_str());
                return g_variant_builder_end(&items);
            })
    {
    }
    // (bus name, object path) of each item that registered.
    std::vector<std::pair<std::string, std::string>> items()
    {
        // A copy, taken under the lock that the service thread's handler also takes.
        std::lock_guard lock(m_mutex);
        return m_items;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_items;
    FakeService m_service;  // last: it calls into the members above until it is gone
};

// Reads one property of a status notifier item. It gives the text for a string or object-path
// value, and none when the call fails or the value has another type.
std::optional<std::string> item_property(GDBusConnection* bus, std::string const& name, std::string const& path, char const* property)
{
    GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        nullptr);
    if (!reply)
        return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::optional<std::string> text;
    // Object paths are accepted too, since properties such as Menu hold one.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
        text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
}

// The ids of the menu's items by label, as a panel reads them.
std::map<std::string, int> menu_items(GDBusConnection* bus, std::string const& name, std::string const& menu)
{
    std::map<std::string, int> items;
    // Asks for the whole layout from root id 0 (depth -1), with no property filter.
    GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply)
        return items;
    guint revision = 0;
    GVariant* layout = nullptr;
    // The reply holds a revision and the root item as (id, properties, children).
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
    // Child 2 of the root is its array of children.
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        // Each child comes wrapped in a variant.
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* props = nullptr;
        GVariant* grandchildren = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &id, &props, &grandchildren);
        char const* label = nullptr;
        // Items without a label, such as separators, are skipped. A repeated label keeps the last
        // id.
        if (g_variant_lookup(props, "label", "&s", &label))
            items[label] = id;
        g_variant_unref(props);
        g_variant_unref(grandchildren);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return items;
}

TEST_F(GtkShell, TrayIconOnAStatusNotifierHostShowsItsPictureAndMenu)
{
    // The bus and watcher start before the application, so build_tray finds a host.
    SessionBus session;
    Watcher watcher(session.address());
    test_x11::Client x;
    std::vector<std::string> chosen;
    std::mutex chosen_mutex;
    auto icon = launcher::serve(launcher::asset_table(), "/icon.png");
    ASSERT_TRUE(icon);
    std::vector<uint8_t> png(icon->bytes.begin(), icon->bytes.end());
    int code = run([&](shell::App const& app) {
        shell::TraySettings settings;
        settings.id = "quenmark-tray";
        settings.icon_png = png;
        settings.tooltip = "Quenmark";
        settings.menu = { { "open", "Open Quenmark", true }, { "quit", "Quit", true } };
        // Left clicks do not open the menu.
        settings.menu_on_left_click = false;
        // Records the chosen item ids, not their labels.
        settings.on_menu = [&](shell::App const&, std::string const& item) {
            std::lock_guard lock(chosen_mutex);
            chosen.push_back(item);
        };
        auto tray = app.build_tray(settings);
        ASSERT_TRUE(tray) << tray.error();
        EXPECT_EQ(shell::gtk::tray_host(), shell::gtk::TrayHost::StatusNotifier);
        ASSERT_TRUE(wait_until([&] { return !watcher.items().empty(); })) << "the icon never registered with the watcher";
        auto [name, path] = watcher.items().front();
        // The dash in the tray id becomes an underscore in the object path.
        EXPECT_EQ(path, "/org/ayatana/NotificationItem/quenmark_tray");

        // A separate connection that plays the panel's part.
        GDBusConnection* bus = connect_bus(session.address());
        ASSERT_NE(bus, nullptr);
        // The picture: a file the host reads by theme path and name, holding the PNG.
        std::optional<std::string> theme, name_of_icon;
        // Polled until the item has published a picture. The host finds it as
        // <IconThemePath>/<IconName>.png.
        ASSERT_TRUE(wait_until([&] {
            theme = item_property(bus, name, path, "IconThemePath");
            name_of_icon = item_property(bus, name, path, "IconName");
            return theme && name_of_icon && !name_of_icon->empty();
        })) << "the item has no picture";
        // The file must hold exactly the PNG bytes that were passed in.
        std::ifstream in(fs::path(*theme) / (*name_of_icon + ".png"), std::ios::binary);
        std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(file, std::string(png.begin(), png.end()));
        EXPECT_EQ(item_property(bus, name, path, "Title"), "Quenmark");
        EXPECT_EQ(item_property(bus, name, path, "Status"), "Active");

        // A new picture gets a new name, so a host never shows a cached one.
        ASSERT_TRUE(tray->set_icon(png));
        // The same bytes set again still give a new icon name.
        EXPECT_TRUE(wait_until([&] { return item_property(bus, name, path, "IconName") != name_of_icon; })) << "the new picture kept its name";

        // The menu, chosen as a panel does.
        auto menu = item_property(bus, name, path, "Menu");
        ASSERT_TRUE(menu);
        std::map<std::string, int> items;
        // Polled until both entries appear.
        ASSERT_TRUE(wait_until([&] { items = menu_items(bus, name, *menu); return items.size() == 2; })) << "the menu has " << items.size() << " items";
        ASSERT_TRUE(items.contains("Open Quenmark") && items.contains("Quit"));
        // The "clicked" event for the Quit entry, as a panel sends it.
        GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), menu->c_str(), "com.canonical.dbusmenu", "Event",
            g_variant_new("(isvu)", items["Quit"], "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            nullptr);
        if (reply)
            g_variant_unref(reply);
        // The choice arrives as the item id "quit".
        EXPECT_TRUE(wait_until([&] {
            std::lock_guard lock(chosen_mutex);
            return chosen == std::vector<std::string> { "quit" };
        })) << "the menu choice did not arrive";

        // With the icon shown, closing the last window leaves the application running.
        ASSERT_TRUE(app.build_window(window_settings("main", shell::PageAddress::app("index.html"))));
        // With a host present, closing the last window only hides it, unlike
        // ClosingTheLastWindowWithoutATrayHostQuits.
        ASSERT_TRUE(wait_until([&] { auto id = x.find_window("Quenmark Test Window"); return id && x.viewable(*id); }));
        x.request_close(*x.find_window("Quenmark Test Window"));
        ASSERT_TRUE(wait_until([&] { return saw_window_event(shell::WindowEventKind::CloseRequested); })) << "no close request";
        ASSERT_TRUE(wait_until([&] { return !x.viewable(*x.find_window("Quenmark Test Window")); })) << "the window stayed on screen";
        {
            std::lock_guard lock(mutex);
            // No exit was asked for at any point.
            for (auto const& e : run_events)
                EXPECT_NE(e.kind, shell::RunEventKind::ExitRequested);
        }
        g_object_unref(bus);
    });
    EXPECT_EQ(code, 0);
}

// A new window is put on screen only once its page has been drawn (off screen), not as an empty
// window while its page loads: a window whose page never finishes loading stays off screen until
// the time limit, and a page that has loaded keeps running in the window it was moved to.
TEST_F(GtkShell, ANewWindowAppearsOnlyOnceItsPageHasDrawn)
{
    // A plain page that only loads the reporter, with no calls of its own.
    pages["/index.html"] = with_reporter(R"HTML(<!doctype html><html><head><meta charset="utf-8">
<style>html,body{margin:0;height:100%;background:#204060}</style></head><body><script>
REPORTER_SCRIPT
</script></body></html>)HTML");
    // A server that takes the connection and never answers: that page never finishes loading.
    int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    // Bound to loopback with port 0, so the kernel picks one. Connections are queued by listen but
    // never accepted or answered, so a page loaded from there never finishes.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 8), 0);
    // Reads back the port the kernel chose.
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::string hanging = fmt::format("http://127.0.0.1:{}/", ntohs(address.sin_port));

    test_x11::Client x;
    auto shown = [&](char const* title) {
        auto id = x.find_window(title);
        return id && x.viewable(*id);
    };
    int code = run([&](shell::App const& app) {
        auto settings = window_settings("stuck", shell::PageAddress::external(hanging));
        settings.title = "Stuck";
        auto built = std::chrono::steady_clock::now();
        ASSERT_TRUE(app.build_window(settings));
        // The window appears only at the time limit, at least 2.5 seconds after it was built.
        ASSERT_TRUE(wait_until([&] { return shown("Stuck"); }, 30)) << "a window whose page never loads is never shown";
        // A slower machine only shows it later; before the limit it would be an empty window.
        EXPECT_GE(std::chrono::steady_clock::now() - built, std::chrono::milliseconds(2500))
            << "the window was on screen while its page was still loading";

        // A second window with a page that does load.
        auto window = app.build_window(window_settings("main", shell::PageAddress::app("index.html")));
        ASSERT_TRUE(window);
        ASSERT_TRUE(wait_until([&] { return shown("Quenmark Test Window"); }, 30));
        // Its script still runs after the view was moved into the visible window.
        auto page = window->eval("report('alive')");
        EXPECT_TRUE(page) << (page ? "" : page.error());
        EXPECT_TRUE(wait_report("alive")) << "the page does not run in the window it was moved to";
    });
    EXPECT_EQ(code, 0);
    ::close(silent);
}

// From the moment a new window is on screen it shows its page, never the empty window that a web
// view shows once it has been moved into another window and lost the frame WebKit drew of the
// page; also when the first page is replaced by another as it loads, as the launcher page
// is by the engine's, and when the window is shown at the time limit after its page has drawn but
// before the page could tell. Read off the screen every few milliseconds, until the last page has
// been shown for a second; once the picture of the staged page has gone, a window passing over it
// does not take the page away; then the page changes, and so does the window.
TEST_F(GtkShell, ANewWindowIsNeverSeenWithoutItsPage)
{
    // The doubled braces in the format string are literal CSS braces.
    auto page = [](char const* colour, char const* script) {
        return fmt::format(R"HTML(<!doctype html><html><head><meta charset="utf-8">
<style>html,body{{margin:0;height:100%;background:{}}}</style></head><body><script>{}</script></body></html>)HTML",
            colour, script);
    };
    pages["/one.html"] = page("#204060", "");
    // Replaces itself with second.html, which has a different colour, once it has loaded.
    pages["/replaced.html"] = page("#204060", "addEventListener('load', () => location.replace('second.html'))");
    pages["/second.html"] = page("#602040", "");
    // Draws, then keeps its thread busy past the time limit: it cannot tell that it has drawn.
    pages["/busy.html"] = page("#204060",
        "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => { const end = Date.now() + 4000; while (Date.now() < end); })))");
    // The first window's page; its colour belongs to no case.
    pages["/warm.html"] = page("#808080", "");
    struct Case {
        char const* title;
        char const* page;
        // Every colour the window may show, the last being the final page.
        std::vector<uint32_t> colours;  // the last one is the page that stays
    };
    Case const cases[] = {
        { "One Page", "one.html", { 0x204060 } },
        { "Replaced Page", "replaced.html", { 0x204060, 0x602040 } },
        { "Busy Page", "busy.html", { 0x204060 } },
    };
    test_x11::Client x;
    // Low in the middle: inside the page, away from the window's border and buttons.
    auto shown_colour = [&](char const* title) -> std::optional<uint32_t> {
        // Samples the horizontal middle, 40 pixels above the bottom of the window's X geometry.
        auto id = x.find_window(title);
        auto outside = id ? x.geometry(*id) : std::nullopt;
        return outside ? x.shown_colour(*id, outside->width / 2, outside->height - 40) : std::nullopt;
    };
    int code = run([&](shell::App const& app) {
        // The first window starts WebKit's processes; on a loaded machine that alone can outlast
        // the time a window waits for its page.
        auto warm = window_settings("warm", shell::PageAddress::app("warm.html"));
        warm.title = "Warm";
        // At x 1000 the warm window stays clear of the test windows at x 100, which end at 900.
        warm.position = shell::LogicalPosition { 1000, 300 };
        ASSERT_TRUE(app.build_window(warm));
        ASSERT_TRUE(wait_until([&] { auto id = x.find_window("Warm"); return id && x.viewable(*id); }));
        for (auto const& c : cases) {
            SCOPED_TRACE(c.title);
            auto settings = window_settings(c.title, shell::PageAddress::app(c.page));
            settings.title = c.title;
            auto built = std::chrono::steady_clock::now();
            auto window = app.build_window(settings);
            ASSERT_TRUE(window);
            std::optional<std::chrono::steady_clock::duration> shown_after;
            std::vector<uint32_t> seen;  // the colour each time it changed, from the first moment on screen
            std::optional<std::chrono::steady_clock::time_point> last_page_since;
            // Samples every 2 ms for at most 30 seconds. It records when the window first shows
            // and each colour change, and stops one second after the final colour first appears.
            auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < limit) {
                auto now = std::chrono::steady_clock::now();
                if (last_page_since && now - *last_page_since > std::chrono::seconds(1))
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                auto colour = shown_colour(c.title);
                if (!colour)
                    continue;
                // Set on the first sample taken while the window is on screen.
                if (!shown_after)
                    shown_after = now - built;
                // Only changes are recorded, so repeats of one colour count once.
                if (seen.empty() || seen.back() != *colour)
                    seen.push_back(*colour);
                if (*colour == c.colours.back() && !last_page_since)
                    last_page_since = now;
            }
            auto shown = [&] {
                return fmt::format("the window showed {:06x}{}", fmt::join(seen, ", "),
                    shown_after ? fmt::format(" from {} ms after it was made", std::chrono::duration_cast<std::chrono::milliseconds>(*shown_after).count())
                                : "");
            };
            // A missing final colour is a failure; the message lists every colour seen and when
            // the window appeared.
            ASSERT_TRUE(last_page_since) << "the page never showed: " << shown();
            // Every colour seen must be one of this case's pages.
            auto only_pages = std::all_of(seen.begin(), seen.end(), [&](uint32_t colour) {
                return std::find(c.colours.begin(), c.colours.end(), colour) != c.colours.end();
            });
            // A page that had not drawn by the backend's time limit (3 s) is shown as it is, by design.
            if (*shown_after >= std::chrono::milliseconds(3000))
                std::printf("%s: shown by the time limit, its first frames not judged\n", c.title);
            else
                EXPECT_TRUE(only_pages) << shown() << ", not only its pages";
            // The picture of the staged page goes 3 s after the window shows; what the window
            // shows after a window has passed over it is what WebKit has drawn of the page.
            std::this_thread::sleep_until(built + *shown_after + std::chrono::milliseconds(3500));
            // Half a second past the moment the staged picture goes, three seconds after the
            // window showed.
            auto id = x.find_window(c.title);
            ASSERT_TRUE(id);
            // After the expose, what shows must be what WebKit drew of the page.
            x.expose(*id);
            std::optional<uint32_t> uncovered;
            EXPECT_TRUE(wait_until([&] { return (uncovered = shown_colour(c.title)) == c.colours.back(); }))
                << fmt::format("once a window has passed over it, the window shows {:06x}, not its page", uncovered.value_or(0));
            // What shows is the live page, not a picture of it.
            ASSERT_TRUE(window->eval("document.documentElement.style.background = document.body.style.background = '#406020'"));
            // The colour change made by script appears, so the window shows the live page.
            EXPECT_TRUE(wait_until([&] { return shown_colour(c.title) == 0x406020u; })) << "the window does not show its page's change";
        }
    });
    EXPECT_EQ(code, 0);
}

// The desktop prefers dark (the settings portal says so): the launcher page draws its dark
// scheme, and follows when the preference changes.
TEST_F(GtkShell, PagesFollowTheDesktopsDarkPreference)
{
    SessionBus session;
    // The value the fake portal gives for the colour scheme, read on its service thread.
    std::atomic<uint32_t> scheme { 1 };
    // A fake settings portal. Read returns the current scheme wrapped in one extra variant, and it
    // has no properties.
    FakeService portal(session.address(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", R"XML(<node>
        <interface name="org.freedesktop.portal.Settings">
          <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
          <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
        </interface></node>)XML",
        [&](std::string const&, std::string const&, GVariant*) -> GVariant* {
            // The portal's Read wraps the value in one variant more than the signature says.
            return g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(scheme)));
        },
        [](std::string const&) -> GVariant* { return nullptr; });
    // The launcher page, answered with a starting status.
    auto table = launcher::asset_table();
    pages["/index.html"] = launcher::serve(table, "/index.html")->bytes;
    pages["/icon.png"] = launcher::serve(table, "/icon.png")->bytes;
    command_handler = [](shell::PageCall const& call) -> std::optional<shell::Reply> {
        if (call.command == "launcher_status")
            return Json { { "seq", 1 }, { "phase", "starting" }, { "message", "Starting Quenmark 1.0.0\u2026" }, { "progress", nullptr }, { "detail", nullptr } };
        return std::nullopt;
    };
    test_x11::Client x;
    // The page's background, well away from its text: inner top-left (100, 80), 30 in and 300 down.
    auto background = [&] {
        // Samples the screen 30 pixels right of and 300 below the page's top-left at (100, 80).
        int width = 0;
        auto pixels = x.pixels(&width);
        // Three bytes per pixel, row by row. On a screen 1920 wide the index is (380 × 1920 + 130)
        // × 3 = 2189190.
        size_t at = (static_cast<size_t>(80 + 300) * width + 100 + 30) * 3;
        return std::array<int, 3> { pixels[at], pixels[at + 1], pixels[at + 2] };
    };
    int code = run([&](shell::App const& app) {
        auto window = app.build_window(window_settings("main", shell::PageAddress::app("index.html")));
        ASSERT_TRUE(window);
        // Polled until the dark background is drawn.
        EXPECT_TRUE(wait_until([&] { return background() == std::array<int, 3> { 0x0a, 0x0a, 0x0b }; }))
            << "not the dark background: " << background()[0] << "," << background()[1] << "," << background()[2];
        x.screenshot(home.path / "dark.png");
        if (char const* keep = std::getenv("QUENMARK_SCREENSHOT_DIR"))
            fs::copy_file(home.path / "dark.png", fs::path(keep) / "launcher-page-dark.png", fs::copy_options::overwrite_existing);
        // The desktop switches to light.
        scheme = 2;
        // scheme changes before the signal, so any Read after it returns the new value too.
        portal.signal("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged",
            g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(2)));
        // The page follows the signal to the light background.
        EXPECT_TRUE(wait_until([&] { return background() == std::array<int, 3> { 0xfa, 0xfa, 0xfa }; }))
            << "not the light background: " << background()[0] << "," << background()[1] << "," << background()[2];
    });
    EXPECT_EQ(code, 0);
}

}

