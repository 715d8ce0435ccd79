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

#include "core/base/RyLogStream.h"
#include "core/platform/clock/Clock.h"
#include "core/platform/thread/ThreadIdentity.h"
#include "core/remote/LoopPoller.h"
#include "core/remote/Registry.h"
#include "core/remote/RingQueue.h"
#include "core/remote/RpcNames.h"
#include "core/remote/RpcReplyRouter.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyEventLoop.h"
#include "core/runtime/RyFiberPool.h"
#include "core/types/RyString.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace ry::ipc {

namespace rpcclient {

inline constexpr const char* kCategory = "ry.core.remote.rpcclient";
inline constexpr const char* kQueueFullText = "rpc: request queue full (or payload too large)";
inline constexpr const char* kTimeoutText = "rpc: timeout";
// The longest time-out a timer can carry as microseconds in an int.
inline constexpr std::int64_t kLongestTimeoutMs = INT_MAX / 1000;

// One call's wait: filled by the reply, read by the call. Shared between the
// call and the router's sink, which may outlive the call by one delivery.
struct WaitRecord {
    std::mutex mutex;
    bool done = false;
    bool ok = false;
    RyString text;
    bool value = false;
    std::int32_t parkedToken = 0;  // the fiber's wait id while it is parked

    void complete(bool replyOk, const RyString& replyText, bool replyValue)
    {
        std::int32_t token = 0;
        {
            std::lock_guard lock(mutex);
            done = true;
            ok = replyOk;
            text = replyText;
            value = replyValue;
            token = parkedToken;
        }
        if (token != 0)
            (void)RyCoreApplication::resumeWaitingFiber(token, 0);
    }
    bool isDone()
    {
        std::lock_guard lock(mutex);
        return done;
    }
};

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

}  // namespace rpcclient

template <typename... Args>
class RyRpcMethodClient : public std::enable_shared_from_this<RyRpcMethodClient<Args...>> {
public:
    static std::shared_ptr<RyRpcMethodClient> create(const RyString& domain, const RyString& objectPath,
                                                     const RyString& method, const RyString& client)
    {
        return std::shared_ptr<RyRpcMethodClient>(new RyRpcMethodClient(domain, objectPath, method, client));
    }

    ~RyRpcMethodClient() { disconnectReplies(); }
    RyRpcMethodClient(const RyRpcMethodClient&) = delete;
    RyRpcMethodClient& operator=(const RyRpcMethodClient&) = delete;

    // (Re)builds both endpoints for the queue capacity now in force.
    void setupChannels()
    {
        request_ = rpcclient::makeRequestEndpoint<Args...>(registry_, method_);
        router_ = RpcReplyRouter::forChannel(registry_.domain(), registry_.object(), method_);
    }

    // Reconnects the replies after disconnectReplies (the constructor
    // connects them).
    void connectReplies()
    {
        if (!router_)
            router_ = RpcReplyRouter::forChannel(registry_.domain(), registry_.object(), method_);
    }
    // Stops taking replies; calls made afterwards time out.
    void disconnectReplies() { router_.reset(); }

    // Withdraws call `callId` from the reply channel: true when its reply
    // had not come (the reply, should it come later, is dropped).
    bool takePending(std::uint64_t callId)
    {
        return router_ ? router_->forget(callId) : false;
    }

    bool callRemote(const Args&... args, int timeoutMs)
    {
        clearLastError();
        if (ry::plat::currentThreadId() != ownerThread_) {
            RY_LOG_WARNING(rpcclient::kCategory) << "[RyRpcMethodClient] " << method_
                                                 << " called from a thread that does not own its client";
            setLastError(RyString(rpcclient::kTimeoutText));
            return false;
        }
        // Held to the last step: the caller may drop its client while this
        // call waits.
        const std::shared_ptr<RyRpcMethodClient> self = this->shared_from_this();
        const std::shared_ptr<RpcReplyRouter> router = router_;
        const std::uint64_t id = RpcReplyRouter::nextCallId();
        auto record = std::make_shared<rpcclient::WaitRecord>();
        if (router)
            router->expect(id, [record](std::uint64_t, bool ok, const RyString& text, bool value) {
                record->complete(ok, text, value);
            });
        if (!request_ || !request_->push(id, pid_, client_, args...)) {
            if (router)
                router->forget(id);
            setLastError(RyString(rpcclient::kQueueFullText));
            return false;
        }
        if (RyCoreApplication* application = RyCoreApplication::instance())
            waitInLoop_(*application, *record, timeoutMs);
        else
            waitByPolling_(router.get(), *record, timeoutMs);
        const bool stillPending = router ? router->forget(id) : true;
        std::lock_guard lock(record->mutex);
        if (stillPending || !record->done) {
            setLastError(RyString(rpcclient::kTimeoutText));
            return false;
        }
        // Set again at the end: a call of this client made while this one
        // waited has left its own error here.
        if (record->ok) {
            setLastError(RyString());
            return record->value;
        }
        setLastError(record->text);
        return false;
    }

