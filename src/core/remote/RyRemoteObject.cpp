#include "core/remote/RyRemoteObject.h"

#include "core/platform/thread/ThreadIdentity.h"
#include "core/runtime/AtomicThread.h"
#include "core/runtime/RyLogStream.h"
#include "core/runtime/RyRuntimeFunctions.h"

#include <cassert>
#include <string>

namespace {

constexpr const char* kLogCategory = "ry.core.remote.ryremoteobject";

std::uintptr_t currentLockOwner() noexcept
{
    thread_local char threadMarker = 0;
    if (ry::plat::Fiber* fiber = currentFiber()) {
        return reinterpret_cast<std::uintptr_t>(fiber);
    }
    return reinterpret_cast<std::uintptr_t>(&threadMarker);
}

}  // namespace

// ---- ConfigLock -------------------------------------------------------------

void RyRemoteObject::ConfigLock::lock()
{
    const std::uintptr_t me = currentLockOwner();
    // Not re-entrant: a second lock by the holder would wait for itself.
    assert(owner_.load(std::memory_order_relaxed) != me && "configLock taken twice by the same owner");
    mutex_.lock();
    owner_.store(me, std::memory_order_relaxed);
}

void RyRemoteObject::ConfigLock::unlock()
{
    owner_.store(0, std::memory_order_relaxed);
    mutex_.unlock();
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
    const std::size_t first = ns.find_first_not_of('/');
    if (first == std::string::npos) {
        return name;
    }
    const std::size_t last = ns.find_last_not_of('/');
    return RyString(ns.substr(first, last - first + 1) + "/" + name.toStdString());
}

RyRemoteObject::RyRemoteObject(const RyString& domain, const RyString& nameSpace, const RyString& name,
                               RyObject* parent)
    : RyObject(parent),
      domain_(domain),
      namespace_(nameSpace),
      configRoot_("systemConfig"),
      registry_(domain, objectPathFor(nameSpace, name)),
      configPublisher_(registry_, RyString("__config__|" + name.toStdString())),
      aliveToken_(ry::ipc::makeAliveToken())
{
    setObjectName(name);
    const std::uint64_t pid = ry::plat::currentProcessId();
    instanceId_ = (pid << 32) ^ (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this)) *
                                 0x9E3779B97F4A7C15ULL);
    ensureScopeDirs_();
    reloadConfig();
    setConfigSyncEnabled(true);
    registerRemoteMethod(RyString("system/saveAsFactory"), MethodHandler0([this] { return saveAsFactory(); }), true);
    registerRemoteMethod(RyString("system/resetFactory"), MethodHandler0([this] { return resetFactory(); }), true);
    {
        std::lock_guard<ConfigLock> guard(configLock_);
        publishConfigLocked_();
    }
}

RyRemoteObject::~RyRemoteObject()
{
    // Work items on other threads test the token and then use the object;
    // only destruction on the object's own thread keeps that sound.
    assert((thread() == nullptr || thread() == ry::atomic::Thread::currentThread()) &&
           "a remote object is destroyed on its own thread");
    {
        std::lock_guard<ConfigLock> guard(configLock_);
        flushConfigSave_();
    }
    aliveToken_->store(false, std::memory_order_release);
    {
        std::lock_guard<ConfigLock> guard(configLock_);
        configSyncEnabled_ = false;
        configSubscription_.stop();
    }
    std::map<std::uint64_t, std::shared_ptr<IIpcSubscription>> held;
    {
        std::lock_guard<ConfigLock> guard(configLock_);
        for (auto& entry : heldSubscriptions_) {
            entry.second->stop();
        }
        held.swap(heldSubscriptions_);
    }
    held.clear();
    std::map<RyString, std::shared_ptr<ReplyPublisher>> replies;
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

std::uint64_t RyRemoteObject::registerRemoteMethod(const RyString&, MethodHandler0, bool)
{
    return 0;
}

std::uint64_t RyRemoteObject::registerRemoteMethod(const RyString&, MethodHandler1, bool)
{
    return 0;
}

std::uint64_t RyRemoteObject::registerRemoteMethod(const RyString&, MethodHandler2, bool)
{
    return 0;
}

std::uint64_t RyRemoteObject::registerRemoteMethod(const RyString&, MethodHandler3, bool)
{
    return 0;
}

std::uint64_t RyRemoteObject::registerRemoteMethod(const RyString&, MethodHandlerFlag, bool)
{
    return 0;
}

void RyRemoteObject::sendRpcReturn(const RyString&, std::uint64_t, std::uint32_t, bool, const RyString&, bool)
{
}

void RyRemoteObject::evictGoneCallers_(std::uint64_t)
{
}

void RyRemoteObject::logServeFailure_(const RyString& method, const char* what)
{
    RY_LOG_WARNING(kLogCategory) << "[RyRemoteObject] Remote method failed: " << method << ": "
                                 << (what ? what : "unknown exception");
}

// ---- signals ----------------------------------------------------------------------

void RyRemoteObject::configChanged(RyJsonObject effective)
{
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
    emitSignalByNameAndKey("remoteConfigValueReceived", RySignalKey::of(&RyRemoteObject::remoteConfigValueReceived),
                           senderId, key);
}

// ---- configuration hooks ------------------------------------------------------------
// Empty until the configuration layer defines them in RyRemoteObjectConfig.cpp
// (which removes this block in the same change).

void RyRemoteObject::ensureScopeDirs_() {}

bool RyRemoteObject::reloadConfig()
{
    return true;
}

void RyRemoteObject::setConfigSyncEnabled(bool) {}

void RyRemoteObject::publishConfigLocked_() {}

void RyRemoteObject::flushConfigSave_() {}

bool RyRemoteObject::saveAsFactory()
{
    return true;
}

bool RyRemoteObject::resetFactory()
{
    return true;
}
// ---- end of configuration hooks ----------------------------------------------------------
