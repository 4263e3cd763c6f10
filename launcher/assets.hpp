// The launcher page compiled into the program: the asset table ("/index.html", "/icon.png",
// brotli-compressed at build time from the files in this folder) and the default window icon.
#pragma once

#include "shell/shell.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// Path -> brotli-compressed bytes; the same type as config::AssetTable.
using AssetTable = std::map<std::string, std::vector<std::uint8_t>, std::less<>>;

// A fresh copy of the compiled-in table, for run::inner to take over.
AssetTable asset_table();

// The entry at `path` ("/" stands for "/index.html"), decompressed, with its MIME type; none when
// the table has no such entry or its bytes do not decompress.
std::optional<shell::Asset> serve(AssetTable const& table, std::string_view path);

// Decompresses one brotli stream (RFC 7932); none when it is not a complete, valid stream or would
// grow past `limit` bytes.
std::optional<std::string> brotli_decompress(std::span<std::uint8_t const> bytes, std::size_t limit = 64 << 20);

// The MIME type the shell sends for a path, by its extension.
std::string_view mime_type(std::string_view path);

// The default window icon: 32 × 32 pixels, 4 bytes each (red, green, blue, alpha), in place.
inline constexpr std::uint32_t WINDOW_ICON_SIZE = 32;
std::span<std::uint8_t const> window_icon_rgba();

namespace detail {
struct CompiledAsset {
    char const* key;
    std::span<unsigned char const> compressed;
    std::size_t size;  // decompressed
};
extern CompiledAsset const ASSETS[];
extern std::size_t const ASSET_COUNT;
extern unsigned char const WINDOW_ICON_RGBA[];
extern std::size_t const WINDOW_ICON_RGBA_SIZE;
}

}
