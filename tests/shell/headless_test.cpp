// The shell as the launcher sees it, on the headless backend: lifecycle, the main thread,
// page commands and their admission, events to pages, windows, screens and the tray icon.
#include "shell_fixtures.hpp"

#include "shell/core.hpp"
#include "support/log.hpp"

#include <atomic>
#include <future>
#include <latch>

using namespace shell;
using namespace std::chrono_literals;
using shell_test::Running;
namespace hl = shell::headless;

namespace {

// Each test starts and ends with a reset backend, so recorded windows, trays, events, screens and
// forced failures never carry over to the next test.
struct Headless : testing::Test {
    void SetUp() override { hl::reset(); }
    void TearDown() override { hl::reset(); }
};

// Other tests depend on these numbers. At scale 2.0, 1280x840 becomes 2560x1680 physical, and the
// 960x640 minimum clamps resizes (1920x1280 at scale 2, 960x640 in the resize event).
WindowSettings main_window_settings()
{
    return {
        .label = "main",
        .title = "Quenmark",
        .page = PageAddress::app("index.html"),
        .inner_size = { 1280, 840 },
        .min_inner_size = LogicalSize { 960, 640 },
        .title_bar_style = TitleBarStyle::Overlay,
        .hidden_title = true,
        .window_buttons_position = LogicalPosition { 14, 21 },
        .accept_first_mouse = true,
    };
}

// What goes to a page keeps its keys in the order they were set. Plain nlohmann::json has sorted
// them already and would turn into Json without notice (and, for arguments, one call per level
// of nesting before any bound applies): where it would, it does not compile.
template<typename J>
constexpr bool emits = requires(App const& app, J payload) { app.emit("e", payload); };
template<typename J>
constexpr bool reads_event_args = requires(J args) { read_event_args(args, EventCommand::Emit); };
template<typename J>
constexpr bool measures_depth = requires(J value) { json_depth(value, MAX_PAGE_DEPTH); };

// Json turns into an optional Reply implicitly, which is why a handler can simply return a Json
// value as its reply.
static_assert(std::is_constructible_v<Reply, Json> && std::is_convertible_v<Json, std::optional<Reply>>);
// Plain nlohmann::json is refused in every form: by value, by reference, inside an optional, or
// wrapped in a Result.
static_assert(!std::is_constructible_v<Reply, nlohmann::json> && !std::is_constructible_v<Reply, nlohmann::json&>);
static_assert(!std::is_constructible_v<std::optional<Reply>, nlohmann::json>);
static_assert(!std::is_constructible_v<Reply, Result<nlohmann::json>>);
static_assert(emits<Json> && !emits<nlohmann::json>);
static_assert(reads_event_args<Json> && !reads_event_args<nlohmann::json>);
static_assert(measures_depth<Json> && !measures_depth<nlohmann::json>);

// Keeps only success or the error of a Result<T> and drops the value, so queries that return data
// fit the Result<void> case table of the forced-failure test.
template<typename T>
Result<void> drop(Result<T> const& result)
{
    if (!result)
        return fail(result.error());
    return {};
}

// Blocks until the shell answers. A call that gets no reply at all, as a successful restart does,
// becomes the error "<no reply>", so comparisons fail instead of dereferencing an empty optional.
Reply call(std::string window, Origin origin, std::string command, Json args = Json::object())
{
    auto reply = hl::call_command(std::move(window), std::move(origin), std::move(command), std::move(args)).get();
    if (!reply)
        return fail("<no reply>");
    return *reply;
}

}

// ---- lifecycle

TEST_F(Headless, RecordsTheBuilderStepsInOrder)
{
    auto builder = Builder {}
                       .logging()
                       .notification()
                       .updater()
                       .on_window_event([](Window const&, WindowEvent&) { })
                       .setup([](App const&) -> Result<void> { return {}; })
                       .on_page_command([](App const&, PageCall const&) -> std::optional<Reply> { return std::nullopt; });
    auto app = build(std::move(builder), shell_test::context());
    ASSERT_TRUE(app);
    // The recorded steps follow the order in which the builder methods were called.
    EXPECT_EQ(hl::builder_steps(), (std::vector { BuilderStep::Logging, BuilderStep::Notification, BuilderStep::Updater,
                                       BuilderStep::WindowEventListener, BuilderStep::Setup, BuilderStep::CommandHandler }));
}

TEST_F(Headless, SetupRunsOnceOnTheMainThreadBeforeReadyAndExitSeesBothEvents)
{
    std::vector<std::string> seen;
    std::mutex seen_mutex;
    // Setup and run events arrive on the shell's main thread while this thread reads the list, so
    // every access goes through the mutex.
    auto note = [&](std::string what) {
        std::lock_guard lock(seen_mutex);
        seen.push_back(std::move(what));
    };
    std::thread::id setup_thread;
    auto builder = Builder {}.setup([&](App const&) -> Result<void> {
        setup_thread = std::this_thread::get_id();
        note("setup");
        return {};
    });
    int code;
    {
        Running running(std::move(builder), shell_test::context(), [&](App const&, RunEvent& event) {
            switch (event.kind) {
            case RunEventKind::Ready: note("ready"); break;
            case RunEventKind::ExitRequested: note(fmt::format("exit requested {}", event.exit_code.value_or(-1))); break;
            case RunEventKind::Exit: note("exit"); break;
            case RunEventKind::Reopen: note(fmt::format("reopen {}", event.has_visible_windows)); break;
            }
        });
        // Waits for "setup" and "ready" before calling reopen, so the reopen event lands after
        // Ready. No window exists at that point, which is why the event reports false.
        ASSERT_TRUE(hl::wait_for([&] { std::lock_guard lock(seen_mutex); return seen.size() == 2; }));
        ASSERT_TRUE(hl::reopen());
        EXPECT_EQ(setup_thread, running.main.get_id());
        // stop(3) asks for exit with code 3. The listener then sees ExitRequested carrying 3,
        // followed by Exit, and both the returned code and the backend's exit code are 3.
        code = running.stop(3);
    }
    EXPECT_EQ(code, 3);
    EXPECT_EQ(hl::exit_code(), 3);
    EXPECT_EQ(seen, (std::vector<std::string> { "setup", "ready", "reopen false", "exit requested 3", "exit" }));
}

