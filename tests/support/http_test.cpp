// The HTTP client against a real local server: its time limits fall due when they say, and a
// body in memory costs no more than its size and a little, for every user of the client.
#include "support/http.hpp"

#include "common/dist_server.hpp"
#include "update_service/service.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace http = support::http;
using test_common::DistServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

struct TempDir {
    fs::path path;
    TempDir()
    {
        static std::atomic<int> counter { 0 };
        path = fs::temp_directory_path() / ("quenmark-http-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

class HttpTest : public ::testing::Test {
protected:
    TempDir tmp;
    DistServer server { tmp.path / "srv" };
};

// A limit of 1.5 s (not a whole number of seconds, so it cannot coincide with a once-a-second
// look at the clock), and a server that keeps the client waiting 0.4 s less or more than that.
constexpr milliseconds LIMIT { 1500 };
constexpr int UNDER_MS = 1100;
constexpr int OVER_MS = 1900;

}

TEST_F(HttpTest, EachLimitIsTheLimit)
{
    enum class Which { Response, Body, Read };
    struct Case {
        char const* name;
        Which which;
        test_common::Rule rule;
        bool passes;
        http::Stage stage;  // of the failure
        char const* words;  // of the failure
    } const cases[] = {
        { "response just in time", Which::Response, { .path = "/r", .body = "ok", .delay_ms = UNDER_MS }, true, {}, "" },
        { "response too late", Which::Response, { .path = "/r", .body = "ok", .delay_ms = OVER_MS }, false,
          http::Stage::Send, "operation timed out while waiting for the response" },
        // Two pieces, the second this long after the first (and after the head).
        { "body just in time", Which::Body, { .path = "/b", .generate = 2 * 65'536, .pause_ms = UNDER_MS }, true, {}, "" },
        { "body too late", Which::Body, { .path = "/b", .generate = 2 * 65'536, .pause_ms = OVER_MS }, false,
          http::Stage::Body, "operation timed out while reading the body" },
        { "each read just in time", Which::Read, { .path = "/d", .generate = 3 * 65'536, .pause_ms = UNDER_MS }, true, {}, "" },
        { "one read too late", Which::Read, { .path = "/d", .generate = 2 * 65'536, .pause_ms = OVER_MS }, false,
          http::Stage::Body, "operation timed out while waiting for data" },
    };
    // With a receive buffer larger than the pieces, data waiting below a buffer's worth must
    // still count as arriving when it arrives.
    for (auto const buffer : { std::optional<std::size_t>(), std::optional<std::size_t>(262'144) })
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(buffer ? "receive buffer 256 KiB" : "default receive buffer");
        server.rule(c.rule);
        http::Options options;
        options.receive_buffer = buffer;
        switch (c.which) {
        case Which::Response: options.response_timeout = LIMIT; break;
        case Which::Body: options.body_timeout = LIMIT; break;
        case Which::Read: options.read_timeout = LIMIT; break;
        }
        auto got = http::get_all(server.url(c.rule.path), options);
        if (c.passes) {
            ASSERT_TRUE(got.has_value()) << got.error().description;
            EXPECT_EQ(got->status, 200);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().stage, c.stage);
            EXPECT_THAT(got.error().description, HasSubstr(c.words));
        }
    }
}

// An option libcurl refuses must fail the request before it is sent, naming the option, rather
// than leave the transfer without its limit.
TEST_F(HttpTest, AnOptionTheClientRefusesFailsTheRequestUnsent)
{
    server.rule({ .path = "/o", .body = "ok" });
    // libcurl takes no text longer than 8,000,000 bytes.
    std::string const too_long(9'000'000, 'a');
    struct Case {
        char const* name;
        std::string url;
        std::string user_agent;
        char const* option;
    } const cases[] = {
        { "user agent past the client's input limit", server.url("/o"), too_long, "user agent" },
        { "address past the client's input limit", server.url("/o") + "?" + too_long, "", "URL" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        http::Options options;
        options.user_agent = c.user_agent;
        auto got = http::get_all(c.url, options);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().stage, http::Stage::Build);
        EXPECT_THAT(got.error().description, StartsWith(std::string("failed to set up the HTTP client (") + c.option + "): "));
    }
    EXPECT_TRUE(server.requests_for("/o").empty());
}

TEST_F(HttpTest, CappedDownloadKeepsToItsCap)
{
    server.rule({ .path = "/small", .body = "0123456789" });
    server.rule({ .path = "/announced", .body = "0123456789", .content_length = 1000 });
    server.rule({ .path = "/chunked", .generate = 200'000, .no_content_length = true });
    server.rule({ .path = "/missing", .status = 404, .body = "not here" });
    struct Case {
        char const* path;
        http::Cap cap;
        std::optional<http::Refusal> refusal;
        long status;
        std::string body;
    } const cases[] = {
        { "/small", { 10 }, std::nullopt, 200, "0123456789" },
        { "/small", { 9 }, http::Refusal::TooLarge, 0, "" },
        // An announced excess ends the transfer at the head only when asked to; otherwise the
        // body is read up to the cap.
        { "/announced", { 100, std::nullopt, true }, http::Refusal::TooLarge, 0, "" },
        { "/chunked", { 100'000 }, http::Refusal::TooLarge, 0, "" },
        { "/chunked", { 200'000, 50 }, std::nullopt, 200, std::string(200'000, '\0') },
        { "/missing", { 100 }, std::nullopt, 404, "" },
        { "/missing", { 100, std::nullopt, false, true }, std::nullopt, 404, "not here" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " cap " + std::to_string(c.cap.max_bytes));
        std::uint64_t last = 0;
        auto got = http::download(server.url(c.path), {}, c.cap, [&](http::Progress const& p) {
            EXPECT_EQ(p.received, last + p.piece);
            last = p.received;
        });
        if (c.refusal) {
            ASSERT_FALSE(got.has_value());
            EXPECT_FALSE(got.error().transfer.has_value());
            EXPECT_EQ(got.error().refusal, *c.refusal);
            continue;
        }
        ASSERT_TRUE(got.has_value()) << (got.error().transfer ? got.error().transfer->description : "refused");
        EXPECT_EQ(got->status, c.status);
        std::span<std::uint8_t const> body = got->body;
        EXPECT_EQ(std::string(body.begin(), body.end()), c.body);
        if (c.status == 200) {
            EXPECT_EQ(last, c.body.size());
        }
    }
}

TEST(HttpBody, GrowsKeepingItsBytesAndLittleRoomToSpare)
{
    http::Body body;
    EXPECT_TRUE(body.empty());
    EXPECT_EQ(std::span<std::uint8_t const>(body).size(), 0u);
    // Pieces of odd sizes, so that growth lands in the middle of pieces.
    std::string piece(100'003, '\0');
    std::uint64_t total = 0;
    for (int i = 0; i < 700; ++i) {
        std::fill(piece.begin(), piece.end(), static_cast<char>(i));
        body.append(piece);
        total += piece.size();
        ASSERT_EQ(body.size(), total);
        ASSERT_LE(body.capacity(), total + http::Body::GROWTH_STEP + (2u << 20)) << "after piece " << i;
    }
    for (int i = 0; i < 700; i += 7) {
        ASSERT_EQ(body.data()[std::uint64_t(i) * piece.size()], static_cast<std::uint8_t>(i)) << i;
        ASSERT_EQ(body.data()[std::uint64_t(i + 1) * piece.size() - 1], static_cast<std::uint8_t>(i)) << i;
    }

    http::Body moved = std::move(body);
    EXPECT_EQ(moved.size(), total);
    EXPECT_TRUE(body.empty());
    body = std::move(moved);
    EXPECT_EQ(body.size(), total);
    EXPECT_EQ(body.data()[total - 1], static_cast<std::uint8_t>(699));

    http::Body reserved;
    reserved.reserve(5'000'000);
    EXPECT_GE(reserved.capacity(), 5'000'000u);
    auto const* before = reserved.data();
    reserved.append(piece);
    EXPECT_EQ(reserved.data(), before) << "a reserved body moved";
}

// ---- pages of a reserved body taken ahead of its data --------------------------------------

namespace {

// How many bytes of [data, data + n) are resident, by whole pages.
std::uint64_t resident_bytes(std::uint8_t const* data, std::size_t n)
{
    auto const page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto start = reinterpret_cast<std::uintptr_t>(data) / page * page;
    std::size_t pages = (reinterpret_cast<std::uintptr_t>(data) + n - start + page - 1) / page;
    std::vector<unsigned char> in(pages);
    if (::mincore(reinterpret_cast<void*>(start), pages * page, in.data()) != 0)
        return 0;
    return static_cast<std::uint64_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; })) * page;
}

std::size_t threads_running()
{
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// Waits (up to 10 s) until the resident part of the body's room stops growing, and returns it.
std::uint64_t settled_resident(http::Body const& body)
{
    std::uint64_t last = ~0ull;
    for (int i = 0; i < 200; ++i) {
        std::uint64_t now = resident_bytes(body.data(), body.capacity());
        if (now == last)
            return now;
        last = now;
        std::this_thread::sleep_for(milliseconds(50));
    }
    return last;
}

}

TEST(HttpBody, ReservedRoomIsTakenAheadOfTheDataButNeverFarAheadNorForLong)
{
    constexpr std::size_t MiB = 1u << 20;
    constexpr std::size_t LARGE_PAGE = 2 * MiB;
    {
        // Nothing arrives: at most the window is taken.
        http::Body idle;
        idle.reserve(256 * MiB);
        EXPECT_LE(settled_resident(idle), http::Body::PREFAULT_WINDOW + LARGE_PAGE);
    }
    // Counted once threads have been started (a sanitizer adds one of its own then).
    std::size_t const threads_before = threads_running();

    http::Body body;
    body.reserve(256 * MiB);
    std::string piece(3 * MiB + 17, '\0');
    for (int i = 0; i < 10; ++i) {
        std::fill(piece.begin(), piece.end(), static_cast<char>('a' + i));
        body.append(piece);
    }
    auto ahead = [&] { return resident_bytes(body.data(), body.capacity()) > body.size() + 4 * LARGE_PAGE; };
    for (int i = 0; i < 200 && !ahead(); ++i)
        std::this_thread::sleep_for(milliseconds(50));
    EXPECT_TRUE(ahead()) << "no room taken ahead of the data";
    std::uint64_t resident = settled_resident(body);
    EXPECT_LE(resident, body.size() + http::Body::PREFAULT_WINDOW + 2 * LARGE_PAGE) << "room taken far ahead";

    // Taking the pages never changes a byte, whether the data got there first or not.
    for (int i = 0; i < 10; ++i)
        for (std::size_t at : { std::size_t(0), piece.size() / 2, piece.size() - 1 })
            ASSERT_EQ(body.data()[i * piece.size() + at], static_cast<std::uint8_t>('a' + i)) << i << " " << at;

    // A body left short of its room (a download that ended early) keeps no threads busy.
    for (int i = 0; i < 100 && threads_running() > threads_before; ++i)
        std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(threads_running(), threads_before);
}

TEST(HttpBody, ReservedBodyKeepsItsBytesWhenFilledMovedGrownAndDropped)
{
    constexpr std::size_t MiB = 1u << 20;
    // Filled to the end and past it (the room then grows and may move), moved half-way, and
    // bodies dropped at once after reserving: the bytes stay right and nothing is left running.
    std::vector<std::uint8_t> expected;
    http::Body body;
    body.reserve(48 * MiB);
    std::string piece(256 * 1024 + 5, '\0');
    for (int i = 0; body.size() < 64 * MiB; ++i) {
        std::fill(piece.begin(), piece.end(), static_cast<char>(i * 7));
        body.append(piece);
        expected.insert(expected.end(), piece.begin(), piece.end());
        if (i == 40) {
            http::Body moved = std::move(body);
            body = std::move(moved);
        }
    }
    ASSERT_EQ(body.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), body.data()));

    for (int i = 0; i < 20; ++i) {
        http::Body dropped;
        dropped.reserve(1024 * MiB);
        dropped.append(piece);
        if (i % 2)
            dropped.reserve(1100 * MiB);
    }
}

// ---- memory of a whole package in the update service -----------------------------------------

namespace {

std::uint64_t address_space_size()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmSize:"))
            return std::stoull(line.substr(7)) * 1024;
    return 0;
}

// In a child whose address space may grow by no more than the package and 64 MiB: downloads
// the package at url (the signature then fails, which does not matter here) and exits 0 when
// the whole package arrived.
[[noreturn]] void package_within_bound(std::string const& warm_up, std::string const& url, std::uint64_t bytes,
                                       fs::path const& scratch)
{
    auto b = update_service::builder({ { "endpoints", { warm_up } }, { "pubkey", QUENMARK_DEV_UPDATER_PUBKEY } }, "1.0.0");
    b.install_dir = scratch / "install";
    b.targets = std::vector<std::string> { "linux-x86_64" };
    auto updater = update_service::build(b);
    if (!updater) {
        std::fprintf(stderr, "%s\n", updater.error().text.c_str());
        std::_Exit(2);
    }
    update_service::Update update { "1.0.1", "1.0.0", warm_up, "not a signature", "", {}, {} };
    // The client's one-time set-up is not part of a download.
    (void)update_service::download_and_install(*updater, update, nullptr, nullptr);

    rlimit limit {};
    ::getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = address_space_size() + bytes + (64ull << 20);
    ::setrlimit(RLIMIT_AS, &limit);
    update.download_url = url;
    std::uint64_t received = 0;
    bool finished = false;
    auto result = update_service::download_and_install(
        *updater, update, [&](size_t chunk, std::optional<std::uint64_t>) { received += chunk; },
        [&] { finished = true; });
    bool ok = finished && received == bytes;
    std::fprintf(stderr, "%s\n", ok ? "complete" : result ? "short" : result.error().c_str());
    std::fflush(stderr);
    std::error_code ec;
    fs::remove_all(scratch, ec);
    std::_Exit(ok ? 0 : 1);
}

}

TEST_F(HttpTest, UpdatePackageNeedsNoMoreMemoryThanItsSizeAndALittle)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers reserve address space of their own";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr std::uint64_t SIZE = 200'000'000;
    server.put_file("small.tar.gz", "warm");
    server.rule({ .path = "/length.tar.gz", .generate = SIZE, .fill = 1 });
    server.rule({ .path = "/chunked.tar.gz", .generate = SIZE, .fill = 1, .no_content_length = true });
    for (char const* path : { "/length.tar.gz", "/chunked.tar.gz" }) {
        SCOPED_TRACE(path);
        EXPECT_EXIT(package_within_bound(server.url("/small.tar.gz"), server.url(path), SIZE, tmp.path),
                    ::testing::ExitedWithCode(0), "complete");
    }
}
