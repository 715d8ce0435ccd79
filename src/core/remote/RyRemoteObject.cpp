/*
 * Gives an object its registry identity, serves its remote methods and takes both down in a fixed
 * order. Registering a method opens a request queue whose callback passes each request on to the
 * object's thread; serveRemoteCall, in the header, runs a handler and hands its result to
 * sendRpcReturn, which pushes it into a reply queue cached per channel. configLock_ guards the
 * held subscriptions and replyLock_ the reply publishers. Request callbacks hold a raw pointer to
 * the object, so they test the alive token first, and the destructor clears that token before it
 * stops any subscription.
 */
#include "core/remote/RyRemoteObject.h"

#include "core/platform/ipc/IpcClock.h"
#include "core/platform/thread/ThreadIdentity.h"
#include "core/remote/LoopPoller.h"
#include "core/remote/ProcessState.h"
#include "core/remote/ReceiverHop.h"
#include "core/remote/RegistryTable.h"
#include "core/remote/RemoteCallDelivery.h"
#include "core/remote/RpcNames.h"
#include "core/remote/SubscriberTagScope.h"
#include "core/base/AtomicThread.h"
#include "core/base/RyLogStream.h"
#include "core/runtime/RyRuntimeFunctions.h"

#include <cassert>
#include <string>

namespace {

constexpr const char* kLogCategory = "ry.core.remote.ryremoteobject";
// Limits how often a reply with a cached publisher also sweeps the table for gone callers. With
// the last sweep at 5000, a reply at 5999 skips it and one at 6000 runs it.
constexpr std::uint64_t kReplyEvictionIntervalMs = 1000;

// Names the caller by an address: its fiber, or outside fibers a thread-local byte whose value is
// never read. The fiber is asked first because several fibers can share one thread. The result is
// not 0, so ConfigLock can use 0 for "no owner".
std::uintptr_t currentLockOwner() noexcept
{
    thread_local char threadMarker = 0;
    if (ry::plat::Fiber* fiber = currentFiber()) {
        return reinterpret_cast<std::uintptr_t>(fiber);
    }
    return reinterpret_cast<std::uintptr_t>(&threadMarker);
}

}  // namespace

// Also answers true when the thread record is null or reports native id 0, since then there is no
// thread left to compare with.
bool RyRemoteObject::destroyedOnOwnThread_() const
{
    ry::atomic::Thread* own = thread();
    if (own == nullptr) {
        return true;
    }
    // By native id: one thread may be named by more than one record.
    const std::uint32_t ownId = ry::atomic::Thread::inspect(own).nativeId;
    return ownId == 0 || ownId == ry::plat::currentThreadId();
}

// ---- ConfigLock -------------------------------------------------------------

void RyRemoteObject::ConfigLock::lock()
{
    const std::uintptr_t me = currentLockOwner();
    // Not re-entrant: a second lock by the holder would wait for itself.
    assert(owner_.load(std::memory_order_relaxed) != me && "configLock taken twice by the same owner");
    mutex_.lock();
    // Stored only once the mutex is held. Relaxed order is enough, because a caller compares the
    // value only with its own id, which nobody else stores.
    owner_.store(me, std::memory_order_relaxed);
}

void RyRemoteObject::ConfigLock::unlock()
{
    // Cleared while the mutex is still held; after the unlock this store could wipe the id of the
    // next holder.
    owner_.store(0, std::memory_order_relaxed);
    mutex_.unlock();
}

bool RyRemoteObject::ConfigLock::heldByCaller() const noexcept
{
    return owner_.load(std::memory_order_relaxed) == currentLockOwner();
}

// The reference reaches the live table, so it must not be used after the caller releases
// configLock_.
std::map<RyString, RyRemoteObject::ConfigEntry>& RyRemoteObject::configEntries()
{
    assert(configLock_.heldByCaller() && "configEntries() outside configLock");
    return configEntries_;
}

// ---- construction and destruction ----------------------------------------------

RyString RyRemoteObject::objectPathFor(const RyString& nameSpace, const RyString& name)
{
    std::string ns = nameSpace.toStdString();
    for (char& c : ns) {
        if (c == '\\') {
            c = '/';
        }
    }
    // Only the ends are trimmed; inner slashes stay. For "/app/ui/" first is 1 and last is 6, so
    // six characters "app/ui" remain and the name "Main" gives "app/ui/Main". A namespace of
    // slashes alone gives just the name.
    const std::size_t first = ns.find_first_not_of('/');
    if (first == std::string::npos) {
        return name;
    }
    const std::size_t last = ns.find_last_not_of('/');
    return RyString(ns.substr(first, last - first + 1) + "/" + name.toStdString());
}

