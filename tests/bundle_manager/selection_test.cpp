// Choosing the bundle to launch (with the first-run download), activation, pruning and the
// engine update state, against a real local server with real signed archives.
#include "net_fixture.hpp"

#include "common/child_output.hpp"
#include "common/signing.hpp"
#include "quenmark_build_settings.hpp"
#include "zip_builder.hpp"

#include <future>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

namespace bm = bundle_manager;
using net_test::NetTest;
using support::log::Level;
using test_common::Rule;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Every report, in order.
struct Progression {
    // Reports are kept in the order the callback received them, so tests can check the first, the
    // last and each one by its position.
    std::vector<bm::Progress> list;
    // The returned callback captures this, so the Progression must outlive every call to it; each
    // test keeps it on the stack for the whole bundle_manager call it watches.
    bm::OnProgress callback()
    {
        return [this](bm::Progress p) { list.push_back(std::move(p)); };
    }
    // Counts the reports that hold alternative T of the Progress variant; after a successful
    // first-run download, for example, count<Checking>() and count<Installing>() are each expected
    // to be 1.
    template<typename T>
    size_t count() const
    {
        return static_cast<size_t>(
            std::count_if(list.begin(), list.end(), [](bm::Progress const& p) { return std::holds_alternative<T>(p); }));
    }
};

// Only a regular file counts, so a folder or a dangling entry named server.js gives false.
bool has_server_js(std::filesystem::path const& dir)
{
    return std::filesystem::is_regular_file(dir / "server.js");
}

// Lists every entry directly under data_dir/bundles by file name, including plain files and links,
// so pruning tests see exactly what is left. The error_code overload turns a missing bundles
// folder into an empty list instead of an exception.
std::vector<std::string> bundle_folders(std::filesystem::path const& data_dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (auto const& e : std::filesystem::directory_iterator(data_dir / "bundles", ec))
        names.push_back(e.path().filename().string());
    // The order of directory_iterator is unspecified; sorting lets tests compare against a fixed,
    // alphabetical vector.
    std::sort(names.begin(), names.end());
    return names;
}

// Runs `body` in a forked child that has a mount namespace of its own with a small, empty
// memory file system mounted at `where`, and returns what the body returned; none when
// mounting is not permitted here.
template<typename Body>
std::optional<std::string> with_small_disk(std::filesystem::path const& where, char const* size, Body body)
{
    // The mount is the setup step and body runs after it in the child. Only the returned string
    // comes back to this process, so the body must put everything the test checks into that
    // string.
    return test_child::output_of([&] { return test_child::mount_small_disk(where.c_str(), size); }, body);
}

}

// ---- first run -------------------------------------------------------------------------------

