// The engine's health reply body, as the launcher reads it while waiting for the engine: the
// decision and the values held against an independent reading of the envelope and the
// record inside it.
#include "api_bridge/api_bridge.hpp"
#include "json_oracle.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string_view body(reinterpret_cast<char const*>(data), size);
    auto got = api_bridge::read_health(body);

    using oracle::Kind;
    std::optional<std::vector<oracle::json>> want;
    if (auto doc = oracle::parse(body))
        if (auto envelope = oracle::record(*doc, { { "data", Kind::Any } }, 1))
            want = oracle::record((*envelope)[0], { { "app", Kind::String }, { "bundleVersion", Kind::String, true } }, 1);

    if (got.has_value() != want.has_value())
        oracle::disagree("health", got.has_value(), want.has_value(), got ? "" : got.error());
    if (got) {
        auto const& v = *want;
        std::optional<std::string> version;
        if (v[1].is_string())
            version = v[1].get<std::string>();
        if (got->app != v[0].get<std::string>() || got->bundle_version != version)
            oracle::disagree("health values", true, true, "differ");
    }
    return 0;
}