RyRemoteObject::RyRemoteObject(const RyString& domain, const RyString& nameSpace, const RyString& name,
                               RyObject* parent)
    : RyRemoteObject(domain, nameSpace, name, parent, RyString())
{
}

RyRemoteObject::RyRemoteObject(const RyString& domain, const RyString& nameSpace, const RyString& name,
                               RyObject* parent, const RyString& configRoot)
    : RyObject(parent),
      domain_(domain),
      namespace_(nameSpace),
      configRoot_(configRoot.isEmpty() ? RyString("systemConfig") : configRoot),
      registry_(domain, objectPathFor(nameSpace, name)),
      channelsHold_(registry_),
      configPublisher_(registry_, RyString("__config__|" + name.toStdString())),
      aliveToken_(ry::ipc::makeAliveToken())
{
    setObjectName(name);
    const std::uint64_t pid = ry::plat::currentProcessId();
    // The process id fills the upper half and is mixed with the object's address. Multiplying by
    // an odd constant modulo 2^64 maps different addresses to different values, so two live
    // objects of one process never share an id. onConfigKeyValue_ relies on it to drop the
    // object's own values.
    instanceId_ = (pid << 32) ^ (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this)) *
                                 0x9E3779B97F4A7C15ULL);
    ensureScopeDirs_();
    reloadConfig();
    setConfigSyncEnabled(true);
    // If a registration throws, the destructor body does not run; a subscription already held is
    // then stopped by its holder when the members are destroyed.
    registerRemoteMethod(RyString("system/saveAsFactory"), MethodHandler0([this] { return saveAsFactory(); }), true);
    registerRemoteMethod(RyString("system/resetFactory"), MethodHandler0([this] { return resetFactory(); }), true);
    {
        // publishConfigLocked_ needs the lock held and publishes only with sync on, so this
        // follows setConfigSyncEnabled(true).
        std::lock_guard<ConfigLock> guard(configLock_);
        publishConfigLocked_();
    }
}

RyRemoteObject::~RyRemoteObject()
{
    // Work items on other threads test the token and then use the object;
    // only destruction on the object's own thread keeps that sound.
    assert(destroyedOnOwnThread_() && "a remote object is destroyed on its own thread");
    {
        // A pending save is written first, while the token is still set and everything the save
        // needs is intact.
        std::lock_guard<ConfigLock> guard(configLock_);
        flushConfigSave_();
    }
    // Cleared before the subscriptions are stopped, so a request callback that starts during the
    // teardown returns at its token test.
    aliveToken_->store(false, std::memory_order_release);
    {
        std::lock_guard<ConfigLock> guard(configLock_);
        configSyncEnabled_ = false;
        configSubscription_.stop();
    }
    // The handles are stopped under the lock but destroyed after it is released, so their
    // destructors do not run inside the non-re-entrant lock. Each holder stops its handle again on
    // destruction, so a handle's stop must tolerate a second call.
    std::map<std::uint64_t, std::shared_ptr<IIpcSubscription>> held;
    {
        std::lock_guard<ConfigLock> guard(configLock_);
        for (auto& entry : heldSubscriptions_) {
            entry.second->stop();
        }
        held.swap(heldSubscriptions_);
    }
    held.clear();
    // Swapped out so that the publishers are destroyed when this map leaves scope, outside
    // replyLock_ but before registry_ and channelsHold_ go.
    std::map<RyString, std::shared_ptr<ReplyPublisherBase>> replies;
    {
        std::lock_guard<RyMutex> guard(replyLock_);
        replies.swap(replyPublishers_);
    }
}

std::size_t RyRemoteObject::heldSubscriptionCount()
{
    std::lock_guard<ConfigLock> guard(configLock_);
    return heldSubscriptions_.size();
}

std::size_t RyRemoteObject::replyPublisherCount()
{
    std::lock_guard<RyMutex> guard(replyLock_);
    return replyPublishers_.size();
}

// ---- remote methods --------------------------------------------------------------

