// The launcher status: its JSON form, sequence numbers, events, and the status lines that
// bundle work turns into.
#include "shell/headless/headless.hpp"
#include "startup/startup.hpp"

#include <future>
#include <gtest/gtest.h>
#include <limits>

namespace headless = shell::headless;
namespace progress = bundle_manager::progress;
using startup::Phase;

namespace {

// Fixture with a bare app. It resets shell events and startup state before and after each test, so
// sequence numbers begin at 0.
class Status : public ::testing::Test {
protected:
    void SetUp() override
    {
        headless::reset();
        startup::testing::reset();
        auto built = shell::build(shell::Builder {}, shell::Context {});
        ASSERT_TRUE(built) << built.error();
        app = *built;
    }
    void TearDown() override
    {
        headless::reset();
        startup::testing::reset();
    }
    std::optional<shell::App> app;
};

}

// A default-constructed status is the initial one: sequence 0, phase checking, an empty message,
// and nulls.
TEST_F(Status, InitialStatusAndItsJson)
{
    auto s = startup::launcher_status();
    EXPECT_EQ(s, startup::LauncherStatus {});
    // The comparison is on exact text, so key order and spacing are part of what is checked.
    EXPECT_EQ(startup::to_json_text(s), R"({"seq":0,"phase":"checking","message":"","progress":null,"detail":null})");
}

// Checks the key order seq, phase, message, progress, detail. Absent optionals are written as null
// and quotes inside values are escaped; the parsed form matches to_json, and every phase has its
// name.
TEST_F(Status, JsonKeepsItsKeyOrderAndWritesAbsentValuesAsNull)
{
    startup::LauncherStatus s { 7, Phase::Downloading, "Downloading Quenmark engine\u2026 5 / 10 MB", 0.5, std::nullopt };
    EXPECT_EQ(startup::to_json_text(s),
              "{\"seq\":7,\"phase\":\"downloading\",\"message\":\"Downloading Quenmark engine\u2026 5 / 10 MB\","
              "\"progress\":0.5,\"detail\":null}");
    startup::LauncherStatus e { 8, Phase::Error, "Quenmark couldn't start", std::nullopt, "boom \"quoted\"" };
    EXPECT_EQ(startup::to_json_text(e),
              R"({"seq":8,"phase":"error","message":"Quenmark couldn't start","progress":null,"detail":"boom \"quoted\""})");
    // The text form and the JSON value must agree once the text is parsed.
    EXPECT_EQ(startup::to_json(e), shell::Json::parse(startup::to_json_text(e)));

    std::vector<std::pair<Phase, std::string>> names { { Phase::Checking, "checking" }, { Phase::Downloading, "downloading" },
                                                        { Phase::Installing, "installing" }, { Phase::Starting, "starting" },
                                                        { Phase::Ready, "ready" }, { Phase::Error, "error" } };
    for (auto const& [phase, name] : names)
        EXPECT_EQ(startup::phase_name(phase), name);
}

// Three publishes give events with sequence numbers 1, 2 and 3. The stored status ends as the last
// one, and its event payload is the same JSON that a status reply gives.
TEST_F(Status, EveryChangeCountsAndGoesToThePagesAsTheStoredValue)
{
    startup::publish(*app, Phase::Starting, "Starting Quenmark\u2026", std::nullopt, std::nullopt);
    startup::publish(*app, Phase::Downloading, "Downloading Quenmark engine\u2026 1 MB", 0.25, std::nullopt);
    startup::publish(*app, Phase::Error, "Quenmark couldn't start", std::nullopt, "why");

    auto events = headless::events(startup::STATUS_EVENT);
    ASSERT_EQ(events.size(), 3u);
    for (size_t i = 0; i < events.size(); ++i)
        EXPECT_EQ(events[i].payload["seq"], i + 1);
    EXPECT_EQ(events[1].payload["progress"], 0.25);
    EXPECT_TRUE(events[1].payload["detail"].is_null());
    auto current = startup::launcher_status();
    EXPECT_EQ(current, (startup::LauncherStatus { 3, Phase::Error, "Quenmark couldn't start", std::nullopt, "why" }));
    // Comparing the dumped text, not only the values, checks that the event keeps the keys in
    // to_json_text's order.
    EXPECT_EQ(events.back().payload, startup::to_json(current)) << "event and reply carry the same JSON";
    EXPECT_EQ(events.back().payload.dump(), startup::to_json_text(current)) << "pages get the keys in their order";
}

// Runs 4 × 200 = 800 publishes at once. There are 800 distinct sequence numbers and the largest is
// 800, so no number was repeated or skipped among 1 to 800.
TEST_F(Status, ConcurrentPublishersNeverShareASequenceNumber)
{
    constexpr int THREADS = 4, EACH = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < EACH; ++i)
                startup::publish(*app, Phase::Checking, "x", std::nullopt, std::nullopt);
        });
    for (auto& t : threads)
        t.join();
    std::set<uint64_t> seen;
    for (auto const& e : headless::events(startup::STATUS_EVENT))
        seen.insert(e.payload["seq"].get<uint64_t>());
    EXPECT_EQ(seen.size(), size_t(THREADS * EACH));
    EXPECT_EQ(*seen.rbegin(), uint64_t(THREADS * EACH));
    EXPECT_EQ(startup::launcher_status().seq, uint64_t(THREADS * EACH));
}