TEST_F(Headless, AnExitThatIsPreventedKeepsTheLoopRunning)
{
    std::atomic<bool> allow { false };
    Running running(Builder {}, shell_test::context(), [&](App const&, RunEvent& event) {
        // While allow is false every exit request is vetoed. Setting allow before stop lets stop's
        // own request go through.
        if (event.kind == RunEventKind::ExitRequested && !allow)
            event.prevent_exit();
    });
    ASSERT_TRUE(hl::request_exit(0));
    EXPECT_TRUE(hl::running());
    // A prevented exit leaves no exit code recorded, even though request_exit itself succeeded.
    EXPECT_FALSE(hl::exit_code());
    allow = true;
    EXPECT_EQ(running.stop(0), 0);
}

// Runs the loop directly rather than through Running. A failed setup makes run return 1 without
// ever sending Ready, and the setup error is logged at error level under "shell".
TEST_F(Headless, AFailedSetupEndsStartUpWithoutReady)
{
    std::atomic<bool> ready { false };
    auto builder = Builder {}.setup([](App const&) -> Result<void> { return fail("no tray"); });
    auto app = build(std::move(builder), shell_test::context());
    ASSERT_TRUE(app);
    support::log::Capture capture;
    // The or-assignment latches the flag, so any Ready event at all would leave it true.
    int code = run(*app, [&](App const&, RunEvent& event) { ready = ready || event.kind == RunEventKind::Ready; });
    EXPECT_EQ(code, 1);
    EXPECT_FALSE(ready);
    EXPECT_TRUE(capture.contains(support::log::Level::Error, "shell", "setup failed: no tray"));
}

TEST_F(Headless, HandsOutVersionPluginConfigurationResourceFolderAndState)
{
    auto context = shell_test::context();
    context.plugins = { { "updater", { { "endpoints", { "https://dist.example/updater/latest.json" } } } } };
    auto app = build(Builder {}, context);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->package_version(), "1.2.3");
    EXPECT_EQ(app->plugin_config("updater")["endpoints"][0], "https://dist.example/updater/latest.json");
    // A plugin with no configuration gives a null value rather than an error.
    EXPECT_TRUE(app->plugin_config("log").is_null());

    // The resource folder is empty until the backend is given one.
    EXPECT_FALSE(app->resource_dir());
    hl::set_resource_dir(std::filesystem::path("/opt/quenmark/resources"));
    EXPECT_EQ(app->resource_dir().value(), "/opt/quenmark/resources");

    struct TrayKeeper {
        int id;
    };
    EXPECT_EQ(app->try_state<TrayKeeper>(), nullptr);
    // State is kept once per type. A second manage of the same type returns false and keeps the
    // first value, so id stays 1.
    EXPECT_TRUE(app->manage(TrayKeeper { 1 }));
    EXPECT_FALSE(app->manage(TrayKeeper { 2 }));
    ASSERT_NE(app->try_state<TrayKeeper>(), nullptr);
    EXPECT_EQ(app->try_state<TrayKeeper>()->id, 1);
}

// ---- the main thread

TEST_F(Headless, OperationsFromOtherThreadsRunOnTheMainThreadAndWaitForIt)
{
    Running running(Builder {}, shell_test::context());
    App app = *running.app;
    ASSERT_TRUE(app.build_window(main_window_settings()));

    // Hold the main thread; a worker's window operation has to wait for it.
    std::latch held(1), release(1);
    std::thread::id task_thread;
    ASSERT_TRUE(app.run_on_main_thread([&] {
        task_thread = std::this_thread::get_id();
        held.count_down();
        release.wait();
    }));
    held.wait();
    EXPECT_EQ(task_thread, running.main.get_id());

    // The snapshot lets the test see the exact moment the worker's operation enters the main
    // thread's queue.
    size_t queued = hl::queued_tasks();  // the held main thread takes none of them
    std::atomic<bool> done { false };
    std::atomic<bool> applied_when_done { false };
    std::thread worker([&] {
        EXPECT_TRUE(app.find_window("main")->set_inner_size({ 1000, 700 }));
        // Read in the worker right after set_inner_size returns. This only holds if the call
        // waited for the main thread to apply the size.
        applied_when_done = hl::window("main")->inner_size == PhysicalSize { 1000, 700 };
        done = true;
    });
    // Once the operation waits in the main thread's queue, the worker has handed it over; it
    // must not return while the main thread is held.
    EXPECT_TRUE(hl::wait_for([&] { return hl::queued_tasks() > queued; })) << "the operation never reached the main thread";
    EXPECT_FALSE(done);  // still held
    release.count_down();
    worker.join();
    EXPECT_TRUE(applied_when_done) << "set_inner_size returned before the main thread had run it";
    EXPECT_EQ(hl::window("main")->inner_size, (PhysicalSize { 1000, 700 }));
}

TEST_F(Headless, EmitNeverWaitsForTheMainThread)
{
    Running running(Builder {}, shell_test::context());
    App app = *running.app;
    std::latch held(1), release(1);
    ASSERT_TRUE(app.run_on_main_thread([&] {
        held.count_down();
        release.wait();
    }));
    held.wait();
    // The worker's emit completes and is recorded while the main thread is still blocked. The
    // recorded event has no target (nullopt), unlike an emit_to.
    std::thread worker([&] { EXPECT_TRUE(app.emit("launcher://status", { { "seq", 1 } })); });
    worker.join();  // returns while the main thread is still held
    EXPECT_EQ(hl::events(), (std::vector<hl::EmittedEvent> { { "launcher://status", { { "seq", 1 } }, std::nullopt } }));
    release.count_down();

    // An event name with a space and "!" is refused.
    EXPECT_FALSE(app.emit("bad name!", nullptr));
}

