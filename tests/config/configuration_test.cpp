#include "config/context.hpp"
#include "quenmark_build_settings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string base64_decode(std::string_view text)
{
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=')
            break;
        auto value = alphabet.find(c);
        if (value == std::string_view::npos)
            return "<not base64>";
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

config::Configuration configuration()
{
    auto built = config::build_configuration();
    EXPECT_TRUE(built) << built.error();
    return *built;
}

TEST(Configuration, CarriesTheApplicationsNamesAndPackagingValues)
{
    auto c = configuration();
    EXPECT_EQ(c.product_name, "Quenmark");
    EXPECT_EQ(c.main_binary_name, "Quenmark");
    EXPECT_EQ(c.version, "1.0.0");
    EXPECT_EQ(c.identifier, "co.tovek.quenmark.desktop");
    EXPECT_EQ(c.frontend_dist, "../launcher");
    EXPECT_EQ(c.bundle_icons, (std::vector<std::string> { "icons/32x32.png", "icons/128x128.png",
                                                         "icons/128x128@2x.png", "icons/icon.icns",
                                                         "icons/icon.ico" }));
    EXPECT_EQ(c.external_programs, std::vector<std::string> { "binaries/node" });
}

TEST(Configuration, AsksTheShellForNothingBeyondThePageApi)
{
    auto c = configuration();
    EXPECT_TRUE(c.windows.empty());
    EXPECT_EQ(c.page_api, config::PageApi::Injected);
    EXPECT_EQ(c.macos_private_api, config::Switch::Off);
    EXPECT_FALSE(c.content_security_policy);
    EXPECT_FALSE(c.dev_content_security_policy);
    EXPECT_EQ(c.freeze_prototype, config::Switch::Off);
    EXPECT_EQ(c.file_serving, config::Switch::Off);
    EXPECT_TRUE(c.file_serving_scope.empty());
    EXPECT_EQ(c.keep_served_page_policy, config::Switch::Off);
    EXPECT_TRUE(c.response_headers.empty());
    EXPECT_TRUE(c.capabilities.empty());
}

TEST(Configuration, DevelopmentAddressIsStoredParsed)
{
    auto c = configuration();
    EXPECT_EQ(c.dev_url.text, "http://127.0.0.1:47220/");
    EXPECT_EQ(c.dev_url.scheme, "http");
    EXPECT_EQ(c.dev_url.host, "127.0.0.1");
    EXPECT_EQ(c.dev_url.port, 47220);
    EXPECT_EQ(c.dev_url.path, "/");
}

TEST(Configuration, OnlyTheUpdateServiceHasPluginSettings)
{
    auto c = configuration();
    ASSERT_EQ(c.plugins.size(), 1u);
    nlohmann::json const& updater = c.plugins.at("updater");
    ASSERT_TRUE(updater.is_object());
    // endpoints first, pubkey second, nothing else
    std::vector<std::string> keys;
    for (auto const& [key, value] : updater.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "endpoints", "pubkey" }));

    nlohmann::json const& endpoints = updater.at("endpoints");
    ASSERT_TRUE(endpoints.is_array());
    ASSERT_EQ(endpoints.size(), 1u);
    std::string endpoint = endpoints[0].get<std::string>();
    EXPECT_EQ(endpoint, std::string(build_settings::DIST_BASE_URL) + "/updater/latest.json");
    auto parsed = config::parse_url(endpoint);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->path, "/updater/latest.json");
    EXPECT_TRUE(parsed->query.empty());
    if (std::string_view(build_settings::DIST_BASE_URL).starts_with("https://")) {
        EXPECT_EQ(parsed->scheme, "https");
    }

    std::string pubkey = updater.at("pubkey").get<std::string>();
    EXPECT_EQ(pubkey, build_settings::UPDATER_PUBKEY);
    // base64 of a minisign public-key file: a comment line naming the 16-hex-digit key id, then
    // the 56-character key record (42 bytes: algorithm, key id, Ed25519 key) and a newline
    ASSERT_EQ(pubkey.size(), 152u);
    std::string file = base64_decode(pubkey);
    auto newline = file.find('\n');
    ASSERT_NE(newline, std::string::npos);
    std::string comment = file.substr(0, newline);
    EXPECT_TRUE(comment.starts_with("untrusted comment: ")) << comment;
    ASSERT_GE(comment.size(), 16u);
    EXPECT_EQ(comment.substr(comment.size() - 16).find_first_not_of("0123456789ABCDEFabcdef"), std::string::npos);
    EXPECT_EQ(file.size() - newline - 1, 57u);
    EXPECT_EQ(file.back(), '\n');
    EXPECT_EQ(base64_decode(file.substr(newline + 1, 56)).size(), 42u);
}

TEST(PackageInfo, VersionReadsBackAsOnePointZeroPointZero)
{
    auto package = config::build_package_info();
    ASSERT_TRUE(package) << package.error();
    EXPECT_EQ(package->name, "Quenmark");
    EXPECT_EQ(package->version, (support::semver::Version { 1, 0, 0, {}, {} }));
    EXPECT_EQ(support::semver::to_string(package->version), "1.0.0");
    EXPECT_EQ(support::semver::to_string(package->version), build_settings::APP_VERSION);
    EXPECT_EQ(package->authors, "Quenmark");
    EXPECT_EQ(package->description, "Quenmark desktop application");
    EXPECT_EQ(package->library_name, "quenmark");
}

TEST(Context, IsAssembledOnceFromEveryPart)
{
    config::AssetTable assets;
    assets["/index.html"] = std::vector<std::uint8_t>(1546, 0x1b);
    assets["/icon.png"] = std::vector<std::uint8_t>(1161, 0x2c);
    std::uint8_t const* page_bytes = assets["/index.html"].data();

    auto context = run::inner(std::move(assets));
    ASSERT_TRUE(context) << context.error();

    EXPECT_EQ(context->config.identifier, "co.tovek.quenmark.desktop");
    EXPECT_EQ(support::semver::to_string(context->package.version), "1.0.0");
    // The asset table is taken over, not copied.
    ASSERT_EQ(context->assets.size(), 2u);
    EXPECT_EQ(context->assets.at("/index.html").data(), page_bytes);
    EXPECT_EQ(context->pattern, config::PagePattern::Plain);
    // The default window icon: 32 × 32 opaque RGBA pixels, in place.
    EXPECT_EQ(context->default_window_icon.width, 32u);
    EXPECT_EQ(context->default_window_icon.height, 32u);
    ASSERT_EQ(context->default_window_icon.rgba.size(), 4096u);
    for (size_t alpha = 3; alpha < 4096; alpha += 4)
        ASSERT_EQ(context->default_window_icon.rgba[alpha], 255) << "pixel " << alpha / 4;
    // The four page API scripts, in order: the core one defines the page API object, the other
    // three add their members and do nothing without it.
    ASSERT_EQ(context->page_api_scripts.size(), 4u);
    EXPECT_NE(context->page_api_scripts[0].find("\"__SHELL__\""), std::string_view::npos);
    char const* members[] = { "shell.log =", "shell.notification =", "shell.updater =" };
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_NE(context->page_api_scripts[i].find(members[i - 1]), std::string_view::npos) << i;
        EXPECT_NE(context->page_api_scripts[i].find("if (!shell) return;"), std::string_view::npos) << i;
    }

    EXPECT_EQ(context->authority.catalogue.size(), 14u);
    EXPECT_EQ(context->authority.allowed.size(), 118u);
    EXPECT_TRUE(context->authority.denied.empty());
    EXPECT_EQ(context->authority.app_group, config::AppGroup::Defined);
}

}
