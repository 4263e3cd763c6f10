// File and text helpers shared by the bridge's sources (not part of its interface).
#pragma once

#include "support/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace api_bridge::files {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool valid_utf8(std::string_view bytes);

// Checks bytes that arrive piece by piece for well-formed UTF-8, with a sequence split across
// two pieces allowed.
class Utf8Stream {
public:
    // False once an ill-formed sequence has been seen.
    bool feed(std::string_view piece);
    // Whether everything fed was well-formed UTF-8, the end not cutting a sequence short.
    bool finish() const { return m_ok && m_pending.empty(); }

private:
    std::string m_pending;  // the start of a sequence that the last piece cut off (1 to 3 bytes)
    bool m_ok { true };
};

// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The text without the Unicode white space (the White_Space property: tab to carriage return,
// space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at
// either end. Bytes that are not well-formed UTF-8 are never white space.
std::string_view trim_space(std::string_view text);

}
