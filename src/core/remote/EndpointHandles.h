// What one channel endpoint (ry::ipc::Signal, ry::ipc::RingQueue) holds open:
// the shared mapping, then "_mtx" and "_sem", and for a queue "_evt".
//
// Construction opens them in that order after entering the channel in the
// domain's registry (between the mapping and the mutex), and throws the
// first failure's text (the mapping's texts, then "CreateMutex failed",
// "CreateSemaphore failed", "CreateEvent failed"); what was opened before a
// failure closes again in reverse order, and a registry entry written before
// it stays (it goes stale). Destruction closes the mutex, the semaphore, the
// event and the mapping, in that order. Built and destroyed on the
// endpoint's owner thread; the handles themselves may be used from any.
#pragma once

#include "core/platform/ipc/NamedEvent.h"
#include "core/platform/ipc/NamedMutex.h"
#include "core/platform/ipc/NamedSemaphore.h"
#include "core/remote/ChannelEndpoint.h"
#include "core/remote/Registry.h"
#include "core/remote/RegistryTable.h"
#include "core/remote/TypeIdentity.h"
#include "core/types/RyString.h"

#include <memory>

namespace ry::ipc::detail {

enum class EndpointEvent { Without, With };

template <typename Mapping, typename... Args>
struct EndpointHandles {
    EndpointHandles(const Registry& registry, const RyString& name, const RyString& shmName, EndpointEvent event)
        : mapping(openRegistered(registry, name, shmName)),
          mutex(openEndpointMutex(shmName)),
          semaphore(openEndpointSemaphore(shmName)),
          event(event == EndpointEvent::With ? openEndpointEvent(shmName) : nullptr)
    {
    }

    ~EndpointHandles()
    {
        mutex.reset();
        semaphore.reset();
        event.reset();
        mapping.reset();
    }

    EndpointHandles(const EndpointHandles&) = delete;
    EndpointHandles& operator=(const EndpointHandles&) = delete;

    std::shared_ptr<Mapping> mapping;
    std::unique_ptr<ry::plat::NamedMutex> mutex;
    std::unique_ptr<ry::plat::NamedSemaphore> semaphore;
    std::unique_ptr<ry::plat::NamedEvent> event;

private:
    static std::shared_ptr<Mapping> openRegistered(const Registry& registry, const RyString& name,
                                                   const RyString& shmName)
    {
        auto opened = Mapping::open(shmName, type_id<Args...>());
        registerSignal(registry.domain(), registry.object(), name, shmName, type_id<Args...>(),
                       type_name<Args...>());
        return opened;
    }
};

}  // namespace ry::ipc::detail
