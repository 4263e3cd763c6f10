// The engine manifest and the update check against a real local server.
#include "net_fixture.hpp"

#include <gmock/gmock.h>

namespace bm = bundle_manager;
using net_test::NetTest;
using test_common::Rule;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Every manifest body that does not read as a record fails with this one text, whatever is wrong
// with it.
constexpr char PARSE_FAILED[] = "manifest parse failed: error decoding response body";
// The same single failure text for an update-check reply that does not read.
constexpr char CHECK_PARSE_FAILED[] = "update check parse failed: error decoding response body";

// A body to serve at the manifest address and the manifest it must read as.
struct ManifestCase {
    char const* name;
    char const* body;
    std::optional<bm::OtaManifest> expected;  // none: the parse failure
};

// Fields in the order of the array form: version, minimum launcher version, url, sha256,
// signature, size; the array of five, for example, reads as full(nullopt) with the minimum
// "1.0.0".
bm::OtaManifest full(std::optional<std::uint64_t> size, std::optional<std::string> min = "1.0.0")
{
    return { "2.0.0", std::move(min), "https://cdn.example/e.zip", "ab", "cd", size };
}

// Accepted: an object with unknown keys skipped, size absent or null, a size up to the largest
// 64-bit value, an array of five or six, white space around. Refused: size negative, fractional,
// too large or text; a duplicate key; a key in another case; a version that is not text; a
// required field that is null; trailing text or a second document; arrays of four or seven; a bare
// string; an empty body; HTML.
ManifestCase const MANIFEST_CASES[] = {
    { "object",
      R"({"version":"2.0.0","minAppVersion":"1.0.0","url":"https://cdn.example/e.zip","sha256":"ab","signature":"cd","size":42})",
      full(42) },
    { "unknown keys skipped",
      R"({"notes":{"a":[1,2]},"version":"2.0.0","minAppVersion":"1.0.0","url":"https://cdn.example/e.zip","sha256":"ab","signature":"cd","size":42,"x":null})",
      full(42) },
    { "size absent",
      R"({"version":"2.0.0","minAppVersion":"1.0.0","url":"https://cdn.example/e.zip","sha256":"ab","signature":"cd"})",
      full(std::nullopt) },
    { "size null, minAppVersion null",
      R"({"version":"2.0.0","minAppVersion":null,"url":"https://cdn.example/e.zip","sha256":"ab","signature":"cd","size":null})",
      full(std::nullopt, std::nullopt) },
    { "largest size", R"({"version":"2.0.0","url":"https://cdn.example/e.zip","sha256":"ab","signature":"cd","size":18446744073709551615})",
      full(18446744073709551615ull, std::nullopt) },
    { "array of five", R"(["2.0.0","1.0.0","https://cdn.example/e.zip","ab","cd"])", full(std::nullopt) },
    { "array of six", R"(["2.0.0",null,"https://cdn.example/e.zip","ab","cd",7])", full(7, std::nullopt) },
    { "white space around", " \n\t{\"version\":\"2.0.0\",\"url\":\"https://cdn.example/e.zip\",\"sha256\":\"ab\",\"signature\":\"cd\"}\r\n ",
      full(std::nullopt, std::nullopt) },
    { "negative size", R"({"version":"2.0.0","url":"u","sha256":"ab","signature":"cd","size":-1})", std::nullopt },
    { "fractional size", R"({"version":"2.0.0","url":"u","sha256":"ab","signature":"cd","size":1.5})", std::nullopt },
    { "size beyond 64 bits", R"({"version":"2.0.0","url":"u","sha256":"ab","signature":"cd","size":18446744073709551616})",
      std::nullopt },
    { "size as text", R"({"version":"2.0.0","url":"u","sha256":"ab","signature":"cd","size":"42"})", std::nullopt },
    { "duplicate key", R"({"version":"2.0.0","version":"2.0.1","url":"u","sha256":"ab","signature":"cd"})", std::nullopt },
    { "key in other case", R"({"version":"2.0.0","url":"u","SHA256":"ab","signature":"cd"})", std::nullopt },
    { "version not text", R"({"version":2,"url":"u","sha256":"ab","signature":"cd"})", std::nullopt },
    { "required field null", R"({"version":"2.0.0","url":null,"sha256":"ab","signature":"cd"})", std::nullopt },
    { "trailing text", R"({"version":"2.0.0","url":"u","sha256":"ab","signature":"cd"} x)", std::nullopt },
    { "two documents", R"({"version":"2.0.0","url":"u","sha256":"ab","signature":"cd"}{})", std::nullopt },
    { "array of four", R"(["2.0.0",null,"u","ab"])", std::nullopt },
    { "array of seven", R"(["2.0.0",null,"u","ab","cd",1,2])", std::nullopt },
    { "not a record", R"("2.0.0")", std::nullopt },
    { "empty body", "", std::nullopt },
    { "not JSON", "<html>maintenance</html>", std::nullopt },
};

}

TEST_F(NetTest, ManifestRecordsReadByTheirRules)
{
    for (auto const& c : MANIFEST_CASES) {
        SCOPED_TRACE(c.name);
        // Each case serves its own body at the manifest path before the fetch.
        server->rule({ .path = "/manifest.json", .body = c.body });
        auto got = bm::fetch_manifest();
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *c.expected);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), PARSE_FAILED);
        }
    }
}