    void clearLastError()
    {
        std::lock_guard lock(mutex_);
        lastError_ = RyString();
    }
    void setLastError(const RyString& text)
    {
        std::lock_guard lock(mutex_);
        lastError_ = text;
    }
    RyString lastError() const
    {
        std::lock_guard lock(mutex_);
        return lastError_;
    }

    const RyString& domain() const noexcept { return registry_.domain(); }
    const RyString& objectPath() const noexcept { return registry_.object(); }
    const RyString& method() const noexcept { return method_; }
    const RyString& client() const noexcept { return client_; }
    std::uint32_t pid() const noexcept { return pid_; }

    // The timer interval of a call's time-out, in microseconds: 64-bit, and
    // clamped to the longest interval a timer takes.
    static std::int64_t timeoutIntervalUs(int timeoutMs) noexcept
    {
        return std::clamp<std::int64_t>(timeoutMs, 1, rpcclient::kLongestTimeoutMs) * 1000;
    }

private:
    RyRpcMethodClient(const RyString& domain, const RyString& objectPath, const RyString& method,
                      const RyString& client)
        : registry_(domain, objectPath),
          method_(method),
          client_(client),
          pid_(ry::plat::currentProcessId()),
          ownerThread_(ry::plat::currentThreadId())
    {
        setupChannels();
    }

    void waitInLoop_(RyCoreApplication& application, rpcclient::WaitRecord& record, int timeoutMs)
    {
        RyFiberPool& pool = application.fiberPool();
        if (pool.currentSlot() == nullptr) {
            // Only a parked fiber can wait while the loop delivers the reply.
            if (!warnedOutsideWorkItem_.exchange(true)) {
                RY_LOG_WARNING(rpcclient::kCategory)
                    << "[RyRpcMethodClient] " << method_ << " called outside a work item: it cannot wait";
            }
            return;
        }
        const std::int32_t token = RyEventLoop::newWaitToken();
        pool.announceWait(token);
        {
            std::lock_guard lock(record.mutex);
            if (record.done) {
                pool.withdrawWait(token);
                return;
            }
            record.parkedToken = token;
        }
        int timerId = -1;
        if (timeoutMs > 0)
            timerId = application.addTimer([token] { (void)RyCoreApplication::resumeWaitingFiber(token, 0); },
                                           static_cast<int>(timeoutIntervalUs(timeoutMs)), true, 2);
        pool.suspendCurrent(token);
        if (timerId != -1)
            application.removeTimer(timerId);
        std::lock_guard lock(record.mutex);
        record.parkedToken = 0;
    }

    static void waitByPolling_(RpcReplyRouter* router, rpcclient::WaitRecord& record, int timeoutMs)
    {
        const bool limited = timeoutMs > 0;
        const std::int64_t deadline = ry::plat::steadyNanoseconds() + std::int64_t(timeoutMs) * 1000000;
        detail::LoopPoller::instance().pollAll();
        while (!record.isDone()) {
            const std::int64_t leftNs = deadline - ry::plat::steadyNanoseconds();
            if (limited && leftNs <= 0)
                return;
            // Bounded slices keep the millisecond count in range.
            const std::int64_t sliceMs = limited ? std::min<std::int64_t>((leftNs + 999999) / 1000000, 1000) : 1000;
            ry::plat::NamedEvent* event = router ? router->replyEvent() : nullptr;
            if (event != nullptr)
                (void)event->waitAndConsume(static_cast<std::uint32_t>(sliceMs));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            detail::LoopPoller::instance().pollAll();
        }
    }

    const Registry registry_;
    const RyString method_;
    const RyString client_;
    const std::uint32_t pid_;
    const std::uint32_t ownerThread_;
    std::unique_ptr<rpcclient::RequestEndpoint<Args...>> request_;
    std::shared_ptr<RpcReplyRouter> router_;
    std::atomic<bool> warnedOutsideWorkItem_{false};

    mutable std::mutex mutex_;  // guards lastError_
    RyString lastError_;
};

}  // namespace ry::ipc
