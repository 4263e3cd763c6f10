/*
 * Tests make_dirs, exchange_paths and read_file inside a scratch folder under the system temp
 * directory, which the fixture names by process id and empties before and after each test.
 * make_dirs is tried on new paths, existing folders, a folder link, a very deep path and paths
 * blocked by a file, and on the mode each new level gets. exchange_paths is checked for swapping
 * two folders' contents, and for leaving them as they were when one side is missing.
 */
#include "support/folders.hpp"
#include "support/state_file.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class Folders : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id in the name keeps concurrent runs apart; remove_all first clears anything
        // left under that name before the folder is made afresh.
        m_root = fs::temp_directory_path() / ("quenmark-folders-" + std::to_string(::getpid()));
        fs::remove_all(m_root);
        fs::create_directories(m_root);
    }
    void TearDown() override { fs::remove_all(m_root); }

    fs::path const& root() const { return m_root; }

    void put_file(fs::path const& path, std::string const& text)
    {
        std::ofstream(path) << text;
    }

private:
    fs::path m_root;
};

// What is already there decides: missing parents are made, an existing folder (or a link to
// one) is fine, anything else in the way is the system's error.
TEST_F(Folders, MakeDirsTakesWhatIsThere)
{
    put_file(root() / "file", "x");
    fs::create_directories(root() / "real");
    fs::create_directory_symlink(root() / "real", root() / "link");
    // "deep" plus 300 "/d" levels is a 604-character path, so one make_dirs call must create 301
    // nested folders.
    std::string deep = "deep";
    for (int i = 0; i < 300; ++i)
        deep += "/d";

    struct Case {
        std::string path;
        std::string error;  // empty: made
    };
    for (auto const& c : {
             Case { "a/b/c", "" },
             Case { "t/u/", "" },
             Case { "real", "" },
             Case { "link", "" },
             Case { "link/inner", "" },
             Case { deep, "" },
             Case { "file", "File exists" },
             Case { "file/below", "Not a directory" },
         }) {
        auto made = support::make_dirs(root() / c.path);
        if (c.error.empty()) {
            EXPECT_TRUE(made) << c.path << ": " << made.error();
            EXPECT_TRUE(fs::is_directory(root() / c.path)) << c.path;
        } else {
            ASSERT_FALSE(made) << c.path;
            EXPECT_EQ(made.error(), c.error) << c.path;
        }
    }
    // An empty path counts as success with nothing to make.
    EXPECT_TRUE(support::make_dirs(""));
    // The link/inner case must have made its folder inside the link's target.
    EXPECT_TRUE(fs::is_directory(root() / "real" / "inner"));
}

// Every folder made, parents included, gets the mode asked for (less the umask).
TEST_F(Folders, MakeDirsGivesEveryNewFolderTheMode)
{
    // Umask 022 clears no bit of 0750, so every level should read exactly 0750; the old umask is
    // restored before any assertion can return early.
    mode_t old = ::umask(022);
    auto made = support::make_dirs(root() / "p" / "q" / "r", 0750);
    ::umask(old);
    ASSERT_TRUE(made) << made.error();
    for (auto const* name : { "p", "p/q", "p/q/r" }) {
        struct stat st {};
        ASSERT_EQ(::stat((root() / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0750u) << name;
    }
}

// The two names trade their whole contents in one step; a failed exchange changes nothing.
TEST_F(Folders, ExchangeSwapsTwoFoldersOrNothing)
{
    fs::create_directories(root() / "old");
    fs::create_directories(root() / "new");
    put_file(root() / "old" / "version", "1");
    put_file(root() / "new" / "version", "2");

    auto swapped = support::exchange_paths(root() / "new", root() / "old");
    ASSERT_TRUE(swapped) << swapped.error();
    // Unsupported is a successful result, so the skip comes only after the call returned without
    // error.
    if (*swapped == support::Exchanged::Unsupported)
        GTEST_SKIP() << "this file system has no one-step exchange";
    EXPECT_EQ(support::read_file(root() / "old" / "version").value_or("?"), "2");
    EXPECT_EQ(support::read_file(root() / "new" / "version").value_or("?"), "1");

    // Because the source is missing, the call fails; the checks after it confirm that "old" still
    // holds "2" and that no "gone" was created.
    auto missing = support::exchange_paths(root() / "gone", root() / "old");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    EXPECT_EQ(support::read_file(root() / "old" / "version").value_or("?"), "2");
    EXPECT_FALSE(fs::exists(root() / "gone"));
}

}
