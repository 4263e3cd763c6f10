/*
 * Assembles the application context once. The configuration, the package information and the
 * permission authority are built in turn, and the first failure is returned before any context
 * exists. The asset table is moved in.
 */
#include "config/context.hpp"

#include "launcher/assets.hpp"
#include "shell/page_api/page_api.hpp"

namespace run {

Result<config::AppContext> inner(config::AssetTable assets)
{
    auto configuration = config::build_configuration();
    if (!configuration)
        return fail(configuration.error());
    auto package = config::build_package_info();
    if (!package)
        return fail(package.error());
    auto authority = config::application_authority();
    if (!authority)
        return fail(authority.error());

    config::AppContext context;
    context.config = std::move(*configuration);
    context.assets = std::move(assets);
    context.package = std::move(*package);
    context.pattern = config::PagePattern::Plain;
    context.authority = std::move(*authority);
    // Both stay in the program's read-only data.
    context.default_window_icon = { launcher::window_icon_rgba(), launcher::WINDOW_ICON_SIZE, launcher::WINDOW_ICON_SIZE };
    // The scripts are copied as views, in the order scripts() gives them, which is the order in
    // which they are injected.
    auto scripts = shell::page_api::scripts();
    context.page_api_scripts.assign(scripts.begin(), scripts.end());
    return context;
}

}
