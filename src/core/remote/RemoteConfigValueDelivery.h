// ry::ipc::detail::RemoteConfigValueDelivery<Receiver, T>: one value received
// on a configuration key's "__cfg__|" channel, carried to the object's
// thread (T is int, bool or RyString).
//
// When it runs with the alive token set and the new value differs from the
// key's bound variable (numbers and bools by value, texts by length and then
// bytes), it stores the value through the receiver's setConfig<T> (saved, not
// published again), then emits "remoteConfigValueReceived"(sender, key). An
// equal value changes and emits nothing. It owns copies of the key and the
// value; the bound variable belongs to the receiver and is read on the
// receiver's thread. Receiver is RyRemoteObject (a template parameter only to
// keep the headers apart).
#pragma once

#include "core/remote/AliveToken.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <utility>

namespace ry::ipc::detail {

template <typename T>
bool sameConfigValue(const T& a, const T& b)
{
    return a == b;
}

template <>
inline bool sameConfigValue<RyString>(const RyString& a, const RyString& b)
{
    return a.size() == b.size() && a.view() == b.view();
}

template <typename Receiver, typename T>
class RemoteConfigValueDelivery {
public:
    RemoteConfigValueDelivery(Receiver* receiver, AliveToken token, std::uint64_t senderId, RyString key,
                              const T* current, T value)
        : receiver_(receiver),
          token_(std::move(token)),
          senderId_(senderId),
          key_(std::move(key)),
          current_(current),
          value_(std::move(value))
    {
    }

    void operator()() const
    {
        if (!isAlive(token_) || sameConfigValue(*current_, value_)) {
            return;
        }
        receiver_->template setConfig<T>(key_, value_, false);
        receiver_->remoteConfigValueReceived(senderId_, key_);
    }

private:
    Receiver* receiver_;
    AliveToken token_;
    std::uint64_t senderId_;
    RyString key_;
    const T* current_;
    T value_;
};

}  // namespace ry::ipc::detail
