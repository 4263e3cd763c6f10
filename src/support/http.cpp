#include "support/http.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <curl/curl.h>
#include <fmt/format.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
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
    CURLM* multi = curl_multi_init();
    if (!multi)
        return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
        curl_multi_cleanup(multi);
        return CURLE_FAILED_INIT;
    }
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
    curl_multi_remove_handle(multi, curl);
    curl_multi_cleanup(multi);
    return code;
}

size_t page_round(size_t n)
{
    static size_t const page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    if (n > SIZE_MAX - page)
        throw std::bad_alloc();
    return (n + page - 1) / page * page;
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
    curl_slist* resolve = nullptr;
    for (auto const& r : options.resolve)
        resolve = curl_slist_append(resolve, r.c_str());

    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // An HTTP client: a manifest or feed naming file://, dict:// and the like must not make
    // the launcher read local files or talk to local services.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    // A proxy's answer to CONNECT is not the response.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (options.follow_redirects) {
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    }
    if (options.connect_timeout)
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
    if (options.total_timeout)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout->count()));
    if (options.receive_buffer)
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(*options.receive_buffer));
    if (options.no_proxy)
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (headers)
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (resolve)
        curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
    if (!options.user_agent.empty())
        curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    {
        std::lock_guard lock(ca_mutex());
        if (!extra_ca_file().empty())
            curl_easy_setopt(curl, CURLOPT_CAINFO, extra_ca_file().c_str());
    }

    CURLcode code = run(curl, t);
    // A response that ended without the head having been handed over (no blank line seen):
    // the caller still hears its status, but never after a failure.
    if (!t.head_sent && code == CURLE_OK)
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
    curl_slist_free_all(resolve);
    curl_easy_cleanup(curl);
    return result;
}

// The prefault threads: they ask the system for the pages of a reserved body ahead of the
// data, one large page per call, never more than PREFAULT_WINDOW ahead, so that a server
// announcing more than it sends costs no more memory than what it sent and the window. A fresh
// page costs the system about as much time as receiving its data, more on a virtual machine
// whose host reclaims free memory; taken ahead, it is off the writer's path. They only populate
// pages, never write to them, so they may run alongside the writer on the same bytes. They end
// when the room is taken, or after IDLE without data (the body may stay short of its room).
struct Body::Prefault {
    static constexpr size_t STEP = 2u << 20;
    // The writer wakes waiting threads once per NOTE of data.
    static constexpr size_t NOTE = 4u << 20;
    static constexpr int THREADS = 2;
    static constexpr std::chrono::milliseconds IDLE { 1000 };

    std::mutex mutex;
    std::condition_variable wake;
    uint8_t* base { nullptr };
    size_t end { 0 };
    std::atomic<size_t> written { 0 };  // the body's size
    size_t next { 0 };                  // the first page no thread has taken yet
    bool stop { false };
    pthread_t threads[THREADS] {};
    int started { 0 };

    void run()
    {
        // Steps start at absolute multiples of STEP, so each covers whole large pages.
        auto const origin = reinterpret_cast<uintptr_t>(base);
        auto step_start = [&](size_t offset) {
            return static_cast<size_t>((origin + offset + STEP - 1) / STEP * STEP - origin);
        };
        std::unique_lock lock(mutex);
        while (!stop) {
            size_t at = written.load(std::memory_order_relaxed);
            // The page the writer is in, and the next, it takes itself: two threads faulting
            // the same page would both clear it.
            next = std::max(next, step_start(at + STEP));
            if (next >= end)
                break;
            if (next >= at + PREFAULT_WINDOW) {
                if (wake.wait_for(lock, IDLE) == std::cv_status::timeout
                    && written.load(std::memory_order_relaxed) == at)
                    break;
                continue;
            }
            size_t from = next;
            size_t to = std::min(end, step_start(from + 1));
            next = to;
            lock.unlock();
#if defined(MADV_POPULATE_WRITE)
            int rc = ::madvise(base + from, to - from, MADV_POPULATE_WRITE);
#else
            int rc = -1;
#endif
            lock.lock();
            // Out of memory or a system without the call: the writer takes its pages itself.
            if (rc != 0)
                stop = true;
        }
        wake.notify_all();
    }

    static void* entry(void* self)
    {
        static_cast<Prefault*>(self)->run();
        return nullptr;
    }
};

Body::Body() = default;

Body::~Body()
{
    stop_prefault();
    if (m_data)
        ::munmap(m_data, m_capacity);
}

Body::Body(Body&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr))
    , m_size(std::exchange(other.m_size, 0))
    , m_capacity(std::exchange(other.m_capacity, 0))
    , m_prefault(std::move(other.m_prefault))
    , m_prefault_next(std::exchange(other.m_prefault_next, SIZE_MAX))
{
}

