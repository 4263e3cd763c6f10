// Hexadecimal texts as the engine manifest and the build settings give them.
#pragma once

#include "support/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace crypto {

// Decodes hexadecimal text, two digits per byte; the error text is the decoder's description.
Result<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// Lower-case hexadecimal, two digits per byte.
std::string encode_hex(std::span<std::uint8_t const> bytes);

}
