#include "support/http_transfer.hpp"

#include "support/curl_handles.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdint>
#include <curl/curl.h>
#include <fmt/format.h>
#include <mutex>
#include <sys/select.h>
#include <sys/socket.h>
#include <utility>

namespace support::http {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex& ca_mutex()
{
    static std::mutex m;
    return m;
}
std::string& extra_ca_file()
{
    static std::string path;
    return path;
}

void global_init_once()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What libcurl's header callback has seen of the response being received.
struct HeadLines {
    bool location { false };
    bool chunked { false };
    std::optional<uint64_t> content_length;
};

bool ieq(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

struct Transfer {
    CURL* curl { nullptr };
    Options const* options { nullptr };
    OnHead const* on_head { nullptr };
    OnData const* on_data { nullptr };
    Clock::time_point start;
    std::optional<Clock::time_point> head_at;
    Clock::time_point last_data;
    HeadLines lines;
    bool head_sent { false };
    bool stopped { false };
    std::string timeout_text;  // set when one of our own limits ended the transfer
    std::string callback_error;
    // Bytes of the body still to come on the socket, where they are exactly the body's bytes
    // (plain HTTP with a Content-Length), the socket, and its wake-up threshold.
    std::optional<uint64_t> body_left;
    curl_socket_t socket { CURL_SOCKET_BAD };
    int wake_at { 1 };
    bool slow { false };  // the data came slower than a threshold's worth per SLOW_DATA_MS

    void body_received(size_t n)
    {
        if (body_left)
            *body_left -= std::min<uint64_t>(n, *body_left);
        slow = false;
    }

    // The socket wakes the wait only once this many bytes are there (or the connection ends).
    void set_wake_at(int bytes)
    {
        if (bytes != wake_at && socket != CURL_SOCKET_BAD
            && ::setsockopt(socket, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0)
            wake_at = bytes;
    }

    // Sends the head to the caller once; false when the caller wants no more.
    bool deliver_head()
    {
        if (head_sent)
            return !stopped;
        head_sent = true;
        Head head;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
        curl_off_t length = -1;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
            head.content_length = static_cast<uint64_t>(length);
        else if (!lines.chunked)
            head.content_length = lines.content_length;
        if (!head_at)
            head_at = Clock::now();
        last_data = Clock::now();
        char const* scheme = nullptr;
        curl_easy_getinfo(curl, CURLINFO_SCHEME, &scheme);
        if (head.content_length && !lines.chunked && scheme && ieq(scheme, "http"))
            body_left = head.content_length;
        try {
            if (on_head && *on_head && (*on_head)(head) == Flow::Stop)
                stopped = true;
        } catch (std::exception const& e) {
            callback_error = e.what();
            stopped = true;
        }
        return !stopped;
    }

    // The earliest of our own limits still running, with the words for it falling due.
    std::optional<Clock::time_point> deadline(std::string_view& why) const
    {
        auto const& o = *options;
        std::optional<Clock::time_point> due;
        auto consider = [&](std::optional<Millis> limit, Clock::time_point from, std::string_view text) {
            if (limit && (!due || from + *limit < *due)) {
                due = from + *limit;
                why = text;
            }
        };
        if (!head_at) {
            consider(o.response_timeout, start, "operation timed out while waiting for the response");
        } else {
            consider(o.body_timeout, *head_at, "operation timed out while reading the body");
            consider(o.read_timeout, last_data, "operation timed out while waiting for data");
        }
        return due;
    }
};

// The head is handed over at the blank line that ends it, so the caller hears of the response
// before any body data arrives. Heads of interim responses (1xx, redirects being followed)
// are not the response.
size_t on_header_line(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        t->lines = {};
        return n;
    }
    if (trim(line).empty()) {
        long status = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
        bool redirect = t->options->follow_redirects && status >= 300 && status < 400 && t->lines.location;
        if (status < 200 || redirect)
            return n;
        t->head_at = Clock::now();
        t->last_data = *t->head_at;  // the wait for the first body data is a read too
        return t->deliver_head() ? n : 0;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return n;
    auto name = line.substr(0, colon);
    auto value = trim(line.substr(colon + 1));
    if (ieq(name, "location")) {
        t->lines.location = !value.empty();
    } else if (ieq(name, "transfer-encoding")) {
        t->lines.chunked = true;
    } else if (ieq(name, "content-length")) {
        uint64_t v = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        if (ec == std::errc() && end == value.data() + value.size())
            t->lines.content_length = v;
    }
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (!t->deliver_head())
        return 0;
    t->last_data = Clock::now();
    try {
        if (t->on_data && *t->on_data && (*t->on_data)(std::span<char const>(data, n)) == Flow::Stop) {
            t->stopped = true;
            return 0;
        }
    } catch (std::bad_alloc const&) {
        t->callback_error = "memory allocation failed";
        return 0;
    } catch (std::exception const& e) {
        t->callback_error = e.what();
        return 0;
    }
    t->body_received(n);
    return n;
}

// The longest data below the socket's wake-up threshold waits unseen.
constexpr int SLOW_DATA_MS = 20;

// The one socket libcurl waits to read from; none when that is not exactly one.
curl_socket_t reading_socket(CURLM* multi)
{
    fd_set read, write, except;
    FD_ZERO(&read);
    FD_ZERO(&write);
    FD_ZERO(&except);
    int highest = -1;
    if (curl_multi_fdset(multi, &read, &write, &except, &highest) != CURLM_OK || highest < 0)
        return CURL_SOCKET_BAD;
    curl_socket_t found = CURL_SOCKET_BAD;
    for (int fd = 0; fd <= highest; ++fd) {
        if (!FD_ISSET(fd, &read))
            continue;
        if (found != CURL_SOCKET_BAD)
            return CURL_SOCKET_BAD;
        found = fd;
    }
    return found;
}

// While a body of known size flows, the wait ends when a whole receive buffer is there rather
// than at each piece: the server then sends in large pieces and both sides wake far less
// often, which on loopback or a fast link makes the transfer much faster. Never more than
// what is still to come, so the end of the body never waits, and data that comes slowly is
// taken as it comes.
void set_wake_up(CURLM* multi, Transfer& t)
{
    if (!t.body_left || !t.options->receive_buffer)
        return;
    if (t.socket == CURL_SOCKET_BAD)
        t.socket = reading_socket(multi);
    uint64_t want = std::min<uint64_t>({ *t.options->receive_buffer, *t.body_left, INT_MAX });
    t.set_wake_at(t.slow ? 1 : static_cast<int>(std::max<uint64_t>(want, 1)));
}

// Runs the transfer to its end. Our own limits are deadlines the wait wakes up for, so a
// limit ends the transfer when it falls due, not at libcurl's next progress call.
CURLcode run(CURL* curl, Transfer& t)
{
    curl::Multi owned(curl_multi_init());
    if (!owned)
        return CURLE_OUT_OF_MEMORY;
    CURLM* multi = owned.get();
    if (curl_multi_add_handle(multi, curl) != CURLM_OK)
        return CURLE_FAILED_INIT;
    curl::Added added(multi, curl);
    CURLcode code = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            code = CURLE_RECV_ERROR;
            break;
        }
        if (running == 0) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left))
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl)
                    code = msg->data.result;
            break;
        }
        std::string_view why;
        auto due = t.deadline(why);
        auto now = Clock::now();
        if (due && now >= *due) {
            // Data waiting below the threshold has arrived all the same: take it first.
            if (t.wake_at > 1) {
                t.slow = true;
                t.set_wake_at(1);
                continue;
            }
            t.timeout_text = why;
            code = CURLE_OPERATION_TIMEDOUT;
            break;
        }
        int wait_ms = 1000;
        if (due)
            wait_ms = static_cast<int>(
                std::clamp<int64_t>(std::chrono::ceil<Millis>(*due - now).count(), 1, wait_ms));
        set_wake_up(multi, t);
        if (t.wake_at > 1)
            wait_ms = std::min(wait_ms, SLOW_DATA_MS);
        int ready = 0;
        if (curl_multi_poll(multi, nullptr, 0, wait_ms, &ready) != CURLM_OK) {
            code = CURLE_RECV_ERROR;
            break;
        }
        // Data slower than a receive buffer per SLOW_DATA_MS: take it as it comes, until the
        // next piece raises the threshold again.
        if (ready == 0 && t.wake_at > 1) {
            t.slow = true;
            t.set_wake_at(1);
        }
    }
    return code;
}