// A page command can hold the main thread for a minute (apply_pending_update); statuses and
// events from other threads still go out meanwhile.
TEST_F(Status, PublishingNeverWaitsForTheMainThread)
{
    // Runs the shell loop on its own thread, then occupies it with a task that blocks until
    // `release`. `entered` makes sure the loop is truly busy before publishing starts.
    std::thread loop([&] { shell::run(*app, {}); });
    std::promise<void> release;
    auto held = release.get_future().share();
    std::promise<void> entered;
    ASSERT_TRUE(app->run_on_main_thread([&entered, held] {
        entered.set_value();
        held.wait();
    }));
    entered.get_future().wait();

    auto published = std::async(std::launch::async, [&] {
        startup::publish(*app, Phase::Starting, "Starting Quenmark\u2026", std::nullopt, std::nullopt);
        startup::announce_update_ready(*app, "2.0.0");
    });
    // Publishing gets up to 20 s while the main thread is blocked; a timeout means it waited for
    // that thread.
    bool went_out = published.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // The release comes before any check, so a failure cannot leave the loop blocked and
    // loop.join() hanging.
    release.set_value();
    published.wait();
    EXPECT_TRUE(went_out) << "publishing waited for the busy main thread";
    EXPECT_EQ(headless::events(startup::STATUS_EVENT).size(), 1u);
    EXPECT_EQ(headless::events(startup::UPDATE_READY_EVENT).size(), 1u);
    app->exit(0);
    loop.join();
}

// Byte counts are shown in MiB (1,048,576 bytes), rounded to nearest with ties to even: 1,572,864
// is 1.5 and becomes 2, 2,621,440 is 2.5 and becomes 2, 3,670,016 is 3.5 and becomes 4, and
// 5,000,000 is about 4.77 and becomes 5.
TEST(Mebibytes, RoundToNearestWithTiesToEven)
{
    struct Case {
        uint64_t bytes;
        std::string shown;
    };
    std::vector<Case> cases {
        { 0, "0" },
        { 524'287, "0" },          // just under half
        { 524'288, "0" },          // exactly 0.5: to the even 0
        { 524'289, "1" },
        { 1'048'576, "1" },
        { 1'572'864, "2" },        // exactly 1.5
        { 2'621'440, "2" },        // exactly 2.5
        { 3'670'016, "4" },        // exactly 3.5
        { 5'000'000, "5" },
        { 1'073'741'824, "1024" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(startup::mebibytes(c.bytes), c.shown) << c.bytes;
}

// Each progress step maps to a phase, a message and an optional bar value. Sizes use the MiB
// rounding above, and the bar value is downloaded over total, capped at 1.
TEST(ProgressStatus, EachStepOfBundleWorkHasItsLine)
{
    struct Case {
        bundle_manager::Progress step;
        startup::StatusLine line;
    };
    // 5,000,000 of 10,485,760 shows "5 / 10 MB" with a bar at their ratio, about 0.477. An unknown
    // total, or a total of 0, shows sizes only and no bar. 3,000,000 of 1,000,000 rounds to "3 / 1
    // MB" and the bar is capped at 1.0.
    std::vector<Case> cases {
        { progress::Checking {}, { Phase::Checking, "Checking for updates\u2026", std::nullopt } },
        { progress::Downloading { 5'000'000, 10'485'760 }, { Phase::Downloading, "Downloading Quenmark engine\u2026 5 / 10 MB", 5'000'000.0 / 10'485'760.0 } },
        { progress::Downloading { 2'621'440, std::nullopt }, { Phase::Downloading, "Downloading Quenmark engine\u2026 2 MB", std::nullopt } },
        { progress::Downloading { 1'572'864, 0 }, { Phase::Downloading, "Downloading Quenmark engine\u2026 2 / 0 MB", std::nullopt } },
        // More than announced: the bar stays full.
        { progress::Downloading { 3'000'000, 1'000'000 }, { Phase::Downloading, "Downloading Quenmark engine\u2026 3 / 1 MB", 1.0 } },
        { progress::Downloading { 0, 1 }, { Phase::Downloading, "Downloading Quenmark engine\u2026 0 / 0 MB", 0.0 } },
        { progress::Preparing { "1.4.0-beta" }, { Phase::Installing, "Preparing Quenmark 1.4.0-beta\u2026", std::nullopt } },
        { progress::Installing {}, { Phase::Installing, "Verifying and installing\u2026", std::nullopt } },
    };
    for (auto const& c : cases) {
        auto line = startup::progress_status(c.step);
        EXPECT_EQ(line, c.line) << c.line.message;
        // The messages use the single ellipsis character, never three dots.
        EXPECT_EQ(line.message.find("..."), std::string::npos);
    }
    // Even at the largest uint64_t values, downloaded over total still gives a full bar of exactly
    // 1.0.
    auto huge = startup::progress_status(progress::Downloading { std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max() });
    EXPECT_EQ(huge.progress, 1.0);
}

// The engine update's ready payload is one object holding only the version.
TEST(UpdateReady, PayloadIsAnObjectWithTheVersionAlone)
{
    EXPECT_EQ(startup::to_json(startup::UpdateReady { "2.0.0-rc.1" }).dump(), R"({"version":"2.0.0-rc.1"})");
}
