// "window.json": the bytes a save writes and the rules a load reads them by.
#include "harness.hpp"

#include <cmath>
#include <limits>

using windows::WindowGeometry;
using windows_test::DataDir;

TEST(GeometryFile, IsWrittenAsFourFloatingPointLinesInFieldOrder)
{
    EXPECT_EQ(windows::geometry_text({ 1280, 840, 100, -20.5 }),
        "{\n"
        "  \"width\": 1280.0,\n"
        "  \"height\": 840.0,\n"
        "  \"x\": 100.0,\n"
        "  \"y\": -20.5\n"
        "}\n");
}

// Every number gets the shortest digits that read back to the same double, and a whole number
// still gets a fraction or an exponent: -1440 prints as "-1440.0", but 1e16 and 1e21 print in
// exponent form. The cases run up to the largest finite double and down to the smallest subnormal,
// 5e-324.
TEST(GeometryFile, NumbersAreTheShortestFormThatReadsBackAlwaysWithFractionOrExponent)
{
    struct Case {
        double value;
        char const* text;
    };
    Case const cases[] = {
        { 0, "0.0" },
        { -0.0, "-0.0" },
        { 959.5, "959.5" },
        { 0.1, "0.1" },
        { 1.0 / 3, "0.3333333333333333" },
        { -1440, "-1440.0" },
        { 1e21, "1e21" },
        { 1e16, "1e16" },
        { -2.5e-7, "-2.5e-7" },
        { 1e100, "1e100" },
        { 1.7976931348623157e308, "1.7976931348623157e308" },
        { 5e-324, "5e-324" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(windows::number_text(c.value), c.text);
        // All four fields get the value and go through geometry_text and read_geometry_text, so
        // the test checks that the reader recovers the exact double written, not only that the
        // text matches.
        WindowGeometry g { c.value, c.value, c.value, c.value };
        auto back = windows::read_geometry_text(windows::geometry_text(g));
        ASSERT_TRUE(back) << back.error();
        // Comparing doubles cannot tell -0.0 from 0.0, so the sign bit of one field is checked on
        // its own to prove that -0.0 survives the round trip.
        EXPECT_EQ(std::signbit(back->x), std::signbit(c.value));
        EXPECT_EQ(*back, g);
    }
}

TEST(GeometryFile, ReadingRules)
{
    struct Case {
        char const* name;
        char const* text;
        std::optional<WindowGeometry> expected;
    };
    // Accepted: an object with the four keys in any order, integer or decimal values, extra keys
    // whose values are skipped, or an array of exactly four numbers in width, height, x, y order,
    // with white space around it. Rejected: a missing or repeated key (even a duplicate nested
    // inside a skipped value), a string or null value, an array of any other length, text after
    // the value, and a lone number.
    Case const cases[] = {
        { "object", R"({"width": 1280.0, "height": 840.0, "x": 10.0, "y": 20.0})", WindowGeometry { 1280, 840, 10, 20 } },
        { "integers and other key order", R"({"y": -5, "x": 7, "height": 700, "width": 1000})", WindowGeometry { 1000, 700, 7, -5 } },
        { "unknown keys skipped", R"({"width": 1, "height": 2, "x": 3, "y": 4, "maximized": {"a": [true]}})", WindowGeometry { 1, 2, 3, 4 } },
        { "array in field order", "[1280, 840.5, -3, 4e2]", WindowGeometry { 1280, 840.5, -3, 400 } },
        { "white space around", " \n{\"width\":1,\"height\":2,\"x\":3,\"y\":4}\n\n", WindowGeometry { 1, 2, 3, 4 } },
        { "missing y", R"({"width": 1280, "height": 840, "x": 10})", std::nullopt },
        { "key given twice", R"({"width": 1280, "height": 840, "x": 10, "y": 20, "x": 30})", std::nullopt },
        { "duplicate inside an ignored key", R"({"width": 1, "height": 2, "x": 3, "y": 4, "z": {"a": 1, "a": 2}})", std::nullopt },
        { "value of another type", R"({"width": "1280", "height": 840, "x": 10, "y": 20})", std::nullopt },
        { "null value", R"({"width": 1280, "height": 840, "x": null, "y": 20})", std::nullopt },
        { "array too short", "[1280, 840, 10]", std::nullopt },
        { "array too long", "[1280, 840, 10, 20, 30]", std::nullopt },
        { "not JSON", "width=1280", std::nullopt },
        { "empty", "", std::nullopt },
        { "truncated", "{\n  \"width\": 1280.0,\n  \"height\": 84", std::nullopt },
        { "trailing garbage", R"({"width": 1, "height": 2, "x": 3, "y": 4} x)", std::nullopt },
        { "a bare number", "1280", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = windows::read_geometry_text(c.text);
        if (c.expected) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, *c.expected);
        } else {
            // A rejected case checks only that the read failed, not the error text.
            EXPECT_FALSE(read);
        }
    }
}

// The loader turns every unusable file into nullopt rather than an error: an absent file, a
// truncated one, non-JSON bytes, numbers too large for a double, or a folder in the file's place.
TEST(GeometryFile, LoadTreatsAnythingUnusableAsNoSavedGeometry)
{
    DataDir data;
    EXPECT_EQ(windows::load_window_geometry(), std::nullopt) << "no file";

    std::string const good = windows::geometry_text({ 1280, 840, 10, 20 });
    // The cuts are an empty file, a single byte, half the text, and all but the last three bytes;
    // that last cut drops the "\n}\n" ending, leaving an object with no closing brace.
    for (size_t cut : { size_t(0), size_t(1), good.size() / 2, good.size() - 3 }) {
        SCOPED_TRACE(cut);
        data.write(good.substr(0, cut));
        EXPECT_EQ(windows::load_window_geometry(), std::nullopt);
    }
    // 1e999 and -1e400 are valid JSON syntax but lie outside the range of a double, and the load
    // is expected to refuse them rather than keep an infinite width or position.
    for (char const* text : { "\x89PNG\r\n\x1a\n garbage", R"({"width": 1e999, "height": 840, "x": 0, "y": 0})",
             R"({"width": 1280, "height": 840, "x": -1e400, "y": 0})" }) {
        SCOPED_TRACE(text);
        data.write(text);
        EXPECT_EQ(windows::load_window_geometry(), std::nullopt);
    }

    std::filesystem::remove(data.file());
    // A folder with the file's name makes the read fail in the filesystem, before any parsing.
    std::filesystem::create_directory(data.file());
    EXPECT_EQ(windows::load_window_geometry(), std::nullopt) << "a folder in its place";
}

TEST(GeometryFile, LoadRaisesTheSizeToTheMinimumAndKeepsThePosition)
{
    DataDir data;
    data.write(R"({"width": 500, "height": 300, "x": -40.5, "y": 12})");
    // Width 500 and height 300 are raised to the 960 × 640 minimum, while the position is kept
    // exactly, negative fraction included.
    EXPECT_EQ(windows::load_window_geometry(), (WindowGeometry { 960, 640, -40.5, 12 }));
    // Each side is raised on its own: 961.5 is above 960 and stays, while 639.9 is just under 640
    // and is raised to it.
    data.write(R"([961.5, 639.9, 0, 0])");
    EXPECT_EQ(windows::load_window_geometry(), (WindowGeometry { 961.5, 640, 0, 0 }));
}
