// SlotFunctionReceiver: a slot that holds a receiver and one callable.
//
// The receiver (any RyObject class) decides liveness, thread and automatic
// removal: the slot is skipped once the receiver has died and removed when it
// is destroyed. The callable does the work; the receiver pointer is not passed
// to it. Calling it with an empty callable throws std::bad_function_call.
#pragma once

#include "core/object/ISlot.h"

#include <functional>
#include <utility>

template <typename Receiver, typename... Args>
class SlotFunctionReceiver : public ISlot<Receiver, Args...> {
public:
    SlotFunctionReceiver(Receiver* receiver, std::function<void(const Args&...)> callable)
        : receiver_(receiver), callable_(std::move(callable))
    {
        this->recordReceiver(receiver);
    }

    void call(Receiver* /*receiver*/, const Args&... args) override { callable_(args...); }
    Receiver* target() const override { return receiver_; }

private:
    Receiver* receiver_;
    std::function<void(const Args&...)> callable_;
};
