/*
 * Implements the launcher test fixture: temporary folders, file and zip writers, a health probe of
 * the running engine, the gate that holds the self-update schedule's sleeps, and LauncherTest's
 * set-up and tear-down. SetUp points each module at the test's own data folder, runtime folder,
 * distribution server and sleep hooks before any launch. TearDown then stops the launcher thread,
 * the schedule, the boot threads and the engine in that order and resets every hook. Between them
 * the helpers drive the launcher through the headless shell: launch runs quenmark_lib::run on the
 * main thread member, call sends commands with a local or engine origin, and the waits block on
 * the startup module's state.
 */
#include "core/fixture.hpp"

#include "api_bridge/api_bridge.hpp"
#include "app_updater/schedule.hpp"
#include "common/signing.hpp"
#include "zip_builder.hpp"
#include "lib.hpp"
#include "support/http.hpp"
#include "support/state_file.hpp"
#include "tray/tray.hpp"
#include "windows/windows.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unistd.h>

namespace core_test {

using namespace std::chrono_literals;

// A compile-time macro; engine bundles and archives are built from its tools/engines folder.
fs::path source_dir()
{
    return QUENMARK_SOURCE_DIR;
}

TempDir::TempDir()
{
    // mkdtemp replaces the six X's in place, so the pattern must be a writable string; canonical
    // then resolves any links in the temporary path.
    std::string pattern = (fs::temp_directory_path() / "quenmark-core-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = fs::canonical(pattern);
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

std::string read_text(fs::path const& path)
{
    // A missing or unreadable file reads as an empty string, the same as an empty file.
    auto bytes = support::read_file(path);
    return bytes ? *bytes : std::string();
}

void write_text(fs::path const& path, std::string_view text)
{
    // Parent folders are made first and an existing file is truncated; a failed write throws with
    // the path.
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string make_zip(std::vector<std::pair<std::string, std::string>> const& files)
{
    std::vector<test_zip::Entry> entries;
    for (auto const& [name, data] : files)
        entries.push_back(test_zip::file(name, data));
    // Entries keep the given order; the archive bytes are copied into a std::string.
    auto bytes = test_zip::make_zip(entries);
    return std::string(bytes.begin(), bytes.end());
}

std::string engine_zip(std::string const& engine)
{
    // With the default "demo" the archive holds one entry, server.js, read from
    // tools/engines/demo/server.js.
    return make_zip({ { "server.js", read_text(source_dir() / "tools/engines" / engine / "server.js") } });
}

std::optional<std::string> running_engine_version()
{
    support::http::Options options;
    // No proxy and short limits, 2 s to connect and 5 s for the whole reply, so the probe fails
    // quickly when nothing listens.
    options.no_proxy = true;
    options.connect_timeout = 2s;
    options.total_timeout = 5s;
    auto reply = support::http::get_all(api_bridge::engine_address() + "/healthz", options);
    if (!reply || reply->status != 200)
        return std::nullopt;
    // Parsing without exceptions turns a malformed body into a non-object, which gives none; a
    // body of {"data":{"bundleVersion":"1.0.0"}} gives "1.0.0".
    auto body = nlohmann::json::parse(reply->body, nullptr, false);
    if (!body.is_object() || !body.contains("data") || !body["data"].contains("bundleVersion"))
        return std::nullopt;
    return body["data"]["bundleVersion"].get<std::string>();
}

// ---------------------------------------------------------------------------------------------

ScheduleGate::ScheduleGate()
{
    // Each sleep is recorded in whole seconds (90500 ms becomes 90), waiters are woken, then the
    // call blocks until the gate closes or a pass is left; a pass is used up and answers true,
    // closing answers false.
    app_updater::testing::set_sleep([this](std::chrono::milliseconds duration) {
        std::unique_lock lock(m_mutex);
        m_sleeps.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(duration).count()));
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_closing || m_passes > 0; });
        if (m_closing)
            return false;
        --m_passes;
        return true;
    });
}

ScheduleGate::~ScheduleGate()
{
    {
        std::lock_guard lock(m_mutex);
        // Setting the flag under the lock before notifying means a blocked sleep sees it and
        // returns false; the hook is removed only after the schedule has been waited for.
        m_closing = true;
    }
    m_changed.notify_all();
    EXPECT_TRUE(app_updater::testing::wait_for_schedule(120s)) << "the self-update schedule did not end";
    app_updater::testing::set_sleep(nullptr);
}

