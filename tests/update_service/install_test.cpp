#include "update_service/install.hpp"
#include "update_service/fixtures.hpp"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace install = update_service::install;
using namespace update_fixtures;

namespace {

// Names in a folder, sorted.
std::vector<std::string> names_in(fs::path const& dir)
{
    std::vector<std::string> out;
    for (auto const& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class Install : public ::testing::Test {
protected:
    void SetUp() override
    {
        prefix = tmp / "Quenmark";
        make_install(prefix, "1.0.0");
        fs::permissions(prefix, fs::perms(0751));
    }

    // The install holds version and nothing but the install is left beside it.
    void expect_only(std::string const& version)
    {
        EXPECT_EQ(installed_version(prefix), version);
        EXPECT_EQ(names_in(tmp.path()), std::vector<std::string> { "Quenmark" });
    }

    TempDir tmp;
    fs::path prefix;
};

}

TEST(InstallDir, IsThePrefixAboveBinWhenItIsTheLaunchersOwn)
{
    TempDir tmp;
    auto layout = [&](std::string const& prefix, std::vector<std::string> const& programs) {
        for (auto const& p : programs)
            write_file(tmp / prefix / "bin" / p, "#!/bin/sh\n");
        return tmp / prefix / "bin" / "Quenmark";
    };
    auto own = install::install_dir_for(layout("Apps/Quenmark", { "Quenmark", "node" }));
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(*own, tmp / "Apps/Quenmark");
    auto alone = install::install_dir_for(layout("opt/quenmark", { "Quenmark" }));
    ASSERT_TRUE(alone) << alone.error();
    EXPECT_EQ(*alone, tmp / "opt/quenmark");

    auto shared = install::install_dir_for(layout("local", { "Quenmark", "node", "python3" }));
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error(), "the launcher at " + (tmp / "local/bin/Quenmark").string() + " is installed in the shared folder "
                                  + (tmp / "local").string());

    // The home folder and those holding it, even with only the launcher in their bin folder.
    std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", (tmp / "users/ana").c_str(), 1);
    EXPECT_FALSE(install::install_dir_for(layout("users/ana", { "Quenmark" })));
    EXPECT_FALSE(install::install_dir_for(layout("users", { "Quenmark" })));
    EXPECT_TRUE(install::install_dir_for(layout("users/ana/Apps/Quenmark", { "Quenmark" })));
    ::setenv("HOME", saved_home.c_str(), 1);

    // Folders that are never the launcher's own, whatever their bin folder holds.
    char const* home = std::getenv("HOME");
    std::vector<std::string> refused { "/usr/bin/Quenmark", "/opt/bin/Quenmark", "/bin/Quenmark",
                                       (tmp / "build/src/Quenmark").string(), "bin/Quenmark", "Quenmark" };
    if (home && *home == '/' && fs::path(home).has_parent_path()) {
        refused.push_back((fs::path(home) / "bin/Quenmark").string());
        refused.push_back((fs::path(home).parent_path() / "bin/Quenmark").string());
    }
    for (auto const& exe : refused)
        EXPECT_FALSE(install::install_dir_for(exe)) << exe;
}

TEST_F(Install, ReplacesTheInstallWithThePackage)
{
    for (std::string prefix_in_package : { "", "Quenmark-1.0.1/" }) {
        SCOPED_TRACE(prefix_in_package);
        for (auto method : { install::SwapMethod::Exchange, install::SwapMethod::Renames }) {
            fs::remove_all(prefix);
            make_install(prefix, "1.0.0");
            fs::permissions(prefix, fs::perms(0751));
            std::string package = make_tar_gz(launcher_entries("1.0.1", prefix_in_package));
            auto ok = install::install_package(bytes_of(package), prefix, method);
            ASSERT_TRUE(ok) << ok.error();
            expect_only("1.0.1");
            EXPECT_EQ(fs::status(prefix).permissions(), fs::perms(0751)) << "the folder keeps its permissions";
        }
    }
}

TEST_F(Install, AFailureLeavesTheOldInstallAlone)
{
    struct Case {
        std::string_view what;
        std::string package;
        std::string error;
    };
    auto without_launcher = launcher_entries("1.0.1");
    without_launcher.erase(without_launcher.begin() + 1);
    auto not_runnable = launcher_entries("1.0.1");
    not_runnable[1].mode = 0644;
    auto escaping = launcher_entries("1.0.1");
    escaping.push_back(file("../Quenmark/bin/Quenmark", "owned"));
    auto two_folders = launcher_entries("1.0.1", "a/");
    two_folders.push_back(file("b/readme", "x"));
    Case const cases[] = {
        { "not a package", "garbage", "the update package is not gzip-compressed" },
        { "truncated", [] { auto p = make_tar_gz(launcher_entries("1.0.1")); return p.substr(0, p.size() / 2); }(), "" },
        { "no launcher", make_tar_gz(without_launcher), "the update package holds no launcher (bin/Quenmark)" },
        { "not runnable", make_tar_gz(not_runnable), "the update package holds no launcher (bin/Quenmark)" },
        { "escaping", make_tar_gz(escaping), "update package entry `../Quenmark/bin/Quenmark` leaves the package folder" },
        { "two folders", make_tar_gz(two_folders), "the update package holds no launcher (bin/Quenmark)" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto method : { install::SwapMethod::Exchange, install::SwapMethod::Renames }) {
            auto r = install::install_package(bytes_of(c.package), prefix, method);
            ASSERT_FALSE(r);
            if (!c.error.empty()) {
                EXPECT_EQ(r.error(), c.error);
            }
            expect_only("1.0.0");
        }
    }
}

TEST_F(Install, MissingInstallFolderIsRefused)
{
    fs::remove_all(prefix);
    auto r = install::install_package(bytes_of(make_tar_gz(launcher_entries("1.0.1"))), prefix);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the launcher's install folder " + prefix.string() + " is missing");
    EXPECT_TRUE(names_in(tmp.path()).empty());
}

TEST_F(Install, RenamesRollBackWhenTheNewOneCannotMoveIn)
{
    auto r = install::swap_into_place(tmp / "does-not-exist", prefix, install::SwapMethod::Renames);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("move " + (tmp / "does-not-exist").string() + " to " + prefix.string() + ": "))
        << r.error();
    expect_only("1.0.0");
}