TEST_F(NetTest, FirstRunDownloadsVerifiesAndInstallsTheEngine)
{
    // A real engine with enough payload that the download is more than one piece.
    std::string payload(3'000'000, '\0');
    // Fills the payload with bytes that change with the index, so the byte-for-byte comparison of
    // assets/blob.bin after installation would catch a missing, repeated or misplaced piece.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>((i * 2654435761u) >> 13);
    // The engine's server.js answers any request and listens on the port taken from the PORT
    // environment variable.
    std::string zip = net_test::make_zip({ { "server.js", "require('http').createServer((q, s) => s.end('ok')).listen(process.env.PORT);\n" },
                                           { "assets/blob.bin", payload } });
    // The third argument is the minimum launcher version. It equals the "1.0.0" passed to
    // ensure_bundle below, so the engine is accepted; the "launcher too old" case shows a higher
    // minimum is refused.
    auto manifest = publish("2.0.0", zip, "1.0.0");

    // Nothing on disk, no seed: the start-up choice has nothing to offer.
    Progression none;
    // With no resource folder and nothing active, startup_bundle fails without any report and
    // without a request, since the request log at the end holds only the two made by
    // ensure_bundle.
    auto nothing = bm::startup_bundle(std::nullopt, none.callback());
    ASSERT_FALSE(nothing.has_value());
    EXPECT_EQ(nothing.error(), "no Quenmark engine installed");
    EXPECT_TRUE(none.list.empty());

    // Every report is made while the bundle lock is held (seen from another thread).
    Progression p;
    size_t reports_without_lock = 0;
    auto got = bm::ensure_bundle("1.0.0", [&](bm::Progress report) {
        // The probe runs on another thread, so it sees whether the lock is held by the reporting
        // call rather than re-entering it; get() blocks the callback until the answer is in, so
        // the report is recorded while the call is still inside ensure_bundle.
        bool held = std::async(std::launch::async, [] {
                        // A failed try_lock means the lock is taken (held is true); on success the
                        // probe releases it at once so the running installation is not blocked.
                        if (!bm::BUNDLE_OP.try_lock())
                            return true;
                        bm::BUNDLE_OP.unlock();
                        return false;
                    }).get();
        reports_without_lock += held ? 0 : 1;
        p.list.push_back(std::move(report));
    });
    // The error text is streamed into the failure message so a broken download shows its reason.
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(reports_without_lock, 0u);
    EXPECT_EQ(got->version, "2.0.0");
    // Installed bundles live in data_dir/bundles under "v" followed by their version, here v2.0.0.
    EXPECT_EQ(got->path, data_dir / "bundles" / "v2.0.0");
    EXPECT_TRUE(has_server_js(got->path));
    EXPECT_EQ(net_test::slurp(got->path / "assets" / "blob.bin"), payload);

    // Checking, then downloads from 0 to the whole archive with its total, then Installing.
    ASSERT_GE(p.list.size(), 4u);
    EXPECT_TRUE(std::holds_alternative<bm::progress::Checking>(p.list.front()));
    EXPECT_TRUE(std::holds_alternative<bm::progress::Installing>(p.list.back()));
    EXPECT_EQ(p.count<bm::progress::Checking>(), 1u);
    EXPECT_EQ(p.count<bm::progress::Installing>(), 1u);
    // Preparing is the report for installing a shipped seed; a download never makes it.
    EXPECT_EQ(p.count<bm::progress::Preparing>(), 0u);
    std::vector<bm::progress::Downloading> downloads;
    // Every report strictly between the first and the last must be a Downloading; the ASSERT ends
    // the test at the first report of another kind and names its index.
    for (size_t i = 1; i + 1 < p.list.size(); ++i) {
        auto const* d = std::get_if<bm::progress::Downloading>(&p.list[i]);
        ASSERT_NE(d, nullptr) << "report " << i;
        downloads.push_back(*d);
    }
    ASSERT_GE(downloads.size(), 2u);
    // Downloading holds the bytes received and the total; the first report is {0, size of the
    // archive} and the last is {size, size}, so the progress covers the whole archive.
    EXPECT_EQ(downloads.front(), (bm::progress::Downloading { 0, zip.size() }));
    EXPECT_EQ(downloads.back(), (bm::progress::Downloading { zip.size(), zip.size() }));

    // "active.json" names the new bundle, and the next start takes it from disk alone.
    auto active = bm::installed_bundle();
    ASSERT_TRUE(active.has_value());
    EXPECT_EQ(*active, *got);
    EXPECT_FALSE(std::filesystem::exists(data_dir / "pending.json"));
    Progression again;
    // The second start needs only what is on disk: no reports, no request and one log line naming
    // the installed version.
    auto next = bm::startup_bundle(std::nullopt, again.callback());
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ(*next, *got);
    EXPECT_TRUE(again.list.empty());
    EXPECT_EQ(log.count(Level::Info, "launching installed bundle v2.0.0"), 1u);

    // Exactly two requests over the whole test: one manifest GET and one archive GET. The several
    // Downloading reports therefore come from a single request, and neither startup_bundle call
    // contacted the server.
    auto seen = server->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/manifest.json");
    EXPECT_EQ(seen[1].path, "/bundles/2.0.0.zip");
}