void ScheduleGate::pass(int count)
{
    {
        std::lock_guard lock(m_mutex);
        // Passes add up: pass(2) lets the next two sleeps return.
        m_passes += count;
    }
    m_changed.notify_all();
}

std::vector<long> ScheduleGate::sleeps()
{
    std::lock_guard lock(m_mutex);
    return m_sleeps;
}

bool ScheduleGate::wait_for_sleeps(size_t n)
{
    std::unique_lock lock(m_mutex);
    // Woken by the hook at each recorded sleep; n counts every sleep since the gate was made, and
    // the wait gives false after 60 s.
    return m_changed.wait_for(lock, 60s, [&] { return m_sleeps.size() >= n; });
}

// ---------------------------------------------------------------------------------------------

void LauncherTest::SetUp()
{
    data_dir = tmp.path() / "data";
    resources = tmp.path() / "resources";
    runtime_dir = tmp.path() / "runtime";
    fs::create_directories(runtime_dir);
    // The runtime folder is owner-only, and XDG_RUNTIME_DIR is saved and pointed at it for the
    // test.
    fs::permissions(runtime_dir, fs::perms::owner_all);
    if (char const* old = std::getenv("XDG_RUNTIME_DIR"))
        previous_runtime_dir = old;
    ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);

    // Every module is reset before it is pointed at the test's paths: the bundle manager downloads
    // from the DistServer that serves tmp/dist.
    headless::reset();
    startup::testing::reset();
    app_updater::testing::reset();
    bundle_manager::testing::set_app_data_dir(data_dir);
    server = std::make_unique<test_common::DistServer>(tmp.path() / "dist");
    bundle_manager::testing::set_dist_base_url(server->base_url());
    schedule = std::make_unique<ScheduleGate>();
    // The tray's sleeps return at once, with no real waiting.
    tray::testing::set_sleep([](std::chrono::milliseconds) { return true; });
}

