// RyRemoteObject's layered configuration: scopes and files, the deferred
// durable save, the exchange over "__config__|" + name, the factory methods.
#include "core/remote/RyRemoteObject.h"

#include "core/fs/RyDirFunctions.h"
#include "core/fs/RyDirPlatform.h"
#include "core/platform/fs/FileStatus.h"
#include "core/remote/NotifyWatch.h"
#include "core/remote/RemoteConfigDocumentDelivery.h"
#include "core/remote/RyConfigDocuments.h"
#include "core/remote/SubscriberTagScope.h"
#include "core/types/RyStringFunctions.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/base/RyLogStream.h"
#include "core/runtime/RyTimer.h"
#include "core/types/RyJsonDocument.h"

#include <mutex>

namespace {

constexpr const char* kRemoteObjectConfigLogCategory = "ry.core.remote.ryremoteobject";

// A channel message less the sender id (8) and the text's length (4).
constexpr std::size_t kConfigTextLimit = ry::ipc::kChannelPayloadBytes - 8 - 4;

using PendingCalls = RyList<std::function<void()>>;

// Every caller runs this after its lock scope has closed, so the callbacks queued under
// configLock_ execute without this object holding the lock.
void runPending(const PendingCalls& calls)
{
    for (const auto& call : calls)
        call();
}

// False for a non-object, for an object value without storage and for an empty object, so the
// factory methods can treat all three as having nothing to save or reset.
bool hasMembers(const RyJsonValue& value)
{
    return value.isObject() && value.objectPointer() && !value.objectPointer()->isEmpty();
}

// Callers take the copy while the lock is held and hand it to the hooks after release, so a hook
// sees one consistent configuration even if another change follows. A non-object becomes an empty
// object.
RyJsonObject objectCopy(const RyJsonValue& value)
{
    return value.isObject() ? value.toObject() : RyJsonObject();
}

}  // namespace

// ---- paths -----------------------------------------------------------------

RyString RyRemoteObject::configRootPath() const
{
    // The current directory is read on every call, not once at load.
    return configRootPathFor(configRoot_, RyDirPlatform::instance().currentPath());
}

RyString RyRemoteObject::globalConfigPath() const
{
    // The global file is chosen by object name alone, while the local and user files use the
    // domain and object path. Objects with the same name and root therefore share one global file.
    return globalConfigFilePath(configRootPath(), objectName());
}

RyString RyRemoteObject::localConfigPath() const
{
    return scopeConfigFilePath(configRootPath(), "local", domain_, objectPath());
}

RyString RyRemoteObject::userConfigPath() const
{
    return scopeConfigFilePath(configRootPath(), "user", domain_, objectPath());
}

void RyRemoteObject::ensureScopeDirs_()
{
    std::lock_guard<ConfigLock> guard(configLock_);
    createScopeDirs_();
}

// Expects configLock_ to be held: loadConfigRoot calls it inside its own lock scope, and
// ensureScopeDirs_ takes the lock for outside callers.
void RyRemoteObject::createScopeDirs_()
{
    const RyString root = configRootPath();
    ensureDirectoryExists(root + "/global", false);
    ensureDirectoryExists(root + "/local", false);
    ensureDirectoryExists(root + "/user", false);
}

// ---- documents ---------------------------------------------------------------

void RyRemoteObject::rebuildEffectiveConfig_()
{
    // Must run after any of the three layers changes and before publishing or applying, because
    // both of those work from effectiveDoc_ and not from the layers.
    effectiveDoc_ = mergeConfigLayers({&globalDoc_, &localDoc_, &userDoc_});
}

// Builds what the configuration would be without the user layer: global, local and the defaults of
// the registered entries. Incoming and changed values are overlaid against this to work out the
// user layer.
RyJsonValue RyRemoteObject::baseConfig_() const
{
    ConfigDefaultList defaults;
    for (const auto& [id, entry] : configEntries_)
        defaults.emplace_back(entry.key, entry.defaultValue);
    return factoryConfigDocument(globalDoc_, localDoc_, defaults);
}

// Serialises the merged document, not just the user layer, together with the registered defaults
// and the touched paths. That is the text peers receive through publishConfigLocked_.
RyString RyRemoteObject::serializeConfig(int form) const
{
    ConfigDefaultList defaults;
    for (const auto& [id, entry] : configEntries_)
        defaults.emplace_back(entry.key, entry.defaultValue);
    return serializeConfigDocument(effectiveDoc_, defaults, touched_, form);
}

