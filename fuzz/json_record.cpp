// The JSON record reader on arbitrary text, its accept/refuse decision and the values it
// returns held against an independent reading under the same rules. The first byte picks the
// record; the rest is the text.
#include "json_oracle.hpp"
#include "support/json_record.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace jr = support::json_record;

namespace {

struct Shape {
    std::vector<jr::Field> fields;
    size_t min_array_len;
};

oracle::Kind kind_of(jr::Type t)
{
    switch (t) {
    case jr::Type::String: return oracle::Kind::String;
    case jr::Type::Bool: return oracle::Kind::Bool;
    case jr::Type::U64: return oracle::Kind::U64;
    case jr::Type::Object: return oracle::Kind::Object;
    default: return oracle::Kind::Any;
    }
}

std::vector<Shape> const& shapes()
{
    using enum jr::Type;
    constexpr auto opt = jr::Presence::Optional;
    static std::vector<Shape> const all {
        { { { "version", String }, { "minAppVersion", String, opt }, { "size", U64, opt } }, 1 },
        { { { "update", Bool }, { "version", String, opt } }, 2 },
        { { { "a", U64 }, { "b", Bool, opt }, { "c", Object, opt }, { "d", Any, opt } }, 1 },
        { { { "x", String, opt }, { "y", U64, opt } }, 0 },
    };
    return all;
}

}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size == 0)
        return 0;
    Shape const& shape = shapes()[data[0] % shapes().size()];
    std::string_view text(reinterpret_cast<char const*>(data) + 1, size - 1);

    jr::Record const record { "Fuzz", shape.fields, shape.min_array_len };
    auto got = jr::read(text, record);

    std::vector<oracle::Field> fields;
    for (auto const& f : shape.fields)
        fields.push_back({ f.key, kind_of(f.type), f.presence == jr::Presence::Optional });
    std::optional<std::vector<oracle::json>> want;
    if (auto doc = oracle::parse(text))
        want = oracle::record(*doc, fields, shape.min_array_len);

    if (got.has_value() != want.has_value())
        oracle::disagree("record", got.has_value(), want.has_value(), got ? "" : got.error());
    if (got && *got != *want)
        oracle::disagree("record values", true, true, "differ");
    // A document the reader takes whole must parse alone under the same rules.
    if (jr::parse_strict(text).has_value() != oracle::parse(text).has_value())
        oracle::disagree("document", jr::parse_strict(text).has_value(), oracle::parse(text).has_value());
    return 0;
}
