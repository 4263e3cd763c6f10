// Rules of one self-update check on the headless shell: the ready version is there before its
// event goes out, and an install folder that is not the launcher's own is left to its package
// manager after a single log line.
#include "app_updater/schedule.hpp"
#include "common/dist_server.hpp"
#include "shell/headless/headless.hpp"
#include "support/log.hpp"
#include "update_service/fixtures.hpp"
#include "update_service/install.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace headless = shell::headless;
using namespace update_fixtures;
using namespace std::chrono_literals;
using support::log::Level;

namespace {

constexpr char TARGET[] = "quenmark_lib::app_updater";

// Whether a thread is blocked on the mutex, which the test holds: glibc's lock word is 2 once a
// second thread has asked for a taken mutex (1 while nobody waits).
bool someone_waits_for(std::mutex& mutex)
{
    return __atomic_load_n(&mutex.native_handle()->__data.__lock, __ATOMIC_ACQUIRE) == 2;
}

class CheckRules : public ::testing::Test {
protected:
    void SetUp() override
    {
        headless::reset();
        app_updater::testing::reset();
        keys = make_key_pair(tmp.path(), "release");
        prefix = tmp / "install" / "Quenmark";
        make_install(prefix, "1.0.0");
        shell::Context context;
        context.version = "1.0.0";
        context.plugins = { { "updater", { { "endpoints", { server.url("/updater/latest.json") } }, { "pubkey", keys.pub_base64 } } } };
        auto built = shell::build(shell::Builder {}, context);
        ASSERT_TRUE(built) << built.error();
        app = *built;
    }

    void TearDown() override
    {
        app_updater::testing::set_service(nullptr);
        app_updater::testing::reset();
        headless::reset();
    }

    void offer(std::string const& version)
    {
        std::string bytes = make_tar_gz(launcher_entries(version));
        write_file(tmp / "q.tar.gz", bytes);
        server.put_file("packages/q.tar.gz", bytes);
        std::string sig = base64(sign(keys, tmp / "q.tar.gz", "timestamp:1\tversion:" + version));
        nlohmann::json release { { "version", version }, { "url", server.url("/packages/q.tar.gz") }, { "signature", sig } };
        server.put_file("updater/latest.json", release.dump());
    }

    TempDir tmp;
    KeyPair keys;
    fs::path prefix;
    test_common::DistServer server { tmp / "dist" };
    std::optional<shell::App> app;
};

}

// The check stores the version under READY's lock and only then sends the event. While the
// test holds that lock, the event must not go out.
TEST_F(CheckRules, ReadyVersionIsStoredBeforeItsEventIsSent)
{
    offer("1.0.1");
    app_updater::testing::set_service([this](update_service::Builder& b) { b.install_dir = prefix; });
    support::log::Capture log;
    std::unique_lock<std::mutex> ready_lock(app_updater::testing::ready_slot().mutex, std::defer_lock);
    std::thread check;
    {
        // The check reads READY once at its start; take the lock only once it is downloading.
        check = std::thread([this] { app_updater::check_now(*app); });
        ASSERT_TRUE(headless::wait_for([&] {
            return log.contains(Level::Info, TARGET, "launcher update v1.0.1 available (running v1.0.0); downloading");
        }));
        ready_lock.lock();
    }
    ASSERT_TRUE(headless::wait_for([&] { return log.contains(Level::Info, TARGET, "launcher v1.0.1 installed; waiting for restart"); }));
    // Once the check waits for the lock it has done all it does before storing the version; an
    // emitter that did not need the lock would have sent the event by then.
    EXPECT_TRUE(headless::wait_for([] { return someone_waits_for(app_updater::testing::ready_slot().mutex); }))
        << "the check never asked for READY's lock";
    EXPECT_TRUE(headless::events(app_updater::APP_UPDATE_READY_EVENT).empty()) << "the event went out before the version was stored";
    ready_lock.unlock();
    check.join();
    EXPECT_EQ(app_updater::ready_version(), "1.0.1");
    EXPECT_EQ(headless::events(app_updater::APP_UPDATE_READY_EVENT).size(), 1u);
}

// This test program runs from the build tree, never from an install folder of the launcher's
// own: the check says so once and does nothing else, ever, in this process.
TEST_F(CheckRules, AFolderThatIsNotTheLaunchersOwnIsLeftToItsPackageManager)
{
    offer("1.0.1");
    support::log::Capture log;
    for (int i = 0; i < 3; ++i)
        app_updater::check_now(*app);

    size_t warnings = 0;
    for (auto const& r : log.records()) {
        if (r.target != TARGET)
            continue;
        EXPECT_EQ(r.level, Level::Warn) << r.message;
        EXPECT_TRUE(r.message.starts_with("launcher update failed: updater: ")) << r.message;
        EXPECT_TRUE(r.message.ends_with(update_service::install::PACKAGE_MANAGED)) << r.message;
        ++warnings;
    }
    EXPECT_EQ(warnings, 1u);
    EXPECT_TRUE(server.requests_for("/updater/latest.json").empty()) << "nothing was asked of the feed";
    EXPECT_EQ(app_updater::ready_version(), std::nullopt);
    EXPECT_EQ(installed_version(prefix), "1.0.0");
}
