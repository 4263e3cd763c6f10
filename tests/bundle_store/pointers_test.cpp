/*
 * Tests the three record files that the bundle manager keeps in the fixture's data folder: the
 * active and pending pointers and the trial record. The writers take a `BundleLock` token. The
 * readers take no lock and quietly treat a missing, unreadable or malformed file as no record.
 * Each test writes through the writers and checks the exact bytes, the parse rules or the lookups
 * built on them. Further tests check that the mutex is held and released, that a replacement is
 * never seen half-written, and that each change is reported to the change hook.
 */
#include "fixture.hpp"

#include "bundle_manager/trial.hpp"

#include <atomic>
#include <csignal>
#include <future>
#include <sys/wait.h>
#include <thread>
#include <type_traits>
#include <unistd.h>

using support::log::Level;

namespace {

using PointerTest = StoreTest;

// The exact bytes are compared, so any change to the layout fails here: two-space indent, version
// before path, and a final newline.
TEST_F(PointerTest, WritesTheExactFourLines)
{
    ASSERT_TRUE(bm::write_active(bm::BundleLock {}, "2.0.0", "/apps/F"));
    EXPECT_EQ(get_file(data / "active.json"), "{\n  \"version\": \"2.0.0\",\n  \"path\": \"/apps/F\"\n}\n");
    ASSERT_TRUE(bm::write_pending(bm::BundleLock {}, "2.1.0", "/apps/G"));
    EXPECT_EQ(get_file(data / "pending.json"), "{\n  \"version\": \"2.1.0\",\n  \"path\": \"/apps/G\"\n}\n");
}

TEST_F(PointerTest, EscapesOnlyWhatJsonRequires)
{
    struct Case {
        std::string version, path, expected;
    };
    Case const cases[] = {
        { "a\"b\\c", "/x/y", R"(  "version": "a\"b\\c",)" "\n" R"(  "path": "/x/y")" },
        { "1", "/caf\xC3\xA9/\xE2\x9C\x93", "  \"version\": \"1\",\n  \"path\": \"/caf\xC3\xA9/\xE2\x9C\x93\"" },
        { "1", std::string("/t\tn\nr\rb\bf\f\x01\x1f\x7f", 14),
          "  \"version\": \"1\",\n  \"path\": \"/t\\tn\\nr\\rb\\bf\\f\\u0001\\u001f\x7f\"" },
        // A path that is not UTF-8 is written in display form.
        { "1", "/bad\xFF\xFEname", "  \"version\": \"1\",\n  \"path\": \"/bad\xEF\xBF\xBD\xEF\xBF\xBDname\"" },
    };
    for (auto const& c : cases) {
        ASSERT_TRUE(bm::write_active(bm::BundleLock {}, c.version, fs::path(c.path)));
        std::string bytes = get_file(data / "active.json");
        EXPECT_EQ(bytes, "{\n" + c.expected + "\n}\n");
        // What is written reads back as written.
        auto back = bm::parse_pointer(bytes);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back->version, c.version);
    }
}

