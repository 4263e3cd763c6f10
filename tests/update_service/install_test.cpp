/*
 * Tests install::install_package and its helpers on fixture launcher folders: which folders
 * install_dir_for takes for the launcher's own, replacing a folder with a package by either swap
 * method, refusals that leave the old install untouched, strict reading of the package marker and
 * of the rename path's journal, and tidying after an interrupted install. The Install fixture lays
 * a 1.0.0 launcher in a temporary folder with unusual permissions, and expect_only checks the
 * installed version and that nothing else sits beside it. The kill tests fork a child that
 * installs and is killed at timed or counted moments, then check that recover and
 * finish_interrupted bring back one whole version.
 */
#include "update_service/install.hpp"
#include "update_service/fixtures.hpp"

#include <chrono>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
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
    // Sorted so the comparison with an expected vector does not depend on directory order.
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
        // tmp is built before SetUp runs, so the install can go inside it.
        prefix = tmp / "Quenmark";
        make_install(prefix, "1.0.0");
        // 0751 is a mode new folders do not get by default, so a replaced folder can be checked
        // for keeping it.
        fs::permissions(prefix, fs::perms(0751));
    }

    // The install holds version and nothing but the install is left beside it.
    void expect_only(std::string const& version)
    {
        EXPECT_EQ(installed_version(prefix), version);
        // Any leftover beside the install folder shows up here as an extra name.
        EXPECT_EQ(names_in(tmp.path()), std::vector<std::string> { "Quenmark" });
    }

    TempDir tmp;
    fs::path prefix;
};

}

// An install folder as `cmake --install` leaves it: the files, and the marker listing them.
fs::path marked_install(fs::path const& prefix, std::vector<std::string> const& files,
                        std::string const& identifier = install::MARKER_IDENTIFIER)
{
    // Writes each listed path as a runnable script and a marker listing exactly those paths, so
    // the folder matches its marker until a case adds to it.
    nlohmann::json listed = nlohmann::json::array();
    for (auto const& f : files) {
        write_file(prefix / f, "#!/bin/sh\n");
        fs::permissions(prefix / f, fs::perms(0755));
        listed.push_back(f);
    }
    // The identifier parameter lets a case write another program's marker.
    write_file(prefix / install::MARKER_PATH, nlohmann::json { { "identifier", identifier }, { "files", listed } }.dump());
    // Every caller lists bin/Quenmark among files, so this path exists when the function returns.
    return prefix / "bin" / "Quenmark";
}

// Four paths a launcher's marker lists; the accepted folders below hold just these.
std::vector<std::string> const LAUNCHER_FILES { "bin/Quenmark", "bin/node", "resources/seed-bundle/bundle.zip",
                                                "share/applications/co.tovek.quenmark.desktop.desktop" };

