// Reading a page's message. Whatever a page sends is looked at once, byte by byte, with a fixed
// stack and nothing built; only a message that is a well-formed call is then parsed, and only
// its members id, cmd and args. The pass accepts exactly what the JSON parser accepts (the fuzz
// target shell_page_message holds the two against each other), so a message it lets through
// never fails in the parser after the parser has built most of it.
#include "shell/core.hpp"

#include "support/log.hpp"
#include "support/utf8.hpp"

#include <array>
#include <charconv>
#include <fmt/format.h>

namespace shell {

namespace {

constexpr std::string_view LOG_TARGET = "shell";
constexpr std::string_view NOT_A_CALL = "invalid page call";

// The message object is a level of its own: its arguments may nest MAX_PAGE_DEPTH inside it.
constexpr size_t MAX_MESSAGE_DEPTH = MAX_PAGE_DEPTH + 1;

enum class Stop { Done, NotJson, TooDeep };

// A member of the message object: the text of its value and where that ends in the message.
struct Member {
    std::string_view value;
    size_t end {};
};

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Whether a key's text (with its quotes, already checked) names `name` once its escapes are read.
bool key_is(std::string_view key, std::string_view name)
{
    std::string_view inner = key.substr(1, key.size() - 2);
    if (inner.find('\\') == std::string_view::npos)
        return inner == name;
    // Each character of a name is at most six characters escaped.
    if (inner.size() > 6 * name.size())
        return false;
    return Json::parse(key).get_ref<std::string const&>() == name;
}

class Scan {
public:
    explicit Scan(std::string_view text)
        : m_text(text)
    {
    }