TEST_F(PointerTest, ReadingRules)
{
    struct Case {
        char const* text;
        bool readable;
    };
    // The rules these cases cover: an object with the keys in any order, or an array of exactly
    // two strings. Unknown keys with any value are tolerated. A repeated key refuses the file,
    // even an unknown one. Wrong types, a missing key, trailing text, a trailing comma and empty
    // input also refuse it. White space around the value is allowed.
    Case const cases[] = {
        { R"({"version":"1.0.0","path":"P"})", true },
        { R"({"path":"P","version":"1.0.0"})", true },
        { R"(["1.0.0","P"])", true },
        { R"({"version":"1.0.0","path":"P","extra":{"deep":[1,2]},"n":null})", true },
        { " \n\t{\"version\":\"1.0.0\",\"path\":\"P\"} \n\n", true },
        { R"({"version":"1.0.0","version":"1.0.0","path":"P"})", false },
        { R"({"version":"1.0.0","path":"P","path":"P"})", false },
        { R"({"version":"1.0.0","path":"P","extra":1,"extra":2})", false },
        { R"({"version":"1.0.0"})", false },
        { R"({"path":"P"})", false },
        { R"({"version":1,"path":"P"})", false },
        { R"({"version":"1.0.0","path":null})", false },
        { R"({"version":"1.0.0","path":["P"]})", false },
        { R"(["1.0.0"])", false },
        { R"(["1.0.0","P","x"])", false },
        { R"([1,"P"])", false },
        { R"([])", false },
        { R"("1.0.0")", false },
        { R"({"version":"1.0.0","path":"P"} x)", false },
        { R"({"version":"1.0.0","path":"P"}{})", false },
        { R"({"version":"1.0.0","path":"P",})", false },
        { "", false },
        { "\xEF\xBB\xBF" R"(["1.0.0","P"])", true },  // the JSON reader skips a byte order mark
        { "{\"version\":\"1.0.0\",\"path\":\"P\xFF\"}", false },
    };
    for (auto const& c : cases) {
        auto p = bm::parse_pointer(c.text);
        EXPECT_EQ(p.has_value(), c.readable) << c.text;
        // Every readable case holds version "1.0.0" and path "P", so one check fits them all.
        if (p) {
            EXPECT_EQ(p->version, "1.0.0");
            EXPECT_EQ(p->path, "P");
        }
    }
}

TEST_F(PointerTest, LookUpsApplyTheRulesSilently)
{
    fs::path dir = make_bundle_dir("1.0.0");
    // The capture spans every lookup below, so the final empty check proves that none of the
    // refused forms was logged.
    support::log::Capture log;
    put_file(data / "active.json", "[\"1.0.0\", \"" + dir.string() + "\"]");
    EXPECT_EQ(bm::installed_bundle(), (bm::Bundle { "1.0.0", dir }));
    put_file(data / "active.json", "{\"version\":\"1.0.0\",\"path\":\"" + dir.string() + "\",\"more\":true}");
    EXPECT_EQ(bm::installed_bundle(), (bm::Bundle { "1.0.0", dir }));
    put_file(data / "active.json", "{\"version\":\"1.0.0\",\"version\":\"1.0.0\",\"path\":\"" + dir.string() + "\"}");
    EXPECT_EQ(bm::installed_bundle(), std::nullopt);
    put_file(data / "active.json", "{\"version\":\"1.0.0\"}");
    EXPECT_EQ(bm::installed_bundle(), std::nullopt);
    fs::remove(data / "active.json");
    EXPECT_EQ(bm::installed_bundle(), std::nullopt);
    // A folder in place of the file makes the read fail rather than report a missing file. It must
    // still give none.
    fs::create_directories(data / "active.json");  // unreadable as a file
    EXPECT_EQ(bm::installed_bundle(), std::nullopt);
    // `pointer_bundle` takes the data-folder result and a label, here the same "cached" that
    // appears in the warnings of the server.js test. Given a failure, it gives none without a log
    // record.
    EXPECT_EQ(bm::pointer_bundle(fail("Could not resolve app data directory"), "cached"), std::nullopt);
    EXPECT_TRUE(log.records().empty());
}

TEST_F(PointerTest, EveryTruncationReadsAsNone)
{
    fs::path dir = make_bundle_dir("1.0.0");
    ASSERT_TRUE(bm::write_active(bm::BundleLock {}, "1.0.0", dir));
    std::string whole = get_file(data / "active.json");
    support::log::Capture log;
    // Cutting before the closing brace always breaks the JSON.
    for (size_t n = 0; n + 2 < whole.size(); ++n) {
        put_file(data / "active.json", whole.substr(0, n));
        EXPECT_EQ(bm::installed_bundle(), std::nullopt) << n;
    }
    EXPECT_TRUE(log.records().empty());
    put_file(data / "active.json", whole);
    EXPECT_EQ(bm::installed_bundle(), (bm::Bundle { "1.0.0", dir }));
}

