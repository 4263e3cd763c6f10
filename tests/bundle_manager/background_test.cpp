// Background preparation of other engine versions against a real local server: seed, manifest,
// rollback, refusals, announcements, and other threads changing the pointers meanwhile.
#include "net_fixture.hpp"

#include "common/signing.hpp"

#include <atomic>
#include <gmock/gmock.h>
#include <map>
#include <mutex>
#include <thread>

namespace bm = bundle_manager;
using net_test::NetTest;
using support::log::Level;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

// What on_ready saw: the versions, and how many requests the server had seen at each call.
struct Announcements {
    // Null is allowed; each call then records zero requests.
    test_common::DistServer* server { nullptr };
    std::vector<std::string> versions;
    std::vector<size_t> requests_before;
    // Each call appends the announced version and the server's request count at that moment, so a
    // test can show an announcement came before any download.
    bm::OnReady callback()
    {
        return [this](std::string const& version) {
            // Never called under the bundle lock: taking it here would dead-lock otherwise.
            { std::lock_guard probe(bm::BUNDLE_OP); }
            versions.push_back(version);
            requests_before.push_back(server ? server->requests().size() : 0);
        };
    }
};

// From NetTest the tests use server, data_dir, log, tmp, publish, put_manifest, pointers and
// make_bundle_dir; this fixture adds the announcement recorder and a few helpers.
class BackgroundTest : public NetTest {
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        // Links the recorder to the server made for this test, so its request counts come from
        // that server.
        ready.server = server.get();
    }
    // A failed ASSERT here returns only from this helper, not from the calling test.
    void start_with(std::string const& active_version, std::optional<std::string> pending_version = std::nullopt)
    {
        ASSERT_TRUE(bm::set_active(make_bundle_dir(active_version)).has_value());
        if (pending_version) {
            ASSERT_TRUE(bm::set_pending(make_bundle_dir(*pending_version)).has_value());
        }
    }
    // Counts only archive downloads under /bundles/; the bool adds one or zero, so manifest
    // fetches don't count.
    size_t archive_requests()
    {
        size_t n = 0;
        for (auto const& r : server->requests())
            n += r.path.starts_with("/bundles/");
        return n;
    }
    // An empty string stands for no pending bundle.
    std::string pending_version()
    {
        auto p = bm::pending_bundle();
        return p ? p->version : "";
    }

    Announcements ready;
};

}

TEST_F(BackgroundTest, NothingRunningMeansNothingToPrepare)
{
    publish("2.0.0");
    // With no active bundle, prepare_update fails before any request even though a newer manifest
    // is published.
    auto got = bm::prepare_update("1.0.0", std::nullopt, ready.callback());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "no running bundle");
    EXPECT_THAT(ready.versions, IsEmpty());
    EXPECT_THAT(server->requests(), IsEmpty());
}

TEST_F(BackgroundTest, LeftoverPendingIsAnnouncedFirstAndOnce)
{
    start_with("1.0.0", "2.0.0");
    publish("2.0.0");
    // A pending 2.0.0 is left from before and the same version is published.
    auto got = bm::prepare_update("1.0.0", std::nullopt, ready.callback());
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_THAT(ready.versions, ElementsAre("2.0.0"));
    EXPECT_THAT(ready.requests_before, ElementsAre(0u));  // before any network request
    EXPECT_EQ(log.count(Level::Info, "update ready: v2.0.0"), 1u);
    // The manifest is still fetched, but 2.0.0 is already pending, so it is logged rather than
    // downloaded.
    EXPECT_EQ(log.count(Level::Info, "manifest v2.0.0 is already running or pending (running v1.0.0)"), 1u);
    EXPECT_EQ(archive_requests(), 0u);
}

