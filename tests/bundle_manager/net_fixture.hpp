// Shared set-up for the bundle manager's network tests: a private data folder, a local
// distribution server that the bundle manager is pointed at, and captured log records.
#pragma once

#include "bundle_manager/bundle_manager.hpp"
#include "common/dist_server.hpp"
#include "support/log.hpp"
#include "support/http.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace net_test {

namespace fs = std::filesystem;

// A real zip archive (written with libzip) holding the given files, in order.
std::string make_zip(std::vector<std::pair<std::string, std::string>> const& files);

// An engine archive: a Node.js server.js that answers /healthz, and a version file.
std::string engine_zip(std::string const& version);

// The manifest's JSON text.
std::string manifest_json(bundle_manager::OtaManifest const& m);

// A seed bundle in <resources>/seed-bundle holding the version text and the archive.
void write_seed(fs::path const& resources, std::string const& version_text, std::string const& zip);

// The whole file, or "" when it cannot be read.
std::string slurp(fs::path const& path);

// A fresh folder under the system's temporary folder, removed with everything in it.
struct TempDir {
    fs::path path;
    TempDir()
    {
        static std::atomic<int> counter { 0 };
        path = fs::temp_directory_path() / ("quenmark-net-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

class NetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        data_dir = tmp.path / "data";
        bundle_manager::testing::set_app_data_dir(data_dir);
        server = std::make_unique<test_common::DistServer>(tmp.path / "srv");
        bundle_manager::testing::set_dist_base_url(server->base_url());
    }
    void TearDown() override
    {
        // Every record of the module carries its target; verification logs nothing.
        for (auto const& r : log.records())
            EXPECT_EQ(r.target, "quenmark_lib::bundle_manager") << r.message;
        bundle_manager::testing::set_dist_base_url("");
        bundle_manager::testing::set_app_data_dir("");
        support::http::testing::set_extra_ca_file("");
        server.reset();
    }

    // A bundle folder with a server.js, named as an installation would name it.
    bundle_manager::Bundle make_bundle_dir(std::string const& version)
    {
        auto dir = data_dir / "bundles" / ("v" + version);
        fs::create_directories(dir);
        std::ofstream(dir / "server.js") << "// engine " << version << "\n";
        return { version, dir };
    }

    // Puts the archive on the server at /bundles/<version>.zip and a manifest naming it with
    // a real digest and signature; returns that manifest.
    bundle_manager::OtaManifest publish(std::string const& version, std::string const& zip,
                                        std::optional<std::string> min_app_version = std::nullopt);
    bundle_manager::OtaManifest publish(std::string const& version)
    {
        return publish(version, engine_zip(version));
    }
    void put_manifest(bundle_manager::OtaManifest const& m)
    {
        server->put_file("manifest.json", manifest_json(m));
    }

    // Both pointer files' bytes, to show that a failure changed neither.
    std::pair<std::string, std::string> pointers() const
    {
        return { slurp(data_dir / "active.json"), slurp(data_dir / "pending.json") };
    }

    TempDir tmp;
    fs::path data_dir;
    std::unique_ptr<test_common::DistServer> server;
    support::log::Capture log;
};

}
