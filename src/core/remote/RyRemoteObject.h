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
// IpcSubscriptionHolder), its reply publishers and saveTimer (a child). Its
// registry channels (every channel entered under its domain and object path
// by this process) are removed when it is destroyed; the last object of a
// domain, when nothing else of the process holds a channel there, takes the
// process out of that domain and ends its heartbeats.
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
#include "core/remote/CallableForwarders.h"
#include "core/remote/ChangeCallbackCall.h"
#include "core/remote/ReceiverHop.h"
#include "core/remote/RemoteConfigValueDelivery.h"
#include "core/remote/Registry.h"
#include "core/remote/RegistryTable.h"
#include "core/remote/RemoteMethodAdapter.h"
#include "core/remote/RingQueue.h"
#include "core/remote/Signal.h"
#include "core/remote/SubscriberTagScope.h"
#include "core/base/RyMutex.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "core/types/RyList.h"
#include "core/types/RyString.h"
#include "core/types/RyStringFunctions.h"
#include "core/types/RyTextConvert.h"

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
        // True when the calling fiber (or thread outside fibers) holds it.
        bool heldByCaller() const noexcept;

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
    // The same under the configuration root `configRoot` ("systemConfig"
    // when empty) from the start: the scope folders are made and the files
    // read there only, so a program given its root never writes the default
    // one into its working folder.
    RyRemoteObject(const RyString& domain, const RyString& nameSpace, const RyString& name, RyObject* parent,
                   const RyString& configRoot);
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

    // ---- configuration (RyRemoteObjectConfig.cpp) -----------------------------
    // Three scopes under the root R (configRootPath): global
    // R/global/<name>.json, local and user R/{local,user}/<domain>_<object
    // path>.json (sanitised, see RyConfigDocuments.h); the effective document
    // is global, local and user deep-merged, and every getter reads it. The
    // user layer keeps only what differs from the factory values (global,
    // local and the registered defaults) or is touched. Files are written
    // durably with mode 0600; a failed write logs the warning
    // "[RyRemoteObject] Failed to save configuration file: <path> (error <n>)"
    // and stays pending for the next change, flush or the destructor.
    //
    // "Locks" below: the operation takes configLock itself; "holds": the
    // caller holds it. Apply functions of registered keys run under the lock;
    // their deferred calls, notify functions and the signals run after it is
    // released, on the calling thread.

    // Locks. Sets the root ("systemConfig" when empty), creates the three
    // scope folders, reloads the files, runs the apply functions and emits
    // "configLoaded".
    void loadConfigRoot(const RyString& root);
    // Locks. Reloads the three files under the current root (a missing,
    // unreadable, unparsable or non-object file leaves its scope empty), runs
    // the apply functions, emits "configLoaded". Always true.
    bool reloadConfig();
    // Locks. Sets value at path in the user layer, marks the path touched and
    // rebuilds the layer against the factory values. With saveToDisk the
    // same change goes into the saved layer (what the user file holds), and
    // when that changed the save is scheduled (100 ms after the last change,
    // at once on a thread without an application); without it the file keeps
    // what was saved before for that path, whatever later saves write. When
    // the user layer did not change nothing else happens. Otherwise: the
    // configuration is published (publish, sync on),
    // the apply functions run, then the notify functions of the entries whose
    // key equals path (publish), the deferred calls and "configChanged".
    // Always true.
    bool setConfigValue(const RyString& path, const RyJsonValue& value, bool saveToDisk = true, bool publish = true);
    // setConfigValue for every member, in key order.
    void setConfigValues(const RyJsonObject& values, bool saveToDisk = true, bool publish = true);
    // Locks. Makes a received configuration text the user layer (replaced,
    // not merged; its meta's touched paths and every leaf it keeps become
    // touched) and saves it; never publishes. A text that does not parse or
    // is not an object changes nothing. When the layer changed: apply
    // functions, deferred calls, "configChanged", "remoteConfigReceived".
    void applyRemoteConfig(std::uint64_t senderId, const RyString& text);
    // Locks. Turning on (re)subscribes to the object's own configuration
    // channel with delivery of its current value; off stops it. Nothing
    // happens when the value is unchanged.
    void setConfigSyncEnabled(bool on);
    // Locks. Sync off and the subscription stopped, whatever the old value.
    void disableConfigSync();
    // Locks. Merges the saved user layer (values set with saveToDisk false
    // stay out) into the local file (the effective document, the user layer
    // and its file stay as they are). True with an empty saved layer
    // (nothing written); false when the local file cannot be written
    // (nothing changes).
    bool saveAsFactory();
    // Locks. Drops the user layer, its touched paths and its file; the global
    // and local files stay. True when nothing was there to reset (no signal);
    // false when the file cannot be removed (nothing changes).
    bool resetFactory();

    // Holds. Adds the normalised path to the touched set (not when empty).
    void markTouched(const RyString& path);
    // Holds. The effective value at path (see configIntAt and its twins in
    // RyConfigDocuments.h); a missing or unconvertible value gives the
    // default.
    int configInt(const RyString& path, int defaultValue) const;
    // Locks. A copy of the effective value at path; a registered key that no
    // scope sets gives its default, anything else unknown gives Null.
    RyJsonValue configValue(const RyString& path);
    bool configBool(const RyString& path, bool defaultValue) const;
    RyString configString(const RyString& path, const RyString& defaultValue) const;
    // Holds. The published text: effective document, registered defaults the
    // scopes do not set, and the meta object {"touched": [...], "v": 1};
    // form 1 indented, any other compact.
    RyString serializeConfig(int form) const;
    // Holds. Writes the saved user layer to its file at once, in the given
    // form.
    bool saveUserConfig(int form);
    // Holds. The cached publisher of channel in the object's domain, made on
    // first use (and again for a null entry). Throws the endpoint texts.
    std::shared_ptr<ConfigSignal> publisherFor(const RyString& channel);
    // Holds. Stops the configuration-channel subscription.
    void stopConfigSubscription();
    // Holds. Calls every entry's apply function, in key order, with pending.
    void applyRegisteredConfig(RyList<std::function<void()>>& pending);
    // Holds. The root R and the three file paths.
    RyString configRootPath() const;
    RyString globalConfigPath() const;
    RyString localConfigPath() const;
    RyString userConfigPath() const;

    // ---- configuration keys (templates below) ---------------------------------
    // Binds variable (int, bool or RyString; it must outlive the object) to
    // key with a default that counts as a factory value. Under configLock:
    // the variable takes the key's effective value (onChange is not called
    // for it), the entry is stored under "<domain>/<object path>#<key>"
    // (replacing an earlier one), the key channel "__cfg__|" + key gets its
    // publisher and, with sync on, the configuration is published. Then,
    // without the lock and with the object path as subscriber tag, the key
    // channel is subscribed (no initial delivery) and the subscription held.
    // From then on every change of the effective document updates the
    // variable and queues onChange with the new value (run after configLock
    // is released), and a value another process publishes on the key channel
    // (an int text through convertTextTo<int>, a bool "true" or anything
    // else, a text as is; an int text that is not a number is ignored) is
    // applied on the object's thread through setConfig, then
    // "remoteConfigValueReceived"(sender, key). Values from this object's own
    // instance id and values equal to the variable are ignored. Throws the
    // endpoint and subscription texts; the entry and the variable stay set.
    template <typename T>
    void registerConfig(T& variable, const RyString& key, const std::type_identity_t<T>& defaultValue,
                        std::type_identity_t<std::function<void(const T&)>> onChange = {});
    template <typename T, typename Receiver>
    void registerConfig(T& variable, const RyString& key, const std::type_identity_t<T>& defaultValue,
                        Receiver* receiver, void (Receiver::*onChange)(const T&));
    // setConfigValue(key, value, saveToDisk = !transient, publish = false).
    template <typename T>
    bool setConfig(const RyString& key, const T& value, bool transient = false);

    // ---- signals ---------------------------------------------------------------
    void configChanged(RyJsonObject effective);
    void configLoaded(RyJsonObject effective);
    void remoteConfigReceived(std::uint64_t senderId, RyJsonObject effective);
    void remoteConfigValueReceived(std::uint64_t senderId, RyString key);

