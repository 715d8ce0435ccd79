/*
 * Holds the forwarding callables to the behaviour of a plain std::function: a call reaches the
 * receiver or closure with its arguments intact, a call with nothing behind it throws
 * std::bad_function_call, and a copy lives on without its source. The tests store the forwarders
 * in std::function holders of the matching signature, and a recording receiver shows which method
 * ran and with what.
 */
#include "core/remote/CallableForwarders.h"

#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Logs each call as a word and its argument, so one comparison checks the target, the value and
// the order. The parameter types differ on purpose: int, text and bytes by value, and a text by
// const reference.
struct Receiver {
    std::vector<std::string> calls;
    void tick() { calls.push_back("tick"); }
    void onInt(int value) { calls.push_back("int " + std::to_string(value)); }
    void onText(RyString text) { calls.push_back("text " + text.toStdString()); }
    void onBytes(RyByteArray bytes) { calls.push_back("bytes " + std::to_string(bytes.size())); }
    void onChange(const RyString& value) { calls.push_back("change " + value.toStdString()); }
};

}  // namespace

TEST(CallableForwardersTest, EachKindForwardsToItsReceiver)
{
    Receiver receiver;
    // ReceiverThunk and DeviceSlot have the method fixed as a template argument and take just the
    // receiver here; MemberSlot and ChangeCallback below get the method pointer at run time, so
    // theirs can be null too.
    std::function<void()> thunk = ry::ipc::ReceiverThunk<Receiver, &Receiver::tick>(&receiver);
    std::function<void(int)> intSlot = ry::ipc::DeviceSlot<Receiver, int, &Receiver::onInt>(&receiver);
    std::function<void(RyString)> textSlot = ry::ipc::DeviceSlot<Receiver, RyString, &Receiver::onText>(&receiver);
    std::function<void(RyByteArray)> bytesSlot =
        ry::ipc::DeviceSlot<Receiver, RyByteArray, &Receiver::onBytes>(&receiver);
    std::function<void()> member = ry::ipc::MemberSlot<Receiver>(&receiver, &Receiver::tick);
    std::function<void(const RyString&)> change =
        ry::ipc::ChangeCallback<RyString, Receiver>(&receiver, &Receiver::onChange);
    thunk();
    intSlot(-3);
    textSlot(RyString("a b"));
    bytesSlot(RyByteArray("xyz", 3));
    member();
    change(RyString("v"));
    EXPECT_EQ(receiver.calls,
              (std::vector<std::string>{"tick", "int -3", "text a b", "bytes 3", "tick", "change v"}));

    for (unsigned mask : {0u, 1u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(mask);
        // Starts at 7, which is none of the masks, so a call that is lost shows even for mask 0.
        unsigned seen = 7;
        std::function<void(unsigned)> forwarder = ry::ipc::ReadyMaskForwarder([&seen](unsigned m) { seen = m; });
        forwarder(mask);
        EXPECT_EQ(seen, mask);
    }
}

TEST(CallableForwardersTest, EmptyHoldersAndClosuresRaiseBadFunctionCall)
{
    EXPECT_THROW(std::function<void()>()(), std::bad_function_call);
    EXPECT_THROW(std::function<void(int)>()(1), std::bad_function_call);
    EXPECT_THROW(std::function<void(unsigned)>()(1u), std::bad_function_call);
    EXPECT_THROW(std::function<void(const int&)>()(1), std::bad_function_call);
    // A null receiver has to end in the same exception as an empty holder, not in a call through
    // the null pointer.
    EXPECT_THROW((ry::ipc::ReceiverThunk<Receiver, &Receiver::tick>(nullptr)()), std::bad_function_call);
    EXPECT_THROW((ry::ipc::DeviceSlot<Receiver, int, &Receiver::onInt>(nullptr)(1)), std::bad_function_call);
    EXPECT_THROW((ry::ipc::MemberSlot<Receiver>(nullptr, &Receiver::tick)()), std::bad_function_call);
    Receiver receiver;
    EXPECT_THROW((ry::ipc::MemberSlot<Receiver>(&receiver, nullptr)()), std::bad_function_call);
    EXPECT_THROW((ry::ipc::ChangeCallback<RyString, Receiver>(&receiver, nullptr)(RyString())),
                 std::bad_function_call);
    EXPECT_THROW(ry::ipc::ReadyMaskForwarder(nullptr)(1u), std::bad_function_call);
}

TEST(CallableForwardersTest, CopiedHolderOutlivesTheOriginal)
{
    std::vector<std::string> seen;
    std::function<void(unsigned)> copy;
    {
        const std::string label = "watch-" + std::string(40, 'x');  // a heap text
        auto original = std::make_unique<std::function<void(unsigned)>>(
            ry::ipc::ReadyMaskForwarder([label, &seen](unsigned mask) { seen.push_back(label + std::to_string(mask)); }));
        // From here `copy` must own its closure: the original holder is destroyed next and `label`
        // goes out of scope with the block. Only `seen` is held by reference, and it outlives
        // both.
        copy = *original;
        original.reset();
    }
    copy(5);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "watch-" + std::string(40, 'x') + "5");
}
