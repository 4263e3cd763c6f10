// The engine bundle manager: data folder, bundle store, and the network side.
#pragma once

#include "bundle_manager/data_dir.hpp"
#include "bundle_manager/store.hpp"
#include "bundle_manager/trial.hpp"
#include "bundle_manager/updates.hpp"
