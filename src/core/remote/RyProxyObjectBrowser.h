// RyProxyObjectBrowser<T>: watches one IPC domain's registry and keeps one
// RyProxyObjectInstance<T> (a child object holding a proxy T) for every object
// of the domain that matches its pattern, offers T's interface and is served
// by a live process other than this one. "remoteAppeared" reports each new
// instance, "remoteDisappeared" each vanished one (deleted as soon as the
// emission returns: handlers copy what they need, the pointer then reads
// null).
//
// T is built from (domain, object path, client name) and offers a static
// matchingObjects(domain, strict) answering sorted "domain/path" texts.
//
// Each registry change refreshes the browser on its thread; a refresh inside
// a refresh (a handler running a nested loop) is skipped and the next change
// catches up. A refresh that throws (a proxy that cannot be built) leaves the
// browser working: the constructor's first refresh lets the exception out, a
// later one is logged once per distinct text and waits for the next change.
// An object whose rows stay while nobody serves it is not rebuilt on every
// refresh: it is tried again once its rows change.
//
// Threads: the browser, its instances and their proxies belong to the thread
// that built the browser. Destruction deletes the instances without signals.
#pragma once

#include "core/base/RyLogStream.h"
#include "core/object/RyObject.h"
#include "core/object/RyPointer.h"
#include "core/remote/ProcessState.h"
#include "core/remote/Registry.h"
#include "core/remote/RegistryListing.h"
#include "core/remote/RemoteDiscovery.h"
#include "core/remote/Signal.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyString.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>

template <typename T>
class RyProxyObjectInstance : public RyObject {
public:
    RyProxyObjectInstance(const RyString& domain, const RyString& objectPath, const RyString& client, RyObject* parent)
        : RyObject(parent), proxy_(domain, objectPath, client)
    {
        setObjectName(objectPath);
    }
    ~RyProxyObjectInstance() override = default;

    T& proxy() noexcept { return proxy_; }

private:
    T proxy_;
};

template <typename T>
class RyProxyObjectBrowser : public RyObject {
public:
    using Instance = RyProxyObjectInstance<T>;

    RyProxyObjectBrowser(const RyString& domain, const RyString& pattern, const RyString& client,
                         RyObject* parent = nullptr)
        : RyObject(parent), domain_(domain), pattern_(pattern), client_(client)
    {
        startRegistryWatch();
        refresh();
    }
    ~RyProxyObjectBrowser() override
    {
        stopRegistryWatch();
        clearInstances();
    }

    // ---- signals ---------------------------------------------------------------
    void remoteAppeared(RyPointer<Instance> instance)
    {
        emitSignalByNameAndKey("remoteAppeared", RySignalKey::of(&RyProxyObjectBrowser::remoteAppeared), instance);
    }
    void remoteDisappeared(RyPointer<Instance> instance)
    {
        emitSignalByNameAndKey("remoteDisappeared", RySignalKey::of(&RyProxyObjectBrowser::remoteDisappeared),
                               instance);
    }

    // Brings the instances in line with the registry.
    void refresh()
    {
        if (refreshing_.exchange(true))
            return;
        // Cleared however the refresh ends, so one failure cannot stop the
        // browser for the rest of the run.
        struct Clear {
            std::atomic<bool>& flag;
            ~Clear() { flag.store(false); }
        } clear{refreshing_};
        if (domain_.isEmpty()) {
            clearInstances();
            return;
        }
        std::map<RyString, bool> seen;
        for (const RyString& name : T::matchingObjects(domain_, strictTypes_)) {
            RyString domainPart, objectPart;
            if (!ry::ipc::splitObjectPath(ry::ipc::normalizeObjectPath(name), domainPart, objectPart) ||
                domainPart != domain_)
                continue;
            const RyString path = ry::ipc::normalizeObjectPath(objectPart);
            if (path.isEmpty() || !ry::ipc::matchesObjectPattern(path, pattern_))
                continue;
            if (instances_.count(path) != 0) {
                seen[path] = !requireLiveTarget_ || isLive_(path);
                continue;
            }
            const std::string rows = rowsOf_(path);
            if (const auto dead = seenDead_.find(path); dead != seenDead_.end() && dead->second == rows)
                continue;  // nothing changed since nobody served it
            auto* instance = new Instance(domain_, path, client_, this);
            if (requireLiveTarget_ && !isLive_(path)) {
                delete instance;
                seenDead_[path] = rows;
                continue;
            }
            seenDead_.erase(path);
            instances_[path] = instance;
            seen[path] = true;
            remoteAppeared(RyPointer<Instance>(instance));
        }
        for (auto it = seenDead_.begin(); it != seenDead_.end();)
            it = rowsOf_(it->first).empty() ? seenDead_.erase(it) : std::next(it);
        std::vector<RyString> keys;
        for (const auto& entry : instances_)
            keys.push_back(entry.first);
        for (const RyString& key : keys) {
            if (const auto s = seen.find(key); s != seen.end() && s->second)
                continue;
            const auto found = instances_.find(key);
            if (found == instances_.end())
                continue;
            Instance* instance = found->second;
            instances_.erase(found);
            if (instance != nullptr) {
                RyPointer<Instance> pointer(instance);
                remoteDisappeared(pointer);
                delete pointer.get();
            }
        }
    }

