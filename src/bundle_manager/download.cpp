// Download of an engine archive into memory, with the 1 GiB limit and throttled progress.
#include "bundle_manager/updates.hpp"

#include "support/http.hpp"
#include "support/platform.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace bundle_manager {

namespace http = support::http;

namespace {

constexpr http::Millis CONNECT_TIME_LIMIT { 15'000 };
// Applied to the wait for the response and to each single wait for data, never to the whole
// transfer: a slow link that keeps delivering is never cut off.
constexpr http::Millis REQUEST_TIME_LIMIT { 1'800'000 };
constexpr std::chrono::nanoseconds REPORT_INTERVAL { 100'000'000 };
constexpr size_t READ_BUFFER_BYTES = 262'144;

std::string allocation_failure(std::uint64_t bytes)
{
    return fmt::format("bundle download failed: memory allocation failed: cannot hold {} bytes", bytes);
}

}

Result<http::Body> download_bytes(std::string const& url, std::optional<std::uint64_t> size,
                                                 OnProgress const& on_progress)
{
    http::Options options;
    options.connect_timeout = CONNECT_TIME_LIMIT;
    options.response_timeout = REQUEST_TIME_LIMIT;
    options.read_timeout = REQUEST_TIME_LIMIT;
    options.receive_buffer = READ_BUFFER_BYTES;

    std::optional<std::uint64_t> total;
    std::uint64_t received = 0;
    std::chrono::nanoseconds last_report {};
    auto report = [&] {
        if (on_progress)
            on_progress(progress::Downloading { received, total });
    };

    http::Cap cap { MAX_BUNDLE_BYTES, size };
    auto got = http::download(url, options, cap, [&](http::Progress const& p) {
        received = p.received;
        // The first piece sets the total: the length the server announces, else the manifest's
        // size, else none. That piece is always reported and starts the 100 ms clock.
        if (p.piece == 0) {
            total = p.announced ? p.announced : size;
            last_report = platform::monotonic_now();
            report();
        } else if (platform::monotonic_now() - last_report >= REPORT_INTERVAL) {
            report();
            last_report = platform::monotonic_now();
        }
    });

    if (!got) {
        auto const& f = got.error();
        // No transfer error means the downloader refused the body itself: it was too large, or
        // memory for `wanted` bytes could not be had.
        if (!f.transfer)
            return fail(f.refusal == http::Refusal::TooLarge ? std::string("bundle exceeds maximum size")
                                                             : allocation_failure(f.wanted));
        switch (f.transfer->stage) {
        case http::Stage::Build: return fail(f.transfer->description);
        case http::Stage::Send: return fail("bundle download failed: " + f.transfer->description);
        case http::Stage::Body: return fail("bundle download interrupted: " + f.transfer->description);
        }
        return fail(f.transfer->description);
    }
    // Any status outside 200–299 fails even though a body arrived; for example, a 404 gives
    // "bundle HTTP " followed by its status text.
    if (got->status < 200 || got->status > 299)
        return fail("bundle HTTP " + http::status_text(got->status));
    // A last report after success, so the final count shows even when throttling skipped the
    // latest piece.
    report();
    return std::move(got->body);
}

}
