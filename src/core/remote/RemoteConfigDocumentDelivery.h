// ry::ipc::detail::RemoteConfigDocumentDelivery: a whole configuration text
// received on an object's "__config__|" channel, carried to the object's
// thread. It owns copies of the sender id and the text; when it runs it calls
// the receiver's applyRemoteConfig while the alive token is set, and does
// nothing otherwise. Receiver is RyRemoteObject (a template parameter only
// to keep the headers apart). Runs on whichever thread calls it.
#pragma once

#include "core/remote/AliveToken.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <utility>

namespace ry::ipc::detail {

template <typename Receiver>
class RemoteConfigDocumentDelivery {
public:
    RemoteConfigDocumentDelivery(Receiver* receiver, AliveToken token, std::uint64_t senderId, RyString text)
        : receiver_(receiver), token_(std::move(token)), senderId_(senderId), text_(std::move(text))
    {
    }

    void operator()() const
    {
        if (!isAlive(token_)) {
            return;
        }
        receiver_->applyRemoteConfig(senderId_, text_);
    }

private:
    Receiver* receiver_;
    AliveToken token_;
    std::uint64_t senderId_;
    RyString text_;
};

}  // namespace ry::ipc::detail