// Paths are stored in normalised form so that different spellings of one path count once. A path
// that normalises to nothing is ignored.
void RyRemoteObject::markTouched(const RyString& path)
{
    const RyString normalised(normalizeConfigPath(path.view()));
    if (!normalised.isEmpty())
        touched_.insert(normalised);
}

// Looks in the effective document first and falls back to the registered entry's default only when
// the path is absent there. Both sides are normalised before comparing keys; an empty or unknown
// path gives a default-constructed value.
RyJsonValue RyRemoteObject::configValue(const RyString& path)
{
    const RyString normalised(normalizeConfigPath(path.view()));
    if (normalised.isEmpty())
        return RyJsonValue();
    std::lock_guard<ConfigLock> guard(configLock_);
    RyJsonValue found;
    if (RyJsonValue::valueAtPath(effectiveDoc_, normalised, found))
        return found;
    for (const auto& [id, entry] : configEntries_) {
        if (RyString(normalizeConfigPath(entry.key.view())) == normalised)
            return entry.defaultValue;
    }
    return RyJsonValue();
}

// Unlike configValue, this and the two getters below never consult the registered entries: when no
// value can be read, the fallback is the caller's own defaultValue.
int RyRemoteObject::configInt(const RyString& path, int defaultValue) const
{
    return configIntAt(effectiveDoc_, path, defaultValue);
}

bool RyRemoteObject::configBool(const RyString& path, bool defaultValue) const
{
    return configBoolAt(effectiveDoc_, path, defaultValue);
}

RyString RyRemoteObject::configString(const RyString& path, const RyString& defaultValue) const
{
    return configStringAt(effectiveDoc_, path, defaultValue);
}

// Called with configLock_ held. Every entry with an apply function is run, whichever value
// changed, and each may add work to pending that the caller runs after unlocking.
void RyRemoteObject::applyRegisteredConfig(RyList<std::function<void()>>& pending)
{
    for (auto& [id, entry] : configEntries_) {
        if (entry.apply)
            entry.apply(pending);
    }
}

// ---- loading -------------------------------------------------------------------

void RyRemoteObject::loadUserLayer_(const RyJsonValue& loaded)
{
    // The metadata is extracted and the paths flattened into touched_ before the copy to
    // savedUserDoc_, so both layers start out identical. Setting a loaded value again then finds
    // no difference and schedules no write.
    userDoc_ = loaded;
    userDoc_.ensureObject();
    extractConfigMeta(userDoc_, &touched_);
    flattenConfigPaths(userDoc_, RyString(), touched_);
    savedUserDoc_ = userDoc_;
}

void RyRemoteObject::loadConfigFromDisk_()
{
    // Everything is emptied first, so a file that is missing or unreadable leaves its layer empty
    // instead of keeping values from an earlier load. touched_ has to be cleared too, since
    // loading the user layer only adds to it.
    globalDoc_ = RyJsonValue(RyJsonObject());
    localDoc_ = RyJsonValue(RyJsonObject());
    userDoc_ = RyJsonValue(RyJsonObject());
    savedUserDoc_ = RyJsonValue(RyJsonObject());
    touched_.clear();
    RyJsonValue read;
    if (readConfigFile(globalConfigPath(), read))
        globalDoc_ = read;
    if (readConfigFile(localConfigPath(), read))
        localDoc_ = read;
    if (readConfigFile(userConfigPath(), read))
        loadUserLayer_(read);
    rebuildEffectiveConfig_();
}

void RyRemoteObject::loadConfigRoot(const RyString& root)
{
    PendingCalls pending;
    RyJsonObject effective;
    {
        std::lock_guard<ConfigLock> guard(configLock_);
        // The root must be set before the next two calls, as both derive their paths from it. An
        // empty root selects "systemConfig".
        configRoot_ = root.isEmpty() ? RyString("systemConfig") : root;
        createScopeDirs_();
        loadConfigFromDisk_();
        applyRegisteredConfig(pending);
        effective = objectCopy(effectiveDoc_);
    }
    runPending(pending);
    // Called after every load, even when the effective configuration came out the same as before.
    configLoaded(effective);
}

bool RyRemoteObject::reloadConfig()
{
    PendingCalls pending;
    RyJsonObject effective;
    {
        std::lock_guard<ConfigLock> guard(configLock_);
        loadConfigFromDisk_();
        applyRegisteredConfig(pending);
        effective = objectCopy(effectiveDoc_);
    }
    runPending(pending);
    configLoaded(effective);
    return true;
}

