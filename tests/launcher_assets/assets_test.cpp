// The compiled-in launcher page: exactly its two files, brotli-compressed, served decompressed.
#include "launcher/assets.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace {

// Reads the checked-in source under QUENMARK_SOURCE_DIR/launcher in binary mode, so bytes compare
// exactly; a file that cannot be opened reads as an empty string, which is why the caller asserts
// the original is non-empty before comparing.
std::string source_file(std::string const& name)
{
    std::ifstream in(std::string(QUENMARK_SOURCE_DIR) + "/launcher/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The table must hold exactly these two keys. Each stored entry must be strictly smaller than its
// source, and decompressing it must give the source back byte for byte.
TEST(LauncherAssets, HoldExactlyThePageAndItsIconCompressed)
{
    auto table = launcher::asset_table();
    ASSERT_EQ(table.size(), 2u);
    for (auto const& [key, file] : { std::pair { "/index.html", "index.html" }, std::pair { "/icon.png", "icon.png" } }) {
        auto it = table.find(key);
        ASSERT_NE(it, table.end()) << key;
        std::string original = source_file(file);
        ASSERT_FALSE(original.empty()) << file;
        EXPECT_LT(it->second.size(), original.size()) << key << " is stored compressed";
        auto bytes = launcher::brotli_decompress(it->second);
        ASSERT_TRUE(bytes) << key;
        EXPECT_EQ(*bytes, original) << key;
    }
}

TEST(LauncherAssets, ServesDecompressedWithTheirTypes)
{
    auto table = launcher::asset_table();
    auto page = launcher::serve(table, "/index.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->mime_type, "text/html");
    EXPECT_EQ(page->bytes, source_file("index.html"));
    // "/" is served as the page itself, with the same bytes as "/index.html".
    auto root = launcher::serve(table, "/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->bytes, page->bytes);
    auto icon = launcher::serve(table, "/icon.png");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->mime_type, "image/png");
    // Neither the tray picture nor the desktop icon is a page asset; nor is anything else.
    for (char const* path : { "/tray-icon.png", "/app-icon.png", "index.html", "/index.html/", "/../index.html", "/INDEX.HTML" })
        EXPECT_FALSE(launcher::serve(table, path)) << path;
}

TEST(LauncherAssets, RefuseDamagedStreams)
{
    auto table = launcher::asset_table();
    auto const& good = table.at("/index.html");
    // Cut short, with bytes after the end, flipped, empty.
    std::vector<uint8_t> cut(good.begin(), good.end() - 10);
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    std::vector<uint8_t> flipped = good;
    // XOR-ing one middle byte may still decode to something, so the check only demands that the
    // result is not the original page.
    flipped[flipped.size() / 2] ^= 0x5a;
    EXPECT_FALSE(launcher::brotli_decompress(cut));
    EXPECT_FALSE(launcher::brotli_decompress(longer));
    auto damaged = launcher::brotli_decompress(flipped);
    EXPECT_TRUE(!damaged || *damaged != source_file("index.html"));
    EXPECT_FALSE(launcher::brotli_decompress({}));
    // A stream that would grow past the limit is refused, not truncated.
    EXPECT_FALSE(launcher::brotli_decompress(good, 100));
    // serve decompresses on each call, so a truncated stream in the table gives no answer rather
    // than a partial page.
    table["/index.html"] = cut;
    EXPECT_FALSE(launcher::serve(table, "/index.html"));
}

TEST(LauncherAssets, DefaultWindowIconIsOpaque32By32)
{
    auto icon = launcher::window_icon_rgba();
    ASSERT_EQ(icon.size(), 32u * 32u * 4u);
    // The pixels are RGBA, four bytes each, so byte 4n+3 is the alpha of pixel n; for example,
    // index 7 is pixel 1.
    for (size_t alpha = 3; alpha < icon.size(); alpha += 4)
        ASSERT_EQ(icon[alpha], 255) << "pixel " << alpha / 4;
}

TEST(LauncherAssets, MimeTypesByExtension)
{
    EXPECT_EQ(launcher::mime_type("/a/b.css"), "text/css");
    EXPECT_EQ(launcher::mime_type("/x.js"), "text/javascript");
    EXPECT_EQ(launcher::mime_type("/x.svg"), "image/svg+xml");
    EXPECT_EQ(launcher::mime_type("/x"), "application/octet-stream");
    // Only the last extension counts, so "/x.html.bak" ends in the unknown ".bak" and falls back
    // to the generic type.
    EXPECT_EQ(launcher::mime_type("/x.html.bak"), "application/octet-stream");
}

}
