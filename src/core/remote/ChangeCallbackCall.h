// ry::ipc::detail::ChangeCallbackCall<T>: a configuration key's change
// callback bound to its new value (T is int, bool or RyString), collected
// while the object lock is held and run after it is released. Calling it
// with an empty callback raises std::bad_function_call.
#pragma once

#include <functional>
#include <utility>

namespace ry::ipc::detail {

template <typename T>
class ChangeCallbackCall {
public:
    ChangeCallbackCall(std::function<void(const T&)> callback, T value)
        : callback_(std::move(callback)), value_(std::move(value))
    {
    }

    void operator()() const { callback_(value_); }

private:
    std::function<void(const T&)> callback_;
    T value_;
};

}  // namespace ry::ipc::detail
