/*
 * Collects a GET's whole body in memory through one template, collect, which gives get a head
 * callback and a data callback and applies a Cap to them. At the head it filters the status, may
 * refuse an announced length, and reserves room. Each piece is checked against the cap before it
 * is appended. download collects into a Body, while get_all collects into a std::string through
 * the Text adapter and turns a DownloadFailure back into a Failure.
 */
#include "support/http_download.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <new>

namespace support::http {

namespace {

// The collecting rules over any container of bytes: reserve and append throw std::bad_alloc
// when memory cannot be had.
template<typename Bytes>
std::expected<long, DownloadFailure> collect(std::string const& url, Options const& options, Cap const& cap,
                                             OnProgress const& on_progress, Bytes& bytes,
                                             std::optional<std::uint64_t>& announced)
{
    long status = 0;
    std::uint64_t received = 0;
    // A callback that returns Flow::Stop makes get succeed, so the reason for a refusal is kept
    // here and reported after get returns.
    std::optional<DownloadFailure> refused;
    auto refuse = [&](Refusal why, std::uint64_t wanted) {
        refused = DownloadFailure { std::nullopt, why, wanted };
        return Flow::Stop;
    };
    auto sent = get(
        url, options,
        [&](Head const& head) {
            status = head.status;
            announced = head.content_length;
            // Stopping here without a refusal makes collect succeed with this status and an empty
            // body.
            if (!cap.any_status && (status < 200 || status > 299))
                return Flow::Stop;
            if (cap.refuse_announced && announced && *announced > cap.max_bytes)
                return refuse(Refusal::TooLarge, *announced);
            // With 50 MB announced and a 30 MB max_bytes, only 30 MB is reserved. Oversize is left
            // to refuse_announced or the per-piece check.
            if (auto room = announced ? announced : cap.expected_size) {
                std::uint64_t wanted = std::min(*room, cap.max_bytes);
                try {
                    bytes.reserve(static_cast<size_t>(wanted));
                } catch (std::bad_alloc const&) {
                    return refuse(Refusal::NoMemory, wanted);
                }
            }
            if (on_progress)
                on_progress(Progress { 0, 0, announced });
            return Flow::Continue;
        },
        [&](std::span<char const> data) {
            // Checked before appending: the bytes are dropped either way, and the body never
            // has to grow past the cap.
            if (received + data.size() > cap.max_bytes)
                return refuse(Refusal::TooLarge, received + data.size());
            try {
                bytes.append(data.data(), data.size());
            } catch (std::bad_alloc const&) {
                return refuse(Refusal::NoMemory, received + data.size());
            }
            received += data.size();
            if (on_progress)
                on_progress(Progress { received, data.size(), announced });
            return Flow::Continue;
        });
    if (!sent)
        return std::unexpected(DownloadFailure { sent.error() });
    // A transfer failure takes precedence over a refusal.
    if (refused)
        return std::unexpected(*refused);
    return status;
}

// Text grows as it comes: the replies collected as text are small.
struct Text {
    std::string& text;
    // Ignores the reservation, so the string grows piece by piece as it is appended.
    void reserve(size_t) { }
    void append(char const* data, size_t n) { text.append(data, n); }
};

}

std::expected<Downloaded, DownloadFailure> download(std::string const& url, Options const& options, Cap const& cap,
                                                    OnProgress const& on_progress)
{
    Downloaded out;
    auto status = collect(url, options, cap, on_progress, out.body, out.announced);
    if (!status)
        return std::unexpected(status.error());
    out.status = *status;
    return out;
}

std::expected<Response, Failure> get_all(std::string const& url, Options const& options, size_t max_body)
{
    Response response;
    Text text { response.body };
    std::optional<std::uint64_t> announced;
    // any_status is true and refuse_announced is false, so an oversized body fails only once its
    // pieces pass max_body.
    auto status = collect(url, options, Cap { max_body, std::nullopt, false, true }, {}, text, announced);
    if (!status) {
        auto const& f = status.error();
        if (f.transfer)
            return std::unexpected(*f.transfer);
        // Every other refusal is TooLarge, because get_all's cap never stops at the status.
        if (f.refusal == Refusal::NoMemory)
            return std::unexpected(Failure { Stage::Body, "memory allocation failed" });
        return std::unexpected(Failure { Stage::Body, fmt::format("response body exceeds {} bytes", max_body) });
    }
    response.status = *status;
    return response;
}

}
