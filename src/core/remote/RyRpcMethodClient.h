// RyRpcMethodClient<Args...>: calls one remote method of one remote object
// and waits for its boolean answer, with a time-out.
//
// A call pushes one request record (call id, this process's id, the client
// name, then Args) into the method's request queue and waits for the reply
// with its call id on the reply channel the server answers on, named after
// the method and this process. Replies arrive through the channel's
// RpcReplyRouter, the process's one consumer of that channel, so two clients
// of one method in one process each get their own replies. Call ids come
// from the router's process-wide counter.
//
// Waiting never blocks a thread that runs a loop: inside a work item of the
// calling thread's application the call parks its fiber, and the loop goes
// on (posted work and timers run) until the reply or the time-out resumes it.
// On a thread without an application the call polls the reply queue and
// waits on its "_evt" event between polls. A time-out of 0 or less waits
// without limit; one above 2,147,483 ms (the longest interval a timer takes
// in microseconds) waits that long.
//
// Results and last errors:
//   request not pushed (queue full, or the record over 4096 bytes)
//       false, "rpc: request queue full (or payload too large)"
//   no reply in time                   false, "rpc: timeout"
//   reply with ok false                false, the reply's text (capped, clean)
//   reply with ok true                 its value, empty last error
//
// Threads and ownership: a client is built with create and owned through a
// std::shared_ptr. It belongs to the thread that built it; a call from any
// other thread fails at once ("rpc: timeout", one WARNING line), since its
// replies are delivered on the owning thread only. A call on a thread with an
// application but outside a work item cannot park: it fails with "rpc:
// timeout" unless the reply is already there (logged once per client). Each
// call holds the client for its whole duration, so the client may be dropped
// while calls wait: it is destroyed when the last of them returns. lastError
// and clearLastError may run on any thread; read right after a call returns,
// lastError is that call's, even when a call nested in its wait failed.
//
// The constructor throws the endpoint errors of RingQueue ("CreateMutex
// failed", "CreateEvent failed", the mapping errors).
#pragma once

#include "core/remote/Registry.h"
#include "core/remote/RingQueue.h"
#include "core/remote/RpcNames.h"
#include "core/remote/RpcReplyRouter.h"
#include "core/types/RyString.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>

namespace ry::ipc {

namespace rpcclient {

inline constexpr const char* kCategory = "ry.core.remote.rpcclient";
inline constexpr const char* kQueueFullText = "rpc: request queue full (or payload too large)";
inline constexpr const char* kTimeoutText = "rpc: timeout";
// The longest time-out a timer can carry as microseconds in an int.
inline constexpr std::int64_t kLongestTimeoutMs = INT_MAX / 1000;

// The request endpoint of one queue capacity, behind one face.
template <typename... Args>
class RequestEndpoint {
public:
    virtual ~RequestEndpoint() = default;
    virtual bool push(std::uint64_t callId, std::uint32_t pid, const RyString& client, const Args&... args) = 0;
};

template <std::uint32_t N, typename... Args>
class RequestQueueEndpoint final : public RequestEndpoint<Args...> {
public:
    RequestQueueEndpoint(const Registry& registry, const RyString& channel) : queue_(registry, channel) {}
    bool push(std::uint64_t callId, std::uint32_t pid, const RyString& client, const Args&... args) override
    {
        return queue_.push(callId, pid, client, args...);
    }

private:
    RingQueue<N, std::uint64_t, std::uint32_t, RyString, Args...> queue_;
};

template <typename... Args>
std::unique_ptr<RequestEndpoint<Args...>> makeRequestEndpoint(const Registry& registry, const RyString& method)
{
    const RyString channel = detail::rpcRequestChannelName(method);
    return detail::withRpcQueueCapacity([&](auto capacity) -> std::unique_ptr<RequestEndpoint<Args...>> {
        return std::make_unique<RequestQueueEndpoint<decltype(capacity)::value, Args...>>(registry, channel);
    });
}

// What a client does whatever its arguments: the names, the reply channel,
// the wait and the last error (RyRpcMethodClient.cpp). Only the request
// endpoint depends on the arguments.
class MethodClientCore {
public:
    MethodClientCore(const MethodClientCore&) = delete;
    MethodClientCore& operator=(const MethodClientCore&) = delete;

