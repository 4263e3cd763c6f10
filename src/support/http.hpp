// Thin wrapper over libcurl: one blocking GET per call, with the launcher's time limits,
// streaming the body to the caller.
#pragma once

#include "support/result.hpp"

#include <chrono>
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

// Called once when the head has arrived; Stop ends the transfer without reading the body.
using OnHead = std::function<Flow(Head const&)>;
// Called for each piece of the body; Stop ends the transfer there.
using OnData = std::function<Flow(std::span<char const>)>;

// Sends GET to url. Ends normally when the body is complete or a callback said Stop.
std::expected<void, Failure> get(std::string const& url, Options const& options, OnHead const& on_head,
                                 OnData const& on_data);

struct Response {
    long status { 0 };
    std::string body;
};

// GET with the whole body collected (at most max_body bytes; more fails at Stage::Body).
std::expected<Response, Failure> get_all(std::string const& url, Options const& options,
                                         size_t max_body = 16 * 1024 * 1024);

// "404 Not Found"; "<unknown status code>" stands in for a missing reason phrase.
std::string status_text(long status);

// application/x-www-form-urlencoded form of one query value.
std::string form_encode(std::string_view value);

// Builds "base?k1=v1&k2=v2" with form-encoded keys and values.
std::string with_query(std::string_view base, std::vector<std::pair<std::string, std::string>> const& params);

namespace testing {
// Makes every client trust this CA certificate file instead of the system store (tests only).
void set_extra_ca_file(std::string path);
}

}
