#include "fixture.hpp"

static auto* const quiet = ::testing::AddGlobalTestEnvironment(new QuietLog);