Body& Body::operator=(Body&& other) noexcept
{
    if (this != &other) {
        stop_prefault();
        if (m_data)
            ::munmap(m_data, m_capacity);
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
        m_prefault = std::move(other.m_prefault);
        m_prefault_next = std::exchange(other.m_prefault_next, SIZE_MAX);
    }
    return *this;
}

void Body::reserve(size_t n)
{
    if (n > m_capacity) {
        grow_to(n);
        start_prefault();
    }
}

void Body::append(char const* data, size_t n)
{
    if (n > m_capacity - m_size) {
        if (n > SIZE_MAX - m_size)
            throw std::bad_alloc();
        size_t needed = m_size + n;
        // Doubling while small, then fixed steps: growing costs no copy, so small steps waste
        // nothing but keep the unused room small.
        size_t step = std::clamp<size_t>(m_capacity, 64 * 1024, GROWTH_STEP);
        size_t wanted = m_capacity <= SIZE_MAX - step ? std::max(needed, m_capacity + step) : needed;
        try {
            grow_to(wanted);
        } catch (std::bad_alloc const&) {
            if (wanted == needed)
                throw;
            grow_to(needed);
        }
    }
    if (n > 0)
        std::memcpy(m_data + m_size, data, n);
    m_size += n;
    if (m_prefault) {
        m_prefault->written.store(m_size, std::memory_order_relaxed);
        if (m_size >= m_prefault_next) {
            m_prefault_next = m_size + Prefault::NOTE;
            // Under the lock, so the thread cannot miss it between its look and its wait.
            { std::lock_guard lock(m_prefault->mutex); }
            m_prefault->wake.notify_all();
        }
    }
}

// Only bodies large enough for page faults to matter get the threads. Without them (they
// could not be started) the writer takes its pages itself, as it always could.
void Body::start_prefault()
{
    constexpr size_t WORTH_THE_THREADS = 32u << 20;
    stop_prefault();
    if (m_capacity - m_size < WORTH_THE_THREADS)
        return;
    // Two threads beside the writer where there are cores for them.
    int threads = std::min<int>(Prefault::THREADS, static_cast<int>(std::thread::hardware_concurrency()) - 1);
    std::unique_ptr<Prefault> p(new (std::nothrow) Prefault);
    if (threads <= 0 || !p)
        return;
    p->base = m_data;
    p->end = m_capacity;
    p->written.store(m_size, std::memory_order_relaxed);
    // Small stacks: the threads make system calls only, and a download's address space is
    // held close to the body's size.
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0)
        return;
    ::pthread_attr_setstacksize(&attr, 256 * 1024);
    while (p->started < threads
           && ::pthread_create(&p->threads[p->started], &attr, &Prefault::entry, p.get()) == 0)
        ++p->started;
    ::pthread_attr_destroy(&attr);
    if (p->started == 0)
        return;
    m_prefault = std::move(p);
    m_prefault_next = m_size + Prefault::NOTE;
}

void Body::stop_prefault()
{
    if (!m_prefault)
        return;
    {
        std::lock_guard lock(m_prefault->mutex);
        m_prefault->stop = true;
    }
    m_prefault->wake.notify_all();
    for (int i = 0; i < m_prefault->started; ++i)
        ::pthread_join(m_prefault->threads[i], nullptr);
    m_prefault.reset();
    m_prefault_next = SIZE_MAX;
}

// Anonymous pages, moved rather than copied when they grow (mremap), so a body never exists
// twice, and never touched before data is written into them (but by the prefault threads).
void Body::grow_to(size_t capacity)
{
    // The mapping may move: the prefault threads must not work on the old place.
    stop_prefault();
    // Whole large pages: the system places such mappings where large pages fit.
    constexpr size_t LARGE_PAGE = 2u << 20;
    size_t rounded = page_round(capacity);
    if (rounded >= LARGE_PAGE && rounded <= SIZE_MAX - LARGE_PAGE)
        rounded = (rounded + LARGE_PAGE - 1) / LARGE_PAGE * LARGE_PAGE;
    void* p = MAP_FAILED;
    if (!m_data) {
        p = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    } else {
#if defined(__linux__)
        p = ::mremap(m_data, m_capacity, rounded, MREMAP_MAYMOVE);
#else
        p = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) {
            std::memcpy(p, m_data, m_size);
            ::munmap(m_data, m_capacity);
        }
#endif
    }
    if (p == MAP_FAILED)
        throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
    // Large pages: a page fault per 4 KiB of a large archive costs more than receiving it.
    ::madvise(p, rounded, MADV_HUGEPAGE);
#endif
    m_data = static_cast<uint8_t*>(p);
    m_capacity = rounded;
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
