// Download of an engine archive into memory, with the 1 GiB limit and throttled progress.
#include "bundle_manager/updates.hpp"

#include "support/http.hpp"
#include "support/platform.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <new>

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

// The archive being received; a failure text set inside a callback ends the transfer.
struct Archive {
    http::Body bytes;
    std::string failure;

    bool reserve(std::uint64_t n)
    {
        try {
            bytes.reserve(static_cast<size_t>(n));
            return true;
        } catch (std::bad_alloc const&) {
            failure = allocation_failure(n);
            return false;
        }
    }

    bool append(std::span<char const> data)
    {
        try {
            bytes.append(data);
            return true;
        } catch (std::bad_alloc const&) {
            failure = allocation_failure(std::uint64_t(bytes.size()) + data.size());
            return false;
        }
    }
};

}

Result<http::Body> download_bytes(std::string const& url, std::optional<std::uint64_t> size,
                                                 OnProgress const& on_progress)
{
    http::Options options;
    options.connect_timeout = CONNECT_TIME_LIMIT;
    options.response_timeout = REQUEST_TIME_LIMIT;
    options.read_timeout = REQUEST_TIME_LIMIT;
    options.receive_buffer = READ_BUFFER_BYTES;

    Archive archive;
    long status = 0;
    std::optional<std::uint64_t> total;
    std::uint64_t received = 0;
    std::chrono::nanoseconds last_report {};
    auto report = [&] {
        if (on_progress)
            on_progress(progress::Downloading { received, total });
    };

    auto sent = http::get(
        url, options,
        [&](http::Head const& head) {
            status = head.status;
            if (status < 200 || status > 299)
                return http::Flow::Stop;
            total = head.content_length ? head.content_length : size;
            if (total && !archive.reserve(std::min(*total, MAX_BUNDLE_BYTES)))
                return http::Flow::Stop;
            last_report = platform::monotonic_now();
            report();
            return http::Flow::Continue;
        },
        [&](std::span<char const> data) {
            // Checked before appending: the bytes are dropped either way, and the buffer never
            // has to grow past the limit.
            if (received + data.size() > MAX_BUNDLE_BYTES) {
                archive.failure = "bundle exceeds maximum size";
                return http::Flow::Stop;
            }
            if (!archive.append(data))
                return http::Flow::Stop;
            received += data.size();
            if (platform::monotonic_now() - last_report >= REPORT_INTERVAL) {
                report();
                last_report = platform::monotonic_now();
            }
            return http::Flow::Continue;
        });

    if (!sent) {
        auto const& f = sent.error();
        switch (f.stage) {
        case http::Stage::Build: return fail(f.description);
        case http::Stage::Send: return fail("bundle download failed: " + f.description);
        case http::Stage::Body:
            if (!archive.failure.empty())
                return fail(archive.failure);
            return fail("bundle download interrupted: " + f.description);
        }
        return fail(f.description);
    }
    if (status < 200 || status > 299)
        return fail("bundle HTTP " + http::status_text(status));
    if (!archive.failure.empty())
        return fail(archive.failure);
    report();
    return std::move(archive.bytes);
}

}
