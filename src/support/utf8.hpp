// UTF-8 text as the launcher reads it from outside: well-formed means RFC 3629 (no overlong
// forms, no surrogates, nothing past U+10FFFF); NUL is a character like any other.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace support::utf8 {

// The sequence at the start of `text` (which is not empty): how many bytes it spans and its
// code point when well-formed. An ill-formed one spans its lead byte and the continuation bytes
// that could still have belonged to it (the "maximal subpart" one U+FFFD replaces); cut_short
// says it is ill-formed only because the text ended.
struct Sequence {
    std::size_t length { 1 };
    std::optional<char32_t> code_point;
    bool cut_short { false };
};
Sequence next(std::string_view text);

// Whether the bytes are well-formed UTF-8.
bool valid(std::string_view bytes);

// Checks bytes that arrive piece by piece for well-formed UTF-8, with a sequence split across
// two pieces allowed.
class Stream {
public:
    // False once an ill-formed sequence has been seen.
    bool feed(std::string_view piece);
    // Whether everything fed was well-formed UTF-8, the end not cutting a sequence short.
    bool finish() const { return m_ok && m_pending.empty(); }

private:
    std::string m_pending;  // the start of a sequence that the last piece cut off (1 to 3 bytes)
    bool m_ok { true };
};

// The bytes with every ill-formed sequence (each maximal subpart) replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// Appends the UTF-8 form of a code point (at most U+10FFFF, no surrogate).
void append(std::string& out, char32_t c);

// Whether a code point has Unicode's White_Space property: tab to carriage return, space,
// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool white_space(char32_t c);

// The text without white space at either end. Bytes that are not well-formed UTF-8 are never
// white space, and white space never begins with a continuation byte, so the kept text starts
// and ends on the same sequences however ill-formed the rest is.
std::string_view trim_white_space(std::string_view text);

}
