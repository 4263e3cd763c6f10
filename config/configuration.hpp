// The application's compiled-in configuration and package information.
#pragma once

#include "config/dev_origin.hpp"
#include "support/semver.hpp"
#include "config/url.hpp"
#include "support/result.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace config {

inline constexpr char PRODUCT_NAME[] = "Quenmark";
inline constexpr char VERSION[] = "1.0.0";
inline constexpr char UPDATER_FEED_PATH[] = "/updater/latest.json";

enum class PageApi { Injected, NotInjected };
enum class Switch { Off, On };

struct Configuration {
    std::string product_name;
    std::string main_binary_name;  // the executable inside the application bundle
    std::string version;
    std::string identifier;  // names the per-application folders and the single-instance socket
    Url dev_url;             // only a development build loads its pages from here
    std::string frontend_dist;  // where the launcher page's files come from at build time

    // The shell's settings. No window is created from configuration (the main window is opened
    // in code); pages get the page API; the shell adds no content security policy, freezes no
    // prototypes, serves no files from disk and adds no response headers.
    std::vector<std::string> windows;
    PageApi page_api { PageApi::Injected };
    Switch macos_private_api { Switch::Off };
    std::optional<std::string> content_security_policy;
    std::optional<std::string> dev_content_security_policy;
    Switch freeze_prototype { Switch::Off };
    Switch file_serving { Switch::Off };
    std::vector<std::string> file_serving_scope;
    Switch keep_served_page_policy { Switch::Off };
    std::map<std::string, std::string> response_headers;
    std::vector<std::string> capabilities;  // all grants live in the permission table

    // Packaging.
    std::vector<std::string> bundle_icons;
    std::vector<std::string> external_programs;

    // Plug-in name -> its settings; only the update service has any.
    std::map<std::string, nlohmann::json> plugins;
};

struct PackageInfo {
    std::string name;
    support::semver::Version version;
    std::string authors;
    std::string description;
    std::string library_name;
};

// The configuration values. Fails only if a compiled-in text does not parse.
Result<Configuration> build_configuration();

// The package information, with VERSION parsed as a semantic version.
Result<PackageInfo> build_package_info();

// The update service's feed address: the distribution server + UPDATER_FEED_PATH.
std::string updater_endpoint();

// The update service's minisign public key (base64 of the key file), a build setting.
std::string updater_pubkey();

}
