// QueuedSlotCall: one delivery of one emission to one slot, runnable now or
// later on another thread.
//
// It holds the slot with a reference on its owner, the receiver and the
// sender each with the serial they had when the emission began, and its own
// copy of the arguments (it may outlive the emission). When it runs: a
// receiver that has died since (or was replaced by a new object at its
// address) gets nothing; otherwise the receiver's currentSender is set to the
// sender while that sender is still alive (else null) and the slot is invoked
// with the held arguments by const reference when it is a slot over exactly
// these argument types. Destroying it, run or not, drops its reference on the
// slot.
//
// deliver() is the same delivery for a call made at once inside the
// emission: it borrows the emission's arguments instead of copying them.
//
// A value: copyable (std::function needs it), each copy is a delivery of its
// own. Run it on one thread at a time.
#pragma once

#include "core/object/ISlotBase.h"
#include "core/object/ITypedSlot.h"
#include "core/object/RyObject.h"

#include <cstdint>
#include <memory>
#include <tuple>
#include <utility>

template <typename... Args>
class QueuedSlotCall {
public:
    QueuedSlotCall(ISlotBase* slot, std::shared_ptr<ISlotBase> owner, RyObject* receiver,
                   std::uint64_t receiverSerial, RyObject* sender, std::uint64_t senderSerial,
                   const Args&... args)
        : slot_(slot),
          owner_(std::move(owner)),
          receiver_(receiver),
          receiverSerial_(receiverSerial),
          sender_(sender),
          senderSerial_(senderSerial),
          args_(args...)
    {
    }

    void operator()()
    {
        std::apply(
            [this](const Args&... args) {
                deliver(slot_, receiver_, receiverSerial_, sender_, senderSerial_, args...);
            },
            args_);
    }

    // One delivery with borrowed arguments; the caller keeps the slot alive.
    static void deliver(ISlotBase* slot, RyObject* receiver, std::uint64_t receiverSerial, RyObject* sender,
                        std::uint64_t senderSerial, const Args&... args)
    {
        if (receiver != nullptr && !RyObject::prepareDelivery_(receiver, receiverSerial, sender, senderSerial)) {
            return;
        }
        auto* typed = ITypedSlot<Args...>::over(slot);
        if (typed == nullptr) {
            return;
        }
        typed->invoke(args...);
    }

private:
    ISlotBase* slot_;
    std::shared_ptr<ISlotBase> owner_;
    RyObject* receiver_;
    std::uint64_t receiverSerial_;
    RyObject* sender_;
    std::uint64_t senderSerial_;
    std::tuple<Args...> args_;
};