TEST(InstallDir, IsThePrefixAboveBinOnlyWhenItHoldsNothingButTheLauncher)
{
    TempDir tmp;
    // HOME is moved under tmp, so the cases for ~/.local, the home folder and its parent are built
    // inside the test's folder.
    std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    std::string saved_data = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
    ::setenv("HOME", (tmp / "users/ana").c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");

    // A folder of its own, under an opt-like path or under the home folder, is accepted.
    auto own = install::install_dir_for(marked_install(tmp / "opt/quenmark", LAUNCHER_FILES));
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(*own, tmp / "opt/quenmark");
    auto in_home = install::install_dir_for(marked_install(tmp / "users/ana/Apps/Quenmark", LAUNCHER_FILES));
    ASSERT_TRUE(in_home) << in_home.error();

    struct Case {
        std::string_view what;
        std::function<fs::path()> layout;
    };
    // with(prefix, extra) builds a valid launcher folder and then adds one foreign file. The inner
    // lambda runs later, after with has returned, so it copies prefix and extra; only tmp, which
    // outlives the cases, is captured by reference.
    auto with = [&](std::string const& prefix, std::string const& extra) {
        return [&tmp, prefix, extra] {
            auto exe = marked_install(tmp / prefix, LAUNCHER_FILES);
            write_file(tmp / prefix / extra, "someone else's");
            return exe;
        };
    };
    Case const cases[] = {
        { "no marker", [&] { write_file(tmp / "plain/bin/Quenmark", "x"); return tmp / "plain/bin/Quenmark"; } },
        { "another program's marker", [&] { return marked_install(tmp / "other", LAUNCHER_FILES, "org.example.other"); } },
        { "a marker naming two identifiers", [&] {
              auto exe = marked_install(tmp / "twice", LAUNCHER_FILES);
              // The right identifier comes second, so a reader that kept the last of two
              // duplicates would accept this marker; it must be refused.
              write_file(tmp / "twice" / install::MARKER_PATH,
                         R"({"identifier": "org.example.other", "identifier": "co.tovek.quenmark.desktop", "files": )"
                             + nlohmann::json(LAUNCHER_FILES).dump() + "}");
              return exe;
          } },
        { "a foreign file at the top", with("top", "README.other") },
        { "a foreign program beside the launcher", with("beside", "bin/python3") },
        { "a foreign file deeper down", with("deep", "share/applications/other.desktop") },
        { "the launcher's data folder inside (~/.local)",
          [&] { return marked_install(tmp / "users/ana/.local", LAUNCHER_FILES); } },
        { "the home folder", [&] { return marked_install(tmp / "users/ana", LAUNCHER_FILES); } },
        { "a folder holding the home folder", [&] { return marked_install(tmp / "users", LAUNCHER_FILES); } },
        { "a marker listing a path outside",
          [&] { return marked_install(tmp / "escape", { "bin/Quenmark", "../opt/quenmark/bin/node" }); } },
        { "not in a bin folder", [&] { return tmp / "build/src/Quenmark"; } },
    };
    // Every refusal is PackageManaged with the set text at its end.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto exe = c.layout();
        auto refused = install::install_dir_for(exe);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, update_service::Failure::Kind::PackageManaged);
        EXPECT_TRUE(refused.error().text.ends_with(install::PACKAGE_MANAGED)) << refused.error();
    }
    // System locations and relative paths are refused too.
    for (std::string exe : { "/usr/bin/Quenmark", "/usr/local/bin/Quenmark", "/opt/bin/Quenmark", "/bin/Quenmark",
                             "bin/Quenmark", "Quenmark" })
        EXPECT_FALSE(install::install_dir_for(exe)) << exe;

    ::setenv("HOME", saved_home.c_str(), 1);
    if (!saved_data.empty())
        ::setenv("XDG_DATA_HOME", saved_data.c_str(), 1);
}