// ---- changes -------------------------------------------------------------------

bool RyRemoteObject::setConfigValue(const RyString& path, const RyJsonValue& value, bool saveToDisk, bool publish)
{
    PendingCalls notify;
    PendingCalls pending;
    RyJsonObject effective;
    bool changed = false;
    {
        std::lock_guard<ConfigLock> guard(configLock_);
        const RyJsonValue candidate = withConfigValue(userDoc_, path, value);
        // The path has to be in touched_ before the overlays below, which take the set as input.
        markTouched(path);
        const RyJsonValue factory = baseConfig_();
        RyJsonValue newUser = overlayUserLayer(candidate, factory, touched_);
        if (saveToDisk) {
            // The saved layer moves on its own: a value set without saving
            // and then saved unchanged still has to reach the file, and one
            // saved and then overridden without saving keeps its saved value.
            RyJsonValue newSaved = overlayUserLayer(withConfigValue(savedUserDoc_, path, value), factory, touched_);
            // Example: the factory value is 3 and 5 is set without saving. Setting 5 again with
            // saveToDisk leaves userDoc_ equal, so nothing is published and no hook runs, but
            // savedUserDoc_ still lacks the 5 and a write is scheduled.
            if (!jsonEquals(savedUserDoc_, newSaved)) {
                savedUserDoc_ = std::move(newSaved);
                scheduleConfigSave_();
            }
        }
        if (!jsonEquals(userDoc_, newUser)) {
            changed = true;
            userDoc_ = std::move(newUser);
            // The rebuild comes before publishing and applying, otherwise peers and registered
            // entries would get the previous values.
            rebuildEffectiveConfig_();
            if (publish)
                publishConfigLocked_();
            effective = objectCopy(effectiveDoc_);
            applyRegisteredConfig(pending);
            if (publish) {
                for (const auto& [id, entry] : configEntries_) {
                    if (entry.key == path && entry.notify)
                        notify.append(entry.notify);
                }
            }
        }
    }
    runPending(notify);
    runPending(pending);
    if (changed)
        configChanged(effective);
    // True does not mean that something changed; a value equal to the current one also ends here,
    // without hooks.
    return true;
}

void RyRemoteObject::setConfigValues(const RyJsonObject& values, bool saveToDisk, bool publish)
{
    // Each member is a separate change with its own lock, publication and hooks: three changed
    // values give three configChanged calls. File writes are merged by the save timer when an
    // application instance exists.
    for (auto it = values.begin(); it != values.end(); ++it)
        setConfigValue(it.key(), *it, saveToDisk, publish);
}

// ---- saving --------------------------------------------------------------------

bool RyRemoteObject::saveConfigFile_(const RyJsonValue& document, const RyString& path, int form)
{
    // Failure is logged here and also returned, so that callers can keep their state:
    // flushConfigSave_ leaves the save pending and saveAsFactory leaves localDoc_ untouched.
    int error = 0;
    if (writeConfigFile(document, path, form, &error))
        return true;
    RY_LOG_WARNING(kRemoteObjectConfigLogCategory) << "[RyRemoteObject] Failed to save configuration file: " << path << " (error "
                                 << error << ")";
    return false;
}

bool RyRemoteObject::saveUserConfig(int form)
{
    // Writes the saved layer, so values set with saveToDisk false stay out of the file. It leaves
    // savePending_ alone, and a save already scheduled still runs.
    return saveConfigFile_(savedUserDoc_, userConfigPath(), form);
}

// Expects configLock_ to be held and does nothing unless a save is pending. The timer is stopped
// after success and failure alike.
void RyRemoteObject::flushConfigSave_()
{
    if (!savePending_)
        return;
    // A failed write keeps the save pending, so the next change, flush or
    // the destructor writes again; nothing retries in a loop.
    if (saveConfigFile_(savedUserDoc_, userConfigPath(), 1))
        savePending_ = false;
    if (saveTimer_ != nullptr)
        saveTimer_->stop();
}

