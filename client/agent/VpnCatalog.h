// VpnCatalog: the two lists the signed-in agent keeps for the console, the
// VPN catalogue of the session's workspace and the members of one VPN (with
// a cache per VPN), their status texts and their two signals; the preferred
// workspace of a "platform_admin" user; the catalogue look-up of a VPN
// selection; the VPN being inspected and the current VPN.
//
// The signals carry each entry cut down to the members the console reads
// ("vpnCatalogState": kCatalogKeys, "vpnEndpointsState": kMemberKeys): a
// member as the service sends it holds its mesh metadata and signed offline
// bundle, so a handful would pass the signal's 4092 bytes and the list would
// not reach the console at all. The agent's own lists stay whole. A list
// still too long for the slot is cut: trailing records are left out until
// the payload fits, "truncated" counts them and an empty "error" reads "VPN
// list truncated", so the console shows why the list is short instead of
// keeping an old one. Agent thread only.
#pragma once

#include "client/agent/ApiText.h"
#include "client/agent/ControlPlaneContext.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonObject.h"

#include <cstdint>
#include <array>
#include <map>
#include <span>

class ApiRequestLayer;
class UserSession;

class VpnCatalog {
public:
    static constexpr std::size_t kMaxPayloadBytes = 4092;
    static constexpr std::array<const char*, 9> kMemberKeys = {
        "id", "clientId", "machineName", "username", "platform", "currentIp", "reservedIp", "vpnEnabled",
        "controlOnline"};
    static constexpr std::array<const char*, 5> kCatalogKeys = {"id", "name", "subnet", "ownerLabel", "owner"};

    VpnCatalog(ControlPlaneContext& context, ApiRequestLayer& layer, UserSession& session);

    RyString catalogStatus = "idle";
    RyString catalogError;
    RyJsonArray catalogEntries;
    bool catalogInFlight = false;
    RyString endpointsStatus = "idle";
    RyString endpointsError;
    RyString endpointsHotspotId;
    RyJsonArray endpointsList;
    std::map<RyString, RyJsonArray> endpointsCache;
    bool endpointsInFlight = false;
    RyString endpointsInFlightHotspotId;
    // The VPN the console looks at; stored trimmed by the selection.
    RyString inspectedHotspotId;

    bool refreshVpnCatalog();
    bool refreshVpnEndpoints(const RyString& vpnId);
    void onCatalogReply(std::uint64_t requestId, const UserHttpResult_& result);
    void onEndpointsReply(std::uint64_t requestId, const UserHttpResult_& result);
    // A member list the service pushed on the control channel (the same
    // entries as the endpoints reply): cached, and when it is the VPN the
    // list shows, shown and published at once, not at the next refresh.
    void acceptPushedMembers(const RyString& hotspot, const RyJsonArray& peers);
    // The id is the sign-in's or restore's; no slot of its own.
    void requestWorkspaces(std::uint64_t requestId);
    void onWorkspacesReply(std::uint64_t requestId, const UserHttpResult_& result);

    RyString catalogPayload() const;
    RyString endpointsPayload() const;
    void publishVpnCatalogState();
    void publishVpnEndpointsState();
    // Back to "idle" with nothing held; publishes nothing.
    void resetVpnState();

    // The first object entry whose trimmed "id" or "name" is the trimmed key
    // (case-sensitive); empty when none.
    RyJsonObject findCatalogEntry(const RyString& key) const;
    // Trimmed "ws/hotspot", else the members' VPN, else the inspected one.
    RyString currentHotspotId() const;

    // Each object entry with only `keys` (values unchanged, absent keys
    // absent); other entries as they are.
    static RyJsonArray projectEntries(const RyJsonArray& entries, std::span<const char* const> keys);
    static RyString readWorkspaceId(const RyJsonObject& object);
    static RyString readWorkspaceOwnerEmail(const RyJsonObject& object);
    // Trimmed, ASCII lower case.
    static RyString normalizeEmail(const RyString& text);

private:
    // False (after "authState") without a session token.
    bool requireSession_();
    void failEndpoints_(const RyString& text);

    ControlPlaneContext& context_;
    ApiRequestLayer& layer_;
    UserSession& session_;
};
