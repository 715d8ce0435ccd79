// DeviceRegistry: the rules over devices: registration (with workspace
// transfers), device actions, administrator assignment, device-scoped
// tokens, verification and gateway settings.
//
// It takes parsed request data and answers a decision with the record
// data; the HTTP layer turns decisions into statuses. Any thread; the store
// and the clock must outlive it.
//
// Rules worth knowing before calling:
// - A registration's "hotspotId" with "desiredVpnEnabled" fills an empty
//   assignment only; it never overrides one made by an action or an
//   administrator (the agent's configured hotspot may be old).
// - New identity keys (or key version) end a verification, which an
//   auto-verify hotspot re-grants at once; a change is appended either way.
// - Device tokens are handed out in the reply that issues them and never
//   again; the store keeps their hash. A transfer's "currentVpnDeviceToken"
//   is checked by hash and never logged.
#pragma once

#include "server/coord/CoordClock.h"
#include "server/coord/store/CoordStore.h"

#include <cstdint>
#include <string>

class RyJsonObject;

class DeviceRegistry {
public:
    static constexpr const char* kInvalidDeviceId = "Invalid device id";
    static constexpr const char* kInvalidIdentity = "Invalid Mesh V2 identity";
    static constexpr const char* kOtherOwner = "Device is registered to another user";
    // The exact text agents look for.
    static constexpr const char* kOtherWorkspace = "Device already belongs to another workspace";
    static constexpr const char* kDeviceNotFound = "Device not found";
    static constexpr const char* kHotspotNotFound = "Hotspot not found";
    static constexpr const char* kHotspotNotInWorkspace = "Hotspot not found in this workspace";
    static constexpr const char* kUnsupportedAction = "Unsupported action";
    static constexpr const char* kHotspotRequired = "hotspotId is required";
    static constexpr const char* kNotAMember = "Not a member of this workspace";

    struct Settings {
        std::int64_t deviceTokenLifetimeMs = 720ll * 3600 * 1000;
        std::int64_t tokenGraceMs = 10ll * 60 * 1000;
        // This long before a token ends, the record reports a new issue time
        // so the agent registers again and gets a fresh token.
        std::int64_t rotationLeadMs = 7ll * 24 * 3600 * 1000;
        // Bundle lifetime plus a day: an address stays out of use while a
        // signed offline bundle may still name its old holder.
        std::int64_t quarantineMs = 96ll * 3600 * 1000;
    };

    // What the agent sends when it registers.
    struct Registration {
        std::string deviceId;
        std::string machineName;
        std::string agentVersion;
        std::string platform;
        bool allowWorkspaceTransfer = false;
        std::string currentVpnDeviceToken;
        std::string hotspotId;  // re-assertion, with desiredVpnEnabled
        bool desiredVpnEnabled = false;
        bool hasIdentity = false;  // the e2ee block was sent
        DeviceIdentity identity;

        // The body's members (unknown ones ignored); the id comes from the path.
        static Registration fromJson(const std::string& deviceId, const RyJsonObject& body);
    };

    enum class Decision {
        Created,          // 201
        Updated,          // 200
        Moved,            // 200: transferred at once by the current device token
        TransferPending,  // 202
        InvalidRequest,   // 400: kInvalidDeviceId, kInvalidIdentity
        OtherOwner,       // 403
        NotFound,         // 404
        OtherWorkspace,   // 409
    };

    struct Reply {
        Decision decision = Decision::Updated;
        std::string message;  // the refusal text
        DeviceRecord device;
        std::string wsUrl;        // of the assigned hotspot, empty without one
        std::string deviceToken;  // only in the reply that issued it
        std::string deviceTokenMasked;
        bool transferPending = false;
    };

    DeviceRegistry(CoordStore& store, const CoordClock& clock, Settings settings);

    // 1-128 bytes of printable UTF-8 without '/'.
    static bool isValidDeviceId(const std::string& id);
    // Both keys decode to 32 bytes and the fingerprint is the SHA-256 hex of
    // identity key + "|" + static key.
    static bool isValidIdentity(const DeviceIdentity& identity);

    // Registers `registration` for `caller` in `workspaceId` (a workspace the
    // caller belongs to). Store failures come as a failed result; decisions
    // (refusals included) as Ok.
    CoordResult<Reply> registerDevice(const UserRecord& caller, const std::string& workspaceId,
        const Registration& registration);

    // The device record for its owner or a workspace member: no token. A
    // wanted VPN whose token ends within the rotation lead, or has none
    // left (expired, revoked), is asked to rotate.
    CoordResult<Reply> fetch(const UserRecord& caller, const std::string& deviceId);

    // "vpn-start" or "vpn-stop" by `caller` (a member of `workspaceId`) of a
    // device in `workspaceId` for `hotspotId`. vpn-start assigns and leases;
    // vpn-stop of the assigned hotspot keeps hotspot and address but not
    // wanted; vpn-stop of any other hotspot changes nothing; vpn-stop without
    // a hotspot means the assigned one, and with none changes nothing.
    // Refusals, in the order checked: InvalidRequest kUnsupportedAction,
    // kHotspotRequired (vpn-start without one), kInvalidDeviceId; NotFound
    // kDeviceNotFound (also for another's device outside the caller's
    // workspaces, so ids there cannot be probed); OtherWorkspace;
    // InvalidRequest kHotspotNotInWorkspace; OtherOwner (neither the owner,
    // a platform administrator nor an owner or admin of the workspace);
    // InvalidRequest with the store's text (no free address).
    CoordResult<Reply> deviceAction(const UserRecord& caller, const std::string& workspaceId,
        const std::string& deviceId, const std::string& action, const std::string& hotspotId);

    // A newly presented identity (registration or control-channel
    // authentication): stores it, ending the verification when the keys
    // changed (re-granted in an auto-verify hotspot).
    CoordResult<DeviceRecord> applyIdentity(const DeviceRecord& device, const DeviceIdentity& identity);

    // Administrator operations.
    CoordResult<DeviceRecord> adminAssign(const std::string& deviceId, const std::string& hotspotId, bool enabled);
    CoordResult<DeviceRecord> adminUnassign(const std::string& deviceId);
    CoordResult<DeviceRecord> verify(const std::string& deviceId);
    // Stamps the revocation and ends every device token.
    CoordResult<DeviceRecord> revoke(const std::string& deviceId);
    // Makes the agent re-register for a fresh token.
    CoordResult<> rotateToken(const std::string& deviceId);
    CoordResult<> revokeTokens(const std::string& deviceId);
    // `routesJson`: a JSON array of cidr texts or route objects. Invalid
    // "Site routes must be a JSON array", "Invalid site route: <text>",
    // "Site route <cidr> overlaps the VPN subnet <subnet>", "Site route <cidr>
    // is already routed by device <id>".
    CoordResult<DeviceRecord> setGateway(const std::string& deviceId, bool enabled, const std::string& routesJson);
    // The latest inventory report: a JSON object text of at most 256 KiB.
    CoordResult<> saveGatewayReport(const std::string& deviceId, const std::string& reportJson);

    // "https://host" + "/ws/" + hotspot id, from the hotspot's instance.
    std::string wsUrlOf(const std::string& hotspotId);

private:
    CoordResult<Reply> finish_(Reply reply, bool mayIssueToken);
    CoordResult<> rotateIfDue_(DeviceRecord& device);
    std::int64_t quarantineUntil_(std::int64_t nowMs) const { return nowMs + settings_.quarantineMs; }

    CoordStore& store_;
    const CoordClock& clock_;
    const Settings settings_;
};