void RyRemoteObject::scheduleConfigSave_()
{
    savePending_ = true;
    // Without an application instance there is no event loop to fire the timer, so the write
    // happens at once.
    if (RyCoreApplication::instance() == nullptr) {
        flushConfigSave_();
        return;
    }
    if (saveTimer_ == nullptr) {
        // Created on the first deferred save and owned by this object as its parent. The captured
        // token lets the handler detect that the object is no longer alive.
        saveTimer_ = new RyTimer(this);
        saveTimer_->setInterval(saveDelayMs_);
        saveTimer_->setSingleShot(true);
        RyObject::connectLambda(saveTimer_, &RyTimer::timeout,
                                [this, token = aliveToken_] { onConfigSaveTimer_(token); });
    }
    // Restarting merges bursts of changes. With a delay of 200 ms, changes at 0, 150 and 300 ms
    // lead to one write at 500 ms; steady changes keep pushing the write back.
    saveTimer_->stop();
    saveTimer_->start(saveDelayMs_);
}

void RyRemoteObject::onConfigSaveTimer_(const ry::ipc::AliveToken& token)
{
    // Checked before locking, because configLock_ is itself a member of the object.
    if (!ry::ipc::isAlive(token))
        return;
    std::lock_guard<ConfigLock> guard(configLock_);
    flushConfigSave_();
}

// ---- publication -----------------------------------------------------------------

void RyRemoteObject::publishConfigLocked_()
{
    if (!configSyncEnabled_)
        return;
    const RyString text = serializeConfig(0);
    if (configPublisher_.publish(instanceId_, text)) {
        // A success ends the run of failures, so a later oversized configuration is logged again.
        configPublishFailing_ = false;
        return;
    }
    // Only oversized text is reported. A text of exactly kConfigTextLimit bytes fits, so a failure
    // to publish it returns silently.
    if (text.size() <= kConfigTextLimit || configPublishFailing_)
        return;
    // Once per run of failures: a configuration that stays too large would
    // otherwise log on every change.
    configPublishFailing_ = true;
    RY_LOG_WARNING(kRemoteObjectConfigLogCategory) << "[RyRemoteObject] Configuration too large to publish: " << text.size()
                                 << " bytes (limit " << kConfigTextLimit << ") for " << objectPath();
}

std::shared_ptr<RyRemoteObject::ConfigSignal> RyRemoteObject::publisherFor(const RyString& channel)
{
    // The reference points into the map, so the assignment below stores the new signal there and
    // later calls for the same channel share it.
    std::shared_ptr<ConfigSignal>& cached = channelPublishers_[channel];
    if (!cached)
        cached = std::make_shared<ConfigSignal>(registry_, channel);
    return cached;
}

// ---- exchange ----------------------------------------------------------------------

void RyRemoteObject::setConfigSyncEnabled(bool on)
{
    std::lock_guard<ConfigLock> guard(configLock_);
    // Enabling twice keeps the running subscription instead of restarting it.
    if (on == configSyncEnabled_)
        return;
    configSyncEnabled_ = on;
    if (on)
        startConfigSync_();
    else
        stopConfigSubscription();
}

// Stops the subscription whatever the flag says, whereas setConfigSyncEnabled(false) returns early
// when sync is already off.
void RyRemoteObject::disableConfigSync()
{
    std::lock_guard<ConfigLock> guard(configLock_);
    configSyncEnabled_ = false;
    stopConfigSubscription();
}

void RyRemoteObject::stopConfigSubscription()
{
    configSubscription_.stop();
}

void RyRemoteObject::startConfigSync_()
{
    configSubscription_.stop();
    ry::ipc::detail::SubscriberTagScope tag(objectPath());
    ry::ipc::AliveToken token = aliveToken_;
    const std::uint64_t ownId = instanceId_;
    configSubscription_ = configPublisher_.connect(
        [this, token, ownId](std::uint64_t senderId, RyString text) {
            // The token is tested first because this may be gone. Comparing sender ids drops the
            // object's own publications, which would otherwise be applied as remote changes.
            if (!ry::ipc::isAlive(token) || senderId == ownId)
                return;
            ry::ipc::detail::runOnReceiverThread(
                this, token,
                ry::ipc::detail::RemoteConfigDocumentDelivery<RyRemoteObject>(this, token, senderId, std::move(text)));
        },
        true, 0);
    // A signal subscription drains when the process is notified; this poll
    // delivers the channel's current value without waiting for the next
    // publication.
    ry::ipc::detail::startNotifyWatchAndPoll();
}

