// A child's environment: this process's own with some variables set or removed (nullopt), as
// the "KEY=value" entries execve takes. Shared by the tests and benchmarks that run the program.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <unistd.h> // environ
#include <vector>

namespace test_env {

inline std::vector<std::string> environment(std::map<std::string, std::optional<std::string>> const& changes)
{
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (auto eq = entry.find('='); eq != std::string::npos)
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (auto const& [key, value] : changes) {
        if (value)
            env[key] = *value;
        else
            env.erase(key);
    }
    std::vector<std::string> out;
    for (auto const& [key, value] : env)
        out.push_back(key + "=" + value);
    return out;
}

}
