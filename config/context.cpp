#include "config/context.hpp"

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
    return context;
}

}
