// The install folders that `cmake --install` really makes: the launcher's own folder is the one
// an update may replace; a prefix shared with anything else never is.
#include "common/dist_server.hpp"
#include "update_service/fixtures.hpp"
#include "update_service/install.hpp"
#include "update_service/service.hpp"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>

namespace install = update_service::install;
namespace us = update_service;
using namespace update_fixtures;

namespace {

// Every path under dir, relative to it.
std::set<std::string> tree(fs::path const& dir)
{
    // Walks the whole tree without following symlinked folders, so a link counts as one path;
    // folders are included, and a missing dir throws.
    std::set<std::string> out;
    for (auto const& e : fs::recursive_directory_iterator(dir))
        out.insert(e.path().lexically_relative(dir).string());
    return out;
}

// HOME is pointed into the temporary folder and XDG_DATA_HOME removed for each test, so
// install_dir_for's checks involving ~/.local, which holds the launcher's data folder, see the
// test's home and not the user's.
class InstallLayout : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The earlier values are kept as strings; an unset HOME comes back as an empty one.
        saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
        saved_data = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
        ::setenv("HOME", (tmp / "home").c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        fs::create_directories(tmp / "home");
    }
    void TearDown() override
    {
        ::setenv("HOME", saved_home.c_str(), 1);
        // XDG_DATA_HOME is put back only when it had a non-empty value; otherwise it stays unset
        // as SetUp left it.
        if (!saved_data.empty())
            ::setenv("XDG_DATA_HOME", saved_data.c_str(), 1);
    }

    // `cmake --install` of this build into prefix; answers the launcher's path there.
    fs::path cmake_install(fs::path const& prefix)
    {
        // The cmake command and build folder come from compile-time macros. EXPECT rather than
        // ASSERT lets the caller go on, and the launcher path is returned whether or not the
        // install worked.
        int status = run({ QUENMARK_CMAKE_COMMAND, "--install", QUENMARK_BINARY_DIR, "--prefix", prefix.string() });
        EXPECT_EQ(status, 0) << "cmake --install into " << prefix;
        return prefix / "bin" / "Quenmark";
    }

    // A packager's `cmake --install` output, with small stand-ins for the two programs: their
    // 140 MB would only slow the packing down.
    fs::path staged(fs::path const& stage)
    {
        cmake_install(stage);
        // Each program named by install::INSTALL_PROGRAMS becomes a tiny script that prints its
        // name; the installed file is removed first, so the script is a new file.
        for (std::string_view name : install::INSTALL_PROGRAMS) {
            std::string program(name);
            fs::remove(stage / "bin" / program);
            write_file(stage / "bin" / program, "#!/bin/sh\necho " + program + "\n");
            // 0755 keeps them runnable, as the launcher's programs must be.
            fs::permissions(stage / "bin" / program, fs::perms(0755));
        }
        return stage;
    }

    // Runs tools/make-update-package; answers its exit status and puts what it printed in out.
    int make_package(fs::path const& dir, fs::path const& package, std::string& out)
    {
        // Output and errors both go to this file, overwritten on each call.
        fs::path printed = tmp / "make-update-package.out";
        int status = run({ QUENMARK_SOURCE_DIR "/tools/make-update-package", dir.string(), package.string() }, printed);
        out = read_file(printed);
        return status;
    }

    // Members are built before SetUp runs and destroyed after TearDown, so tmp exists for both.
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
    // Each JSON string in files becomes one set element.
    std::set<std::string> listed(marker["files"].begin(), marker["files"].end());
    for (std::string path : { "bin/Quenmark", "bin/node", "resources/seed-bundle/bundle.zip",
                              "share/applications/co.tovek.quenmark.desktop.desktop" })
        EXPECT_TRUE(listed.contains(path)) << path;