template <typename Handler, std::uint32_t N, typename... Args>
std::uint64_t RyRemoteObject::registerOn_(const RyString& name, Handler handler, bool drainNow)
{
    using Queue = ry::ipc::RingQueue<N, std::uint64_t, std::uint32_t, RyString, Args...>;
    // Stays in force until the function returns, so that the connect below runs with the object
    // path as subscriber tag.
    ry::ipc::detail::SubscriberTagScope tagScope(objectPath());
    QueueSubscription subscription;
    {
        // The queue object lives only in this block; the subscription record it hands out is what
        // the object keeps.
        Queue queue(registry_, ry::ipc::detail::rpcRequestChannelName(name));
        RyRemoteObject* self = this;
        ry::ipc::AliveToken token = aliveToken_;
        RyString method = name;
        subscription = queue.connect(
            [self, token, handler, method](std::uint64_t callId, std::uint32_t callerPid, RyString client,
                                           Args... args) {
                // The token is captured by value next to the raw pointer, so this test does not
                // touch the object. It is passed on as well, because the object may die between
                // this callback and the delivery on its thread.
                if (!ry::ipc::isAlive(token)) {
                    return;
                }
                ry::ipc::detail::runOnReceiverThread(
                    self, token,
                    ry::ipc::detail::RemoteCallDelivery<RyRemoteObject, Args...>(
                        self, token, handler, method, callId, callerPid, std::move(client), std::move(args)...));
            },
            drainNow, 0);
    }
    // A failure from here on stops the subscription (its destructor).
    return holdSubscription(std::move(subscription));
}

// Turns the capacity, chosen at run time, into the template argument N, read from the type of n.
// The handler is moved out, so the lambda may run only once per registration.
template <typename Handler, typename... Args>
std::uint64_t RyRemoteObject::registerByCapacity_(const RyString& name, Handler handler, bool drainNow)
{
    return ry::ipc::detail::withRpcQueueCapacity([&](auto n) {
        return registerOn_<Handler, decltype(n)::value, Args...>(name, std::move(handler), drainNow);
    });
}

// The overloads differ in the fields that follow call id, caller pid and client in the request
// record: none here, two texts and a bool for MethodHandlerFlag. Args must be spelled out, as no
// parameter lets the compiler deduce them.
std::uint64_t RyRemoteObject::registerRemoteMethod(const RyString& name, MethodHandler0 handler, bool drainNow)
{
    return registerByCapacity_<MethodHandler0>(name, std::move(handler), drainNow);
}

std::uint64_t RyRemoteObject::registerRemoteMethod(const RyString& name, MethodHandler1 handler, bool drainNow)
{
    return registerByCapacity_<MethodHandler1, RyString>(name, std::move(handler), drainNow);
}

std::uint64_t RyRemoteObject::registerRemoteMethod(const RyString& name, MethodHandler2 handler, bool drainNow)
{
    return registerByCapacity_<MethodHandler2, RyString, RyString>(name, std::move(handler), drainNow);
}

std::uint64_t RyRemoteObject::registerRemoteMethod(const RyString& name, MethodHandler3 handler, bool drainNow)
{
    return registerByCapacity_<MethodHandler3, RyString, RyString, RyString>(name, std::move(handler), drainNow);
}

std::uint64_t RyRemoteObject::registerRemoteMethod(const RyString& name, MethodHandlerFlag handler, bool drainNow)
{
    return registerByCapacity_<MethodHandlerFlag, RyString, RyString, bool>(name, std::move(handler), drainNow);
}

namespace {

// Hides the capacity N behind the virtual push, so publishers of different capacities fit in one
// map.
template <std::uint32_t N>
struct ReplyQueuePublisher final : RyRemoteObject::ReplyPublisherBase {
    ReplyQueuePublisher(const ry::ipc::Registry& registry, const RyString& channel) : queue(registry, channel) {}
    bool push(std::uint64_t callId, bool ok, const RyString& result, bool value) override
    {
        return queue.push(callId, ok, result, value);
    }
    ry::ipc::RingQueue<N, std::uint64_t, bool, RyString, bool> queue;
};

}  // namespace

// The capacity is looked up for every reply. It is part of the channel name, so after a change the
// cache misses and a publisher with the new layout is made.
void RyRemoteObject::sendRpcReturn(const RyString& method, std::uint64_t callId, std::uint32_t callerPid, bool ok,
                                   const RyString& result, bool value)
{
    ry::ipc::detail::withRpcQueueCapacity([&](auto n) {
        sendRpcReturnOn_<decltype(n)::value>(method, callId, callerPid, ok, result, value);
    });
}

