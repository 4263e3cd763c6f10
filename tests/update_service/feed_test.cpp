/*
 * Tests the update feed helpers. read_release parses a release body in either the top-level form
 * (one url and signature) or the platforms form keyed by target, and refuses bad bodies with the
 * expected messages. is_rfc3339 judges pub_date. substitute fills the {{...}} placeholders of a
 * feed address. check_url returns a URL's scheme or why it is refused. choose_package picks the
 * first listed target the release offers; it uses the top-level package only when the release has
 * no platforms. choose_package takes a Release from read_release, so those tests parse their
 * bodies first.
 */
#include "update_service/feed.hpp"

#include "support/log.hpp"

#include <gtest/gtest.h>

namespace feed = update_service::feed;
namespace semver = support::semver;

namespace {

// Versions are compared as text, so one written "v1.0.1" is expected as "1.0.1".
std::string version_of(feed::Release const& r) { return semver::to_string(r.version); }

}

TEST(FeedRelease, ReadsTheTopLevelForm)
{
    // An unknown "extra" field with nested values is accepted and ignored.
    auto r = feed::read_release(R"({"version":"v1.0.1","notes":"Fixes","pub_date":"2024-05-01T12:00:00Z",
        "url":"https://dist.example/q-1.0.1.tar.gz","signature":"c2ln","extra":{"ignored":[1,2]}})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(version_of(*r), "1.0.1");
    EXPECT_EQ(r->notes, "Fixes");
    EXPECT_EQ(r->pub_date, "2024-05-01T12:00:00Z");
    // has_platforms stays false when no platforms key appears.
    EXPECT_FALSE(r->has_platforms);
    EXPECT_EQ(r->url, "https://dist.example/q-1.0.1.tar.gz");
    EXPECT_EQ(r->signature, "c2ln");
}

TEST(FeedRelease, ReadsThePlatformsForm)
{
    // "name" is read as the version, as the expected "2.0.0-rc.1" shows; notes and pub_date are
    // absent.
    auto r = feed::read_release(R"({"name":"2.0.0-rc.1","platforms":{
        "linux-x86_64":{"url":"https://d.example/a.tar.gz","signature":"QQ=="},
        "darwin-aarch64-app":{"url":"http://d.example/b.tar.gz","signature":"Qg=="}}})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(version_of(*r), "2.0.0-rc.1");
    EXPECT_FALSE(r->notes);
    EXPECT_FALSE(r->pub_date);
    ASSERT_TRUE(r->has_platforms);
    // Both targets are kept, including the one with an http url.
    ASSERT_EQ(r->platforms.size(), 2u);
}