TEST_F(PointerTest, FolderWithoutServerJsWarnsOnEveryRead)
{
    // The folder is created empty, without `make_bundle_dir`, so it has no server.js.
    fs::path dir = bundles() / "v1.0.0";
    fs::create_directories(dir);
    ASSERT_TRUE(bm::write_active(bm::BundleLock {}, "1.0.0", dir));
    ASSERT_TRUE(bm::write_pending(bm::BundleLock {}, "1.0.1", dir));
    support::log::Capture log;
    std::string const cached = "cached bundle has no server.js (" + dir.string() + "); ignoring pointer";
    std::string const pending = "pending bundle has no server.js (" + dir.string() + "); ignoring pointer";
    // Nothing is remembered between reads: each read of a pointer whose folder lacks server.js
    // logs one warning and gives none. Two reads give two warnings, and the labels tell the active
    // pointer from the pending one.
    EXPECT_EQ(bm::installed_bundle(), std::nullopt);
    EXPECT_EQ(bm::installed_bundle(), std::nullopt);
    EXPECT_EQ(bm::pending_bundle(), std::nullopt);
    EXPECT_EQ(log.count(Level::Warn, cached), 2u);
    EXPECT_EQ(log.count(Level::Warn, pending), 1u);
    EXPECT_TRUE(log.contains(Level::Warn, "quenmark_lib::bundle_manager", cached));

    // A folder named server.js is not the file.
    fs::create_directories(dir / "server.js");
    // The check wants a regular file, so the folder named server.js adds a third warning and still
    // gives none.
    EXPECT_EQ(bm::installed_bundle(), std::nullopt);
    EXPECT_EQ(log.count(Level::Warn, cached), 3u);

    // A link to a regular file is followed.
    fs::remove(dir / "server.js");
    put_file(root / "real.js", "x");
    // The link points outside the bundle folder. Only the followed target has to be a regular
    // file.
    fs::create_symlink(root / "real.js", dir / "server.js");
    EXPECT_EQ(bm::installed_bundle(), (bm::Bundle { "1.0.0", dir }));
    // The pointer is never rewritten by a read.
    EXPECT_EQ(get_file(data / "active.json"), "{\n  \"version\": \"1.0.0\",\n  \"path\": \"" + dir.string() + "\"\n}\n");
}

TEST_F(PointerTest, PointerPathIsTakenUnchanged)
{
    // Neither the version nor the path is checked against the rules for new installations.
    fs::path odd = root / "some where" / "not a v folder";
    put_file(odd / "server.js", "x");
    // `write_active` also takes any version text, including white space and slashes.
    ASSERT_TRUE(bm::write_active(bm::BundleLock {}, "any thing/at all", odd));
    EXPECT_EQ(bm::installed_bundle(), (bm::Bundle { "any thing/at all", odd }));
}

TEST_F(PointerTest, WritersCreateTheDataFolderAndReportFailures)
{
    // Three missing levels above the data folder are all created by the write.
    bm::testing::set_app_data_dir(root / "deep" / "er" / "data");
    ASSERT_TRUE(bm::write_pending(bm::BundleLock {}, "1.0.0", "/p"));
    EXPECT_TRUE(fs::is_regular_file(root / "deep" / "er" / "data" / "pending.json"));

    put_file(root / "file", "not a folder");
    // A regular file in the middle of the data path makes the creation fail with the system's "Not
    // a directory" text. `write_active` prefixes it with "create data dir: " and `bundles_root`
    // with "create bundles dir: ".
    bm::testing::set_app_data_dir(root / "file" / "data");
    auto r = bm::write_active(bm::BundleLock {}, "1.0.0", "/p");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "create data dir: Not a directory");
    auto b = bm::bundles_root();
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "create bundles dir: Not a directory");

    bm::testing::set_app_data_dir(data);
    // Here the parent exists and the name itself is taken by a file, so the system text is "File
    // exists" instead.
    put_file(data / "bundles", "a file where the folder belongs");
    b = bm::bundles_root();
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "create bundles dir: File exists");
    fs::remove(data / "bundles");
    b = bm::bundles_root();
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, data / "bundles");
    EXPECT_TRUE(fs::is_directory(*b));

    // A pointer file that is a folder cannot be replaced: the system's text, no prefix.
    fs::create_directories(data / "active.json" / "x");
    r = bm::write_active(bm::BundleLock {}, "1.0.0", "/p");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Is a directory");
}