TEST_F(Install, LeftoversOfAnInterruptedInstallAreTidied)
{
    // Interrupted between the two renames: only the old install, moved aside, remains.
    make_install(install::staging_dir(prefix), "1.0.1");
    fs::rename(prefix, install::old_dir(prefix));
    auto ok = install::clean_leftovers(prefix);
    ASSERT_TRUE(ok) << ok.error();
    expect_only("1.0.0");

    // Interrupted after the swap: the old one still sits in the staging folder.
    make_install(install::staging_dir(prefix), "1.0.0");
    make_install(install::old_dir(prefix), "0.9.0");
    ok = install::clean_leftovers(prefix);
    ASSERT_TRUE(ok) << ok.error();
    expect_only("1.0.0");

    // A new installation starts by tidying too.
    make_install(install::staging_dir(prefix) / "half", "1.0.1");
    ok = install::install_package(bytes_of(make_tar_gz(launcher_entries("1.0.1"))), prefix);
    ASSERT_TRUE(ok) << ok.error();
    expect_only("1.0.1");
}

// A launcher killed at any moment of an installation leaves a complete launcher: the old one
// or the new one. With the atomic exchange this holds at the install path at every moment; the
// rename fallback needs the next run's tidying for the moment between its two renames.
TEST_F(Install, KilledAtAnyMomentLeavesOneCompleteLauncher)
{
    std::string package = make_tar_gz(launcher_entries("1.0.1"));
    auto full = std::chrono::steady_clock::now();
    ASSERT_TRUE(install::install_package(bytes_of(package), prefix));
    auto duration = std::chrono::steady_clock::now() - full;

    constexpr int ROUNDS = 16;
    for (auto method : { install::SwapMethod::Exchange, install::SwapMethod::Renames }) {
        for (int round = 0; round <= ROUNDS; ++round) {
            SCOPED_TRACE(round);
            fs::remove_all(prefix);
            make_install(prefix, "1.0.0");
            pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                auto r = install::install_package(bytes_of(package), prefix, method);
                ::_exit(r ? 0 : 1);
            }
            std::this_thread::sleep_for(duration * round / ROUNDS);
            ::kill(child, SIGKILL);
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);

            if (method == install::SwapMethod::Exchange) {
                auto version = installed_version(prefix);
                ASSERT_TRUE(version == "1.0.0" || version == "1.0.1") << "incomplete launcher after the kill";
            }
            ASSERT_TRUE(install::clean_leftovers(prefix));
            auto version = installed_version(prefix);
            ASSERT_TRUE(version == "1.0.0" || version == "1.0.1") << "incomplete launcher after tidying";
            EXPECT_EQ(names_in(tmp.path()), std::vector<std::string> { "Quenmark" });
        }
    }
}