protected:
    // Holds. The registered keys' entries, by qualified id (debug builds
    // assert the lock is held).
    std::map<RyString, ConfigEntry>& configEntries();
    // Configuration hooks of construction and destruction.
    void ensureScopeDirs_();
    // Caller holds configLock: publishes the compact configuration on
    // configPublisher when configSyncEnabled is set.
    void publishConfigLocked_();
    // Caller holds configLock: writes the user file when a save is pending.
    void flushConfigSave_();
    // Caller holds configLock, after a factory scope or the user layer was
    // replaced: rebuilds the effective document, publishes it, copies it into
    // `effective` and queues the apply functions. True when it changed.
    bool refreshAfterScopeChange_(RyJsonObject& effective, RyList<std::function<void()>>& pending);
    // Caller holds configLock for each of these.
    void createScopeDirs_();
    void rebuildEffectiveConfig_();
    RyJsonValue baseConfig_() const;
    void loadConfigFromDisk_();
    void loadUserLayer_(const RyJsonValue& loaded);
    void scheduleConfigSave_();
    void startConfigSync_();
    bool saveConfigFile_(const RyJsonValue& document, const RyString& path, int form);
    // The save timer's callback: flushes under configLock while token is set.
    void onConfigSaveTimer_(const ry::ipc::AliveToken& token);
    // Caller holds configLock: the key's effective value as T.
    template <typename T>
    T configValueAs_(const RyString& key, const T& defaultValue) const;
    // A value received on a key channel (any thread).
    template <typename T>
    void onConfigKeyValue_(const ry::ipc::AliveToken& token, std::uint64_t senderId, const RyString& key,
                           const T* bound, const RyString& text);


    // ---- fixed after construction ----------------------------------------------
    RyString domain_;
    RyString namespace_;
    // ---- guarded by configLock_ (configRoot_ too) ----------------------------
    RyString configRoot_;
    // ---- fixed after construction ----------------------------------------------
    ry::ipc::Registry registry_;
    // Destroyed after every endpoint and subscription member (also when the
    // constructor throws): the last live object of this domain and path takes
    // their channels out of the registry.
    ry::ipc::detail::ObjectChannelsHold channelsHold_;
    ConfigLock configLock_;
    // ---- guarded by configLock_ ----------------------------------------------
    RyJsonValue globalDoc_;
    RyJsonValue localDoc_;
    RyJsonValue userDoc_;
    // The user layer as its file holds it: every change made with saveToDisk
    // (and every received or loaded layer), none made without. Saves write
    // this one, so a value meant to stay in memory never reaches the disk.
    RyJsonValue savedUserDoc_;
    RyJsonValue effectiveDoc_;
    std::set<RyString> touched_;
    bool configSyncEnabled_ = false;
    // The last publication failed for its size (warned once per run).
    bool configPublishFailing_ = false;
    // ---- fixed after construction ----------------------------------------------
    std::uint64_t instanceId_ = 0;
    ConfigSignal configPublisher_;
    // ---- guarded by configLock_ ----------------------------------------------
    ConfigSubscription configSubscription_;
    // ---- written by the destructor only (atomic flag) ----------------------------
    ry::ipc::AliveToken aliveToken_;

