/*
 * Tests support::semver against SemVer 2.0.0: parse must split accepted text into major, minor,
 * patch, pre-release and build identifiers, and to_string must return the same text. parse must
 * refuse malformed forms. compare must order a ladder of versions by precedence and then by build
 * metadata, and == must treat builds that differ only in leading zeros as different.
 */
#include "support/semver.hpp"

#include <gtest/gtest.h>

namespace semver = support::semver;

TEST(Semver, ReadsWhatSemver2Allows)
{
    struct Case {
        std::string_view text;
        uint64_t major, minor, patch;
        std::vector<std::string> pre, build;
    };
    // The cases cover identifiers made only of hyphens, a pre-release identifier with a leading
    // zero followed by a letter, build identifiers with leading zeros, and the largest uint64_t
    // major.
    Case const cases[] = {
        { "0.0.0", 0, 0, 0, {}, {} },
        { "1.0.0", 1, 0, 0, {}, {} },
        { "10.20.30", 10, 20, 30, {}, {} },
        { "1.0.0-alpha", 1, 0, 0, { "alpha" }, {} },
        { "1.0.0-alpha.1", 1, 0, 0, { "alpha", "1" }, {} },
        { "1.0.0-0.3.7", 1, 0, 0, { "0", "3", "7" }, {} },
        { "1.0.0-x.7.z.92", 1, 0, 0, { "x", "7", "z", "92" }, {} },
        { "1.0.0-x-y-z.--", 1, 0, 0, { "x-y-z", "--" }, {} },
        { "1.0.0-alpha+001", 1, 0, 0, { "alpha" }, { "001" } },
        { "1.0.0+20130313144700", 1, 0, 0, {}, { "20130313144700" } },
        { "1.0.0-beta+exp.sha.5114f85", 1, 0, 0, { "beta" }, { "exp", "sha", "5114f85" } },
        { "1.0.0+21AF26D3----117B344092BD", 1, 0, 0, {}, { "21AF26D3----117B344092BD" } },
        { "1.0.0-0A.is.legal", 1, 0, 0, { "0A", "is", "legal" }, {} },
        { "18446744073709551615.0.0", UINT64_MAX, 0, 0, {}, {} },
        { "1.2.3-rc.1", 1, 2, 3, { "rc", "1" }, {} },
        { "1.2.3-0.alpha-x", 1, 2, 3, { "0", "alpha-x" }, {} },
        { "1.2.3+build.007", 1, 2, 3, {}, { "build", "007" } },  // build identifiers may have leading zeros
        { "1.2.3-rc.1+sha.5114f85", 1, 2, 3, { "rc", "1" }, { "sha", "5114f85" } },
        { "4.5.6-beta.2+exp", 4, 5, 6, { "beta", "2" }, { "exp" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = semver::parse(c.text);
        ASSERT_TRUE(v) << v.error();
        EXPECT_EQ(v->major, c.major);
        EXPECT_EQ(v->minor, c.minor);
        EXPECT_EQ(v->patch, c.patch);
        EXPECT_EQ(v->pre, c.pre);
        EXPECT_EQ(v->build, c.build);
        // The round trip proves that identifiers are kept as text: "007" comes back as "007", not
        // "7".
        EXPECT_EQ(semver::to_string(*v), c.text);
    }
}

TEST(Semver, RefusesWhatSemver2Forbids)
{
    // Each is refused for one reason: a missing or extra part, a prefix or surrounding space, a
    // leading zero in a number or numeric pre-release identifier, an empty identifier, a character
    // outside letters, digits and hyphen, a second '+', or a major one above UINT64_MAX.
    for (std::string_view text : {
             "", "1", "1.2", "1.2.3.4", "v1.2.3", " 1.2.3", "1.2.3 ", "01.2.3", "1.02.3", "1.2.03", "1.2.3-",
             "1.2.3+", "1.2.3-01", "1.2.3-alpha..1", "1.2.3-alpha.", "1.2.3+build..1", "1.2.3-al_pha", "1.2.3+bü",
             "1.2.-3", "-1.2.3", "1..3", "a.b.c", "18446744073709551616.0.0", "1.2.3-+", "1.2.3+a+b",
             "1.0.0-rc..1", "1.0.0+a_b", "1..0", "1.0.x", "1.0.0-01", "1.00.0",
         }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(semver::parse(text));
    }
}

TEST(Semver, OrdersByPrecedenceThenBuild)
{
    // Each version is below the next one.
    std::string_view const ascending[] = {
        "0.9.9",
        "1.0.0-0",
        "1.0.0-1",
        "1.0.0-2",
        "1.0.0-10",
        "1.0.0-A",
        "1.0.0-alpha",
        "1.0.0-alpha.1",
        "1.0.0-alpha.beta",
        "1.0.0-beta",
        "1.0.0-beta.2",
        "1.0.0-beta.11",
        "1.0.0-rc.1",
        "1.0.0",
        "1.0.0+1",
        "1.0.0+2",
        "1.0.0+10",
        "1.0.0+a",
        "1.0.0+a.1",
        "1.0.1",
        "1.1.0",
        "1.10.0",
        "2.0.0",
        "18446744073709551615.0.0",
    };
    // Every pair is compared, including each version with itself, so the loop checks equality,
    // both directions of each pair and transitivity along the list.
    for (size_t i = 0; i < std::size(ascending); ++i) {
        for (size_t j = 0; j < std::size(ascending); ++j) {
            auto a = semver::parse(ascending[i]);
            auto b = semver::parse(ascending[j]);
            ASSERT_TRUE(a && b);
            // i <=> j on positions gives the expected strong_ordering. For example "1.0.0-2"
            // (index 3) against "1.0.0-10" (index 4) must be less, because numeric identifiers
            // compare as numbers. "10" against "A" must also be less, since numbers sort below
            // alphanumerics, and after the release "+2" < "+10" < "+a".
            EXPECT_EQ(semver::compare(*a, *b), i <=> j) << ascending[i] << " vs " << ascending[j];
        }
    }
}

TEST(Semver, BuildIdentifiersWithLeadingZerosStayDistinct)
{
    // "01" and "1" would tie as numbers; compare must still tell them apart, with "01" below "1",
    // and == must agree that they differ.
    auto a = semver::parse("1.0.0+01");
    auto b = semver::parse("1.0.0+1");
    ASSERT_TRUE(a && b);
    EXPECT_NE(semver::compare(*a, *b), std::strong_ordering::equal);
    EXPECT_EQ(semver::compare(*a, *b), std::strong_ordering::less);
    EXPECT_FALSE(*a == *b);
}