TEST_F(PointerTest, ClearPendingIgnoresEverything)
{
    support::log::Capture log;
    // `clear_pending` returns nothing and logs nothing, whether the data folder is missing, the
    // file exists, or the file is already gone.
    bm::clear_pending(bm::BundleLock {});  // no data folder at all
    ASSERT_TRUE(bm::write_pending(bm::BundleLock {}, "1.0.0", "/p"));
    bm::clear_pending(bm::BundleLock {});
    EXPECT_FALSE(fs::exists(data / "pending.json"));
    bm::clear_pending(bm::BundleLock {});
    EXPECT_TRUE(log.records().empty());
}

TEST_F(PointerTest, PendingLookUps)
{
    fs::path v1 = make_bundle_dir("1.0.0");
    fs::path v2 = make_bundle_dir("2.0.0");
    support::log::Capture log;

    // Without a usable active pointer there is no pending update, whatever pending.json holds.
    ASSERT_TRUE(bm::write_pending(bm::BundleLock {}, "2.0.0", v2));
    // This early none is not logged. The log stays empty until an active pointer has been read.
    EXPECT_EQ(bm::pending_update(), std::nullopt);
    EXPECT_TRUE(log.records().empty());

    ASSERT_TRUE(bm::write_active(bm::BundleLock {}, "1.0.0", v1));
    // `pending_other_than` gives the pending version only when it differs from the version it is
    // given.
    EXPECT_EQ(bm::pending_other_than("1.0.0"), "2.0.0");
    EXPECT_EQ(bm::pending_other_than("2.0.0"), std::nullopt);
    EXPECT_EQ(bm::pending_update(), "2.0.0");
    // Each answer of `pending_update` after the active pointer is read is logged at debug level,
    // in the form Some("…") or None.
    EXPECT_EQ(log.count(Level::Debug, "pending_update requested: Some(\"2.0.0\")"), 1u);

    // A pending pointer naming the active version does not count as an update.
    ASSERT_TRUE(bm::write_pending(bm::BundleLock {}, "1.0.0", v1));  // the active version: no update
    EXPECT_EQ(bm::pending_update(), std::nullopt);
    EXPECT_EQ(log.count(Level::Debug, "pending_update requested: None"), 1u);

    bm::clear_pending(bm::BundleLock {});
    EXPECT_EQ(bm::pending_update(), std::nullopt);
    EXPECT_EQ(log.count(Level::Debug, "pending_update requested: None"), 2u);
}

TEST_F(PointerTest, SetActiveAndSetPendingWriteUnderTheLock)
{
    fs::path v1 = make_bundle_dir("1.0.0");
    // Unlike the writers, `set_active` and `set_pending` take a `Bundle` and no token. They lock
    // `BUNDLE_OP` themselves for the write.
    ASSERT_TRUE(bm::set_active({ "1.0.0", v1 }));
    ASSERT_TRUE(bm::set_pending({ "1.0.0", v1 }));
    EXPECT_EQ(bm::installed_bundle(), (bm::Bundle { "1.0.0", v1 }));
    EXPECT_EQ(bm::pending_bundle(), (bm::Bundle { "1.0.0", v1 }));
    // The lock is free again afterwards.
    EXPECT_TRUE(bm::BUNDLE_OP.try_lock());
    bm::BUNDLE_OP.unlock();
}

// The token that the writers ask for is the lock itself: held from its making to its end.
TEST_F(PointerTest, ABundleLockHoldsTheLockForItsLifetime)
{
    // The probe runs on a new thread because calling try_lock on a std::mutex that the calling
    // thread already holds is undefined behaviour. `get()` waits for that thread's answer.
    auto free_elsewhere = [] {
        return std::async(std::launch::async, [] {
                   if (!bm::BUNDLE_OP.try_lock())
                       return false;
                   bm::BUNDLE_OP.unlock();
                   return true;
               }).get();
    };
    {
        bm::BundleLock held;
        EXPECT_FALSE(free_elsewhere());
        // The writer takes the token by reference, so one held lock can cover several writes. The
        // mutex is still taken after the write returns.
        ASSERT_TRUE(bm::write_active(held, "1.0.0", "/p"));
        EXPECT_FALSE(free_elsewhere());
    }
    EXPECT_TRUE(free_elsewhere());
}