TEST_F(NetTest, ManifestIsOnePlainGetOfTheManifestAddress)
{
    EXPECT_EQ(bm::manifest_url(), server->base_url() + "/manifest.json");
    // put_file serves a file from the server root instead of a rule.
    server->put_file("manifest.json", R"({"version":"3.1.0","url":"u","sha256":"ab","signature":"cd"})");
    auto got = bm::fetch_manifest();
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->version, "3.1.0");
    auto seen = server->requests();
    // A single request: a GET of the manifest path with no query string.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/manifest.json");
    EXPECT_EQ(seen[0].query, "");
    // No user agent or other header of the launcher's own.
    EXPECT_EQ(seen[0].headers.count("user-agent"), 0u);
}

TEST_F(NetTest, ManifestStatusFailuresNameTheStatus)
{
    struct {
        int status;
        char const* text;
    } const cases[] = {
        { 404, "manifest HTTP 404 Not Found" },
        { 500, "manifest HTTP 500 Internal Server Error" },
        { 503, "manifest HTTP 503 Service Unavailable" },
        { 599, "manifest HTTP 599 <unknown status code>" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status);
        // The body is a valid start of a record but is never read; a status outside success
        // decides the error, with the standard reason phrase.
        server->rule({ .path = "/manifest.json", .status = c.status, .body = R"({"version":"1"})" });
        auto got = bm::fetch_manifest();
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.text);
    }
    // The status decides even when the body then breaks off before its first byte.
    server->rule({ .path = "/manifest.json", .status = 500, .body = "maintenance", .drop_after = 0 });
    EXPECT_EQ(bm::fetch_manifest().error(), "manifest HTTP 500 Internal Server Error");
    // A success without content is a body that does not read.
    server->rule({ .path = "/manifest.json", .status = 204 });
    EXPECT_EQ(bm::fetch_manifest().error(), PARSE_FAILED);
}

TEST_F(NetTest, ManifestTransportFailuresKeepTheirPrefixes)
{
    // A body cut off midway is a failure to read the body, not a decoding failure.
    server->rule({ .path = "/manifest.json", .body = R"({"version":"2.0.0","url":"u","sha256":"ab","signature":"cd"})",
                   .drop_after = 10 });
    auto cut = bm::fetch_manifest();
    ASSERT_FALSE(cut.has_value());
    EXPECT_THAT(cut.error(), StartsWith("manifest parse failed: error reading response body: "));

    // A server that never answers ends in the send failure after the time limit.
    server->rule({ .path = "/manifest.json", .stall = true });
    auto silent = bm::fetch_manifest();
    ASSERT_FALSE(silent.has_value());
    EXPECT_THAT(silent.error(), StartsWith("manifest fetch failed: error sending request for url (" + bm::manifest_url() + "): "));
    EXPECT_THAT(silent.error(), HasSubstr("timed out"));

    // A head that arrives but a body that stops: the second limit, on the body.
    server->rule({ .path = "/manifest.json", .body = R"({"version":"2.0.0","url":"u","sha256":"ab","signature":"cd"})",
                   .stall_after = 5 });
    auto stalled = bm::fetch_manifest();
    ASSERT_FALSE(stalled.has_value());
    EXPECT_THAT(stalled.error(), StartsWith("manifest parse failed: error reading response body: "));
    EXPECT_THAT(stalled.error(), HasSubstr("timed out"));

    // A head and then nothing at all: still the body's failure, not the request's.
    server->rule({ .path = "/manifest.json", .body = R"({"version":"2.0.0","url":"u","sha256":"ab","signature":"cd"})",
                   .stall_after = 0 });
    auto headless = bm::fetch_manifest();
    ASSERT_FALSE(headless.has_value());
    EXPECT_THAT(headless.error(), StartsWith("manifest parse failed: error reading response body: "));
    EXPECT_THAT(headless.error(), HasSubstr("timed out"));
}