void LauncherTest::TearDown()
{
    // The launcher is exited with status 0 and joined first; then the gate is closed so the
    // schedule thread can end, boot and check threads are waited for, and only then is the engine
    // stopped and its watchers waited for.
    if (main.joinable()) {
        if (auto app = headless::app())
            app->exit(0);
        main.join();
    }
    schedule.reset();
    EXPECT_TRUE(startup::testing::wait_for_threads(120s)) << "a boot or check thread is still running";
    // The result is ignored: pending window saves get at most 10 s.
    headless::wait_for([] { return windows::testing::pending_scheduled_saves() == 0; }, 10s);
    api_bridge::stop();
    EXPECT_TRUE(api_bridge::testing::wait_for_watchers(30s)) << "an engine's exit watcher outlived it";

    headless::reset();
    startup::testing::reset();
    startup::testing::set_clock(nullptr);
    app_updater::testing::reset();
    app_updater::testing::set_service(nullptr);
    app_updater::testing::set_executable(std::nullopt);
    tray::testing::set_sleep(nullptr);
    bundle_manager::testing::set_dist_base_url("");
    bundle_manager::testing::set_app_data_dir("");
    server.reset();
    if (previous_runtime_dir)
        ::setenv("XDG_RUNTIME_DIR", previous_runtime_dir->c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

void LauncherTest::start_launcher()
{
    // A failed wait ends only this helper, with the thread still running; TearDown joins it.
    main = std::thread([] { quenmark_lib::run(); });
    ASSERT_TRUE(headless::wait_for([] { return headless::running(); })) << "the launcher's event loop did not start";
}

void LauncherTest::launch()
{
    start_launcher();
    ASSERT_TRUE(headless::wait_for([] { return headless::window("main").has_value(); }))
        << "the launcher did not open its main window";
}

bool LauncherTest::wait_for_phase(startup::Phase phase)
{
    // A boot ends in `ready` or `error`; either ends the wait.
    headless::wait_for(
        [&] {
            auto p = startup::launcher_status().phase;
            // Error also ends the wait, so a failed boot doesn't run the full 120 s, and no boot
            // may still be running.
            return (p == phase || p == startup::Phase::Error) && !startup::testing::booting();
        },
        120s);
    auto s = startup::launcher_status();
    // On a mismatch the status message and detail are printed.
    EXPECT_EQ(s.phase, phase) << s.message << (s.detail ? ": " + *s.detail : "");
    return s.phase == phase && !startup::testing::booting();
}

bool LauncherTest::wait_for_quiet()
{
    return startup::testing::wait_for_threads(120s);
}

void LauncherTest::quit()
{
    // Choosing the tray's Quit ends run, so the join returns.
    ASSERT_TRUE(headless::choose_tray_item(tray::TRAY_ID, tray::QUIT_ITEM));
    main.join();
}

bundle_manager::Bundle LauncherTest::install_bundle(std::string const& version, std::string const& engine)
{
    // Version 1.0.0 goes to data/bundles/v1.0.0; files already there are overwritten.
    auto dir = data_dir / "bundles" / ("v" + version);
    fs::create_directories(dir);
    fs::copy(source_dir() / "tools/engines" / engine, dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return { version, dir };
}

bundle_manager::Bundle LauncherTest::install_pending_blocker(std::string const& version)
{
    auto dir = data_dir / "bundles" / ("v" + version);
    // From data/bundles/v<version>, two levels up is the data folder, so the engine makes
    // data/pending.json/blocker and exits with status 1.
    write_text(dir / "server.js",
               "const fs = require('fs');\n"
               "const path = require('path');\n"
               "fs.mkdirSync(path.join(__dirname, '..', '..', 'pending.json', 'blocker'), { recursive: true });\n"
               "process.exit(1);\n");
    return { version, dir };
}

void LauncherTest::make_active(bundle_manager::Bundle const& bundle)
{
    auto written = bundle_manager::set_active(bundle);
    ASSERT_TRUE(written) << written.error();
}

void LauncherTest::make_pending(bundle_manager::Bundle const& bundle)
{
    auto written = bundle_manager::set_pending(bundle);
    ASSERT_TRUE(written) << written.error();
}

void LauncherTest::add_seed(std::string const& version, std::string const& zip)
{
    // The version file ends with a newline; the resource folder is set after both files are
    // written.
    write_text(resources / "seed-bundle" / "version", version + "\n");
    write_text(resources / "seed-bundle" / "bundle.zip", zip);
    headless::set_resource_dir(resources);
}

void LauncherTest::publish(std::string const& version, std::string const& zip)
{
    // Each call rewrites manifest.json, so the last publish is the one offered; the digest,
    // signature and size are all taken over the same zip bytes.
    std::string rel = "bundles/" + version + ".zip";
    server->put_file(rel, zip);
    nlohmann::ordered_json manifest;
    manifest["version"] = version;
    manifest["url"] = server->url("/" + rel);
    manifest["sha256"] = signing::sha256_hex(zip);
    manifest["signature"] = signing::sign_hex(zip);
    manifest["size"] = zip.size();
    server->put_file("manifest.json", manifest.dump(2));
}

std::vector<shell::Json> LauncherTest::statuses()
{
    std::vector<shell::Json> out;
    // Payloads of every status event, in the order they were sent.
    for (auto const& e : headless::events(startup::STATUS_EVENT))
        out.push_back(e.payload);
    return out;
}

std::vector<std::string> LauncherTest::status_messages()
{
    std::vector<std::string> out;
    for (auto const& s : statuses())
        out.push_back(s["message"].get<std::string>());
    return out;
}

std::optional<shell::Reply> LauncherTest::call(std::string const& command, shell::Origin origin)
{
    auto reply = headless::call_command("main", std::move(origin), command);
    // After 180 s with no answer a non-fatal failure is added and none is returned, so the
    // callers' checks fail as well.
    if (reply.wait_for(180s) != std::future_status::ready) {
        ADD_FAILURE() << command << " did not answer";
        return std::nullopt;
    }
    return reply.get();
}

std::optional<shell::Reply> LauncherTest::call_from_engine(std::string const& command)
{
    return call(command, shell::Origin::remote(startup::engine_page_url()));
}

std::optional<shell::Reply> LauncherTest::call_from_launcher(std::string const& command)
{
    return call(command, shell::Origin::local());
}

std::optional<std::string> LauncherTest::active_version()
{
    // The version of the installed bundle, or none when the bundle manager reports none.
    auto b = bundle_manager::installed_bundle();
    return b ? std::optional(b->version) : std::nullopt;
}

std::optional<std::string> LauncherTest::pending_version()
{
    auto b = bundle_manager::pending_bundle();
    return b ? std::optional(b->version) : std::nullopt;
}

}
