#include "fixture.hpp"

#include <sched.h>
#include <sys/mount.h>

static auto* const quiet = ::testing::AddGlobalTestEnvironment(new QuietLog);

// Before any thread starts, the test program moves into a mount namespace of its own, so the
// small file systems that tests mount vanish with the process, whatever way it ends.
bool const private_mounts = [] {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}();
