/*
 * Tests support::json_record against a four-field record shaped like a manifest. read() accepts an
 * object matched by key or an array matched by position, and each parameterized case pairs an
 * input text with either success or a fragment of the expected error. The remaining tests pin down
 * write_pretty's layout and its handling of invalid UTF-8, and where parse_strict's depth limit
 * falls.
 */
#include "support/json_record.hpp"

#include <gtest/gtest.h>

namespace jr = support::json_record;

namespace {

// Shaped like the engine manifest: two optional fields, one inside the array's required part.
constexpr jr::Field manifest_fields[] = {
    { "version", jr::Type::String },
    { "minAppVersion", jr::Type::String, jr::Presence::Optional },
    { "url", jr::Type::String },
    { "size", jr::Type::U64, jr::Presence::Optional },
};
// The 3 is how many leading fields an array must supply: array_min's three elements pass, while
// array_short's two fail with a message naming 3.
constexpr jr::Record manifest { "Manifest", manifest_fields, 3 };

struct Case {
    char const* name;
    char const* text;
    char const* error;  // nullptr: reads
};

// Gives gtest the case name to print in failure output, rather than the raw bytes of the struct.
void PrintTo(Case const& c, std::ostream* os) { *os << c.name; }

class Reading : public ::testing::TestWithParam<Case> { };

TEST_P(Reading, FollowsTheRecordRules)
{
    auto const& c = GetParam();
    auto values = jr::read(c.text, manifest);
    if (c.error) {
        ASSERT_FALSE(values) << c.text;
        EXPECT_NE(values.error().find(c.error), std::string::npos) << values.error();
    } else {
        ASSERT_TRUE(values) << values.error();
        // Every passing case puts version "1.0" first, as an object or as an array, so index 0
        // shows that fields were mapped correctly.
        EXPECT_EQ((*values)[0], "1.0");
    }
}

// The generator turns each Case name into the test's suffix, so every name must be unique and made
// only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Reading,
    ::testing::Values(
        Case { "object", R"({"version":"1.0","url":"u"})", nullptr },
        Case { "unknown_keys_skipped", R"({"version":"1.0","url":"u","extra":{"a":[1,2]}})", nullptr },
        Case { "nulls_for_optional", R"({"version":"1.0","minAppVersion":null,"url":"u","size":null})", nullptr },
        Case { "size_max_u64", R"({"version":"1.0","url":"u","size":18446744073709551615})", nullptr },
        Case { "array_min", R"(["1.0",null,"u"])", nullptr },
        Case { "array_full", R"(["1.0","2","u",5])", nullptr },
        Case { "whitespace_after", "{\"version\":\"1.0\",\"url\":\"u\"}\n\t ", nullptr },
        Case { "duplicate_key", R"({"version":"1.0","version":"1.0","url":"u"})", "duplicate field `version`" },
        Case { "duplicate_nested_key", R"({"version":"1.0","url":"u","x":{"a":1,"a":2}})", "duplicate field `a`" },
        Case { "missing_required", R"({"version":"1.0"})", "missing field `url`" },
        Case { "case_matters", R"({"Version":"1.0","url":"u"})", "missing field `version`" },
        Case { "null_required", R"({"version":null,"url":"u"})", "invalid type" },
        Case { "wrong_type", R"({"version":1,"url":"u"})", "invalid type" },
        Case { "negative_size", R"({"version":"1.0","url":"u","size":-1})", "invalid type" },
        Case { "fractional_size", R"({"version":"1.0","url":"u","size":1.5})", "invalid type" },
        Case { "size_over_u64", R"({"version":"1.0","url":"u","size":18446744073709551616})", "invalid type" },
        Case { "trailing_text", R"({"version":"1.0","url":"u"} x)", "parse error" },
        Case { "two_values", R"({"version":"1.0","url":"u"}{})", "parse error" },
        Case { "array_short", R"(["1.0",null])", "invalid length 2, expected struct Manifest with 3 elements" },
        Case { "array_long", R"(["1.0",null,"u",1,2])", "trailing characters" },
        Case { "scalar", R"("1.0")", "invalid type" },
        Case { "empty", "", "parse error" },
        Case { "truncated", R"({"version":"1.0","ur)", "parse error" },
        Case { "bad_utf8", "{\"version\":\"1.0\",\"url\":\"\xff\"}", "parse error" },
        Case { "deep_nesting", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]", "recursion limit" }),
    [](auto const& info) { return std::string(info.param.name); });

TEST(WritePretty, TwoSpacesFinalNewlineAndPlainSlashes)
{
    nlohmann::json v = nlohmann::json::object();
    v["version"] = "2.0.0";
    v["path"] = "/a/\"b\"\\c/é";
    // Keys come out sorted ("path" before "version") with two-space indent; the quote and
    // backslash are escaped, while "/" and é stay as they are.
    EXPECT_EQ(jr::write_pretty(v), "{\n  \"path\": \"/a/\\\"b\\\"\\\\c/é\",\n  \"version\": \"2.0.0\"\n}\n");
}

TEST(WritePretty, InvalidUtf8BecomesReplacementCharacter)
{
    nlohmann::json v = std::string("a\xff");
    EXPECT_EQ(jr::write_pretty(v), "\"a\xEF\xBF\xBD\"\n");
}

}

// The depth limit counts arrays and objects, so what the innermost one holds does not move it.
TEST(ParseStrict, DepthLimitFallsOnTheSameNestingWhateverTheInnermostHolds)
{
    auto nest = [](int depth, std::string_view open, std::string_view inner, std::string_view close) {
        std::string text;
        for (int i = 0; i < depth; ++i)
            text += open;
        text += inner;
        for (int i = 0; i < depth; ++i)
            text += close;
        return text;
    };
    for (std::string_view inner : { "", "1" }) {
        EXPECT_TRUE(jr::parse_strict(nest(jr::MAX_DEPTH, "[", inner, "]"))) << inner;
        auto deeper = jr::parse_strict(nest(jr::MAX_DEPTH + 1, "[", inner, "]"));
        ASSERT_FALSE(deeper) << inner;
        EXPECT_EQ(deeper.error(), "recursion limit exceeded");
    }
    // Each {"a": opens one object and the innermost {} adds one more, so MAX_DEPTH-1 wrappers make
    // MAX_DEPTH objects, which pass; MAX_DEPTH wrappers make one too many.
    EXPECT_TRUE(jr::parse_strict(nest(jr::MAX_DEPTH - 1, R"({"a":)", "{}", "}")));
    EXPECT_FALSE(jr::parse_strict(nest(jr::MAX_DEPTH, R"({"a":)", "{}", "}")));
}