TEST_F(BackgroundTest, NewerManifestIsDownloadedInstalledAsPendingAndAnnounced)
{
    start_with("1.0.0");
    publish("2.0.0");
    // Read first to show that preparing a pending bundle leaves the active pointer's bytes
    // unchanged.
    auto before_active = net_test::slurp(data_dir / "active.json");
    auto got = bm::prepare_update("1.0.0", std::nullopt, ready.callback());
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_THAT(ready.versions, ElementsAre("2.0.0"));
    EXPECT_EQ(pending_version(), "2.0.0");
    EXPECT_EQ(net_test::slurp(data_dir / "active.json"), before_active);
    // The new folder is v plus the version, and its VERSION file holds the version and a newline.
    EXPECT_EQ(net_test::slurp(data_dir / "bundles" / "v2.0.0" / "VERSION"), "2.0.0\n");
    EXPECT_EQ(log.count(Level::Info, "downloading Quenmark 2.0.0 (running v1.0.0)"), 1u);
    EXPECT_EQ(log.count(Level::Info, "bundle downloaded, waiting for refresh: v2.0.0"), 1u);
}

TEST_F(BackgroundTest, OlderManifestRollsTheEngineBack)
{
    start_with("2.0.0");
    publish("1.5.0");
    // The manifest's 1.5.0 is below the running 2.0.0 yet is prepared as pending: an older
    // manifest means rolling back, not nothing to do.
    auto got = bm::prepare_update("1.0.0", std::nullopt, ready.callback());
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_THAT(ready.versions, ElementsAre("1.5.0"));
    EXPECT_EQ(pending_version(), "1.5.0");
    // The active bundle stays 2.0.0; only the pending pointer changes until activation.
    EXPECT_EQ(bm::installed_bundle()->version, "2.0.0");
    EXPECT_EQ(log.count(Level::Info, "downloading Quenmark 1.5.0 (running v2.0.0)"), 1u);
}

TEST_F(BackgroundTest, ManifestAlreadyRunningPendingOrBelowTheSeedDownloadsNothing)
{
    auto resources = tmp.path / "resources";
    // The seed 1.8.0 is below the running 2.0.0 in every case, so it is never installed; in the
    // last case it only makes the 1.7.0 manifest count as not new.
    net_test::write_seed(resources, "1.8.0", net_test::engine_zip("1.8.0"));
    struct Case {
        char const* name;
        std::string manifest;
        std::optional<std::string> pending;
        std::optional<std::filesystem::path> resources;
        std::vector<std::string> announced;
    } const cases[] = {
        { "running", "2.0.0", std::nullopt, std::nullopt, {} },
        { "pending", "2.1.0", "2.1.0", std::nullopt, { "2.1.0" } },
        { "below the seed", "1.7.0", std::nullopt, resources, {} },
    };
    // Each case starts from an empty data folder and cleared log, request list and announcements,
    // so counts refer to that case alone.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data_dir);
        log.clear();
        server->forget_requests();
        ready.versions.clear();
        start_with("2.0.0", c.pending);
        publish(c.manifest);
        auto before = pointers();
        auto got = bm::prepare_update("1.0.0", c.resources, ready.callback());
        ASSERT_TRUE(got.has_value()) << got.error();
        // Only the pending case announces, its leftover 2.1.0; the running and below-seed cases
        // announce nothing.
        EXPECT_EQ(ready.versions, c.announced);
        // pointers() is compared whole, so neither active nor pending may change.
        EXPECT_EQ(pointers(), before);
        EXPECT_EQ(archive_requests(), 0u);
        EXPECT_EQ(log.count(Level::Info, "manifest v" + c.manifest + " is already running or pending (running v2.0.0)"), 1u);
    }
}

TEST_F(BackgroundTest, NewerSeedIsInstalledAsPendingBeforeTheManifest)
{
    start_with("1.0.0", "1.1.0");
    auto resources = tmp.path / "resources";
    // The seed's version text ends in a newline, yet it still matches the published 1.2.0, as the
    // log line below shows.
    net_test::write_seed(resources, "1.2.0\n", net_test::engine_zip("1.2.0"));
    publish("1.2.0");  // the same version as the seed: not new any more
    auto got = bm::prepare_update("1.0.0", resources, ready.callback());
    ASSERT_TRUE(got.has_value()) << got.error();
    // The leftover first, then the seed, each once.
    EXPECT_THAT(ready.versions, ElementsAre("1.1.0", "1.2.0"));
    // The seed 1.2.0 replaces the older pending 1.1.0 with no download, as the zero archive count
    // shows.
    EXPECT_EQ(pending_version(), "1.2.0");
    EXPECT_EQ(bm::installed_bundle()->version, "1.0.0");
    EXPECT_EQ(archive_requests(), 0u);
    EXPECT_EQ(log.count(Level::Info, "manifest v1.2.0 is already running or pending (running v1.0.0)"), 1u);
}