TEST_F(Install, ReplacesTheInstallWithThePackage)
{
    // Packages with files at the top and with them under one folder named after the version both
    // install, each by both swap methods, starting from a fresh 1.0.0 install each time.
    for (std::string prefix_in_package : { "", "Quenmark-1.0.1/" }) {
        SCOPED_TRACE(prefix_in_package);
        for (auto method : { install::SwapMethod::Exchange, install::SwapMethod::Renames }) {
            fs::remove_all(prefix);
            make_install(prefix, "1.0.0");
            fs::permissions(prefix, fs::perms(0751));
            // The 1.0.1 package is the fixture tree, so expect_only can check it file by file.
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
    // Index 1 is bin/Quenmark, so erasing it leaves the marker listing a launcher the package
    // lacks.
    without_launcher.erase(without_launcher.begin() + 1);
    auto not_runnable = launcher_entries("1.0.1");
    // The launcher without execute permission counts as no launcher.
    not_runnable[1].mode = 0644;
    auto escaping = launcher_entries("1.0.1");
    // An entry climbing out of the package into the install folder's own launcher.
    escaping.push_back(file("../Quenmark/bin/Quenmark", "owned"));
    // Entries under a/ plus one under b/ give two top folders, so neither is taken as the package
    // folder and no launcher is found.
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
        // Each bad package is tried with both swap methods; after each the old 1.0.0 must be
        // intact and nothing left beside it.
        for (auto method : { install::SwapMethod::Exchange, install::SwapMethod::Renames }) {
            auto r = install::install_package(bytes_of(c.package), prefix, method);
            ASSERT_FALSE(r);
            // An empty expected text, as for the truncated package, checks only that it failed.
            if (!c.error.empty()) {
                EXPECT_EQ(r.error(), c.error);
            }
            expect_only("1.0.0");
        }
    }
}

// A package whose tree the marker does not describe exactly would install a folder that the
// next check no longer takes for the launcher's own, and the launcher would never update again.
TEST_F(Install, APackageWhoseMarkerDoesNotListExactlyItsTreeIsRefused)
{
    // Builds a package from the fixture entries after change has altered them.
    auto entries = [](std::function<void(std::vector<Entry>&)> change) {
        auto e = launcher_entries("1.0.1");
        change(e);
        return make_tar_gz(e);
    };
    // Replaces the last entry, which launcher_entries makes the marker, with a file of the given
    // text.
    auto marker = [&](std::string text) {
        return entries([text](std::vector<Entry>& e) { e.back() = file("resources/install.json", text); });
    };
    // Removes the first entry with that name; the name must be present.
    auto erase = [](std::vector<Entry>& e, std::string const& name) {
        e.erase(std::ranges::find(e, name, &Entry::name));
    };
    // The true list with one path swapped for another.
    auto listing = [](std::string const& drop, std::string const& add) {
        // Starts from the exact marker of the fixture tree, so the swapped path is the only
        // difference; drop must be listed.
        auto json = nlohmann::json::parse(install_marker(launcher_entries("1.0.1")).content);
        auto& files = json["files"];
        files.erase(std::find(files.begin(), files.end(), drop));
        files.push_back(add);
        return json.dump();
    };
    struct Case {
        std::string_view what;
        std::string package;
        std::string error;
    };
    // A refusal names the highest unlisted path: a file under a new share folder is reported as
    // share, while one beside listed files in resources/data is reported by its own path. A folder
    // listed by name does not cover its files, an empty folder cannot be covered by any listed
    // path, and a link is listed by its own path, not by what lies behind it.
    Case const cases[] = {
        { "no marker", entries([](auto& e) { e.pop_back(); }),
          "updater: the package has no install marker (resources/install.json)" },
        { "a marker that is a folder", entries([](auto& e) { e.back() = dir("resources/install.json"); }),
          "updater: the package has no install marker (resources/install.json)" },
        { "a listed file missing", entries([&](auto& e) { erase(e, "resources/data/3.txt"); }),
          "updater: the package lacks resources/data/3.txt, which its install marker lists" },
        { "a file added after the marker", entries([](auto& e) { e.push_back(file("share/extra.desktop", "x")); }),
          "updater: the package holds share, which its install marker does not list" },
        { "a file added beside listed ones", entries([](auto& e) { e.push_back(file("resources/data/16.txt", "x")); }),
          "updater: the package holds resources/data/16.txt, which its install marker does not list" },
        { "an empty folder", entries([](auto& e) { e.push_back(dir("only-1.0.1/empty")); }),
          "updater: the package holds only-1.0.1/empty, which its install marker does not list" },
        { "a link listed by what lies behind it", marker(listing("lib/current", "lib/current/version")),
          "updater: the package lacks lib/current/version, which its install marker lists" },
        { "a folder listed as a file", marker(listing("only-1.0.1/note", "only-1.0.1")),
          "updater: the package holds only-1.0.1/note, which its install marker does not list" },
        { "another program's marker", marker(R"({"identifier": "org.example.other", "files": []})"),
          "updater: the package's install marker does not name this launcher (co.tovek.quenmark.desktop)" },
        { "not JSON", marker(R"({"identifier": "co.tovek.quenmark.desktop", "files": [)"), "" },
        { "a key given twice",
          marker(R"({"identifier": "org.example.other", "identifier": "co.tovek.quenmark.desktop", "files": []})"),
          "updater: the package's install marker (resources/install.json) is malformed: duplicate field `identifier`" },
        { "no file list", marker(R"({"identifier": "co.tovek.quenmark.desktop"})"),
          "updater: the package's install marker (resources/install.json) is malformed: missing field `files`" },
        { "a list, not an object", marker(R"(["co.tovek.quenmark.desktop", []])"),
          "updater: the package's install marker (resources/install.json) is malformed: not a JSON object" },
        { "a path that is not text", marker(R"({"identifier": "co.tovek.quenmark.desktop", "files": [7]})"),
          "updater: the package's install marker (resources/install.json) is malformed: `files` holds a value that is "
          "not a path" },
        { "a path climbing out", marker(listing("bin/node", "../Quenmark/bin/node")),
          "updater: the package's install marker lists ../Quenmark/bin/node, a path outside the package" },
        { "an absolute path", marker(listing("bin/node", "/usr/bin/node")),
          "updater: the package's install marker lists /usr/bin/node, a path outside the package" },
        { "a foreign program, listed", entries([](auto& e) {
              // The marker is dropped and made again after python3 is added, so the list is exact
              // and the refusal comes from the program rule alone.
              e.pop_back();
              e.push_back(file("bin/python3", "#!/bin/sh\n", 0755));
              e.push_back(install_marker(e));
          }),
          "updater: the package's bin folder holds python3, which is not one of the launcher's programs" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto method : { install::SwapMethod::Exchange, install::SwapMethod::Renames }) {
            auto r = install::install_package(bytes_of(c.package), prefix, method);
            ASSERT_FALSE(r);
            // Every marker refusal starts the same way, whatever its cause.
            EXPECT_TRUE(r.error().starts_with("updater: the package")) << r.error();
            if (!c.error.empty()) {
                EXPECT_EQ(r.error(), c.error);
            }
            expect_only("1.0.0");
        }
    }
}

TEST_F(Install, MissingInstallFolderIsRefused)
{
    // The folder is gone before the install starts.
    fs::remove_all(prefix);
    auto r = install::install_package(bytes_of(make_tar_gz(launcher_entries("1.0.1"))), prefix);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the launcher's install folder " + prefix.string() + " is missing");
    // The refusal creates nothing beside the missing folder, not even a staging folder.
    EXPECT_TRUE(names_in(tmp.path()).empty());
}

TEST_F(Install, RenamesLeaveTheOldInstallWhenTheNewOneIsMissing)
{
    // swap_into_place moves an unpacked folder into place; here the folder to move in does not
    // exist.
    auto r = install::swap_into_place(tmp / "does-not-exist", prefix, install::SwapMethod::Renames);
    ASSERT_FALSE(r);
    // The error reports the failed read of the missing folder.
    EXPECT_TRUE(r.error().starts_with("read " + (tmp / "does-not-exist").string() + ": ")) << r.error();
    expect_only("1.0.0");
}

TEST_F(Install, LeftoversOfAnInterruptedInstallAreTidied)
{
    // Interrupted between the two renames: only the old install, moved aside, remains.
    make_install(install::staging_dir(prefix), "1.0.1");
    // Between the two renames prefix does not exist: the old install sits at old_dir and the new
    // one in staging. recover must move the old one back and discard the staged one.
    fs::rename(prefix, install::old_dir(prefix));
    auto ok = install::recover(prefix);
    ASSERT_TRUE(ok) << ok.error();
    expect_only("1.0.0");

    // Interrupted after the swap: the old one still sits in the staging folder.
    make_install(install::staging_dir(prefix), "1.0.0");
    make_install(install::old_dir(prefix), "0.9.0");
    ok = install::recover(prefix);
    ASSERT_TRUE(ok) << ok.error();
    expect_only("1.0.0");

    // A new installation starts by tidying too.
    make_install(install::staging_dir(prefix) / "half", "1.0.1");
    // A half-made staging folder must neither stop nor leak into a new installation.
    ok = install::install_package(bytes_of(make_tar_gz(launcher_entries("1.0.1"))), prefix);
    ASSERT_TRUE(ok) << ok.error();
    expect_only("1.0.1");
}

// The journal of the rename path is read as strictly as every record the launcher reads: a
// journal that does not read is refused, and nothing is moved on its word.
TEST_F(Install, AJournalThatDoesNotReadIsRefused)
{
    // from is an absolute path, JSON-encoded, so only the defect each case names keeps its journal
    // from reading.
    std::string const from = nlohmann::json((tmp / "elsewhere").string()).dump();
    // Eighty levels of nested arrays, which the case expects the reader to refuse as too deep.
    std::string const deep = std::string(80, '[') + std::string(80, ']');
    struct Case {
        std::string_view what;
        std::string text;
    };
    // A readable journal is an object with an absolute from folder and top and bin lists of plain
    // names; each case breaks one of these rules.
    Case const cases[] = {
        { "a key given twice", R"({"from": )" + from + R"(, "from": )" + from + R"(, "top": [], "bin": []})" },
        { "a list given twice", R"({"from": )" + from + R"(, "top": ["x"], "top": [], "bin": []})" },
        { "text after the object", R"({"from": )" + from + R"(, "top": [], "bin": []} {})" },
        { "nesting too deep", R"({"from": )" + from + R"(, "top": [], "bin": [], "more": )" + deep + "}" },
        { "the array form", "[" + from + ", [], []]" },
        { "a missing list", R"({"from": )" + from + R"(, "top": []})" },
        { "a relative folder", R"({"from": "elsewhere", "top": [], "bin": []})" },
        { "a name with a slash", R"({"from": )" + from + R"(, "top": ["a/b"], "bin": []})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // The same journal path is overwritten for each case.
        write_file(install::journal_path(prefix), c.text);
        auto ok = install::recover(prefix);
        ASSERT_FALSE(ok);
        EXPECT_EQ(ok.error(), install::journal_path(prefix).string() + " is not an installation journal");
        EXPECT_EQ(read_file(install::journal_path(prefix)), c.text) << "the journal stays for a later start";
        // The install is left as it was: nothing moved on the journal's word.
        EXPECT_EQ(installed_version(prefix), "1.0.0");
    }
}

// A launcher killed at any moment of an installation leaves a complete launcher: the old one
// or the new one. With the atomic exchange this holds at the install path at every moment; the
// rename fallback needs the next run's tidying for the moment between its two renames.
TEST_F(Install, KilledAtAnyMomentLeavesOneCompleteLauncher)
{
    // One full install is timed first; the kill delays below are fractions of it.
    std::string package = make_tar_gz(launcher_entries("1.0.1"));
    auto full = std::chrono::steady_clock::now();
    ASSERT_TRUE(install::install_package(bytes_of(package), prefix));
    auto duration = std::chrono::steady_clock::now() - full;

    constexpr int ROUNDS = 16;
    for (auto method : { install::SwapMethod::Exchange, install::SwapMethod::Renames }) {
        // Rounds 0 to 16 inclusive kill at 0, 1/16 and so on up to the whole measured time.
        // Example: if a full install took 80 ms, round 4 kills the child after 20 ms.
        for (int round = 0; round <= ROUNDS; ++round) {
            SCOPED_TRACE(round);
            fs::remove_all(prefix);
            make_install(prefix, "1.0.0");
            // The child installs in a copy of this process; the parent only sleeps and kills.
            pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // _exit ends the child without running exit handlers or flushing stdio buffers
                // copied from the parent.
                auto r = install::install_package(bytes_of(package), prefix, method);
                ::_exit(r ? 0 : 1);
            }
            std::this_thread::sleep_for(duration * round / ROUNDS);
            ::kill(child, SIGKILL);
            // A child that finished before the kill is reaped just the same.
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);

            // Only the exchange promises a whole launcher at the path before any tidying.
            if (method == install::SwapMethod::Exchange) {
                auto version = installed_version(prefix);
                ASSERT_TRUE(version == "1.0.0" || version == "1.0.1") << "incomplete launcher after the kill";
            }
            // After recover either method must leave one whole version and nothing beside it.
            ASSERT_TRUE(install::recover(prefix));
            auto version = installed_version(prefix);
            ASSERT_TRUE(version == "1.0.0" || version == "1.0.1") << "incomplete launcher after tidying";
            EXPECT_EQ(names_in(tmp.path()), std::vector<std::string> { "Quenmark" });
        }
    }
}