// Sets every option or none: the first one libcurl refuses is named, never left at its default
// (a transfer without its protocol restriction or time limit must not start).
class Setup {
public:
    explicit Setup(CURL* curl)
        : m_curl(curl)
    {
    }

    template<typename T>
    void set(CURLoption option, std::string_view name, T value)
    {
        if (!m_error.empty())
            return;
        if (CURLcode code = curl_easy_setopt(m_curl, option, value); code != CURLE_OK)
            m_error = fmt::format("failed to set up the HTTP client ({}): {}", name, curl_easy_strerror(code));
    }

    std::string const& error() const { return m_error; }

private:
    CURL* m_curl;
    std::string m_error;
};

// A list of texts for libcurl; none when a piece of it could not be had.
std::optional<curl::List> text_list(std::vector<std::string> const& texts)
{
    curl::List list;
    for (auto const& text : texts) {
        curl_slist* longer = curl_slist_append(list.get(), text.c_str());
        if (!longer)
            return std::nullopt;
        (void)list.release();
        list.reset(longer);
    }
    return list;
}

}

std::expected<void, Failure> get(std::string const& url, Options const& options, OnHead const& on_head,
                                 OnData const& on_data)
{
    global_init_once();
    curl::Easy easy(curl_easy_init());
    if (!easy)
        return std::unexpected(Failure { Stage::Build, "failed to create the HTTP client" });
    CURL* curl = easy.get();

    Transfer t;
    t.curl = curl;
    t.options = &options;
    t.on_head = &on_head;
    t.on_data = &on_data;
    t.start = Clock::now();
    t.last_data = t.start;

    char errbuf[CURL_ERROR_SIZE] = {};
    auto headers = text_list(options.headers);
    auto resolve = text_list(options.resolve);
    if (!headers || !resolve)
        return std::unexpected(Failure { Stage::Build, "failed to create the HTTP client" });

    Setup setup(curl);
    setup.set(CURLOPT_ERRORBUFFER, "error buffer", errbuf);
    setup.set(CURLOPT_URL, "URL", url.c_str());
    // An HTTP client: a manifest or feed naming file://, dict:// and the like must not make
    // the launcher read local files or talk to local services.
    setup.set(CURLOPT_PROTOCOLS_STR, "protocols", "http,https");
    setup.set(CURLOPT_REDIR_PROTOCOLS_STR, "redirect protocols", "http,https");
    setup.set(CURLOPT_NOSIGNAL, "no signals", 1L);
    setup.set(CURLOPT_HTTPGET, "GET", 1L);
    // A proxy's answer to CONNECT is not the response.
    setup.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, "proxy headers", 1L);
    if (options.follow_redirects) {
        setup.set(CURLOPT_FOLLOWLOCATION, "redirects", 1L);
        setup.set(CURLOPT_MAXREDIRS, "redirect limit", 10L);
    }
    if (options.connect_timeout)
        setup.set(CURLOPT_CONNECTTIMEOUT_MS, "connect time limit", static_cast<long>(options.connect_timeout->count()));
    if (options.total_timeout)
        setup.set(CURLOPT_TIMEOUT_MS, "time limit", static_cast<long>(options.total_timeout->count()));
    if (options.receive_buffer)
        setup.set(CURLOPT_BUFFERSIZE, "receive buffer", static_cast<long>(*options.receive_buffer));
    if (options.no_proxy)
        setup.set(CURLOPT_NOPROXY, "proxy", "*");
    if (*headers)
        setup.set(CURLOPT_HTTPHEADER, "headers", headers->get());
    if (*resolve)
        setup.set(CURLOPT_RESOLVE, "resolve", resolve->get());
    if (!options.user_agent.empty())
        setup.set(CURLOPT_USERAGENT, "user agent", options.user_agent.c_str());
    setup.set(CURLOPT_HEADERFUNCTION, "header callback", on_header_line);
    setup.set(CURLOPT_HEADERDATA, "header callback", &t);
    setup.set(CURLOPT_WRITEFUNCTION, "body callback", on_body);
    setup.set(CURLOPT_WRITEDATA, "body callback", &t);
    {
        std::lock_guard lock(ca_mutex());
        if (!extra_ca_file().empty())
            setup.set(CURLOPT_CAINFO, "CA file", extra_ca_file().c_str());
    }
    if (!setup.error().empty())
        return std::unexpected(Failure { Stage::Build, setup.error() });

    CURLcode code = run(curl, t);
    // A response that ended without the head having been handed over (no blank line seen):
    // the caller still hears its status, but never after a failure.
    if (!t.head_sent && code == CURLE_OK)
        t.deliver_head();

    if (!t.callback_error.empty())
        return std::unexpected(Failure { Stage::Body, t.callback_error });
    if (code != CURLE_OK && !t.stopped) {
        std::string what = !t.timeout_text.empty() ? t.timeout_text
                         : errbuf[0] ? std::string(errbuf)
                                     : std::string(curl_easy_strerror(code));
        if (t.head_sent)
            return std::unexpected(Failure { Stage::Body, fmt::format("error reading response body: {}", what) });
        return std::unexpected(
            Failure { Stage::Send, fmt::format("error sending request for url ({}): {}", url, what) });
    }
    return {};
}

namespace testing {
void set_extra_ca_file(std::string path)
{
    std::lock_guard lock(ca_mutex());
    extra_ca_file() = std::move(path);
}
}

}