TEST_F(NetTest, ManifestFromAServerThatIsNotThere)
{
    std::string base = server->base_url();
    // Requests to the closed port fail at sending, with the address in the message.
    server.reset();  // the port is closed now
    auto got = bm::fetch_manifest();
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error(), StartsWith("manifest fetch failed: error sending request for url (" + base + "/manifest.json): "));
}

// ---- update check ----------------------------------------------------------------------------

TEST_F(NetTest, UpdateCheckWithoutInstalledBundleSendsNothing)
{
    // Without an active bundle there is no version to ask about, so the check answers false
    // without a request.
    auto got = bm::update_available("1.0.0");
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_FALSE(*got);
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(NetTest, UpdateCheckQueryIsFormEncodedInOrder)
{
    // The version's "+" must be encoded as %2B so it is not read back as a space.
    auto active = make_bundle_dir("1.4.0+build.5");
    ASSERT_TRUE(bm::set_active(active).has_value());
    server->rule({ .path = "/update-check", .body = R"({"update":false})" });
    auto got = bm::update_available("1.2.3 beta&x");
    ASSERT_TRUE(got.has_value()) << got.error();
    auto seen = server->requests_for("/update-check");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    // Query order is version, platform, app. Form encoding turns the app version's space into "+"
    // and its "&" into %26, so "1.2.3 beta&x" stays one value.
    EXPECT_EQ(seen[0].query, "version=1.4.0%2Bbuild.5&platform=linux&app=1.2.3+beta%26x");
    EXPECT_EQ(seen[0].headers.count("user-agent"), 0u);
}

// An offer counts only when update is true, a version is given, and that version is not already
// pending. The installed version is not compared: an equal or older offer still counts.
TEST_F(NetTest, UpdateCheckAnswers)
{
    auto active = make_bundle_dir("1.0.0");
    ASSERT_TRUE(bm::set_active(active).has_value());
    struct Case {
        char const* name;
        char const* reply;
        char const* pending;  // version left pending, or null
        bool expected;
    } const cases[] = {
        { "update without version", R"({"update":true})", nullptr, false },
        { "update with null version", R"({"update":true,"version":null})", nullptr, false },
        { "no update with version", R"({"update":false,"version":"2.0.0"})", nullptr, false },
        { "offer, nothing pending", R"({"update":true,"version":"2.0.0"})", nullptr, true },
        { "offer, other pending", R"({"update":true,"version":"2.0.0"})", "1.5.0", true },
        { "offer already pending", R"({"update":true,"version":"2.0.0"})", "2.0.0", false },
        { "offer of the installed version", R"({"update":true,"version":"1.0.0"})", nullptr, true },
        { "offer of an older version", R"({"update":true,"version":"0.9.0"})", nullptr, true },
        { "array form", R"([true,"2.0.0"])", nullptr, true },
        { "unknown keys skipped", R"({"update":true,"version":"2.0.0","notes":[1]})", nullptr, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no pending pointer; set_pending then adds one where the case names
        // it.
        std::filesystem::remove(data_dir / "pending.json");
        if (c.pending) {
            ASSERT_TRUE(bm::set_pending(make_bundle_dir(c.pending)).has_value());
        }
        server->rule({ .path = "/update-check", .body = c.reply });
        auto got = bm::update_available("1.0.0");
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, c.expected);
    }
}

TEST_F(NetTest, UpdateCheckFailures)
{
    ASSERT_TRUE(bm::set_active(make_bundle_dir("1.0.0")).has_value());
    // Refused replies: update missing, update as text, an array of one or three, a duplicate key,
    // trailing text.
    for (char const* reply : { R"({"version":"2.0.0"})", R"({"update":"true","version":"2.0.0"})", R"([true])",
                               R"([true,"2.0.0",1])", R"({"update":true,"update":true})", "{\"update\":true} !" }) {
        SCOPED_TRACE(reply);
        server->rule({ .path = "/update-check", .body = reply });
        auto got = bm::update_available("1.0.0");
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), CHECK_PARSE_FAILED);
    }
    // The 500 has no body and still fails by its status.
    server->rule({ .path = "/update-check", .status = 500 });
    EXPECT_EQ(bm::update_available("1.0.0").error(), "update check HTTP 500 Internal Server Error");

    // A body that would parse does not matter when the status is not a success; 418 keeps its
    // standard reason phrase.
    server->rule({ .path = "/update-check", .status = 418, .body = "{}" });
    EXPECT_EQ(bm::update_available("1.0.0").error(), "update check HTTP 418 I'm a teapot");

    // With the server gone, the check fails at sending.
    server.reset();
    auto down = bm::update_available("1.0.0");
    ASSERT_FALSE(down.has_value());
    EXPECT_THAT(down.error(), StartsWith("update check failed: error sending request for url ("));
}

