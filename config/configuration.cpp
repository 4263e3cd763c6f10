/*
 * Assembles the compiled-in Configuration and PackageInfo from constants and build settings. The
 * update service's feed address and public key are packed as JSON into the `updater` plug-in
 * entry.
 */
#include "config/configuration.hpp"

#include "identity/identity.hpp"
#include "quenmark_build_settings.hpp"

namespace config {

std::string updater_endpoint()
{
    return std::string(build_settings::DIST_BASE_URL) + UPDATER_FEED_PATH;
}

std::string updater_pubkey()
{
    return build_settings::UPDATER_PUBKEY;
}

Result<Configuration> build_configuration()
{
    Configuration config;
    config.product_name = PRODUCT_NAME;
    config.main_binary_name = PRODUCT_NAME;
    config.version = VERSION;
    config.identifier = identity::IDENTIFIER;

    // DEV_ORIGIN has no trailing slash, so "/" is added to point at the root. A parse failure
    // fails the whole configuration.
    auto dev_url = parse_url(std::string(DEV_ORIGIN) + "/");
    if (!dev_url)
        return fail(dev_url.error());
    config.dev_url = std::move(*dev_url);

    config.frontend_dist = "../launcher";
    config.bundle_icons = { "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                            "icons/icon.ico" };
    config.external_programs = { "binaries/node" };

    nlohmann::json updater = nlohmann::json::object();
    // A JSON array with a single element, the feed address.
    updater["endpoints"] = nlohmann::json::array({ updater_endpoint() });
    updater["pubkey"] = updater_pubkey();
    config.plugins.emplace("updater", std::move(updater));
    return config;
}

Result<PackageInfo> build_package_info()
{
    // VERSION must parse as a semantic version; otherwise its parse error is returned.
    auto version = support::semver::parse(VERSION);
    if (!version)
        return fail(version.error());
    return PackageInfo {
        .name = PRODUCT_NAME,
        .version = std::move(*version),
        .authors = "Quenmark",
        .description = "Quenmark desktop application",
        .library_name = "quenmark",
    };
}

}
