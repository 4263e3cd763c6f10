// The launcher as the end-to-end tests run it: the real program, with the bundle manager pointed
// at the test's local distribution server (QUENMARK_E2E_DIST_BASE_URL). A test build only; it
// is never installed.
#include "bundle_manager/updates.hpp"
#include "lib.hpp"

#include <cstdlib>

int main()
{
    if (char const* url = std::getenv("QUENMARK_E2E_DIST_BASE_URL"); url && *url)
        bundle_manager::testing::set_dist_base_url(url);
    return quenmark_lib::run();
}