private:
    // The tables below are reached only under their lock, so subclasses go
    // through configEntries() and holdSubscription() instead.
    // ---- guarded by configLock_ ----------------------------------------------
    std::map<RyString, ConfigEntry> configEntries_;
    std::map<RyString, std::shared_ptr<ConfigSignal>> channelPublishers_;
    std::uint64_t nextSubscriptionId_ = 1;
    std::map<std::uint64_t, std::shared_ptr<IIpcSubscription>> heldSubscriptions_;
    // ---- guarded by replyLock_ -------------------------------------------------
    RyMutex replyLock_{0};
    std::map<RyString, std::shared_ptr<ReplyPublisherBase>> replyPublishers_;
    std::uint64_t lastReplyEvictionMs_ = 0;

protected:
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
    // Debug check: the destructor runs on the object's thread (or its thread is gone).
    bool destroyedOnOwnThread_() const;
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

template <typename T>
T RyRemoteObject::configValueAs_(const RyString& key, const T& defaultValue) const
{
    static_assert(std::is_same_v<T, int> || std::is_same_v<T, bool> || std::is_same_v<T, RyString>,
                  "configuration keys are int, bool or RyString");
    if constexpr (std::is_same_v<T, int>) {
        return configInt(key, defaultValue);
    } else if constexpr (std::is_same_v<T, bool>) {
        return configBool(key, defaultValue);
    } else {
        return configString(key, defaultValue);
    }
}

