// The keys compiled into this build are the configured ones, and the build knows whether they
// are the development keys. The Release step of tools/test.sh runs this with the throwaway keys
// it generated in QUENMARK_EXPECT_ENGINE_PUBKEY and QUENMARK_EXPECT_UPDATER_PUBKEY.
#include "quenmark_build_settings.hpp"
#include "update_service/minisign.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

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
    bool dev = engine == QUENMARK_DEV_ENGINE_PUBKEY || updater == QUENMARK_DEV_UPDATER_PUBKEY;
    EXPECT_EQ(build_settings::TRUSTS_DEV_KEYS, dev);
    if (std::getenv("QUENMARK_EXPECT_ENGINE_PUBKEY")) {
        EXPECT_FALSE(build_settings::TRUSTS_DEV_KEYS) << "a build with explicit keys trusts no development key";
    }
    auto key = update_service::minisign::read_public_key_base64(updater);
    EXPECT_TRUE(key) << key.error();
}
