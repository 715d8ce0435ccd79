/*
 * Carries one remote call from request to result: a wait record is registered for the reply, the
 * request is pushed, the caller waits, and the outcome becomes a boolean plus a last error.
 * beginCall checks the thread, and finishCall does the rest, parking a fiber when there is an
 * application and polling otherwise. Neither wait reports why it ended, so finishCall reads the
 * shared CallWait afterwards to tell a reply from a time-out.
 */
#include "core/remote/RyRpcMethodClient.h"

#include "core/base/RyLogStream.h"
#include "core/platform/clock/Clock.h"
#include "core/platform/thread/ThreadIdentity.h"
#include "core/remote/LoopPoller.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyEventLoop.h"
#include "core/runtime/RyFiberPool.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace ry::ipc::rpcclient {

namespace {

// One call's wait: filled by the reply, read by the call. Shared between the
// call and the router's sink, which may outlive the call by one delivery.
struct CallWait {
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
            // Read under the lock but used after it, because the resumed fiber locks this same
            // mutex at the end of waitInLoop. Zero means no fiber is parked, and storing the
            // result is enough.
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

void waitInLoop(RyCoreApplication& application, CallWait& record, int timeoutMs, const RyString& method,
                std::atomic<bool>& warnedOutsideWorkItem)
{
    RyFiberPool& pool = application.fiberPool();
    if (pool.currentSlot() == nullptr) {
        // Only a parked fiber can wait while the loop delivers the reply.
        if (!warnedOutsideWorkItem.exchange(true)) {
            RY_LOG_WARNING(kCategory) << "[RyRpcMethodClient] " << method
                                      << " called outside a work item: it cannot wait";
        }
        return;
    }
    const std::int32_t token = RyEventLoop::newWaitToken();
    // Announced before parkedToken publishes it, so complete() cannot resume a token the pool has
    // not been told of.
    pool.announceWait(token);
    {
        // One lock covers both the test and the store: either the reply came first and the call
        // does not park, or complete() finds the token and resumes it.
        std::lock_guard lock(record.mutex);
        if (record.done) {
            pool.withdrawWait(token);
            return;
        }
        record.parkedToken = token;
    }
    int timerId = -1;
    // The timer resumes the same token as the reply would, so whichever comes first ends the wait.
    if (timeoutMs > 0)
        timerId = application.addTimer([token] { (void)RyCoreApplication::resumeWaitingFiber(token, 0); },
                                       static_cast<int>(MethodClientCore::timeoutIntervalUs(timeoutMs)), true, 2);
    pool.suspendCurrent(token);
    if (timerId != -1)
        application.removeTimer(timerId);
    // From here a late complete() finds 0 and resumes nothing.
    std::lock_guard lock(record.mutex);
    record.parkedToken = 0;
}

void waitByPolling(RpcReplyRouter* router, CallWait& record, int timeoutMs)
{
    const bool limited = timeoutMs > 0;
    const std::int64_t deadline = ry::plat::steadyNanoseconds() + std::int64_t(timeoutMs) * 1000000;
    detail::LoopPoller::instance().pollAll();
    // Completion is tested before the deadline, so a reply delivered by the last poll still counts
    // when the time has run out.
    while (!record.isDone()) {
        // The remainder is rounded up to whole milliseconds: 1,500 ms left gives a slice of 1000,
        // then about 500, and 200,000 ns gives 1 instead of 0.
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

}  // namespace

MethodClientCore::MethodClientCore(const RyString& domain, const RyString& objectPath, const RyString& method,
                                   const RyString& client)
    : registry_(domain, objectPath),
      method_(method),
      client_(client),
      pid_(ry::plat::currentProcessId()),
      ownerThread_(ry::plat::currentThreadId())
{
}

MethodClientCore::~MethodClientCore() = default;

void MethodClientCore::openReplies()
{
    router_ = RpcReplyRouter::forChannel(registry_.domain(), registry_.object(), method_);
}

void MethodClientCore::connectReplies()
{
    if (!router_)
        openReplies();
}

bool MethodClientCore::beginCall()
{
    clearLastError();
    if (ry::plat::currentThreadId() != ownerThread_) {
        RY_LOG_WARNING(kCategory) << "[RyRpcMethodClient] " << method_
                                  << " called from a thread that does not own its client";
        setLastError(RyString(kTimeoutText));
        return false;
    }
    return true;
}

bool MethodClientCore::finishCall(PushRequest push, void* context, int timeoutMs)
{
    // A local owner, since disconnectReplies may reset router_ while this call waits and the id
    // must still be withdrawn.
    const std::shared_ptr<RpcReplyRouter> router = router_;
    const std::uint64_t id = RpcReplyRouter::nextCallId();
    auto record = std::make_shared<CallWait>();
    // Registered before the push, because the reply can come as soon as the request is queued.
    if (router)
        router->expect(id, [record](std::uint64_t, bool ok, const RyString& text, bool value) {
            record->complete(ok, text, value);
        });
    if (!push(context, id)) {
        if (router)
            router->forget(id);
        setLastError(RyString(kQueueFullText));
        return false;
    }
    if (RyCoreApplication* application = RyCoreApplication::instance())
        waitInLoop(*application, *record, timeoutMs, method_, warnedOutsideWorkItem_);
    else
        waitByPolling(router.get(), *record, timeoutMs);
    // Without a router the call counts as pending. When forget() returns false, done is still
    // checked, since complete() sets it together with the result.
    const bool stillPending = router ? router->forget(id) : true;
    std::lock_guard lock(record->mutex);
    if (stillPending || !record->done) {
        setLastError(RyString(kTimeoutText));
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

void MethodClientCore::clearLastError()
{
    std::lock_guard lock(mutex_);
    lastError_ = RyString();
}

void MethodClientCore::setLastError(const RyString& text)
{
    std::lock_guard lock(mutex_);
    lastError_ = text;
}

RyString MethodClientCore::lastError() const
{
    std::lock_guard lock(mutex_);
    return lastError_;
}

// For example, 1500 gives 1,500,000, while 3,000,000 is cut to 2,147,483 and gives 2,147,483,000,
// which still fits the int waitInLoop casts to.
std::int64_t MethodClientCore::timeoutIntervalUs(int timeoutMs) noexcept
{
    return std::clamp<std::int64_t>(timeoutMs, 1, kLongestTimeoutMs) * 1000;
}

}  // namespace ry::ipc::rpcclient