TEST_F(PointerTest, LockIsUsableAfterAHolderThrew)
{
    // `std::lock_guard` unlocks while the exception unwinds, so the thrown holder leaves the plain
    // mutex free, and `set_active` can lock it again.
    static_assert(std::is_same_v<decltype(bm::BUNDLE_OP), std::mutex>, "one plain, non-reentrant mutex");
    std::thread holder([] {
        try {
            std::lock_guard lock(bm::BUNDLE_OP);
            throw std::runtime_error("holder failed midway");
        } catch (std::runtime_error const&) {
        }
    });
    holder.join();
    fs::path v1 = make_bundle_dir("1.0.0");
    EXPECT_TRUE(bm::set_active({ "1.0.0", v1 }));
}

// Readers that take no lock run while a writer rewrites the pointer: they see the old or the
// new pointer, never a torn one.
TEST_F(PointerTest, ReadersNeverSeeAHalfWrittenPointer)
{
    fs::path v1 = make_bundle_dir("1.0.0");
    fs::path v2 = make_bundle_dir("2.0.0");
    ASSERT_TRUE(bm::write_active(bm::BundleLock {}, "1.0.0", v1));
    std::atomic<bool> stop { false };
    // Each of the 400 writes makes its own token, so the lock is taken and released per write,
    // while the reading loop takes none.
    std::thread writer([&] {
        for (int i = 0; i < 400; ++i)
            (void)bm::write_active(bm::BundleLock {}, i % 2 ? "1.0.0" : "2.0.0", i % 2 ? v1 : v2);
        stop = true;
    });
    size_t reads = 0, absent = 0;
    // The loop runs until the writer is done and at least 100 reads have been made, even if the
    // writer finishes first. A none would mean a reader met a missing or partly written file.
    while (!stop || reads < 100) {
        auto b = bm::installed_bundle();
        ++reads;
        if (!b)
            ++absent;
        else
            EXPECT_TRUE(*b == (bm::Bundle { "1.0.0", v1 }) || *b == (bm::Bundle { "2.0.0", v2 }));
    }
    writer.join();
    EXPECT_EQ(absent, 0u) << "of " << reads << " reads";
}

// A killed writer leaves its temporary file behind; when a later process gets the same process
// number, that leftover must not make its writes fail.
TEST_F(PointerTest, LeftoverTemporaryFilesDoNotBlockWrites)
{
    fs::path v1 = make_bundle_dir("1.0.0");
    // 5000 partial files are made under the temporary names that a writer in this very process
    // could pick. The write must still succeed, and none of them may be read as the pointer.
    std::string const stem = ".active.json.tmp-" + std::to_string(::getpid()) + "-";
    for (int i = 0; i < 5000; ++i)
        put_file(data / (stem + std::to_string(i)), "{\n  \"version\": ");
    ASSERT_TRUE(bm::write_active(bm::BundleLock {}, "1.0.0", v1));
    EXPECT_EQ(bm::installed_bundle(), (bm::Bundle { "1.0.0", v1 }));
}