template <typename T>
void RyRemoteObject::onConfigKeyValue_(const ry::ipc::AliveToken& token, std::uint64_t senderId,
                                       const RyString& key, const T* bound, const RyString& text)
{
    if (!ry::ipc::isAlive(token) || senderId == instanceId_) {
        return;
    }
    T value{};
    if constexpr (std::is_same_v<T, RyString>) {
        value = text;
    } else if (!convertTextTo<T>(text, value)) {
        return;
    }
    ry::ipc::detail::runOnReceiverThread(
        this, token, ry::ipc::detail::RemoteConfigValueDelivery<RyRemoteObject, T>(this, token, senderId, key, bound,
                                                                                  std::move(value)));
}

template <typename T>
void RyRemoteObject::registerConfig(T& variable, const RyString& key, const std::type_identity_t<T>& defaultValue,
                                    std::type_identity_t<std::function<void(const T&)>> onChange)
{
    T* bound = &variable;
    std::shared_ptr<ConfigSignal> publisher;
    {
        std::lock_guard<ConfigLock> guard(configLock_);
        variable = configValueAs_<T>(key, defaultValue);
        ConfigEntry entry;
        entry.key = key;
        entry.qualifiedId = RyString(joinConfigPath(domain_.view(), objectPath().view())) + "#" + key;
        entry.defaultValue = RyJsonValue(defaultValue);
        entry.apply = [this, bound, key, defaultValue, onChange](RyList<std::function<void()>>& pending) {
            T current = configValueAs_<T>(key, defaultValue);
            if (ry::ipc::detail::sameConfigValue(current, *bound)) {
                return;
            }
            *bound = current;
            if (onChange) {
                pending.append(ry::ipc::detail::ChangeCallbackCall<T>(onChange, std::move(current)));
            }
        };
        const RyString id = entry.qualifiedId;
        configEntries_[id] = std::move(entry);
        publisher = publisherFor("__cfg__|" + key);
        publishConfigLocked_();
    }
    if (!publisher) {
        return;
    }
    ry::ipc::detail::SubscriberTagScope tag(objectPath());
    ry::ipc::AliveToken token = aliveToken_;
    holdSubscription(publisher->connect(
        [this, token, key, bound](std::uint64_t senderId, RyString text) {
            onConfigKeyValue_<T>(token, senderId, key, bound, text);
        },
        false, 0));
}

template <typename T, typename Receiver>
void RyRemoteObject::registerConfig(T& variable, const RyString& key, const std::type_identity_t<T>& defaultValue,
                                    Receiver* receiver, void (Receiver::*onChange)(const T&))
{
    registerConfig<T>(variable, key, defaultValue,
                      std::function<void(const T&)>(ry::ipc::ChangeCallback<T, Receiver>(receiver, onChange)));
}

template <typename T>
bool RyRemoteObject::setConfig(const RyString& key, const T& value, bool transient)
{
    return setConfigValue(key, RyJsonValue(value), !transient, false);
}
