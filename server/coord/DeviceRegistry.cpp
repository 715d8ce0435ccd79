/*
 * Decides who may register, read, move and assign devices, and issues their tokens, with the
 * records kept in the CoordStore. A registration is validated, checked against membership and
 * ownership, created, updated or moved, then passes through applyIdentity() and finish_(), where a
 * token may be made. fetch() and deviceAction() also end in finish_() but without leave to issue;
 * fetch() instead requests a rotation, which the next registration answers with a token. In these
 * three a refusal is a successful result carrying a Decision, while store errors are failures. The
 * admin methods take no caller and return the store's result.
 */
#include "server/coord/DeviceRegistry.h"

#include "core/types/RyByteArray.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "mesh/wire/MeshE2eeInfo.h"
#include "mesh/wire/MeshHashes.h"
#include "mesh/wire/MeshV2Crypto.h"
#include "mesh/wire/MeshV2Transport.h"
#include "mesh/wire/SiteRoute.h"
#include "server/coord/CoordTokens.h"
#include "server/coord/store/AddressAllocator.h"

#include <vector>

namespace {

// The refusal text in saveGatewayReport() names this size in words, so the two have to change
// together.
constexpr std::size_t kMaxReportBytes = 256 * 1024;

std::string textOf(const RyJsonObject& object, const char* key)
{
    // A missing key and a blank value both come out as empty text, so callers cannot tell them
    // apart.
    return object.contains(key) ? object.at(key).toString().trimmed().toStdString() : std::string();
}

// One UTF-8 sequence starting at `i` (shortest forms only, no surrogates);
// its length, or 0 when it is not one.
std::size_t utf8Length(const std::string& text, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    std::uint32_t value = 0;
    if (lead < 0x80)
        return 1;
    // The lead byte gives the length and the top bits of the value. For C3 A9 the length is 2 and
    // the value 3; the loop below then makes (3 << 6) | 0x29 = 0xE9.
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    // Has to come before the loop, which reads length - 1 bytes past the lead.
    if (i + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    // Indexed by length: the smallest value that needs that many bytes. C0 AF decodes to 0x2F,
    // below 0x80, and is refused; accepted, it would be a second spelling of '/', which
    // isValidDeviceId() forbids.
    static const std::uint32_t minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < minimum[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    // C1 controls are not printable either.
    if (value >= 0x80 && value < 0xA0)
        return 0;
    return length;
}

}  // namespace

DeviceRegistry::Registration DeviceRegistry::Registration::fromJson(const std::string& deviceId, const RyJsonObject& body)
{
    Registration r;
    r.deviceId = deviceId;
    r.machineName = textOf(body, "machineName");
    r.agentVersion = textOf(body, "agentVersion");
    r.platform = textOf(body, "platform");
    r.allowWorkspaceTransfer = body.at("allowWorkspaceTransfer").toBool(false);
    r.currentVpnDeviceToken = textOf(body, "currentVpnDeviceToken");
    r.hotspotId = textOf(body, "hotspotId");
    r.desiredVpnEnabled = body.at("desiredVpnEnabled").toBool(false);
    // The presence of one of these keys is enough, even with an empty value. An incomplete block
    // is therefore validated and refused in registerDevice(), while a body with none of them keeps
    // the stored identity.
    r.hasIdentity = body.contains("e2eeIdentityPubKey") || body.contains("e2eeStaticEncPubKey") ||
        body.contains("e2eeFingerprint") || body.contains("meshV2");
    if (r.hasIdentity) {
        const MeshE2eeInfo info = readDeviceMetadata(body);
        r.identity.capable = info.capable;
        r.identity.identityPublicKey = info.identityPublicKey.toStdString();
        r.identity.staticEncryptionPublicKey = info.staticEncryptionPublicKey.toStdString();
        r.identity.fingerprint = info.fingerprint.toStdString();
        r.identity.keyVersion = info.keyVersion;
        r.identity.dataTransportPreference = normalizeDataTransport(info.dataTransportPreference).toStdString();
        r.identity.supportedTransports = normalizeSupportedTransports(info.supportedTransports).toStdString();
    }
    return r;
}

DeviceRegistry::DeviceRegistry(CoordStore& store, const CoordClock& clock, Settings settings)
    : store_(store), clock_(clock), settings_(settings)
{
}

bool DeviceRegistry::isValidDeviceId(const std::string& id)
{
    // The limit counts bytes, not characters: 128 ASCII characters fit, but only 64 two-byte ones.
    if (id.empty() || id.size() > 128)
        return false;
    // The loop steps by whole sequences, so the tests on `c` see lead bytes and a stray
    // continuation byte fails in utf8Length().
    for (std::size_t i = 0; i < id.size();) {
        const unsigned char c = static_cast<unsigned char>(id[i]);
        if (c < 0x20 || c == 0x7F || c == '/')
            return false;
        const std::size_t length = utf8Length(id, i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

bool DeviceRegistry::isValidIdentity(const DeviceIdentity& identity)
{
    RyByteArray identityKey;
    RyByteArray staticKey;
    if (!MeshV2Crypto::decodeBase64(RyString(identity.identityPublicKey), identityKey) ||
        !MeshV2Crypto::decodeBase64(RyString(identity.staticEncryptionPublicKey), staticKey))
        return false;
    // A missing key fails here at the latest, since an empty text cannot yield 32 bytes.
    if (identityKey.size() != 32 || staticKey.size() != 32)
        return false;
    // The fingerprint covers the two base64 texts joined by "|", not the decoded bytes.
    // Re-encoding a key in another spelling would change the expected value even though the key is
    // the same.
    const std::string expected =
        sha256Hex(RyString(identity.identityPublicKey + "|" + identity.staticEncryptionPublicKey)).toStdString();
    return CoordTokens::equalConstantTime(expected, identity.fingerprint);
}

std::string DeviceRegistry::wsUrlOf(const std::string& hotspotId)
{
    // Each failed lookup, store errors included, gives an empty URL. Callers put it in the reply
    // as it is, so a missing URL does not fail a registration or a fetch.
    if (hotspotId.empty())
        return {};
    const CoordResult<HotspotRecord> hotspot = store_.findHotspot(hotspotId);
    if (!hotspot.ok())
        return {};
    const CoordResult<InstanceRecord> instance = store_.findInstance(hotspot.value.instance);
    if (!instance.ok())
        return {};
    std::string base = instance.value.publicUrl;
    // Trailing slashes go so that the join below has exactly one before "ws".
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base + "/ws/" + hotspotId;
}

CoordResult<DeviceRecord> DeviceRegistry::applyIdentity(const DeviceRecord& device, const DeviceIdentity& identity)
{
    const std::int64_t now = clock_.nowMs();
    DeviceRecord updated = device;
    updated.identity = identity;
    // Normalized here as well as in fromJson(), so an identity built in another way is stored in
    // the same form.
    updated.identity.dataTransportPreference = normalizeDataTransport(RyString(identity.dataTransportPreference)).toStdString();
    updated.identity.supportedTransports = normalizeSupportedTransports(RyString(identity.supportedTransports)).toStdString();
    // Verification vouches for particular keys, so new keys clear it. The flag also goes to the
    // store with the update.
    const bool changed = !device.identity.sameKeysAs(identity);
    if (changed)
        updated.verifiedAt.clear();
    bool autoVerify = false;
    if (!device.hotspotId.empty()) {
        // A hotspot that cannot be read counts as one without automatic verification; the update
        // itself still goes ahead.
        const CoordResult<HotspotRecord> hotspot = store_.findHotspot(device.hotspotId);
        autoVerify = hotspot.ok() && hotspot.value.autoVerify;
    }
    // Only a block that may carry traffic is worth verifying.
    MeshE2eeInfo info;
    info.capable = identity.capable;
    info.identityPublicKey = RyString(identity.identityPublicKey);
    info.staticEncryptionPublicKey = RyString(identity.staticEncryptionPublicKey);
    info.fingerprint = RyString(identity.fingerprint);
    info.revokedAt = RyString(device.revokedAt);
    info.keyVersion = identity.keyVersion;
    // An existing verification keeps its time. After a key change on an auto-verifying hotspot,
    // verifiedAt was cleared above and is set anew here, within the same update.
    if (autoVerify && updated.verifiedAt.empty() && info.isUsable())
        updated.verifiedAt = CoordTokens::rfc3339(now);
    return store_.updateDeviceRegistration(updated, changed, now);
}

CoordResult<DeviceRegistry::Reply> DeviceRegistry::registerDevice(const UserRecord& caller,
    const std::string& workspaceId, const Registration& registration)
{
    using Result = CoordResult<Reply>;
    // Callers must look at `decision` as well as ok(), because a refusal made here is a successful
    // result.
    auto refuse = [](Decision decision, const char* message) {
        Reply reply;
        reply.decision = decision;
        reply.message = message;
        return Result::success(std::move(reply));
    };
    // Both input checks come before the first store call, so a malformed request neither reads nor
    // writes anything.
    if (!isValidDeviceId(registration.deviceId))
        return refuse(Decision::InvalidRequest, kInvalidDeviceId);
    if (registration.hasIdentity && !isValidIdentity(registration.identity))
        return refuse(Decision::InvalidRequest, kInvalidIdentity);
    // NotFound means the caller is not a member, which only a platform admin may get past; other
    // store errors end the registration.
    const CoordResult<std::string> role = store_.memberRole(workspaceId, caller.id);
    if (role.code == CoordCode::NotFound && !caller.platformAdmin)
        return refuse(Decision::OtherOwner, kNotAMember);
    if (!role.ok() && role.code != CoordCode::NotFound)
        return Result::from(role);

    const std::int64_t now = clock_.nowMs();
    Reply reply;
    CoordResult<DeviceRecord> device = store_.findDevice(registration.deviceId);
    if (device.code == CoordCode::NotFound) {
        DeviceRecord fresh;
        fresh.id = registration.deviceId;
        fresh.ownerUserId = caller.id;
        fresh.workspaceId = workspaceId;
        // A new device belongs to the caller and starts without a hotspot. If creation fails, the
        // shared check after this chain returns the error and the decision set below is dropped.
        device = store_.createDevice(fresh, now);
        reply.decision = Decision::Created;
    } else if (device.ok()) {
        // Being a platform admin does not help here: re-registration is for the owner alone,
        // unlike reading in fetch().
        if (device.value.ownerUserId != caller.id)
            return refuse(Decision::OtherOwner, kOtherOwner);
        reply.decision = Decision::Updated;
        if (device.value.workspaceId != workspaceId) {
            if (!registration.allowWorkspaceTransfer)
                return refuse(Decision::OtherWorkspace, kOtherWorkspace);
            // Stays empty when the requested hotspot is unknown or lies outside the target
            // workspace. The move or transfer then goes on without a hotspot instead of being
            // refused.
            std::string toHotspot;
            if (!registration.hotspotId.empty()) {
                const CoordResult<HotspotRecord> hotspot = store_.findHotspot(registration.hotspotId);
                if (hotspot.ok() && hotspot.value.workspaceId == workspaceId)
                    toHotspot = hotspot.value.id;
            }
            bool proven = false;
            if (!registration.currentVpnDeviceToken.empty()) {
                // A valid token issued for this same device proves that the request comes from its
                // current holder; one for another device does not count. A failed check, store
                // errors included, leads to a pending transfer, not to an error.
                const CoordResult<DeviceTokenRecord> token = store_.authenticateDeviceToken(
                    CoordTokens::hashToken(registration.currentVpnDeviceToken), now);
                proven = token.ok() && token.value.deviceId == registration.deviceId;
            }
            if (proven) {
                device = store_.moveDevice(registration.deviceId, workspaceId, toHotspot,
                    registration.desiredVpnEnabled, now, quarantineUntil_(now));
                reply.decision = Decision::Moved;
            } else {
                // Without proof the device stays where it is and only the request is recorded. The
                // reply shows the device as it stands, and the early return means that no token is
                // issued and neither the new identity nor the machine details are saved.
                TransferRecord transfer;
                transfer.id = CoordTokens::newId("tr-");
                transfer.deviceId = registration.deviceId;
                transfer.fromWorkspaceId = device.value.workspaceId;
                transfer.toWorkspaceId = workspaceId;
                transfer.toHotspotId = toHotspot;
                transfer.requestedByUserId = caller.id;
                transfer.createdAtMs = now;
                const CoordResult<TransferRecord> created = store_.createTransfer(transfer);
                if (!created.ok())
                    return Result::from(created);
                reply.decision = Decision::TransferPending;
                reply.transferPending = true;
                reply.device = device.value;
                reply.wsUrl = wsUrlOf(reply.device.hotspotId);
                return Result::success(std::move(reply));
            }
        }
    }
    // Catches a failed lookup, creation or move alike; after this `device` holds a record.
    if (!device.ok())
        return Result::from(device);

    // A re-assertion only fills an empty assignment.
    if (!registration.hotspotId.empty() && registration.desiredVpnEnabled && device.value.hotspotId.empty()) {
        // A hotspot that is missing or in another workspace is passed over silently, and the
        // device stays unassigned.
        const CoordResult<HotspotRecord> hotspot = store_.findHotspot(registration.hotspotId);
        if (hotspot.ok() && hotspot.value.workspaceId == device.value.workspaceId) {
            CoordResult<DeviceRecord> filled = store_.assignDevice(device.value.id, hotspot.value.id, true,
                "reassert", true, now, quarantineUntil_(now));
            // Invalid means the store turned the assignment down; the registration still completes
            // with the device as it was. Other codes are real errors and end it.
            if (!filled.ok() && filled.code != CoordCode::Invalid)
                return Result::from(filled);
            if (filled.ok())
                device = filled;
        }
    }

    // These three are replaced on each registration, so a field left out of the body overwrites
    // the earlier value with empty text.
    DeviceRecord updated = device.value;
    updated.machineName = registration.machineName;
    updated.agentVersion = registration.agentVersion;
    updated.platform = registration.platform;
    // Without an identity block the stored identity is compared with itself, so the keys count as
    // unchanged and an existing verification stands. Automatic verification can still take effect
    // here, for instance once a hotspot has been assigned.
    device = applyIdentity(updated, registration.hasIdentity ? registration.identity : device.value.identity);
    if (!device.ok())
        return Result::from(device);
    reply.device = device.value;
    return finish_(std::move(reply), true);
}

CoordResult<DeviceRegistry::Reply> DeviceRegistry::finish_(Reply reply, bool mayIssueToken)
{
    const std::int64_t now = clock_.nowMs();
    // A revoked device gets no token: the hub refuses it anyway, and each
    // new one would send its agent round again at once.
    if (mayIssueToken && reply.device.desiredVpn && !reply.device.hotspotId.empty() && reply.device.revokedAt.empty()) {
        const std::string token = CoordTokens::newToken();
        if (token.empty())
            return CoordResult<Reply>::failure(CoordCode::Failed, "No random bytes for a device token");
        // The store receives the hash and the masked form. The token itself goes out in this one
        // reply and cannot be read back later.
        DeviceTokenRecord record;
        record.tokenHash = CoordTokens::hashToken(token);
        record.deviceId = reply.device.id;
        record.hotspotId = reply.device.hotspotId;
        record.masked = CoordTokens::maskToken(token);
        record.issuedAtText = CoordTokens::rfc3339(now);
        record.issuedAtMs = now;
        record.expiresAtMs = now + settings_.deviceTokenLifetimeMs;
        const CoordResult<> issued = store_.issueDeviceToken(record, settings_.tokenGraceMs);
        if (!issued.ok())
            return CoordResult<Reply>::from(issued);
        // Set only after the store has accepted the record, so a reply does not carry a token that
        // was never stored.
        reply.deviceToken = token;
        reply.deviceTokenMasked = record.masked;
        // The record was read before the token was issued, so its copy of the time is brought up
        // to date for the reply.
        reply.device.tokenIssuedAt = record.issuedAtText;
    }
    reply.wsUrl = wsUrlOf(reply.device.hotspotId);
    return CoordResult<Reply>::success(std::move(reply));
}

CoordResult<DeviceRegistry::Reply> DeviceRegistry::fetch(const UserRecord& caller, const std::string& deviceId)
{
    const CoordResult<DeviceRecord> device = store_.findDevice(deviceId);
    Reply reply;
    if (device.code == CoordCode::NotFound) {
        reply.decision = Decision::NotFound;
        reply.message = kDeviceNotFound;
        return CoordResult<Reply>::success(std::move(reply));
    }
    if (!device.ok())
        return CoordResult<Reply>::from(device);
    // The owner and platform admins skip the membership lookup; for others a role of any kind is
    // enough. A lookup that fails for another reason refuses too.
    if (device.value.ownerUserId != caller.id && !caller.platformAdmin &&
        !store_.memberRole(device.value.workspaceId, caller.id).ok()) {
        reply.decision = Decision::OtherOwner;
        reply.message = kOtherOwner;
        return CoordResult<Reply>::success(std::move(reply));
    }
    reply.device = device.value;
    // Comes before finish_() so that the reply already carries the new tokenIssuedAt, the text on
    // which the agent registers again.
    const CoordResult<> rotated = rotateIfDue_(reply.device);
    if (!rotated.ok())
        return CoordResult<Reply>::from(rotated);
    return finish_(std::move(reply), false);
}

CoordResult<> DeviceRegistry::rotateIfDue_(DeviceRecord& device)
{
    // The same conditions as in finish_(): where a registration would yield no token, asking for
    // one would be pointless.
    if (!device.desiredVpn || device.hotspotId.empty() || !device.revokedAt.empty())
        return CoordResult<>::success({});
    const std::int64_t now = clock_.nowMs();
    const CoordResult<DeviceTokenRecord> token = store_.currentDeviceToken(device.id);
    if (!token.ok() && token.code != CoordCode::NotFound)
        return CoordResult<>::from(token);
    // A device without a token is due at once, and the short circuit keeps the missing record from
    // being read. With an expiry of 1000000 and a lead of 100000, rotation is due from 900000 on.
    const bool due = !token.ok() || now >= token.value.expiresAtMs - settings_.rotationLeadMs;
    // One request until a token is issued: the agent re-registers on the
    // new text and gets a fresh token then.
    if (!due || device.rotationPending)
        return CoordResult<>::success({});
    const std::string text = CoordTokens::rfc3339(now);
    const CoordResult<> requested = store_.requestTokenRotation(device.id, text);
    // The caller's copy changes only once the store has taken the request, so the two stay in
    // step. On failure fetch() returns the error.
    if (requested.ok()) {
        device.tokenIssuedAt = text;
        device.rotationPending = true;
    }
    return requested;
}

CoordResult<DeviceRegistry::Reply> DeviceRegistry::deviceAction(const UserRecord& caller,
    const std::string& workspaceId, const std::string& deviceId, const std::string& action,
    const std::string& requestedHotspotId)
{
    using Result = CoordResult<Reply>;
    Reply reply;
    // Moves the shared `reply` out, so its result has to be returned at once and `reply` not used
    // afterwards.
    auto decide = [&](Decision decision, const char* message) {
        reply.decision = decision;
        reply.message = message;
        return Result::success(std::move(reply));
    };
    const bool start = action == "vpn-start";
    if (!start && action != "vpn-stop")
        return decide(Decision::InvalidRequest, kUnsupportedAction);
    // Only a start must name its hotspot; a stop falls back to the one the device is on.
    if (start && requestedHotspotId.empty())
        return decide(Decision::InvalidRequest, kHotspotRequired);
    if (!isValidDeviceId(deviceId))
        return decide(Decision::InvalidRequest, kInvalidDeviceId);
    const CoordResult<DeviceRecord> device = store_.findDevice(deviceId);
    if (device.code == CoordCode::NotFound)
        return decide(Decision::NotFound, kDeviceNotFound);
    if (!device.ok())
        return Result::from(device);
    bool manages = device.value.ownerUserId == caller.id || caller.platformAdmin;
    if (!manages) {
        // Outside its workspace, another's device answers as an unknown id
        // does: ids of other workspaces' devices cannot be probed.
        const CoordResult<std::string> role = store_.memberRole(device.value.workspaceId, caller.id);
        if (role.code == CoordCode::NotFound)
            return decide(Decision::NotFound, kDeviceNotFound);
        if (!role.ok())
            return Result::from(role);
        // A plain member gets past this point with `manages` false and is refused further down,
        // after the workspace and hotspot checks. Membership is looked up in the device's own
        // workspace, not in the one named by the request.
        manages = role.value == "owner" || role.value == "admin";
    }
    if (device.value.workspaceId != workspaceId)
        return decide(Decision::OtherWorkspace, kOtherWorkspace);
    std::string hotspotId = requestedHotspotId;
    if (hotspotId.empty()) {
        // A stop for a device without a hotspot has nothing to do: it succeeds with the record
        // unchanged and writes nothing.
        if (device.value.hotspotId.empty()) {
            reply.device = device.value;
            return Result::success(std::move(reply));
        }
        hotspotId = device.value.hotspotId;
    }
    const CoordResult<HotspotRecord> hotspot = store_.findHotspot(hotspotId);
    if (!hotspot.ok() && hotspot.code != CoordCode::NotFound)
        return Result::from(hotspot);
    // An unknown hotspot and one in another workspace get the same answer, so the reply does not
    // reveal which ids exist elsewhere.
    if (!hotspot.ok() || hotspot.value.workspaceId != workspaceId)
        return decide(Decision::InvalidRequest, kHotspotNotInWorkspace);
    if (!manages)
        return decide(Decision::OtherOwner, kOtherOwner);
    const std::int64_t now = clock_.nowMs();
    // Starts out as the unchanged record. Stopping a hotspot the device is not on therefore
    // succeeds and leaves its real assignment alone.
    CoordResult<DeviceRecord> changed = device;
    if (start) {
        changed = store_.assignDevice(deviceId, hotspotId, true, "action", false, now, quarantineUntil_(now));
    } else if (device.value.hotspotId == hotspotId) {
        changed = store_.assignDevice(deviceId, hotspotId, false, "action", false, now, quarantineUntil_(now));
    }
    if (!changed.ok()) {
        // Invalid is the store refusing the assignment by its rules, so its message goes out as a
        // decision; other codes stay failures.
        if (changed.code != CoordCode::Invalid)
            return Result::from(changed);
        reply.decision = Decision::InvalidRequest;
        reply.message = changed.message;
        return Result::success(std::move(reply));
    }
    reply.device = changed.value;
    // An action hands out no token. A device started without one is found due by the next fetch(),
    // and its agent then gets a token by registering again.
    return finish_(std::move(reply), false);
}

CoordResult<DeviceRecord> DeviceRegistry::adminAssign(const std::string& deviceId, const std::string& hotspotId,
    bool enabled)
{
    // One clock reading serves both the change and the end of the quarantine, so the two are
    // measured from the same moment.
    const std::int64_t now = clock_.nowMs();
    return store_.assignDevice(deviceId, hotspotId, enabled, "admin", false, now, quarantineUntil_(now));
}

CoordResult<DeviceRecord> DeviceRegistry::adminUnassign(const std::string& deviceId)
{
    const std::int64_t now = clock_.nowMs();
    return store_.unassignDevice(deviceId, now, quarantineUntil_(now));
}

CoordResult<DeviceRecord> DeviceRegistry::verify(const std::string& deviceId)
{
    const std::int64_t now = clock_.nowMs();
    // The time text doubles as the flag: applyIdentity() takes an empty verifiedAt as unverified.
    return store_.setDeviceVerified(deviceId, CoordTokens::rfc3339(now), now);
}

CoordResult<DeviceRecord> DeviceRegistry::revoke(const std::string& deviceId)
{
    const std::int64_t now = clock_.nowMs();
    // The mark comes before the tokens are revoked, so a registration that reads the device in
    // between finds revokedAt set and gets no new token. In the other order it could be given one
    // after the old ones were gone.
    CoordResult<DeviceRecord> revoked = store_.setDeviceRevoked(deviceId, CoordTokens::rfc3339(now), now);
    if (!revoked.ok())
        return revoked;
    // If this step fails the device stays marked as revoked and the caller gets the error; calling
    // again repeats both steps.
    const CoordResult<> tokens = store_.revokeDeviceTokens(deviceId, now);
    if (!tokens.ok())
        return CoordResult<DeviceRecord>::from(tokens);
    return revoked;
}

CoordResult<> DeviceRegistry::rotateToken(const std::string& deviceId)
{
    // Asks without looking at expiry, assignment or a request already pending, unlike
    // rotateIfDue_().
    return store_.requestTokenRotation(deviceId, CoordTokens::rfc3339(clock_.nowMs()));
}

CoordResult<> DeviceRegistry::revokeTokens(const std::string& deviceId)
{
    // The device itself is not marked as revoked, so if it is assigned and enabled its next
    // registration can still be given a fresh token.
    return store_.revokeDeviceTokens(deviceId, clock_.nowMs());
}

CoordResult<DeviceRecord> DeviceRegistry::setGateway(const std::string& deviceId, bool enabled,
    const std::string& routesJson)
{
    using Result = CoordResult<DeviceRecord>;
    RyString error;
    // Empty text stands for an empty list, which is how the routes are cleared.
    const RyJsonDocument document = RyJsonDocument::fromJson(RyString(routesJson.empty() ? "[]" : routesJson), error, RyString());
    if (!error.isEmpty() || !document.isArray())
        return Result::failure(CoordCode::Invalid, "Site routes must be a JSON array");
    const CoordResult<DeviceRecord> device = store_.findDevice(deviceId);
    if (!device.ok())
        return device;
    Ipv4Subnet vpn;
    // Stays false for a device without a hotspot, and the overlap test below is then skipped.
    bool haveVpn = false;
    std::vector<std::pair<std::string, std::string>> others;  // (cidr, device id) of other gateways
    if (!device.value.hotspotId.empty()) {
        const CoordResult<HotspotRecord> hotspot = store_.findHotspot(device.value.hotspotId);
        if (hotspot.ok() && AddressAllocator::parseAddress(hotspot.value.subnet, vpn.network)) {
            vpn.prefix = hotspot.value.prefix;
            haveVpn = true;
        }
        const CoordResult<std::vector<DeviceRecord>> members = store_.listMembers(device.value.hotspotId);
        if (!members.ok())
            return Result::from(members);
        for (const DeviceRecord& member : members.value) {
            // The device's own routes are left out so that it can save the same list again, and a
            // disabled gateway does not hold on to its routes.
            if (member.id == deviceId || !member.gatewayEnabled)
                continue;
            const RyJsonDocument theirs = RyJsonDocument::fromJson(RyString(member.siteRoutesJson));
            const RyJsonArray list = theirs.array();
            // These texts were written in the canonical form built below, so they can be compared
            // as plain strings.
            for (std::size_t i = 0; i < list.size(); ++i)
                others.emplace_back(list.at(i).toObject().at("cidr").toString().toStdString(), member.id);
        }
    }
    const RyJsonArray input = document.array();
    RyJsonArray stored;
    // Nothing is written until the whole list has passed; one bad route refuses the request and
    // the stored routes stay as they were.
    for (std::size_t i = 0; i < input.size(); ++i) {
        const RyJsonValue& value = input.at(i);
        RyJsonObject object;
        // A bare string is short for an object with only "cidr", so both forms go through the same
        // parser.
        if (value.isString())
            object.insert("cidr", value);
        else if (value.isObject())
            object = value.toObject();
        else
            return Result::failure(CoordCode::Invalid, "Invalid site route: " + value.toString().toStdString());
        SiteRoute route = SiteRoute::fromJson(object);
        if (!route.isValid())
            return Result::failure(CoordCode::Invalid,
                "Invalid site route: " + object.at("cidr").toString().toStdString());
        // Rebuilt from the parsed values, not copied from the input, so that different spellings
        // of one route compare equal.
        const std::string cidr = AddressAllocator::formatAddress(route.network) + "/" +
            std::to_string(route.prefixLength);
        const Ipv4Subnet routed{route.network, route.prefixLength};
        if (haveVpn && routed.overlaps(vpn))
            return Result::failure(CoordCode::Invalid, "Site route " + cidr + " overlaps the VPN subnet " + vpn.text());
        for (const auto& [otherCidr, otherDevice] : others) {
            // Only an identical CIDR counts as taken: another gateway's /24 does not block a /25
            // inside it.
            if (otherCidr == cidr)
                return Result::failure(CoordCode::Invalid,
                    "Site route " + cidr + " is already routed by device " + otherDevice);
        }
        // Copying known fields into a new object drops unknown keys from the input. A route
        // without an id takes its CIDR as one, and an empty interface name is left out altogether.
        RyJsonObject canonical;
        canonical.insert("id", RyJsonValue(route.id.isEmpty() ? RyString(cidr) : route.id));
        canonical.insert("cidr", RyJsonValue(RyString(cidr)));
        canonical.insert("mode", RyJsonValue(route.mode));
        if (!route.interfaceName.isEmpty())
            canonical.insert("interfaceName", RyJsonValue(route.interfaceName));
        canonical.insert("natEnabled", RyJsonValue(route.natEnabled));
        canonical.insert("firewallManaged", RyJsonValue(route.firewallManaged));
        stored.append(RyJsonValue(std::move(canonical)));
    }
    const std::string text = RyJsonDocument(RyJsonValue(std::move(stored))).toJson().toStdString();
    // The routes are saved together with the switch and are validated even when `enabled` is
    // false.
    return store_.setDeviceGateway(deviceId, enabled, text, clock_.nowMs());
}

CoordResult<> DeviceRegistry::saveGatewayReport(const std::string& deviceId, const std::string& reportJson)
{
    // Checked before parsing, so an oversized text costs no parser work; exactly 262144 bytes
    // still pass.
    if (reportJson.size() > kMaxReportBytes)
        return CoordResult<>::failure(CoordCode::Invalid, "Gateway report is larger than 256 KiB");
    RyString error;
    // Parsed only to make sure it is an object. The store gets the text as it was sent, with
    // unknown fields and formatting intact.
    const RyJsonDocument document = RyJsonDocument::fromJson(RyString(reportJson), error, RyString());
    if (!error.isEmpty() || !document.isObject())
        return CoordResult<>::failure(CoordCode::Invalid, "Gateway report must be a JSON object");
    return store_.saveGatewayReport(GatewayReportRecord{deviceId, reportJson, clock_.nowMs()});
}
