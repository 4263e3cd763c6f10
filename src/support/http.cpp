#include "support/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <mutex>
#include <new>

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

struct Transfer {
    CURL* curl { nullptr };
    Options const* options { nullptr };
    OnHead const* on_head { nullptr };
    OnData const* on_data { nullptr };
    Clock::time_point start;
    std::optional<Clock::time_point> head_at;
    Clock::time_point last_data;
    bool head_sent { false };
    bool stopped { false };
    std::string timeout_text;  // set when one of our own limits ended the transfer
    std::string callback_error;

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
        if (!head_at)
            head_at = Clock::now();
        last_data = Clock::now();
        try {
            if (on_head && *on_head && (*on_head)(head) == Flow::Stop)
                stopped = true;
        } catch (std::exception const& e) {
            callback_error = e.what();
            stopped = true;
        }
        return !stopped;
    }
};

size_t on_header_line(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
        bool interim = status < 200 || (t->options->follow_redirects && status >= 300 && status < 400);
        if (!interim) {
            t->head_at = Clock::now();
            t->last_data = *t->head_at;  // the wait for the first body data is a read too
        }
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
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* t = static_cast<Transfer*>(user);
    auto now = Clock::now();
    auto const& o = *t->options;
    if (!t->head_at) {
        if (o.response_timeout && now - t->start > *o.response_timeout) {
            t->timeout_text = "operation timed out while waiting for the response";
            return 1;
        }
        return 0;
    }
    if (o.body_timeout && now - *t->head_at > *o.body_timeout) {
        t->timeout_text = "operation timed out while reading the body";
        return 1;
    }
    if (o.read_timeout && now - t->last_data > *o.read_timeout) {
        t->timeout_text = "operation timed out while waiting for data";
        return 1;
    }
    return 0;
}

}

std::expected<void, Failure> get(std::string const& url, Options const& options, OnHead const& on_head,
                                 OnData const& on_data)
{
    global_init_once();
    CURL* curl = curl_easy_init();
    if (!curl)
        return std::unexpected(Failure { Stage::Build, "failed to create the HTTP client" });

    Transfer t;
    t.curl = curl;
    t.options = &options;
    t.on_head = &on_head;
    t.on_data = &on_data;
    t.start = Clock::now();
    t.last_data = t.start;

    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    for (auto const& h : options.headers)
        headers = curl_slist_append(headers, h.c_str());

    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    if (options.follow_redirects) {
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    }
    if (options.connect_timeout)
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
    if (options.total_timeout)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout->count()));
    if (options.no_proxy)
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (headers)
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (!options.user_agent.empty())
        curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    if (options.response_timeout || options.body_timeout || options.read_timeout) {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    }
    {
        std::lock_guard lock(ca_mutex());
        if (!extra_ca_file().empty())
            curl_easy_setopt(curl, CURLOPT_CAINFO, extra_ca_file().c_str());
    }

    CURLcode code = curl_easy_perform(curl);
    // A response without a body, or a complete head whose body failed before its first byte:
    // the response was received, so the caller sees its status before any body failure.
    if (!t.head_sent && (code == CURLE_OK || t.head_at))
        t.deliver_head();

    std::expected<void, Failure> result;
    if (!t.callback_error.empty()) {
        result = std::unexpected(Failure { Stage::Body, t.callback_error });
    } else if (code != CURLE_OK && !t.stopped) {
        std::string what = !t.timeout_text.empty() ? t.timeout_text
                         : errbuf[0] ? std::string(errbuf)
                                     : std::string(curl_easy_strerror(code));
        if (t.head_sent)
            result = std::unexpected(Failure { Stage::Body, fmt::format("error reading response body: {}", what) });
        else
            result = std::unexpected(
                Failure { Stage::Send, fmt::format("error sending request for url ({}): {}", url, what) });
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result;
}

std::expected<Response, Failure> get_all(std::string const& url, Options const& options, size_t max_body)
{
    Response response;
    bool too_big = false;
    auto result = get(
        url, options,
        [&](Head const& head) {
            response.status = head.status;
            return Flow::Continue;
        },
        [&](std::span<char const> data) {
            if (response.body.size() + data.size() > max_body) {
                too_big = true;
                return Flow::Stop;
            }
            response.body.append(data.data(), data.size());
            return Flow::Continue;
        });
    if (!result)
        return std::unexpected(result.error());
    if (too_big)
        return std::unexpected(Failure { Stage::Body, fmt::format("response body exceeds {} bytes", max_body) });
    return response;
}

std::string status_text(long status)
{
    char const* reason = nullptr;
    switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 103: reason = "Early Hints"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: break;
    }
    return fmt::format("{} {}", status, reason ? reason : "<unknown status code>");
}

std::string form_encode(std::string_view value)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*'
                  || c == '-' || c == '.' || c == '_';
        if (plain) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string with_query(std::string_view base, std::vector<std::pair<std::string, std::string>> const& params)
{
    std::string url(base);
    char sep = '?';
    for (auto const& [k, v] : params) {
        url += sep;
        url += form_encode(k);
        url += '=';
        url += form_encode(v);
        sep = '&';
    }
    return url;
}

namespace testing {
void set_extra_ca_file(std::string path)
{
    std::lock_guard lock(ca_mutex());
    extra_ca_file() = std::move(path);
}
}

}