TEST_F(NetTest, FirstRunFailuresInstallNothing)
{
    auto good = net_test::engine_zip("2.0.0");
    // Each case arranges the server, then states what must follow the fixed error prefix that
    // ensure_bundle returns.
    struct Case {
        char const* name;
        // Runs after the previous case's rules and request log are cleared.
        std::function<void()> arrange;
        std::function<std::string()> reason;  // what follows "Couldn't download the Quenmark engine: "
        bool exact;                           // false: the reason is a prefix
    };
    // A newly made key in the test folder that the launcher does not know, used to sign the
    // archive in the "signed by another key" case.
    std::string other_key = (tmp.path / "other.pem").string();
    signing::write_new_key_pem(other_key);

    // Every case must fail before anything is installed; the loop below checks that no pointer
    // file and no bundle folder appears.
    Case const cases[] = {
        { "manifest missing", [&] { server->rule({ .path = "/manifest.json", .status = 404 }); },
          [] { return std::string("manifest HTTP 404 Not Found"); }, true },
        { "manifest with a duplicate key",
          [&] { server->rule({ .path = "/manifest.json", .body = R"({"version":"2.0.0","version":"2.0.0","url":"u","sha256":"a","signature":"b"})" }); },
          [] { return std::string("manifest parse failed: error decoding response body"); }, true },
        { "launcher too old",
          [&] { publish("3.0.0", good, "2.0.0"); },
          [&] { return "engine v3.0.0 requires Quenmark 2.0.0 or newer (this is 1.0.0); download the latest app from " + server->base_url(); },
          true },
        { "archive missing",
          [&] {
              // Publishing writes the manifest and the archive under the server root; removing the
              // archive leaves a manifest naming a file the server answers with 404.
              auto m = publish("2.0.0", good);
              std::filesystem::remove(server->root() / "bundles" / "2.0.0.zip");
          },
          [] { return std::string("bundle HTTP 404 Not Found"); }, true },
        { "archive cut off",
          [&] {
              auto m = publish("2.0.0", good);
              // The server closes the connection after 100 bytes of the archive. The text after
              // the prefix comes from the HTTP client, so only the prefix is compared.
              server->rule({ .path = "/bundles/2.0.0.zip", .drop_after = 100 });
          },
          [] { return std::string("bundle download interrupted: "); }, false },
        { "digest mismatch",
          [&] {
              auto m = publish("2.0.0", good);
              // put_manifest rewrites only the manifest, so the archive downloads in full but its
              // digest differs from the one announced; the message names both digests.
              m.sha256 = signing::sha256_hex("something else");
              put_manifest(m);
          },
          [&] { return "SHA-256 mismatch (expected " + signing::sha256_hex("something else") + ", got " + signing::sha256_hex(good) + ")"; },
          true },
        { "signed by another key",
          [&] {
              auto m = publish("2.0.0", good);
              // The digest still matches, so the failure comes from the signature check alone.
              m.signature = signing::sign_hex(good, other_key);
              put_manifest(m);
          },
          [] { return std::string("Ed25519 verification failed: signature error: Verification equation was not satisfied"); }, true },
        { "archive without server.js",
          [&] { publish("2.0.0", net_test::make_zip({ { "app/server.js", "x" } })); },
          [] { return std::string("bundle v2.0.0 has no server.js"); }, true },
        { "manifest naming an invalid version",
          [&] {
              // A version containing a space is refused after the manifest is read; only the start
              // of the message is fixed.
              auto m = publish("2.0.0", good);
              m.version = "2.0.0 beta";
              put_manifest(m);
          },
          [] { return std::string("invalid bundle version "); }, false },
    };
    // Files published by earlier cases are not removed here; each arrange publishes what it needs.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        server->clear_rules();
        server->forget_requests();
        c.arrange();
        Progression p;
        // Every case runs against an empty data folder, so each failure is a first-run failure.
        auto got = bm::ensure_bundle("1.0.0", p.callback());
        ASSERT_FALSE(got.has_value());
        std::string expected = "Couldn't download the Quenmark engine: " + c.reason();
        if (c.exact)
            EXPECT_EQ(got.error(), expected);
        else
            EXPECT_THAT(got.error(), StartsWith(expected));
        // Even failures that happen before any download begins report Checking first.
        ASSERT_FALSE(p.list.empty());
        EXPECT_TRUE(std::holds_alternative<bm::progress::Checking>(p.list.front()));
        // Neither pointer file nor a folder for either version may exist, so a failed first run
        // leaves nothing half installed.
        EXPECT_FALSE(std::filesystem::exists(data_dir / "active.json"));
        EXPECT_FALSE(std::filesystem::exists(data_dir / "pending.json"));
        EXPECT_FALSE(std::filesystem::exists(data_dir / "bundles" / "v2.0.0"));
        EXPECT_FALSE(std::filesystem::exists(data_dir / "bundles" / "v3.0.0"));
    }
}