    Stop run();
    bool top_is_object() const { return m_depth_seen && m_top_object; }
    std::optional<Member> const& id() const { return m_id; }
    std::optional<Member> const& cmd() const { return m_cmd; }
    std::optional<Member> const& args() const { return m_args; }

private:
    // The parser stops at a zero byte as at the end of its input.
    bool at_end() const { return m_at >= m_text.size() || m_text[m_at] == '\0'; }
    unsigned char byte() const { return static_cast<unsigned char>(m_text[m_at]); }
    void skip_space()
    {
        while (!at_end() && (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\n' || m_text[m_at] == '\r'))
            ++m_at;
    }
    bool string();
    bool escape();
    bool utf8();
    bool number();
    bool literal(std::string_view word);
    bool key();
    void commit();

    std::string_view m_text;
    size_t m_at { 0 };
    // The open arrays and objects, outermost first: true for an object.
    std::array<bool, MAX_MESSAGE_DEPTH> m_open {};
    size_t m_depth { 0 };
    bool m_depth_seen { false };
    bool m_top_object { false };
    // The member of the message object being read; it counts once its ',' or '}' is read, so a
    // number cut off at the end of the text is never taken for a whole one.
    std::string_view m_key;
    size_t m_value_start { 0 };
    std::optional<std::pair<std::string_view, Member>> m_pending;
    std::optional<Member> m_id;
    std::optional<Member> m_cmd;
    std::optional<Member> m_args;
};

Stop Scan::run()
{
    // A byte order mark may come first, as the parser allows.
    if (!at_end() && byte() == 0xEF) {
        if (!m_text.starts_with("\xEF\xBB\xBF"))
            return Stop::NotJson;
        m_at = 3;
    }
    for (;;) {
        // One value.
        skip_space();
        if (at_end())
            return Stop::NotJson;
        if (m_depth == 1 && m_top_object)
            m_value_start = m_at;
        char c = m_text[m_at];
        if (c == '{' || c == '[') {
            if (m_depth == MAX_MESSAGE_DEPTH)
                return Stop::TooDeep;
            bool object = c == '{';
            if (m_depth == 0) {
                m_depth_seen = true;
                m_top_object = object;
            }
            m_open[m_depth++] = object;
            ++m_at;
            skip_space();
            if (at_end())
                return Stop::NotJson;
            if (m_text[m_at] == (object ? '}' : ']')) {
                ++m_at;
                --m_depth;
            } else if (object) {
                if (!key())
                    return Stop::NotJson;
                continue;
            } else {
                continue;
            }
        } else if (c == '"') {
            if (!string())
                return Stop::NotJson;
        } else if (c == '-' || is_digit(c)) {
            if (!number())
                return Stop::NotJson;
        } else if (!literal("true") && !literal("false") && !literal("null")) {
            return Stop::NotJson;
        }
        // A value is complete: close what it completes, then on to the next member or element.
        for (;;) {
            if (m_depth == 0) {
                skip_space();
                return at_end() ? Stop::Done : Stop::NotJson;
            }
            if (m_depth == 1 && m_top_object)
                m_pending = { m_key, Member { m_text.substr(m_value_start, m_at - m_value_start), m_at } };
            skip_space();
            if (at_end())
                return Stop::NotJson;
            bool object = m_open[m_depth - 1];
            char next = m_text[m_at++];
            if (next == ',') {
                if (m_depth == 1)
                    commit();
                if (object && !key())
                    return Stop::NotJson;
                break;
            }
            if (next != (object ? '}' : ']'))
                return Stop::NotJson;
            if (m_depth == 1)
                commit();
            --m_depth;
        }
    }
}

void Scan::commit()
{
    if (!m_pending)
        return;
    auto& [key, member] = *m_pending;
    if (key_is(key, "id"))
        m_id = member;
    else if (key_is(key, "cmd"))
        m_cmd = member;
    else if (key_is(key, "args"))
        m_args = member;
    m_pending.reset();
}

// A key with its colon; the message object's own keys are kept.
bool Scan::key()
{
    skip_space();
    if (at_end() || m_text[m_at] != '"')
        return false;
    size_t start = m_at;
    if (!string())
        return false;
    if (m_depth == 1 && m_top_object)
        m_key = m_text.substr(start, m_at - start);
    skip_space();
    if (at_end() || m_text[m_at] != ':')
        return false;
    ++m_at;
    return true;
}

bool Scan::string()
{
    ++m_at;
    while (!at_end()) {
        unsigned char c = byte();
        if (c == '"') {
            ++m_at;
            return true;
        }
        if (c < 0x20)
            return false;
        if (c == '\\') {
            if (!escape())
                return false;
        } else if (c < 0x80) {
            ++m_at;
        } else if (!utf8()) {
            return false;
        }
    }
    return false;
}

bool Scan::escape()
{
    auto hex4 = [&](size_t at) -> int {
        if (at + 4 > m_text.size())
            return -1;
        int value = 0;
        for (size_t i = at; i < at + 4; ++i) {
            char h = m_text[i];
            int digit = is_digit(h) ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
            if (digit < 0)
                return -1;
            value = value * 16 + digit;
        }
        return value;
    };
    if (m_at + 1 >= m_text.size())
        return false;
    char kind = m_text[m_at + 1];
    if (std::string_view("\"\\/bfnrt").find(kind) != std::string_view::npos) {
        m_at += 2;
        return true;
    }
    if (kind != 'u')
        return false;
    int unit = hex4(m_at + 2);
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF))
        return false;
    m_at += 6;
    if (unit < 0xD800 || unit > 0xDBFF)
        return true;
    // A high surrogate needs its low half right after it.
    if (m_at + 1 >= m_text.size() || m_text[m_at] != '\\' || m_text[m_at + 1] != 'u')
        return false;
    int low = hex4(m_at + 2);
    if (low < 0xDC00 || low > 0xDFFF)
        return false;
    m_at += 6;
    return true;
}

// One character of two to four bytes, well-formed as support::utf8 reads it.
bool Scan::utf8()
{
    auto seq = support::utf8::next(m_text.substr(m_at));
    if (!seq.code_point)
        return false;
    m_at += seq.length;
    return true;
}

// A number, refused as the parser refuses it: by its form, or because it is too large for a
// double (the parser reads integers past 64 bits as doubles too).
bool Scan::number()
{
    size_t start = m_at;
    if (m_text[m_at] == '-')
        ++m_at;
    auto digits = [&] {
        size_t from = m_at;
        while (!at_end() && is_digit(m_text[m_at]))
            ++m_at;
        return m_at - from;
    };
    if (at_end() || !is_digit(m_text[m_at]))
        return false;
    // The power of ten just above the value: 10^(magnitude-1) <= |value| < 10^magnitude.
    bool zero = m_text[m_at] == '0';
    int64_t magnitude = 0;
    if (zero)
        ++m_at;
    else
        magnitude = static_cast<int64_t>(digits());
    if (!at_end() && m_text[m_at] == '.') {
        ++m_at;
        size_t fraction_start = m_at;
        if (digits() == 0)
            return false;
        if (zero) {
            size_t first = m_text.find_first_not_of('0', fraction_start);
            if (first < m_at) {
                zero = false;
                magnitude = -static_cast<int64_t>(first - fraction_start);
            }
        }
    }
    if (!at_end() && (m_text[m_at] == 'e' || m_text[m_at] == 'E')) {
        ++m_at;
        bool negative = false;
        if (!at_end() && (m_text[m_at] == '+' || m_text[m_at] == '-'))
            negative = m_text[m_at++] == '-';
        size_t exponent_start = m_at;
        if (digits() == 0)
            return false;
        // Past a million either way the answer no longer changes.
        int64_t exponent = 0;
        for (size_t i = exponent_start; i < m_at && exponent < 1'000'000; ++i)
            exponent = exponent * 10 + (m_text[i] - '0');
        magnitude += negative ? -exponent : exponent;
    }
    if (zero || magnitude <= 308)
        return true;
    if (magnitude >= 310)
        return false;
    // Near the largest double only an exact reading tells.
    double value;
    auto read = std::from_chars(m_text.data() + start, m_text.data() + m_at, value);
    return read.ec != std::errc::result_out_of_range;
}

bool Scan::literal(std::string_view word)
{
    if (!m_text.substr(m_at).starts_with(word))
        return false;
    m_at += word.size();
    return true;
}

bool is_plain(std::string_view value)
{
    return !value.empty() && value[0] != '{' && value[0] != '[';
}

PageMessage refusal(Scan const& scan, std::string text)
{
    std::optional<Json> id;
    if (auto const& member = scan.id(); member && is_plain(member->value) && member->end <= PAGE_ID_PREFIX)
        id = Json::parse(member->value);
    return { std::move(id), fail(std::move(text)) };
}

}

PageMessage read_oversized_message(std::string_view first_bytes)
{
    Scan scan(first_bytes.substr(0, PAGE_ID_PREFIX));
    scan.run();
    return refusal(scan, fmt::format("invalid page call: larger than {} bytes", MAX_PAGE_MESSAGE));
}

PageMessage read_page_message(std::string_view text)
{
    if (text.size() > MAX_PAGE_MESSAGE)
        return read_oversized_message(text);
    Scan scan(text);
    Stop stop = scan.run();
    if (stop == Stop::TooDeep)
        return refusal(scan, too_deep_text());
    if (stop != Stop::Done || !scan.top_is_object() || !scan.cmd() || !scan.cmd()->value.starts_with('"'))
        return refusal(scan, std::string(NOT_A_CALL));
    PageCall call;
    call.command = Json::parse(scan.cmd()->value).get<std::string>();
    if (scan.args())
        call.args = Json::parse(scan.args()->value);
    Json id = scan.id() ? Json::parse(scan.id()->value) : Json(nullptr);
    return { std::move(id), std::move(call) };
}

std::optional<MessageReply> page_message(Core& core, PageMessage message, std::string const& window, Origin origin)
{
    if (!message.call) {
        if (!message.id) {
            if (!core.dropped_message_logged.exchange(true)) {
                QLOG(support::log::Level::Warn, LOG_TARGET,
                    "dropped a call from the page in window {} ({}): no id to answer it by in its first {} bytes; later such calls are dropped unlogged",
                    window, message.call.error(), PAGE_ID_PREFIX);
            }
            return std::nullopt;
        }
        return MessageReply { std::move(*message.id), fail(message.call.error()) };
    }
    PageCall& call = *message.call;
    call.window = window;
    call.webview = window;
    call.origin = std::move(origin);
    auto reply = page_call(core, call);
    if (!reply)
        return std::nullopt;
    return MessageReply { std::move(*message.id), std::move(*reply) };
}

}
