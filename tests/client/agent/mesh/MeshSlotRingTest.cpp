// The ordered ring under both sequencers: slots finish once, in any order,
// the head moves only over finished slots, one drainer at a time, and a slot
// finished while the drainer was about to give up is not left waiting.
#include "client/agent/mesh/MeshSlotRing.h"

#include <gtest/gtest.h>

namespace slot_ring_test {

using State = MeshSlotRing::State;


TEST(MeshSlotRingTest, SlotsFinishOnceAndTheHeadMovesOnlyOverFinishedOnes)
{
    MeshSlotRing ring(4);
    for (std::uint64_t i = 0; i < 4; ++i)
        EXPECT_EQ(ring.append(), i);
    EXPECT_TRUE(ring.full());
    EXPECT_EQ(ring.inFlight(), 4u);

    EXPECT_FALSE(ring.finish(4, State::Done)) << "a slot never appended";
    EXPECT_FALSE(ring.finish(1, State::Pending)) << "pending is no outcome";
    EXPECT_TRUE(ring.finish(1, State::Dropped));
    EXPECT_FALSE(ring.finish(1, State::Done)) << "finished twice";
    EXPECT_TRUE(ring.finish(2, State::Done));

    ASSERT_TRUE(ring.claim());
    EXPECT_EQ(ring.stateAt(0), State::Pending);
    EXPECT_EQ(ring.stateAt(1), State::Dropped);
    EXPECT_EQ(ring.stateAt(2), State::Done);
    EXPECT_EQ(ring.stateAt(4), State::Free) << "past the tail";
    EXPECT_FALSE(ring.release());

    EXPECT_TRUE(ring.finish(0, State::Done));
    ASSERT_TRUE(ring.claim());
    ring.pop(3);
    EXPECT_EQ(ring.head(), 3u);
    EXPECT_FALSE(ring.release());
    EXPECT_FALSE(ring.finish(0, State::Done)) << "a popped slot";
    EXPECT_FALSE(ring.full());

    // The freed places take the next laps' slots.
    EXPECT_EQ(ring.append(), 4u);
    EXPECT_EQ(ring.append(), 5u);
    EXPECT_TRUE(ring.finish(5, State::Done));
    EXPECT_TRUE(ring.finish(3, State::Done));
    EXPECT_TRUE(ring.finish(4, State::Done));
    ASSERT_TRUE(ring.claim());
    EXPECT_EQ(ring.stateAt(2), State::Done);
    ring.pop(3);
    EXPECT_FALSE(ring.release());
    EXPECT_EQ(ring.inFlight(), 0u);
}

TEST(MeshSlotRingTest, OneDrainerAndTheHeadLookedAtAgainOnRelease)
{
    MeshSlotRing ring(8);
    ring.append();
    ring.append();
    ASSERT_TRUE(ring.claim());
    EXPECT_FALSE(ring.claim()) << "two drainers";

    // The drainer saw a pending head; then the slot finishes on another
    // thread, whose claim fails because the drainer still holds the role.
    EXPECT_EQ(ring.stateAt(0), State::Pending);
    EXPECT_TRUE(ring.finish(0, State::Done));
    EXPECT_FALSE(ring.claim());
    // Giving up the role finds it and takes the role back for it.
    EXPECT_TRUE(ring.release()) << "a finished head slot would wait for a wake that never comes";
    ring.pop(1);
    EXPECT_FALSE(ring.release()) << "the next slot is still pending";
    EXPECT_TRUE(ring.claim());
    EXPECT_FALSE(ring.release());
}

}  // namespace slot_ring_test
