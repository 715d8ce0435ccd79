// SlotFunctionReceiver: a slot that holds a receiver and one callable;
// SlotMethodReceiver: one that holds a receiver and a member function of it.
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

// The same for a member function of the receiver itself, called on it with
// the signal's arguments: the function pointer is held as it is, so making
// the slot allocates nothing beyond the slot.
template <typename Receiver, typename Method, typename... Args>
class SlotMethodReceiver : public ISlot<Receiver, Args...> {
public:
    SlotMethodReceiver(Receiver* receiver, Method method) : receiver_(receiver), method_(method)
    {
        this->recordReceiver(receiver);
    }

    void call(Receiver* /*receiver*/, const Args&... args) override { (receiver_->*method_)(args...); }
    Receiver* target() const override { return receiver_; }

private:
    Receiver* receiver_;
    Method method_;
};