TEST_F(NetTest, FirstRunRefusedByMinimumVersionDownloadsNothing)
{
    publish("3.0.0", net_test::engine_zip("2.0.0"), "2.0.0");
    // The minimum-version check uses the manifest alone, so the archive below is never requested.
    auto got = bm::ensure_bundle("1.0.0", {});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(server->requests_for("/bundles/3.0.0.zip").empty());
}

TEST_F(NetTest, FirstRunWithoutAServer)
{
    // The base URL is saved before the server goes away, because the expected error names the
    // manifest address.
    std::string base = server->base_url();
    // Destroying the server closes its port, so the manifest request fails at sending.
    server.reset();
    Progression p;
    auto got = bm::ensure_bundle("1.0.0", p.callback());
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error(), StartsWith("Couldn't download the Quenmark engine: manifest fetch failed: error sending request for url (" +
                                        base + "/manifest.json): "));
    // The failure comes before any download, so Checking is the only report.
    ASSERT_EQ(p.list.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<bm::progress::Checking>(p.list.front()));
}

TEST_F(NetTest, FirstRunWithAServerThatNeverAnswers)
{
    // The server accepts the request but never replies; the client's time limit ends the call,
    // with a message containing "timed out".
    server->rule({ .path = "/manifest.json", .stall = true });
    auto got = bm::ensure_bundle("1.0.0", {});
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error(), StartsWith("Couldn't download the Quenmark engine: manifest fetch failed: "));
    EXPECT_THAT(got.error(), HasSubstr("timed out"));
    EXPECT_FALSE(std::filesystem::exists(data_dir / "active.json"));
}

TEST_F(NetTest, EnsureKeepsTheCachedBundleWhenTheManifestNamesIt)
{
    // make_bundle_dir creates the folder for the version; set_active writes active.json naming it.
    auto cached = make_bundle_dir("2.0.0");
    ASSERT_TRUE(bm::set_active(cached).has_value());
    // Even a minimum launcher version above ours does not matter for the installed engine.
    publish("2.0.0", net_test::engine_zip("2.0.0"), "9.0.0");
    // Snapshot of the pointer files from the fixture; comparing it after the call shows that
    // nothing was rewritten.
    auto before = pointers();
    auto got = bm::ensure_bundle("1.0.0", {});
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, cached);
    EXPECT_EQ(pointers(), before);
    EXPECT_TRUE(server->requests_for("/bundles/2.0.0.zip").empty());
    auto records = log.records();
    // Keeping the cached bundle in this case is not a failure, so not a single warning is logged.
    EXPECT_EQ(std::count_if(records.begin(), records.end(), [](auto const& r) { return r.level == Level::Warn; }), 0);
}

TEST_F(NetTest, EnsureFallsBackToTheCachedBundle)
{
    auto cached = make_bundle_dir("1.0.0");
    ASSERT_TRUE(bm::set_active(cached).has_value());
    auto m = publish("2.0.0");
    // The manifest's digest no longer matches the archive, so the update fails after the download.
    m.sha256 = std::string(64, '0');
    put_manifest(m);
    auto before = pointers();

    auto got = bm::ensure_bundle("1.0.0", {});
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, cached);
    EXPECT_EQ(pointers(), before);
    // The failed update leaves no v2.0.0 folder behind.
    EXPECT_FALSE(std::filesystem::exists(data_dir / "bundles" / "v2.0.0"));
    auto records = log.records();
    // The fallback is logged as a warning that names the cached version and the reason, under the
    // bundle manager's log target.
    auto warned = std::find_if(records.begin(), records.end(), [](auto const& r) { return r.level == Level::Warn; });
    ASSERT_NE(warned, records.end());
    EXPECT_THAT(warned->message, StartsWith("OTA update skipped, running cached v1.0.0: SHA-256 mismatch (expected 000"));
    EXPECT_EQ(warned->target, "quenmark_lib::bundle_manager");
}

TEST_F(NetTest, EnsureInstallsANewerManifestAsActive)
{
    auto cached = make_bundle_dir("1.0.0");
    ASSERT_TRUE(bm::set_active(cached).has_value());
    // A pending pointer naming the version being installed is consumed by the installation.
    ASSERT_TRUE(bm::set_pending(make_bundle_dir("2.0.0")).has_value());
    // With one argument, publish uses the fixture's default archive and minimum version.
    publish("2.0.0");
    auto got = bm::ensure_bundle("1.0.0", {});
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->version, "2.0.0");
    EXPECT_EQ(bm::installed_bundle(), *got);
    EXPECT_FALSE(std::filesystem::exists(data_dir / "pending.json"));
    // VERSION is read from the folder active.json now names.
    EXPECT_EQ(net_test::slurp(got->path / "VERSION"), "2.0.0\n");
}

