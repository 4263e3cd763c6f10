// Downloads held in memory up to a cap: the one place where a body is collected whole.
#pragma once

#include "support/http_body.hpp"
#include "support/http_transfer.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace support::http {

// The limits and expectations of one capped download.
struct Cap {
    std::uint64_t max_bytes { 0 };
    // The room reserved when the response announces no length.
    std::optional<std::uint64_t> expected_size;
    // An announced length above max_bytes ends the transfer at the head instead of at the cap.
    bool refuse_announced { false };
    // Keeps the body of a response outside 200-299 too, instead of ending at its head.
    bool any_status { false };
};

// How far a download has come: once after the head (piece 0), then after each piece kept.
struct Progress {
    std::uint64_t received { 0 };
    std::size_t piece { 0 };
    std::optional<std::uint64_t> announced;
};
using OnProgress = std::function<void(Progress const&)>;

struct Downloaded {
    long status { 0 };
    std::optional<std::uint64_t> announced;  // the length the head gave
    Body body;  // empty for a status outside 200-299 unless Cap::any_status
};

// Why the download itself ended it: the body would pass max_bytes, or memory for `wanted`
// bytes could not be had.
enum class Refusal { TooLarge, NoMemory };

struct DownloadFailure {
    // The client's failure; none when the download refused the body.
    std::optional<Failure> transfer;
    Refusal refusal { Refusal::TooLarge };
    std::uint64_t wanted { 0 };
};

// GET with the body collected. Rules:
// - a status outside 200-299 ends the transfer at its head (no body read) unless any_status;
// - an announced length above max_bytes fails at the head with TooLarge when refuse_announced;
// - room for the announced length, else expected_size, at most max_bytes, is reserved at the
//   head (NoMemory, wanting that room, when it cannot be had);
// - a piece that would take the body past max_bytes fails with TooLarge before it is kept;
// - a piece that cannot be kept for want of memory fails with NoMemory, wanting the whole size.
std::expected<Downloaded, DownloadFailure> download(std::string const& url, Options const& options, Cap const& cap,
                                                    OnProgress const& on_progress = {});

struct Response {
    long status { 0 };
    std::string body;
};

// GET with the whole body collected as text, whatever the status (at most max_body bytes;
// more fails at Stage::Body with "response body exceeds <max_body> bytes").
std::expected<Response, Failure> get_all(std::string const& url, Options const& options,
                                         size_t max_body = 16 * 1024 * 1024);

}
