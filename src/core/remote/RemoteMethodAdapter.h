// ry::ipc::RemoteMethodAdapter: a remote method's handler made of a receiver
// and one of its member functions returning bool.
//
// The call gives the member function fresh copies of its texts (so a handler
// that changes its by-value argument changes nothing the caller holds) and
// the bools as they came, and answers the member function's result
// unchanged. The adapter holds a plain pointer: the receiver must outlive it
// (remote objects keep their adapters in subscriptions they stop when they
// die). Runs on whatever thread calls it.
#pragma once

#include <utility>

namespace ry::ipc {

template <typename Receiver, typename... MethodArgs>
class RemoteMethodAdapter {
public:
    using Method = bool (Receiver::*)(MethodArgs...);

    RemoteMethodAdapter(Receiver* receiver, Method method) : receiver_(receiver), method_(method) {}

    template <typename... Incoming>
    bool operator()(Incoming&&... args) const
    {
        return (receiver_->*method_)(freshCopy(std::forward<Incoming>(args))...);
    }

private:
    template <typename T>
    static std::decay_t<T> freshCopy(T&& value)
    {
        return std::decay_t<T>(value);
    }

    Receiver* receiver_;
    Method method_;
};

}  // namespace ry::ipc
