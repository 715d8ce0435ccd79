/*
 * Decides whether a device may open a control channel, builds the message that tells it so, and
 * limits how many refusals reach the log. check() runs a chain of store reads that ends at the
 * first refusal or store failure, and only then makes its writes: identity, address, online mark,
 * token use. What it gathers travels in one Outcome, which acceptanceReply() turns into JSON,
 * taking the relay's address and bind token from its caller. logRefusal() stands apart and works
 * on the per-address windows in refusalLog_, the one piece of state changed here between calls.
 */
#include "server/coord/hub/HubAuthenticator.h"

#include "core/base/RyLogStream.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonValue.h"
#include "server/coord/CoordTokens.h"
#include "server/coord/DeviceRegistry.h"
#include "server/coord/signer/BundleSigner.h"

#include <iterator>
#include <utility>

namespace {

// The hub's own category: these lines are the hub's.
constexpr const char* kHubAuthCategory = "halvo.server.coord.hub";
constexpr std::int64_t kRefusalWindowMs = 60 * 1000;
// Bounds the memory that refusals from many different addresses can take.
constexpr std::size_t kRefusalAddressesKept = 1024;

}  // namespace

// signer and registry may be null: check() then issues no bundle, or leaves a presented identity
// unread.
HubAuthenticator::HubAuthenticator(CoordStore& store, BundleSigner* signer, DeviceRegistry* registry,
                                   std::string instance, int refusalLogsPerMinute)
    : store_(store), signer_(signer), registry_(registry), instance_(std::move(instance)),
      refusalLogsPerMinute_(refusalLogsPerMinute)
{
}

