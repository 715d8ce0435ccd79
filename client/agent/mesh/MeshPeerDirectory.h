// MeshPeerDirectory: the agent's picture of the other devices of the current
// VPN, rebuilt as a whole from a member list: each device's addresses, names,
// site routes and end-to-end-encryption block, an index of reserved VPN
// addresses, and the list of every peer's site routes for longest-prefix
// lookups.
//
// Entries are never changed in place: rebuild replaces all three stores. The
// route list may still hold routes of an entry that a later device with the
// same id replaced; lookups resolve the id through the entries, so they
// reach the newest one.
//
// The site routes of every peer take part in the prefix walk, usable or not:
// the data path refuses an unusable peer's packet afterwards, so a more
// specific route from an unverified peer fails closed instead of falling
// back to a less specific owner.
//
// Threads: the agent's thread only; no lock.
#pragma once

#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyList.h"
#include "core/types/RyString.h"
#include "mesh/wire/MeshE2eeInfo.h"
#include "mesh/wire/MeshV2Transport.h"
#include "mesh/wire/SiteRoute.h"

#include <functional>
#include <map>

struct MeshPeerEntry {
    RyString clientId;
    RyString currentIp;
    RyString reservedIp;
    RyString machineName;
    RyString username;
    RyString sessionKind;
    bool gatewayEnabled = false;
    RyList<SiteRoute> siteRoutes;
    MeshE2eeInfo meshV2;
    // The device object as received, for keys the directory does not read.
    RyJsonObject raw;

    // Addressable and its block usable; with requireVerified also stamped
    // as verified by an operator.
    bool isUsable(bool requireVerified) const;
    // clientId and reservedIp not blank.
    bool hasAddress() const;
    // The block usable and verifiedAt not blank.
    bool isVerified() const;
    // The trimmed sessionKind is exactly "web-runtime".
    bool isWebRuntime() const;
};

struct MeshPeerRoute {
    RyString clientId;
    SiteRoute route;
};

// The trimmed "id" when not empty, else the trimmed "clientId", else empty.
RyString peerClientId(const RyJsonObject& device);

class MeshPeerDirectory {
public:
    // Replaces the three stores from a member list. Elements that are not
    // objects, have no id or carry `localClientId` are skipped.
    void rebuild(const RyJsonArray& devices, const RyString& localClientId);
    // Called at the start of rebuild, clear and clearRoutes (the data
    // plane republishes its snapshot).
    void setChangeHook(std::function<void()> hook) { changeHook_ = std::move(hook); }
    void clear();
    // Forgets the address index and the route list only; find keeps
    // answering. Used when the installed site routes are reset.
    void clearRoutes();

    // The id is trimmed first; null when unknown.
    const MeshPeerEntry* find(const RyString& clientId) const;
    // The exact reserved-address text first (as stored, so "10.0.0.08"
    // never matches a parsed address), then the longest site-route prefix;
    // null when two peers tie at the best length.
    const MeshPeerEntry* findForAddress(const RyString& address) const;
    // Every route of the route list, in list order.
    RyList<SiteRoute> siteRoutes() const;
    // None for an unknown or unusable peer; otherwise the choice between
    // the local and the peer's transports.
    MeshV2DataTransport chooseDataTransport(const RyString& clientId, const RyString& localPreference,
                                            const RyString& localSupported) const;

    const std::map<RyString, MeshPeerEntry>& entries() const noexcept { return entries_; }
    const std::map<RyString, RyString>& addressIndex() const noexcept { return addressIndex_; }
    const RyList<MeshPeerRoute>& routeList() const noexcept { return routeList_; }

private:
    void notifyChange_() const
    {
        if (changeHook_)
            changeHook_();
    }

    std::function<void()> changeHook_;
    std::map<RyString, MeshPeerEntry> entries_;
    std::map<RyString, RyString> addressIndex_;
    RyList<MeshPeerRoute> routeList_;
};
