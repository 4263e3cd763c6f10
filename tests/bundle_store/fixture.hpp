// A fresh data folder per test, and small file helpers.
#pragma once

#include "bundle_manager/store.hpp"
#include "support/log.hpp"
#include "zip_builder.hpp"

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace bm = bundle_manager;

inline void put_file(fs::path const& path, std::string_view bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string get_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Kills and reaps a forked child when the test ends, however it ends.
struct ChildGuard {
    pid_t pid { -1 };
    ~ChildGuard()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Kills now and returns the wait status.
    int kill_and_wait()
    {
        int status = 0;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }
    int wait()
    {
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }
};

// Records every progress report as text.
struct ProgressLog {
    std::vector<std::string> seen;
    bm::OnProgress callback()
    {
        return [this](bm::Progress p) {
            if (std::holds_alternative<bm::progress::Checking>(p))
                seen.push_back("Checking");
            else if (auto* d = std::get_if<bm::progress::Downloading>(&p))
                seen.push_back("Downloading " + std::to_string(d->received));
            else if (auto* s = std::get_if<bm::progress::Preparing>(&p))
                seen.push_back("Preparing " + s->version);
            else
                seen.push_back("Installing");
        };
    }
};

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/quenmark-store-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = fs::canonical(tmpl);
        data = root / "data";
        bm::testing::set_app_data_dir(data);
    }
    void TearDown() override
    {
        bm::testing::set_app_data_dir({});
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    fs::path bundles() const { return data / "bundles"; }

    // A bundle folder with "server.js", as an earlier installation would leave it.
    fs::path make_bundle_dir(std::string const& version, std::string const& content = "// server\n")
    {
        fs::path dir = bundles() / ("v" + version);
        put_file(dir / "server.js", content);
        return dir;
    }

    fs::path root;
    fs::path data;
};

// Test output stays readable: records go only to the captures.
class QuietLog : public ::testing::Environment {
public:
    void SetUp() override { support::log::configure({ .to_stdout = false, .file_path = {}, .max_level = support::log::Level::Info }); }
};
