/*
 * Checks that support::url::read splits a URL into its parts as the parser gives them back. The
 * cases include a default port taken from the scheme when none is written, and a host normalised
 * from percent escapes. Refused texts must come back with the parser's own error words, compared
 * exactly.
 */
#include "support/url.hpp"

#include <gtest/gtest.h>

namespace {

using Part = std::optional<std::string>;

TEST(Url, ReadsEachPartAsTheParserGivesItBack)
{
    struct Case {
        std::string text;
        // Every part is optional, so a case can say a part is absent ({}) rather than empty.
        Part scheme, user, host, port, default_port, path, query, fragment;
    } const cases[] = {
        { "http://localhost:47241/a?b=1#c", "http", {}, "localhost", "47241", "47241", "/a", "b=1", "c" },
        { "https://example.com", "https", {}, "example.com", {}, "443", "/", {}, {} },
        { "http://u:p@host:1/", "http", "u", "host", "1", "1", "/", {}, {} },
        { "http://[::1]:8080/x", "http", {}, "[::1]", "8080", "8080", "/x", {}, {} },
        // Normalised as a browser would: callers that need the written form compare.
        { "http://%6cocalhost/", "http", {}, "localhost", {}, "80", "/", {}, {} },
    };
    for (auto const& c : cases) {
        // SCOPED_TRACE tags each failing check in the loop with the URL it came from.
        SCOPED_TRACE(c.text);
        auto parts = support::url::read(c.text);
        ASSERT_TRUE(parts.has_value()) << parts.error();
        EXPECT_EQ(parts->scheme, c.scheme);
        EXPECT_EQ(parts->user, c.user);
        EXPECT_EQ(parts->host, c.host);
        EXPECT_EQ(parts->port, c.port);
        // default_port is the written port when there is one, otherwise the scheme's: 443 for
        // https and 80 for http in the cases above.
        EXPECT_EQ(parts->default_port, c.default_port);
        EXPECT_EQ(parts->path, c.path);
        EXPECT_EQ(parts->query, c.query);
        EXPECT_EQ(parts->fragment, c.fragment);
    }
}

TEST(Url, RefusesWithTheParsersWords)
{
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::string error;
    } const cases[] = {
        // The parser would read only up to the NUL and take "http://a" for the address.
        { "http://a\0.evil/"s, "contains a NUL byte" },
        { "/just/a/path", "Bad scheme" },
        { "http://host:99999/", "Port number was not a decimal number between 0 and 65535" },
    };
    for (auto const& c : cases) {
        auto parts = support::url::read(c.text);
        // Every case must fail, and its message must equal the table's text word for word.
        ASSERT_FALSE(parts.has_value()) << c.text;
        EXPECT_EQ(parts.error(), c.error) << c.text;
    }
}

}