    // Deletes every instance (in path order), emitting nothing.
    void clearInstances()
    {
        std::map<RyString, Instance*> instances;
        instances.swap(instances_);
        for (auto& entry : instances)
            delete entry.second;
    }

    // Subscribes anew to the domain's registry changes (nothing for an empty
    // domain or after stopRegistryWatch).
    void startRegistryWatch()
    {
        stopWatch_();
        if (!watchRegistry_ || domain_.isEmpty())
            return;
        watchOwner_ = std::make_unique<ry::ipc::Registry>(domain_, RyString("__ry_ipc__"));
        watchSignal_ = std::make_unique<ry::ipc::Signal<std::uint64_t>>(*watchOwner_, RyString("__registryChanged__"));
        RyPointer<RyProxyObjectBrowser> self(this);
        watch_ = watchSignal_->connect(
            [self](std::uint64_t) {
                if (RyProxyObjectBrowser* browser = self.get())
                    browser->refreshFromWatch_();
            },
            false, 0);
        watching_ = true;
    }
    void stopRegistryWatch()
    {
        if (!watchRegistry_)
            return;
        watchRegistry_ = false;
        stopWatch_();
    }

    const std::map<RyString, Instance*>& instances() const noexcept { return instances_; }
    bool isWatching() const noexcept { return watching_; }

private:
    static constexpr const char* kCategory = "ry.core.remote.proxybrowser";

    void refreshFromWatch_()
    {
        try {
            refresh();
        } catch (const std::exception& error) {
            const std::string text = error.what();
            if (warned_.insert(text).second) {
                RY_LOG_WARNING(kCategory) << "[RyProxyObjectBrowser] refresh of " << domain_ << " failed: " << text;
            }
        }
    }

    void stopWatch_()
    {
        if (watching_)
            watch_.stop();
        watching_ = false;
        watchSignal_.reset();
        watchOwner_.reset();
    }

    bool isLive_(const RyString& path) const
    {
        const std::uint32_t pid = ry::ipc::resolveRemoteTarget(ry::ipc::RemoteIdentity{domain_, path, client_});
        return pid != 0 && ry::ipc::detail::processState(pid) != 1;
    }

    // The object's registry rows as one text, to tell when they change.
    std::string rowsOf_(const RyString& path) const
    {
        std::string rows;
        for (const RyJsonValue& row : ry::ipc::listRegistryEntries(domain_)) {
            const RyJsonObject fields = row.toObject();
            if (fields.at("object").toString() != path)
                continue;
            rows += fields.at("signal").toString().toStdString() + '\x1f' + fields.at("pid").toString().toStdString() +
                    '\x1e';
        }
        return rows;
    }

    const RyString domain_;
    const RyString pattern_;
    const RyString client_;
    const bool strictTypes_ = true;
    const bool requireLiveTarget_ = true;
    bool watchRegistry_ = true;
    std::unique_ptr<ry::ipc::Registry> watchOwner_;  // outlives the signal
    std::unique_ptr<ry::ipc::Signal<std::uint64_t>> watchSignal_;
    typename ry::ipc::Signal<std::uint64_t>::Subscription watch_;
    bool watching_ = false;
    std::atomic<bool> refreshing_{false};
    std::map<RyString, Instance*> instances_;
    std::map<RyString, std::string> seenDead_;  // path -> its rows when nobody served it
    std::set<std::string> warned_;
};