    // Reconnects the replies after disconnectReplies (the constructor
    // connects them).
    void connectReplies();
    // Stops taking replies; calls made afterwards time out.
    void disconnectReplies() { router_.reset(); }

    // Withdraws call `callId` from the reply channel: true when its reply
    // had not come (the reply, should it come later, is dropped).
    bool takePending(std::uint64_t callId) { return router_ ? router_->forget(callId) : false; }

    void clearLastError();
    void setLastError(const RyString& text);
    RyString lastError() const;

    const RyString& domain() const noexcept { return registry_.domain(); }
    const RyString& objectPath() const noexcept { return registry_.object(); }
    const RyString& method() const noexcept { return method_; }
    const RyString& client() const noexcept { return client_; }
    std::uint32_t pid() const noexcept { return pid_; }

    // The timer interval of a call's time-out, in microseconds: 64-bit, and
    // clamped to the longest interval a timer takes.
    static std::int64_t timeoutIntervalUs(int timeoutMs) noexcept;

protected:
    // Pushes one request record with the call id it is given.
    using PushRequest = bool (*)(void* context, std::uint64_t callId);

    MethodClientCore(const RyString& domain, const RyString& objectPath, const RyString& method,
                     const RyString& client);
    ~MethodClientCore();

    const Registry& registry() const noexcept { return registry_; }
    void openReplies();
    // The start of a call: false (last error set) on a thread that does not
    // own the client.
    bool beginCall();
    // The rest of a call, once the caller holds the client.
    bool finishCall(PushRequest push, void* context, int timeoutMs);

private:
    const Registry registry_;
    const RyString method_;
    const RyString client_;
    const std::uint32_t pid_;
    const std::uint32_t ownerThread_;
    std::shared_ptr<RpcReplyRouter> router_;
    std::atomic<bool> warnedOutsideWorkItem_{false};

    mutable std::mutex mutex_;  // guards lastError_
    RyString lastError_;
};

}  // namespace rpcclient

template <typename... Args>
class RyRpcMethodClient : public rpcclient::MethodClientCore,
                          public std::enable_shared_from_this<RyRpcMethodClient<Args...>> {
public:
    static std::shared_ptr<RyRpcMethodClient> create(const RyString& domain, const RyString& objectPath,
                                                     const RyString& method, const RyString& client)
    {
        return std::shared_ptr<RyRpcMethodClient>(new RyRpcMethodClient(domain, objectPath, method, client));
    }

    ~RyRpcMethodClient() { disconnectReplies(); }

    // (Re)builds both endpoints for the queue capacity now in force.
    void setupChannels()
    {
        request_ = rpcclient::makeRequestEndpoint<Args...>(registry(), method());
        openReplies();
    }

    bool callRemote(const Args&... args, int timeoutMs)
    {
        if (!beginCall())
            return false;
        // Held to the last step: the caller may drop its client while this
        // call waits.
        const std::shared_ptr<RyRpcMethodClient> self = this->shared_from_this();
        auto push = [&](std::uint64_t id) { return request_ && request_->push(id, pid(), client(), args...); };
        return finishCall(
            [](void* context, std::uint64_t id) { return (*static_cast<decltype(push)*>(context))(id); }, &push,
            timeoutMs);
    }

private:
    RyRpcMethodClient(const RyString& domain, const RyString& objectPath, const RyString& method,
                      const RyString& client)
        : MethodClientCore(domain, objectPath, method, client)
    {
        setupChannels();
    }

    std::unique_ptr<rpcclient::RequestEndpoint<Args...>> request_;
};

}  // namespace ry::ipc
