// ISlotBase: the root of every slot, the callable end of a connection.
//
// Slots are owned by the connections that hold them (shared ownership across
// the sender's table, emission copies and pending deliveries) and are deleted
// through this class. A slot is immutable after construction, so it may be
// used from several threads at once.
#pragma once

#include <cstdint>
#include <typeinfo>

class RyObject;

class ISlotBase {
public:
    virtual ~ISlotBase();

    // The object the slot works for, or null for a slot without receiver. The
    // receiver decides liveness, thread and automatic removal.
    virtual RyObject* receiver() const = 0;

    // The receiver's object serial, taken when the slot was made (0 without
    // receiver, or when the receiver was not alive then). Deliveries test
    // (receiver, serial), so a new object built at a dead receiver's address
    // never receives its calls.
    std::uint64_t receiverSerial() const noexcept { return receiverSerial_; }

    // The type of the ITypedSlot base that gives the slot its argument list,
    // null for a slot made without one.
    const std::type_info* argumentList() const noexcept { return argumentList_; }

protected:
    ISlotBase() = default;
    explicit ISlotBase(const std::type_info* argumentList) noexcept : argumentList_(argumentList) {}
    // Records the serial of `receiver` as the live-object set knows it now.
    void recordReceiver(const RyObject* receiver);

private:
    const std::type_info* argumentList_ = nullptr;
    std::uint64_t receiverSerial_ = 0;
};
