/*
 * Tests the update service end to end against a local DistServer. A Builder carries the JSON
 * configuration, current version, install folder and targets; build checks it and makes an
 * Updater. check fetches the feed and picks a package for the first matching target.
 * download_and_install fetches that package, verifies its minisign signature and the version in
 * the trusted comment, unpacks it and installs it under prefix. The fixture creates a key pair, an
 * install at 1.0.0 and a server; its helpers publish signed packages and write feeds. The tests
 * cover feed, download, signature and configuration failures, plus an HTTPS server in a subclass.
 */
#include "update_service/service.hpp"

#include "common/dist_server.hpp"
#include "quenmark_build_settings.hpp"
#include "support/log.hpp"
#include "support/http.hpp"
#include "update_service/fixtures.hpp"
#include "update_service/install.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

namespace us = update_service;
using namespace update_fixtures;
using support::log::Level;
using test_common::DistServer;

namespace {

// A loopback port on which nothing listens.
uint16_t closed_port()
{
    // Binding to port 0 lets the kernel choose a free loopback port. Reading it back and then
    // closing the socket leaves a port on which a connection is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The order matters: targets are tried first to last, so the "-app" entry wins when a feed offers
// both.
std::vector<std::string> const TARGETS { "linux-x86_64-app", "linux-x86_64" };

class UpdateService : public ::testing::Test {
protected:
    // The key pair must exist before builder() reads its public half, and the install is made at
    // 1.0.0 to match the version builder() passes. start_server is virtual and is called from
    // SetUp, after construction, so an override in a subclass runs here.
    void SetUp() override
    {
        keys = make_key_pair(tmp.path(), "release");
        prefix = tmp / "install" / "Quenmark";
        make_install(prefix, "1.0.0");
        start_server();
    }

    virtual void start_server() { server = std::make_unique<DistServer>(tmp / "dist"); }

    us::Builder builder() const
    {
        // The config mirrors an updater section: a list of feed endpoints and the base64 public
        // key.
        us::Builder b = us::builder({ { "endpoints", { server->url("/updater/latest.json") } }, { "pubkey", keys.pub_base64 } },
                                    "1.0.0");
        b.timeout = std::chrono::seconds(10);
        b.install_dir = prefix;
        b.targets = TARGETS;
        return b;
    }

    us::Updater updater() const
    {
        auto u = us::build(builder());
        EXPECT_TRUE(u) << u.error();
        return *u;
    }

    // Puts a package for version on the server, signed with keys; answers the feed's signature.
    std::string publish(std::string const& name, std::string const& version, std::string const& comment,
                        Hashing hashing = Hashing::Prehashed, KeyPair const* by = nullptr)
    {
        // The same bytes are written locally for signing and served, so the signature matches what
        // download_and_install fetches. The comment becomes the signature's trusted comment,
        // hashing picks the prehashed or legacy minisign form, and by swaps in another signing
        // key.
        std::string bytes = make_tar_gz(launcher_entries(version));
        fs::path file = tmp / name;
        write_file(file, bytes);
        server->put_file("packages/" + name, bytes);
        return base64(sign(by ? *by : keys, file, comment, hashing));
    }

    std::string package_url(std::string const& name) const { return server->url("/packages/" + name); }

    void feed(nlohmann::json const& release) { server->put_file("updater/latest.json", release.dump()); }

    // A feed offering version with one top-level package signed for it.
    void offer(std::string const& version)
    {
        // The trusted comment is tab-separated key:value fields; install reads its version field.
        // The feed gives "v" + version, which check must accept even though semver::parse refuses
        // a leading v.
        auto sig = publish("q.tar.gz", version, "timestamp:1\tfile:q.tar.gz\tversion:" + version);
        feed({ { "version", "v" + version }, { "url", package_url("q.tar.gz") }, { "signature", sig } });
    }

    Result<void> install(us::Update const& update)
    {
        // Both callbacks are null, so progress reporting is optional.
        return us::download_and_install(updater(), update, nullptr, nullptr);
    }

    TempDir tmp;
    KeyPair keys;
    fs::path prefix;
    std::unique_ptr<DistServer> server;
};

}

TEST_F(UpdateService, ChecksDownloadsVerifiesAndInstalls)
{
    // Both targets are offered; since TARGETS lists the app target first, only app.tar.gz may be
    // fetched, as checked below.
    auto app_sig = publish("app.tar.gz", "1.0.1", "version:1.0.1");
    auto plain_sig = publish("plain.tar.gz", "1.0.1", "version:1.0.1");
    feed({ { "version", "v1.0.1" },
           { "notes", "Faster start" },
           { "pub_date", "2024-05-01T12:00:00Z" },
           { "platforms",
             { { "linux-x86_64", { { "url", package_url("plain.tar.gz") }, { "signature", plain_sig } } },
               { "linux-x86_64-app", { { "url", package_url("app.tar.gz") }, { "signature", app_sig } } } } } });

    auto u = updater();
    auto update = us::check(u);
    ASSERT_TRUE(update) << update.error();
    ASSERT_TRUE(*update);
    EXPECT_EQ((*update)->version, "1.0.1");
    EXPECT_EQ((*update)->current_version, "1.0.0");
    EXPECT_EQ((*update)->target, "linux-x86_64-app");
    EXPECT_EQ((*update)->download_url, package_url("app.tar.gz"));
    EXPECT_EQ((*update)->notes, "Faster start");
    EXPECT_EQ((*update)->pub_date, "2024-05-01T12:00:00Z");

    uint64_t received = 0;
    std::optional<uint64_t> announced;
    int finished = 0;
    // The progress callback gets each chunk size and the announced total. It must never run after
    // the finish callback, whose single call is counted.
    auto ok = us::download_and_install(
        u, **update,
        [&](size_t chunk, std::optional<uint64_t> total) {
            EXPECT_EQ(finished, 0);
            received += chunk;
            announced = total;
        },
        [&] { ++finished; });
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(installed_version(prefix), "1.0.1");
    uint64_t size = fs::file_size(server->root() / "packages" / "app.tar.gz");
    // The chunks must add up to the served file size, and the announced total must equal it as
    // well.
    EXPECT_EQ(received, size);
    EXPECT_EQ(announced, size);
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(server->requests_for("/packages/plain.tar.gz").empty());

    auto feed_requests = server->requests_for("/updater/latest.json");
    ASSERT_EQ(feed_requests.size(), 1u);
    // The feed is requested as JSON and the package as octet-stream, and both requests carry the
    // same user agent.
    EXPECT_EQ(feed_requests[0].headers["accept"], "application/json");
    EXPECT_TRUE(feed_requests[0].headers["user-agent"].starts_with("quenmark-update-service/"));
    auto package_requests = server->requests_for("/packages/app.tar.gz");
    ASSERT_EQ(package_requests.size(), 1u);
    EXPECT_EQ(package_requests[0].headers["accept"], "application/octet-stream");
    EXPECT_EQ(package_requests[0].headers["user-agent"], feed_requests[0].headers["user-agent"]);
}

TEST_F(UpdateService, OffersOnlyAStrictlyNewerVersion)
{
    struct Case {
        std::string offered;
        bool newer;
    };
    // "1.0.0+build.2" counts as newer because compare places build metadata above plain 1.0.0,
    // while "1.0.0-rc.9" is a pre-release and so below 1.0.0.
    Case const cases[] = {
        { "1.0.1", true }, { "1.1.0", true }, { "2.0.0-alpha", true }, { "1.0.1-rc.1", true }, { "1.0.0+build.2", true },
        { "1.0.0", false }, { "0.9.9", false }, { "1.0.0-rc.9", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.offered);
        // Each case overwrites the same feed file, and a fresh Updater is built for each.
        offer(c.offered);
        auto update = us::check(updater());
        ASSERT_TRUE(update) << update.error();
        EXPECT_EQ(update->has_value(), c.newer);
    }
}

TEST_F(UpdateService, NoContentMeansNoUpdate)
{
    offer("1.0.1");
    // The rule overrides the served feed file, and a 204 makes check succeed with an empty
    // optional.
    server->rule({ .path = "/updater/latest.json", .status = 204, .body = "" });
    support::log::Capture log;
    auto update = us::check(updater());
    ASSERT_TRUE(update) << update.error();
    EXPECT_FALSE(*update);
    EXPECT_EQ(log.count(Level::Debug, "update endpoint returned 204 No Content"), 1u);
}

TEST_F(UpdateService, FeedFailuresFailTheCheck)
{
    // What the service logs at error level: the status line, or that the body does not read
    // (followed by the reader's text, which is the check's error); nothing for a missing target.
    enum class Logged { Status, Unreadable, Nothing };
    struct Case {
        std::string_view what;
        test_common::Rule rule;
        std::string error;  // empty: only that it fails
        Logged logged;
    };
    auto sig = publish("q.tar.gz", "1.0.1", "version:1.0.1");
    // The helper builds a valid top-level release and merges extra into it, so each case breaks
    // exactly one field.
    auto release = [&](nlohmann::json extra) {
        nlohmann::json r { { "version", "1.0.1" }, { "url", package_url("q.tar.gz") }, { "signature", sig } };
        r.update(extra);
        return r.dump();
    };
    Case const cases[] = {
        { "404", { .path = "/updater/latest.json", .status = 404, .body = "gone" }, "the update feed answered 404 Not Found",
          Logged::Status },
        { "500", { .path = "/updater/latest.json", .status = 500, .body = "{}" },
          "the update feed answered 500 Internal Server Error", Logged::Status },
        { "malformed", { .path = "/updater/latest.json", .body = "{\"version\": \"1.0.1\"," }, "", Logged::Unreadable },
        { "bad pub_date", { .path = "/updater/latest.json", .body = release({ { "pub_date", "2024-05-01" } }) },
          "invalid `pub_date` `2024-05-01`: expected an RFC 3339 date and time", Logged::Unreadable },
        { "no signature", { .path = "/updater/latest.json", .body = R"({"version":"1.0.1","url":"https://d/x"})" },
          "the `signature` field was not set on the updater response", Logged::Unreadable },
        { "no url", { .path = "/updater/latest.json", .body = R"({"version":"1.0.1","signature":"s"})" },
          "the `url` field was not set on the updater response", Logged::Unreadable },
        { "no platform", { .path = "/updater/latest.json", .body = release({ { "platforms", { { "darwin-aarch64", { { "url", "https://d/x" }, { "signature", "s" } } } } } }) },
          "the update feed offers no package for this platform (tried `linux-x86_64-app`, `linux-x86_64`)", Logged::Nothing },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing the rules keeps an earlier case's rule from answering this case's request.
        server->clear_rules();
        server->rule(c.rule);
        support::log::Capture log;
        auto update = us::check(updater());
        ASSERT_FALSE(update);
        if (!c.error.empty()) {
            EXPECT_EQ(update.error(), c.error);
        }
        // Errors are counted across all records, so the Nothing case sees any error line, whatever
        // its text.
        size_t errors = 0;
        for (auto const& r : log.records())
            errors += r.level == Level::Error;
        switch (c.logged) {
        case Logged::Status:
            EXPECT_EQ(log.count(Level::Error, "update endpoint did not respond with a successful status code"), 1u);
            break;
        case Logged::Unreadable:
            // The returned error omits the "failed to deserialize" wording; only the log line adds
            // it in front of the same text.
            EXPECT_FALSE(update.error().starts_with("failed to deserialize"));
            EXPECT_EQ(log.count(Level::Error, "failed to deserialize update response: " + update.error()), 1u);
            break;
        case Logged::Nothing:
            EXPECT_EQ(errors, 0u);
            break;
        }
    }
}

TEST_F(UpdateService, UnreachableFeedFailsTheCheck)
{
    auto b = builder();
    // Requests go to a loopback port with no listener, so the connection is refused; build still
    // succeeds because only the address form is checked there.
    b.config["endpoints"] = { fmt::format("http://127.0.0.1:{}/updater/latest.json", closed_port()) };
    auto u = us::build(b);
    ASSERT_TRUE(u) << u.error();
    auto update = us::check(*u);
    ASSERT_FALSE(update);
    EXPECT_TRUE(update.error().starts_with("error sending request for url (http://127.0.0.1:")) << update.error();
}

TEST_F(UpdateService, FeedAddressPlaceholdersAndConfiguredAccept)
{
    server->rule({ .path = "/updater/linux/1.0.0/latest.json", .status = 204, .body = "" });
    auto b = builder();
    // {{target}} expands to "linux" and the percent-encoded braces are replaced as well, giving
    // /updater/linux/1.0.0/latest.json, while {{arch}} and {{bundle_type}} give x86_64 and app in
    // the query.
    b.config["endpoints"] = { server->url("/updater/{{target}}/%7B%7Bcurrent_version%7D%7D/latest.json?arch={{arch}}&kind={{bundle_type}}") };
    // A configured accept header replaces the default JSON one, and an extra header is passed
    // through; the server sees header names in lower case.
    b.headers = { { "accept", "application/vnd.quenmark+json" }, { "X-Channel", "beta" } };
    auto u = us::build(b);
    ASSERT_TRUE(u) << u.error();
    auto update = us::check(*u);
    ASSERT_TRUE(update) << update.error();
    auto seen = server->requests_for("/updater/linux/1.0.0/latest.json");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].query, "arch=x86_64&kind=app");
    EXPECT_EQ(seen[0].headers["accept"], "application/vnd.quenmark+json");
    EXPECT_EQ(seen[0].headers["x-channel"], "beta");
}

