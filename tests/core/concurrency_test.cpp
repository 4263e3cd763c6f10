// Boots, foreground checks, engine updates and the post-boot background update overlapping on
// real threads. Built with ThreadSanitizer in CI: any data race or lock-order inversion fails
// the run.
#include "core/fixture.hpp"

#include "api_bridge/api_bridge.hpp"

#include <atomic>
#include <fmt/format.h>

using namespace core_test;
using namespace std::chrono_literals;
using startup::Phase;

using Concurrency = LauncherTest;

TEST_F(Concurrency, BootsChecksAndEngineUpdatesOverlapSafely)
{
    std::atomic<std::chrono::nanoseconds> now { std::chrono::hours(1) };
    startup::testing::set_clock([&] { return now.load(); });
    make_active(install_bundle("1.0.0"));
    make_pending(install_bundle("1.5.0"));
    publish("2.0.0", engine_zip("demo"));
    server->rule({ .path = "/update-check", .body = R"({"update": true, "version": "2.0.0"})" });
    launch();

    int busy = 0, applied = 0, refused = 0;
    for (int round = 0; round < 4; ++round) {
        // Each round the server offers another engine, which the post-boot work of the new
        // boot and the foreground check both prepare, while the page applies whatever is
        // pending and asks for the status.
        std::string version = fmt::format("3.0.{}", round);
        publish(version, engine_zip("demo"));
        server->rule({ .path = "/update-check", .body = fmt::format(R"({{"update": true, "version": "{}"}})", version) });

        std::vector<std::thread> drivers;
        auto boot_over = [] { return headless::wait_for([] { return !startup::testing::booting(); }, 120s); };
        // A boot, and a second one as soon as the first has handed over to its post-boot work.
        drivers.emplace_back([&] {
            (void)call_from_launcher("launcher_retry");
            std::this_thread::sleep_for(5ms);
            boot_over();
            std::this_thread::sleep_for(30ms);
            (void)call_from_launcher("launcher_retry");
        });
        drivers.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                now = now.load() + 300s;
                (void)headless::blur_window("main");
                (void)headless::focus_window("main");
                std::this_thread::sleep_for(5ms);
            }
        });
        drivers.emplace_back([&] {
            for (int i = 0; i < 4; ++i) {
                if (i == 1)
                    boot_over();  // the others may meet a boot; this one meets the post-boot work
                auto reply = call_from_engine("apply_pending_update");
                if (reply && *reply)
                    ++applied;
                else if (reply && reply->error() == startup::BUSY_TEXT)
                    ++busy;
                else
                    ++refused;
                std::this_thread::sleep_for(15ms);
            }
        });
        drivers.emplace_back([&] {
            for (int i = 0; i < 30; ++i) {
                auto reply = call_from_launcher("launcher_status");
                EXPECT_TRUE(reply && *reply);
            }
        });
        for (auto& t : drivers)
            t.join();
        ASSERT_TRUE(wait_for_quiet());
        // A round ends with nothing running; the next starts from there.
        ASSERT_FALSE(startup::testing::booting());
        ASSERT_FALSE(startup::testing::checking());
    }
    ASSERT_TRUE(wait_for_quiet());

    // Whatever order things happened in, the engine that runs is the active one, the main
    // window shows it, and every status had its own sequence number.
    auto active = active_version();
    ASSERT_TRUE(active);
    EXPECT_EQ(running_engine_version(), active);
    auto sent = statuses();
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(sent[i]["seq"], i + 1);
    EXPECT_EQ(startup::launcher_status().seq, sent.size());
    EXPECT_EQ(startup::launcher_status().phase, Phase::Ready);
    EXPECT_GT(busy + applied + refused, 0);
    RecordProperty("busy_answers", busy);
    RecordProperty("applied", applied);
    RecordProperty("boots", static_cast<int>(std::count_if(sent.begin(), sent.end(), [](auto const& s) {
                       return s["message"] == "Starting Quenmark\u2026";
                   })));
}
