// The small closures that bind a handler to the event that calls it, held in
// a std::function inside the event's source (a signal slot, a timer, a
// configuration entry, a dispatcher watch):
//
//   ReceiverThunk<R, &R::op>          void()            receiver->op()
//   DeviceSlot<R, Arg, &R::handler>   void(Arg)         receiver->handler(arg),
//                                                       Arg int, RyString or RyByteArray
//   MemberSlot<R>                     void()            (receiver->*method)()
//   ChangeCallback<T, R>              void(const T&)    (receiver->*method)(value),
//                                                       T int, bool or RyString
//   ReadyMaskForwarder                void(unsigned)    callback(mask), mask unchanged
//
// Ownership: a closure holds its receiver by plain pointer and never owns it,
// so the receiver must outlive every holder that can still fire (or the call
// goes through an alive token). Copying a holder copies the closure and what
// it captured; destroying it destroys them.
//
// Failure: calling an empty holder raises std::bad_function_call, and so does
// a closure without receiver, method or callback. Any thread may call a
// closure; the receiver decides whether that is sound.
#pragma once

#include <functional>
#include <utility>

namespace ry::ipc {

template <typename Receiver, void (Receiver::*Operation)()>
class ReceiverThunk {
public:
    explicit ReceiverThunk(Receiver* receiver) noexcept : receiver_(receiver) {}

    void operator()() const
    {
        if (receiver_ == nullptr) {
            throw std::bad_function_call();
        }
        (receiver_->*Operation)();
    }

private:
    Receiver* receiver_;
};

template <typename Receiver, typename Arg, void (Receiver::*Handler)(Arg)>
class DeviceSlot {
public:
    explicit DeviceSlot(Receiver* receiver) noexcept : receiver_(receiver) {}

    void operator()(Arg argument) const
    {
        if (receiver_ == nullptr) {
            throw std::bad_function_call();
        }
        (receiver_->*Handler)(std::move(argument));
    }

private:
    Receiver* receiver_;
};

template <typename Receiver>
class MemberSlot {
public:
    MemberSlot(Receiver* receiver, void (Receiver::*method)()) noexcept : receiver_(receiver), method_(method) {}

    void operator()() const
    {
        if (receiver_ == nullptr || method_ == nullptr) {
            throw std::bad_function_call();
        }
        (receiver_->*method_)();
    }

private:
    Receiver* receiver_;
    void (Receiver::*method_)();
};

// The change callback of a configuration key bound to a member function of
// its receiver (registerConfig's receiver overload).
template <typename T, typename Receiver>
class ChangeCallback {
public:
    ChangeCallback(Receiver* receiver, void (Receiver::*method)(const T&)) noexcept
        : receiver_(receiver), method_(method)
    {
    }

    void operator()(const T& value) const
    {
        if (receiver_ == nullptr || method_ == nullptr) {
            throw std::bad_function_call();
        }
        (receiver_->*method_)(value);
    }

private:
    Receiver* receiver_;
    void (Receiver::*method_)(const T&);
};

// Hands a dispatcher's ready mask to a watch's callback without looking at it.
class ReadyMaskForwarder {
public:
    explicit ReadyMaskForwarder(std::function<void(unsigned)> callback) : callback_(std::move(callback)) {}

    void operator()(unsigned readyMask) const { callback_(readyMask); }

private:
    std::function<void(unsigned)> callback_;
};

}  // namespace ry::ipc