// A writer killed at any moment leaves the previous pointer or the new one, both readable.
TEST_F(PointerTest, WriterKilledMidWriteLeavesAReadablePointer)
{
    fs::path v1 = make_bundle_dir("1.0.0");
    fs::path v2 = make_bundle_dir("2.0.0");
    ASSERT_TRUE(bm::write_active(bm::BundleLock {}, "1.0.0", v1));
    // Each of the 20 rounds forks a writer that alternates the two pointers without end. The pipe
    // makes the parent wait until the child has finished at least round + 1 writes, so the kill
    // lands at varying points.
    for (int round = 0; round < 20; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        ChildGuard child { ::fork() };
        ASSERT_GE(child.pid, 0);
        if (child.pid == 0) {
            ::close(ready[0]);
            for (long i = 0;; ++i) {
                (void)bm::write_active(bm::BundleLock {}, i % 2 ? "1.0.0" : "2.0.0", i % 2 ? v1 : v2);
                // The byte is sent once, after write number `round`. The child then keeps writing,
                // so it is killed in the middle of its loop. The `(void)!` silences the
                // unused-result warning of `write`.
                if (i == round)
                    (void)!::write(ready[1], "x", 1);
            }
        }
        ::close(ready[1]);
        char c;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        int status = child.kill_and_wait();
        // `WIFSIGNALED` confirms the child died from the kill and did not exit by itself.
        ASSERT_TRUE(WIFSIGNALED(status));
        auto b = bm::installed_bundle();
        ASSERT_TRUE(b.has_value()) << "round " << round << ": " << get_file(data / "active.json");
        EXPECT_TRUE(*b == (bm::Bundle { "1.0.0", v1 }) || *b == (bm::Bundle { "2.0.0", v2 }));
    }
}

// ---- trial record

TEST_F(PointerTest, TrialRecordIsWrittenAsPrettyJsonAndReadsBack)
{
    // The third field of `Trial`, the switched mark, is false when not given.
    bm::Trial trial { { "1.0.0", "/apps/v1.0.0" }, { "2.0.0", "/apps/v2.0.0" } };
    ASSERT_TRUE(bm::write_trial(bm::BundleLock {}, trial));
    // Keys are written in sorted order at each level: path before version, and previous before
    // trial. The mark, when set, falls between previous and trial.
    EXPECT_EQ(get_file(data / "trial.json"), "{\n"
                                             "  \"previous\": {\n"
                                             "    \"path\": \"/apps/v1.0.0\",\n"
                                             "    \"version\": \"1.0.0\"\n"
                                             "  },\n"
                                             "  \"trial\": {\n"
                                             "    \"path\": \"/apps/v2.0.0\",\n"
                                             "    \"version\": \"2.0.0\"\n"
                                             "  }\n"
                                             "}\n");
    EXPECT_EQ(bm::read_trial(), trial);
    // Versions and paths needing escapes survive the round trip.
    bm::Trial odd { { "a\"b\\c", "/x/\"q\"/v1" }, { "2", "/caf\xC3\xA9/\tv2" } };
    ASSERT_TRUE(bm::write_trial(bm::BundleLock {}, odd));
    EXPECT_EQ(bm::read_trial(), odd);
    // The mark of the way back is written only when set.
    ASSERT_TRUE(bm::write_trial(bm::BundleLock {}, { trial.previous, trial.trial, true }));
    EXPECT_NE(get_file(data / "trial.json").find("\n  \"switched\": true,\n"), std::string::npos);
    EXPECT_EQ(bm::read_trial(), (bm::Trial { trial.previous, trial.trial, true }));
}