TEST_F(UpdateService, PlatformsWithOnlyThePlainTarget)
{
    // The package is signed in the legacy form and offered only under the plain target, so the app
    // target is searched first and not found.
    auto sig = publish("plain.tar.gz", "1.0.1", "version:1.0.1", Hashing::Legacy);
    feed({ { "version", "1.0.1" },
           { "platforms", { { "linux-x86_64", { { "url", package_url("plain.tar.gz") }, { "signature", sig } } } } } });
    support::log::Capture log;
    auto update = us::check(updater());
    ASSERT_TRUE(update && *update);
    EXPECT_EQ((*update)->target, "linux-x86_64");
    EXPECT_EQ(log.count(Level::Debug, "Searching for updater target 'linux-x86_64-app' in release data"), 1u);
    EXPECT_EQ(log.count(Level::Debug, "Searching for updater target 'linux-x86_64' in release data"), 1u);
    auto ok = install(**update);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(installed_version(prefix), "1.0.1");
}

TEST_F(UpdateService, RefusedPackagesLeaveTheInstallUntouched)
{
    KeyPair other = make_key_pair(tmp.path(), "other");
    struct Case {
        std::string_view what;
        std::function<us::Update()> make;
        std::string error;
    };
    // The Update is built directly, bypassing check, so each case hands install one bad piece.
    auto update = [&](std::string url, std::string sig) {
        return us::Update { "1.0.1", "1.0.0", std::move(url), std::move(sig), {}, {}, {} };
    };
    auto other_key_id = [&] {
        auto k = us::minisign::read_public_key(read_file(other.pub));
        return us::minisign::key_id_text(k->key_id);
    };
    // Both key ids are formatted with key_id_text, the same form the error uses.
    auto our_key_id = [&] { return us::minisign::key_id_text(updater().pubkey.key_id); };
    Case const cases[] = {
        { "download 404", [&] { return update(server->url("/packages/missing.tar.gz"), publish("q.tar.gz", "1.0.1", "version:1.0.1")); },
          "Download request failed with status: 404 Not Found" },
        { "another key", [&] { return update(package_url("q.tar.gz"), publish("q.tar.gz", "1.0.1", "version:1.0.1", Hashing::Prehashed, &other)); },
          "the package was signed with key " + other_key_id() + ", not with the configured key " + our_key_id() },
        { "signed for another version", [&] { return update(package_url("q.tar.gz"), publish("q.tar.gz", "1.0.1", "timestamp:1\tversion:1.0.2")); },
          "the package is signed as version 1.0.2, but the feed offers version 1.0.1" },
        { "signed without version", [&] { return update(package_url("q.tar.gz"), publish("q.tar.gz", "1.0.1", "timestamp:1\tfile:q.tar.gz")); },
          "the package signature's trusted comment names no version" },
        { "signature not base64", [&] { return update(package_url("q.tar.gz"), "%%%%"); },
          "invalid minisign signature: invalid base64: unexpected character at offset 0" },
        { "package changed after signing", [&] {
              auto sig = publish("q.tar.gz", "1.0.1", "version:1.0.1");
              // The served package gains one byte after it was signed, so the signature no longer
              // matches the bytes.
              server->put_file("packages/q.tar.gz", make_tar_gz(launcher_entries("1.0.1")) + "x");
              return update(package_url("q.tar.gz"), sig);
          },
          "the package signature does not verify with the configured key" },
        { "announced over the limit", [&] {
              // The server announces a Content-Length one byte over MAX_PACKAGE_BYTES, so the
              // announced length alone triggers the refusal.
              server->rule({ .path = "/packages/big.tar.gz", .generate = 10, .content_length = us::MAX_PACKAGE_BYTES + 1 });
              return update(package_url("big.tar.gz"), publish("q.tar.gz", "1.0.1", "version:1.0.1"));
          },
          "the update package is larger than 1073741824 bytes" },
        { "cut off midway", [&] {
              auto sig = publish("q.tar.gz", "1.0.1", "version:1.0.1");
              // The connection is dropped after 100 bytes; only the failure is checked, not its
              // text.
              server->rule({ .path = "/packages/q.tar.gz", .drop_after = 100 });
              return update(package_url("q.tar.gz"), sig);
          },
          "" },
        { "signed, but without an install marker", [&] {
              auto entries = launcher_entries("1.0.1");
              // The last fixture entry is the install marker, per the error. The package is then
              // properly signed, so only the marker check refuses it.
              entries.pop_back();
              std::string bytes = make_tar_gz(entries);
              write_file(tmp / "unmarked.tar.gz", bytes);
              server->put_file("packages/unmarked.tar.gz", bytes);
              return update(package_url("unmarked.tar.gz"), base64(sign(keys, tmp / "unmarked.tar.gz", "version:1.0.1")));
          },
          "updater: the package has no install marker (resources/install.json)" },
        { "unsupported scheme", [&] { return update("ftp://127.0.0.1/q.tar.gz", "c2ln"); },
          "the update download URL ftp://127.0.0.1/q.tar.gz uses the unsupported scheme `ftp`" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = install(c.make());
        ASSERT_FALSE(r);
        if (!c.error.empty()) {
            EXPECT_EQ(r.error(), c.error);
        }
        EXPECT_EQ(installed_version(prefix), "1.0.0");
        // After any refusal the install's parent folder must hold only prefix, with no staging or
        // backup folder left behind.
        EXPECT_EQ(fs::directory_iterator(prefix.parent_path())->path(), prefix);
        EXPECT_EQ(std::distance(fs::directory_iterator(prefix.parent_path()), fs::directory_iterator()), 1);
    }
}

TEST_F(UpdateService, SignedPackageThatEscapesIsRefused)
{
    auto entries = launcher_entries("1.0.1");
    // From lib, "../../escape" leaves the package. The package is properly signed, so the refusal
    // must come from unpack, and the staging folder must be removed afterwards.
    entries.push_back(soft_link("lib/out", "../../escape"));
    std::string bytes = make_tar_gz(entries);
    write_file(tmp / "evil.tar.gz", bytes);
    server->put_file("packages/evil.tar.gz", bytes);
    auto sig = base64(sign(keys, tmp / "evil.tar.gz", "version:1.0.1"));
    auto r = install(us::Update { "1.0.1", "1.0.0", package_url("evil.tar.gz"), sig, {}, {}, {} });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "update package link `lib/out` points outside the package");
    EXPECT_EQ(installed_version(prefix), "1.0.0");
    EXPECT_FALSE(fs::exists(us::install::staging_dir(prefix)));
}

