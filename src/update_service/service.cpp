/*
 * Turns the `updater` configuration into an Updater, asks the feed endpoints whether a newer
 * launcher is offered, and downloads, verifies and installs that offer. `build` checks the
 * endpoints, the public key and the running version, and settles the install folder. `check` and
 * `download_and_install` both take the resulting Updater. `check` returns an Update, which
 * `download_and_install` consumes; it fetches the bytes under a size cap and checks the minisign
 * signature and the signed version before anything is installed. Both requests share the header
 * list and user agent built by the helpers below.
 */
#include "update_service/service.hpp"

#include "quenmark_build_settings.hpp"
#include "support/log.hpp"
#include "support/http.hpp"
#include "support/json_record.hpp"
#include "support/platform.hpp"
#include "update_service/feed.hpp"
#include "update_service/install.hpp"
#include "update_service/log_target.hpp"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>

namespace update_service {

namespace jr = support::json_record;
namespace http = support::http;
using support::log::Level;

namespace {

// `build` reads the values by position, index 0 as endpoints and index 1 as pubkey, so the order
// here must match those reads.
constexpr jr::Field CONFIG_FIELDS[] = {
    { "endpoints", jr::Type::Array },
    { "pubkey", jr::Type::String },
};
// The 2 is the number of entries in CONFIG_FIELDS.
constexpr jr::Record CONFIG { "UpdaterConfig", CONFIG_FIELDS, 2 };

std::string user_agent()
{
    return fmt::format("quenmark-update-service/{}", build_settings::APP_VERSION);
}

// Compares case-insensitively. Strings of different lengths never match, so "Accept-Language" is
// not taken for "Accept". The cast to unsigned char keeps `tolower` defined for bytes above 127.
bool same_name(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

// The configured headers, plus Accept when none of that name is configured.
std::vector<std::string> request_headers(Updater const& updater, std::string_view accept)
{
    std::vector<std::string> out;
    bool has_accept = false;
    for (auto const& [name, value] : updater.headers) {
        // A configured header named "accept" in any case replaces the default. With {"ACCEPT",
        // "text/plain"}, only "ACCEPT: text/plain" is sent. Configured headers keep their order.
        has_accept = has_accept || same_name(name, "Accept");
        out.push_back(fmt::format("{}: {}", name, value));
    }
    if (!has_accept)
        out.push_back(fmt::format("Accept: {}", accept));
    return out;
}

// Only 2xx counts as success. `check` handles 204 before calling this.
bool success(long status) { return status >= 200 && status <= 299; }

// "linux-x86_64" gives target "linux" and processor "x86_64".
feed::Placeholders placeholders(Updater const& updater)
{
    // Only the last target feeds the placeholders. With no targets both parts are empty. A name
    // without a dash, such as "linux", gives target "linux" and an empty processor, because
    // substr(0, npos) keeps the whole string.
    std::string name = updater.targets.empty() ? std::string() : updater.targets.back();
    size_t dash = name.find('-');
    return {
        updater.current_version,
        name.substr(0, dash),
        dash == std::string::npos ? std::string() : name.substr(dash + 1),
        "app",
    };
}

// Only http and https are accepted; plain http is logged but allowed. The timeout limits
// connecting, the response head and each read wait, not the whole transfer.
Result<http::Body> download(Updater const& updater, Update const& update, OnChunk const& on_chunk)
{
    auto scheme = feed::check_url(update.download_url);
    if (!scheme)
        return fail(scheme.error());
    if (*scheme != "https" && *scheme != "http")
        return fail(fmt::format("the update download URL {} uses the unsupported scheme `{}`", update.download_url, *scheme));
    if (*scheme != "https")
        QLOG(Level::Warn, LOG_TARGET, "the update download URL {} does not use the `https` protocol", update.download_url);

    http::Options options;
    options.connect_timeout = updater.timeout;
    options.response_timeout = updater.timeout;
    options.read_timeout = updater.timeout;
    options.headers = request_headers(updater, "application/octet-stream");
    options.user_agent = user_agent();

    http::Cap cap { MAX_PACKAGE_BYTES };
    cap.refuse_announced = true;
    auto got = http::download(update.download_url, options, cap, [&](http::Progress const& p) {
        // Empty progress reports are not passed on, and `on_chunk` may be empty.
        if (p.piece > 0 && on_chunk)
            on_chunk(p.piece, p.announced);
    });
    // A transfer error takes precedence over a refusal. A TooLarge refusal names
    // MAX_PACKAGE_BYTES, and any other refusal is reported as lack of memory.
    if (!got) {
        auto const& f = got.error();
        if (f.transfer)
            return fail(f.transfer->description);
        if (f.refusal == http::Refusal::TooLarge)
            return fail(fmt::format("the update package is larger than {} bytes", MAX_PACKAGE_BYTES));
        return fail("not enough memory for the update package");
    }
    if (!success(got->status))
        return fail(fmt::format("Download request failed with status: {}", http::status_text(got->status)));
    return std::move(got->body);
}

}

// Only config and version are filled; timeout, install_dir, targets and headers keep their empty
// defaults until the caller sets them.
Builder builder(nlohmann::json config, std::string current_version)
{
    Builder b;
    b.config = std::move(config);
    b.current_version = std::move(current_version);
    return b;
}

std::expected<Updater, Failure> build(Builder const& b)
{
    auto values = jr::read_value(b.config, CONFIG);
    if (!values)
        return fail(fmt::format("invalid `updater` configuration: {}", values.error()));
    Updater u;
    // Every endpoint must be a string with an http or https scheme. One bad entry fails the whole
    // build rather than being skipped. The order is kept and later decides which endpoint `check`
    // asks first.
    for (auto const& endpoint : (*values)[0]) {
        if (!endpoint.is_string())
            return fail("invalid `updater` configuration: an endpoint is not a string");
        auto text = endpoint.get<std::string>();
        auto scheme = feed::check_url(text);
        if (!scheme)
            return fail(fmt::format("invalid `updater` endpoint: {}", scheme.error()));
        if (*scheme != "https" && *scheme != "http")
            return fail(fmt::format("invalid `updater` endpoint `{}`: the scheme must be https or http", text));
        u.endpoints.push_back(std::move(text));
    }
    // An empty list is refused here, which is why `check` always has at least one endpoint to try.
    if (u.endpoints.empty())
        return fail("the `updater` configuration names no endpoints");

    auto key = minisign::read_public_key_base64((*values)[1].get<std::string>());
    if (!key)
        return fail(fmt::format("invalid `updater` pubkey: {}", key.error()));
    u.pubkey = *key;

    auto current = support::semver::parse(b.current_version);
    if (!current)
        return fail(fmt::format("the running version `{}` is not a semantic version: {}", b.current_version, current.error()));
    u.current = std::move(*current);
    // The version text is rebuilt from the parsed value, so Update and the feed placeholders use
    // this form rather than the caller's original text.
    u.current_version = support::semver::to_string(u.current);

    if (b.install_dir) {
        u.install_dir = *b.install_dir;
    } else {
        auto exe = platform::current_exe();
        if (!exe)
            return fail("the running launcher's path is unknown");
        auto dir = install::install_dir_for(*exe);
        // This error is passed on unchanged rather than wrapped with `fail`, so its Failure kind
        // survives.
        if (!dir)
            return std::unexpected(dir.error());
        u.install_dir = *dir;
    }
    // Whatever an interrupted installation of an earlier run left is tidied up here.
    if (auto ok = install::recover(u.install_dir); !ok)
        QLOG(Level::Warn, LOG_TARGET, "{}", ok.error());

    // A recovery failure is only logged; the build still succeeds.
    u.timeout = b.timeout;
    u.targets = b.targets ? *b.targets : platform::updater_targets();
    u.headers = b.headers;
    return u;
}

Result<std::optional<Update>> check(Updater const& updater)
{
    http::Options options;
    options.total_timeout = updater.timeout;
    options.headers = request_headers(updater, "application/json");
    options.user_agent = user_agent();

    std::optional<feed::Release> release;
    std::string last_error;
    // Endpoints are tried in order. A transport error, a non-2xx status or an unreadable body
    // moves on to the next one. The first readable release ends the loop, and a 204 ends the whole
    // check with no offer at once. If every endpoint fails, only the last error is returned.
    for (auto const& endpoint : updater.endpoints) {
        std::string url = feed::substitute(endpoint, placeholders(updater));
        auto response = http::get_all(url, options, MAX_FEED_BYTES);
        if (!response) {
            last_error = response.error().description;
            QLOG(Level::Error, LOG_TARGET, "update endpoint request failed: {}", last_error);
            continue;
        }
        if (response->status == 204) {
            QLOG(Level::Debug, LOG_TARGET, "update endpoint returned 204 No Content");
            return std::nullopt;
        }
        if (!success(response->status)) {
            QLOG(Level::Error, LOG_TARGET, "update endpoint did not respond with a successful status code");
            last_error = fmt::format("the update feed answered {}", http::status_text(response->status));
            continue;
        }
        auto read = feed::read_release(response->body);
        if (!read) {
            // The log says where the text comes from; the check fails with the reader's own words
            // ("the `signature` field was not set on the updater response").
            QLOG(Level::Error, LOG_TARGET, "failed to deserialize update response: {}", read.error());
            last_error = read.error();
            continue;
        }
        release = std::move(*read);
        break;
    }
    if (!release)
        return fail(last_error);

    // Only a strictly newer release is offered; an equal or older version gives none.
    if (support::semver::compare(release->version, updater.current) != std::strong_ordering::greater)
        return std::nullopt;

    auto package = feed::choose_package(*release, updater.targets);
    if (!package)
        return fail(package.error());
    return Update {
        support::semver::to_string(release->version),
        updater.current_version,
        package->url,
        package->signature,
        package->target,
        release->notes,
        release->pub_date,
    };
}

Result<void> download_and_install(Updater const& updater, Update const& update, OnChunk const& on_chunk,
                                  OnDownloadFinish const& on_finish)
{
    // `on_finish` runs only after the whole package has arrived, before any verification.
    auto bytes = download(updater, update, on_chunk);
    if (!bytes)
        return fail(bytes.error());
    if (on_finish)
        on_finish();

    auto signature = minisign::read_signature_base64(update.signature);
    if (!signature)
        return fail(signature.error());
    // This is a byte view over the downloaded body. The same bytes are both verified and
    // installed.
    std::span<uint8_t const> data(reinterpret_cast<uint8_t const*>(bytes->data()), bytes->size());
    if (auto ok = minisign::verify(updater.pubkey, *signature, data); !ok)
        return fail(ok.error());
    // After the signature checks out, its trusted comment must also match the offered version. Any
    // failure up to here returns before `install_package`, leaving the installed launcher
    // untouched.
    if (auto ok = minisign::check_signed_version(signature->trusted_comment, update.version); !ok)
        return fail(ok.error());

    if (auto ok = install::install_package(data, updater.install_dir); !ok)
        return fail(ok.error());
    QLOG(Level::Info, LOG_TARGET, "installed launcher v{} in {}", update.version, updater.install_dir.string());
    return {};
}

}