TEST_F(Headless, AfterTheLoopEndsOperationsFailInsteadOfWaiting)
{
    std::optional<App> app;
    {
        // Running's scope ends the loop; only the App copy outlives it.
        Running running(Builder {}, shell_test::context());
        app = running.app;
        ASSERT_TRUE(app->build_window(main_window_settings()));
        running.stop();
    }
    // A Window handle can still be made from the core and a label after the loop is gone. Its
    // operations, lookups and queued tasks then fail at once instead of waiting on a queue no
    // thread drains.
    Window window(app->core(), "main");
    std::thread worker([&] {
        EXPECT_EQ(window.show().error(), "the event loop is not running");
        EXPECT_FALSE(app->find_window("main"));
        EXPECT_FALSE(app->run_on_main_thread([] { }));
    });
    worker.join();
}

// ---- page commands

TEST_F(Headless, TheAdmissionCheckSeesTheCallerAndRunsBeforeTheHandler)
{
    struct Seen {
        std::string command, window, webview;
        Origin origin;
    };
    std::vector<Seen> checked;
    std::vector<std::string> handled;
    auto context = shell_test::context();
    // Refuses launcher_status unless the origin is local and admits everything else, including
    // unknown names. The list records every call the check saw, along with its window, web view
    // and origin.
    context.admit = [&](std::string_view command, std::string_view window, std::string_view webview, Origin const& origin) {
        checked.push_back({ std::string(command), std::string(window), std::string(webview), origin });
        bool local_only = command == "launcher_status";
        return !local_only || origin.kind == Origin::Kind::Local ? Admission::Admitted : Admission::Refused;
    };
    auto builder = Builder {}.on_page_command([&](App const&, PageCall const& call) -> std::optional<Reply> {
        handled.push_back(call.command);
        if (call.command == "launcher_status")
            return Json { { "seq", 0 } };
        if (call.command == "apply_pending_update")
            return fail("No update is ready to refresh.");
        return std::nullopt;
    });
    Running running(std::move(builder), context);
    ASSERT_TRUE(running.app->build_window(main_window_settings()));

    struct Case {
        Origin origin;
        std::string command;
        Reply expected;
    };
    // A remote origin keeps its full address, path and query included, and is compared as such.
    Origin engine = Origin::remote("http://localhost:47241/app?x=1");
    // Command names are case-sensitive: "Launcher_Status" is admitted, reaches the handler, gets
    // nullopt and is reported not found. The plugin-prefixed notify command is admitted but
    // answered not found without reaching the handler.
    std::vector<Case> cases = {
        { Origin::local(), "launcher_status", Json { { "seq", 0 } } },
        { engine, "launcher_status", fail("Command launcher_status not allowed by ACL") },
        { engine, "apply_pending_update", fail("No update is ready to refresh.") },
        { Origin::local(), "Launcher_Status", fail("command Launcher_Status not found") },
        { Origin::local(), "plugin:notification|notify", fail("command plugin:notification|notify not found") },
    };
    for (auto const& c : cases)
        EXPECT_EQ(call("main", c.origin, c.command), c.expected) << c.command;

    // The refused call never reached the handler; the check saw the window and web view.
    EXPECT_EQ(handled, (std::vector<std::string> { "launcher_status", "apply_pending_update", "Launcher_Status" }));
    // Every call passed through the admission check, including the two that were then refused or
    // not handled. Entry 1 is the engine's refused launcher_status.
    ASSERT_EQ(checked.size(), cases.size());
    EXPECT_EQ(checked[1].window, "main");
    EXPECT_EQ(checked[1].webview, "main");
    EXPECT_EQ(checked[1].origin, engine);
}

// A null check refuses everything, even the shell's own plugin:event commands, and the handler
// never runs.
TEST_F(Headless, WithoutAnAdmissionCheckEveryCommandIsRefused)
{
    auto context = shell_test::context();
    context.admit = nullptr;
    std::atomic<int> handled { 0 };
    Running running(Builder {}.on_page_command([&](App const&, PageCall const&) -> std::optional<Reply> {
        ++handled;
        return Json(nullptr);
    }),
        context);
    ASSERT_TRUE(running.app->build_window(main_window_settings()));
    EXPECT_EQ(call("main", Origin::local(), "launcher_status"), Reply(fail("Command launcher_status not allowed by ACL")));
    EXPECT_EQ(call("main", Origin::local(), "plugin:event|listen", { { "event", "x" } }), Reply(fail("Command plugin:event|listen not allowed by ACL")));
    EXPECT_EQ(handled, 0);
}

// The origin is taken per call from the page currently shown: the app page counts as local, and
// after navigate the remote address is used.
TEST_F(Headless, CallsFromAPageCarryThePageItShowsNow)
{
    std::vector<Origin> origins;
    auto context = shell_test::context();
    context.admit = [&](std::string_view, std::string_view, std::string_view, Origin const& origin) {
        origins.push_back(origin);
        return Admission::Admitted;
    };
    Running running(Builder {}.on_page_command([](App const&, PageCall const&) -> std::optional<Reply> { return Json(nullptr); }), context);
    auto window = running.app->build_window(main_window_settings());
    ASSERT_TRUE(window);
    ASSERT_TRUE(hl::call_from_page("main", "ota_status").get());
    ASSERT_TRUE(window->navigate("http://localhost:47241/"));
    ASSERT_TRUE(hl::call_from_page("main", "ota_status").get());
    EXPECT_EQ(origins, (std::vector { Origin::local(), Origin::remote("http://localhost:47241/") }));
}

