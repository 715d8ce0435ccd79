// QueuedSlotCall: one delivery of one emission to one slot, runnable now or
// later on another thread.
//
// It holds the slot with a reference on its owner, the receiver and the
// sender each with the serial they had when the emission began, and its own
// copy of the arguments. When it runs: a receiver that has died since (or was
// replaced by a new object at its address) gets nothing; otherwise the
// receiver's currentSender is set to the sender while that sender is still
// alive (else null) and the slot is invoked with a copy of the arguments when
// it is a slot over exactly these argument types. Destroying it, run or not,
// drops its reference on the slot.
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
                   std::uint64_t receiverSerial, RyObject* sender, std::uint64_t senderSerial, Args... args)
        : slot_(slot),
          owner_(std::move(owner)),
          receiver_(receiver),
          receiverSerial_(receiverSerial),
          sender_(sender),
          senderSerial_(senderSerial),
          args_(std::move(args)...)
    {
    }

    void operator()()
    {
        if (receiver_ != nullptr &&
            !RyObject::prepareDelivery_(receiver_, receiverSerial_, sender_, senderSerial_)) {
            return;
        }
        auto* typed = slot_ != nullptr ? dynamic_cast<ITypedSlot<Args...>*>(slot_) : nullptr;
        if (typed == nullptr) {
            return;
        }
        std::apply([typed](const Args&... args) { typed->invoke(args...); }, args_);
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
