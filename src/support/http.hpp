// Thin wrapper over libcurl: one blocking GET per call, with the launcher's time limits,
// streaming the body to the caller.
#pragma once

#include "support/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

// A whole response body in memory. It grows without copying what it holds and never holds
// two copies: large bodies live in their own pages, which are moved, not copied, to grow.
// Growth beyond what is asked for is at most GROWTH_STEP, so the memory a body takes stays
// within its size plus that step, whether or not its length was known in advance. The pages of
// a large reserved body are taken from the system on threads of their own, at most
// PREFAULT_WINDOW ahead of the data, so that the writer finds them ready.
class Body {
public:
    static constexpr size_t GROWTH_STEP = 16u << 20;
    static constexpr size_t PREFAULT_WINDOW = 32u << 20;

    Body();
    ~Body();
    Body(Body&& other) noexcept;
    Body& operator=(Body&& other) noexcept;
    Body(Body const&) = delete;
    Body& operator=(Body const&) = delete;

    // Room for n bytes in all. Throws std::bad_alloc when the memory cannot be had.
    void reserve(size_t n);
    // Throws std::bad_alloc when the memory cannot be had; the body is then unchanged.
    void append(char const* data, size_t n);
    void append(std::span<char const> data) { append(data.data(), data.size()); }

    uint8_t* data() { return m_data; }
    uint8_t const* data() const { return m_data; }
    size_t size() const { return m_size; }
    size_t capacity() const { return m_capacity; }
    bool empty() const { return m_size == 0; }
    operator std::span<uint8_t const>() const { return { m_data, m_size }; }

private:
    struct Prefault;

    void grow_to(size_t capacity);
    void start_prefault();
    void stop_prefault();

    uint8_t* m_data { nullptr };
    size_t m_size { 0 };
    size_t m_capacity { 0 };
    std::unique_ptr<Prefault> m_prefault;
    // m_size at which the prefault threads next hear of the data's progress.
    size_t m_prefault_next { SIZE_MAX };
};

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
