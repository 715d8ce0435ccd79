/*
 * Checks the state an event starts with and what clone carries over. Copies come back as pointers
 * to the base class, so the framework events are cast back to prove that their own class survived.
 * The numeric type values are pinned as well, so renumbering them fails here.
 */
#include "core/object/RyEvent.h"

#include "core/object/RyChildEvent.h"
#include "core/object/RyDeferredDeleteEvent.h"
#include "core/object/RyObject.h"

#include <gtest/gtest.h>

#include <memory>

TEST(RyEventTest, ConstructionAndClone)
{
    RyEvent event(1000, true);
    EXPECT_EQ(event.type(), 1000);
    EXPECT_FALSE(event.isAccepted());
    EXPECT_TRUE(event.flag());
    EXPECT_FALSE(event.inDispatch());

    // Both flags now differ from their initial false, so a clone rebuilt from the constructor
    // arguments alone would fail.
    event.setAccepted(true);
    event.setInDispatch(true);
    const std::unique_ptr<RyEvent> copy = event.clone();
    EXPECT_EQ(copy->type(), 1000);
    EXPECT_TRUE(copy->isAccepted());
    EXPECT_TRUE(copy->flag());
    EXPECT_TRUE(copy->inDispatch());
}

TEST(RyEventTest, FrameworkEventsKeepTheirClassWhenCloned)
{
    RyObject child;
    RyChildEvent added(RyEvent::ChildAdded, &child);
    EXPECT_EQ(added.type(), 3);
    EXPECT_FALSE(added.flag());
    EXPECT_FALSE(added.isAccepted());
    added.setAccepted(true);
    const std::unique_ptr<RyEvent> addedCopy = added.clone();
    auto* childCopy = dynamic_cast<RyChildEvent*>(addedCopy.get());
    ASSERT_NE(childCopy, nullptr);
    // The copy refers to the same child; the child itself is not cloned.
    EXPECT_EQ(childCopy->child(), &child);
    EXPECT_TRUE(childCopy->isAccepted());

    RyChildEvent removed(RyEvent::ChildRemoved, nullptr);
    EXPECT_EQ(removed.type(), 4);

    RyDeferredDeleteEvent deferred;
    EXPECT_EQ(deferred.type(), 2);
    EXPECT_FALSE(deferred.flag());
    const std::unique_ptr<RyEvent> deferredCopy = deferred.clone();
    EXPECT_NE(dynamic_cast<RyDeferredDeleteEvent*>(deferredCopy.get()), nullptr);
}
