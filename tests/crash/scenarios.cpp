/*
 * Defines the crash-test scenarios, their set-up and checks, and the calls a child process makes
 * to run one of them. Each scenario lays out a data folder (bundle folders, pointer files, window
 * geometry) or a launcher install folder, then runs one operation. The operation is bracketed by
 * start_operation and end_operation. check_crashed judges the disk left when the child dies inside
 * that window, and check_done judges the disk after a full run. Checks compare folder trees read
 * from disk against fixed builds (Known) and add readable findings to a list. Scenarios are built
 * once, looked up by name, and fall back to describe_pointers when they give no describe function.
 */
#include "scenarios.hpp"

#include "api_bridge/api_bridge.hpp"
#include "bundle_manager/bundle_manager.hpp"
#include "shell/headless/headless.hpp"
#include "startup/startup.hpp"
#include "support/http.hpp"
#include "support/state_file.hpp"
#include "update_service/fixtures.hpp"
#include "update_service/install.hpp"
#include "windows/windows.hpp"
#include "zip_builder.hpp"

#include <algorithm>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace crash_test {

namespace {

using namespace std::chrono_literals;
using bundle_manager::Bundle;

// Relative path → content of every file below a folder; a symbolic link shows as "-> target".
using Files = std::map<std::string, std::string>;

// Reads the whole file or throws with the reader's error text, so a missing source file stops the
// set-up instead of becoming a finding.
std::string text_of(fs::path const& path)
{
    auto bytes = support::read_file(path);
    if (!bytes)
        throw std::runtime_error("cannot read " + path.string() + ": " + bytes.error());
    return *bytes;
}

// Creates any missing parent folders and truncates an existing file; the stream state is checked
// only after writing, so a failed open or a failed write both throw.
void write_text(fs::path const& path, std::string const& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// Returns nullopt only when dir is not a directory. An iteration error ends the walk quietly and
// returns what was read so far. Directories themselves are not listed, so an empty subfolder
// leaves no trace. A file that cannot be read still counts as present, but it never equals real
// content.
std::optional<Files> read_tree(fs::path const& dir)
{
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return std::nullopt;
    Files files;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // The key is relative to dir, e.g. dir/lib/util.js gives "lib/util.js", which is the form
        // Known::files uses.
        auto rel = it->path().lexically_relative(dir).string();
        if (it->is_symlink(ec))
            files[rel] = "-> " + fs::read_symlink(it->path(), ec).string();
        else if (it->is_regular_file(ec)) {
            auto bytes = support::read_file(it->path());
            files[rel] = bytes ? *bytes : "<unreadable>";
        }
    }
    return files;
}

// ---- the engine bundles the scenarios use

std::string engine_source(std::string const& engine)
{
    // The server.js of the named engine folder under tools/engines in the source tree; throws if
    // it cannot be read.
    return text_of(fs::path(QUENMARK_SOURCE_DIR) / "tools/engines" / engine / "server.js");
}

// One build of a bundle: its version and the exact set of files a complete folder of it holds, no
// more and no fewer.
struct Known {
    std::string version;
    Files files;
};

// Built once on first call; callers keep the returned address, and the builds lists compare by it.
Known const& v1()
{
    static Known const k { "1.0.0",
                           { { "server.js", engine_source("demo") },
                             { "lib/util.js", "module.exports = 'v1';\n" },
                             { "package.json", "{\"name\":\"engine\",\"version\":\"1.0.0\"}\n" } } };
    return k;
}

// Differs from v1 in lib/util.js, lacks package.json and adds two asset files. A folder that mixes
// the two builds therefore matches neither.
Known const& v2()
{
    static Known const k { "2.0.0",
                           { { "server.js", engine_source("demo") },
                             { "lib/util.js", "module.exports = 'v2';\n" },
                             { "assets/a.txt", std::string(20000, 'a') },
                             { "assets/b.txt", std::string(3000, 'b') } } };
    return k;
}

// An earlier, different build of 2.0.0 left in the bundles folder.
Known const& v2_stale()
{
    // Same version as v2 but other files, so a v2.0.0 folder caught between the two builds matches
    // neither of them.
    static Known const k { "2.0.0", { { "server.js", engine_source("demo") }, { "lib/old.js", "// stale\n" } } };
    return k;
}

// 2.0.0 whose engine listens but never answers its health check.
Known const& v2_silent()
{
    // Carries the version string of v2, so the trial checks list it in v2's place.
    static Known const k { "2.0.0",
                           { { "server.js", engine_source("never-answers") }, { "lib/util.js", "module.exports = 'v2';\n" } } };
    return k;
}

Known const& v3()
{
    static Known const k { "3.0.0", { { "server.js", engine_source("demo") }, { "lib/util.js", "module.exports = 'v3';\n" } } };
    return k;
}

// E.g. version "2.0.0" gives data/bundles/v2.0.0, the folder a pointer for that version must name.
fs::path folder_of(Context const& ctx, std::string const& version) { return ctx.data / "bundles" / ("v" + version); }

// Writes every file of the build. A folder_name puts the build under another name, e.g. "staging".
// The returned Bundle still carries the build's own version.
Bundle place(Context const& ctx, Known const& known, std::string const& folder_name = "")
{
    fs::path folder = folder_name.empty() ? folder_of(ctx, known.version) : ctx.data / "bundles" / folder_name;
    for (auto const& [name, content] : known.files)
        write_text(folder / name, content);
    return { known.version, folder };
}

// One archive entry per file of the build, named by its relative path.
std::vector<std::uint8_t> zip_of(Known const& known)
{
    std::vector<test_zip::Entry> entries;
    for (auto const& [name, content] : known.files)
        entries.push_back(test_zip::file(name, content));
    return test_zip::make_zip(entries);
}

// Pointer files as the launcher writes them (without its flushes: the set-up is never killed).
void make_active(Bundle const& b)
{
    // Written wherever app_data_dir points; the checks read ctx.data, so the two must be the same
    // folder, which use_context sets.
    auto data = bundle_manager::app_data_dir();
    write_text(*data / bundle_manager::ACTIVE_FILE, bundle_manager::serialise_pointer({ b.version, b.path.string() }));
}

void make_pending(Bundle const& b)
{
    auto data = bundle_manager::app_data_dir();
    write_text(*data / bundle_manager::PENDING_FILE, bundle_manager::serialise_pointer({ b.version, b.path.string() }));
}

// ---- checks from disk

std::string describe_difference(Files const& seen, Files const& expected)
{
    std::vector<std::string> notes;
    for (auto const& [name, content] : expected) {
        auto it = seen.find(name);
        if (it == seen.end())
            notes.push_back(name + " missing");
        else if (it->second != content)
            notes.push_back(fmt::format("{} differs ({} bytes, {} expected)", name, it->second.size(), content.size()));
    }
    for (auto const& [name, content] : seen)
        if (!expected.contains(name))
            notes.push_back(name + " is extra");
    std::string out;
    for (size_t i = 0; i < notes.size() && i < 4; ++i)
        out += (i ? ", " : "") + notes[i];
    if (notes.size() > 4)
        out += fmt::format(" and {} more", notes.size() - 4);
    return out;
}

// A bundle folder holds exactly one of the builds known for its version.
std::optional<std::string> incomplete(fs::path const& folder, std::string const& version,
                                      std::vector<Known const*> const& builds)
{
    auto tree = read_tree(folder);
    if (!tree)
        return fmt::format("{} does not exist", folder.string());
    // What an engine writes into its own folder while it runs is not part of the bundle.
    tree->erase("held.log");
    std::optional<std::string> closest;
    for (Known const* k : builds) {
        if (k->version != version)
            continue;
        if (*tree == k->files)
            return std::nullopt;
        closest = describe_difference(*tree, k->files);
    }
    // No listed build has this version, e.g. a pointer naming 3.0.0 checked against v1 and v2
    // only.
    if (!closest)
        return fmt::format("version {} was never installed", version);
    return fmt::format("{} is not a complete bundle: {}", folder.string(), *closest);
}

// A pointer file, when it is there, parses and names a complete bundle of an expected build.
void check_pointer(Context const& ctx, char const* file, bool may_be_absent, std::vector<Known const*> const& builds,
                   Findings& findings)
{
    fs::path path = ctx.data / file;
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        if (!may_be_absent)
            findings.push_back(fmt::format("{} is missing", file));
        return;
    }
    auto bytes = support::read_file(path);
    if (!bytes) {
        findings.push_back(fmt::format("{} cannot be read: {}", file, bytes.error()));
        return;
    }
    auto pointer = bundle_manager::parse_pointer(*bytes);
    if (!pointer) {
        findings.push_back(fmt::format("{} does not parse ({}): {:?}", file, pointer.error(), *bytes));
        return;
    }
    // The path must be exactly the canonical folder for its version. E.g. {2.0.0,
    // data/bundles/staging} is flagged even when that folder holds a complete 2.0.0.
    if (fs::path(pointer->path) != folder_of(ctx, pointer->version))
        findings.push_back(fmt::format("{} names {} for version {}", file, pointer->path, pointer->version));
    if (auto wrong = incomplete(pointer->path, pointer->version, builds))
        findings.push_back(fmt::format("{} names v{}, but {}", file, pointer->version, *wrong));
}

