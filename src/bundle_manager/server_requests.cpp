// The two questions the launcher asks the distribution server about the engine: the manifest
// and the update check. Each request builds its own client and keeps nothing afterwards.
#include "bundle_manager/updates.hpp"

#include "quenmark_build_settings.hpp"
#include "support/http.hpp"
#include "support/json_record.hpp"
#include "support/platform.hpp"

#include <fmt/format.h>
#include <mutex>

namespace bundle_manager {

namespace http = support::http;
namespace jr = support::json_record;

namespace {

std::mutex base_url_mutex;
std::string base_url_override;

// The whole request is allowed 2.5 s to get its response and 2.5 s more for the body.
constexpr http::Millis RECORD_TIME_LIMIT { 2'500 };

// Far above any real manifest; only a broken or hostile server sends more.
constexpr size_t MAX_RECORD_BYTES = 1 << 20;

// What the client reports when a body does not read as the expected record; the reader's
// own words are not part of the error text.
constexpr char DECODE_FAILURE[] = "error decoding response body";

struct RecordResponse {
    long status { 0 };
    std::string body;
};

bool is_success(long status)
{
    return status >= 200 && status <= 299;
}

// GET of a small JSON record. The body is read only for a successful status.
std::expected<RecordResponse, http::Failure> get_record(std::string const& url)
{
    http::Options options;
    options.response_timeout = RECORD_TIME_LIMIT;
    options.body_timeout = RECORD_TIME_LIMIT;
    RecordResponse response;
    bool too_large = false;
    auto sent = http::get(
        url, options,
        [&](http::Head const& head) {
            response.status = head.status;
            return is_success(head.status) ? http::Flow::Continue : http::Flow::Stop;
        },
        [&](std::span<char const> data) {
            if (response.body.size() + data.size() > MAX_RECORD_BYTES) {
                too_large = true;
                return http::Flow::Stop;
            }
            response.body.append(data.data(), data.size());
            return http::Flow::Continue;
        });
    if (!sent)
        return std::unexpected(sent.error());
    if (too_large)
        return std::unexpected(
            http::Failure { http::Stage::Body, fmt::format("response body exceeds {} bytes", MAX_RECORD_BYTES) });
    return response;
}

// A client that cannot be built is reported by its own words alone.
std::string failure_text(http::Failure const& f, std::string_view send_prefix, std::string_view body_prefix)
{
    switch (f.stage) {
    case http::Stage::Build: break;
    case http::Stage::Send: return std::string(send_prefix) + f.description;
    case http::Stage::Body: return std::string(body_prefix) + f.description;
    }
    return f.description;
}

std::optional<std::string> optional_text(nlohmann::json const& value)
{
    if (value.is_null())
        return std::nullopt;
    return value.get<std::string>();
}

}

std::string dist_base_url()
{
    std::lock_guard lock(base_url_mutex);
    if (!base_url_override.empty())
        return base_url_override;
    return build_settings::DIST_BASE_URL;
}

std::string manifest_url()
{
    return dist_base_url() + "/manifest.json";
}

std::string update_check_url()
{
    return dist_base_url() + "/update-check";
}

// OtaManifest, the body of "/manifest.json":
// - one JSON value with nothing but white space after it; a key given twice fails;
// - an object with the keys version, minAppVersion, url, sha256, signature, size (exact case;
//   other keys skipped), or an array of five or six values in that order;
// - version, url, sha256 and signature are required strings; minAppVersion is a string or
//   null/absent; size is a non-negative integer that fits in 64 bits, or null/absent.
// Nothing else is checked here: the callers test the version, the archive and its signature.
Result<OtaManifest> read_ota_manifest(std::string_view body)
{
    static constexpr jr::Field fields[] = {
        { "version", jr::Type::String },
        { "minAppVersion", jr::Type::String, jr::Presence::Optional },
        { "url", jr::Type::String },
        { "sha256", jr::Type::String },
        { "signature", jr::Type::String },
        { "size", jr::Type::U64, jr::Presence::Optional },
    };
    static constexpr jr::Record record { "OtaManifest", fields, 5 };
    auto values = jr::read(body, record);
    if (!values)
        return fail(values.error());
    auto const& v = *values;
    OtaManifest manifest;
    manifest.version = v[0].get<std::string>();
    manifest.min_app_version = optional_text(v[1]);
    manifest.url = v[2].get<std::string>();
    manifest.sha256 = v[3].get<std::string>();
    manifest.signature = v[4].get<std::string>();
    if (!v[5].is_null())
        manifest.size = v[5].get<std::uint64_t>();
    return manifest;
}

// UpdateCheck, the body of "/update-check":
// - one JSON value with nothing but white space after it; a key given twice fails;
// - an object with the keys update (required boolean) and version (string, or null/absent),
//   other keys skipped; or an array of exactly two values in that order.
Result<UpdateCheck> read_update_check(std::string_view body)
{
    static constexpr jr::Field fields[] = {
        { "update", jr::Type::Bool },
        { "version", jr::Type::String, jr::Presence::Optional },
    };
    static constexpr jr::Record record { "UpdateCheck", fields, 2 };
    auto values = jr::read(body, record);
    if (!values)
        return fail(values.error());
    return UpdateCheck { (*values)[0].get<bool>(), optional_text((*values)[1]) };
}

Result<OtaManifest> fetch_manifest()
{
    auto response = get_record(manifest_url());
    if (!response)
        return fail(failure_text(response.error(), "manifest fetch failed: ", "manifest parse failed: "));
    if (!is_success(response->status))
        return fail("manifest HTTP " + http::status_text(response->status));
    auto manifest = read_ota_manifest(response->body);
    if (!manifest)
        return fail(std::string("manifest parse failed: ") + DECODE_FAILURE);
    return manifest;
}

Result<bool> update_available(std::string const& app_version)
{
    auto installed = installed_bundle();
    if (!installed)
        return false;
    std::string url = http::with_query(update_check_url(), {
                                                               { "version", installed->version },
                                                               { "platform", platform::update_platform() },
                                                               { "app", app_version },
                                                           });
    auto response = get_record(url);
    if (!response)
        return fail(failure_text(response.error(), "update check failed: ", "update check parse failed: "));
    if (!is_success(response->status))
        return fail("update check HTTP " + http::status_text(response->status));
    auto check = read_update_check(response->body);
    if (!check)
        return fail(std::string("update check parse failed: ") + DECODE_FAILURE);

    // Read only now: the pending pointer may have changed while the request ran.
    auto pending = pending_bundle();
    if (!check->update || !check->version)
        return false;
    return !pending || pending->version != *check->version;
}

namespace testing {
void set_dist_base_url(std::string url)
{
    std::lock_guard lock(base_url_mutex);
    base_url_override = std::move(url);
}
}

}