TEST_F(BackgroundTest, SeedNotAboveWhatRunsOrWaitsIsLeftAlone)
{
    // The seed 1.3.0 is above the running 1.0.0 but not above the pending 1.4.0, so it is left
    // alone.
    start_with("1.0.0", "1.4.0");
    auto resources = tmp.path / "resources";
    net_test::write_seed(resources, "1.3.0", net_test::engine_zip("1.3.0"));
    // Failing the manifest with 503 keeps the manifest from changing the pending bundle, so only
    // the seed decision shows.
    server->rule({ .path = "/manifest.json", .status = 503 });
    auto got = bm::prepare_update("1.0.0", resources, ready.callback());
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(pending_version(), "1.4.0");
    EXPECT_FALSE(std::filesystem::exists(data_dir / "bundles" / "v1.3.0"));
    // The failed manifest does not fail the call; the leftover 1.4.0 is still announced.
    EXPECT_THAT(ready.versions, ElementsAre("1.4.0"));
}

TEST_F(BackgroundTest, BrokenSeedEndsTheCallWithItsError)
{
    start_with("1.0.0");
    auto resources = tmp.path / "resources";
    // The archive has lib/server.js but no server.js at its top, so the seed is rejected.
    net_test::write_seed(resources, "1.2.0", net_test::make_zip({ { "lib/server.js", "x" } }));
    publish("3.0.0");
    auto got = bm::prepare_update("1.0.0", resources, ready.callback());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "bundle v1.2.0 has no server.js");
    // The seed error ends the call before the manifest is fetched, although 3.0.0 is published.
    EXPECT_THAT(server->requests(), IsEmpty());
    // No pending pointer is written for the broken seed.
    EXPECT_FALSE(std::filesystem::exists(data_dir / "pending.json"));
}

TEST_F(BackgroundTest, ManifestFailureIsLoggedAndTheCallSucceeds)
{
    start_with("1.0.0", "1.5.0");
    // A manifest answering 500 is only a warning; the call succeeds and announces the leftover
    // 1.5.0.
    server->rule({ .path = "/manifest.json", .status = 500 });
    auto got = bm::prepare_update("1.0.0", std::nullopt, ready.callback());
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(log.count(Level::Warn, "update check failed: manifest HTTP 500 Internal Server Error"), 1u);
    EXPECT_THAT(ready.versions, ElementsAre("1.5.0"));
}

TEST_F(BackgroundTest, ManifestNeedingANewerLauncherIsRefused)
{
    start_with("1.0.0");
    // Publishes 3.0.0 needing launcher 9.0.0; with the running 1.0.0 it is refused with a warning
    // before any archive request.
    publish("3.0.0", net_test::engine_zip("3.0.0"), "9.0.0");
    auto before = pointers();
    auto got = bm::prepare_update("1.0.0", std::nullopt, ready.callback());
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(log.count(Level::Warn, "bundle v3.0.0 needs Quenmark 9.0.0 or newer (this is 1.0.0)"), 1u);
    EXPECT_EQ(archive_requests(), 0u);
    EXPECT_EQ(pointers(), before);
    EXPECT_THAT(ready.versions, IsEmpty());
}

