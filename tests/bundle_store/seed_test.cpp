/*
 * Tests finding, checking and installing the seed bundle: a "version" file and a "bundle.zip"
 * placed under a resources folder. `find_seed_dir` picks the folder, `seed_version` trims and
 * checks the version text, and `seed_is_newer` weighs it against the running version and a usable
 * pending pointer. `install_seed` reports progress, unpacks into the bundles folder as
 * "v<version>" and points the active or pending pointer there. It gives an error, none when there
 * is no seed, or the bundle.
 */
#include "fixture.hpp"

#include <fcntl.h>
#include <sys/resource.h>

using test_zip::file;
using test_zip::make_zip;

namespace {

// The helper zips hold one server.js that carries a marker, so a test can tell which archive was
// unpacked.
class SeedTest : public StoreTest {
protected:
    fs::path resources() const { return root / "Resources"; }

    void put_seed(fs::path const& dir, std::string const& version_text, std::vector<std::uint8_t> const& zip)
    {
        put_file(dir / "version", version_text);
        put_file(dir / "bundle.zip", std::string_view(reinterpret_cast<char const*>(zip.data()), zip.size()));
    }

    static std::vector<std::uint8_t> bundle(std::string const& marker)
    {
        return make_zip({ file("server.js", "// " + marker + "\n") });
    }
};

TEST_F(SeedTest, FindsTheFirstCompleteCandidate)
{
    fs::path nested = resources() / "resources" / "seed-bundle";
    fs::path direct = resources() / "seed-bundle";
    // No candidate folder at all gives none.
    EXPECT_EQ(bm::find_seed_dir(resources()), std::nullopt);

    put_seed(direct, "1.0.0", bundle("direct"));
    EXPECT_EQ(bm::find_seed_dir(resources()), direct);

    put_file(nested / "version", "2.0.0");  // incomplete: skipped
    EXPECT_EQ(bm::find_seed_dir(resources()), direct);
    // A candidate counts only when "version" and "bundle.zip" are both regular files.
    fs::create_directories(nested / "bundle.zip");  // a folder, not a file: still skipped
    EXPECT_EQ(bm::find_seed_dir(resources()), direct);
    fs::remove(nested / "bundle.zip");

    put_seed(nested, "2.0.0", bundle("nested"));
    // When both are complete, the nested folder wins over the direct one.
    EXPECT_EQ(bm::find_seed_dir(resources()), nested);
    EXPECT_EQ(bm::seed_version(resources()), "2.0.0");

    fs::remove(nested / "version");
    fs::remove(direct / "bundle.zip");
    // Parts are never combined across folders: the nested version with the direct archive still
    // gives none.
    EXPECT_EQ(bm::find_seed_dir(resources()), std::nullopt);
    EXPECT_EQ(bm::find_seed_dir(root / "missing"), std::nullopt);
}

TEST_F(SeedTest, VersionFileIsTrimmedAndValidated)
{
    struct Case {
        std::string text;
        std::optional<std::string> version;
    };
    // Trimming covers Unicode white space, but not a byte order mark. Inner white space, an empty
    // result and invalid UTF-8 are refused. The same folder is overwritten in each case.
    Case const cases[] = {
        { "1.4.0", "1.4.0" },
        { "  1.4.0  \n", "1.4.0" },
        { "\t\r\n1.4.0\r\n", "1.4.0" },
        { "\xC2\xA0" "1.4.0\xE3\x80\x80", "1.4.0" },  // no-break space and ideographic space
        { "1.4.0 beta", std::nullopt },
        { "", std::nullopt },
        { " \n", std::nullopt },
        { "1.4.0\xFF", std::nullopt },  // not UTF-8
        { "\xEF\xBB\xBF" "1.4.0", std::nullopt },  // a byte order mark is not white space
        { std::string(65, '9'), std::nullopt },
    };
    for (auto const& c : cases) {
        put_seed(resources() / "seed-bundle", c.text, bundle("x"));
        EXPECT_EQ(bm::seed_version(resources()), c.version) << c.text;
    }
}

TEST_F(SeedTest, SeedIsNewerThanTheHigherOfRunningAndPending)
{
    struct Case {
        char const* running;
        char const* seed;
        std::optional<std::string> pending;
        bool newer;
    };
    // The seed must be above the higher of the running and pending versions, so a tie with either
    // is not newer. Parts compare as numbers, so 1.10.0 is above 1.9.0.
    Case const cases[] = {
        { "1.2.0", "1.3.0", "1.4.0", false },
        { "1.2.0", "1.3.0", "1.1.0", true },
        { "1.2.0", "1.3.0", std::nullopt, true },
        { "1.3.0", "1.3.0", std::nullopt, false },
        { "1.2.0", "1.3.0", "1.3.0", false },
        { "1.2.0", "1.3.0", "1.2.5", true },
        { "1.10.0", "1.9.0", std::nullopt, false },
    };
    for (auto const& c : cases) {
        bm::clear_pending(bm::BundleLock {});
        if (c.pending) {
            fs::path dir = make_bundle_dir(*c.pending);
            ASSERT_TRUE(bm::write_pending(bm::BundleLock {}, *c.pending, dir));
        }
        EXPECT_EQ(bm::seed_is_newer(c.running, c.seed), c.newer)
            << c.running << " " << c.seed << " " << c.pending.value_or("-");
    }
    // A pending pointer whose folder is gone does not count.
    fs::path gone = bundles() / "v9.0.0";
    // `gone` is never created, so the pending pointer fails its folder check and the seed is
    // weighed against the running version alone.
    ASSERT_TRUE(bm::write_pending(bm::BundleLock {}, "9.0.0", gone));
    EXPECT_TRUE(bm::seed_is_newer("1.2.0", "1.3.0"));
}

TEST_F(SeedTest, InstallsAsPending)
{
    fs::path v1 = make_bundle_dir("1.0.0");
    ASSERT_TRUE(bm::write_active(bm::BundleLock {}, "1.0.0", v1));
    std::string const active_before = get_file(data / "active.json");
    put_seed(resources() / "seed-bundle", "1.1.0\n", bundle("seed"));
    ProgressLog progress;
    // The outer result carries errors, and the inner optional is empty when there is no seed. With
    // `Activate::No` the bundle becomes pending and active.json keeps its bytes.
    auto b = bm::install_seed(bm::BundleLock {}, resources(), bm::Activate::No, progress.callback());
    ASSERT_TRUE(b) << b.error();
    ASSERT_TRUE(b->has_value());
    EXPECT_EQ(**b, (bm::Bundle { "1.1.0", bundles() / "v1.1.0" }));
    EXPECT_EQ(progress.seen, (std::vector<std::string> { "Preparing 1.1.0", "Installing" }));
    EXPECT_EQ(bm::pending_bundle(), **b);
    EXPECT_EQ(get_file(data / "active.json"), active_before);
    // The marker in server.js shows that the seed archive itself was unpacked into "v1.1.0".
    EXPECT_EQ(get_file(bundles() / "v1.1.0" / "server.js"), "// seed\n");
}

TEST_F(SeedTest, InstallsAsActive)
{
    put_seed(resources() / "resources" / "seed-bundle", "3.0.0", bundle("seed"));
    ProgressLog progress;
    auto b = bm::install_seed(bm::BundleLock {}, resources(), bm::Activate::Yes, progress.callback());
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(bm::installed_bundle(), **b);
}

TEST_F(SeedTest, SameVersionAsActiveReturnsItAfterPreparing)
{
    fs::path v = make_bundle_dir("1.0.0", "already here");
    ASSERT_TRUE(bm::write_active(bm::BundleLock {}, "1.0.0", v));
    put_seed(resources() / "seed-bundle", "1.0.0", bundle("seed"));
    ProgressLog progress;
    // When the seed version equals the active one, only "Preparing" is reported. The active bundle
    // comes back, its server.js is not overwritten, and no pending pointer is written.
    auto b = bm::install_seed(bm::BundleLock {}, resources(), bm::Activate::No, progress.callback());
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(**b, (bm::Bundle { "1.0.0", v }));
    EXPECT_EQ(progress.seen, std::vector<std::string> { "Preparing 1.0.0" });
    EXPECT_EQ(get_file(v / "server.js"), "already here");
    EXPECT_FALSE(fs::exists(data / "pending.json"));
}

TEST_F(SeedTest, Failures)
{
    ProgressLog progress;
    // No seed at all: none, no error, no progress.
    auto b = bm::install_seed(bm::BundleLock {}, resources(), bm::Activate::Yes, progress.callback());
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->has_value());
    EXPECT_TRUE(progress.seen.empty());