// ---- start-up choice -------------------------------------------------------------------------

TEST_F(NetTest, StartupInstallsTheSeedWhenNothingIsActive)
{
    auto resources = tmp.path / "resources";
    // The version text has a leading space and a trailing newline, and still installs as 1.4.0, so
    // the seed's version is trimmed before it is checked.
    net_test::write_seed(resources, " 1.4.0\n", net_test::engine_zip("1.4.0"));
    Progression p;
    auto got = bm::startup_bundle(resources, p.callback());
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->version, "1.4.0");
    EXPECT_EQ(bm::installed_bundle(), *got);
    // A seed install makes exactly two reports, Preparing with the version and then Installing;
    // with no network step there is no Checking or Downloading.
    ASSERT_EQ(p.list.size(), 2u);
    EXPECT_EQ(p.list[0], bm::Progress(bm::progress::Preparing { "1.4.0" }));
    EXPECT_EQ(p.list[1], bm::Progress(bm::progress::Installing {}));
    EXPECT_EQ(log.count(Level::Info, "launching shipped bundle v1.4.0"), 1u);
    // The seed comes from the resource folder alone, with no request to the server.
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(NetTest, StartupPrefersTheActiveBundleAndReportsNothing)
{
    auto active = make_bundle_dir("1.0.0");
    ASSERT_TRUE(bm::set_active(active).has_value());
    auto resources = tmp.path / "resources";
    net_test::write_seed(resources, "1.4.0", net_test::engine_zip("1.4.0"));
    Progression p;
    // An active bundle wins over the seed, so the seed is neither unpacked nor reported.
    auto got = bm::startup_bundle(resources, p.callback());
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, active);
    EXPECT_TRUE(p.list.empty());
    EXPECT_FALSE(std::filesystem::exists(data_dir / "bundles" / "v1.4.0"));
}

TEST_F(NetTest, StartupWithABrokenSeedWarnsAndFails)
{
    auto resources = tmp.path / "resources";
    // A version with a space inside is refused even though the archive itself is valid.
    net_test::write_seed(resources, "1.4.0 beta", net_test::engine_zip("1.4.0"));
    auto got = bm::startup_bundle(resources, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "shipped bundle has an invalid version");
    // The same reason is both returned and logged once as a warning.
    EXPECT_EQ(log.count(Level::Warn, "shipped bundle could not be installed: shipped bundle has an invalid version"), 1u);

    // A resource folder without any seed is the same as none.
    auto empty = bm::startup_bundle(tmp.path / "no-resources", {});
    EXPECT_EQ(empty.error(), "no Quenmark engine installed");
}

// ---- activation ------------------------------------------------------------------------------

TEST_F(NetTest, ActivatePendingMovesThePointer)
{
    // With no pending pointer at all, the refusal is the user-facing sentence.
    EXPECT_EQ(bm::activate_pending().error(), "No update is ready to refresh.");

    auto v1 = make_bundle_dir("1.0.0");
    auto v2 = make_bundle_dir("2.0.0");
    ASSERT_TRUE(bm::set_active(v1).has_value());
    ASSERT_TRUE(bm::set_pending(v2).has_value());
    auto got = bm::activate_pending();
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, v2);
    EXPECT_EQ(bm::installed_bundle(), v2);
    // Activation moves the pointer: active.json names v2.0.0 and pending.json is gone.
    EXPECT_FALSE(std::filesystem::exists(data_dir / "pending.json"));
    EXPECT_EQ(log.count(Level::Info, "activating downloaded bundle v2.0.0"), 1u);

    // Nothing pending any more.
    EXPECT_EQ(bm::activate_pending().error(), "No update is ready to refresh.");
}

