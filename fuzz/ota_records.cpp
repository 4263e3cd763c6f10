// The engine manifest and update-check readers on arbitrary response bodies, each decision and
// each value held against an independent reading of the records under the reading rules.
#include "bundle_manager/updates.hpp"
#include "json_oracle.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using oracle::Kind;

std::optional<std::string> text(oracle::json const& v)
{
    return v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt;
}

}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string_view body(reinterpret_cast<char const*>(data), size);
    auto doc = oracle::parse(body);

    auto manifest = bundle_manager::read_ota_manifest(body);
    std::optional<std::vector<oracle::json>> want_manifest;
    if (doc)
        want_manifest = oracle::record(*doc,
                                       { { "version", Kind::String },
                                         { "minAppVersion", Kind::String, true },
                                         { "url", Kind::String },
                                         { "sha256", Kind::String },
                                         { "signature", Kind::String },
                                         { "size", Kind::U64, true } },
                                       5);
    if (manifest.has_value() != want_manifest.has_value())
        oracle::disagree("manifest", manifest.has_value(), want_manifest.has_value(), manifest ? "" : manifest.error());
    if (manifest) {
        auto const& v = *want_manifest;
        bundle_manager::OtaManifest expected { v[0].get<std::string>(), text(v[1]), v[2].get<std::string>(),
                                               v[3].get<std::string>(), v[4].get<std::string>(), std::nullopt };
        if (!v[5].is_null())
            expected.size = v[5].get<std::uint64_t>();
        if (!(*manifest == expected))
            oracle::disagree("manifest values", true, true, "differ");
    }

    auto check = bundle_manager::read_update_check(body);
    std::optional<std::vector<oracle::json>> want_check;
    if (doc)
        want_check = oracle::record(*doc, { { "update", Kind::Bool }, { "version", Kind::String, true } }, 2);
    if (check.has_value() != want_check.has_value())
        oracle::disagree("update check", check.has_value(), want_check.has_value(), check ? "" : check.error());
    if (check && !(*check == bundle_manager::UpdateCheck { (*want_check)[0].get<bool>(), text((*want_check)[1]) }))
        oracle::disagree("update check values", true, true, "differ");
    return 0;
}
