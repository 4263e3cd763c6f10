// The install folders that `cmake --install` really makes: the launcher's own folder is the one
// an update may replace; a prefix shared with anything else never is.
#include "update_service/fixtures.hpp"
#include "update_service/install.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>

namespace install = update_service::install;
using namespace update_fixtures;

namespace {

// Every path under dir, relative to it.
std::set<std::string> tree(fs::path const& dir)
{
    std::set<std::string> out;
    for (auto const& e : fs::recursive_directory_iterator(dir))
        out.insert(e.path().lexically_relative(dir).string());
    return out;
}

class InstallLayout : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
        saved_data = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
        ::setenv("HOME", (tmp / "home").c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        fs::create_directories(tmp / "home");
    }
    void TearDown() override
    {
        ::setenv("HOME", saved_home.c_str(), 1);
        if (!saved_data.empty())
            ::setenv("XDG_DATA_HOME", saved_data.c_str(), 1);
    }

    // `cmake --install` of this build into prefix; answers the launcher's path there.
    fs::path cmake_install(fs::path const& prefix)
    {
        int status = run({ QUENMARK_CMAKE_COMMAND, "--install", QUENMARK_BINARY_DIR, "--prefix", prefix.string() });
        EXPECT_EQ(status, 0) << "cmake --install into " << prefix;
        return prefix / "bin" / "Quenmark";
    }

    TempDir tmp;
    std::string saved_home;
    std::string saved_data;
};

}

TEST_F(InstallLayout, AnOptFolderOfItsOwnIsTheLaunchersAndIsUpdated)
{
    fs::path prefix = tmp / "opt" / "quenmark";
    auto exe = cmake_install(prefix);

    auto marker = nlohmann::json::parse(read_file(prefix / install::MARKER_PATH));
    EXPECT_EQ(marker["identifier"], install::MARKER_IDENTIFIER);
    std::set<std::string> listed(marker["files"].begin(), marker["files"].end());
    for (std::string path : { "bin/Quenmark", "bin/node", "resources/seed-bundle/bundle.zip",
                              "share/applications/co.tovek.quenmark.desktop.desktop" })
        EXPECT_TRUE(listed.contains(path)) << path;

    auto dir = install::install_dir_for(exe);
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, prefix);
    auto ok = install::install_package(bytes_of(make_tar_gz(launcher_entries("1.0.1"))), *dir);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(installed_version(prefix), "1.0.1");
}

TEST_F(InstallLayout, SharedPrefixesAreNeverTheLaunchers)
{
    struct Case {
        std::string_view what;
        fs::path prefix;
        std::vector<std::string> others;  // someone else's files, there before the install
    };
    Case const cases[] = {
        { "~/.local with other programs", tmp / "home/.local", { "bin/python3", "share/applications/editor.desktop", "lib/x.so" } },
        { "a fresh ~/.local, which holds the launcher's data folder", tmp / "home/.local", {} },
        { "a folder of programs", tmp / "Apps", { "other-app/run" } },
        { "a foreign program beside the launcher", tmp / "beside", { "bin/helper" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(c.prefix);
        for (auto const& other : c.others)
            write_file(c.prefix / other, "someone else's");
        auto exe = cmake_install(c.prefix);
        auto before = tree(c.prefix);

        auto refused = install::install_dir_for(exe);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().ends_with(install::PACKAGE_MANAGED)) << refused.error();
        EXPECT_EQ(tree(c.prefix), before);
        for (auto const& other : c.others)
            EXPECT_EQ(read_file(c.prefix / other), "someone else's");
    }
}
