// ry::ipc::AliveToken: whether an object may still be called.
//
// A remote object makes its token true when it is built and false first
// thing in its destructor, on its own thread; callbacks and work items of the
// remote-object layer hold copies of the shared pointer and read the flag on
// any thread, without a lock (hence atomic). A null token counts as false.
#pragma once

#include <atomic>
#include <memory>

namespace ry::ipc {

using AliveToken = std::shared_ptr<std::atomic<bool>>;

inline AliveToken makeAliveToken()
{
    return std::make_shared<std::atomic<bool>>(true);
}

inline bool isAlive(const AliveToken& token) noexcept
{
    return token && token->load(std::memory_order_acquire);
}

}  // namespace ry::ipc
