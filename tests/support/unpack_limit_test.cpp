#include "support/unpack_limit.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

using support::unpack::Budget;

// Pieces up to the limit pass, the piece that would pass it is refused and not counted, and
// no piece however large wraps the count around.
TEST(UnpackLimit, BudgetRefusesThePieceThatWouldPassTheLimit)
{
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t limit;
        std::vector<std::uint64_t> pieces;
        std::vector<bool> taken;
    };
    Case const cases[] = {
        { 10, { 4, 6, 0 }, { true, true, true } },
        { 10, { 4, 7, 6 }, { true, false, true } },
        { 10, { 11 }, { false } },
        { 0, { 0, 1 }, { true, false } },
        { 1000, { 1, MAX, MAX - 1, 999 }, { true, false, false, true } },
        { MAX, { MAX - 1, 1, 1 }, { true, true, false } },
    };
    for (auto const& c : cases) {
        Budget budget(c.limit);
        for (size_t i = 0; i < c.pieces.size(); ++i)
            EXPECT_EQ(budget.take(c.pieces[i]), c.taken[i]) << "limit " << c.limit << ", piece " << i;
    }
}

TEST(UnpackLimit, RecordedTotalSaturates)
{
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(support::unpack::add_recorded(1, 2), 3u);
    EXPECT_EQ(support::unpack::add_recorded(MAX - 1, 1), MAX);
    EXPECT_EQ(support::unpack::add_recorded(MAX - 1, 5), MAX);
    EXPECT_EQ(support::unpack::add_recorded(MAX, MAX), MAX);
}

TEST(UnpackLimit, SizeTextNeverShowsANeedAsItsFreeSpace)
{
    EXPECT_EQ(support::unpack::size_text(1023, true), "1023 bytes");
    EXPECT_EQ(support::unpack::size_text(1024, false), "1.0 KiB");
    // Just over 2.0 MiB needed, just under free: the two texts differ.
    EXPECT_EQ(support::unpack::size_text((2u << 20) + 1, true), "2.1 MiB");
    EXPECT_EQ(support::unpack::size_text((2u << 20) - 1, false), "1.9 MiB");
    EXPECT_EQ(support::unpack::size_text(std::numeric_limits<std::uint64_t>::max(), true), "16.0 EiB");
}

}
