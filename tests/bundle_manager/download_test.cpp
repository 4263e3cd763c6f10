// The archive download against a real local server: reports, limits and failures.
#include "net_fixture.hpp"

#include "support/platform.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <gmock/gmock.h>
#include <memory>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>

namespace bm = bundle_manager;
using net_test::NetTest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

constexpr std::uint64_t GiB = 1ull << 30;

struct Report {
    std::uint64_t received;
    std::optional<std::uint64_t> total;
    std::chrono::nanoseconds at;
};

// Records every report with the time it was made.
struct Reports {
    std::vector<Report> list;
    bm::OnProgress callback()
    {
        return [this](bm::Progress p) {
            auto const* d = std::get_if<bm::progress::Downloading>(&p);
            ASSERT_NE(d, nullptr) << "only Downloading is reported by a download";
            list.push_back({ d->received, d->total, platform::monotonic_now() });
        };
    }
};

// Reports start at 0, never go back, all carry the same total, and the last one is the count.
void expect_well_formed(Reports const& r, std::uint64_t final_count, std::optional<std::uint64_t> total)
{
    ASSERT_GE(r.list.size(), 2u);
    EXPECT_EQ(r.list.front().received, 0u);
    EXPECT_EQ(r.list.back().received, final_count);
    for (size_t i = 0; i < r.list.size(); ++i) {
        EXPECT_EQ(r.list[i].total, total) << "report " << i;
        if (i > 0) {
            EXPECT_GE(r.list[i].received, r.list[i - 1].received) << "report " << i;
        }
    }
}

std::string text_of(std::span<std::uint8_t const> bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

}

TEST_F(NetTest, DownloadReturnsTheBodyWithFirstAndLastReports)
{
    std::string body(300'000, 'z');
    body[0] = 'a';
    server->put_file("bundles/e.zip", body);
    Reports r;
    auto got = bm::download_bytes(server->url("/bundles/e.zip"), 999, r.callback());
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(text_of(*got), body);
    // The response's length wins over the manifest's size.
    expect_well_formed(r, body.size(), body.size());
    auto seen = server->requests_for("/bundles/e.zip");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].headers.count("user-agent"), 0u);
}

TEST_F(NetTest, DownloadOfAnEmptyBodyReportsZeroTwice)
{
    server->rule({ .path = "/empty.zip", .body = "" });
    Reports r;
    auto got = bm::download_bytes(server->url("/empty.zip"), std::nullopt, r.callback());
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_TRUE(got->empty());
    ASSERT_EQ(r.list.size(), 2u);
    EXPECT_EQ(r.list[0].received, 0u);
    EXPECT_EQ(r.list[1].received, 0u);
    EXPECT_EQ(r.list[0].total, 0u);
}

