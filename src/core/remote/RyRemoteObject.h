// RyRemoteObject: the base class of every object a process publishes to the
// other processes of the machine.
//
// It gives the object an identity in the shared registry (domain, namespace,
// name -> object path "ns/name", or the name alone for an empty namespace),
// the configuration channel "__config__|" + name, a table of the
// inter-process subscriptions it holds (stopped when it dies), the remote
// methods it serves, and an alive token that callbacks check before they
// touch the object.
//
// Threads: the object belongs to the thread that created it and must be
// destroyed there (or on any thread once that thread is gone): work items on
// other threads check the alive token and then use the object, which is only
// sound when destruction cannot run in between. Remote-method handlers run on
// the object's thread. holdSubscription, registerRemoteMethod and
// sendRpcReturn are safe on any thread; configLock and replyLock are never
// held together, and configLock is not re-entrant (a second lock by the same
// owner asserts in debug builds).
//
// Ownership: as every RyObject. The object owns its subscriptions (through
// IpcSubscriptionHolder), its reply publishers and saveTimer (a child).
//
// Errors: construction throws std::runtime_error with the endpoint texts
// ("CreateFileMapping failed", "CreateMutex failed", ...) when the
// configuration channel or a built-in method queue cannot be opened.
// registerRemoteMethod throws the endpoint and subscription texts
// ("CreateMutex (sub) failed", "CreateEvent (sub) failed", ...) and then
// holds nothing. Serving never throws: a failing handler is logged
// ("[RyRemoteObject] Remote method failed: " + method + ": " + what) and
// answered with nothing.
#pragma once

#include "core/object/RyObject.h"
#include "core/remote/AliveToken.h"
#include "core/remote/Registry.h"
#include "core/remote/RemoteMethodAdapter.h"
#include "core/remote/RingQueue.h"
#include "core/remote/Signal.h"
#include "core/runtime/RyMutex.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "core/types/RyList.h"
#include "core/types/RyString.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <type_traits>
#include <utility>

class RyTimer;

class RyRemoteObject : public RyObject {
public:
    // A subscription of any type the object keeps until it is destroyed.
    class IIpcSubscription {
    public:
        virtual ~IIpcSubscription() = default;
        virtual void stop() = 0;
    };

    // Holds one subscription handle by value; stop and destruction stop it.
    template <typename Handle>
    class IpcSubscriptionHolder final : public IIpcSubscription {
    public:
        explicit IpcSubscriptionHolder(Handle handle) : handle_(std::move(handle)) {}
        ~IpcSubscriptionHolder() override { handle_.stop(); }
        void stop() override { handle_.stop(); }
        Handle& handle() noexcept { return handle_; }

    private:
        Handle handle_;
    };

    // One registered configuration key.
    struct ConfigEntry {
        RyString key;
        RyString qualifiedId;
        RyJsonValue defaultValue;
        std::function<void(RyList<std::function<void()>>&)> apply;
        std::function<void()> notify;
    };

    // A cached reply publisher of one caller (the queue type depends on the
    // capacity setting).
    struct ReplyPublisherBase {
        virtual ~ReplyPublisherBase() = default;
        virtual bool push(std::uint64_t callId, bool ok, const RyString& result, bool value) = 0;
        std::uint32_t callerPid = 0;
        RyString channel;
    };

    // configLock: a mode-0 RyMutex with a debug-build owner check (the owner
    // is the calling fiber, or the thread outside fibers). BasicLockable.
    class ConfigLock {
    public:
        void lock();
        void unlock();

    private:
        RyMutex mutex_{0};
        std::atomic<std::uintptr_t> owner_{0};
    };

    using ConfigSignal = ry::ipc::Signal<std::uint64_t, RyString>;
    using ConfigSubscription = ConfigSignal::Subscription;
    using QueueSubscription = ry::ipc::detail::QueueSubscriptionRecord;

    // Handler forms of remote methods (texts by value).
    using MethodHandler0 = std::function<bool()>;
    using MethodHandler1 = std::function<bool(RyString)>;
    using MethodHandler2 = std::function<bool(RyString, RyString)>;
    using MethodHandler3 = std::function<bool(RyString, RyString, RyString)>;
    using MethodHandlerFlag = std::function<bool(RyString, RyString, bool)>;

