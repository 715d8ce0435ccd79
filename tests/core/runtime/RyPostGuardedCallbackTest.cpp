// postGuardedCallback: later on the loop, and never for a dead object.
#include "core/runtime/RyGuardedCallback.h"

#include "core/object/RyObject.h"
#include "core/runtime/RyCoreApplication.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(RyPostGuardedCallbackTest, RunsLaterOnlyForTheLiving)
{
    RyCoreApplication app;
    auto* kept = new RyObject();
    auto* doomed = new RyObject();
    std::vector<RyObject*> calls;
    postGuardedCallback(kept, [&calls](RyObject* o) { calls.push_back(o); });
    postGuardedCallback(doomed, [&calls](RyObject* o) { calls.push_back(o); });
    postGuardedCallback(kept, {});  // empty: nothing
    EXPECT_TRUE(calls.empty()) << "a guarded callback ran inside the post";
    delete doomed;
    // A new object may take the dead one's address: it must not be called.
    auto* newcomer = new RyObject();
    app.postEventOnLane([&app] { app.quit(); }, 1);
    (void)app.exec();
    EXPECT_EQ(calls, (std::vector<RyObject*>{kept}));
    delete newcomer;
    delete kept;
}

TEST(RyPostGuardedCallbackTest, WithoutAnApplicationRunsBeforeReturning)
{
    ASSERT_EQ(RyCoreApplication::instance(), nullptr);
    RyObject object;
    int calls = 0;
    postGuardedCallback(&object, [&calls, &object](RyObject* o) {
        EXPECT_EQ(o, &object);
        ++calls;
    });
    EXPECT_EQ(calls, 1);
    auto* dead = new RyObject();
    delete dead;
    postGuardedCallback(dead, [&calls](RyObject*) { ++calls; });
    EXPECT_EQ(calls, 1) << "a dead object's callback ran";
}

}  // namespace
