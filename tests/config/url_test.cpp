#include "config/url.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Url, ReadsAPagesAddress)
{
    auto url = config::parse_url("http://localhost:47241/any/path?q#f");
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->scheme, "http");
    EXPECT_EQ(url->host, "localhost");
    EXPECT_EQ(url->port, 47241);
    EXPECT_EQ(url->path, "/any/path");
    EXPECT_EQ(url->query, "q");
    EXPECT_EQ(url->fragment, "f");

    auto bare = config::parse_url("https://example.com");
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->port, 443);
    EXPECT_EQ(bare->path, "/");
    auto plain = config::parse_url("http://example.com/");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->port, 80);
}

TEST(Url, RefusesWhatAWebEngineNeverReports)
{
    struct Case {
        std::string_view text;
        bool valid;
    };
    Case const cases[] = {
        { "http://localhost:47241", true },
        { "http://localhost:47241/", true },
        { "http://localhost:47241?q", true },
        { "http://localhost:47241#f", true },
        { "http://[::1]:47241/", true },  // reads, but as the host "[::1]"
        { "http://localhost.:47241/", true },  // reads, as the host "localhost."
        { "", false },
        { "localhost:47241", false },
        { "//localhost:47241/", false },
        { "HTTP://localhost:47241/", false },
        { "http://LOCALHOST:47241/", false },
        { "http://Localhost:47241/", false },
        { "http://user@localhost:47241/", false },
        { "http://user:pw@localhost:47241/", false },
        { "http://:@localhost:47241/", false },
        { "http://localhost:47241@evil.example/", false },
        { "http://%6cocalhost:47241/", false },
        { "http://localhost%2e:47241/", false },
        { "http://0x7f.1:47220/", false },
        { "http://127.1:47220/", false },
        { "http://2130706433:47220/", false },
        { "http://localhost:047241/", false },
        { "http://localhost:0047241", false },
        { "http://localhost:/", false },
        { "http://localhost:+47241/", false },
        { "http://localhost:47241:47241/", false },
        { "http://localhost:65536/", false },
        { "http:/localhost:47241/", false },
        { "http:///localhost:47241/", false },
        { "http:localhost:47241/", false },
        { " http://localhost:47241/", false },
        { "http://localhost:47241/ ", false },
        { "http://localhost:47241/a b", false },
        { "http://localhost:47241/\t", false },
        { "http://[fe80::1%25eth0]:47241/", false },
        { "http://localhost:47241/\xc3\xa9", false },
        { "data:text/html,<p>hi</p>", false },
        { "file:///tmp/index.html", false },
        { "about:blank", false },
        { "blob:http://localhost:47241/5a1e", false },
        { "ws://localhost:47241/", false },
        { "ftp://localhost:47241/", false },
    };
    for (auto const& c : cases) {
        auto url = config::parse_url(c.text);
        EXPECT_EQ(url.has_value(), c.valid) << c.text << ": " << (url ? "read" : url.error());
        if (!url) {
            EXPECT_TRUE(url.error().starts_with("invalid URL")) << url.error();
        }
    }
    std::string with_nul("http://localhost:47241/\0.evil", 29);
    EXPECT_FALSE(config::parse_url(with_nul));
}

TEST(UrlPattern, NamesAnOriginAndMatchesEveryPathOnIt)
{
    auto pattern = config::parse_url_pattern("http://localhost:47241");
    ASSERT_TRUE(pattern) << pattern.error();
    EXPECT_EQ(pattern->text, "http://localhost:47241");
    struct Case {
        std::string_view page;
        bool matches;
    };
    Case const cases[] = {
        { "http://localhost:47241", true },
        { "http://localhost:47241/", true },
        { "http://localhost:47241/any/path?q#f", true },
        { "http://localhost:47241/?a=1&b=2", true },
        { "https://localhost:47241/", false },
        { "http://127.0.0.1:47241/", false },
        { "http://localhost:47242/", false },
        { "http://localhost/", false },
        { "http://localhost:80/", false },
        { "http://localhost.:47241/", false },
        { "http://[::1]:47241/", false },
        { "http://localhost.evil.example:47241/", false },
    };
    for (auto const& c : cases) {
        auto url = config::parse_url(c.page);
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(config::matches(*pattern, *url), c.matches) << c.page;
    }

    auto default_port = config::parse_url_pattern("https://example.com/");
    ASSERT_TRUE(default_port) << default_port.error();
    EXPECT_TRUE(config::matches(*default_port, *config::parse_url("https://example.com:443/x")));
    EXPECT_TRUE(config::matches(*default_port, *config::parse_url("https://example.com/x")));
}

TEST(UrlPattern, RefusesPatternsThatNameMoreThanAnOrigin)
{
    for (std::string_view text : { "http://localhost:47241/app", "http://localhost:47241/?", "http://localhost:47241?q",
                                   "http://localhost:47241#f", "http://user@localhost:47241", "localhost:47241", "*" }) {
        EXPECT_FALSE(config::parse_url_pattern(text)) << text;
    }
}

}