TEST_F(NetTest, DownloadTotalComesFromLengthElseSizeElseNone)
{
    server->rule({ .path = "/chunked.zip", .generate = 70'000, .no_content_length = true });
    {
        SCOPED_TRACE("no length, no size");
        Reports r;
        auto got = bm::download_bytes(server->url("/chunked.zip"), std::nullopt, r.callback());
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(got->size(), 70'000u);
        expect_well_formed(r, 70'000, std::nullopt);
    }
    {
        SCOPED_TRACE("no length, manifest size");
        Reports r;
        auto got = bm::download_bytes(server->url("/chunked.zip"), 123'456, r.callback());
        ASSERT_TRUE(got.has_value()) << got.error();
        // The size is only the expectation: the body is returned as it came.
        EXPECT_EQ(got->size(), 70'000u);
        expect_well_formed(r, 70'000, 123'456);
    }
}

TEST_F(NetTest, DownloadReportsAreThrottledWhileDataFlows)
{
    // 24 pieces, 30 ms apart: the transfer takes at least 690 ms.
    server->rule({ .path = "/slow.zip", .generate = 24 * 65'536, .pause_ms = 30 });
    Reports r;
    auto got = bm::download_bytes(server->url("/slow.zip"), std::nullopt, r.callback());
    ASSERT_TRUE(got.has_value()) << got.error();
    expect_well_formed(r, 24 * 65'536, 24 * 65'536);
    // Intermediate reports exist (the body took longer than one interval), and none follows
    // the previous one by less than 100 ms; only the final report may come sooner.
    ASSERT_GE(r.list.size(), 3u);
    for (size_t i = 1; i + 1 < r.list.size(); ++i)
        EXPECT_GE(r.list[i].at - r.list[i - 1].at, std::chrono::milliseconds(100)) << "report " << i;
}

TEST_F(NetTest, DownloadStatusFailureMakesNoReport)
{
    Reports r;
    auto missing = bm::download_bytes(server->url("/nothing.zip"), 10, r.callback());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "bundle HTTP 404 Not Found");
    server->rule({ .path = "/broken.zip", .status = 500, .body = "oops" });
    auto broken = bm::download_bytes(server->url("/broken.zip"), 10, r.callback());
    EXPECT_EQ(broken.error(), "bundle HTTP 500 Internal Server Error");
    // The status decides even when the body then breaks off before its first byte.
    server->rule({ .path = "/gone.zip", .status = 404, .generate = 1000, .drop_after = 0 });
    auto gone = bm::download_bytes(server->url("/gone.zip"), 10, r.callback());
    EXPECT_EQ(gone.error(), "bundle HTTP 404 Not Found");
    EXPECT_TRUE(r.list.empty());
}

TEST_F(NetTest, DownloadCutOffMidwayIsInterrupted)
{
    server->rule({ .path = "/cut.zip", .generate = 1'000'000, .drop_after = 400'000 });
    Reports r;
    auto got = bm::download_bytes(server->url("/cut.zip"), std::nullopt, r.callback());
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error(), StartsWith("bundle download interrupted: error reading response body: "));
    // The first report stands; no final report follows a failure.
    ASSERT_FALSE(r.list.empty());
    EXPECT_EQ(r.list.front().received, 0u);
    EXPECT_LT(r.list.back().received, 1'000'000u);

    // Cut off right after the head: the response was received, its body was not.
    server->rule({ .path = "/headless.zip", .generate = 1000, .drop_after = 0 });
    Reports h;
    auto headless = bm::download_bytes(server->url("/headless.zip"), std::nullopt, h.callback());
    ASSERT_FALSE(headless.has_value());
    EXPECT_THAT(headless.error(), StartsWith("bundle download interrupted: error reading response body: "));
    ASSERT_EQ(h.list.size(), 1u);
    EXPECT_EQ(h.list.front().received, 0u);
    EXPECT_EQ(h.list.front().total, 1000u);
}

// The download's per-read limit is the client's read limit; 30 minutes cannot be waited for in
// a test, so the same option is shown here with a short limit.
TEST_F(NetTest, ReadLimitAppliesFromTheHeadOn)
{
    namespace http = support::http;
    http::Options options;
    options.read_timeout = std::chrono::milliseconds(300);
    options.response_timeout = std::chrono::milliseconds(60'000);
    for (std::uint64_t sent : { 0u, 10u }) {
        SCOPED_TRACE(sent);
        // A head (and maybe some bytes), then silence: the wait for the next data is one read.
        server->rule({ .path = "/silent.zip", .generate = 1000, .stall_after = sent });
        long status = 0;
        auto got = http::get(
            server->url("/silent.zip"), options,
            [&](http::Head const& head) {
                status = head.status;
                return http::Flow::Continue;
            },
            [](std::span<char const>) { return http::Flow::Continue; });
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(status, 200);
        EXPECT_EQ(got.error().stage, http::Stage::Body);
        EXPECT_THAT(got.error().description, HasSubstr("timed out"));
    }
}

TEST_F(NetTest, DownloadWithWrongContentLength)
{
    // Announces more than it sends, then hangs up: cut off.
    server->rule({ .path = "/short.zip", .generate = 1000, .content_length = 5000 });
    auto shorter = bm::download_bytes(server->url("/short.zip"), std::nullopt, {});
    ASSERT_FALSE(shorter.has_value());
    EXPECT_THAT(shorter.error(), StartsWith("bundle download interrupted: "));

    // Announces less than it sends: the announced part is the body; the digest decides.
    server->rule({ .path = "/long.zip", .generate = 5000, .content_length = 1000 });
    Reports r;
    auto longer = bm::download_bytes(server->url("/long.zip"), std::nullopt, r.callback());
    ASSERT_TRUE(longer.has_value()) << longer.error();
    EXPECT_EQ(longer->size(), 1000u);
    expect_well_formed(r, 1000, 1000);
}

TEST_F(NetTest, DownloadAddressFailures)
{
    auto bad = bm::download_bytes("not a url", std::nullopt, {});
    ASSERT_FALSE(bad.has_value());
    EXPECT_THAT(bad.error(), StartsWith("bundle download failed: "));

    auto unsupported = bm::download_bytes("gopherx://127.0.0.1/e.zip", std::nullopt, {});
    ASSERT_FALSE(unsupported.has_value());
    EXPECT_THAT(unsupported.error(), StartsWith("bundle download failed: "));

    std::string url = server->url("/e.zip");
    server.reset();
    Reports r;
    auto refused = bm::download_bytes(url, std::nullopt, r.callback());
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error(), StartsWith("bundle download failed: error sending request for url (" + url + "): "));
    EXPECT_TRUE(r.list.empty());
}

TEST_F(NetTest, DownloadFollowsRedirectsLikeTheClientDoes)
{
    server->put_file("cdn/e.zip", "moved archive");
    server->rule({ .path = "/e.zip", .status = 302, .headers = { { "Location", "/cdn/e.zip" } } });
    auto got = bm::download_bytes(server->url("/e.zip"), std::nullopt, {});
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(text_of(*got), "moved archive");
}

TEST_F(NetTest, DownloadOverTls)
{
    auto tls = test_common::make_test_tls(tmp.path / "tls");
    test_common::DistServer secure(tmp.path / "tls-root", tls);
    secure.put_file("e.zip", "archive bytes");
    support::http::testing::set_extra_ca_file(tls.ca_cert.string());
    auto got = bm::download_bytes(secure.url("/e.zip"), std::nullopt, {});
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(text_of(*got), "archive bytes");
}

// ---- the 1 GiB limit -------------------------------------------------------------------------

TEST_F(NetTest, DownloadOfExactlyTheLimitSucceeds)
{
    server->rule({ .path = "/limit.zip", .generate = GiB, .fill = 7 });
    Reports r;
    auto got = bm::download_bytes(server->url("/limit.zip"), std::nullopt, r.callback());
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_EQ(got->size(), GiB);
    EXPECT_EQ(got->data()[0], 7);
    EXPECT_EQ(got->data()[GiB - 1], 7);
    expect_well_formed(r, GiB, GiB);
}

TEST_F(NetTest, DownloadOneByteOverTheLimitFails)
{
    // Without any announced length the buffer grows as data comes.
    server->rule({ .path = "/over.zip", .generate = GiB + 1, .no_content_length = true });
    Reports r;
    auto got = bm::download_bytes(server->url("/over.zip"), std::nullopt, r.callback());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "bundle exceeds maximum size");
    ASSERT_FALSE(r.list.empty());
    EXPECT_LE(r.list.back().received, GiB);
}

TEST_F(NetTest, DownloadAnnouncingFiveGiBStopsAtTheLimit)
{
    // The announcement is only believed up to the limit; the transfer runs until it crosses it.
    server->rule({ .path = "/huge.zip", .generate = GiB + 65'536, .content_length = 5 * GiB });
    Reports r;
    auto got = bm::download_bytes(server->url("/huge.zip"), std::nullopt, r.callback());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "bundle exceeds maximum size");
    ASSERT_FALSE(r.list.empty());
    EXPECT_EQ(r.list.front().total, 5 * GiB);
}

// ---- memory that cannot be had ---------------------------------------------------------------

namespace {

std::uint64_t address_space_in_use()
{
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Runs a download with the address space capped a little above what the process uses, and
// exits 0 when it failed with the given prefix (the text goes to standard error). The child
// ends without destructors, so it removes its own temporary folder first.
[[noreturn]] void download_with_little_memory(std::string const& url, std::string const& prefix,
                                              std::filesystem::path const& scratch)
{
    rlimit limit {};
    ::getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = address_space_in_use() + 384ull * 1024 * 1024;
    ::setrlimit(RLIMIT_AS, &limit);
    auto got = bm::download_bytes(url, std::nullopt, {});
    std::fprintf(stderr, "%s\n", got ? "downloaded" : got.error().c_str());
    std::fflush(stderr);
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    std::_Exit(!got && got.error().starts_with(prefix) ? 0 : 1);
}

}

TEST_F(NetTest, DownloadThatCannotBeHeldInMemoryFailsCleanly)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers reserve address space of their own";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A hostile length: the 1 GiB reservation cannot be made.
    server->rule({ .path = "/hostile.zip", .generate = 1000, .content_length = 5 * GiB });
    std::string hostile = server->url("/hostile.zip");
    EXPECT_EXIT(download_with_little_memory(hostile, "bundle download failed: memory allocation failed", tmp.path),
                ::testing::ExitedWithCode(0), "bundle download failed: memory allocation failed");

    // No length at all: the growing buffer runs out.
    server->rule({ .path = "/endless.zip", .generate = GiB, .no_content_length = true });
    std::string endless = server->url("/endless.zip");
    EXPECT_EXIT(download_with_little_memory(endless, "bundle download failed: memory allocation failed", tmp.path),
                ::testing::ExitedWithCode(0), "bundle download failed: memory allocation failed");
}

// ---- the first report ------------------------------------------------------------------------

TEST_F(NetTest, FirstReportComesWithTheHeadBeforeAnyBody)
{
    // The server sends the head and keeps the body until it is released. The first report
    // releases it; a client that waited for body bytes before reporting would sit there until
    // the watchdog released the body instead.
    server->rule({ .path = "/held.zip", .generate = 5000, .hold_body = true });
    std::atomic<bool> released_by_report { false };
    std::atomic<bool> done { false };
    Reports r;
    auto record = r.callback();
    std::thread watchdog([&] {
        for (int i = 0; i < 100 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!done)
            server->release("/held.zip");
    });
    auto got = bm::download_bytes(server->url("/held.zip"), std::nullopt, [&](bm::Progress p) {
        record(p);
        if (r.list.size() == 1 && server->release("/held.zip") == 1)
            released_by_report = true;
    });
    done = true;
    watchdog.join();
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_TRUE(released_by_report) << "the first report waited for body data";
    expect_well_formed(r, 5000, 5000);
}

// ---- schemes ---------------------------------------------------------------------------------

namespace {

// A local TCP service that is not HTTP; counts the connections that reached it.
struct Listener {
    int fd { -1 };
    uint16_t port { 0 };
    Listener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~Listener() { ::close(fd); }
    int accepted()
    {
        int n = 0;
        while (int c = ::accept(fd, nullptr, nullptr)) {
            if (c < 0)
                break;
            ::close(c);
            ++n;
        }
        return n;
    }
};

struct Finished {
    Result<support::http::Body> got;
    size_t reports { 0 };
};

// The download on a thread of its own; none when it has not ended within the limit. A download
// that talks to a service that never answers would otherwise wait out the download's own
// limits, far beyond the test's. The thread keeps its own state and ends by itself once the
// service is gone.
std::optional<Finished> download_within(std::string const& url, std::chrono::milliseconds limit)
{
    auto done = std::make_shared<std::promise<Finished>>();
    auto finished = done->get_future();
    std::thread([url, done] {
        size_t reports = 0;
        auto got = bm::download_bytes(url, std::nullopt, [&reports](bm::Progress) { ++reports; });
        done->set_value({ std::move(got), reports });
    }).detach();
    if (finished.wait_for(limit) != std::future_status::ready)
        return std::nullopt;
    return finished.get();
}

}

TEST_F(NetTest, OnlyHttpAndHttpsAddressesAreFetched)
{
    Listener service;
    std::string local = fmt::format("127.0.0.1:{}", service.port);
    server->rule({ .path = "/to-file.zip", .status = 302, .headers = { { "Location", "file:///etc/hostname" } } });
    server->rule({ .path = "/to-dict.zip", .status = 302, .headers = { { "Location", "dict://" + local + "/d:x" } } });
    server->put_file("e.zip", "archive");
    struct Case {
        std::string url;
        bool fetched;
    } const cases[] = {
        { server->url("/e.zip"), true },
        { "HTTP://" + server->url("/e.zip").substr(7), true },
        { "file:///etc/hostname", false },
        { "FILE:///etc/hostname", false },
        { "dict://" + local + "/d:x", false },
        { "gopher://" + local + "/", false },
        { "telnet://" + local + "/", false },
        { "ftp://" + local + "/e.zip", false },
        { "tftp://" + local + "/e.zip", false },
        { "ldap://" + local + "/", false },
        { "smtp://" + local + "/", false },
        { "mqtt://" + local + "/t", false },
        { server->url("/to-file.zip"), false },
        { server->url("/to-dict.zip"), false },
    };
    // Each row ends at once, fetched or refused; one that hangs fails here under its own name.
    constexpr std::chrono::seconds ROW_LIMIT { 5 };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto row = download_within(c.url, ROW_LIMIT);
        if (!row) {
            ADD_FAILURE() << "no answer within " << ROW_LIMIT.count() << " s";
            continue;
        }
        auto const& got = row->got;
        if (c.fetched) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(text_of(*got), "archive");
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_THAT(got.error(), StartsWith("bundle download failed: error sending request for url (" + c.url + "): "));
            EXPECT_EQ(row->reports, 0u);
        }
    }
    EXPECT_EQ(service.accepted(), 0) << "a download talked to a service that is not HTTP";
}

// ---- memory ----------------------------------------------------------------------------------

namespace {

// In a child whose address space may grow by no more than the archive and 64 MiB: downloads
// url and exits 0 when all `bytes` arrived.
[[noreturn]] void download_within_bound(std::string const& warm_up, std::string const& url, std::uint64_t bytes,
                                        std::filesystem::path const& scratch)
{
    // The client's one-time set-up is not part of a download.
    (void)bm::download_bytes(warm_up, std::nullopt, {});
    rlimit limit {};
    ::getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = address_space_in_use() + bytes + (64ull << 20);
    ::setrlimit(RLIMIT_AS, &limit);
    auto got = bm::download_bytes(url, std::nullopt, {});
    bool ok = got && got->size() == bytes;
    std::fprintf(stderr, "%s\n", ok ? "complete" : got ? "short" : got.error().c_str());
    std::fflush(stderr);
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    std::_Exit(ok ? 0 : 1);
}

}

TEST_F(NetTest, DownloadNeedsNoMoreMemoryThanTheArchiveAndALittle)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers reserve address space of their own";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr std::uint64_t SIZE = 200'000'000;
    server->put_file("small.zip", "warm");
    server->rule({ .path = "/length.zip", .generate = SIZE, .fill = 1 });
    server->rule({ .path = "/chunked.zip", .generate = SIZE, .fill = 1, .no_content_length = true });
    for (char const* path : { "/length.zip", "/chunked.zip" }) {
        SCOPED_TRACE(path);
        EXPECT_EXIT(download_within_bound(server->url("/small.zip"), server->url(path), SIZE, tmp.path),
                    ::testing::ExitedWithCode(0), "complete");
    }
}