    // install_dir_for takes the launcher's path and answers the folder an update may replace.
    auto dir = install::install_dir_for(exe);
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, prefix);
    // The fixture package replaces the whole cmake-installed tree.
    auto ok = install::install_package(bytes_of(make_tar_gz(launcher_entries("1.0.1"))), *dir);
    ASSERT_TRUE(ok) << ok.error();
    // installed_version insists on exactly the fixture's top-level names, so anything left from
    // cmake --install, such as share, would fail it: the package replaced the folder rather than
    // merging into it.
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
    // The first two cases share one prefix, which the loop clears before each.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what an earlier case left, then lays down the foreign files before the install.
        fs::remove_all(c.prefix);
        for (auto const& other : c.others)
            write_file(c.prefix / other, "someone else's");
        auto exe = cmake_install(c.prefix);
        // A snapshot to show the refusal neither adds, removes nor changes any path.
        auto before = tree(c.prefix);

        auto refused = install::install_dir_for(exe);
        ASSERT_FALSE(refused);
        // Refusals are reported as PackageManaged, with text ending in install::PACKAGE_MANAGED.
        EXPECT_EQ(refused.error().kind, update_service::Failure::Kind::PackageManaged);
        EXPECT_TRUE(refused.error().text.ends_with(install::PACKAGE_MANAGED)) << refused.error();
        EXPECT_EQ(tree(c.prefix), before);
        for (auto const& other : c.others)
            EXPECT_EQ(read_file(c.prefix / other), "someone else's");
    }
}

// The packager's path: `cmake --install`, tools/make-update-package, minisign, the feed. The
// updater takes the package, and the folder it installs is still the launcher's own, so the
// next check updates it again; the desktop entry and icon stay.
TEST_F(InstallLayout, APackageMadeByTheToolKeepsTheFolderTheLaunchersOwn)
{
    fs::path prefix = tmp / "opt" / "quenmark";
    cmake_install(prefix);
    // The package comes from a separate staged folder, not from the prefix that will be updated.
    fs::path stage = staged(tmp / "stage");
    // Finding 9.9.9 in the prefix after the update shows that the staged tree is the one in place.
    write_file(stage / "resources/seed-bundle/version", "9.9.9\n");  // shows which install is in place

    fs::path package = tmp / "Quenmark-1.0.1.tar.gz";
    std::string printed;
    // The tool's printed text is shown when it fails.
    ASSERT_EQ(make_package(stage, package, printed), 0) << printed;
    // On success the tool prints the next steps, which name minisign -S and the feed's
    // /updater/latest.json.
    EXPECT_NE(printed.find("minisign -S"), std::string::npos) << printed;
    EXPECT_NE(printed.find("/updater/latest.json"), std::string::npos) << printed;

    // A fresh key pair; the updater below is given its public key, so the package's signature must
    // verify against it.
    KeyPair keys = make_key_pair(tmp.path(), "release");
    // The trusted comment is tab-separated fields naming the file and version; the feed carries
    // the whole .minisig text in base64.
    std::string signature = base64(sign(keys, package, "timestamp:1\tfile:Quenmark-1.0.1.tar.gz\tversion:1.0.1"));
    // Serves the files put under tmp/dist at URLs made by server.url.
    test_common::DistServer server(tmp / "dist");
    server.put_file("packages/Quenmark-1.0.1.tar.gz", read_file(package));
    server.put_file("updater/latest.json",
                    nlohmann::json { { "version", "1.0.1" },
                                     { "url", server.url("/packages/Quenmark-1.0.1.tar.gz") },
                                     { "signature", signature } }
                        .dump());

    auto own = install::install_dir_for(prefix / "bin" / "Quenmark");
    ASSERT_TRUE(own) << own.error();
    // Configured with the feed endpoint and the public key, and told the running version is 1.0.0,
    // so the feed's 1.0.1 is an offer.
    auto b = us::builder({ { "endpoints", { server.url("/updater/latest.json") } }, { "pubkey", keys.pub_base64 } },
                         "1.0.0");
    // The install folder is the one install_dir_for accepted above.
    b.install_dir = *own;
    auto updater = us::build(b);
    ASSERT_TRUE(updater) << updater.error();
    auto offer = us::check(*updater);
    // check's answer wraps an optional: the outer test is for an error, the inner for whether an
    // offer was made.
    ASSERT_TRUE(offer && *offer) << (offer ? "no offer" : offer.error());
    auto installed = us::download_and_install(*updater, **offer, nullptr, nullptr);
    ASSERT_TRUE(installed) << installed.error();

    EXPECT_EQ(read_file(prefix / "resources/seed-bundle/version"), "9.9.9\n");
    // The prefix now matches the staged tree path for path, with nothing of the earlier install
    // left.
    EXPECT_EQ(tree(prefix), tree(stage));
    for (std::string path : { "share/applications/co.tovek.quenmark.desktop.desktop",
                              "share/icons/hicolor/256x256/apps/co.tovek.quenmark.desktop.png" })
        EXPECT_TRUE(fs::is_regular_file(prefix / path)) << path;
    // The installed folder still passes install_dir_for, so the next check can update it again.
    auto next = install::install_dir_for(prefix / "bin" / "Quenmark");
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(*next, prefix);
}