TEST_F(PointerTest, TrialRecordReadingRules)
{
    struct Case {
        char const* text;
        bool readable;
        bool switched { false };
    };
    // A trial record is an object, or an array of both bundles with an optional third boolean.
    // Each bundle may be an object or a pair. The mark may be a boolean, or null, which reads as
    // false; any other type refuses the file. Unknown top-level keys are tolerated, while a
    // repeated key at any depth, a missing or malformed bundle, trailing text or an empty file
    // refuses it.
    Case const cases[] = {
        { R"({"previous":{"version":"1","path":"A"},"trial":{"version":"2","path":"B"}})", true },
        { R"({"previous":["1","A"],"trial":["2","B"],"switched":true})", true, true },
        { R"({"previous":["1","A"],"trial":["2","B"],"switched":false})", true },
        { R"({"previous":["1","A"],"trial":["2","B"],"switched":null})", true },
        { R"([["1","A"],["2","B"],true])", true, true },
        { R"({"previous":["1","A"],"trial":["2","B"],"switched":"true"})", false },
        { R"({"previous":["1","A"],"trial":["2","B"],"switched":1})", false },
        { R"([["1","A"],["2","B"],true,true])", false },
        { R"({"trial":["2","B"],"previous":["1","A"],"note":"x"})", true },
        { R"([{"version":"1","path":"A"},["2","B"]])", true },
        { R"({"previous":{"version":"1","path":"A"}})", false },
        { R"({"trial":{"version":"2","path":"B"}})", false },
        { R"({"previous":{"version":"1"},"trial":{"version":"2","path":"B"}})", false },
        { R"({"previous":{"version":"1","path":"A"},"trial":{"version":2,"path":"B"}})", false },
        { R"({"previous":{"version":"1","version":"1","path":"A"},"trial":["2","B"]})", false },
        { R"({"previous":["1","A"],"trial":["2","B"],"trial":["2","B"]})", false },
        { R"({"previous":"A","trial":"B"})", false },
        { R"([["1","A"]])", false },
        { R"({"previous":["1","A"],"trial":["2","B"]} x)", false },
        { "{\"previous\":[\"1\",\"A\xFF\"],\"trial\":[\"2\",\"B\"]}", false },
        { "", false },
    };
    for (auto const& c : cases) {
        auto t = bm::parse_trial(c.text);
        EXPECT_EQ(t.has_value(), c.readable) << c.text;
        if (t) {
            EXPECT_EQ(*t, (bm::Trial { { "1", "A" }, { "2", "B" }, c.switched })) << c.text;
        }
    }
}

TEST_F(PointerTest, MissingOrBrokenTrialRecordIsNoTrial)
{
    support::log::Capture log;
    // No record is no trial. Ending a trial that has none, missing and truncated records, and a
    // folder in its place all leave the log empty.
    EXPECT_EQ(bm::read_trial(), std::nullopt);
    bm::end_trial();  // nothing to remove: nothing said
    ASSERT_TRUE(bm::write_trial(bm::BundleLock {}, { { "1.0.0", "/a" }, { "2.0.0", "/b" } }));
    std::string whole = get_file(data / "trial.json");
    for (size_t n = 0; n + 2 < whole.size(); ++n) {
        put_file(data / "trial.json", whole.substr(0, n));
        EXPECT_EQ(bm::read_trial(), std::nullopt) << n;
    }
    fs::remove(data / "trial.json");
    fs::create_directories(data / "trial.json");
    EXPECT_EQ(bm::read_trial(), std::nullopt);
    EXPECT_TRUE(log.records().empty());
    // A record that cannot be removed is said, since the next start would act on it.
    fs::create_directories(data / "trial.json" / "inside");
    bm::end_trial();
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].level, Level::Warn);
    EXPECT_TRUE(log.records()[0].message.starts_with("remove trial.json: ")) << log.records()[0].message;
}