// The order matters: everything that can refuse on the device's standing comes before the first
// write, so such a refusal leaves the store as it was. A refusal means the device is turned down;
// storeFailed means the question could not be answered, and the two must stay apart for the
// caller. It makes several store calls in a row, so it belongs in a job, not on the loop.
HubAuthenticator::Outcome HubAuthenticator::check(const Request& request, const MemberList& members) const
{
    Outcome outcome;
    // Both helpers return a copy of the outcome as filled so far, so a refusal after the token
    // lookup still carries the device id for the log.
    const auto failed = [&](const std::string& message) {
        outcome.storeFailed = true;
        outcome.storeMessage = message;
        return outcome;
    };
    const auto refuse = [&](const char* text) {
        outcome.refusal = text;
        return outcome;
    };
    const std::string tokenHash = CoordTokens::hashToken(request.token);
    outcome.tokenHash = tokenHash;
    const CoordResult<DeviceTokenRecord> issued = store_.checkDeviceToken(tokenHash, request.nowMs);
    // Only NotFound says something about the token. Any other code is a store failure and must not
    // be reported to the agent as a bad token.
    if (!issued.ok())
        return issued.code == CoordCode::NotFound ? refuse(kInvalidToken) : failed(issued.message);
    outcome.deviceId = issued.value.deviceId;
    CoordResult<DeviceRecord> device = store_.findDevice(outcome.deviceId);
    if (!device.ok() && device.code != CoordCode::NotFound)
        return failed(device.message);
    // A failed lookup can only be NotFound here, as other errors returned above. A missing and a
    // revoked device get the same text as an unknown token.
    if (!device.ok() || !device.value.revokedAt.empty())
        return refuse(kInvalidToken);
    // A disabled owner's devices are out with it, though their tokens and
    // bundles outlive its sessions. Refused here, before a bundle is signed.
    const CoordResult<UserRecord> owner = store_.findUser(device.value.ownerUserId);
    if (!owner.ok() && owner.code != CoordCode::NotFound)
        return failed(owner.message);
    if (!owner.ok() || owner.value.disabled)
        return refuse(kInvalidToken);
    // The client id is optional; when sent, it must name the device the token belongs to.
    if (request.hasClientId && request.clientId != outcome.deviceId)
        return refuse(kClientMismatch);
    const std::string& pathHotspot = request.pathHotspot;
    // The empty path is tested by itself, because a device whose hotspotId is empty would
    // otherwise match it. A hotspot named in the message is optional too, but must agree with the
    // path.
    if (pathHotspot.empty() || device.value.hotspotId != pathHotspot || !device.value.desiredVpn
        || (request.hasHotspot && request.namedHotspot != pathHotspot))
        return refuse(kNotAssigned);
    const CoordResult<HotspotRecord> hotspot = store_.findHotspot(pathHotspot);
    if (!hotspot.ok() && hotspot.code != CoordCode::NotFound)
        return failed(hotspot.message);
    // A hotspot with an empty instance is accepted by a hub of any instance; otherwise the names
    // must be equal.
    if (!hotspot.ok() || (!hotspot.value.instance.empty() && hotspot.value.instance != instance_))
        return refuse(kNotAssigned);
    outcome.hotspot = hotspot.value;

    // Accepted from here on. An identity that does not check is ignored and
    // the stored one kept: refusing it with another text would only make
    // the agent loop.
    if (request.hasMeshV2 && registry_ != nullptr) {
        const DeviceRegistry::Registration presented =
            DeviceRegistry::Registration::fromJson(outcome.deviceId, request.meshV2);
        const DeviceIdentity& stored = device.value.identity;
        const DeviceIdentity& offered = presented.identity;
        // Comparing first spares a registry write on each reconnection with an unchanged identity.
        const bool differs = !stored.sameKeysAs(offered) || stored.capable != offered.capable
            || stored.fingerprint != offered.fingerprint
            || stored.dataTransportPreference != offered.dataTransportPreference
            || stored.supportedTransports != offered.supportedTransports;
        if (presented.hasIdentity && differs && DeviceRegistry::isValidIdentity(offered)) {
            // The returned record replaces the local one, so the address, bundle and reply below
            // work with the new identity. A failure is only logged, and the acceptance goes on
            // with the stored one.
            const CoordResult<DeviceRecord> applied = registry_->applyIdentity(device.value, offered);
            if (applied.ok())
                device.value = applied.value;
            else
                RY_LOG(RyLogLevel::Warning, kHubAuthCategory) << "identity of device " << outcome.deviceId
                                                         << " not stored: " << applied.message;
        }
    }
    // A device that already has an address keeps it; this runs only when none is leased.
    if (device.value.leaseIp.empty()) {
        const std::int64_t quarantineMs = DeviceRegistry::Settings{}.quarantineMs;
        const CoordResult<DeviceRecord> leased = store_.assignDevice(outcome.deviceId, pathHotspot, true,
            device.value.assignmentSource, false, request.nowMs, request.nowMs + quarantineMs);
        if (!leased.ok())
            return failed(leased.message);
        device.value = leased.value;
    }
    const CoordResult<> online = store_.setDeviceOnline(outcome.deviceId, true, request.nowMs);
    if (!online.ok())
        return failed(online.message);
    device.value.controlOnline = true;
    device.value.lastSeenAtMs = request.nowMs;
    // Only now does the token count as used, ending its predecessors' grace:
    // a refused attempt must leave an agent its older token.
    const CoordResult<DeviceTokenRecord> used = store_.authenticateDeviceToken(tokenHash, request.nowMs);
    // The token was found earlier by a separate store call and may be gone by now, so NotFound is
    // a refusal here as well.
    if (!used.ok())
        return used.code == CoordCode::NotFound ? refuse(kInvalidToken) : failed(used.message);
    // The bundle is optional: if signing fails, bundleJson stays empty and the device is accepted
    // without one.
    if (signer_ != nullptr && BundleSigner::eligible(outcome.hotspot, device.value)) {
        const CoordResult<MeshOfflineBundle> bundle =
            signer_->issue(outcome.hotspot, device.value, request.nowMs);
        if (bundle.ok()) {
            outcome.bundleJson = RyJsonDocument(RyJsonValue(bundle.value.toSignedJson())).toJson().toStdString();
            // The bundle counts in seconds, the outcome in milliseconds: 1700000000 becomes
            // 1700000000000.
            outcome.bundleIssuedAtMs = bundle.value.issuedAt * 1000;
            outcome.bundleExpiresAtMs = bundle.value.expiresAt * 1000;
        }
    }
    outcome.device = device.value;
    // Asked for last, so that a list read from the store now can show this device's new address
    // and online mark.
    outcome.peers = members(pathHotspot);
    return outcome;
}