// A bundle folder that was there before is unchanged, or wholly one of the builds it may become.
void check_folder(Context const& ctx, std::string const& name, std::vector<Known const*> const& builds,
                  bool may_be_absent, Findings& findings)
{
    fs::path folder = ctx.data / "bundles" / name;
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
        if (!may_be_absent)
            findings.push_back(fmt::format("{} has disappeared", folder.string()));
        return;
    }
    // A folder holding something else, or half of one build and half of another, is reported with
    // the closest description incomplete gives.
    if (auto wrong = incomplete(folder, builds.front()->version, builds))
        findings.push_back(fmt::format("bundle files changed: {}", *wrong));
}

// What the next start would launch, decided from the disk alone with the network off: the
// start-up choice, then the activation of a pending bundle. Runs on a copy, so the state the
// crash left is judged again by the next run of the operation.
void check_next_start(Context const& ctx, std::vector<Known const*> const& builds, Findings& findings)
{
    // The checks below may change the data folder, so it is copied first. copy_symlinks keeps
    // links as links, which read_tree would record differently if followed.
    fs::path saved = ctx.dir / "data.saved";
    std::error_code ec;
    fs::remove_all(saved, ec);
    fs::copy(ctx.data, saved, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

    // The activation is judged only when the chosen bundle is complete; a failed choice or an
    // incomplete bundle ends the check with that one finding.
    auto first = bundle_manager::startup_bundle(std::nullopt, {});
    if (!first) {
        findings.push_back("the next start finds no bundle to launch: " + first.error());
    } else if (auto wrong = incomplete(first->path, first->version, builds)) {
        findings.push_back(fmt::format("the next start launches v{}, but {}", first->version, *wrong));
    } else if (auto pending = bundle_manager::activate_pending()) {
        if (auto bad = incomplete(pending->path, pending->version, builds))
            findings.push_back(fmt::format("the next start activates v{}, but {}", pending->version, *bad));
    }

    // Puts the copy back so check_done and the next run see exactly the state the crash left.
    fs::remove_all(ctx.data);
    fs::rename(saved, ctx.data);
}

// Gives nullopt both for a missing file and for one that does not parse; describe_pointers tells
// the two apart by checking existence first.
std::optional<std::string> pointer_version(Context const& ctx, char const* file)
{
    auto bytes = support::read_file(ctx.data / file);
    if (!bytes)
        return std::nullopt;
    auto pointer = bundle_manager::parse_pointer(*bytes);
    if (!pointer)
        return std::nullopt;
    return pointer->version;
}

// An expected nullopt is met by a file that is missing or that does not parse.
void expect_pointer(Context const& ctx, char const* file, std::optional<std::string> const& version, Findings& findings)
{
    auto seen = pointer_version(ctx, file);
    if (seen != version)
        findings.push_back(fmt::format("{} names {} instead of {}", file, seen.value_or("nothing"), version.value_or("nothing")));
}

// Names of direct children only; a missing folder gives an empty set, because the error is
// ignored.
std::set<std::string> entries_of(fs::path const& dir)
{
    std::set<std::string> names;
    std::error_code ec;
    for (auto const& e : fs::directory_iterator(dir, ec))
        names.insert(e.path().filename().string());
    return names;
}

// E.g. {"a", "b"} gives "a, b"; an empty set gives "nothing".
std::string joined(std::set<std::string> const& names)
{
    std::string out;
    for (auto const& n : names)
        out += (out.empty() ? "" : ", ") + n;
    return out.empty() ? "nothing" : out;
}

// ---- the child's pieces

shell::App make_app()
{
    // Resets the headless shell first, so each run starts with no windows from an earlier one. It
    // then builds the app and opens the main window on the launcher page, throwing on either
    // failure.
    shell::headless::reset();
    auto app = shell::build(shell::Builder {}, shell::Context {});
    if (!app)
        throw std::runtime_error("shell: " + app.error());
    if (auto opened = windows::open_main_window(*app, shell::PageAddress::app(windows::LAUNCHER_PAGE)); !opened)
        throw std::runtime_error(opened.error());
    return *app;
}

// Asks the running engine's /healthz with no proxy, at most 2 s to connect and 3 s in all. A
// status other than 200, a body that does not parse (parse is told not to throw), or a missing
// data.bundleVersion all give nullopt.
std::optional<std::string> engine_version()
{
    support::http::Options options;
    options.no_proxy = true;
    options.connect_timeout = 2s;
    options.total_timeout = 3s;
    auto reply = support::http::get_all(api_bridge::engine_address() + "/healthz", options);
    if (!reply || reply->status != 200)
        return std::nullopt;
    auto body = nlohmann::json::parse(reply->body, nullptr, false);
    if (!body.is_object() || !body.contains("data") || !body["data"].is_object() || !body["data"].contains("bundleVersion"))
        return std::nullopt;
    return body["data"]["bundleVersion"].get<std::string>();
}

// The engine that answers, then no engine at all.
std::string stop_engine()
{
    // Queried before stopping, so the result names the engine that was running when the operation
    // ended.
    auto running = engine_version();
    api_bridge::stop();
    return running.value_or("no engine");
}

// The BundleLock lives until return, so the whole install_zip call runs with it held.
Result<void> install_locked(std::string const& version, std::vector<std::uint8_t> const& zip, bundle_manager::Activate activate)
{
    bundle_manager::BundleLock held;
    auto installed = bundle_manager::install_zip(held, version, zip, activate, {});
    if (!installed)
        return fail(installed.error());
    return {};
}

// Long enough for the demo engine to answer on a busy machine (2 s was not, at a load of 20 on
// 8 cores); the engine that never answers costs this much on every start that tries it.
constexpr auto START_DEADLINE = 3s;

// ---- engine start with a pending engine that never answers (kept small: the start-up code
// around a new engine's first run is where these two change)

// A start with a pending bundle whose engine never answers: it must fall back to the active one.
Result<void> start_with_silent_pending(Context const&)
{
    // Only the boot lies inside the crash window; the version query and the stop come after
    // end_operation. Passes when boot succeeds and v1 is the engine left running.
    auto app = make_app();
    api_bridge::testing::set_start_deadline(START_DEADLINE);
    start_operation();
    auto booted = startup::boot(app);
    end_operation();
    std::string running = stop_engine();
    if (!booted)
        return fail("the start failed: " + booted.error());
    if (running != v1().version)
        return fail("the start left " + running + " running");
    return {};
}

// A running launcher applies a pending bundle whose engine never answers: it must go back to
// the previous engine.
Result<void> apply_silent_pending(Context const&)
{
    auto app = make_app();
    api_bridge::testing::set_start_deadline(START_DEADLINE);
    // Booted outside the crash window; a crash is only armed around applying the update.
    auto booted = startup::boot(app);
    if (!booted) {
        stop_engine();
        return fail("the start before the update failed: " + booted.error());
    }
    // A start that did not leave v1 running makes the rest meaningless, so the engine is stopped
    // and the run fails early.
    if (auto running = engine_version(); running != v1().version) {
        stop_engine();
        return fail("the start before the update left " + running.value_or("no engine") + " running");
    }
    // Prepared as the background update does, after the start (which prunes other folders).
    if (auto installed = install_locked(v2_silent().version, zip_of(v2_silent()), bundle_manager::Activate::No); !installed)
        return fail(installed.error());
    // Only the apply is inside the window. The run passes only when it is refused, its error ends
    // in " is still running.", and v1 answers afterwards.
    start_operation();
    auto applied = startup::apply_pending_update(app);
    end_operation();
    std::string running = stop_engine();
    if (applied)
        return fail("the engine that never answers was taken");
    if (!applied.error().ends_with(" is still running."))
        return fail("the update did not go back to the previous engine: " + applied.error());
    if (running != v1().version)
        return fail("the update left " + running + " running");
    return {};
}

// ---- launcher self-update (kept small: the install swap is where this changes)

// A launcher install folder as `cmake --install` lays it out, each file naming its version, and
// the install marker listing them (an update package carries it too).
Files launcher_files(std::string const& version)
{
    // Six files, each with the version in its content, so no file of 1.0.0 equals its 2.0.0
    // counterpart.
    std::string const app = "co.tovek.quenmark.desktop";
    Files files {
        { "bin/Quenmark", "#!/bin/sh\necho Quenmark " + version + "\n" },
        { "bin/node", "#!/bin/sh\necho node for " + version + "\n" },
        { "resources/seed-bundle/bundle.zip", "seed archive of " + version + "\n" + std::string(4096, 'z') },
        { "resources/seed-bundle/version", version + "\n" },
        { "share/applications/" + app + ".desktop", "[Desktop Entry]\nName=Quenmark " + version + "\n" },
        { "share/icons/hicolor/256x256/apps/" + app + ".png", "png of " + version + std::string(2048, 'p') },
    };
    // The list is built before the marker is added, so the marker names every other file but not
    // itself.
    nlohmann::json listed = nlohmann::json::array();
    for (auto const& [name, content] : files)
        listed.push_back(name);
    files[update_service::install::MARKER_PATH]
        = nlohmann::json { { "identifier", update_service::install::MARKER_IDENTIFIER }, { "files", listed } }.dump(2) + "\n";
    return files;
}

// Files under bin/ are executable (0755); all others are 0644.
unsigned launcher_mode(std::string const& name) { return name.starts_with("bin/") ? 0755 : 0644; }

void make_launcher_install(Context const& ctx, std::string const& version)
{
    // The mode is set after writing, so the install folder's modes match what launcher_package
    // records for the same names.
    for (auto const& [name, content] : launcher_files(version)) {
        write_text(ctx.install / name, content);
        fs::permissions(ctx.install / name, static_cast<fs::perms>(launcher_mode(name)));
    }
}

std::string const& launcher_package()
{
    // The 2.0.0 package is built once, with the same modes as a real install, and reused by every
    // later call.
    static std::string const package = [] {
        std::vector<update_fixtures::Entry> entries;
        for (auto const& [name, content] : launcher_files("2.0.0"))
            entries.push_back(update_fixtures::file(name, content, launcher_mode(name)));
        return update_fixtures::make_tar_gz(entries);
    }();
    return package;
}

// The version the install folder wholly is: every file of that version, runnable programs, and
// nothing else.
std::optional<std::string> launcher_version(Context const& ctx)
{
    // A missing folder is nullopt and equals neither version. Since no file is shared between
    // versions, at most one can match. Only bin/Quenmark is tested for the owner's execute bit.
    auto tree = read_tree(ctx.install);
    for (std::string version : { "1.0.0", "2.0.0" }) {
        if (tree != launcher_files(version))
            continue;
        struct stat st {};
        if (::stat((ctx.install / "bin/Quenmark").c_str(), &st) != 0 || !(st.st_mode & S_IXUSR))
            return std::nullopt;
        return version;
    }
    return std::nullopt;
}

Result<void> install_launcher(Context const& ctx)
{
    // The package is built before start_operation, so its building is never inside the crash
    // window.
    auto const& package = launcher_package();
    start_operation();
    return update_service::install::install_package(update_fixtures::bytes_of(package), ctx.install);
}

// The same where the file system cannot exchange two folders in one step.
Result<void> install_launcher_without_exchange(Context const& ctx)
{
    // Same package and window; only the swap method differs, forced to Renames.
    auto const& package = launcher_package();
    start_operation();
    return update_service::install::install_package(update_fixtures::bytes_of(package), ctx.install,
                                                    update_service::install::SwapMethod::Renames);
}

void check_launcher_crashed(Context const& ctx, Findings& findings)
{
    // The next start finishes an interrupted install before anything else.
    if (auto finished = update_service::install::finish_interrupted(ctx.install / "bin/Quenmark"); !finished)
        findings.push_back("the next start cannot finish the interrupted install: " + finished.error());
    // The finding lists the install's parent folder, where any leftover beside the install would
    // show.
    if (!launcher_version(ctx))
        findings.push_back(fmt::format("the launcher install is neither wholly 1.0.0 nor wholly 2.0.0; the install's "
                                       "folder holds: {}",
                                       joined(entries_of(ctx.install.parent_path()))));
}

void check_launcher_done(Context const& ctx, Findings& findings)
{
    // Besides being wholly 2.0.0, the install's parent must hold only the install folder itself.
    auto version = launcher_version(ctx);
    if (version != "2.0.0")
        findings.push_back("the launcher install is " + version.value_or("incomplete") + ", not 2.0.0");
    auto entries = entries_of(ctx.install.parent_path());
    // E.g. a leftover folder from the swap beside the install makes this set hold two names.
    if (entries != std::set<std::string> { ctx.install.filename().string() })
        findings.push_back("left beside the launcher install: " + joined(entries));
}

// ---- window geometry

constexpr windows::WindowGeometry OLD_GEOMETRY { 1000, 700, 10, 20 };
constexpr windows::WindowGeometry NEW_GEOMETRY { 1300, 900, 40, 50 };

std::string shown(std::optional<windows::WindowGeometry> const& g)
{
    return g ? fmt::format("{}x{} at {},{}", g->width, g->height, g->x, g->y) : "none";
}

// Each pointer shows as absent, unreadable or v<version>, then the bundles folder's entries.
std::string describe_pointers(Context const& ctx)
{
    auto named = [&](char const* file) {
        std::error_code ec;
        if (!fs::exists(ctx.data / file, ec))
            return std::string("absent");
        auto version = pointer_version(ctx, file);
        return version ? "v" + *version : std::string("unreadable");
    };
    return fmt::format("active.json {}, pending.json {}, bundles: {}", named(bundle_manager::ACTIVE_FILE),
                       named(bundle_manager::PENDING_FILE), joined(entries_of(ctx.data / "bundles")));
}

// The install's version, or "incomplete", then the entries beside it.
std::string describe_launcher(Context const& ctx)
{
    return fmt::format("install {}, beside it: {}", launcher_version(ctx).value_or("incomplete"),
                       joined(entries_of(ctx.install.parent_path())));
}

// ---- the scenarios

std::vector<Scenario> make_scenarios()
{
    // Scenarios run in the order they are pushed here.
    std::vector<Scenario> all;

    // Installing 2.0.0 as active over a stale folder of 2.0.0 that "pending.json" names.
    all.push_back({
        .name = "install",
        .prepare =
            [](Context const& ctx) {
                // The set-up writes v1 before the stale v2.0.0 folder, then its pointer, so both
                // pointers name folders that are already complete.
                make_active(place(ctx, v1()));
                make_pending(place(ctx, v2_stale()));
            },
        .run =
            [](Context const&) {
                // The archive is made before the window opens, so only the install itself can be
                // interrupted.
                auto zip = zip_of(v2());
                start_operation();
                return install_locked(v2().version, zip, bundle_manager::Activate::Yes);
            },
        .check_crashed =
            [](Context const& ctx, Findings& f) {
                // During the crash, active may name v1 or v2, and the v2.0.0 folder may still be
                // the stale build or already the new one, but never a mix.
                std::vector<Known const*> builds { &v1(), &v2(), &v2_stale() };
                check_pointer(ctx, bundle_manager::ACTIVE_FILE, false, builds, f);
                check_pointer(ctx, bundle_manager::PENDING_FILE, true, builds, f);
                check_folder(ctx, "v1.0.0", { &v1() }, false, f);
                check_folder(ctx, "v2.0.0", { &v2_stale(), &v2() }, false, f);
                check_next_start(ctx, builds, f);
            },
        .check_done =
            [](Context const& ctx, Findings& f) {
                // Active must be v2, complete and nothing else; v1.0.0 must survive unchanged.
                check_pointer(ctx, bundle_manager::ACTIVE_FILE, false, { &v2() }, f);
                expect_pointer(ctx, bundle_manager::ACTIVE_FILE, "2.0.0", f);
                // A pending pointer naming the active version reads as nothing pending.
                if (auto pending = pointer_version(ctx, bundle_manager::PENDING_FILE); pending && pending != "2.0.0")
                    f.push_back("pending.json names " + *pending);
                check_folder(ctx, "v1.0.0", { &v1() }, false, f);
            },
    });

    // The background update's installation: 2.0.0 as pending beside the active 1.0.0.
    all.push_back({
        .name = "install_pending",
        .prepare = [](Context const& ctx) { make_active(place(ctx, v1())); },
        .run =
            [](Context const&) {
                // Same archive as the install scenario, but installed without activating.
                auto zip = zip_of(v2());
                start_operation();
                return install_locked(v2().version, zip, bundle_manager::Activate::No);
            },
        .check_crashed =
            [](Context const& ctx, Findings& f) {
                // Active must stay v1 throughout; pending may be absent or name a complete v2,
                // never the stale or a half-written one.
                std::vector<Known const*> builds { &v1(), &v2() };
                check_pointer(ctx, bundle_manager::ACTIVE_FILE, false, { &v1() }, f);
                check_pointer(ctx, bundle_manager::PENDING_FILE, true, { &v2() }, f);
                check_folder(ctx, "v1.0.0", { &v1() }, false, f);
                check_next_start(ctx, builds, f);
            },
        .check_done =
            [](Context const& ctx, Findings& f) {
                expect_pointer(ctx, bundle_manager::ACTIVE_FILE, "1.0.0", f);
                expect_pointer(ctx, bundle_manager::PENDING_FILE, "2.0.0", f);
                // After success the pending pointer must exist, unlike in the crash check.
                check_pointer(ctx, bundle_manager::PENDING_FILE, false, { &v2() }, f);
                check_folder(ctx, "v1.0.0", { &v1() }, false, f);
            },
    });

    // Activation of the pending 2.0.0 (no engine start).
    all.push_back({
        .name = "activate",
        .prepare =
            [](Context const& ctx) {
                make_active(place(ctx, v1()));
                make_pending(place(ctx, v2()));
            },
        .run =
            [](Context const& ctx) -> Result<void> {
                // The activation is the whole operation; both folders are already complete before
                // the window opens.
                start_operation();
                auto activated = bundle_manager::activate_pending();
                // Activated already by the interrupted run: the pending pointer, if still there,
                // names the active version.
                if (!activated && pointer_version(ctx, bundle_manager::ACTIVE_FILE) == "2.0.0")
                    return {};
                if (!activated)
                    return fail(activated.error());
                return {};
            },
        .check_crashed =
            [](Context const& ctx, Findings& f) {
                // Active may be either version, but both folders must stay untouched, since
                // activation only moves pointers.
                std::vector<Known const*> builds { &v1(), &v2() };
                check_pointer(ctx, bundle_manager::ACTIVE_FILE, false, builds, f);
                check_pointer(ctx, bundle_manager::PENDING_FILE, true, { &v2() }, f);
                check_folder(ctx, "v1.0.0", { &v1() }, false, f);
                check_folder(ctx, "v2.0.0", { &v2() }, false, f);
                check_next_start(ctx, builds, f);
            },
        .check_done =
            [](Context const& ctx, Findings& f) {
                // Active must be v2; pending may be gone or name 2.0.0, which counts as nothing
                // pending.
                expect_pointer(ctx, bundle_manager::ACTIVE_FILE, "2.0.0", f);
                check_pointer(ctx, bundle_manager::ACTIVE_FILE, false, { &v2() }, f);
                if (auto pending = pointer_version(ctx, bundle_manager::PENDING_FILE); pending && pending != "2.0.0")
                    f.push_back("pending.json names " + *pending);
            },
    });

    // Pruning after 2.0.0 started, with 3.0.0 pending and leftovers of every kind.
    all.push_back({
        .name = "prune",
        .prepare =
            [](Context const& ctx) {
                // Leftovers: v1.0.0 and v0.9.0 hold v1, staging holds the stale build, and notes
                // and vnotes.txt are not bundle folders.
                place(ctx, v1());
                place(ctx, v1(), "v0.9.0");
                place(ctx, v2_stale(), "staging");
                make_active(place(ctx, v2()));
                make_pending(place(ctx, v3()));
                write_text(ctx.data / "bundles/notes/readme.txt", "kept\n");
                write_text(ctx.data / "bundles/vnotes.txt", "kept\n");
            },
        .run =
            [](Context const& ctx) {
                start_operation();
                // The Bundle given names 2.0.0 as the one running; prune_inactive returns nothing
                // to check, so the run always succeeds.
                bundle_manager::prune_inactive({ v2().version, folder_of(ctx, v2().version) });
                return Result<void> {};
            },
        .check_crashed =
            [](Context const& ctx, Findings& f) {
                // A crash may leave any mix of the removable folders, but both pointers and their
                // folders, and the notes folder, must be intact.
                std::vector<Known const*> builds { &v2(), &v3() };
                check_pointer(ctx, bundle_manager::ACTIVE_FILE, false, { &v2() }, f);
                check_pointer(ctx, bundle_manager::PENDING_FILE, false, { &v3() }, f);
                check_folder(ctx, "v2.0.0", { &v2() }, false, f);
                check_folder(ctx, "v3.0.0", { &v3() }, false, f);
                if (read_tree(ctx.data / "bundles/notes") != Files { { "readme.txt", "kept\n" } })
                    f.push_back("bundles/notes changed");
                check_next_start(ctx, builds, f);
            },
        .check_done =
            [](Context const& ctx, Findings& f) {
                // Of the leftovers only the two non-bundle entries remain: v1.0.0, v0.9.0 and
                // staging are gone.
                auto entries = entries_of(ctx.data / "bundles");
                if (entries != std::set<std::string> { "notes", "v2.0.0", "v3.0.0", "vnotes.txt" })
                    f.push_back("bundles holds " + joined(entries));
                check_folder(ctx, "v2.0.0", { &v2() }, false, f);
                check_folder(ctx, "v3.0.0", { &v3() }, false, f);
            },
    });

    // Pointer and window-geometry writes through the state-file writer.
    all.push_back({
        .name = "pointers",
        .prepare =
            [](Context const& ctx) {
                // v2 and v3 are placed but not yet named, so the run only rewrites pointer files.
                make_active(place(ctx, v1()));
                place(ctx, v2());
                place(ctx, v3());
                write_text(ctx.data / windows::GEOMETRY_FILE, windows::geometry_text(OLD_GEOMETRY));
            },
        .run =
            [](Context const& ctx) -> Result<void> {
                // The window is resized and moved before the window opens, so only the three
                // state-file writes can be interrupted.
                auto app = make_app();
                auto window = app.find_window(windows::MAIN_WINDOW_LABEL);
                if (!window)
                    return fail("no main window");
                (void)window->set_inner_size({ NEW_GEOMETRY.width, NEW_GEOMETRY.height });
                (void)window->set_outer_position({ NEW_GEOMETRY.x, NEW_GEOMETRY.y });
                start_operation();
                // Each failure returns at once, so a failed set_active skips both later writes.
                if (auto ok = bundle_manager::set_active({ v2().version, folder_of(ctx, v2().version) }); !ok)
                    return ok;
                if (auto ok = bundle_manager::set_pending({ v3().version, folder_of(ctx, v3().version) }); !ok)
                    return ok;
                windows::save_main_window_geometry(app);
                return {};
            },
        .check_crashed =
            [](Context const& ctx, Findings& f) {
                // Active may be old or new, and pending absent or v3. window.json must parse as
                // one of the two geometries, never a mix or nothing.
                std::vector<Known const*> builds { &v1(), &v2(), &v3() };
                check_pointer(ctx, bundle_manager::ACTIVE_FILE, false, { &v1(), &v2() }, f);
                check_pointer(ctx, bundle_manager::PENDING_FILE, true, { &v3() }, f);
                auto geometry = windows::load_window_geometry();
                if (geometry != OLD_GEOMETRY && geometry != NEW_GEOMETRY)
                    f.push_back("window.json holds " + shown(geometry));
                check_next_start(ctx, builds, f);
            },
        .check_done =
            [](Context const& ctx, Findings& f) {
                // After success both pointers have moved and window.json holds the new geometry.
                expect_pointer(ctx, bundle_manager::ACTIVE_FILE, "2.0.0", f);
                expect_pointer(ctx, bundle_manager::PENDING_FILE, "3.0.0", f);
                if (auto geometry = windows::load_window_geometry(); geometry != NEW_GEOMETRY)
                    f.push_back("window.json holds " + shown(geometry));
            },
    });

    // Shared by both trial scenarios. Active must name v1 or a complete v2_silent, and the v1
    // folder must not change.
    auto trial_crashed = [](Context const& ctx, Findings& f) {
        std::vector<Known const*> builds { &v1(), &v2_silent() };
        check_pointer(ctx, bundle_manager::ACTIVE_FILE, false, builds, f);
        check_pointer(ctx, bundle_manager::PENDING_FILE, true, builds, f);
        check_folder(ctx, "v1.0.0", { &v1() }, false, f);
        // The next start itself is the next run of the operation (a real start with engines).
    };
    // After success v1 is still active; the silent engine may remain pending or be gone.
    auto trial_done = [](Context const& ctx, Findings& f) {
        expect_pointer(ctx, bundle_manager::ACTIVE_FILE, "1.0.0", f);
        check_pointer(ctx, bundle_manager::ACTIVE_FILE, false, { &v1() }, f);
        check_pointer(ctx, bundle_manager::PENDING_FILE, true, { &v2_silent() }, f);
    };

    all.push_back({
        .name = "trial",
        .engines = true,
        .prepare =
            [](Context const& ctx) {
                make_active(place(ctx, v1()));
                // The silent build is pending from the start, so the boot itself meets it.
                make_pending(place(ctx, v2_silent()));
            },
        .run = start_with_silent_pending,
        .check_crashed = trial_crashed,
        .check_done = trial_done,
    });

    all.push_back({
        .name = "trial_apply",
        .engines = true,
        .prepare =
            [](Context const& ctx) { make_active(place(ctx, v1())); },
        .run = apply_silent_pending,
        .check_crashed = trial_crashed,
        .check_done = trial_done,
    });

    // Starts from a full 1.0.0 install and swaps in the 2.0.0 package by the default method.
    all.push_back({
        .name = "self_update",
        .prepare = [](Context const& ctx) { make_launcher_install(ctx, "1.0.0"); },
        .run = install_launcher,
        .check_crashed = check_launcher_crashed,
        .check_done = check_launcher_done,
        .describe = describe_launcher,
    });

    // The same update, forced to use renames.
    all.push_back({
        .name = "self_update_fallback",
        .prepare = [](Context const& ctx) { make_launcher_install(ctx, "1.0.0"); },
        .run = install_launcher_without_exchange,
        .check_crashed = check_launcher_crashed,
        .check_done = check_launcher_done,
        .describe = describe_launcher,
    });

    // Only the launcher scenarios bring their own description; every other one describes pointers
    // and bundles.
    for (auto& s : all)
        if (!s.describe)
            s.describe = describe_pointers;
    return all;
}

}

