// The application data folder that holds the launcher's state.
#pragma once

#include "config/identity.hpp"
#include "support/result.hpp"

#include <filesystem>

namespace bundle_manager {

// The user's application support folder joined with config::IDENTIFIER; computed on every call,
// never created here. Fails with "Could not resolve app data directory".
Result<std::filesystem::path> app_data_dir();

namespace testing {
// Tests point the data folder elsewhere without touching HOME; empty restores the default.
void set_app_data_dir(std::filesystem::path path);
}

}