TEST_F(BackgroundTest, BadArchivesInstallNothing)
{
    // good is a valid archive for 3.0.0; each case spoils either the manifest fields or the
    // server's answer for that archive.
    std::string good = net_test::engine_zip("3.0.0");
    auto other_key = tmp.path / "other.pem";
    signing::write_new_key_pem(other_key);
    struct Case {
        char const* name;
        std::function<void(bm::OtaManifest&)> spoil;
        std::string expected;  // prefix of the error
    } const cases[] = {
        { "digest of other bytes", [](bm::OtaManifest& m) { m.sha256 = signing::sha256_hex("x"); }, "SHA-256 mismatch (expected " },
        { "signature by another key", [&](bm::OtaManifest& m) { m.signature = signing::sign_hex(good, other_key); },
          "Ed25519 verification failed: signature error: Verification equation was not satisfied" },
        { "signature not hex", [](bm::OtaManifest& m) { m.signature = "zz" + m.signature.substr(2); },
          "Invalid signature hex: Invalid character 'z' at position 0" },
        { "archive cut off", [&](bm::OtaManifest&) { server->rule({ .path = "/bundles/3.0.0.zip", .drop_after = 50 }); },
          "bundle download interrupted: " },
        { "archive gone", [&](bm::OtaManifest&) { server->rule({ .path = "/bundles/3.0.0.zip", .status = 410 }); },
          "bundle HTTP 410 Gone" },
        { "not a zip", [&](bm::OtaManifest& m) {
              // Junk bytes with a matching digest and a valid signature get past both checks, so
              // only opening the zip can fail.
              std::string junk(2000, 'j');
              server->put_file("bundles/3.0.0.zip", junk);
              m.sha256 = signing::sha256_hex(junk);
              m.signature = signing::sign_hex(junk);
          },
          "zip open: " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data_dir);
        server->clear_rules();
        ready.versions.clear();
        start_with("1.0.0");
        // publish returns the manifest it wrote; spoil edits it and put_manifest republishes it,
        // while rule-based cases change only the server.
        auto m = publish("3.0.0", good);
        c.spoil(m);
        put_manifest(m);
        auto before = pointers();
        auto got = bm::prepare_update("1.0.0", std::nullopt, ready.callback());
        ASSERT_FALSE(got.has_value());
        EXPECT_THAT(got.error(), StartsWith(c.expected));
        // A failed preparation leaves the pointers and the bundles folder as they were, and
        // announces nothing.
        EXPECT_EQ(pointers(), before);
        EXPECT_FALSE(std::filesystem::exists(data_dir / "bundles" / "v3.0.0"));
        EXPECT_THAT(ready.versions, IsEmpty());
    }
}

TEST_F(BackgroundTest, ArchiveOverTheLimitInstallsNothing)
{
    start_with("1.0.0");
    auto m = publish("3.0.0");
    // The server generates one byte past MAX_BUNDLE_BYTES, so the archive is refused by size and
    // nothing is installed.
    server->rule({ .path = "/bundles/3.0.0.zip", .generate = bm::MAX_BUNDLE_BYTES + 1 });
    auto before = pointers();
    auto got = bm::prepare_update("1.0.0", std::nullopt, ready.callback());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "bundle exceeds maximum size");
    EXPECT_EQ(pointers(), before);
    EXPECT_FALSE(std::filesystem::exists(data_dir / "bundles" / "v3.0.0"));
}

