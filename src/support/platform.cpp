#include "support/platform.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

// What differs between the systems is in platform_linux.cpp and platform_macos.cpp, one of
// which the build compiles; this file holds what they share.

namespace platform {

std::optional<std::string> home_dir()
{
    if (char const* home = std::getenv("HOME"); home && *home)
        return std::string(home);
    if (passwd const* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return std::string(pw->pw_dir);
    return std::nullopt;
}

}
