/*
 * Decodes, checks and encodes UTF-8 under the strict rules: overlong forms, surrogates and code
 * points above U+10FFFF are rejected. next_utf8 is the one decoder. valid_utf8 runs it over a
 * whole text, and lossy_utf8 copies well-formed sequences unchanged and writes U+FFFD, through
 * append_utf8, in place of each ill-formed stretch.
 */
#include "bundle_manager/store_detail.hpp"

namespace bundle_manager::detail {

// Precondition: pos < text.size(). A bad lead byte is skipped alone. Otherwise a failure leaves
// pos on the byte that broke the sequence, so that byte is read again as a lead: for "\xE2\x82A"
// the call fails with pos on 'A', which then decodes by itself.
std::optional<char32_t> next_utf8(std::string_view text, size_t& pos)
{
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    size_t need;
    char32_t c;
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        c = lead & 0x0F;
        if (lead == 0xE0)
            lo = 0xA0; // overlong
        if (lead == 0xED)
            hi = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        c = lead & 0x07;
        if (lead == 0xF0)
            lo = 0x90; // overlong
        if (lead == 0xF4)
            hi = 0x8F; // beyond U+10FFFF
    } else {
        ++pos;
        return std::nullopt;
    }
    size_t i = pos + 1;
    for (size_t k = 0; k < need; ++k, ++i) {
        if (i >= text.size()) {
            pos = i;
            return std::nullopt;
        }
        unsigned char b = byte(i);
        unsigned char min = k == 0 ? lo : 0x80, max = k == 0 ? hi : 0xBF;
        if (b < min || b > max) {
            pos = i;
            return std::nullopt;
        }
        c = (c << 6) | (b & 0x3F);
    }
    pos = i;
    return c;
}

bool valid_utf8(std::string_view text)
{
    for (size_t pos = 0; pos < text.size();) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        if (!next_utf8(text, pos))
            return false;
    }
    return true;
}

// Uses the same bit layout next_utf8 reads; U+FFFD takes the three-byte branch and gives EF BF BD.
void append_utf8(std::string& out, char32_t c)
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

std::string lossy_utf8(std::string_view text)
{
    if (valid_utf8(text))
        return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t pos = 0; pos < text.size();) {
        size_t start = pos;
        // Each failed call yields one U+FFFD, so a truncated three-byte sequence becomes one
        // replacement character, not two.
        if (next_utf8(text, pos))
            out.append(text.substr(start, pos - start));
        else
            append_utf8(out, U'\uFFFD');
    }
    return out;
}

}