TEST_F(Headless, PagesListenUnlistenAndEmitThroughTheShell)
{
    Running running(Builder {}, shell_test::context());
    App app = *running.app;
    auto main = app.build_window(main_window_settings());
    ASSERT_TRUE(main);
    auto other = main_window_settings();
    other.label = "other";
    ASSERT_TRUE(app.build_window(other));

    // listen answers with an unsigned listener id, which is used later to unlisten.
    auto status_id = call("main", Origin::local(), "plugin:event|listen", { { "event", "launcher://status" } });
    ASSERT_TRUE(status_id && status_id->is_number_unsigned());
    auto ready_id = call("other", Origin::local(), "plugin:event|listen", { { "event", "quenmark://update-ready" } });
    ASSERT_TRUE(ready_id);

    ASSERT_TRUE(app.emit("launcher://status", { { "seq", 1 } }));
    ASSERT_TRUE(app.emit("quenmark://update-ready", { { "version", "2.0.0" } }));
    auto received = hl::window("main")->received;
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].event, "launcher://status");
    EXPECT_EQ(received[0].listeners, (std::vector<uint64_t> { status_id->get<uint64_t>() }));
    EXPECT_EQ(hl::window("other")->received.size(), 1u);

    // A page's own emit reaches every listener; emit_to only the target.
    EXPECT_EQ(call("other", Origin::local(), "plugin:event|emit", { { "event", "launcher://status" }, { "payload", 7 } }), Reply(nullptr));
    EXPECT_EQ(call("main", Origin::local(), "plugin:event|emit_to", { { "target", "other" }, { "event", "launcher://status" } }), Reply(nullptr));
    // main's count goes from 1 to 2 through other's page emit. The emit_to aimed at "other" did
    // not reach main, and the last recorded event carries "other" as its target.
    EXPECT_EQ(hl::window("main")->received.size(), 2u);
    EXPECT_EQ(hl::events().back(), (hl::EmittedEvent { "launcher://status", nullptr, "other" }));

    EXPECT_EQ(call("main", Origin::local(), "plugin:event|unlisten", { { "event", "launcher://status" }, { "id", *status_id } }), Reply(nullptr));
    ASSERT_TRUE(app.emit("launcher://status", { { "seq", 2 } }));
    EXPECT_EQ(hl::window("main")->received.size(), 2u);
    EXPECT_EQ(hl::events("launcher://status").size(), 4u);
}

TEST_F(Headless, ANewDocumentForgetsThePageListeners)
{
    Running running(Builder {}, shell_test::context());
    auto main = running.app->build_window(main_window_settings());
    ASSERT_TRUE(main);
    // Unary + turns each captureless lambda into a function pointer so both fit one initializer
    // list. Both a navigation and a reload script start a new document and drop the page's
    // listeners.
    for (auto load : { +[](Window const& w) { return w.navigate("http://localhost:47241/"); },
             +[](Window const& w) { return w.eval("window.location.reload()"); } }) {
        ASSERT_TRUE(call("main", Origin::local(), "plugin:event|listen", { { "event", "launcher://status" } }));
        ASSERT_TRUE(load(*main));
        ASSERT_TRUE(running.app->emit("launcher://status", 1));
        EXPECT_TRUE(hl::window("main")->received.empty());
    }
    // Only the reload script is counted as a reload; navigate is not.
    EXPECT_EQ(hl::window("main")->reloads, 1);
}

TEST_F(Headless, RefusesMalformedEventArguments)
{
    Running running(Builder {}, shell_test::context());
    ASSERT_TRUE(running.app->build_window(main_window_settings()));
    struct Case {
        std::string command;
        Json args;
    };
    // Each case breaks one rule: arguments not an object, event missing, name one byte over
    // MAX_EVENT_NAME, name not a string, empty name, a space or a dot in the name, emit_to without
    // target, negative id, or missing id.
    std::vector<Case> cases = {
        { "plugin:event|listen", Json::array({ "launcher://status" }) },
        { "plugin:event|listen", Json::object() },
        { "plugin:event|listen", { { "event", std::string(MAX_EVENT_NAME + 1, 'a') } } },
        { "plugin:event|listen", { { "event", 5 } } },
        { "plugin:event|listen", { { "event", "" } } },
        { "plugin:event|listen", { { "event", "launcher status" } } },
        { "plugin:event|emit", { { "event", "a.b" } } },
        { "plugin:event|emit_to", { { "event", "a" } } },
        { "plugin:event|unlisten", { { "event", "a" }, { "id", -1 } } },
        { "plugin:event|unlisten", { { "event", "a" } } },
    };
    for (auto const& c : cases) {
        auto reply = call("main", Origin::local(), c.command, c.args);
        ASSERT_FALSE(reply) << c.command << " " << c.args.dump();
        EXPECT_TRUE(reply.error().starts_with("invalid args: ")) << reply.error();
    }
    // None of the refused calls emitted anything.
    EXPECT_TRUE(hl::events().empty());
}

namespace {

// `depth` arrays (or objects under "k") inside each other around a null, built in place: a
// nested value is never copied, since a copy recurses once per level.
Json nested(size_t depth, bool objects = false)
{
    // at always points to the innermost null, which each level replaces with a container. Depth 2
    // gives [[null]] with arrays and {"k":{"k":null}} with objects.
    Json root;
    Json* at = &root;
    for (size_t i = 0; i < depth; ++i) {
        if (objects) {
            *at = Json::object();
            at = &(*at)["k"];
        } else {
            *at = Json::array();
            at = &at->emplace_back(nullptr);
        }
    }
    return root;
}

}