TEST(FeedRelease, RefusesWhatTheRulesRefuse)
{
    struct Case {
        std::string_view body;
        std::string_view error;  // empty: only that it fails
    };
    // "version" and "name" fill the same field, so any two of them, even null ones, count as a
    // duplicate, while a null alone counts as missing. A leading "v" is accepted but "V" is
    // refused. A null platforms does not stand in for url.
    Case const cases[] = {
        { R"({"url":"https://d/x","signature":"s"})", "missing field `version`" },
        { R"({"version":null,"url":"https://d/x","signature":"s"})", "missing field `version`" },
        { R"({"version":"1.0.1","name":"1.0.1","url":"https://d/x","signature":"s"})", "duplicate field `version`" },
        { R"({"version":null,"name":"1.0.1","url":"https://d/x","signature":"s"})", "duplicate field `version`" },
        { R"({"version":"1.0.1","name":null,"url":"https://d/x","signature":"s"})", "duplicate field `version`" },
        { R"({"version":"1.0.1","version":"1.0.2","url":"https://d/x","signature":"s"})", "duplicate field `version`" },
        { R"({"version":1,"url":"https://d/x","signature":"s"})", "" },
        { R"({"version":"1.0","url":"https://d/x","signature":"s"})", "" },
        { R"({"version":"V1.0.1","url":"https://d/x","signature":"s"})", "" },
        { R"({"version":"1.0.1"})", "the `url` field was not set on the updater response" },
        { R"({"version":"1.0.1","url":"https://d/x"})", "the `signature` field was not set on the updater response" },
        { R"({"version":"1.0.1","url":"https://d/x","signature":null})",
          "the `signature` field was not set on the updater response" },
        { R"({"version":"1.0.1","platforms":null,"signature":"s"})", "the `url` field was not set on the updater response" },
        { R"({"version":"1.0.1","url":"not a url","signature":"s"})", "" },
        { R"({"version":"1.0.1","url":"/relative/path","signature":"s"})", "" },
        { R"({"version":"1.0.1","url":"https://d/x","signature":7})", "" },
        { R"({"version":"1.0.1","notes":["x"],"url":"https://d/x","signature":"s"})", "" },
        { R"({"version":"1.0.1","platforms":[],"url":"https://d/x","signature":"s"})", "" },
        { R"({"version":"1.0.1","platforms":{"linux-x86_64":{"url":"https://d/x"}}})", "target `linux-x86_64`: missing field `signature`" },
        { R"({"version":"1.0.1","platforms":{"linux-x86_64":["https://d/x","s"]}})", "" },
        { R"({"version":"1.0.1","platforms":{"a":{"url":"https://d/x","signature":"s"},"b":{"url":1,"signature":"s"}}})", "" },
        { R"({"version":"1.0.1","platforms":{"a":{"url":"nope","signature":"s"}}})", "" },
        { R"(["1.0.1",null,null,null,null,"https://d/x","s"])", "" },
        { R"({"version":"1.0.1","url":"https://d/x","signature":"s"} x)", "" },
        { R"({"version":"1.0.1","url":"https://d/x","signature":"s")", "" },
        { "", "" },
        { R"({"version":"1.0.1","pub_date":"yesterday","url":"https://d/x","signature":"s"})",
          "invalid `pub_date` `yesterday`: expected an RFC 3339 date and time" },
        { R"({"version":"1.0.1","pub_date":5,"url":"https://d/x","signature":"s"})", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = feed::read_release(c.body);
        ASSERT_FALSE(r);
        // Cases with an empty error check only that reading fails.
        if (!c.error.empty()) {
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(FeedRelease, PubDateIsRfc3339)
{
    // Accepted forms: lower-case t and z, a nine-digit fraction, an offset of -23:59, 29 February
    // 2000 and a leap second of 60.
    for (std::string_view good : { "2024-05-01T12:00:00Z", "2024-05-01t12:00:00z", "2024-05-01T12:00:00.123456789+02:00",
                                   "2024-02-29T00:00:00-23:59", "2000-02-29T23:59:60Z", "1999-12-31T23:59:59.5Z" })
        EXPECT_TRUE(feed::is_rfc3339(good)) << good;
    // Refused forms: missing parts, a space for T, a time without seconds, month 13 or 0, 29
    // February in 2023 and 1900, 31 April, hour 24, minute 60, second 61, an empty fraction,
    // offsets that are short, out of range or lack a colon, trailing text, a two-digit year, a
    // one-digit month, the HTTP date form and a signed year.
    for (std::string_view bad : { "", "2024-05-01", "2024-05-01T12:00:00", "2024-05-01 12:00:00Z", "2024-05-01T12:00Z",
                                  "2024-13-01T12:00:00Z", "2024-00-01T12:00:00Z", "2023-02-29T12:00:00Z",
                                  "1900-02-29T12:00:00Z", "2024-04-31T12:00:00Z", "2024-05-01T24:00:00Z",
                                  "2024-05-01T12:60:00Z", "2024-05-01T12:00:61Z", "2024-05-01T12:00:00.Z",
                                  "2024-05-01T12:00:00+2:00", "2024-05-01T12:00:00+24:00", "2024-05-01T12:00:00+02:60",
                                  "2024-05-01T12:00:00+0200", "2024-05-01T12:00:00Zjunk", "24-05-01T12:00:00Z",
                                  "2024-5-01T12:00:00Z", "Wed, 01 May 2024 12:00:00 GMT", "+2024-05-01T12:00:00Z" })
        EXPECT_FALSE(feed::is_rfc3339(bad)) << bad;
}

TEST(FeedAddress, PlaceholdersAreReplacedEncodedFirst)
{
    // The order is current version, target, arch and bundle type, as the substituted results below
    // show.
    feed::Placeholders values { "1.0.0", "linux", "x86_64", "app" };
    EXPECT_EQ(feed::substitute("https://d/updater/latest.json", values), "https://d/updater/latest.json");
    // Each placeholder is replaced wherever it appears, so target is filled twice here.
    EXPECT_EQ(feed::substitute("https://d/{{target}}/{{arch}}/{{current_version}}?k={{bundle_type}}&again={{target}}", values),
              "https://d/linux/x86_64/1.0.0?k=app&again=linux");
    // Braces written as %7B and %7D still mark placeholders, so percent-encoded ones are replaced
    // too.
    EXPECT_EQ(feed::substitute("https://d/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D/%7B%7Bbundle_type%7D%7D", values),
              "https://d/linux-x86_64/1.0.0/app");
    // An unknown name stays as written, and so does an encoded placeholder missing one closing
    // brace.
    EXPECT_EQ(feed::substitute("https://d/{{unknown}}/%7B%7Btarget%7D", values), "https://d/{{unknown}}/%7B%7Btarget%7D");
}

TEST(FeedAddress, CheckedUrlGivesItsSchemeOrSaysWhyNot)
{
    using namespace std::string_literals;
    struct Case {
        std::string url;
        std::optional<std::string> scheme;
        std::string error;
    } const cases[] = {
        { "https://d.example/p.tar.gz", "https", "" },
        { "HTTP://d.example/", "http", "" },
        { "ftp://d.example/p", "ftp", "" },
        { "https://d.example\0/p"s, {}, "invalid URL `https://d.example\0/p`"s },
        { "d.example/p.tar.gz", {}, "invalid URL `d.example/p.tar.gz`: Bad scheme" },
        { "file:///etc/passwd", {}, "invalid URL `file:///etc/passwd`: no host" },
    };
    for (auto const& c : cases) {
        auto got = feed::check_url(c.url);
        if (c.scheme) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *c.scheme);
        } else {
            ASSERT_FALSE(got.has_value()) << c.url;
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

TEST(FeedTarget, FirstListedTargetThatThePlatformsHold)
{
    auto both = feed::read_release(R"({"version":"1.0.1","platforms":{
        "darwin-aarch64":{"url":"https://d/plain.tar.gz","signature":"plain"},
        "darwin-aarch64-app":{"url":"https://d/app.tar.gz","signature":"app"}}})");
    auto one = feed::read_release(R"({"version":"1.0.1","platforms":{
        "darwin-aarch64":{"url":"https://d/plain.tar.gz","signature":"plain"}}})");
    auto other = feed::read_release(R"({"version":"1.0.1","url":"https://d/top.tar.gz","signature":"top",
        "platforms":{"windows-x86_64":{"url":"https://d/w.tar.gz","signature":"w"}}})");
    auto top = feed::read_release(R"({"version":"1.0.1","url":"https://d/top.tar.gz","signature":"top"})");
    ASSERT_TRUE(both && one && other && top);
    // Targets in order of preference; the first one the release holds wins.
    std::vector<std::string> const targets { "darwin-aarch64-app", "darwin-aarch64" };

    support::log::Capture log;
    auto chosen = feed::choose_package(*both, targets);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->target, "darwin-aarch64-app");
    EXPECT_EQ(chosen->url, "https://d/app.tar.gz");
    // The search for the target that was found is logged once at debug level.
    EXPECT_EQ(log.count(support::log::Level::Debug, "Searching for updater target 'darwin-aarch64-app' in release data"), 1u);

    log.clear();
    chosen = feed::choose_package(*one, targets);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->signature, "plain");
    EXPECT_EQ(log.count(support::log::Level::Debug, "Searching for updater target 'darwin-aarch64' in release data"), 1u);

    // This release has a top-level url, but its platforms hold neither target, so choosing fails
    // instead of falling back. The error lists the targets tried, in order.
    auto none = feed::choose_package(*other, targets);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "the update feed offers no package for this platform (tried `darwin-aarch64-app`, `darwin-aarch64`)");

    // Without platforms, the top-level url and signature make up the package.
    chosen = feed::choose_package(*top, targets);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->url, "https://d/top.tar.gz");
    EXPECT_EQ(chosen->signature, "top");
}
