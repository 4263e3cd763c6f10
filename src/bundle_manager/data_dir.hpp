// The application data folder that holds the launcher's state, under the bundle manager's name
// for it; it lives below every module, since the window and the engine bridge keep files there
// too.
#pragma once

#include "identity/identity.hpp"

namespace bundle_manager {

using identity::app_data_dir;

namespace testing {
using identity::testing::set_app_data_dir;
}

}