TEST_F(NetTest, ActivatePendingRefusesTheActiveVersionAndUnusablePointers)
{
    auto v2 = make_bundle_dir("2.0.0");
    ASSERT_TRUE(bm::set_active(v2).has_value());
    // The pending pointer names the active version itself, so there is nothing to switch to.
    ASSERT_TRUE(bm::set_pending(v2).has_value());
    auto before = pointers();
    EXPECT_EQ(bm::activate_pending().error(), "No update is ready to refresh.");
    EXPECT_EQ(pointers(), before);  // "pending.json" stays

    // A pending folder without server.js is no pending bundle.
    auto v3 = make_bundle_dir("3.0.0");
    ASSERT_TRUE(bm::set_pending(v3).has_value());
    // Removing server.js makes the pending folder unusable; the refusal is the same and the active
    // bundle stays v2.0.0.
    std::filesystem::remove(v3.path / "server.js");
    EXPECT_EQ(bm::activate_pending().error(), "No update is ready to refresh.");
    EXPECT_EQ(bm::installed_bundle(), v2);
}

// Until the new engine answers, the way back is on disk; without an active bundle there is none.
TEST_F(NetTest, ActivationRecordsTheTrialFirst)
{
    auto v1 = make_bundle_dir("1.0.0");
    auto v2 = make_bundle_dir("2.0.0");
    ASSERT_TRUE(bm::set_active(v1).has_value());
    ASSERT_TRUE(bm::set_pending(v2).has_value());
    std::vector<std::string> changes;
    // The testing hook is called after each change to a pointer file, with a short text naming it,
    // so the test can see the order of the writes.
    bm::testing::set_after_change([&](std::string_view change) { changes.emplace_back(change); });
    auto got = bm::activate_pending();
    // The hook is cleared right after the call, before any ASSERT can end the test early and leave
    // it set.
    bm::testing::set_after_change(nullptr);
    ASSERT_TRUE(got.has_value()) << got.error();
    // The trial record comes first, so a kill after any later step still finds on disk the bundle
    // to go back to.
    EXPECT_EQ(changes, (std::vector<std::string> { "trial.json written", "active.json written", "pending.json removed" }));
    // The record holds the previous active bundle and the new one, in that order.
    EXPECT_EQ(bm::read_trial(), (bm::Trial { v1, v2 }));
    // end_trial removes the record; read_trial then finds none.
    bm::end_trial();
    EXPECT_EQ(bm::read_trial(), std::nullopt);

    // No previous bundle: nothing to go back to, no record.
    std::filesystem::remove(data_dir / "active.json");
    auto v3 = make_bundle_dir("3.0.0");
    ASSERT_TRUE(bm::set_pending(v3).has_value());
    ASSERT_TRUE(bm::activate_pending().has_value());
    EXPECT_FALSE(std::filesystem::exists(data_dir / "trial.json"));
}

// A record that cannot be written stops the switch: the active bundle stays and the pending
// one waits.
TEST_F(NetTest, ActivationWithoutARecordIsNotMade)
{
    auto v1 = make_bundle_dir("1.0.0");
    auto v2 = make_bundle_dir("2.0.0");
    ASSERT_TRUE(bm::set_active(v1).has_value());
    ASSERT_TRUE(bm::set_pending(v2).has_value());
    // A folder with a child sits where trial.json would go, so the record cannot be written.
    std::filesystem::create_directories(data_dir / "trial.json" / "blocker");
    auto before = pointers();
    auto got = bm::activate_pending();
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(got.error().empty());
    // The failed record leaves active.json and pending.json exactly as they were.
    EXPECT_EQ(pointers(), before);
}