TEST_F(NetTest, RequestsOverTlsTrustTheConfiguredAuthority)
{
    // A certificate authority made for the test, which signs the secure server's certificate.
    auto tls = test_common::make_test_tls(tmp.path / "tls");
    test_common::DistServer secure(tmp.path / "tls-root", tls);
    // All requests now go to the secure server at its https address.
    bm::testing::set_dist_base_url(secure.base_url());
    secure.put_file("manifest.json", R"({"version":"2.0.0","url":"u","sha256":"ab","signature":"cd"})");

    // Certificate checks are on: an authority nobody trusts is refused.
    auto refused = bm::fetch_manifest();
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error(), StartsWith("manifest fetch failed: "));

    // Adds the test authority for the HTTP client; the same fetch then reads the manifest. The
    // refused handshake never reached the server, so its log holds just one request.
    support::http::testing::set_extra_ca_file(tls.ca_cert.string());
    auto got = bm::fetch_manifest();
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->version, "2.0.0");
    // The refused handshake never reached the server as a request.
    EXPECT_EQ(secure.requests_for("/manifest.json").size(), 1u);
}

// Rows 0.4 s and 0.2 s inside and outside each limit: a limit anywhere outside 2.3 s to 2.7 s
// fails one of them.
TEST_F(NetTest, ManifestTimeLimitsAreTwoAndAHalfSecondsEach)
{
    // Served in time, this body reads as a manifest of version 2.0.0.
    constexpr char BODY[] = R"({"version":"2.0.0","url":"u","sha256":"ab","signature":"cd"})";
    struct Case {
        char const* name;
        Rule rule;
        char const* error;  // null: the manifest reads
    } const cases[] = {
        { "response just in time", { .path = "/manifest.json", .body = BODY, .delay_ms = 2100 }, nullptr },
        { "response only just in time", { .path = "/manifest.json", .body = BODY, .delay_ms = 2300 }, nullptr },
        { "response only just too late", { .path = "/manifest.json", .body = BODY, .delay_ms = 2700 },
          "manifest fetch failed: " },
        { "response too late", { .path = "/manifest.json", .body = BODY, .delay_ms = 2900 }, "manifest fetch failed: " },
        // A body of two pieces, the second this long after the head; it is no record either way.
        { "body just in time", { .path = "/manifest.json", .generate = 2 * 65'536, .fill = 'x', .pause_ms = 2100 },
          PARSE_FAILED },
        { "body only just in time", { .path = "/manifest.json", .generate = 2 * 65'536, .fill = 'x', .pause_ms = 2300 },
          PARSE_FAILED },
        { "body only just too late", { .path = "/manifest.json", .generate = 2 * 65'536, .fill = 'x', .pause_ms = 2700 },
          "manifest parse failed: error reading response body: " },
        { "body too late", { .path = "/manifest.json", .generate = 2 * 65'536, .fill = 'x', .pause_ms = 2900 },
          "manifest parse failed: error reading response body: " },
    };
    // Rules for the same path are set one after another, one per case, before each fetch.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        server->rule(c.rule);
        auto got = bm::fetch_manifest();
        if (!c.error) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(got->version, "2.0.0");
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_THAT(got.error(), StartsWith(c.error));
            // A body that arrives in time is all 'x', which fails with PARSE_FAILED and no
            // timeout; only the late rows must mention "timed out".
            if (std::string_view(c.error) != PARSE_FAILED) {
                EXPECT_THAT(got.error(), HasSubstr("timed out"));
            }
        }
    }
}
