/*
 * Drives app_updater::check_and_install end to end against a local distribution server. The
 * fixture makes a release key pair and an install folder at 1.0.0. offer publishes a tar.gz
 * package and a feed entry whose signature covers the package plus a version text, and service
 * returns the builder aimed at that feed. Each test resolves the returned future, then checks the
 * answered version, the version on disk, the log and which server paths were fetched. The failure
 * table runs one arrangement per case and requires the error to begin with the failing step while
 * the install stays at 1.0.0.
 */
#include "app_updater/app_updater.hpp"

#include "common/dist_server.hpp"
#include "support/log.hpp"
#include "update_service/fixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace update_fixtures;
using support::log::Level;

namespace {

class CheckAndInstall : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Its public half goes into the configuration and its private half signs each offered
        // package, so a package signed by any other pair has to be refused.
        keys = make_key_pair(tmp.path(), "release");
        prefix = tmp / "install" / "Quenmark";
        // Marks the folder as installed at 1.0.0, the same version service passes as running;
        // tests read installed_version(prefix) to see whether an install happened.
        make_install(prefix, "1.0.0");
    }

    // The builder as the application holds it: the `updater` configuration and the running
    // version 1.0.0; the install folder is the test's own.
    update_service::Builder service() const
    {
        auto b = update_service::builder(
            { { "endpoints", { server.url("/updater/latest.json") } }, { "pubkey", keys.pub_base64 } }, "1.0.0");
        b.install_dir = prefix;
        // The feed that offer_bytes writes names only the linux-x86_64-app platform, the first
        // target listed here.
        b.targets = std::vector<std::string> { "linux-x86_64-app", "linux-x86_64" };
        return b;
    }

    // Offers version with a package signed by `by` for `signed_version`.
    void offer(std::string const& version, std::string const& signed_version, KeyPair const& by)
    {
        // The entries carry the version, so a successful install leaves installed_version
        // reporting it.
        offer_bytes(make_tar_gz(launcher_entries(version)), version, signed_version, by);
    }

    void offer_bytes(std::string const& bytes, std::string const& version, std::string const& signed_version,
                     KeyPair const& by)
    {
        // The local copy exists because sign reads the package from a file; the server copy is
        // what the updater downloads.
        write_file(tmp / "q.tar.gz", bytes);
        server.put_file("packages/q.tar.gz", bytes);
        // The signed text is timestamp:1, a tab, then version:signed_version, so passing a
        // signed_version unlike version yields a valid signature for the wrong version, as the
        // 1.0.2 case needs.
        std::string sig = base64(sign(by, tmp / "q.tar.gz", "timestamp:1\tversion:" + signed_version));
        // The feed version carries a leading v that the signed text lacks; the success test still
        // expects 1.0.1 both answered and installed.
        nlohmann::json release { { "version", "v" + version },
                                 { "platforms", { { "linux-x86_64-app", { { "url", server.url("/packages/q.tar.gz") }, { "signature", sig } } } } } };
        server.put_file("updater/latest.json", release.dump());
    }

    TempDir tmp;
    KeyPair keys;
    fs::path prefix;
    // Declared after tmp, so tmp already exists when the server is built on tmp/dist.
    test_common::DistServer server { tmp / "dist" };
};

}

TEST_F(CheckAndInstall, InstallsANewerLauncherAndAnswersItsVersion)
{
    offer("1.0.1", "1.0.1", keys);
    support::log::Capture log;
    auto outcome = app_updater::check_and_install(service()).get();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, "1.0.1");
    EXPECT_EQ(installed_version(prefix), "1.0.1");
    EXPECT_TRUE(log.contains(Level::Info, "quenmark_lib::app_updater", "launcher update v1.0.1 available (running v1.0.0); downloading"));
}

TEST_F(CheckAndInstall, NothingNewerAnswersNone)
{
    offer("1.0.0", "1.0.0", keys);
    support::log::Capture log;
    auto outcome = app_updater::check_and_install(service()).get();
    ASSERT_TRUE(outcome) << outcome.error();
    // An empty value, not an error, means nothing newer; the checks below show nothing was logged
    // under the updater's target and no download was made.
    EXPECT_FALSE(*outcome);
    for (auto const& r : log.records())
        EXPECT_NE(r.target, "quenmark_lib::app_updater") << r.message;
    EXPECT_TRUE(server.requests_for("/packages/q.tar.gz").empty());
}

TEST_F(CheckAndInstall, EachStepPrefixesItsFailure)
{
    // A second pair in the same folder, used only to sign a package the configured public key must
    // reject.
    KeyPair other = make_key_pair(tmp.path(), "other");
    struct Case {
        std::string_view what;
        std::function<update_service::Builder()> arrange;
        std::string prefix;
    };
    Case const cases[] = {
        { "configuration refused", [&] {
              auto b = service();
              b.config["pubkey"] = "not a key";
              return b;
          },
          "updater: invalid `updater` pubkey: " },
        { "feed unreachable", [&] {
              auto b = service();
              // Nothing answers on port 1 of loopback, so sending fails; the expected prefix stops
              // after the url, leaving out the system's error text.
              b.config["endpoints"] = { "http://127.0.0.1:1/updater/latest.json" };
              return b;
          },
          "update check: error sending request for url (http://127.0.0.1:1/updater/latest.json): " },
        { "feed failing", [&] {
              // Overrides the feed file with a 503 and an empty body; clear_rules at the top of
              // each iteration drops it before the next case.
              server.rule({ .path = "/updater/latest.json", .status = 503, .body = "" });
              return service();
          },
          "update check: the update feed answered 503 Service Unavailable" },
        { "feed without a signature", [&] {
              server.put_file("updater/latest.json", R"({"version":"1.0.1","url":"https://d/q.tar.gz"})");
              return service();
          },
          "update check: the `signature` field was not set on the updater response" },
        { "signed by another key", [&] {
              offer("1.0.1", "1.0.1", other);
              return service();
          },
          "install v1.0.1: the package was signed with key " },
        { "signed for another version", [&] {
              offer("1.0.1", "1.0.2", keys);
              return service();
          },
          "install v1.0.1: the package is signed as version 1.0.2, but the feed offers version 1.0.1" },
        // libarchive fails this one without any error text; the check answers all the same.
        { "signed but malformed", [&] {
              // A gzip of a lone tar header and a block of 'a' bytes is signed correctly but is no
              // readable package, so only the read step can fail.
              offer_bytes(gzip(tar_header("././@LongLink", 'L', 600) + std::string(512, 'a')), "1.0.1", "1.0.1", keys);
              return service();
          },
          "install v1.0.1: the update package could not be read: " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        server.clear_rules();
        auto outcome = app_updater::check_and_install(c.arrange()).get();
        ASSERT_FALSE(outcome);
        // Matching only the prefix pins the failing step while leaving out text supplied by the
        // system or a library.
        EXPECT_TRUE(outcome.error().text.starts_with(c.prefix)) << outcome.error();
        // Whatever step fails, the 1.0.0 install must stay untouched.
        EXPECT_EQ(installed_version(prefix), "1.0.0");
    }
}