// A first start on a full disk: the seed does not fit. startup_bundle returns the failure that
// says how much it needs, logs it, and leaves nothing in "bundles" that would keep the
// first-run download from the space.
TEST_F(NetTest, StartupOnAFullDiskNamesTheRealFailure)
{
    auto resources = tmp.path / "resources";
    std::vector<test_zip::Entry> entries { test_zip::file("server.js", "// engine\n") };
    // Forty files of 50,000 bytes each, about 2 MB once extracted, more than the 1m file system
    // mounted below can hold.
    for (int i = 0; i < 40; ++i)
        entries.push_back(test_zip::file("lib/f" + std::to_string(i) + ".js", std::string(50'000, static_cast<char>('a' + i % 26))));
    auto zip = test_zip::make_zip(entries);
    net_test::write_seed(resources, "1.4.0", std::string(zip.begin(), zip.end()));
    // The data folder must exist before a file system can be mounted on it.
    std::filesystem::create_directories(data_dir);
    auto seen = with_small_disk(data_dir, "1m", [&] {
        support::log::Capture capture;
        auto got = bm::startup_bundle(resources, {});
        // The child reports the result, each log record and the state of the bundles folder as
        // lines of one string.
        std::string seen = got ? "started\n" : "error " + got.error() + "\n";
        for (auto const& r : capture.records())
            seen += (r.level == Level::Warn ? "warn " : "other ") + r.message + "\n";
        std::error_code ec;
        // With an error_code, is_empty returns false when the folder is missing, so "bundles
        // empty" needs the folder to exist with nothing in it.
        seen += std::filesystem::is_empty(data_dir / "bundles", ec) ? "bundles empty\n" : "bundles not empty\n";
        return seen;
    });
    // Where mounting is not permitted the test is skipped rather than failed.
    if (!seen)
        GTEST_SKIP() << "cannot mount a file system here";
    // The free space varies with the mount, so the text is checked only up to that figure and
    // after it.
    std::string const refusal = "not enough free space to install v1.4.0: it needs 2.0 MiB, ";
    EXPECT_THAT(*seen, StartsWith("error " + refusal));
    // Right after the error line, the log holds the same refusal as a warning.
    EXPECT_THAT(*seen, HasSubstr(" is free\nwarn shipped bundle could not be installed: " + refusal));
    EXPECT_THAT(*seen, HasSubstr("bundles empty\n"));
}

// ---- pruning ---------------------------------------------------------------------------------

TEST_F(NetTest, PruneKeepsTheRunningAndPendingBundlesOnly)
{
    auto v110 = make_bundle_dir("1.1.0");
    auto v120 = make_bundle_dir("1.2.0");
    auto v130 = make_bundle_dir("1.3.0");
    // The pending bundle is kept as well as the running one passed to prune_inactive.
    ASSERT_TRUE(bm::set_pending(v130).has_value());
    auto bundles = data_dir / "bundles";
    // staging and vendor are folders a prune removes; notes, and the plain file v-file, are left
    // alone.
    std::filesystem::create_directories(bundles / "staging" / "partial");
    std::filesystem::create_directories(bundles / "vendor");
    std::filesystem::create_directories(bundles / "notes");
    std::ofstream(bundles / "v-file") << "not a folder";
    // A link named like a bundle goes (the link, not what it points at).
    std::filesystem::create_directories(tmp.path / "elsewhere");
    std::ofstream(tmp.path / "elsewhere" / "keep.txt") << "x";
    // A link named like a bundle sits in the bundles folder, pointing at a folder outside it.
    std::filesystem::create_directory_symlink(tmp.path / "elsewhere", bundles / "vlink");

    // Removed: v1.1.0, staging, vendor and the link vlink. Kept: the running v1.2.0, the pending
    // v1.3.0, the notes folder and the plain file v-file.
    bm::prune_inactive(v120);
    EXPECT_EQ(bundle_folders(data_dir), (std::vector<std::string> { "notes", "v-file", "v1.2.0", "v1.3.0" }));
    // Removing the link leaves the folder it pointed at, and the file inside, in place.
    EXPECT_TRUE(std::filesystem::exists(tmp.path / "elsewhere" / "keep.txt"));
    // Each removed folder is logged with its full path.
    EXPECT_EQ(log.count(Level::Info, "pruned old bundle " + v110.path.string()), 1u);
    EXPECT_EQ(log.count(Level::Info, "pruned old bundle " + (bundles / "staging").string()), 1u);
    EXPECT_EQ(log.count(Level::Info, "pruned old bundle " + (bundles / "vendor").string()), 1u);
}

TEST_F(NetTest, PruneNamesFoldersByTheirLastComponent)
{
    auto v1 = make_bundle_dir("1.0.0");
    auto v2 = make_bundle_dir("2.0.0");
    auto v3 = make_bundle_dir("3.0.0");
    // Pointer paths edited by hand may end in a separator or "."; they still name their folder.
    ASSERT_TRUE(bm::set_pending({ "3.0.0", v3.path / "." }).has_value());
    // The running path ends in a separator and still protects v2.0.0; only v1.0.0 is removed.
    bm::prune_inactive({ "2.0.0", v2.path.string() + "/" });
    EXPECT_EQ(bundle_folders(data_dir), (std::vector<std::string> { "v2.0.0", "v3.0.0" }));
    EXPECT_EQ(log.count(Level::Info, "pruned old bundle " + v1.path.string()), 1u);
}

// The folders an unfinished trial names are the way back after a kill: never pruned.
TEST_F(NetTest, PruneKeepsTheFoldersOfAnUnfinishedTrial)
{
    auto v1 = make_bundle_dir("1.0.0");
    auto v2 = make_bundle_dir("2.0.0");
    auto v3 = make_bundle_dir("3.0.0");
    make_bundle_dir("4.0.0");
    {
        // write_trial takes the lock object as an argument; the block releases the lock before
        // prune_inactive runs.
        bm::BundleLock held;
        ASSERT_TRUE(bm::write_trial(held, { v1, v2 }).has_value());
    }
    // v4.0.0 goes; v1.0.0 and v2.0.0 stay because the open trial names them, and v3.0.0 is
    // running.
    bm::prune_inactive(v3);
    EXPECT_EQ(bundle_folders(data_dir), (std::vector<std::string> { "v1.0.0", "v2.0.0", "v3.0.0" }));
    bm::end_trial();
    // Once the trial has ended, only the running bundle is left.
    bm::prune_inactive(v3);
    EXPECT_EQ(bundle_folders(data_dir), (std::vector<std::string> { "v3.0.0" }));
}

// A folder that cannot be removed (something is mounted on it) is named in a warning, and the
// other folders still go.
TEST_F(NetTest, PruneWarnsAboutAFolderItCannotRemove)
{
    auto v100 = make_bundle_dir("1.0.0");
    auto v110 = make_bundle_dir("1.1.0");
    auto v120 = make_bundle_dir("1.2.0");
    // The small file system is mounted on v1.1.0 inside the child, so removing that folder fails
    // as busy while the rest of the prune goes on.
    auto seen = with_small_disk(v110.path, "1m", [&] {
        support::log::Capture capture;
        bm::prune_inactive(v120);
        std::string seen;
        for (auto const& r : capture.records())
            seen += (r.level == Level::Warn ? "warn " : "info ") + r.message + "\n";
        seen += std::filesystem::exists(v100.path) ? "1.0.0 kept\n" : "1.0.0 gone\n";
        return seen;
    });
    if (!seen)
        GTEST_SKIP() << "cannot mount a file system here";
    // The warning gives "prune", the path and the system's error text.
    EXPECT_THAT(*seen, HasSubstr("warn prune " + v110.path.string() + ": Device or resource busy\n"));
    // The failure on one folder does not stop the removal of v1.0.0.
    EXPECT_THAT(*seen, HasSubstr("1.0.0 gone\n"));
}

// ---- ota_status ------------------------------------------------------------------------------

TEST_F(NetTest, OtaStatusAnswers)
{
    auto v1 = make_bundle_dir("1.0.0");
    auto v2 = make_bundle_dir("2.0.0");
    std::string manifest = server->base_url() + "/manifest.json";

    // Pending alone does not count without an active bundle.
    ASSERT_TRUE(bm::set_pending(v2).has_value());
    // nlohmann::json keeps object keys sorted by default, so dump() lists the keys alphabetically.
    // A pending version is null while nothing is active.
    EXPECT_EQ(bm::ota_status().dump(),
              R"({"activePath":null,"activeVersion":null,"manifestUrl":")" + manifest + R"(","pendingVersion":null})");

    ASSERT_TRUE(bm::set_active(v1).has_value());
    auto both = bm::ota_status();
    // Building the expected object with nlohmann::json gives the same sorted key order and path
    // escaping as the status.
    EXPECT_EQ(both.dump(), nlohmann::json({ { "activePath", v1.path.string() },
                                            { "activeVersion", "1.0.0" },
                                            { "manifestUrl", manifest },
                                            { "pendingVersion", "2.0.0" } })
                               .dump());

    // Once pending names the active version it no longer counts as pending, and pendingVersion is
    // null.
    ASSERT_TRUE(bm::set_pending(v1).has_value());
    EXPECT_TRUE(bm::ota_status()["pendingVersion"].is_null());
}

TEST_F(NetTest, TheBuildSettingIsTheDefaultAddress)
{
    // An empty override drops back to the address from the build settings.
    bm::testing::set_dist_base_url("");
    EXPECT_EQ(bm::manifest_url(), std::string(build_settings::DIST_BASE_URL) + "/manifest.json");
    EXPECT_THAT(bm::manifest_url(), StartsWith("https://"));
}
