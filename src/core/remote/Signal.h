// ry::ipc::Signal<Args...>: a process's endpoint on one latest-value signal
// of a remote object, over one payload signature.
//
//   ry::ipc::Registry owner("agent", "tun");
//   ry::ipc::Signal<std::int32_t, RyString> state(owner, "tunState");
//   state.publish(3, RyString("up"));
//
// Construction makes the channel exist: the slot mapping "ry_sig_<hash>" is
// opened or created and its type id checked, the channel is entered in the
// domain's registry, then "_mtx" and "_sem" are opened. It throws
// std::runtime_error with the mapping's texts ("CreateFileMapping failed",
// "MapViewOfFile failed", "CreateMutex(init) failed", "SHM layout mismatch
// (magic/version)", "SHM type mismatch (subscriber/publisher types differ)")
// or "CreateMutex failed" / "CreateSemaphore failed"; a failed endpoint keeps
// no handle of its own, and a registry entry written before the failure
// stays (it goes stale). Destruction closes the handles and never removes
// the registry entry.
//
// publish encodes into a 4096-byte buffer on the stack; false when the
// message does not fit (nothing written, nobody woken). Publishing may run on
// any thread; the endpoint is built and destroyed on its owner's thread. The
// registry must outlive the endpoint.
#pragma once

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

template <typename... Args>
class Signal {
public:
    // The handle of one subscription (move-only; stop ends it).
    using Subscription = detail::SignalSubscriptionRecord;
    using Mapping = ShmMapping<kChannelPayloadBytes>;

    Signal(const Registry& registry, const RyString& name)
        : registry_(&registry),
          name_(name),
          shmName_(detail::signalShmName(registry.domain(), registry.object(), name)),
          handles_(registry, name_, shmName_, detail::EndpointEvent::Without)
    {
    }

    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    bool publish(const Args&... args)
    {
        std::uint8_t buffer[kChannelPayloadBytes];
        detail::Encoder encoder(buffer, sizeof buffer);
        if (!detail::encodeSignature<Args...>(encoder, args...)) {
            return false;
        }
        return detail::publishSlot(*handles_.mapping->layout(), *handles_.mutex, handles_.semaphore.get(),
                                   registry_->domain(), registry_->object(), name_, buffer,
                                   static_cast<std::uint32_t>(encoder.used()));
    }
    bool operator()(const Args&... args) { return publish(args...); }

    // Subscribes the calling thread to the signal (see SubscriptionConnect.h):
    // the callback gets each new value's fields in order.
    template <typename Callback>
    Subscription connect(Callback callback, bool drainNow = false, int autoUnsubscribeMs = 0)
    {
        return detail::connectSignal<Args...>(*registry_, name_, shmName_, handles_.mapping, std::move(callback),
                                              drainNow, autoUnsubscribeMs);
    }

    const Registry* registry() const noexcept { return registry_; }
    const RyString& name() const noexcept { return name_; }
    const RyString& shmName() const noexcept { return shmName_; }
    const std::shared_ptr<Mapping>& mapping() const noexcept { return handles_.mapping; }

private:
    const Registry* registry_;
    RyString name_;
    RyString shmName_;
    detail::EndpointHandles<Mapping, Args...> handles_;
};

}  // namespace ry::ipc