// Scalars count 0, and each array or object level adds 1. For [[],[[]],{"a":[{}]}], the outer
// array, the object, "a"'s array and the innermost {} reach 4.
TEST(JsonDepth, CountsNestingInTextAndValuesAlike)
{
    struct Case {
        std::string text;
        size_t depth;
    };
    std::vector<Case> cases = {
        { "5", 0 },
        { R"("[[[{")", 0 },
        { "[]", 1 },
        { "{}", 1 },
        { R"([[],[[]],{"a":[{}]}])", 4 },
        { R"({"a":[1,{"b":[]}]})", 4 },
        // Brackets inside strings do not count, whatever the escapes before a quote.
        { R"(["\"[[[", []])", 2 },
        { R"(["\\", [[]]])", 3 },
        { R"(["\\\"[[", {"]]]": "}}"}])", 2 },
        { R"({"k":"}}}}{{{{"})", 1 },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(json_text_depth(c.text, 1000), c.depth) << c.text;
        EXPECT_EQ(json_depth(Json::parse(c.text), 1000), c.depth) << c.text;
    }
    // Text that is not JSON still gets a number: closing brackets never go below the top.
    EXPECT_EQ(json_text_depth("]]][[", 1000), 2u);
    EXPECT_EQ(json_text_depth("", 1000), 0u);
    // The opening bracket before the quote counts as 1; the brackets inside the unterminated
    // string do not.
    EXPECT_EQ(json_text_depth(R"(["unterminated [[[)", 1000), 1u);
    // Past the limit counting stops, with an answer above it; far past it nothing recurses.
    std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
    // With limit 128 the exact depth is not computed, only some value above 128. A large enough
    // limit gives the exact 1,000,000.
    EXPECT_GT(json_text_depth(deep, 128), 128u);
    EXPECT_EQ(json_text_depth(deep, 2'000'000), 1'000'000u);
    Json value = nested(1'000'000);
    EXPECT_GT(json_depth(value, 128), 128u);
    EXPECT_EQ(json_depth(value, 2'000'000), 1'000'000u);
    // Depth exactly at the limit is reported exactly, not as past it.
    EXPECT_EQ(json_depth(nested(128, true), 128), 128u);
}

// Copying, comparing and writing JSON recurse once per level: arguments nested past the bound
// are refused before any of that, the command never runs, and the shell keeps answering.
TEST_F(Headless, DeeplyNestedArgumentsAreRefusedAndTheShellKeepsAnswering)
{
    std::vector<size_t> handled;  // the depth of the arguments of each call that ran
    Running running(Builder {}.on_page_command([&](App const&, PageCall const& call) -> std::optional<Reply> {
        // Measured with limit MAX_PAGE_DEPTH + 1 so that any argument deeper than the bound would
        // still show up as a number above it.
        handled.push_back(json_depth(call.args, MAX_PAGE_DEPTH + 1));
        return Json { { "args", call.args } };
    }),
        shell_test::context());
    App app = *running.app;
    ASSERT_TRUE(app.build_window(main_window_settings()));
    ASSERT_TRUE(call("main", Origin::local(), "plugin:event|listen", { { "event", "test://deep" } }));

    auto emit_args = [](Json payload) {
        Json args = { { "event", "test://deep" } };
        args["payload"] = std::move(payload);
        return args;
    };
    struct Case {
        std::string what;
        std::string command;
        Json args;
        bool admitted;
    };
    std::vector<Case> cases;
    // Exactly MAX_PAGE_DEPTH levels is admitted, whether arrays or objects; one level more is
    // refused with the same depth error as 100,000 levels.
    cases.push_back({ "arrays at the bound", "echo", nested(MAX_PAGE_DEPTH), true });
    cases.push_back({ "objects at the bound", "echo", nested(MAX_PAGE_DEPTH, true), true });
    cases.push_back({ "one level more", "echo", nested(MAX_PAGE_DEPTH + 1), false });
    cases.push_back({ "100,000 arrays", "echo", nested(100'000), false });
    cases.push_back({ "100,000 objects", "echo", nested(100'000, true), false });
    // The depth of an emit's arguments includes the outer args object, so a deep payload is
    // refused before any event goes out.
    cases.push_back({ "a deep event payload", "plugin:event|emit", emit_args(nested(100'000)), false });
    // Even for the command named "forbidden", the reply is the depth error.
    cases.push_back({ "a refused command", "forbidden", nested(100'000), false });
    for (auto& c : cases) {
        auto reply = call("main", Origin::local(), c.command, std::move(c.args));
        if (c.admitted) {
            EXPECT_TRUE(reply) << c.what;
        } else {
            ASSERT_FALSE(reply) << c.what;
            EXPECT_EQ(reply.error(), too_deep_text()) << c.what;
        }
    }
    EXPECT_EQ(too_deep_text(), "invalid args: nested deeper than 128 levels");
    // Only the two calls at the bound reached the handler, each with depth exactly 128.
    EXPECT_EQ(handled, (std::vector<size_t> { MAX_PAGE_DEPTH, MAX_PAGE_DEPTH }));
    EXPECT_TRUE(hl::events().empty());
    EXPECT_TRUE(hl::window("main")->received.empty());

    // An event payload at the bound goes out, and the shell still answers.
    EXPECT_EQ(call("main", Origin::local(), "plugin:event|emit", emit_args(nested(MAX_PAGE_DEPTH - 1))), Reply(nullptr));
    EXPECT_EQ(hl::window("main")->received.size(), 1u);
    EXPECT_EQ(call("main", Origin::local(), "echo", { { "still", "here" } }), Reply(Json { { "args", { { "still", "here" } } } }));
}

// What a page sends keeps its key order on its way to other pages, as the launcher's own
// payloads do.
TEST_F(Headless, EventPayloadsKeepTheirKeyOrder)
{
    Running running(Builder {}, shell_test::context());
    App app = *running.app;
    ASSERT_TRUE(app.build_window(main_window_settings()));
    ASSERT_TRUE(call("main", Origin::local(), "plugin:event|listen", { { "event", "test://order" } }));
    // The keys are deliberately out of sorted order at every level, including objects inside an
    // array. Equal dump text proves the order survived.
    std::string payload = R"({"zeta":1,"alpha":{"yes":true,"beta":null},"mid":[{"z":0,"a":1}]})";
    Json args = { { "event", "test://order" } };
    args["payload"] = Json::parse(payload);
    EXPECT_EQ(call("main", Origin::local(), "plugin:event|emit", args), Reply(nullptr));
    ASSERT_TRUE(app.emit("test://order", Json::parse(R"({"seq":1,"phase":"starting","message":"","progress":null,"detail":null})")));
    auto received = hl::window("main")->received;
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].payload.dump(), payload);
    EXPECT_EQ(received[1].payload.dump(), R"({"seq":1,"phase":"starting","message":"","progress":null,"detail":null})");
}

// Listening has a bound per page, so a page cannot grow the launcher's memory without end; the
// bound counts listeners held now, and each page has its own.
TEST_F(Headless, APageHoldsABoundedNumberOfListeners)
{
    Running running(Builder {}, shell_test::context());
    App app = *running.app;
    ASSERT_TRUE(app.build_window(main_window_settings()));
    auto other = main_window_settings();
    other.label = "other";
    ASSERT_TRUE(app.build_window(other));
    auto listen = [](std::string const& window, std::string const& event) {
        return call(window, Origin::local(), "plugin:event|listen", { { "event", event } });
    };
    std::vector<Reply> ids;
    size_t on_n1 = 0;
    for (size_t i = 0; i < MAX_PAGE_LISTENERS; ++i) {
        // Long names are fine up to their bound.
        std::string name = i == 0 ? std::string(MAX_EVENT_NAME, 'n') : "test://n" + std::to_string(i % 3);
        on_n1 += name == "test://n1";
        ids.push_back(listen("main", name));
        ASSERT_TRUE(ids.back()) << i << ": " << ids.back().error();
    }
    // The count is per page: main is full, while other still accepts the same event.
    EXPECT_EQ(listen("main", "test://n1"), Reply(fail("too many event listeners: a page may hold 10000")));
    EXPECT_TRUE(listen("other", "test://n1"));
    // Every listener still gets its events.
    ASSERT_TRUE(app.emit("test://n1", 1));
    auto received = hl::window("main")->received;
    ASSERT_EQ(received.size(), 1u);
    // One delivery carries the ids of every matching listener, not one delivery per listener.
    EXPECT_EQ(received[0].listeners.size(), on_n1);
    // Letting one go makes room for one.
    EXPECT_EQ(call("main", Origin::local(), "plugin:event|unlisten", { { "event", std::string(MAX_EVENT_NAME, 'n') }, { "id", *ids[0] } }),
        Reply(nullptr));
    EXPECT_TRUE(listen("main", "test://n1"));
    EXPECT_FALSE(listen("main", "test://n1"));
}

TEST_F(Headless, WindowDraggingIsTheShellsToAnswer)
{
    std::atomic<int> handled { 0 };
    Running running(Builder {}.on_page_command([&](App const&, PageCall const&) -> std::optional<Reply> {
        ++handled;
        return std::nullopt;
    }),
        shell_test::context());
    ASSERT_TRUE(running.app->build_window(main_window_settings()));
    // start_dragging is answered by the shell itself with null and counted as a drag. The
    // page-command handler is never asked.
    EXPECT_EQ(call("main", Origin::local(), "plugin:window|start_dragging"), Reply(nullptr));
    EXPECT_EQ(hl::window("main")->drags, 1);
    EXPECT_EQ(handled, 0);
    // A call from an unknown window label fails in the headless backend itself.
    EXPECT_EQ(call("nowhere", Origin::local(), "plugin:window|start_dragging"), Reply(fail("headless: no window nowhere to call from")));
}

// ---- windows and screens

TEST_F(Headless, BuildsWindowsByLabelWithTheirSettings)
{
    // One screen at scale 2.0, so every logical value doubles. Logical position 100,80 becomes
    // 200,160, and 1280x840 becomes 2560x1680.
    hl::set_screens(std::vector<Screen> { { "retina", { { 0, 50 }, { 2880, 1750 } }, 2.0 } });
    Running running(Builder {}, shell_test::context());
    App app = *running.app;
    EXPECT_FALSE(app.find_window("main"));
    auto settings = main_window_settings();
    settings.position = LogicalPosition { 100, 80 };
    auto window = app.build_window(settings);
    ASSERT_TRUE(window);
    // Labels are unique and lookup needs the exact label, so "mai" finds nothing.
    EXPECT_EQ(app.build_window(settings).error(), "a window labelled main already exists");
    EXPECT_FALSE(app.find_window("mai"));
    ASSERT_TRUE(app.find_window("main"));

    auto state = hl::window("main");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->settings.title_bar_style, TitleBarStyle::Overlay);
    EXPECT_EQ(state->settings.window_buttons_position, (LogicalPosition { 14, 21 }));
    EXPECT_EQ(state->page, PageAddress::app("index.html"));
    EXPECT_EQ(window->scale_factor().value(), 2.0);
    EXPECT_EQ(window->inner_size().value(), (PhysicalSize { 2560, 1680 }));
    EXPECT_EQ(window->outer_position().value(), (PhysicalPosition { 200, 160 }));

    // Logical in, physical out; never below the minimum size.
    ASSERT_TRUE(window->set_inner_size({ 1000.5, 700 }));
    EXPECT_EQ(window->inner_size().value(), (PhysicalSize { 2001, 1400 }));
    // 500x300 is below the 960x640 minimum, so it becomes 960x640 logical, which is 1920x1280
    // physical.
    ASSERT_TRUE(window->set_inner_size({ 500, 300 }));
    EXPECT_EQ(window->inner_size().value(), (PhysicalSize { 1920, 1280 }));
    // Negative positions are kept: -10,25 becomes -20,50.
    ASSERT_TRUE(window->set_outer_position({ -10, 25 }));
    EXPECT_EQ(window->outer_position().value(), (PhysicalPosition { -20, 50 }));
    EXPECT_EQ(app.screens().value().at(0).work_area, (PhysicalRect { { 0, 50 }, { 2880, 1750 } }));
}

TEST_F(Headless, ShowsHidesFocusesAndNavigates)
{
    Running running(Builder {}, shell_test::context());
    App app = *running.app;
    auto window = app.build_window(main_window_settings());
    ASSERT_TRUE(window);
    // A window built from these settings starts out visible.
    EXPECT_TRUE(window->is_visible().value());
    ASSERT_TRUE(window->hide());
    EXPECT_FALSE(window->is_visible().value());
    // minimize_window simulates the user minimizing the window, outside the App API.
    ASSERT_TRUE(hl::minimize_window("main"));
    EXPECT_TRUE(window->is_minimized().value());
    ASSERT_TRUE(window->unminimize());
    ASSERT_TRUE(window->show());
    ASSERT_TRUE(window->set_focus());
    ASSERT_TRUE(app.show());
    ASSERT_TRUE(window->navigate("http://localhost:47241/"));
    // navigate accepts only absolute URLs. The refused one is not recorded, so only the first
    // navigation appears in the list.
    EXPECT_EQ(window->navigate("index.html"), Result<void>(fail("not an absolute URL: index.html")));
    ASSERT_TRUE(window->eval("document.title"));

    auto state = hl::window("main");
    EXPECT_TRUE(state->visible);
    EXPECT_FALSE(state->minimized);
    EXPECT_TRUE(state->focused);
    EXPECT_EQ(state->page, PageAddress::external("http://localhost:47241/"));
    EXPECT_EQ(state->navigations, (std::vector<std::string> { "http://localhost:47241/" }));
    EXPECT_EQ(state->scripts, (std::vector<std::string> { "document.title" }));
    EXPECT_EQ(hl::app_shows(), 1);
}

TEST_F(Headless, ForcedFailuresAndMissingWindowsComeBackAsErrors)
{
    // A failing screen list is given back unchanged by screens().
    hl::set_screens(fail("no display"));
    Running running(Builder {}, shell_test::context());
    App app = *running.app;
    EXPECT_EQ(app.screens().error(), "no display");
    // A forced BuildWindow failure leaves no window recorded. Setting nullopt clears the failure.
    hl::set_failure(hl::Op::BuildWindow, "out of windows");
    EXPECT_EQ(app.build_window(main_window_settings()).error(), "out of windows");
    EXPECT_FALSE(hl::window("main"));
    hl::set_failure(hl::Op::BuildWindow, std::nullopt);
    auto window = app.build_window(main_window_settings());
    ASSERT_TRUE(window);

    struct Case {
        hl::Op op;
        std::function<Result<void>()> run;
    };
    std::vector<Case> cases = {
        { hl::Op::Navigate, [&] { return window->navigate("http://localhost:47241/"); } },
        { hl::Op::Eval, [&] { return window->eval("window.location.reload()"); } },
        { hl::Op::Show, [&] { return window->show(); } },
        { hl::Op::IsVisible, [&] { return drop(window->is_visible()); } },
        { hl::Op::ScaleFactor, [&] { return drop(window->scale_factor()); } },
        { hl::Op::InnerSize, [&] { return drop(window->inner_size()); } },
        { hl::Op::SetOuterPosition, [&] { return window->set_outer_position({ 1, 1 }); } },
    };
    // For each operation, the forced error comes back unchanged, and after clearing it the same
    // call succeeds, so each failure affects only its own operation.
    for (auto const& c : cases) {
        hl::set_failure(c.op, "web view is gone");
        EXPECT_EQ(c.run(), Result<void>(fail("web view is gone")));
        hl::set_failure(c.op, std::nullopt);
        EXPECT_TRUE(c.run());
    }

    // The backend destroys the window as if it were closed outside the shell. The existing Window
    // handle then reports "window main not found" on every operation.
    ASSERT_TRUE(hl::destroy_window("main"));
    EXPECT_EQ(window->navigate("http://localhost:47241/").error(), "window main not found");
    EXPECT_EQ(window->is_visible().error(), "window main not found");
}

TEST_F(Headless, UserActionsReachTheWindowListenersBeforeTheShellActs)
{
    std::vector<std::string> seen;
    std::atomic<bool> keep_open { true };
    auto builder = Builder {}.on_window_event([&](Window const& window, WindowEvent& event) {
        switch (event.kind) {
        case WindowEventKind::Resized: seen.push_back(fmt::format("{} resized {}x{}", window.label(), event.size.width, event.size.height)); break;
        case WindowEventKind::Moved: seen.push_back(fmt::format("{} moved {},{}", window.label(), event.position.x, event.position.y)); break;
        case WindowEventKind::CloseRequested:
            seen.push_back(window.label() + " close requested");
            if (keep_open) {
                event.prevent_close();
                EXPECT_TRUE(window.hide());  // window operations work inside the listener
            }
            break;
        case WindowEventKind::FocusGained: seen.push_back(window.label() + " focus gained"); break;
        case WindowEventKind::FocusLost: seen.push_back(window.label() + " focus lost"); break;
        case WindowEventKind::Destroyed: seen.push_back(window.label() + " destroyed"); break;
        }
    });
    Running running(std::move(builder), shell_test::context());
    App app = *running.app;
    ASSERT_TRUE(app.build_window(main_window_settings()));
    auto other = main_window_settings();
    other.label = "other";
    ASSERT_TRUE(app.build_window(other));

    // The listener sees the size after clamping to the minimum: 960x640, not the requested
    // 100x100.
    ASSERT_TRUE(hl::resize_window("main", { 100, 100 }));  // stopped at the minimum size
    ASSERT_TRUE(hl::move_window("main", { -5, 30 }));
    ASSERT_TRUE(hl::focus_window("main"));
    ASSERT_TRUE(hl::focus_window("other"));
    // When other gains focus, main first loses it; the expected list shows "main focus lost"
    // before "other focus gained".
    ASSERT_TRUE(hl::blur_window("other"));
    // The first close is vetoed and the listener hides the window, so the window still exists but
    // is not visible. With keep_open false, the second close destroys it and a Destroyed event
    // follows.
    ASSERT_TRUE(hl::close_window("main"));
    EXPECT_TRUE(hl::window("main").has_value());
    EXPECT_FALSE(hl::window("main")->visible);
    keep_open = false;
    ASSERT_TRUE(hl::close_window("main"));
    EXPECT_FALSE(hl::window("main"));
    // Once destroyed, the backend no longer knows the label.
    EXPECT_EQ(hl::move_window("main", { 0, 0 }).error(), "no window main");

    EXPECT_EQ(seen, (std::vector<std::string> {
                        "main resized 960x640",
                        "main moved -5,30",
                        "main focus gained",
                        "main focus lost",
                        "other focus gained",
                        "other focus lost",
                        "main close requested",
                        "main close requested",
                        "main destroyed",
                    }));
}

// ---- tray icon

TEST_F(Headless, BuildsTheTrayIconAndDeliversItsClicksAndMenu)
{
    std::vector<std::string> seen;
    Running running(Builder {}, shell_test::context());
    App app = *running.app;
    TraySettings settings {
        .id = "quenmark-tray",
        .icon_png = shell_test::png(),
        .tooltip = "Quenmark",
        .menu = { { "open", "Open Quenmark" }, { "quit", "Quit" } },
        .icon_as_template = false,
        .menu_on_left_click = false,
        .on_menu = [&](App const&, std::string const& item) { seen.push_back("menu " + item); },
        .on_tray_event = [&](Tray const& tray, TrayEvent const& event) {
            seen.push_back(fmt::format("{} click {} {}", tray.id(), int(event.button), int(event.state)));
        },
    };
    auto tray = app.build_tray(settings);
    ASSERT_TRUE(tray);
    // Tray ids are unique and lookup needs the exact id.
    EXPECT_EQ(app.build_tray(settings).error(), "a tray icon with the id quenmark-tray already exists");
    EXPECT_FALSE(app.find_tray("other"));
    ASSERT_TRUE(app.find_tray("quenmark-tray"));

    auto state = hl::tray("quenmark-tray");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->tooltip, "Quenmark");
    EXPECT_EQ(state->menu, (std::vector<MenuItem> { { "open", "Open Quenmark" }, { "quit", "Quit" } }));
    EXPECT_FALSE(state->menu_on_left_click);

    auto icon = shell_test::png(64, 64);
    ASSERT_TRUE(tray->set_icon(icon));
    ASSERT_TRUE(tray->set_icon_as_template(AsTemplate::No));
    ASSERT_TRUE(tray->set_visible(Visibility::Visible));
    // The bytes are checked as PNG. The refused icon neither replaces the stored picture nor
    // counts as a set, so icon_sets stays 1.
    EXPECT_EQ(tray->set_icon(std::vector<uint8_t> { 1, 2, 3 }).error(), "tray icon picture: not a PNG image");
    state = hl::tray("quenmark-tray");
    EXPECT_EQ(state->icon_png, icon);
    EXPECT_EQ(state->icon_sets, 1);
    EXPECT_EQ(state->template_sets, 1);
    EXPECT_EQ(state->visible_sets, 1);

    ASSERT_TRUE(hl::click_tray("quenmark-tray", { TrayEventKind::Click, MouseButton::Left, ButtonState::Up }));
    ASSERT_TRUE(hl::choose_tray_item("quenmark-tray", "quit"));
    // Left button and button-up both print as 0.
    EXPECT_EQ(seen, (std::vector<std::string> { "quenmark-tray click 0 0", "menu quit" }));

    settings.id = "broken";
    // Starting with the PNG signature bytes is not enough. The tray is refused and nothing is
    // recorded under "broken".
    settings.icon_png = { 0x89, 'P', 'N', 'G' };
    EXPECT_EQ(app.build_tray(settings).error(), "tray icon picture: not a PNG image");
    EXPECT_FALSE(hl::tray("broken"));
}

// ---- restart

TEST_F(Headless, RestartEndsTheLoopWithoutExitEventsAndThePageGetsNoReply)
{
    // The runtime folder holds the single-instance socket, named after the app id passed to
    // context.
    shell_test::RuntimeDir runtime;
    std::vector<RunEventKind> seen;
    auto builder = Builder {}
                       .single_instance([](App const&, std::vector<std::string> const&, std::string const&) { })
                       .on_page_command([](App const& app, PageCall const&) -> std::optional<Reply> {
                           if (auto restarted = app.restart("/bin/true"); !restarted)
                               return fail(restarted.error());
                           return Json(nullptr);
                       });
    Running running(std::move(builder), shell_test::context("co.example.restart"), [&](App const&, RunEvent& event) { seen.push_back(event.kind); });
    ASSERT_TRUE(running.app->build_window(main_window_settings()));
    auto socket = runtime.path / "co.example.restart.sock";
    EXPECT_TRUE(std::filesystem::exists(socket));

    hl::set_failure(hl::Op::Restart, "exec failed");
    // The exec failure comes back prefixed with "restart <program>: ", and the single-instance
    // socket stays in place.
    EXPECT_EQ(call("main", Origin::local(), "restart_to_update"), Reply(fail("restart /bin/true: exec failed")));
    EXPECT_TRUE(std::filesystem::exists(socket));  // still the one instance
    hl::set_failure(hl::Op::Restart, std::nullopt);

    // A successful restart ends the main thread without answering the page, so the future holds an
    // empty optional. The socket is removed, and the run listener saw only Ready, with no
    // ExitRequested or Exit.
    EXPECT_FALSE(hl::call_command("main", Origin::local(), "restart_to_update").get().has_value());
    running.main.join();
    EXPECT_EQ(hl::restarted_to(), "/bin/true");
    EXPECT_FALSE(std::filesystem::exists(socket));
    EXPECT_EQ(seen, (std::vector { RunEventKind::Ready }));
}

TEST_F(Headless, RestartRefusesAProgramThatCannotRun)
{
    Running running(Builder {}, shell_test::context());
    // A program path that does not exist is refused up front with the system's error text. The
    // loop keeps running and no restart target is recorded.
    auto restarted = running.app->restart("/nonexistent/Quenmark");
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error(), "restart /nonexistent/Quenmark: No such file or directory");
    EXPECT_TRUE(hl::running());
    EXPECT_FALSE(hl::restarted_to());
}
