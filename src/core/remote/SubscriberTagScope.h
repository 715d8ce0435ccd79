// ry::ipc::detail::SubscriberTagScope: sets the calling thread's subscriber
// tag (currentSubscriberTag) for the subscriptions made while it lives and
// puts the previous tag back on every exit, exceptions included. One thread,
// stack only.
#pragma once

#include "core/remote/LoopPoller.h"
#include "core/types/RyString.h"

namespace ry::ipc::detail {

class SubscriberTagScope {
public:
    explicit SubscriberTagScope(const RyString& tag) : saved_(currentSubscriberTag())
    {
        currentSubscriberTag() = tag;
    }
    ~SubscriberTagScope() { currentSubscriberTag() = saved_; }
    SubscriberTagScope(const SubscriberTagScope&) = delete;
    SubscriberTagScope& operator=(const SubscriberTagScope&) = delete;

private:
    RyString saved_;
};

}  // namespace ry::ipc::detail
