// The offline cache: what the agent needs to work in a VPN while the
// coordination service cannot be reached, kept across restarts in one JSON
// file, "mesh-offline-cache.json", beside the agent's settings
// (~/.config/HALVO/HalvoVpnAgent/ for organisation "HALVO" and application
// "HalvoVpnAgent"):
//   {"peersByHotspot": {<hotspot id>: [member objects]},
//    "localAssignmentsByHotspot": {<hotspot id>: {"ip", "subnet", "gateway",
//                                   "prefix", "mtu", "offlineBundle"}}}
// Member objects are stored as received, other members unchanged. Only
// members that pass isCacheablePeer and assignments that pass
// hasValidOfflineBundle are written or loaded; expired bundles stay (the
// offline handlers refuse them when used).
//
// The file holds signed bundles and the member list (addresses, user and
// machine names): it is written 0600 whatever the umask, a folder created
// for it is 0700, and a symbolic link at its path is replaced, never written
// through. Every save replaces the whole file durably (temporary file,
// flush, rename, folder flush), so a crash leaves the old or the new content;
// a save whose text equals the file's bytes writes nothing. Temporary files
// left by a killed save are removed by the next load. Whoever can write the
// user's configuration folder can plant bundles here: that is the user's own
// trust domain, as for every other file there.
//
// The functions live in namespace ry_mesh_offline so that they never
// overload the agent's members of the same names. Threads: the agent's
// thread; there is no file lock and no second writer. Nothing is logged:
// loading never fails (a missing, unreadable, empty or unparsable file gives
// an empty cache) and a failed save answers false and leaves the previous
// file as it was.
#pragma once

#include "client/agent/mesh/OfflineAssignment.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonValue.h"
#include "core/types/RyString.h"

#include <map>

class MeshSignatureMemo;
class RyJsonObject;

struct OfflineCache {
    std::map<RyString, RyJsonArray> peersByHotspot;
    std::map<RyString, OfflineAssignment> localAssignmentsByHotspot;
};

namespace ry_mesh_offline {

inline constexpr const char* kOfflineCacheFileName = "mesh-offline-cache.json";
// A cache file beyond this is not read (it cannot come from this code).
inline constexpr std::uint64_t kMaximumOfflineCacheBytes = 64ull * 1024 * 1024;

// The folder: the writable "Application Config" location, else "Application
// Data", else "Home", made absolute with a "/" appended, then the sanitised
// organisation, "/" and the sanitised application, normalised. Empty when no
// location answers.
RyString offlineDataDirectory(const RyString& organisation, const RyString& application);
// The folder plus "/mesh-offline-cache.json", normalised; empty with it.
RyString offlineCacheFilePath(const RyString& organisation, const RyString& application);
// Trimmed, every "/" and "\" replaced by "_"; an empty result "default".
RyString sanitizePathComponent(const RyString& text);

// The cache as the file holds it, after removing the temporary files a
// killed save left in the folder. Entries of the wrong kind or failing the
// checks are skipped one by one; a list that filters to nothing is kept as
// an empty list.
OfflineCache loadOfflineCache(const RyString& organisation, const RyString& application,
                              MeshSignatureMemo* memo = nullptr);
// Writes the cache's cacheable members (a list filtering to nothing as []),
// and its assignments with a valid bundle. True when the file holds that text
// afterwards: written durably, or already byte-identical (then nothing is
// written). False for an empty folder text, a folder that can neither be
// made nor found, or a failed replacement; the old file is then untouched.
bool saveOfflineCache(const RyString& organisation, const RyString& application, const OfflineCache& cache,
                      MeshSignatureMemo* memo = nullptr);

// The object elements of `list` that pass isCacheablePeer, in order.
RyJsonArray filterCacheablePeers(const RyJsonArray& list, const RyString& hotspotId,
                                 MeshSignatureMemo* memo = nullptr);
// True when the member names a client id and address; its E2EE block (its
// "meshV2" object, else the member itself) is usable, verified and not
// revoked; its "offlineBundle" object reads as a valid bundle for this
// hotspot (any hotspot when the id is blank), this client id and address,
// with the member's identity key, static key, fingerprint and key version;
// and the bundle's signature verifies with its own signer key.
bool isCacheablePeer(const RyJsonObject& member, const RyString& hotspotId, MeshSignatureMemo* memo = nullptr);

// Null for a text that is blank or does not parse; else the parsed value.
RyJsonValue parseJsonText(const RyString& text);
// An existing regular file (links followed).
bool isRegularFile(const RyString& path);

// Where offlineDataDirectory asks for a writable location (RyStandardPaths
// ids). Tests answer empty for some ids to reach the fallbacks, which on
// Linux all come from one environment. Null restores the real source.
using OfflineLocationSource = RyString (*)(int location);
void setLocationSourceForTesting(OfflineLocationSource source) noexcept;

}  // namespace ry_mesh_offline