TEST_F(UpdateService, PlainHttpPackageAddressIsFetchedWithAWarning)
{
    offer("1.0.1");
    auto update = us::check(updater());
    ASSERT_TRUE(update && *update);
    support::log::Capture log;
    ASSERT_TRUE(install(**update));
    // The DistServer serves plain http, so a single warning is logged but the install goes ahead.
    EXPECT_EQ(log.count(Level::Warn, "the update download URL " + package_url("q.tar.gz") + " does not use the `https` protocol"), 1u);
    EXPECT_EQ(installed_version(prefix), "1.0.1");
}

TEST_F(UpdateService, BuildRefusesABadConfiguration)
{
    struct Case {
        std::string_view what;
        std::function<void(us::Builder&)> change;
        std::string error;
    };
    // Cases with an empty error only need to fail; the others must also report Kind::Other.
    Case const cases[] = {
        { "no pubkey", [](us::Builder& b) { b.config.erase("pubkey"); }, "invalid `updater` configuration: missing field `pubkey`" },
        { "no endpoints", [](us::Builder& b) { b.config["endpoints"] = nlohmann::json::array(); },
          "the `updater` configuration names no endpoints" },
        { "endpoint not text", [](us::Builder& b) { b.config["endpoints"] = { 7 }; },
          "invalid `updater` configuration: an endpoint is not a string" },
        { "endpoint not a URL", [](us::Builder& b) { b.config["endpoints"] = { "updater/latest.json" }; }, "" },
        { "endpoint scheme", [](us::Builder& b) { b.config["endpoints"] = { "ftp://localhost/latest.json" }; },
          "invalid `updater` endpoint `ftp://localhost/latest.json`: the scheme must be https or http" },
        { "pubkey not a key", [](us::Builder& b) { b.config["pubkey"] = base64("untrusted comment: x\nAAAA\n"); },
          "invalid `updater` pubkey: invalid minisign public key: expected 42 bytes, found 3" },
        { "pubkey not base64", [](us::Builder& b) { b.config["pubkey"] = "RWS9pus1zMv0UEAPttHfiXoM6xxVrO0tjBBDhN3Kh0BwGcsj4VftNWLJ"; }, "" },
        { "version", [](us::Builder& b) { b.current_version = "1.0"; }, "" },
        { "config not an object", [](us::Builder& b) { b.config = "updater"; }, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = builder();
        c.change(b);
        auto u = us::build(b);
        ASSERT_FALSE(u);
        if (!c.error.empty()) {
            EXPECT_EQ(u.error().text, c.error);
            EXPECT_EQ(u.error().kind, us::Failure::Kind::Other);
        }
    }
}

TEST(UpdateServiceSettings, CompiledInKeyReadsAsAMinisignKey)
{
    std::string_view key = build_settings::UPDATER_PUBKEY;
    // The compiled-in key must have this exact length and read as a minisign public key.
    EXPECT_EQ(key.size(), 152u);
    auto read = us::minisign::read_public_key_base64(key);
    EXPECT_TRUE(read) << read.error();
    // The base64 of the development key file in the source tree must equal the compiled-in
    // development constant.
    EXPECT_EQ(base64(read_file(fs::path(QUENMARK_SOURCE_DIR) / "tools/dev-keys/updater-minisign.pub")),
              QUENMARK_DEV_UPDATER_PUBKEY);
}

namespace {

class UpdateServiceTls : public UpdateService {
protected:
    // The server gets a test certificate whose CA is registered with the HTTP client, so requests
    // to it verify.
    void start_server() override
    {
        auto tls = test_common::make_test_tls(tmp / "tls");
        support::http::testing::set_extra_ca_file(tls.ca_cert.string());
        server = std::make_unique<DistServer>(tmp / "dist", tls);
    }
    // The extra CA is cleared after each test so it does not carry into tests that follow.
    void TearDown() override { support::http::testing::set_extra_ca_file(""); }
};

}

TEST_F(UpdateServiceTls, HttpsFeedAndPackage)
{
    ASSERT_TRUE(server->base_url().starts_with("https://"));
    offer("1.0.1");
    support::log::Capture log;
    auto update = us::check(updater());
    ASSERT_TRUE(update) << update.error();
    ASSERT_TRUE(*update);
    auto ok = install(**update);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(installed_version(prefix), "1.0.1");
    // With an https package address, no warning of any kind may appear, so the plain-http warning
    // must be absent.
    for (auto const& r : log.records())
        EXPECT_NE(r.level, Level::Warn) << r.message;
}