// Another thread installs the manifest's version while the download is held at the server:
// the test under the lock then fails and nothing is installed a second time.
TEST_F(BackgroundTest, VersionInstalledByAnotherThreadDuringTheDownloadIsNotReinstalled)
{
    // The other thread installs 2.0.0 as active in one pass and as pending in the other.
    for (auto activate : { bm::Activate::Yes, bm::Activate::No }) {
        SCOPED_TRACE(activate == bm::Activate::Yes ? "installed as active" : "installed as pending");
        std::filesystem::remove_all(data_dir);
        server->clear_rules();
        ready.versions.clear();
        log.clear();
        start_with("1.0.0");
        std::string zip = net_test::engine_zip("2.0.0");
        publish("2.0.0", zip);
        // hold keeps the archive request open until release, pausing the background download at a
        // known point.
        server->rule({ .path = "/bundles/2.0.0.zip", .hold = true });

        Result<void> outcome;
        std::thread background([&] { outcome = bm::prepare_update("1.0.0", std::nullopt, ready.callback()); });
        // Polls until the request is actually held, so this thread's install surely lands during
        // the download.
        while (server->held("/bundles/2.0.0.zip") == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Result<bm::Bundle> other = fail("not installed");
        {
            // The install here holds BundleLock and releases it at the end of the block, before
            // the download is let go.
            bm::BundleLock held;
            other = bm::install_zip(held, "2.0.0",
                                    std::span(reinterpret_cast<std::uint8_t const*>(zip.data()), zip.size()), activate,
                                    {});
        }
        // A marker inside the folder shows whether it was replaced afterwards.
        std::ofstream(data_dir / "bundles" / "v2.0.0" / "marker") << "mine";
        // Taken after this thread's install, so any change made by the background call shows as a
        // difference.
        auto before = pointers();
        EXPECT_EQ(server->release("/bundles/2.0.0.zip"), 1);
        background.join();

        ASSERT_TRUE(other.has_value()) << other.error();
        ASSERT_TRUE(outcome.has_value()) << outcome.error();
        EXPECT_EQ(pointers(), before);
        // The marker surviving shows the folder was not replaced by the background call.
        EXPECT_TRUE(std::filesystem::exists(data_dir / "bundles" / "v2.0.0" / "marker"));
        // Installed as pending by the other thread, 2.0.0 is still reported and announced as
        // ready; installed as active, nothing is announced.
        EXPECT_EQ(log.count(Level::Info, "bundle downloaded, waiting for refresh: v2.0.0"),
                  activate == bm::Activate::No ? 1u : 0u);
        if (activate == bm::Activate::No) {
            EXPECT_THAT(ready.versions, ElementsAre("2.0.0"));
        } else {
            EXPECT_THAT(ready.versions, IsEmpty());
        }
    }
}

// Two background preparations and activations race on real threads. Whatever the order, every
// pointer that reads names a folder with server.js, and each call ends in success.
TEST_F(BackgroundTest, RacingPreparationsAndActivationNeverLeaveADanglingPointer)
{
    start_with("1.0.0");
    // Archives for a few versions; the manifest moves between them, older ones included.
    std::vector<std::string> versions { "2.0.0", "1.5.0", "3.0.0", "2.5.0" };
    std::map<std::string, bm::OtaManifest> manifests;
    for (auto const& v : versions)
        manifests[v] = publish(v);

    // Twelve rounds cycle the manifest through the four versions three times, moving it up and
    // down so both upgrades and rollbacks race.
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        put_manifest(manifests[versions[static_cast<size_t>(round) % versions.size()]]);
        // All three threads spin until go is set, so their work starts as close together as
        // possible.
        std::atomic<bool> go { false };
        std::vector<std::string> errors;
        std::mutex errors_mutex;
        auto prepare = [&] {
            while (!go)
                std::this_thread::yield();
            // The callback takes BUNDLE_OP briefly, which would dead-lock if on_ready were called
            // under the bundle lock.
            auto got = bm::prepare_update("1.0.0", std::nullopt, [](std::string const&) {
                std::lock_guard probe(bm::BUNDLE_OP);
            });
            if (!got) {
                // Both preparing threads may fail at once, so errors are pushed under
                // errors_mutex.
                std::lock_guard lock(errors_mutex);
                errors.push_back(got.error());
            }
        };
        auto activate = [&] {
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < 20; ++i) {
                (void)bm::activate_pending();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        };
        std::thread a(prepare), b(prepare), c(activate);
        go = true;
        a.join();
        b.join();
        c.join();
        EXPECT_THAT(errors, IsEmpty());

        for (auto const* file : { "active.json", "pending.json" }) {
            auto bytes = net_test::slurp(data_dir / file);
            // An empty read is skipped; only pointer files with content are parsed and checked.
            if (bytes.empty())
                continue;
            auto pointer = bm::parse_pointer(bytes);
            ASSERT_TRUE(pointer.has_value()) << file << ": " << bytes;
            // Each pointer present must name a folder holding server.js, whichever thread wrote it
            // last.
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(pointer->path) / "server.js"))
                << file << " names " << pointer->path;
        }
        // An active bundle must remain after every round.
        ASSERT_TRUE(bm::installed_bundle().has_value());
    }
}