// Moves the member list out of the outcome, so call it once per outcome. An empty bindToken leaves
// out all relay parameters.
RyJsonObject HubAuthenticator::acceptanceReply(Outcome& outcome, const std::string& udpHost, int udpPort,
                                               const std::string& bindToken)
{
    RyJsonObject meshV2;
    meshV2["peers"] = RyJsonValue(std::move(outcome.peers));
    if (!outcome.bundleJson.empty()) {
        const RyJsonDocument bundle = RyJsonDocument::fromJson(RyString(outcome.bundleJson));
        // Text that does not parse to an object is left out rather than sent as an empty bundle.
        if (bundle.isObject())
            meshV2["offlineBundle"] = RyJsonValue(bundle.object());
    }
    if (!bindToken.empty()) {
        RyJsonObject transport{{"preferred", RyJsonValue(RyString("udp"))},
            {"supported", RyJsonValue(RyJsonArray{RyJsonValue(RyString("wss")), RyJsonValue(RyString("udp"))})},
            {"supportsWss", RyJsonValue(true)}, {"supportsUdp", RyJsonValue(true)},
            {"udpHost", RyJsonValue(RyString(udpHost))},
            {"udpPort", RyJsonValue(static_cast<std::int64_t>(udpPort))},
            {"udpBindToken", RyJsonValue(RyString(bindToken))}};
        meshV2["transport"] = RyJsonValue(std::move(transport));
        // Read from here by some agents, from "transport" by others.
        meshV2["udpHost"] = RyJsonValue(RyString(udpHost));
        meshV2["udpPort"] = RyJsonValue(static_cast<std::int64_t>(udpPort));
        meshV2["udpBindToken"] = RyJsonValue(RyString(bindToken));
    }
    RyJsonObject reply{{"ok", RyJsonValue(true)}, {"ip", RyJsonValue(RyString(outcome.device.leaseIp))},
        {"subnet", RyJsonValue(RyString(outcome.hotspot.subnet + "/" + std::to_string(outcome.hotspot.prefix)))},
        {"prefix", RyJsonValue(static_cast<std::int64_t>(outcome.hotspot.prefix))},
        {"mtu", RyJsonValue(static_cast<std::int64_t>(outcome.hotspot.mtu))},
        {"clientId", RyJsonValue(RyString(outcome.device.id))}, {"meshV2", RyJsonValue(std::move(meshV2))}};
    // A mesh-only VPN has no gateway to route through.
    if (!outcome.hotspot.gateway.empty())
        reply["gateway"] = RyJsonValue(RyString(outcome.hotspot.gateway));
    return reply;
}

// Returns whether this refusal got its own line. With a limit of 5, eight refusals within a minute
// give five lines and three suppressed; the next one, 60 s or more after the window began, first
// logs "3 more refusals" and then itself. The map is changed without a lock, so calls must not
// overlap.
bool HubAuthenticator::logRefusal(const std::string& address, const std::string& deviceId, const std::string& text,
                                  std::int64_t now)
{
    // Only a new address meeting a full table triggers the sweep of expired windows. If none has
    // expired, the refusal goes unlogged and no entry is made, which holds the table at 1024.
    if (refusalLog_.size() >= kRefusalAddressesKept && refusalLog_.count(address) == 0) {
        for (auto it = refusalLog_.begin(); it != refusalLog_.end();)
            it = now - it->second.startMs >= kRefusalWindowMs ? refusalLog_.erase(it) : std::next(it);
        if (refusalLog_.size() >= kRefusalAddressesKept)
            return false;
    }
    RefusalWindow& window = refusalLog_[address];
    if (now - window.startMs >= kRefusalWindowMs) {
        if (window.suppressed > 0) {
            RY_LOG(RyLogLevel::Warning, kHubAuthCategory) << "control channel: " << window.suppressed
                                                     << " more refusals from " << address << " not logged";
        }
        window = RefusalWindow{now, 0, 0};
    }
    if (window.logged >= refusalLogsPerMinute_) {
        ++window.suppressed;
        return false;
    }
    ++window.logged;
    RY_LOG(RyLogLevel::Warning, kHubAuthCategory) << "control channel refused: device "
                                             << (deviceId.empty() ? std::string("-") : deviceId) << " from "
                                             << address << ": " << text;
    return true;
}
