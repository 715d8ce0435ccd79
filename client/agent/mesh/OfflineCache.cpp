/*
 * Loads and saves the offline cache, putting peers and assignments through the same checks in both
 * directions, so a record has to pass again after each restart whatever the file says. Loading
 * goes from folder to leftover clean-up, size test, parsing and filtering entry by entry; saving
 * filters, serialises, compares with the file and only then replaces it. Both derive the path from
 * the organisation and application names through offlineDataDirectory, so they meet at the same
 * file as long as the names and the location source stay the same.
 */
#include "client/agent/mesh/OfflineCache.h"

#include "client/agent/mesh/MeshSignatureMemo.h"
#include "client/agent/mesh/OfflineDatagram.h"
#include "core/fs/RyDirPlatform.h"
#include "core/fs/RyFileInfoPlatform.h"
#include "core/fs/RyFilePlatform.h"
#include "core/fs/RyStandardPaths.h"
#include "core/platform/fs/DurableReplace.h"
#include "core/platform/fs/FileOps.h"
#include "core/platform/fs/PrivateFile.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "mesh/wire/MeshE2eeInfo.h"
#include "mesh/wire/MeshOfflineBundle.h"

#include <atomic>
#include <string>

namespace ry_mesh_offline {

namespace {

// Null selects the RyStandardPaths lookup. This is the one piece of mutable state the functions
// here share.
std::atomic<OfflineLocationSource> locationSource{nullptr};

RyString writableLocation(int location)
{
    // Loaded once into a local, so the null test and the call see the same pointer even if another
    // thread stores a new one in between.
    const OfflineLocationSource source = locationSource.load();
    return source ? source(location) : RyStandardPaths::writableLocation(location);
}

// What replaceFileDurably names its temporary file: "." + name + ".tmp-" and
// six random characters.
RyString temporaryFilePrefix()
{
    // Has to follow the naming used by replaceFileDurably: here it gives
    // ".mesh-offline-cache.json.tmp-". If the two drift apart, leftovers are no longer found and
    // pile up.
    return RyString(".") + kOfflineCacheFileName + ".tmp-";
}

// A killed save leaves its temporary file behind, and each crash one more.
void removeLeftoverTemporaryFiles(const RyString& folder)
{
    const RyString prefix = temporaryFilePrefix();
    const RyList<RyString> names =
        RyDirPlatform::instance().entryList(folder, RyList<RyString>{prefix + "*"}, RyDirPlatform::Files);
    for (const RyString& name : names) {
        // The glob ignores letter case; the names replaceFileDurably makes do not.
        if (name.view().substr(0, prefix.size()) == prefix.view())
            ry::plat::removeFileAtPath((folder + "/" + name).view());
    }
}

// Compares the four fields exactly, so a member that has moved on to key version 3 no longer
// matches a bundle issued for version 2, even if its other fields are the same.
bool sameIdentity(const MeshE2eeInfo& a, const MeshE2eeInfo& b)
{
    return a.identityPublicKey == b.identityPublicKey && a.staticEncryptionPublicKey == b.staticEncryptionPublicKey
        && a.fingerprint == b.fingerprint && a.keyVersion == b.keyVersion;
}

// Filters again on the way out, because the cache's maps are plain public data that a caller can
// fill with unchecked entries. A failing assignment loses its key altogether, while a hotspot
// whose peers all fail keeps its key with an empty list. The maps are walked in key order, so the
// order in which entries arrived does not alter the insertion order, which helps saveOfflineCache
// recognise an unchanged cache.
RyJsonObject cacheRoot(const OfflineCache& cache, MeshSignatureMemo* memo)
{
    RyJsonObject peers;
    for (const auto& [hotspot, list] : cache.peersByHotspot)
        peers.insert(hotspot, RyJsonValue(filterCacheablePeers(list, hotspot, memo)));
    RyJsonObject assignments;
    for (const auto& [hotspot, assignment] : cache.localAssignmentsByHotspot) {
        if (assignment.hasValidOfflineBundle(memo))
            assignments.insert(hotspot, RyJsonValue(assignment.toJson()));
    }
    RyJsonObject root;
    root.insert("peersByHotspot", RyJsonValue(std::move(peers)));
    root.insert("localAssignmentsByHotspot", RyJsonValue(std::move(assignments)));
    return root;
}

}  // namespace

// Replacing the separators keeps a name from adding folder levels of its own: " ACME/VPN " becomes
// "ACME_VPN". The fallback name keeps a blank name from leaving an empty component in the path.
RyString sanitizePathComponent(const RyString& text)
{
    std::string component = text.trimmed().toStdString();
    for (char& c : component) {
        if (c == '/' || c == '\\')
            c = '_';
    }
    return component.empty() ? RyString("default") : RyString(std::move(component));
}

RyString offlineDataDirectory(const RyString& organisation, const RyString& application)
{
    RyString base = writableLocation(RyStandardPaths::ApplicationConfig);
    if (base.isEmpty())
        base = writableLocation(RyStandardPaths::ApplicationData);
    if (base.isEmpty())
        base = writableLocation(RyStandardPaths::Home);
    if (base.isEmpty())
        return RyString();
    const RyDirPlatform& dirs = RyDirPlatform::instance();
    base = dirs.absolutePath(base);
    // A base such as "/" already ends in a separator and must not get a second one; the backslash
    // test covers Windows paths.
    if (!base.endsWith('/') && !base.endsWith('\\'))
        base += "/";
    return dirs.absolutePath(base + sanitizePathComponent(organisation) + "/" + sanitizePathComponent(application));
}

RyString offlineCacheFilePath(const RyString& organisation, const RyString& application)
{
    const RyString folder = offlineDataDirectory(organisation, application);
    // Without this test an empty folder would turn into "/mesh-offline-cache.json", a file in the
    // root directory.
    if (folder.isEmpty())
        return RyString();
    return RyDirPlatform::instance().absolutePath(folder + "/" + kOfflineCacheFileName);
}

// Failure is folded into a null value, so callers need only test the kind they expect. A text that
// is literally "null" cannot be told apart from a broken one.
RyJsonValue parseJsonText(const RyString& text)
{
    if (text.trimmed().isEmpty())
        return RyJsonValue();
    RyJsonDocument document;
    RyString error;
    if (!document.parse(text, error))
        return RyJsonValue();
    return document.root();
}

bool isRegularFile(const RyString& path)
{
    return RyFilePlatform::instance().isFile(path);
}

// Runs from cheap to costly: texts first, then the identity, then the parsed bundle, and the
// signature last, so a member that fails an earlier comparison costs no verification.
bool isCacheablePeer(const RyJsonObject& member, const RyString& hotspotId, MeshSignatureMemo* memo)
{
    const RyString clientId = offlineTextMember(member, "clientId");
    const RyString reservedIp = offlineTextMember(member, "reservedIp");
    if (clientId.isEmpty() || reservedIp.isEmpty())
        return false;
    const MeshE2eeInfo identity = readDeviceMetadata(member);
    // The two dates are only tested for being blank and never parsed: whatever text stands in
    // revokedAt refuses the member, and whatever text stands in verifiedAt counts as verified.
    if (!identity.isUsable() || identity.verifiedAt.trimmed().isEmpty() || !identity.revokedAt.trimmed().isEmpty())
        return false;
    const RyJsonValue& bundleValue = member.at("offlineBundle");
    if (!bundleValue.isObject())
        return false;
    const MeshOfflineBundle bundle = MeshOfflineBundle::fromJson(bundleValue.toObject());
    if (!bundle.isValid())
        return false;
    const RyString hotspot = hotspotId.trimmed();
    if (!hotspot.isEmpty() && bundle.hotspot != hotspot)
        return false;
    // The member's own fields lie outside the signed bundle, so id, address and keys are each
    // matched against it. Otherwise one device's genuine bundle could vouch for an entry that
    // names another device.
    if (bundle.clientId != clientId || bundle.reservedIp != reservedIp)
        return false;
    if (!sameIdentity(identity, bundle.meshV2))
        return false;
    return verifyOfflineBundleSignature(bundle, bundle.signerPublicKey, memo);
}

RyJsonArray filterCacheablePeers(const RyJsonArray& list, const RyString& hotspotId, MeshSignatureMemo* memo)
{
    RyJsonArray kept;
    for (const RyJsonValue& value : list) {
        if (value.isObject() && isCacheablePeer(value.toObject(), hotspotId, memo))
            kept.append(value);
    }
    return kept;
}

OfflineCache loadOfflineCache(const RyString& organisation, const RyString& application, MeshSignatureMemo* memo)
{
    OfflineCache cache;
    const RyString folder = offlineDataDirectory(organisation, application);
    if (folder.isEmpty())
        return cache;
    // Must not run beside a save: by name alone, a leftover looks the same as the temporary file a
    // save is still writing.
    removeLeftoverTemporaryFiles(folder);
    const RyString path = offlineCacheFilePath(organisation, application);
    // Kind and size are tested before reading, so a pipe cannot block the load and an oversized
    // file is not pulled into memory. The limit is inclusive: exactly 67,108,864 bytes is still
    // read.
    if (!isRegularFile(path) || RyFileInfoPlatform::instance().size(path) > kMaximumOfflineCacheBytes)
        return cache;
    std::string bytes;
    if (!ry::plat::readWholeFile(path.view(), bytes))
        return cache;
    const RyJsonValue root = parseJsonText(RyString(std::move(bytes)));
    if (!root.isObject())
        return cache;
    const RyJsonObject object = root.toObject();

    const RyJsonValue& peers = object.at("peersByHotspot");
    if (peers.isObject()) {
        const RyJsonObject lists = peers.toObject();
        for (auto it = lists.begin(); it != lists.end(); ++it) {
            // The map key is handed to the filter as the hotspot id, so a member filed under
            // "vpn2" whose bundle names "vpn1" is dropped.
            if (it.value().isArray())
                cache.peersByHotspot[it.key()] = filterCacheablePeers(it.value().toArray(), it.key(), memo);
        }
    }
    const RyJsonValue& assignments = object.at("localAssignmentsByHotspot");
    if (assignments.isObject()) {
        const RyJsonObject records = assignments.toObject();
        for (auto it = records.begin(); it != records.end(); ++it) {
            if (!it.value().isObject())
                continue;
            OfflineAssignment assignment = OfflineAssignment::fromJson(it.value().toObject());
            if (assignment.hasValidOfflineBundle(memo))
                cache.localAssignmentsByHotspot[it.key()] = std::move(assignment);
        }
    }
    return cache;
}

bool saveOfflineCache(const RyString& organisation, const RyString& application, const OfflineCache& cache,
                      MeshSignatureMemo* memo)
{
    const RyString text = RyJsonDocument(cacheRoot(cache, memo)).toJson(0);
    const RyString folder = offlineDataDirectory(organisation, application);
    if (folder.isEmpty())
        return false;
    // An existing folder is only checked: the agent's settings folder may be
    // wider than 0700, and the file itself is 0600 anyway.
    if (!ry::plat::preparePrivateFolder(folder.view()) && !RyDirPlatform::instance().isDir(folder))
        return false;
    const RyString path = offlineCacheFilePath(organisation, application);
    // Every stored peer list and every accepted assignment saves the whole
    // cache, mostly unchanged; skipping equal bytes spares two flushes, and
    // comparing with the file itself stays right across restarts.
    if (isRegularFile(path)) {
        // A file that cannot be read counts as different and falls through to the replacement.
        std::string current;
        if (ry::plat::readWholeFile(path.view(), current) && current == text.view())
            return true;
    }
    return ry::plat::replaceFileDurably(path.view(), text.view(), 0600);
}

// Takes effect at the next path lookup, since the folder is worked out afresh by each load and
// save. Changing it between the two makes them use different folders.
void setLocationSourceForTesting(OfflineLocationSource source) noexcept
{
    locationSource.store(source);
}

}  // namespace ry_mesh_offline