template <std::uint32_t N>
void RyRemoteObject::sendRpcReturnOn_(const RyString& method, std::uint64_t callId, std::uint32_t callerPid, bool ok,
                                      const RyString& result, bool value)
{
    // The channel name takes the pid as a signed 32-bit number; 0x80000000 would turn into
    // -2147483648 there.
    if (callerPid == 0 || callerPid > 0x7FFFFFFFu) {
        RY_LOG_DEBUG(kLogCategory) << "no reply for " << method << ": caller pid " << callerPid;
        return;
    }
    const RyString channel = ry::ipc::detail::rpcReturnChannelName(method, static_cast<std::int32_t>(callerPid));
    // This own reference lets the push run outside replyLock_, even if another thread evicts the
    // cache entry meanwhile.
    std::shared_ptr<ReplyPublisherBase> publisher;
    {
        std::lock_guard<RyMutex> guard(replyLock_);
        const std::uint64_t now = ry::plat::ipcTickMilliseconds();
        auto found = replyPublishers_.find(channel);
        if (found != replyPublishers_.end() && found->second) {
            publisher = found->second;
            if (now - lastReplyEvictionMs_ >= kReplyEvictionIntervalMs) {
                evictGoneCallers_(now);
            }
        } else {
            // Each publisher costs a queue mapping, four descriptors and a
            // registry entry: only a running caller gets one.
            if (ry::ipc::detail::processState(callerPid) != 0) {
                RY_LOG_DEBUG(kLogCategory) << "no reply for " << method << ": caller " << callerPid
                                           << " is not running";
                return;
            }
            // Runs without the interval check, so gone callers give up their queues before a new
            // one is opened. It may erase a null entry that found points to, which is why the
            // insertion below goes by channel.
            evictGoneCallers_(now);
            auto made = std::make_shared<ReplyQueuePublisher<N>>(registry_, channel);
            made->callerPid = callerPid;
            made->channel = channel;
            publisher = made;
            replyPublishers_[channel] = publisher;
        }
    }
    // A full queue drops the reply; the caller's time-out covers it.
    (void)publisher->push(callId, ok, result, value);
}

void RyRemoteObject::evictGoneCallers_(std::uint64_t nowMs)
{
    lastReplyEvictionMs_ = nowMs;
    for (auto it = replyPublishers_.begin(); it != replyPublishers_.end();) {
        // Only state 1 removes an entry, while a new publisher needs state 0. Any other state
        // therefore keeps a cached publisher but opens no new one.
        if (!it->second || ry::ipc::detail::processState(it->second->callerPid) == 1) {
            if (it->second) {
                // Must come before the erase, which may destroy the publisher that holds the
                // channel name.
                ry::ipc::detail::unregisterOwnSignal(registry_.domain(), registry_.object(), it->second->channel);
            }
            it = replyPublishers_.erase(it);
        } else {
            ++it;
        }
    }
}

// A null text comes from serveRemoteCall's catch-all, where the exception is no std::exception and
// has no message.
void RyRemoteObject::logServeFailure_(const RyString& method, const char* what)
{
    RY_LOG_WARNING(kLogCategory) << "[RyRemoteObject] Remote method failed: " << method << ": "
                                 << (what ? what : "unknown exception");
}

// ---- signals ----------------------------------------------------------------------

void RyRemoteObject::configChanged(RyJsonObject effective)
{
    // Calling the method is the emission. It belongs after configLock_ is released: a handler that
    // calls configValue would otherwise take the lock a second time.
    emitSignalByNameAndKey("configChanged", RySignalKey::of(&RyRemoteObject::configChanged), effective);
}

void RyRemoteObject::configLoaded(RyJsonObject effective)
{
    emitSignalByNameAndKey("configLoaded", RySignalKey::of(&RyRemoteObject::configLoaded), effective);
}

void RyRemoteObject::remoteConfigReceived(std::uint64_t senderId, RyJsonObject effective)
{
    emitSignalByNameAndKey("remoteConfigReceived", RySignalKey::of(&RyRemoteObject::remoteConfigReceived), senderId,
                           effective);
}

void RyRemoteObject::remoteConfigValueReceived(std::uint64_t senderId, RyString key)
{
    // Carries the key but not the value; a handler that needs it can read it through configValue.
    emitSignalByNameAndKey("remoteConfigValueReceived", RySignalKey::of(&RyRemoteObject::remoteConfigValueReceived),
                           senderId, key);
}
