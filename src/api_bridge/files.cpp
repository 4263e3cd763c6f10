#include "api_bridge/files.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace api_bridge::files {

namespace {

// The UTF-8 sequence at the start of s: how many bytes it spans and whether it is well-formed.
// An ill-formed one spans its lead byte and the continuation bytes that could still have
// belonged to it (the "maximal subpart" that one U+FFFD replaces).
struct Sequence {
    size_t length;
    bool valid;
    bool cut_short { false };  // ill-formed only because the bytes ran out
};

Sequence next_sequence(std::string_view s)
{
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = byte(0);
    if (c < 0x80)
        return { 1, true };
    size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0)
            lo = 0xA0;  // overlong
        if (c == 0xED)
            hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0)
            lo = 0x90;  // overlong
        if (c == 0xF4)
            hi = 0x8F;  // past U+10FFFF
    } else {
        return { 1, false };
    }
    if (s.size() < 2)
        return { 1, false, true };
    if (byte(1) < lo || byte(1) > hi)
        return { 1, false };
    for (size_t i = 2; i < len; ++i) {
        if (i >= s.size())
            return { i, false, true };
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return { i, false };
    }
    return { len, true };
}

// The code point of a well-formed sequence.
char32_t decode(std::string_view s, size_t length)
{
    auto byte = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
    if (length == 1)
        return byte(0);
    char32_t cp = byte(0) & (0x7F >> length);
    for (size_t i = 1; i < length; ++i)
        cp = (cp << 6) | (byte(i) & 0x3F);
    return cp;
}

// How many bytes at the start are ASCII, eight at a time where it can.
size_t ascii_prefix(std::string_view s)
{
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if (word & 0x8080808080808080u)
            break;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80)
        ++i;
    return i;
}

bool white_space(char32_t cp)
{
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680
        || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F
        || cp == 0x3000;
}

}

bool valid_utf8(std::string_view bytes)
{
    while (!bytes.empty()) {
        auto seq = next_sequence(bytes);
        if (!seq.valid)
            return false;
        bytes.remove_prefix(seq.length);
    }
    return true;
}

bool Utf8Stream::feed(std::string_view piece)
{
    if (!m_ok)
        return false;
    if (!m_pending.empty()) {
        // Finish the sequence the previous piece cut off: it needs at most 3 more bytes.
        size_t taken = std::min<size_t>(piece.size(), 4 - m_pending.size());
        std::string joined = m_pending + std::string(piece.substr(0, taken));
        auto seq = next_sequence(joined);
        if (!seq.valid && seq.cut_short && taken == piece.size()) {
            m_pending = std::move(joined);
            return true;
        }
        if (!seq.valid || seq.length < m_pending.size())
            return m_ok = false;
        piece.remove_prefix(seq.length - m_pending.size());
        m_pending.clear();
    }
    while (!piece.empty()) {
        piece.remove_prefix(ascii_prefix(piece));
        if (piece.empty())
            break;
        auto seq = next_sequence(piece);
        if (!seq.valid) {
            if (!seq.cut_short)
                return m_ok = false;
            m_pending = std::string(piece);
            return true;
        }
        piece.remove_prefix(seq.length);
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        auto seq = next_sequence(bytes);
        if (seq.valid)
            out.append(bytes.substr(0, seq.length));
        else
            out += "\xEF\xBF\xBD";
        bytes.remove_prefix(seq.length);
    }
    return out;
}

std::string_view trim_space(std::string_view text)
{
    // Walk forward once: the kept text runs from the first sequence that is not white space to
    // the end of the last one.
    size_t begin = text.size();
    size_t end = 0;
    for (size_t at = 0; at < text.size();) {
        auto seq = next_sequence(text.substr(at));
        if (!seq.valid || !white_space(decode(text.substr(at), seq.length))) {
            begin = std::min(begin, at);
            end = at + seq.length;
        }
        at += seq.length;
    }
    return begin < end ? text.substr(begin, end - begin) : std::string_view {};
}

}