void RyRemoteObject::applyRemoteConfig(std::uint64_t senderId, const RyString& text)
{
    PendingCalls pending;
    RyJsonObject effective;
    {
        std::lock_guard<ConfigLock> guard(configLock_);
        RyJsonDocument document;
        RyString error;
        // Text that does not parse or is not an object is dropped before any state changes, and no
        // hook runs.
        if (!document.parse(text, error) || !document.root().isObject())
            return;
        RyJsonValue received = document.root();
        // Counted before the metadata is extracted, so that paths added by either
        // extractConfigMeta or flattenConfigPaths show up as growth.
        const std::size_t touchedBefore = touched_.size();
        extractConfigMeta(received, &touched_);
        RyJsonValue newUser = overlayUserLayer(received, baseConfig_(), touched_);
        flattenConfigPaths(newUser, RyString(), touched_);
        if (jsonEquals(userDoc_, newUser)) {
            // Equal values can still bring news: if touched_ grew from 4 to 5 paths, the user
            // layer is saved although nothing is applied and no hook runs.
            if (touched_.size() > touchedBefore) {
                savedUserDoc_ = userDoc_;
                scheduleConfigSave_();
            }
            return;
        }
        userDoc_ = std::move(newUser);
        // Remote values go straight into the saved layer, replacing any difference between it and
        // the live one. Nothing is published from here, so two synchronised objects do not keep
        // echoing a document to each other.
        savedUserDoc_ = userDoc_;
        rebuildEffectiveConfig_();
        scheduleConfigSave_();
        applyRegisteredConfig(pending);
        effective = objectCopy(effectiveDoc_);
    }
    runPending(pending);
    configChanged(effective);
    remoteConfigReceived(senderId, effective);
}

// ---- factory methods -----------------------------------------------------------------

bool RyRemoteObject::refreshAfterScopeChange_(RyJsonObject& effective, RyList<std::function<void()>>& pending)
{
    // The old document is kept for comparison, and the result only decides whether the caller runs
    // configChanged. Publishing happens either way, since the text is also built from touched_,
    // which resetFactory clears.
    const RyJsonValue before = effectiveDoc_;
    rebuildEffectiveConfig_();
    const bool changed = !jsonEquals(before, effectiveDoc_);
    publishConfigLocked_();
    effective = objectCopy(effectiveDoc_);
    applyRegisteredConfig(pending);
    return changed;
}

bool RyRemoteObject::saveAsFactory()
{
    PendingCalls pending;
    RyJsonObject effective;
    bool changed = false;
    {
        std::lock_guard<ConfigLock> guard(configLock_);
        // With no saved user values there is nothing to promote, which counts as success and
        // writes no file.
        if (!hasMembers(savedUserDoc_))
            return true;
        // Uses the saved layer, so values set without saving do not become factory values. The
        // user layer itself is kept.
        RyJsonValue merged = mergeConfigLayers({&localDoc_, &savedUserDoc_});
        // The file is written before localDoc_ is replaced, so a failed write leaves memory
        // matching the old file.
        if (!saveConfigFile_(merged, localConfigPath(), 1))
            return false;
        localDoc_ = std::move(merged);
        changed = refreshAfterScopeChange_(effective, pending);
    }
    runPending(pending);
    if (changed)
        configChanged(effective);
    return true;
}

bool RyRemoteObject::resetFactory()
{
    PendingCalls pending;
    RyJsonObject effective;
    bool changed = false;
    {
        std::lock_guard<ConfigLock> guard(configLock_);
        const RyString path = userConfigPath();
        const bool fileThere = ry::plat::pathExists(path.view());
        const bool userValues = hasMembers(userDoc_) || hasMembers(savedUserDoc_);
        // touched_ is tested as well, because paths can remain marked when no user values are
        // left, and they need clearing too.
        if (!fileThere && !userValues && touched_.empty())
            return true;
        flushConfigSave_();
        if (fileThere) {
            int error = 0;
            // Failure returns before the layers are cleared, so the user values stay in effect
            // along with their file.
            if (!removeConfigFile(path, &error))
                return false;
        }
        userDoc_ = RyJsonValue(RyJsonObject());
        savedUserDoc_ = RyJsonValue(RyJsonObject());
        touched_.clear();
        // The layer is empty and its file gone: a save still pending (after a
        // failed write) would only bring back an empty file.
        savePending_ = false;
        // Runs after the layers and touched_ are cleared, so the published text and the applied
        // values come from the global and local layers and the defaults.
        changed = refreshAfterScopeChange_(effective, pending);
    }
    runPending(pending);
    if (changed)
        configChanged(effective);
    return true;
}
