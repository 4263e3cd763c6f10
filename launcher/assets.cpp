/*
 * Copies the compiled-in compressed entries into a map keyed by path, and serves an entry by
 * decompressing its brotli bytes and pairing them with a MIME type chosen by file extension. serve
 * depends on the other two functions. The window icon is handed out as raw RGBA bytes without
 * copying.
 */
#include "launcher/assets.hpp"

#include <brotli/decode.h>
#include <memory>

namespace launcher {

AssetTable asset_table()
{
    AssetTable table;
    for (std::size_t i = 0; i < detail::ASSET_COUNT; ++i) {
        auto const& entry = detail::ASSETS[i];
        // std::map::emplace leaves an existing key alone, so if two compiled entries share a key,
        // the first one wins.
        table.emplace(entry.key, std::vector<std::uint8_t>(entry.compressed.begin(), entry.compressed.end()));
    }
    return table;
}

// Reads one brotli stream:
// - the whole input must be consumed by exactly one complete stream (trailing bytes refused);
// - the output may not grow past `limit` bytes;
// - any decoder error refuses the input.
std::optional<std::string> brotli_decompress(std::span<std::uint8_t const> bytes, std::size_t limit)
{
    std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!state)
        return std::nullopt;
    std::string out;
    std::size_t available_in = bytes.size();
    std::uint8_t const* next_in = bytes.data();
    for (;;) {
        std::uint8_t buffer[16384];
        std::size_t available_out = sizeof buffer;
        std::uint8_t* next_out = buffer;
        // The input pointers persist across iterations. A NEEDS_MORE_OUTPUT result only means the
        // 16 KiB buffer filled up, so the loop drains it and resumes where decoding stopped.
        auto result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        std::size_t produced = sizeof buffer - available_out;
        // The check runs before appending. With a limit of 20000, a first 16384-byte chunk passes,
        // but if the next chunk brings the total to 32768 the input is refused.
        if (out.size() + produced > limit)
            return std::nullopt;
        out.append(reinterpret_cast<char const*>(buffer), produced);
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // A finished stream that leaves unread input has trailing bytes after it.
            if (available_in != 0)
                return std::nullopt;
            return out;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            continue;
        // NEEDS_MORE_INPUT at this point means the whole input was used up mid-stream, so the
        // input is truncated.
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        case BROTLI_DECODER_RESULT_ERROR:
            return std::nullopt;
        }
    }
}

std::string_view mime_type(std::string_view path)
{
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        { ".html", "text/html" },
        { ".css", "text/css" },
        { ".js", "text/javascript" },
        { ".json", "application/json" },
        { ".png", "image/png" },
        { ".svg", "image/svg+xml" },
        { ".ico", "image/vnd.microsoft.icon" },
        { ".woff2", "font/woff2" },
        { ".txt", "text/plain" },
    };
    // Matching is a case-sensitive suffix test. "a.json" does not end with ".js", so order does
    // not matter here, and "A.HTML" falls through to octet-stream.
    for (auto const& [ext, type] : types) {
        if (path.ends_with(ext))
            return type;
    }
    return "application/octet-stream";
}

std::optional<shell::Asset> serve(AssetTable const& table, std::string_view path)
{
    if (path.empty() || path == "/")
        path = "/index.html";
    auto it = table.find(path);
    if (it == table.end())
        return std::nullopt;
    // Each request decompresses again, under the default 64 MiB limit.
    auto bytes = brotli_decompress(it->second);
    if (!bytes)
        return std::nullopt;
    return shell::Asset { std::string(mime_type(path)), std::move(*bytes) };
}

std::span<std::uint8_t const> window_icon_rgba()
{
    return { reinterpret_cast<std::uint8_t const*>(detail::WINDOW_ICON_RGBA), detail::WINDOW_ICON_RGBA_SIZE };
}

}
