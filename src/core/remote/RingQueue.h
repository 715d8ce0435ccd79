// ry::ipc::RingQueue<N, Args...>: a process's endpoint on one ring queue of
// N slots (10, 25, 50, 100, 200 or 500) of a remote object, over one payload
// signature; remote-call requests and returns travel on these.
//
// Construction is a Signal's (see Signal.h) over the queue layout, plus the
// queue's auto-reset event "_evt"; its failure throws "CreateEvent failed"
// after closing the semaphore and then the mutex. push appends one record and
// answers false when the message does not fit or N records wait unread; it
// sets "_evt" and wakes blocked readers, never a process notify event. Push
// may run on any thread; the endpoint is built and destroyed on its owner's
// thread. The registry must outlive the endpoint. The encoded record is
// wiped from the pushing thread's stack once pushed.
#pragma once

#include "core/platform/crypto/SecretProtector.h"
#include "core/remote/ChannelEndpoint.h"
#include "core/remote/Encoder.h"
#include "core/remote/EndpointHandles.h"
#include "core/remote/IpcNames.h"
#include "core/remote/PayloadCodec.h"
#include "core/remote/Registry.h"
#include "core/remote/RegistryTable.h"
#include "core/remote/ShmMapping.h"
#include "core/remote/SubscriptionConnect.h"
#include "core/remote/SubscriptionRecords.h"
#include "core/remote/TypeIdentity.h"

#include <cstdint>
#include <memory>
#include <utility>

namespace ry::ipc {

template <std::uint32_t N, typename... Args>
class RingQueue {
public:
    // The handle of one subscription (move-only; stop ends it).
    using Subscription = detail::QueueSubscriptionRecord;
    using Layout = ShmQueueLayout<kChannelPayloadBytes, N>;
    using Mapping = ShmMappingT<Layout>;

    RingQueue(const Registry& registry, const RyString& name)
        : registry_(&registry),
          name_(name),
          shmName_(detail::signalShmName(registry.domain(), registry.object(), name)),
          handles_(registry, name_, shmName_, detail::EndpointEvent::With)
    {
    }

    RingQueue(const RingQueue&) = delete;
    RingQueue& operator=(const RingQueue&) = delete;

    bool push(const Args&... args)
    {
        std::uint8_t buffer[kChannelPayloadBytes];
        detail::Encoder encoder(buffer, sizeof buffer);
        const bool encoded = detail::encodeSignature<Args...>(encoder, args...);
        const bool pushed =
            encoded && detail::pushQueue(detail::queueView(*handles_.mapping->layout()), *handles_.mutex,
                                         handles_.semaphore.get(), handles_.event.get(), buffer,
                                         static_cast<std::uint32_t>(encoder.used()));
        // A request may carry a password: its encoded copy on this stack does
        // not outlive the push (the queue's slot is the channel's to keep).
        ry::plat::secureWipe(buffer, encoded ? encoder.used() : sizeof buffer);
        return pushed;
    }

    // Subscribes the calling thread to the queue (see SubscriptionConnect.h):
    // the callback gets each record's fields in order.
    template <typename Callback>
    Subscription connect(Callback callback, bool drainNow = false, int autoUnsubscribeMs = 0)
    {
        return detail::connectQueue<N, Args...>(*registry_, name_, shmName_, handles_.mapping, std::move(callback),
                                                drainNow, autoUnsubscribeMs);
    }

    const Registry* registry() const noexcept { return registry_; }
    const RyString& name() const noexcept { return name_; }
    const RyString& shmName() const noexcept { return shmName_; }
    const std::shared_ptr<Mapping>& mapping() const noexcept { return handles_.mapping; }
    // The queue's "_evt" handle (its consumer watches it).
    ry::plat::NamedEvent* event() const noexcept { return handles_.event.get(); }

private:
    const Registry* registry_;
    RyString name_;
    RyString shmName_;
    detail::EndpointHandles<Mapping, Args...> handles_;
};

}  // namespace ry::ipc