    // A version refused by `seed_version` fails before any progress, with a fixed message.
    put_seed(resources() / "seed-bundle", "1.4.0 beta", bundle("x"));
    b = bm::install_seed(bm::BundleLock {}, resources(), bm::Activate::Yes, progress.callback());
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "shipped bundle has an invalid version");
    EXPECT_TRUE(progress.seen.empty());

    // Installation errors come through unchanged.
    put_seed(resources() / "seed-bundle", "1.4.0", { 'n', 'o', 't', ' ', 'z', 'i', 'p' });
    b = bm::install_seed(bm::BundleLock {}, resources(), bm::Activate::Yes, progress.callback());
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().starts_with("zip open: ")) << b.error();
    // An archive without server.js is refused by name, and no pointer is written.
    put_seed(resources() / "seed-bundle", "1.4.0", make_zip({ file("index.js", "x") }));
    b = bm::install_seed(bm::BundleLock {}, resources(), bm::Activate::Yes, progress.callback());
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "bundle v1.4.0 has no server.js");
    EXPECT_FALSE(fs::exists(data / "active.json"));
}

// A first start on a full disk: the seed does not fit, the failure says how much it needs, and
// nothing of it is left to hold the space the pointer files need.
TEST_F(SeedTest, SeedOnAFullDiskLeavesNothingBehind)
{
    // `SmallDisk` mounts a 1m file system over the data folder. It is private to the test process
    // because of the mount namespace set up at start.
    SmallDisk disk(data, "1m");
    if (!disk.ok)
        GTEST_SKIP() << "cannot mount a file system here";
    std::vector<test_zip::Entry> entries { file("server.js", "x") };
    // Forty files of 50,000 bytes give some 2,000,000 bytes of content, about twice the small
    // disk.
    for (int i = 0; i < 40; ++i)
        entries.push_back(file("lib/f" + std::to_string(i) + ".js", std::string(50'000, static_cast<char>('a' + i % 26))));
    put_seed(resources() / "seed-bundle", "1.4.0", make_zip(entries));
    auto b = bm::install_seed(bm::BundleLock {}, resources(), bm::Activate::Yes, {});
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().starts_with("not enough free space to install v1.4.0: it needs 2.0 MiB, ")) << b.error();
    EXPECT_TRUE(b.error().ends_with(" MiB is free")) << b.error();
    // The bundles folder is empty afterwards. Because nothing of the seed is left, the active
    // pointer can still be written on the same disk.
    EXPECT_TRUE(fs::is_empty(bundles()));
    EXPECT_FALSE(fs::exists(data / "active.json"));
    EXPECT_TRUE(bm::write_active(bm::BundleLock {}, "1.4.0", bundles() / "v1.4.0"));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Set under GCC's sanitizer macros or Clang's feature checks, so the address-space test is skipped
// in sanitized builds.
#define QUENMARK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QUENMARK_SANITIZED 1
#endif
#endif

// A seed archive too large to hold in memory is an error, not the end of the process. The
// child gets a 1 GiB address-space limit and a sparse 8 GiB "bundle.zip".
TEST_F(SeedTest, ArchiveTooLargeForMemoryIsAnError)
{
#ifdef QUENMARK_SANITIZED
    GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#else
    fs::path dir = resources() / "seed-bundle";
    put_file(dir / "version", "1.0.0");
    // 8 << 30 is 8589934592, the byte count in the expected message. `ftruncate` makes the file
    // that size without writing data.
    constexpr std::uint64_t huge = 8ull << 30;
    {
        int fd = ::open((dir / "bundle.zip").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(huge)), 0);
        ::close(fd);
    }
    auto limit_memory = [] {
        // Both the soft and the hard limit are 1 GiB, so the child cannot raise them again.
        rlimit limit { 1ull << 30, 1ull << 30 };
        return ::setrlimit(RLIMIT_AS, &limit) == 0;
    };
    // The limit is set, and the install runs, in a child process. Its text comes back empty only
    // when the limit could not be set; an install that succeeds reports "no error".
    auto text = test_child::output_of(limit_memory, [&] {
        auto b = bm::install_seed(bm::BundleLock {}, resources(), bm::Activate::Yes, {});
        return b ? std::string("no error") : b.error();
    });
    ASSERT_TRUE(text) << "the address space could not be limited";
    EXPECT_EQ(*text, "read shipped bundle: memory allocation of 8589934592 bytes failed");
    EXPECT_FALSE(fs::exists(data / "active.json"));
#endif
}

}
