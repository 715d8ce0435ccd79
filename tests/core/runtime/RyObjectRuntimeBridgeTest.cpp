// RyObjectRuntimeBridge: objects on an abandoned fiber stack are forgotten.
#include "core/runtime/RyObjectRuntimeBridge.h"

#include "core/object/RyObject.h"

#include <gtest/gtest.h>

#include <new>

namespace {

class BridgeSender : public RyObject {
public:
    RY_OBJECT_CLASS(BridgeSender, RyObject)

    void ping() { emitSignalByNameAndKey("ping", RySignalKey::of(&BridgeSender::ping)); }
};

// A forgotten object is dead for every liveness test, its own emissions
// included: a receiver it still reaches sees no sender.
TEST(RyObjectRuntimeBridgeTest, AForgottenObjectEmitsWithoutASender)
{
    alignas(BridgeSender) unsigned char stack[sizeof(BridgeSender)];
    auto* sender = new (stack) BridgeSender;
    RyObject receiver;
    int calls = 0;
    const RyObject* seen = &receiver;
    RyObject::connectWithContext(sender, &BridgeSender::ping, &receiver, [&] {
        ++calls;
        seen = receiver.currentSender();
    });
    sender->ping();
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(seen, sender);

    RyObjectRuntimeBridge::forgetObjectsIn(stack, sizeof stack);
    EXPECT_FALSE(RyObject::isAlive(sender));
    sender->ping();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(seen, nullptr);
    sender->~BridgeSender();
}

}  // namespace