// Where the exchange is unsupported, a SIGKILL before any single step of the installation leaves
// a launcher that starts, and what the next start does first (finish_interrupted, then the
// tidying of the next check) leaves it wholly old or wholly new; once the new install has begun
// to move in, it is wholly new.
TEST_F(Install, RenamePathKilledBeforeEachStepLeavesALauncherThatStarts)
{
    std::string package = make_tar_gz(launcher_entries("1.0.1"));
    bool completed = false;
    std::set<std::string> outcomes;
    // kill_at grows until a child lives through every step, so each step boundary gets one kill.
    for (int kill_at = 0; !completed; ++kill_at) {
        SCOPED_TRACE(kill_at);
        // A ceiling on the step count, so a loop that never completes fails instead of hanging.
        ASSERT_LT(kill_at, 500) << "the installation never completed";
        fs::remove_all(prefix);
        make_install(prefix, "1.0.0");
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int steps = 0;
            // The test hooks are set in the child only; the parent's process keeps its own state.
            install::testing::set_exchange_unsupported(true);
            // The hook counts steps and kills the child just before step kill_at, so kill_at 0
            // dies before the first step.
            install::testing::set_before_step([&] {
                if (steps++ == kill_at)
                    ::raise(SIGKILL);
            });
            auto r = install::install_package(bytes_of(package), prefix);
            ::_exit(r ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A normal exit means the count never reached kill_at: the installation ran to its end,
        // and the loop stops after this round's checks.
        if (WIFEXITED(status)) {
            ASSERT_EQ(WEXITSTATUS(status), 0);
            completed = true;
        } else {
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        }

        struct stat st {};
        // Whatever step the kill came before, the path must hold a regular, owner-executable
        // launcher; stat follows links.
        ASSERT_EQ(::stat((prefix / "bin/Quenmark").c_str(), &st), 0) << "no launcher to start";
        EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR));
        // Noted before finish_interrupted runs.
        bool journal = fs::exists(install::journal_path(prefix));

        auto finished = install::finish_interrupted(prefix / "bin/Quenmark");
        ASSERT_TRUE(finished) << finished.error();
        // finish_interrupted answers whether there was a begun installation to finish, which must
        // match whether the journal was there.
        EXPECT_EQ(*finished, journal);
        ASSERT_TRUE(install::recover(prefix));
        auto version = installed_version(prefix);
        ASSERT_TRUE(version == "1.0.0" || version == "1.0.1") << "a mix of two launchers";
        // With a journal present the new install had begun to move in, so it must end wholly new.
        if (journal) {
            EXPECT_EQ(version, "1.0.1") << "a begun installation is finished";
        }
        outcomes.insert(*version);
        EXPECT_EQ(names_in(tmp.path()), std::vector<std::string> { "Quenmark" });
    }
    // Early kills leave 1.0.0 and later ones 1.0.1; both must have been seen.
    EXPECT_EQ(outcomes, (std::set<std::string> { "1.0.0", "1.0.1" }));
}

// The service's own path: an exchange that the file system refuses falls back to the renames.
TEST_F(Install, UnsupportedExchangeFallsBackToTheRenames)
{
    // The hooks are global to the install code, so they are reset before the assertions: a failed
    // ASSERT would return early and leave them set for later tests.
    install::testing::set_exchange_unsupported(true);
    int steps = 0;
    install::testing::set_before_step([&] { ++steps; });
    auto ok = install::install_package(bytes_of(make_tar_gz(launcher_entries("1.0.1"))), prefix);
    install::testing::set_exchange_unsupported(false);
    install::testing::set_before_step(nullptr);
    ASSERT_TRUE(ok) << ok.error();
    expect_only("1.0.1");
    // More than eight steps means the parts were moved one by one rather than in one exchange.
    EXPECT_GT(steps, 8) << "the parts moved one by one";
}
