// The keys compiled into this build are the configured ones, and the build knows whether they
// are the development keys. The Release step of tools/test.sh runs this with the throwaway keys
// it generated in QUENMARK_EXPECT_ENGINE_PUBKEY and QUENMARK_EXPECT_UPDATER_PUBKEY.
#include "crypto/hex.hpp"
#include "crypto/primitives.hpp"
#include "quenmark_build_settings.hpp"
#include "update_service/minisign.hpp"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> engine_key(std::string_view hex)
{
    auto key = crypto::decode_hex(hex);
    EXPECT_TRUE(key) << key.error();
    return key.value_or(std::vector<std::uint8_t> {});
}

std::vector<std::uint8_t> updater_key(std::string_view base64)
{
    auto key = update_service::minisign::read_public_key_base64(base64);
    EXPECT_TRUE(key) << key.error();
    return key ? std::vector<std::uint8_t>(key->key.begin(), key->key.end()) : std::vector<std::uint8_t> {};
}

}

TEST(BuildSettings, CompiledInKeysAreTheConfiguredOnes)
{
    std::string engine = build_settings::ENGINE_PUBKEY_HEX;
    std::string updater = build_settings::UPDATER_PUBKEY;
    if (char const* expected = std::getenv("QUENMARK_EXPECT_ENGINE_PUBKEY")) {
        EXPECT_EQ(engine, expected);
    }
    if (char const* expected = std::getenv("QUENMARK_EXPECT_UPDATER_PUBKEY")) {
        EXPECT_EQ(updater, expected);
    }

    // What the launcher trusts is the decoded key, however its text is spelled; and both
    // development private keys are public, so either one counts in either place.
    std::vector<std::vector<std::uint8_t>> const dev = { engine_key(QUENMARK_DEV_ENGINE_PUBKEY),
                                                         updater_key(QUENMARK_DEV_UPDATER_PUBKEY) };
    auto engine_bytes = engine_key(engine);
    auto updater_bytes = updater_key(updater);
    ASSERT_EQ(engine_bytes.size(), 32u);
    ASSERT_EQ(updater_bytes.size(), 32u);
    bool trusts_dev = std::ranges::find(dev, engine_bytes) != dev.end() || std::ranges::find(dev, updater_bytes) != dev.end();
    EXPECT_EQ(build_settings::TRUSTS_DEV_KEYS, trusts_dev);
    if (std::getenv("QUENMARK_EXPECT_ENGINE_PUBKEY")) {
        EXPECT_FALSE(build_settings::TRUSTS_DEV_KEYS) << "a build with explicit keys trusts no development key";
    }

    // A key that is no curve point would make the launcher refuse every engine archive.
    auto point = crypto::decompress_point(std::span<std::uint8_t const, 32>(engine_bytes.data(), 32));
    ASSERT_TRUE(point) << point.error();
    EXPECT_EQ(*point, crypto::Point::Valid);
}