    RyRemoteObject(const RyString& domain, const RyString& nameSpace, const RyString& name,
                   RyObject* parent = nullptr);
    ~RyRemoteObject() override;

    RY_OBJECT_CLASS(RyRemoteObject, RyObject)

    // The object path of (namespace, name): '\' -> '/', leading and trailing
    // '/' removed, then "ns/name", or the name when nothing is left.
    static RyString objectPathFor(const RyString& nameSpace, const RyString& name);

    // ---- identity (fixed after construction) --------------------------------
    const RyString& domain() const noexcept { return domain_; }
    const RyString& nameSpace() const noexcept { return namespace_; }
    const RyString& objectPath() const noexcept { return registry_.object(); }
    const ry::ipc::Registry& registry() const noexcept { return registry_; }
    std::uint64_t instanceId() const noexcept { return instanceId_; }
    const ry::ipc::AliveToken& aliveToken() const noexcept { return aliveToken_; }
    ConfigLock& configLock() noexcept { return configLock_; }

    // ---- subscription table --------------------------------------------------
    // Keeps the handle until the object is destroyed; answers its id (1, 2, ...).
    template <typename Handle>
    std::uint64_t holdSubscription(Handle handle)
    {
        auto holder = std::make_shared<IpcSubscriptionHolder<Handle>>(std::move(handle));
        std::lock_guard<ConfigLock> guard(configLock_);
        const std::uint64_t id = nextSubscriptionId_++;
        heldSubscriptions_.emplace(id, std::move(holder));
        return id;
    }
    // The number of held subscriptions (tests and diagnostics).
    std::size_t heldSubscriptionCount();

    // ---- remote methods ------------------------------------------------------
    // Serves `name` on "__rpc__|" + capacity + "|" + name with a request queue
    // of the handler's signature; drainNow also serves requests already
    // waiting. Answers the subscription id. Throws (and holds nothing) when
    // the queue or its subscription cannot be made.
    std::uint64_t registerRemoteMethod(const RyString& name, MethodHandler0 handler, bool drainNow);
    std::uint64_t registerRemoteMethod(const RyString& name, MethodHandler1 handler, bool drainNow);
    std::uint64_t registerRemoteMethod(const RyString& name, MethodHandler2 handler, bool drainNow);
    std::uint64_t registerRemoteMethod(const RyString& name, MethodHandler3 handler, bool drainNow);
    std::uint64_t registerRemoteMethod(const RyString& name, MethodHandlerFlag handler, bool drainNow);
    // The same over a member function of `receiver` (see RemoteMethodAdapter).
    template <typename Receiver, typename... MethodArgs>
    std::uint64_t registerRemoteMethod(const RyString& name, Receiver* receiver, bool (Receiver::*method)(MethodArgs...),
                                       bool drainNow);

    // Runs the handler with the arguments and answers the caller with
    // {callId, ok 1, "", result}. Exceptions of the handler or of the reply
    // are logged and answered with nothing. Called on the object's thread.
    template <typename... A>
    void serveRemoteCall(const std::function<bool(A...)>& handler, const RyString& method, std::uint64_t callId,
                         std::uint32_t callerPid, const RyString& client, A... args);

    // Pushes one reply into "__rpc_ret__|" + capacity + "|" + method + "|" +
    // pid, over the queue layout of the current capacity setting. Sends
    // nothing to a caller that is not running; a full queue drops the reply.
    void sendRpcReturn(const RyString& method, std::uint64_t callId, std::uint32_t callerPid, bool ok,
                       const RyString& result, bool value);
    // The number of cached reply publishers (tests).
    std::size_t replyPublisherCount();

    // ---- configuration (bodies with the configuration layer) -----------------
    bool reloadConfig();
    void setConfigSyncEnabled(bool on);
    bool saveAsFactory();
    bool resetFactory();

