/*
 * Checks and repairs UTF-8 with next as the one decoder. It reads one sequence, narrowing the
 * second byte's range by lead byte so that overlong forms, surrogates and values past U+10FFFF
 * fail, and reports how far an ill-formed sequence reaches. valid and Stream::feed skip ASCII
 * runs, eight bytes at a time, and hand the rest to next. Stream keeps a cut-off sequence start
 * between pieces. lossy walks sequence by sequence only when valid fails.
 */
#include "support/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace support::utf8 {

namespace {

// How many bytes at the start are ASCII, eight at a time where it can.
std::size_t ascii_prefix(std::string_view s)
{
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        // A set top bit in any byte stops the word loop; the byte loop below then finds the exact
        // position. memcpy reads the word without an alignment requirement.
        if (word & 0x8080808080808080u)
            break;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80)
        ++i;
    return i;
}

}

Sequence next(std::string_view s)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return { 1, lead };
    std::size_t len = 0;
    char32_t c = 0;
    // The allowed range of the second byte.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // Leads C0 and C1 could only start overlong two-byte forms, so they fall to the else branch
    // with F5 to FF and lone continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        c = lead & 0x0F;
        if (lead == 0xE0)
            lo = 0xA0;  // overlong
        if (lead == 0xED)
            hi = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        c = lead & 0x07;
        if (lead == 0xF0)
            lo = 0x90;  // overlong
        if (lead == 0xF4)
            hi = 0x8F;  // past U+10FFFF
    } else {
        return { 1, std::nullopt };
    }
    for (std::size_t i = 1; i < len; ++i) {
        if (i >= s.size())
            return { i, std::nullopt, true };
        unsigned char b = byte(i);
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF))
            return { i, std::nullopt };
        // For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        c = (c << 6) | (b & 0x3F);
    }
    return { len, c };
}

bool valid(std::string_view bytes)
{
    for (;;) {
        bytes.remove_prefix(ascii_prefix(bytes));
        if (bytes.empty())
            return true;
        auto seq = next(bytes);
        if (!seq.code_point)
            return false;
        bytes.remove_prefix(seq.length);
    }
}

bool Stream::feed(std::string_view piece)
{
    if (!m_ok)
        return false;
    if (!m_pending.empty()) {
        // Finish the sequence the previous piece cut off: it needs at most 3 more bytes.
        std::size_t taken = std::min<std::size_t>(piece.size(), 4 - m_pending.size());
        std::string joined = m_pending + std::string(piece.substr(0, taken));
        auto seq = next(joined);
        // Still cut short with the whole piece used: the bytes are kept to wait for the next
        // piece.
        if (!seq.code_point && seq.cut_short && taken == piece.size()) {
            m_pending = std::move(joined);
            return true;
        }
        // Any failure is final: m_ok stays false, and later feeds return false at once.
        if (!seq.code_point || seq.length < m_pending.size())
            return m_ok = false;
        // Only the bytes of the new piece that the joined sequence used are dropped. For example,
        // pending E2 and piece 82 AC 41 give length 3, so 2 bytes are dropped and 41 is left.
        piece.remove_prefix(seq.length - m_pending.size());
        m_pending.clear();
    }
    while (!piece.empty()) {
        piece.remove_prefix(ascii_prefix(piece));
        if (piece.empty())
            break;
        auto seq = next(piece);
        if (!seq.code_point) {
            if (!seq.cut_short)
                return m_ok = false;
            // A cut-short sequence can only end the piece, so all of the rest is kept.
            m_pending = std::string(piece);
            return true;
        }
        piece.remove_prefix(seq.length);
    }
    return true;
}

std::string lossy(std::string_view bytes)
{
    // Well-formed input is copied without a second walk.
    if (valid(bytes))
        return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    while (!bytes.empty()) {
        auto seq = next(bytes);
        if (seq.code_point)
            out.append(bytes.substr(0, seq.length));
        else
            out += "\xEF\xBF\xBD";
        bytes.remove_prefix(seq.length);
    }
    return out;
}

void append(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text)
{
    // Walk forward once: the kept text runs from the first sequence that is not white space to
    // the end of the last one.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        auto seq = next(text.substr(at));
        if (!seq.code_point || !white_space(*seq.code_point)) {
            // begin is set by the first kept sequence only, and end moves to the end of each later
            // one; an ill-formed sequence counts as kept. For example, "  a b " gives begin 2 and
            // end 5.
            begin = std::min(begin, at);
            end = at + seq.length;
        }
        at += seq.length;
    }
    // Empty or all-white text leaves begin at the size and end at 0, giving an empty view.
    return begin < end ? text.substr(begin, end - begin) : std::string_view {};
}

}
