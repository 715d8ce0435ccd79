/*
 * Checks the replay window for frame counters, whose whole state is two numbers held by the
 * caller: the highest accepted counter and a 64-bit window. Each step asks the read-only test
 * first and then the accepting call, which must agree. A last test fixes the log line for a
 * dropped frame.
 */
#include "mesh/wire/MeshV2FrameCounter.h"

#include <gtest/gtest.h>

#include <vector>

TEST(MeshV2FrameCounterTest, WindowTable)
{
    struct Step {
        std::uint64_t counter;
        bool accepted;
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
    };
    // Age is the highest counter minus the new one. After 100, counter 36 has age 64 and is
    // refused, while 37 has age 63 and passes once. After a jump from 1 to 65, counter 1 is too
    // old but 2 still fits.
    const Row rows[] = {
        {"out of order within the window", {{1, true}, {3, true}, {2, true}, {2, false}}},
        {"repeat of the highest", {{5, true}, {5, false}}},
        {"age 64 is too old, 63 is not", {{100, true}, {36, false}, {37, true}, {37, false}}},
        {"zero always refused", {{0, false}, {1, true}, {0, false}}},
        {"far jump clears the window", {{70, true}, {5, false}, {10, true}, {10, false}, {200, true}, {70, false}}},
        {"jump of exactly 64", {{1, true}, {65, true}, {1, false}, {2, true}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::uint64_t highest = 0;
        std::uint64_t window = 0;
        for (const Step& step : row.steps) {
            SCOPED_TRACE(step.counter);
            const std::uint64_t highestBefore = highest;
            const std::uint64_t windowBefore = window;
            // The read-only test agrees and changes nothing.
            EXPECT_EQ(frameCounterAcceptable(highest, window, step.counter), step.accepted);
            EXPECT_EQ(highest, highestBefore);
            EXPECT_EQ(window, windowBefore);
            // This call records the counter, so it must come after the read-only test, which would
            // otherwise see a repeat.
            EXPECT_EQ(acceptFrameCounter(highest, window, step.counter), step.accepted);
            if (!step.accepted) {
                EXPECT_EQ(highest, highestBefore);
                EXPECT_EQ(window, windowBefore);
            }
        }
    }
}

TEST(MeshV2FrameCounterTest, DropLineNamesThePeerInItsLogForm)
{
    EXPECT_EQ(meshV2ReplayDropLogText("dev-a"),
              "Mesh V2 dropped frame from peer dev-a due to replay/sequence window validation");
    // A line break in the peer id becomes a space, so the id cannot split the entry into two log
    // lines.
    EXPECT_EQ(meshV2ReplayDropLogText("evil\nline"),
              "Mesh V2 dropped frame from peer evil line due to replay/sequence window validation");
}