// The next start tries the pending bundle again only when the record is from before the
// switch: not marked, "active.json" naming its previous bundle and "pending.json" its trial
// bundle, both by version and path. Anything else is left for the way back.
TEST_F(PointerTest, OnlyARecordFromBeforeTheSwitchIsWithdrawn)
{
    fs::path v1 = make_bundle_dir("1.0.0");
    fs::path v2 = make_bundle_dir("2.0.0");
    bm::Bundle previous { "1.0.0", v1 };
    bm::Bundle next { "2.0.0", v2 };
    struct Case {
        char const* name;
        bool switched;
        std::optional<bm::Bundle> active;
        std::optional<bm::Bundle> pending;
        bool withdrawn;
    } const cases[] = {
        { "before the switch", false, previous, next, true },
        { "switched", false, next, next, false },
        { "switched, pending cleared", false, next, std::nullopt, false },
        { "way back under way", true, previous, next, false },
        { "nothing pending", false, previous, std::nullopt, false },
        { "other version pending", false, previous, bm::Bundle { "3.0.0", v2 }, false },
        { "same version elsewhere", false, previous, bm::Bundle { "2.0.0", v1 }, false },
        { "no active pointer", false, std::nullopt, next, false },
    };
    // Both pointers are removed and rewritten for each case, so no case sees the files of the one
    // before.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(data / "active.json");
        fs::remove(data / "pending.json");
        if (c.active) {
            ASSERT_TRUE(bm::write_active(bm::BundleLock {}, c.active->version, c.active->path));
        }
        if (c.pending) {
            ASSERT_TRUE(bm::write_pending(bm::BundleLock {}, c.pending->version, c.pending->path));
        }
        bm::Trial trial { previous, next, c.switched };
        ASSERT_TRUE(bm::write_trial(bm::BundleLock {}, trial));
        // The pointer bytes are taken after the record is written. The check further down then
        // proves that withdrawing changes neither pointer in any case. A missing file is compared
        // as whatever `get_file` gives for it.
        auto pointers = std::pair { get_file(data / "active.json"), get_file(data / "pending.json") };

        // When a record is withdrawn it is returned and removed. When it is not, it stays for the
        // way back.
        auto withdrawn = bm::withdraw_unswitched_trial();
        EXPECT_EQ(withdrawn.has_value(), c.withdrawn);
        EXPECT_EQ(bm::read_trial().has_value(), !c.withdrawn) << "the record goes only when withdrawn";
        if (withdrawn) {
            EXPECT_EQ(*withdrawn, trial);
        }
        EXPECT_EQ(std::pair(get_file(data / "active.json"), get_file(data / "pending.json")), pointers);
    }
    fs::remove(data / "trial.json");
    // Without a record, there is nothing to withdraw.
    EXPECT_EQ(bm::withdraw_unswitched_trial(), std::nullopt);
}

TEST_F(PointerTest, MarkingTheWayBackKeepsTheRecordAndWritesOnlyOnce)
{
    std::vector<std::string> seen;
    bm::testing::set_after_change([&](std::string_view change) { seen.emplace_back(change); });
    // With no record, marking succeeds and writes nothing. The two hook entries come from
    // `write_trial` and the first mark; the second mark, on a record already marked, writes
    // nothing.
    ASSERT_TRUE(bm::mark_trial_switched(bm::BundleLock {}));  // no record: nothing to mark
    bm::Trial trial { { "1.0.0", "/a" }, { "2.0.0", "/b" } };
    ASSERT_TRUE(bm::write_trial(bm::BundleLock {}, trial));
    ASSERT_TRUE(bm::mark_trial_switched(bm::BundleLock {}));
    ASSERT_TRUE(bm::mark_trial_switched(bm::BundleLock {}));
    bm::testing::set_after_change(nullptr);
    EXPECT_EQ(seen, (std::vector<std::string> { "trial.json written", "trial.json written" }));
    EXPECT_EQ(bm::read_trial(), (bm::Trial { trial.previous, trial.trial, true }));
}

TEST_F(PointerTest, EveryStateChangeIsReportedToTheHook)
{
    std::vector<std::string> seen;
    // The hook gets one text per file actually written or removed. The repeated clear, the
    // repeated end and the failed write add nothing. `end_trial` needs no token.
    bm::testing::set_after_change([&](std::string_view change) { seen.emplace_back(change); });
    fs::path v1 = make_bundle_dir("1.0.0");
    ASSERT_TRUE(bm::write_trial(bm::BundleLock {}, { { "1.0.0", v1 }, { "2.0.0", v1 } }));
    ASSERT_TRUE(bm::write_active(bm::BundleLock {}, "1.0.0", v1));
    ASSERT_TRUE(bm::write_pending(bm::BundleLock {}, "1.0.0", v1));
    bm::clear_pending(bm::BundleLock {});
    bm::clear_pending(bm::BundleLock {});  // nothing changed
    bm::end_trial();
    bm::end_trial();
    fs::create_directories(data / "pending.json");
    EXPECT_FALSE(bm::write_pending(bm::BundleLock {}, "1.0.0", v1));  // failed: nothing changed
    bm::testing::set_after_change(nullptr);
    EXPECT_EQ(seen, (std::vector<std::string> { "trial.json written", "active.json written", "pending.json written",
                                                "pending.json removed", "trial.json removed" }));
}

}
