/*
 * Checks HeldFlag, whose take() succeeds only while the shared atomic flag is clear and sets it;
 * the returned holder clears it when it ends, whether it leaves scope normally or through an
 * exception. It also checks that release() clears the flag early, that ending a released holder
 * leaves a later holder's flag set, and that after a move only the new holder ends the hold.
 */
#include "support/busy_flag.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

using support::HeldFlag;

TEST(HeldFlag, OneHolderAtATimeAndEveryWayOutClearsTheFlag)
{
    std::atomic<bool> flag { false };
    {
        auto held = HeldFlag::take(flag);
        ASSERT_TRUE(held);
        EXPECT_TRUE(flag.load());
        EXPECT_FALSE(HeldFlag::take(flag)) << "a second holder while the first holds it";
        EXPECT_TRUE(flag.load()) << "a refused take leaves the flag as it was";
    }
    EXPECT_FALSE(flag.load()) << "cleared when the holder ends";

    try {
        auto held = HeldFlag::take(flag);
        ASSERT_TRUE(held);
        throw std::runtime_error("the work failed midway");
    } catch (std::runtime_error const&) {
    }
    EXPECT_FALSE(flag.load()) << "cleared on the way out of an exception";
}

TEST(HeldFlag, AHolderClearsTheFlagOnceAndOnlyItsOwnHold)
{
    std::atomic<bool> flag { false };
    auto first = HeldFlag::take(flag);
    ASSERT_TRUE(first);
    first->release();
    EXPECT_FALSE(flag.load()) << "released before the holder ends";

    // The next holder's flag survives the end of the one that released it.
    auto second = HeldFlag::take(flag);
    ASSERT_TRUE(second);
    // first was already released, so ending it here must not clear the flag that second now holds.
    first.reset();
    EXPECT_TRUE(flag.load());

    // Moved into another holder: the hold ends with the new holder only.
    std::optional<HeldFlag> moved(std::move(*second));
    // Ending the moved-from holder must leave the flag set, because the hold now belongs to moved.
    second.reset();
    EXPECT_TRUE(flag.load());
    moved.reset();
    EXPECT_FALSE(flag.load());
}