    // ---- signals ---------------------------------------------------------------
    void configChanged(RyJsonObject effective);
    void configLoaded(RyJsonObject effective);
    void remoteConfigReceived(std::uint64_t senderId, RyJsonObject effective);
    void remoteConfigValueReceived(std::uint64_t senderId, RyString key);

protected:
    // Configuration hooks of construction and destruction.
    void ensureScopeDirs_();
    // Caller holds configLock: publishes the compact configuration on
    // configPublisher when configSyncEnabled is set.
    void publishConfigLocked_();
    // Caller holds configLock: writes the user file when a save is pending.
    void flushConfigSave_();

    // ---- fixed after construction ----------------------------------------------
    RyString domain_;
    RyString namespace_;
    // ---- guarded by configLock_ (configRoot_ too) ----------------------------
    RyString configRoot_;
    // ---- fixed after construction ----------------------------------------------
    ry::ipc::Registry registry_;
    ConfigLock configLock_;
    // ---- guarded by configLock_ ----------------------------------------------
    RyJsonValue globalDoc_;
    RyJsonValue localDoc_;
    RyJsonValue userDoc_;
    RyJsonValue effectiveDoc_;
    std::set<RyString> touched_;
    bool configSyncEnabled_ = false;
    // ---- fixed after construction ----------------------------------------------
    std::uint64_t instanceId_ = 0;
    ConfigSignal configPublisher_;
    // ---- guarded by configLock_ ----------------------------------------------
    ConfigSubscription configSubscription_;
    // ---- written by the destructor only (atomic flag) ----------------------------
    ry::ipc::AliveToken aliveToken_;
    // ---- guarded by configLock_ ----------------------------------------------
    std::map<RyString, ConfigEntry> configEntries_;
    std::map<RyString, std::shared_ptr<ConfigSignal>> channelPublishers_;
    std::uint64_t nextSubscriptionId_ = 1;
    std::map<std::uint64_t, std::shared_ptr<IIpcSubscription>> heldSubscriptions_;
    // ---- guarded by replyLock_ -------------------------------------------------
    RyMutex replyLock_{0};
    std::map<RyString, std::shared_ptr<ReplyPublisherBase>> replyPublishers_;
    std::uint64_t lastReplyEvictionMs_ = 0;
    // ---- object's thread (saveTimer_ is a child) -----------------------------
    RyTimer* saveTimer_ = nullptr;
    bool savePending_ = false;
    int saveDelayMs_ = 100;

private:
    template <typename Handler, std::uint32_t N, typename... Args>
    std::uint64_t registerOn_(const RyString& name, Handler handler, bool drainNow);
    template <typename Handler, typename... Args>
    std::uint64_t registerByCapacity_(const RyString& name, Handler handler, bool drainNow);
    template <std::uint32_t N>
    void sendRpcReturnOn_(const RyString& method, std::uint64_t callId, std::uint32_t callerPid, bool ok,
                          const RyString& result, bool value);
    // Caller holds replyLock_: drops publishers whose caller is gone.
    void evictGoneCallers_(std::uint64_t nowMs);
    void logServeFailure_(const RyString& method, const char* what);
};

// ---- templates ---------------------------------------------------------------

template <typename... A>
void RyRemoteObject::serveRemoteCall(const std::function<bool(A...)>& handler, const RyString& method,
                                     std::uint64_t callId, std::uint32_t callerPid, const RyString& client, A... args)
{
    (void)client;  // the caller's own text; this side does not use it
    try {
        const bool value = handler(args...);
        sendRpcReturn(method, callId, callerPid, true, RyString(), value);
    } catch (const std::exception& error) {
        logServeFailure_(method, error.what());
    } catch (...) {
        logServeFailure_(method, nullptr);
    }
}

template <typename Receiver, typename... MethodArgs>
std::uint64_t RyRemoteObject::registerRemoteMethod(const RyString& name, Receiver* receiver,
                                                   bool (Receiver::*method)(MethodArgs...), bool drainNow)
{
    using Handler = std::function<bool(std::decay_t<MethodArgs>...)>;
    return registerRemoteMethod(name, Handler(ry::ipc::RemoteMethodAdapter<Receiver, MethodArgs...>(receiver, method)),
                                drainNow);
}