// The tool refuses a folder that the updater would refuse as a package, and writes nothing.
TEST_F(InstallLayout, TheToolRefusesAFolderItsMarkerDoesNotDescribe)
{
    // Staged once; each case works on a hard-linked copy of it.
    fs::path stage = staged(tmp / "stage");
    std::string const icon = "share/icons/hicolor/256x256/apps/co.tovek.quenmark.desktop.png";
    // marker(text) makes a change that replaces the marker. It removes the file before writing
    // because the copy is hard-linked: writing in place would also change the staged original that
    // later cases copy.
    auto marker = [](std::string text) {
        return [text](fs::path const& dir) {
            fs::remove(dir / install::MARKER_PATH);
            write_file(dir / install::MARKER_PATH, text);
        };
    };
    struct Case {
        std::string_view what;
        std::function<void(fs::path const&)> change;
        std::string said;
    };
    Case const cases[] = {
        { "no marker", [](fs::path const& dir) { fs::remove(dir / install::MARKER_PATH); },
          "has no install marker (resources/install.json); lay the folder out with cmake --install" },
        { "a file added after the install",
          [](fs::path const& dir) { write_file(dir / "share/applications/other.desktop", "x"); },
          "holds share/applications/other.desktop, which its install marker does not list" },
        { "a listed file removed", [&](fs::path const& dir) { fs::remove(dir / icon); },
          "lacks " + icon + ", which its install marker lists" },
        { "a listed foreign program", [](fs::path const& dir) {
              write_file(dir / "bin/python3", "#!/bin/sh\n");
              // Removing before writing keeps the staged marker intact; the new marker lists
              // python3, and share and the seed bundle go, so nothing listed is missing and only
              // the program rule can refuse.
              fs::remove(dir / install::MARKER_PATH);
              write_file(dir / install::MARKER_PATH,
                         R"({"identifier": "co.tovek.quenmark.desktop", "files": ["bin/Quenmark", "bin/node", "bin/python3"]})");
              fs::remove_all(dir / "share");
              fs::remove_all(dir / "resources/seed-bundle");
          },
          "holds python3, which is not one of the launcher's programs" },
        { "another program's marker", marker(R"({"identifier": "org.example.other", "files": []})"),
          "does not name this launcher (co.tovek.quenmark.desktop)" },
        { "a key given twice",
          marker(R"({"identifier": "co.tovek.quenmark.desktop", "files": [], "files": []})"),
          "is malformed: duplicate field `files`" },
        { "a path outside", marker(R"({"identifier": "co.tovek.quenmark.desktop", "files": ["../opt/x"]})"),
          "lists ../opt/x, a path outside" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path dir = tmp / "case";
        fs::remove_all(dir);
        // create_hard_links makes the copy cheap; changes must replace files rather than write
        // into them, or the stage changes too.
        fs::copy(stage, dir, fs::copy_options::recursive | fs::copy_options::create_hard_links);
        c.change(dir);
        fs::path out = tmp / "out";
        fs::remove_all(out);
        fs::create_directories(out);
        std::string printed;
        // Exit status 1 is the tool's refusal.
        EXPECT_EQ(make_package(dir, out / "q.tar.gz", printed), 1);
        EXPECT_TRUE(printed.starts_with("make-update-package: ")) << printed;
        EXPECT_NE(printed.find(c.said), std::string::npos) << printed;
        // Nothing is left in the output folder, not even a partial package.
        EXPECT_TRUE(fs::is_empty(out)) << "a refused folder gives no package";
    }
}