Context Context::at(fs::path const& dir)
{
    // E.g. /tmp/x gives data at /tmp/x/data and the install folder under /tmp/x/app, so the app
    // folder is the parent the launcher checks list.
    return { dir, dir / "data", dir / "app" / "Quenmark" };
}

std::vector<Scenario> const& scenarios()
{
    // Built on first use; the Scenario addresses handed out by find_scenario stay valid because
    // the vector never changes.
    static std::vector<Scenario> const all = make_scenarios();
    return all;
}

Scenario const* find_scenario(std::string_view name)
{
    // Linear search by exact name; nullptr when no scenario has it.
    for (auto const& s : scenarios())
        if (s.name == name)
            return &s;
    return nullptr;
}

void use_context(Context const& ctx)
{
    // Points bundle_manager at the scenario's data folder, which the pointer helpers and checks
    // all rely on.
    bundle_manager::testing::set_app_data_dir(ctx.data);
    // Nothing listens on the discard port of this machine: every request fails at once.
    bundle_manager::testing::set_dist_base_url("http://127.0.0.1:9");
}

void start_operation()
{
    // When the parent passed a descriptor, byte 1 tells it the operation has begun; a failed write
    // is ignored.
    if (char const* fd = std::getenv("QM_CRASH_READY_FD")) {
        char byte = 1;
        (void)!::write(std::atoi(fd), &byte, 1);
    }
    // qm_crash_arm is called only when some loaded object defines it; without it, the byte above
    // is the only signal.
    if (auto arm = reinterpret_cast<void (*)()>(::dlsym(RTLD_DEFAULT, "qm_crash_arm")))
        arm();
}

void end_operation()
{
    // Byte 2 marks the end. Removing the variable makes later calls send nothing, so end_operation
    // run again after a scenario's own call writes once.
    if (char const* fd = std::getenv("QM_CRASH_READY_FD")) {
        char byte = 2;
        (void)!::write(std::atoi(fd), &byte, 1);
        ::unsetenv("QM_CRASH_READY_FD");
    }
    // qm_crash_disarm is called, when defined, on every call, even after the variable is gone.
    if (auto disarm = reinterpret_cast<void (*)()>(::dlsym(RTLD_DEFAULT, "qm_crash_disarm")))
        disarm();
}

int run_in_child(Scenario const& scenario, fs::path const& dir)
{
    // The context is set before run, so the run and any pointer writes use this scenario's data
    // folder.
    Context ctx = Context::at(dir);
    use_context(ctx);
    auto done = scenario.run(ctx);
    // Always called after run, so a run that never ends its own window still sends the end byte
    // when it returns.
    end_operation();
    if (!done) {
        // The run's error goes to standard error and the exit code is 1; success is 0.
        std::fprintf(stderr, "%s\n", done.error().c_str());
        return 1;
    }
    return 0;
}

}
