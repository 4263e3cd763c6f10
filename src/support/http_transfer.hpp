// The transfer engine over libcurl: one blocking GET per call, with the launcher's time
// limits, streaming the body to the caller.
#pragma once

#include "support/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace support::http {

using Millis = std::chrono::milliseconds;

struct Options {
    std::optional<Millis> connect_timeout;
    // Limit on the wait for the response head (status line and headers).
    std::optional<Millis> response_timeout;
    // Limit on reading the whole body, counted from the end of the head.
    std::optional<Millis> body_timeout;
    // Limit on each single wait for body data.
    std::optional<Millis> read_timeout;
    // Hard limit on the whole transfer, enforced by libcurl itself to the millisecond.
    std::optional<Millis> total_timeout;
    bool no_proxy { false };
    bool follow_redirects { true };
    // Size of the client's receive buffer; none keeps the client's default.
    std::optional<size_t> receive_buffer;
    // "HOST:PORT:ADDRESS" entries: connect there for that host and port instead of resolving it.
    std::vector<std::string> resolve;
    std::vector<std::string> headers;  // "Name: value"
    std::string user_agent;            // empty: none sent
};

struct Head {
    long status { 0 };
    std::optional<uint64_t> content_length;
};

enum class Stage { Build, Send, Body };

// A failure of the client itself; `description` is the client's words for it.
struct Failure {
    Stage stage;
    std::string description;
};

enum class Flow { Continue, Stop };

// Called once, as soon as the final response's head is complete (before any body data);
// Stop ends the transfer without reading the body.
using OnHead = std::function<Flow(Head const&)>;
// Called for each piece of the body; Stop ends the transfer there.
using OnData = std::function<Flow(std::span<char const>)>;

// Sends GET to url; only http and https addresses are fetched, redirects included. The time
// limits are deadlines: a transfer ends when one falls due, not at the next chance to look.
// Ends normally when the body is complete or a callback said Stop.
std::expected<void, Failure> get(std::string const& url, Options const& options, OnHead const& on_head,
                                 OnData const& on_data);

namespace testing {
// Makes every client trust this CA certificate file instead of the system store (tests only).
void set_extra_ca_file(std::string path);
}

}
