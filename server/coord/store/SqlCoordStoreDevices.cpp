// The operations on hotspots, devices, leases, device tokens, transfers and
// gateway reports.
#include "server/coord/store/SqlCoordStore.h"

#include "server/coord/store/AddressAllocator.h"

// The order here is a contract: readHotspot picks the values by position, and createHotspot binds
// ?1 to ?10 in the same order. A column added or moved must change in all three places at once.
#define RY_HOTSPOT_COLUMNS "id, workspace_id, name, subnet, prefix, gateway, mtu, auto_verify, instance, created_at"

// The device columns, then the active address in the assigned hotspot; the
// reported issue time is a pending rotation's text, else the token's.
#define RY_DEVICE_SELECT \
    "SELECT d.id, d.owner_user_id, d.workspace_id, d.machine_name, d.agent_version, d.platform, d.e2ee_capable," \
    " d.e2ee_identity_pub_key, d.e2ee_static_enc_pub_key, d.e2ee_fingerprint, d.e2ee_key_version," \
    " d.e2ee_data_transport_preference, d.e2ee_supported_transports, d.verified_at, d.revoked_at, d.hotspot_id," \
    " d.desired_vpn, d.assignment_source, d.gateway_enabled, d.site_routes, d.control_online, d.last_seen_at," \
    " CASE WHEN d.rotation_issued_at <> '' THEN d.rotation_issued_at ELSE d.token_issued_at END, d.created_at," \
    " coalesce(l.ip, ''), d.rotation_issued_at <> '' FROM devices d LEFT JOIN leases l ON l.hotspot_id = d.hotspot_id" \
    " AND l.device_id = d.id AND l.state = 'active'"

// readToken reads these by position. The insert in issueDeviceToken names the same list and writes
// literal zeros for the last three, so a new column needs a look at both.
#define RY_TOKEN_COLUMNS \
    "token_hash, device_id, hotspot_id, masked, issued_at_text, issued_at, expires_at, grace_until, used_at, revoked"

// Shared by readTransfer, which reads by position, and by the insert in createTransfer, where
// state is the literal 'pending' and decided_at is 0.
#define RY_TRANSFER_COLUMNS \
    "id, device_id, from_workspace_id, to_workspace_id, to_hotspot_id, requested_by_user_id, state, created_at," \
    " decided_at"

namespace {

// Needs a statement that stands on a row, so callers come here after next() answered true, with
// RY_HOTSPOT_COLUMNS as the selected list.
HotspotRecord readHotspot(const SqlStatement& s)
{
    HotspotRecord hotspot;
    hotspot.id = s.text(0);
    hotspot.workspaceId = s.text(1);
    hotspot.name = s.text(2);
    hotspot.subnet = s.text(3);
    hotspot.prefix = static_cast<std::int32_t>(s.int64(4));
    hotspot.gateway = s.text(5);
    hotspot.mtu = static_cast<std::int32_t>(s.int64(6));
    hotspot.autoVerify = s.boolean(7);
    hotspot.instance = s.text(8);
    hotspot.createdAtMs = s.int64(9);
    return hotspot;
}

// Reads the 26 columns of RY_DEVICE_SELECT by position, 0 to 25. The list and these indexes have
// to move together: a column put in the middle would shift each later field without a compile
// error.
DeviceRecord readDevice(const SqlStatement& s)
{
    DeviceRecord d;
    d.id = s.text(0);
    d.ownerUserId = s.text(1);
    d.workspaceId = s.text(2);
    d.machineName = s.text(3);
    d.agentVersion = s.text(4);
    d.platform = s.text(5);
    d.identity.capable = s.boolean(6);
    d.identity.identityPublicKey = s.text(7);
    d.identity.staticEncryptionPublicKey = s.text(8);
    d.identity.fingerprint = s.text(9);
    d.identity.keyVersion = static_cast<std::int32_t>(s.int64(10));
    d.identity.dataTransportPreference = s.text(11);
    d.identity.supportedTransports = s.text(12);
    d.verifiedAt = s.text(13);
    d.revokedAt = s.text(14);
    d.hotspotId = s.text(15);
    d.desiredVpn = s.boolean(16);
    d.assignmentSource = s.text(17);
    d.gatewayEnabled = s.boolean(18);
    d.siteRoutesJson = s.text(19);
    d.controlOnline = s.boolean(20);
    d.lastSeenAtMs = s.int64(21);
    // Column 22 is the CASE: with token text "A" and a pending rotation text "B" this gives "B".
    // Once issueDeviceToken clears the rotation text, it gives the token's own text again.
    d.tokenIssuedAt = s.text(22);
    d.createdAtMs = s.int64(23);
    // Column 25 is a comparison made in the query, not a stored flag: a rotation is pending
    // exactly while rotation_issued_at holds text.
    d.rotationPending = s.boolean(25);
    // Empty when the device has no active lease in its assigned hotspot. The join asks for state
    // 'active', so an address in quarantine does not show here.
    d.leaseIp = s.text(24);
    return d;
}

// A graceUntilMs of 0 means that no early end was set, and a usedAtMs of 0 that no first use was
// recorded. authenticateDeviceToken relies on both meanings.
DeviceTokenRecord readToken(const SqlStatement& s)
{
    DeviceTokenRecord t;
    t.tokenHash = s.text(0);
    t.deviceId = s.text(1);
    t.hotspotId = s.text(2);
    t.masked = s.text(3);
    t.issuedAtText = s.text(4);
    t.issuedAtMs = s.int64(5);
    t.expiresAtMs = s.int64(6);
    t.graceUntilMs = s.int64(7);
    t.usedAtMs = s.int64(8);
    t.revoked = s.boolean(9);
    return t;
}

// decidedAtMs is 0 while the transfer is pending; superseding or approving it writes the time.
TransferRecord readTransfer(const SqlStatement& s)
{
    TransferRecord t;
    t.id = s.text(0);
    t.deviceId = s.text(1);
    t.fromWorkspaceId = s.text(2);
    t.toWorkspaceId = s.text(3);
    t.toHotspotId = s.text(4);
    t.requestedByUserId = s.text(5);
    t.state = s.text(6);
    t.createdAtMs = s.int64(7);
    t.decidedAtMs = s.int64(8);
    return t;
}

}  // namespace

// ---- hotspots ----

CoordResult<HotspotRecord> SqlCoordStore::createHotspot(const HotspotRecord& hotspot, const std::string& addressPool)
{
    // The workspace check, the choice of a subnet and the insert share one write transaction, so a
    // failure in a later step leaves no hotspot behind.
    return write_<HotspotRecord>([&](SqlTransaction& tx) {
        using Result = CoordResult<HotspotRecord>;
        SqlStatement* workspace = tx.prepare("SELECT 1 FROM workspaces WHERE id = ?1");
        if (workspace != nullptr)
            workspace->bind(1, hotspot.workspaceId);
        if (!tx.next(workspace))
            return Result::failure(CoordCode::NotFound, "Workspace not found");
        // Copied inside the body, because the engine may run the body again after a conflict: a
        // rerun then starts from the caller's record and chooses a subnet anew.
        HotspotRecord stored = hotspot;
        // An empty subnet asks for one from the pool. A subnet the caller filled in is stored with
        // the caller's prefix, and the pool text is not looked at.
        if (stored.subnet.empty()) {
            Ipv4Subnet pool;
            std::string error;
            if (!AddressAllocator::parseSubnet(addressPool, 8, 24, pool, &error))
                return Result::failure(CoordCode::Invalid, error);
            std::vector<Ipv4Subnet> taken;
            // Reads the hotspots of all workspaces, not just this one, so the chosen subnet is
            // compared with the subnets of other workspaces too.
            SqlStatement* all = tx.prepare("SELECT subnet, prefix FROM hotspots");
            while (tx.next(all)) {
                Ipv4Subnet subnet;
                if (AddressAllocator::parseAddress(all->text(0), subnet.network)) {
                    subnet.prefix = static_cast<int>(all->int64(1));
                    taken.push_back(subnet);
                }
            }
            // next() answers false both at the last row and on an error. Without this check a list
            // cut short would look complete, and a subnet already in use could be handed out.
            if (tx.failed())
                return tx.failure<HotspotRecord>();
            // No free subnet is reported as Invalid with the allocator's text, so the caller can
            // tell it from a database failure.
            const std::optional<Ipv4Subnet> next = AddressAllocator::nextFreeSubnet(pool, taken);
            if (!next)
                return Result::failure(CoordCode::Invalid, AddressAllocator::kNoFreeSubnet);
            stored.subnet = AddressAllocator::formatAddress(next->network);
            stored.prefix = next->prefix;
        }
        SqlStatement* insert = tx.prepare("INSERT INTO hotspots (" RY_HOTSPOT_COLUMNS
                                             ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
        if (insert != nullptr) {
            insert->bind(1, stored.id).bind(2, stored.workspaceId).bind(3, stored.name).bind(4, stored.subnet);
            insert->bind(5, stored.prefix).bind(6, stored.gateway).bind(7, stored.mtu).bind(8, stored.autoVerify);
            insert->bind(9, stored.instance).bind(10, stored.createdAtMs);
        }
        // The result is not looked at here. The engine commits when both the body and the
        // transaction answer Ok, so a failed insert replaces the success below with the engine's
        // failure in write_.
        tx.run(insert);
        return Result::success(stored);
    });
}

CoordResult<HotspotRecord> SqlCoordStore::findHotspot(const std::string& hotspotId)
{
    return read_<HotspotRecord>([&](SqlTransaction& tx) {
        SqlStatement* s = tx.prepare("SELECT " RY_HOTSPOT_COLUMNS " FROM hotspots WHERE id = ?1");
        if (s != nullptr)
            s->bind(1, hotspotId);
        if (tx.next(s))
            return CoordResult<HotspotRecord>::success(readHotspot(*s));
        return CoordResult<HotspotRecord>::failure(CoordCode::NotFound, "Hotspot not found");
    });
}

// The id breaks ties between hotspots created in the same millisecond, which keeps the order
// stable from call to call. No match is a success with an empty list.
CoordResult<std::vector<HotspotRecord>> SqlCoordStore::listHotspots(const std::string& workspaceId)
{
    return read_<std::vector<HotspotRecord>>([&](SqlTransaction& tx) {
        std::vector<HotspotRecord> all;
        SqlStatement* s = tx.prepare("SELECT " RY_HOTSPOT_COLUMNS
                                        " FROM hotspots WHERE workspace_id = ?1 ORDER BY created_at, id");
        if (s != nullptr)
            s->bind(1, workspaceId);
        while (tx.next(s))
            all.push_back(readHotspot(*s));
        return CoordResult<std::vector<HotspotRecord>>::success(std::move(all));
    });
}

// Changes which instance a hotspot names and tells the change feed in the same transaction, so a
// reader of the feed cannot see the change row without the new value.
CoordResult<HotspotRecord> SqlCoordStore::setHotspotInstance(const std::string& hotspotId, const std::string& instance,
    std::int64_t nowMs)
{
    return write_<HotspotRecord>([&](SqlTransaction& tx) {
        using Result = CoordResult<HotspotRecord>;
        SqlStatement* s = tx.prepare("SELECT " RY_HOTSPOT_COLUMNS " FROM hotspots WHERE id = ?1");
        if (s != nullptr)
            s->bind(1, hotspotId);
        // An engine error and a missing row both end next() with false. Asking failed() first
        // keeps an error from being reported as an unknown hotspot.
        if (!tx.next(s))
            return tx.failed() ? tx.failure<HotspotRecord>() : Result::failure(CoordCode::NotFound, "Hotspot not found");
        HotspotRecord hotspot = readHotspot(*s);
        // Setting the name it already has writes nothing and adds no change row, so repeated calls
        // do not fill the feed.
        if (hotspot.instance == instance)
            return Result::success(hotspot);
        SqlStatement* update = tx.prepare("UPDATE hotspots SET instance = ?2 WHERE id = ?1");
        if (update != nullptr)
            update->bind(1, hotspotId).bind(2, instance);
        tx.run(update);
        // The device id is empty because the change concerns the hotspot as a whole and not one
        // member.
        appendChange_(tx, hotspotId, "", "instance", nowMs);
        hotspot.instance = instance;
        return Result::success(hotspot);
    });
}

// ---- devices ----

CoordResult<DeviceRecord> SqlCoordStore::readDevice_(SqlTransaction& tx, const std::string& deviceId)
{
    // Runs on the caller's transaction and therefore sees that transaction's own earlier writes.
    // The write operations end with it to answer the row as it is now stored, including the joined
    // lease address.
    SqlStatement* s = tx.prepare(RY_DEVICE_SELECT " WHERE d.id = ?1");
    if (s != nullptr)
        s->bind(1, deviceId);
    if (tx.next(s))
        return CoordResult<DeviceRecord>::success(readDevice(*s));
    // Callers pass this result straight on, so an engine error must stay distinct from a device
    // that does not exist.
    if (tx.failed())
        return tx.failure<DeviceRecord>();
    return CoordResult<DeviceRecord>::failure(CoordCode::NotFound, "Device not found");
}

// Creates the device without a hotspot: assignment fields in the passed record are ignored, and
// assignDevice or moveDevice sets them later. With no hotspot to tell, no change row is added.
CoordResult<DeviceRecord> SqlCoordStore::createDevice(const DeviceRecord& device, std::int64_t nowMs)
{
    return write_<DeviceRecord>([&](SqlTransaction& tx) {
        // Asked before the insert so that a repeated id is answered as Conflict instead of as a
        // failed statement.
        SqlStatement* taken = tx.prepare("SELECT 1 FROM devices WHERE id = ?1");
        if (taken != nullptr)
            taken->bind(1, device.id);
        if (tx.next(taken))
            return CoordResult<DeviceRecord>::failure(CoordCode::Conflict, "Device already exists");
        // The literals give the starting state: no hotspot, VPN not wanted, no gateway, an empty
        // route list, offline and no token times. ?16 is used three times, for last_seen_at,
        // created_at and updated_at, so a new device starts with all three equal.
        SqlStatement* s = tx.prepare(
            "INSERT INTO devices (id, owner_user_id, workspace_id, machine_name, agent_version, platform, e2ee_capable,"
            " e2ee_identity_pub_key, e2ee_static_enc_pub_key, e2ee_fingerprint, e2ee_key_version,"
            " e2ee_data_transport_preference, e2ee_supported_transports, verified_at, revoked_at, hotspot_id,"
            " desired_vpn, assignment_source, gateway_enabled, site_routes, control_online, last_seen_at,"
            " token_issued_at, rotation_issued_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8,"
            " ?9, ?10, ?11, ?12, ?13, ?14, ?15, '', 0, '', 0, '[]', 0, ?16, '', '', ?16, ?16)");
        if (s != nullptr) {
            const DeviceIdentity& id = device.identity;
            s->bind(1, device.id).bind(2, device.ownerUserId).bind(3, device.workspaceId).bind(4, device.machineName);
            s->bind(5, device.agentVersion).bind(6, device.platform).bind(7, id.capable).bind(8, id.identityPublicKey);
            s->bind(9, id.staticEncryptionPublicKey).bind(10, id.fingerprint).bind(11, id.keyVersion);
            s->bind(12, id.dataTransportPreference).bind(13, id.supportedTransports).bind(14, device.verifiedAt);
            s->bind(15, device.revokedAt).bind(16, nowMs);
        }
        tx.run(s);
        return readDevice_(tx, device.id);
    });
}

CoordResult<DeviceRecord> SqlCoordStore::findDevice(const std::string& deviceId)
{
    return read_<DeviceRecord>([&](SqlTransaction& tx) { return readDevice_(tx, deviceId); });
}

// An empty workspace id makes the first half of the WHERE true for each row and so lists the
// devices of all workspaces. Callers that mean one workspace must not pass an empty id.
CoordResult<std::vector<DeviceRecord>> SqlCoordStore::listDevices(const std::string& workspaceId)
{
    return read_<std::vector<DeviceRecord>>([&](SqlTransaction& tx) {
        std::vector<DeviceRecord> all;
        SqlStatement* s = tx.prepare(RY_DEVICE_SELECT " WHERE ?1 = '' OR d.workspace_id = ?1 ORDER BY d.id");
        if (s != nullptr)
            s->bind(1, workspaceId);
        while (tx.next(s))
            all.push_back(readDevice(*s));
        return CoordResult<std::vector<DeviceRecord>>::success(std::move(all));
    });
}

// Goes by the device's assignment and not by its leases. Revoked devices and devices that do not
// want the VPN are included, so callers filter on those fields themselves.
CoordResult<std::vector<DeviceRecord>> SqlCoordStore::listMembers(const std::string& hotspotId)
{
    return read_<std::vector<DeviceRecord>>([&](SqlTransaction& tx) {
        std::vector<DeviceRecord> all;
        SqlStatement* s = tx.prepare(RY_DEVICE_SELECT " WHERE d.hotspot_id = ?1 ORDER BY d.id");
        if (s != nullptr)
            s->bind(1, hotspotId);
        while (tx.next(s))
            all.push_back(readDevice(*s));
        return CoordResult<std::vector<DeviceRecord>>::success(std::move(all));
    });
}

// Stores what an agent reports about itself. Owner, workspace, assignment and revocation are left
// alone, but verified_at is overwritten from the record: a caller that wants to keep the
// verification must pass the old stamp back in.
CoordResult<DeviceRecord> SqlCoordStore::updateDeviceRegistration(const DeviceRecord& device, bool identityChanged,
    std::int64_t nowMs)
{
    return write_<DeviceRecord>([&](SqlTransaction& tx) {
        SqlStatement* s = tx.prepare(
            "UPDATE devices SET machine_name = ?2, agent_version = ?3, platform = ?4, e2ee_capable = ?5,"
            " e2ee_identity_pub_key = ?6, e2ee_static_enc_pub_key = ?7, e2ee_fingerprint = ?8, e2ee_key_version = ?9,"
            " e2ee_data_transport_preference = ?10, e2ee_supported_transports = ?11, verified_at = ?12,"
            " last_seen_at = ?13, updated_at = ?13 WHERE id = ?1");
        if (s != nullptr) {
            const DeviceIdentity& id = device.identity;
            s->bind(1, device.id).bind(2, device.machineName).bind(3, device.agentVersion).bind(4, device.platform);
            s->bind(5, id.capable).bind(6, id.identityPublicKey).bind(7, id.staticEncryptionPublicKey);
            s->bind(8, id.fingerprint).bind(9, id.keyVersion).bind(10, id.dataTransportPreference);
            s->bind(11, id.supportedTransports).bind(12, device.verifiedAt).bind(13, nowMs);
        }
        // Zero changed rows means there is no such device. When run() itself fails the test is
        // passed over, so an engine error is not reported as NotFound.
        if (tx.run(s) && tx.changes() == 0)
            return CoordResult<DeviceRecord>::failure(CoordCode::NotFound, "Device not found");
        // Read back for two reasons: it is the answer, and it holds the current hotspot that the
        // change row needs, which the caller's record may not have.
        CoordResult<DeviceRecord> stored = readDevice_(tx, device.id);
        // A plain re-registration, say with a new agent version, adds nothing to the feed. Whether
        // the identity changed is the caller's decision; the old keys are not compared here.
        if (stored.ok() && identityChanged)
            appendChange_(tx, stored.value.hotspotId, device.id, "identity", nowMs);
        return stored;
    });
}

// The update must be a string literal or other text with a lasting address, since kept statements
// are found by the address of their text. Text built for one call would break that lookup.
CoordResult<DeviceRecord> SqlCoordStore::stampDevice_(const std::string& deviceId, const char* update,
    const std::string& stamp, const char* changeKind, std::int64_t nowMs)
{
    return write_<DeviceRecord>([&](SqlTransaction& tx) {
        SqlStatement* s = tx.prepare(update);
        if (s != nullptr)
            s->bind(1, deviceId).bind(2, stamp).bind(3, nowMs);
        if (tx.run(s) && tx.changes() == 0)
            return CoordResult<DeviceRecord>::failure(CoordCode::NotFound, "Device not found");
        CoordResult<DeviceRecord> stored = readDevice_(tx, deviceId);
        // Appended in the same transaction as the stamp, so both stay or neither does. For a
        // device without a hotspot the row carries an empty hotspot id.
        if (stored.ok())
            appendChange_(tx, stored.value.hotspotId, deviceId, changeKind, nowMs);
        return stored;
    });
}

// The passed text replaces the earlier stamp as it is, and a change row is added even when the
// text is the same as before.
CoordResult<DeviceRecord> SqlCoordStore::setDeviceVerified(const std::string& deviceId, const std::string& verifiedAt,
    std::int64_t nowMs)
{
    return stampDevice_(deviceId, "UPDATE devices SET verified_at = ?2, updated_at = ?3 WHERE id = ?1", verifiedAt,
                        "verification", nowMs);
}

// Writes just the stamp and the change row. The assignment, the lease and the tokens stay as they
// are; ending those takes unassignDevice and revokeDeviceTokens.
CoordResult<DeviceRecord> SqlCoordStore::setDeviceRevoked(const std::string& deviceId, const std::string& revokedAt,
    std::int64_t nowMs)
{
    return stampDevice_(deviceId, "UPDATE devices SET revoked_at = ?2, updated_at = ?3 WHERE id = ?1", revokedAt,
                        "revocation", nowMs);
}

// Sets two columns, which stampDevice_ with its single stamp cannot do, but follows the same
// steps: update, read back, then a change row for the hotspot found.
CoordResult<DeviceRecord> SqlCoordStore::setDeviceGateway(const std::string& deviceId, bool enabled,
    const std::string& siteRoutesJson, std::int64_t nowMs)
{
    return write_<DeviceRecord>([&](SqlTransaction& tx) {
        SqlStatement* s =
            tx.prepare("UPDATE devices SET gateway_enabled = ?2, site_routes = ?3, updated_at = ?4 WHERE id = ?1");
        if (s != nullptr)
            s->bind(1, deviceId).bind(2, enabled).bind(3, siteRoutesJson).bind(4, nowMs);
        if (tx.run(s) && tx.changes() == 0)
            return CoordResult<DeviceRecord>::failure(CoordCode::NotFound, "Device not found");
        CoordResult<DeviceRecord> stored = readDevice_(tx, deviceId);
        if (stored.ok())
            appendChange_(tx, stored.value.hotspotId, deviceId, "gateway", nowMs);
        return stored;
    });
}

// Moves last_seen_at on going offline as well as on coming online. It leaves updated_at alone and
// adds no change row, so connects and disconnects stay out of the feed.
CoordResult<> SqlCoordStore::setDeviceOnline(const std::string& deviceId, bool online, std::int64_t nowMs)
{
    return write_<CoordNone>([&](SqlTransaction& tx) {
        SqlStatement* s = tx.prepare("UPDATE devices SET control_online = ?2, last_seen_at = ?3 WHERE id = ?1");
        if (s != nullptr)
            s->bind(1, deviceId).bind(2, online).bind(3, nowMs);
        if (tx.run(s) && tx.changes() == 0)
            return CoordResult<>::failure(CoordCode::NotFound, "Device not found");
        return CoordResult<>::success({});
    });
}

// Keeps one report per device, the last one written. Looking for the device first gives a clear
// NotFound and keeps reports from being stored for unknown ids.
CoordResult<> SqlCoordStore::saveGatewayReport(const GatewayReportRecord& report)
{
    return write_<CoordNone>([&](SqlTransaction& tx) {
        SqlStatement* device = tx.prepare("SELECT 1 FROM devices WHERE id = ?1");
        if (device != nullptr)
            device->bind(1, report.deviceId);
        if (!tx.next(device))
            return CoordResult<>::failure(CoordCode::NotFound, "Device not found");
        // The conflict branch overwrites without comparing times: a report that arrives late
        // replaces a newer one if it is written after it.
        SqlStatement* s = tx.prepare(
            "INSERT INTO gateway_reports (device_id, report, received_at) VALUES (?1, ?2, ?3)"
            " ON CONFLICT (device_id) DO UPDATE SET report = excluded.report, received_at = excluded.received_at");
        if (s != nullptr)
            s->bind(1, report.deviceId).bind(2, report.reportJson).bind(3, report.receivedAtMs);
        tx.run(s);
        return CoordResult<>::success({});
    });
}

// NotFound covers both a device that never reported and an id that does not exist; the devices
// table is not asked.
CoordResult<GatewayReportRecord> SqlCoordStore::findGatewayReport(const std::string& deviceId)
{
    return read_<GatewayReportRecord>([&](SqlTransaction& tx) {
        SqlStatement* s = tx.prepare("SELECT device_id, report, received_at FROM gateway_reports WHERE device_id = ?1");
        if (s != nullptr)
            s->bind(1, deviceId);
        if (tx.next(s))
            return CoordResult<GatewayReportRecord>::success(GatewayReportRecord{s->text(0), s->text(1), s->int64(2)});
        return CoordResult<GatewayReportRecord>::failure(CoordCode::NotFound, "No gateway report");
    });
}

// ---- offline-bundle signers and bundles ----

namespace {

// The keys of one hotspot: ids that are the hotspot id, ":" and digits.
constexpr const char* kSignerKeysOfHotspot =
    "SELECT id, instance, public_key, sealed_private_key, created_at, retired FROM signer_keys"
    " WHERE substr(id, 1, length(?1) + 1) = ?1 || ':'"
    " ORDER BY CAST(substr(id, length(?1) + 2) AS INTEGER)";

}  // namespace

// Lists retired keys along with the current one, ordered by the number after the colon.
CoordResult<std::vector<SignerKeyRecord>> SqlCoordStore::listSignerKeys(const std::string& hotspotId)
{
    return read_<std::vector<SignerKeyRecord>>([&](SqlTransaction& tx) {
        // For hotspot "h1" the query compares the first 3 characters of the id with "h1:", so
        // "h10:1" does not match. The rest, from position 4, is sorted as a number, which puts
        // "h1:2" before "h1:10".
        SqlStatement* s = tx.prepare(kSignerKeysOfHotspot);
        if (s != nullptr)
            s->bind(1, hotspotId);
        std::vector<SignerKeyRecord> keys;
        while (tx.next(s))
            keys.push_back(SignerKeyRecord{s->text(0), s->text(1), s->text(2), s->text(3), s->int64(4), s->int64(5) != 0});
        return CoordResult<std::vector<SignerKeyRecord>>::success(std::move(keys));
    });
}

// Adds a key and makes it the hotspot's one active signer: the earlier keys stay stored but are
// marked retired in the same transaction.
CoordResult<SignerKeyRecord> SqlCoordStore::addSignerKey(const std::string& hotspotId, const SignerKeyRecord& key)
{
    // rfind with position 0 is a starts-with test. For hotspot "h1" the id "h1:3" passes and
    // "h10:3" does not. A key with another prefix would be missed by listSignerKeys and by the
    // retiring step below, which both find keys by that prefix.
    if (key.id.rfind(hotspotId + ":", 0) != 0 || key.publicKey.empty() || key.sealedPrivateKey.empty())
        return CoordResult<SignerKeyRecord>::failure(CoordCode::Invalid, "Invalid signer key");
    return write_<SignerKeyRecord>([&](SqlTransaction& tx) {
        // The conflict has to be found before the retiring step, and the early return then leaves
        // the existing keys as they were.
        SqlStatement* exists = tx.prepare("SELECT 1 FROM signer_keys WHERE id = ?1");
        if (exists != nullptr)
            exists->bind(1, key.id);
        if (tx.next(exists))
            return CoordResult<SignerKeyRecord>::failure(CoordCode::Conflict, "Signer key exists");
        // Comes before the insert because it matches by hotspot prefix alone: run afterwards, it
        // would retire the new key too. Sharing the transaction means no committed state has the
        // old keys retired and the new one absent.
        SqlStatement* retire = tx.prepare(
            "UPDATE signer_keys SET retired = 1 WHERE substr(id, 1, length(?1) + 1) = ?1 || ':'");
        if (retire != nullptr)
            retire->bind(1, hotspotId);
        tx.run(retire);
        SqlStatement* s = tx.prepare(
            "INSERT INTO signer_keys (id, instance, public_key, sealed_private_key, created_at, retired)"
            " VALUES (?1, ?2, ?3, ?4, ?5, 0)");
        if (s != nullptr)
            s->bind(1, key.id).bind(2, key.instance).bind(3, key.publicKey).bind(4, key.sealedPrivateKey)
                .bind(5, key.createdAtMs);
        tx.run(s);
        // The row is written with retired 0 whatever the caller's record says, so the returned
        // copy is corrected to match it.
        SignerKeyRecord stored = key;
        stored.retired = false;
        return CoordResult<SignerKeyRecord>::success(std::move(stored));
    });
}

// Holds one bundle per pair of hotspot and device; saving again replaces the body, the signer and
// both times together, so they belong to the same issue.
CoordResult<> SqlCoordStore::saveBundle(const BundleRecord& bundle)
{
    return write_<CoordNone>([&](SqlTransaction& tx) {
        SqlStatement* s = tx.prepare(
            "INSERT INTO bundles (hotspot_id, device_id, signer_key_id, body, issued_at, expires_at)"
            " VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (hotspot_id, device_id) DO UPDATE SET"
            " signer_key_id = excluded.signer_key_id, body = excluded.body, issued_at = excluded.issued_at,"
            " expires_at = excluded.expires_at");
        if (s != nullptr)
            s->bind(1, bundle.hotspotId).bind(2, bundle.deviceId).bind(3, bundle.signerKeyId).bind(4, bundle.bodyJson)
                .bind(5, bundle.issuedAt).bind(6, bundle.expiresAt);
        tx.run(s);
        return CoordResult<>::success({});
    });
}

// The expiry is returned but not compared with a clock, and the assignment is not checked either.
// The caller has to judge whether the bundle can still be used.
CoordResult<BundleRecord> SqlCoordStore::findBundle(const std::string& hotspotId, const std::string& deviceId)
{
    return read_<BundleRecord>([&](SqlTransaction& tx) {
        SqlStatement* s = tx.prepare(
            "SELECT hotspot_id, device_id, signer_key_id, body, issued_at, expires_at FROM bundles"
            " WHERE hotspot_id = ?1 AND device_id = ?2");
        if (s != nullptr)
            s->bind(1, hotspotId).bind(2, deviceId);
        if (tx.next(s))
            return CoordResult<BundleRecord>::success(
                BundleRecord{s->text(0), s->text(1), s->text(2), s->text(3), s->int64(4), s->int64(5)});
        return CoordResult<BundleRecord>::failure(CoordCode::NotFound, "No bundle");
    });
}

// ---- assignment and leases ----

CoordResult<std::string> SqlCoordStore::ensureLease_(SqlTransaction& tx, const std::string& hotspotId,
    const std::string& deviceId, std::int64_t nowMs)
{
    using Result = CoordResult<std::string>;
    // A quarantine that ended frees its address for everyone.
    SqlStatement* expire = tx.prepare(
        "DELETE FROM leases WHERE hotspot_id = ?1 AND state = 'quarantine' AND quarantine_until <= ?2");
    if (expire != nullptr)
        expire->bind(1, hotspotId).bind(2, nowMs);
    // Must come before the lookups below, or ended quarantines would still block their addresses.
    // With quarantine_until 5000 the row goes at time 5000 and stays at 4999. This device's own
    // ended quarantine goes too, so after that it may get another address.
    tx.run(expire);
    // The device's own address comes back, from quarantine too.
    SqlStatement* own = tx.prepare("SELECT ip, state FROM leases WHERE hotspot_id = ?1 AND device_id = ?2");
    if (own != nullptr)
        own->bind(1, hotspotId).bind(2, deviceId);
    // A device that already has a row in this hotspot never reaches the allocator, which makes a
    // repeated call return the same address. The hotspot row is not locked on this path.
    if (tx.next(own)) {
        const std::string ip = own->text(0);
        // Going back to active clears both times, so the row looks like a fresh lease and the
        // clean-up above cannot match it.
        if (own->text(1) != "active") {
            SqlStatement* back = tx.prepare(
                "UPDATE leases SET state = 'active', released_at = 0, quarantine_until = 0 WHERE hotspot_id = ?1 AND ip = ?2");
            if (back != nullptr)
                back->bind(1, hotspotId).bind(2, ip);
            tx.run(back);
        }
        return tx.failed() ? tx.failure<std::string>() : Result::success(ip);
    }
    // Taken before the used addresses are read, so that in a dialect with row locks a second
    // allocation in this hotspot waits here. The same row supplies the network and the prefix.
    SqlStatement* hotspot = tx.prepare(lockHotspotSql_.c_str());
    if (hotspot != nullptr)
        hotspot->bind(1, hotspotId);
    if (!tx.next(hotspot))
        return tx.failed() ? tx.failure<std::string>() : Result::failure(CoordCode::NotFound, "Hotspot not found");
    Ipv4Subnet subnet;
    // The text comes from the store's own table and not from the caller, hence Failed and not
    // Invalid.
    if (!AddressAllocator::parseAddress(hotspot->text(0), subnet.network))
        return Result::failure(CoordCode::Failed, "Hotspot subnet is unreadable");
    subnet.prefix = static_cast<int>(hotspot->int64(1));
    std::vector<std::uint32_t> unavailable;
    // No filter on state: an address in quarantine counts as unavailable, which is what keeps it
    // from passing to another device too early.
    SqlStatement* used = tx.prepare("SELECT ip_value FROM leases WHERE hotspot_id = ?1");
    if (used != nullptr)
        used->bind(1, hotspotId);
    while (tx.next(used))
        unavailable.push_back(static_cast<std::uint32_t>(used->int64(0)));
    // A list cut short by an error would make used addresses look free, so nothing is allocated
    // from it.
    if (tx.failed())
        return tx.failure<std::string>();
    // Where writers run side by side, the row lock above makes allocations
    // in one hotspot take turns, but this transaction's view may be older
    // than the turn before it: an address another one took meanwhile shows
    // as a duplicate key, and the next free one is tried instead of running
    // everything again.
    for (;;) {
        const std::optional<std::uint32_t> address = AddressAllocator::lowestFreeHost(subnet, unavailable);
        if (!address)
            return Result::failure(CoordCode::Invalid, AddressAllocator::kNoFreeAddress);
        const std::string ip = AddressAllocator::formatAddress(*address);
        // PostgreSQL refuses further statements in a transaction after an error until it goes back
        // to a savepoint. The savepoint limits a duplicate key to this insert and keeps the
        // earlier work, such as a quarantined old lease.
        if (retriesDuplicateKeys_)
            tx.command("SAVEPOINT lease_insert");
        SqlStatement* insert = tx.prepare(
            "INSERT INTO leases (hotspot_id, ip, ip_value, device_id, state, released_at, quarantine_until, created_at)"
            " VALUES (?1, ?2, ?3, ?4, 'active', 0, 0, ?5)");
        // The address is stored twice: as text for people and lookups, and as a number for sorting
        // and for the allocator. Widening to 64 bits keeps addresses in the upper half of the
        // 32-bit range positive; the read above narrows them back.
        if (insert != nullptr)
            insert->bind(1, hotspotId).bind(2, ip).bind(3, static_cast<std::int64_t>(*address)).bind(4, deviceId).bind(5, nowMs);
        // On success the savepoint is released before returning, so it does not outlive the insert
        // it guarded. A failure of the release itself is caught by the failed() check at the end.
        if (tx.run(insert)) {
            if (retriesDuplicateKeys_)
                tx.command("RELEASE SAVEPOINT lease_insert");
            runLeaseInsertHook_();
            return tx.failed() ? tx.failure<std::string>() : Result::success(ip);
        }
        // The order matters: the rollback is tried just for a duplicate key in a dialect that
        // retries. Any other error, or a rollback that fails, ends the allocation with the
        // transaction's failure.
        if (!retriesDuplicateKeys_ || !tx.uniqueViolation() || !tx.recoverTo("lease_insert"))
            return tx.failure<std::string>();
        unavailable.push_back(*address);
    }
}

// Keeps the row and with it the hold on the address until quarantineUntilMs, so the device can get
// the same address back through ensureLease_. Matching 'active' alone means that a lease already
// in quarantine keeps its first end time. No match is not an error.
void SqlCoordStore::quarantineLease_(SqlTransaction& tx, const std::string& hotspotId,
    const std::string& deviceId, std::int64_t nowMs, std::int64_t quarantineUntilMs)
{
    SqlStatement* s = tx.prepare("UPDATE leases SET state = 'quarantine', released_at = ?3, quarantine_until = ?4"
                                    " WHERE hotspot_id = ?1 AND device_id = ?2 AND state = 'active'");
    if (s != nullptr)
        s->bind(1, hotspotId).bind(2, deviceId).bind(3, nowMs).bind(4, quarantineUntilMs);
    tx.run(s);
}

// Puts a device into a hotspot of its own workspace: the old lease goes into quarantine, an
// address is found in the new hotspot, then the device row is updated. All of it is one
// transaction, so a full subnet also undoes the quarantine of the old address.
CoordResult<DeviceRecord> SqlCoordStore::assignDevice(const std::string& deviceId, const std::string& hotspotId,
    bool wanted, const std::string& source, bool onlyIfUnassigned, std::int64_t nowMs, std::int64_t quarantineUntilMs)
{
    return write_<DeviceRecord>([&](SqlTransaction& tx) {
        CoordResult<DeviceRecord> device = readDevice_(tx, deviceId);
        if (!device.ok())
            return device;
        // This is a success that changes nothing. The device returned may sit in a different
        // hotspot than the one asked for, so a caller that cares has to compare hotspotId.
        if (onlyIfUnassigned && !device.value.hotspotId.empty())
            return device;
        SqlStatement* hotspot = tx.prepare("SELECT workspace_id FROM hotspots WHERE id = ?1");
        if (hotspot != nullptr)
            hotspot->bind(1, hotspotId);
        if (!tx.next(hotspot))
            return tx.failed() ? tx.failure<DeviceRecord>()
                               : CoordResult<DeviceRecord>::failure(CoordCode::NotFound, "Hotspot not found");
        // Crossing workspaces is refused here; moveDevice and approveTransfer are the ways to
        // change the workspace.
        if (hotspot->text(0) != device.value.workspaceId)
            return CoordResult<DeviceRecord>::failure(CoordCode::Invalid, "Hotspot is not in the device's workspace");
        const std::string previous = device.value.hotspotId;
        // Assigning to the same hotspot again skips this: the address stays active, members get no
        // removal notice, and just the wanted flag and the source are refreshed.
        if (!previous.empty() && previous != hotspotId) {
            quarantineLease_(tx, previous, deviceId, nowMs, quarantineUntilMs);
            appendChange_(tx, previous, deviceId, "member-removed", nowMs);
        }
        // An existing lease of the device in this hotspot is reused. If no address can be found,
        // the failure goes out through from(), and the writes above are rolled back with it.
        CoordResult<std::string> lease = ensureLease_(tx, hotspotId, deviceId, nowMs);
        if (!lease.ok())
            return CoordResult<DeviceRecord>::from(lease);
        SqlStatement* update = tx.prepare(
            "UPDATE devices SET hotspot_id = ?2, desired_vpn = ?3, assignment_source = ?4, updated_at = ?5 WHERE id = ?1");
        if (update != nullptr)
            update->bind(1, deviceId).bind(2, hotspotId).bind(3, wanted).bind(4, source).bind(5, nowMs);
        tx.run(update);
        appendChange_(tx, hotspotId, deviceId, "assignment", nowMs);
        // Read again after the update, because the lease address comes from a join on the assigned
        // hotspot; the record read at the start would still show the old one.
        return readDevice_(tx, deviceId);
    });
}

// Takes the device out of its hotspot but leaves it in its workspace. An already unassigned device
// is answered as it is, with no change row.
CoordResult<DeviceRecord> SqlCoordStore::unassignDevice(const std::string& deviceId, std::int64_t nowMs,
    std::int64_t quarantineUntilMs)
{
    return write_<DeviceRecord>([&](SqlTransaction& tx) {
        CoordResult<DeviceRecord> device = readDevice_(tx, deviceId);
        if (!device.ok() || device.value.hotspotId.empty())
            return device;
        // Uses the hotspot read before the update below empties it; that id is needed both to find
        // the lease and to tell the remaining members.
        quarantineLease_(tx, device.value.hotspotId, deviceId, nowMs, quarantineUntilMs);
        appendChange_(tx, device.value.hotspotId, deviceId, "member-removed", nowMs);
        SqlStatement* update = tx.prepare(
            "UPDATE devices SET hotspot_id = '', desired_vpn = 0, assignment_source = '', updated_at = ?2 WHERE id = ?1");
        if (update != nullptr)
            update->bind(1, deviceId).bind(2, nowMs);
        tx.run(update);
        return readDevice_(tx, deviceId);
    });
}

CoordResult<std::vector<LeaseRecord>> SqlCoordStore::listLeases(const std::string& hotspotId)
{
    return read_<std::vector<LeaseRecord>>([&](SqlTransaction& tx) {
        std::vector<LeaseRecord> all;
        SqlStatement* s = tx.prepare("SELECT hotspot_id, ip, device_id, state, released_at, quarantine_until"
                                        " FROM leases WHERE hotspot_id = ?1 ORDER BY ip_value");
        if (s != nullptr)
            s->bind(1, hotspotId);
        while (tx.next(s))
            all.push_back(LeaseRecord{s->text(0), s->text(1), s->text(2), s->text(3), s->int64(4), s->int64(5)});
        return CoordResult<std::vector<LeaseRecord>>::success(std::move(all));
    });
}

// ---- device tokens ----

CoordResult<> SqlCoordStore::issueDeviceToken(const DeviceTokenRecord& token, std::int64_t graceMs)
{
    // Limiting the older tokens, storing the new one and ending a pending rotation succeed or fail
    // together. Otherwise an agent could be left with its old token running out and no new one
    // stored.
    return write_<CoordNone>([&](SqlTransaction& tx) {
        SqlStatement* device = tx.prepare("SELECT 1 FROM devices WHERE id = ?1");
        if (device != nullptr)
            device->bind(1, token.deviceId);
        if (!tx.next(device))
            return CoordResult<>::failure(CoordCode::NotFound, "Device not found");
        // The end time counts from the new token's issue: issued at 1000000 with a grace of 60000
        // gives 1060000. The statement is given the device but no token hash, so it runs before
        // the new row exists.
        SqlStatement* grace = tx.prepare(startGraceSql_.c_str());
        if (grace != nullptr)
            grace->bind(1, token.deviceId).bind(2, token.issuedAtMs + graceMs);
        tx.run(grace);
        // The three zeros are grace_until, used_at and revoked: the token starts as current,
        // unused and valid until it expires.
        SqlStatement* insert = tx.prepare("INSERT INTO device_tokens (" RY_TOKEN_COLUMNS
                                             ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, 0, 0)");
        if (insert != nullptr) {
            insert->bind(1, token.tokenHash).bind(2, token.deviceId).bind(3, token.hotspotId).bind(4, token.masked);
            insert->bind(5, token.issuedAtText).bind(6, token.issuedAtMs).bind(7, token.expiresAtMs);
        }
        tx.run(insert);
        // Emptying rotation_issued_at is what completes a requested rotation: rotationPending
        // turns false and the device reports this token's text.
        SqlStatement* issued =
            tx.prepare("UPDATE devices SET token_issued_at = ?2, rotation_issued_at = '' WHERE id = ?1");
        if (issued != nullptr)
            issued->bind(1, token.deviceId).bind(2, token.issuedAtText);
        tx.run(issued);
        return CoordResult<>::success({});
    });
}

// Checks a token and records its first use. A plain read comes first, and just an unused current
// token goes on to a write transaction, so repeated calls with the same token do not have to take
// turns with writers.
CoordResult<DeviceTokenRecord> SqlCoordStore::authenticateDeviceToken(const std::string& tokenHash, std::int64_t nowMs)
{
    using Result = CoordResult<DeviceTokenRecord>;
    // Both ends are exclusive: with expiresAtMs 5000 the token is valid at 4999 and no longer at
    // 5000. A graceUntilMs of 0 means no limit from a rotation, so it must not be compared as a
    // time.
    auto valid = [&](const DeviceTokenRecord& t) {
        return !t.revoked && nowMs < t.expiresAtMs && (t.graceUntilMs == 0 || nowMs < t.graceUntilMs);
    };
    Result found = read_<DeviceTokenRecord>([&](SqlTransaction& tx) {
        SqlStatement* s = tx.prepare("SELECT " RY_TOKEN_COLUMNS " FROM device_tokens WHERE token_hash = ?1");
        if (s != nullptr)
            s->bind(1, tokenHash);
        if (tx.next(s))
            return Result::success(readToken(*s));
        return Result::failure(CoordCode::NotFound, "Device token not valid");
    });
    if (!found.ok())
        return found;
    if (!valid(found.value))
        return Result::failure(CoordCode::NotFound, "Device token not valid");
    // An older token in its grace period must not count as proof of the new one, and a token
    // already used has nothing left to record. Both return without a write.
    if (found.value.graceUntilMs != 0 || found.value.usedAtMs != 0)
        return found;
    // The first use of the current token proves the agent holds it: the
    // older ones need not stay valid any longer.
    return write_<DeviceTokenRecord>([&](SqlTransaction& tx) {
        // Read and tested again, because the token may have been revoked, replaced or used between
        // the read transaction and this one.
        SqlStatement* s = tx.prepare("SELECT " RY_TOKEN_COLUMNS " FROM device_tokens WHERE token_hash = ?1");
        if (s != nullptr)
            s->bind(1, tokenHash);
        if (!tx.next(s))
            return tx.failed() ? tx.failure<DeviceTokenRecord>()
                               : Result::failure(CoordCode::NotFound, "Device token not valid");
        DeviceTokenRecord token = readToken(*s);
        if (!valid(token))
            return Result::failure(CoordCode::NotFound, "Device token not valid");
        // A second caller may have recorded the first use in the meantime. This one then succeeds
        // without moving used_at or the other tokens' end times.
        if (token.usedAtMs == 0 && token.graceUntilMs == 0) {
            SqlStatement* used = tx.prepare("UPDATE device_tokens SET used_at = ?2 WHERE token_hash = ?1");
            if (used != nullptr)
                used->bind(1, tokenHash).bind(2, nowMs);
            tx.run(used);
            // Cuts the remaining grace to now. At time 2000 a token with grace until 5000 gets
            // 2000 and fails the exclusive test at once. Tokens whose grace already ended, and
            // those with grace_until 0, do not match and are not changed.
            SqlStatement* ended = tx.prepare("UPDATE device_tokens SET grace_until = ?3"
                                                " WHERE device_id = ?1 AND token_hash <> ?2 AND grace_until > ?3");
            if (ended != nullptr)
                ended->bind(1, token.deviceId).bind(2, tokenHash).bind(3, nowMs);
            tx.run(ended);
            token.usedAtMs = nowMs;
        }
        return Result::success(token);
    });
}

// Applies the same rules as authenticateDeviceToken but writes nothing: no first use is recorded
// and older tokens keep their grace. It suits a check that is not itself proof of the agent
// holding the token.
CoordResult<DeviceTokenRecord> SqlCoordStore::checkDeviceToken(const std::string& tokenHash, std::int64_t nowMs)
{
    using Result = CoordResult<DeviceTokenRecord>;
    Result found = read_<DeviceTokenRecord>([&](SqlTransaction& tx) {
        SqlStatement* s = tx.prepare("SELECT " RY_TOKEN_COLUMNS " FROM device_tokens WHERE token_hash = ?1");
        if (s != nullptr)
            s->bind(1, tokenHash);
        if (tx.next(s))
            return Result::success(readToken(*s));
        return tx.failed() ? tx.failure<DeviceTokenRecord>() : Result::failure(CoordCode::NotFound, "Device token not valid");
    });
    if (!found.ok())
        return found;
    const DeviceTokenRecord& t = found.value;
    // This is the exact opposite of the `valid` test in authenticateDeviceToken. A new rule for
    // validity has to go into both, or the two would disagree about a token.
    if (t.revoked || nowMs >= t.expiresAtMs || (t.graceUntilMs != 0 && nowMs >= t.graceUntilMs))
        return Result::failure(CoordCode::NotFound, "Device token not valid");
    return found;
}

// Current means not revoked and not put into grace by a newer issue. The expiry is not tested, so
// the answer can be a token that has run out; the caller has expiresAtMs to decide.
CoordResult<DeviceTokenRecord> SqlCoordStore::currentDeviceToken(const std::string& deviceId)
{
    return read_<DeviceTokenRecord>([&](SqlTransaction& tx) {
        SqlStatement* s = tx.prepare("SELECT " RY_TOKEN_COLUMNS " FROM device_tokens WHERE device_id = ?1"
                                        " AND revoked = 0 AND grace_until = 0 ORDER BY issued_at DESC LIMIT 1");
        if (s != nullptr)
            s->bind(1, deviceId);
        if (tx.next(s))
            return CoordResult<DeviceTokenRecord>::success(readToken(*s));
        return CoordResult<DeviceTokenRecord>::failure(CoordCode::NotFound, "No device token");
    });
}

CoordResult<> SqlCoordStore::revokeDeviceTokens(const std::string& deviceId, std::int64_t nowMs)
{
    return write_<CoordNone>([&](SqlTransaction& tx) {
        // Reads the hotspot and not just a 1, since the change row below has to name it.
        SqlStatement* device = tx.prepare("SELECT hotspot_id FROM devices WHERE id = ?1");
        if (device != nullptr)
            device->bind(1, deviceId);
        if (!tx.next(device))
            return CoordResult<>::failure(CoordCode::NotFound, "Device not found");
        const std::string hotspotId = device->text(0);
        // Covers all tokens of the device, the current one and those in grace. A device without
        // tokens is still a success, and the change row is added either way.
        SqlStatement* s = tx.prepare("UPDATE device_tokens SET revoked = 1 WHERE device_id = ?1");
        if (s != nullptr)
            s->bind(1, deviceId);
        tx.run(s);
        // A channel opened with one of these tokens must end too.
        appendChange_(tx, hotspotId, deviceId, "tokens", nowMs);
        return CoordResult<>::success({});
    });
}

// Marks a rotation as wanted by storing the issue text that readDevice then reports. The present
// token stays valid, and the mark lasts until issueDeviceToken clears it; a second request simply
// replaces the text.
CoordResult<> SqlCoordStore::requestTokenRotation(const std::string& deviceId, const std::string& issuedAtText)
{
    return write_<CoordNone>([&](SqlTransaction& tx) {
        SqlStatement* s = tx.prepare("UPDATE devices SET rotation_issued_at = ?2 WHERE id = ?1");
        if (s != nullptr)
            s->bind(1, deviceId).bind(2, issuedAtText);
        if (tx.run(s) && tx.changes() == 0)
            return CoordResult<>::failure(CoordCode::NotFound, "Device not found");
        return CoordResult<>::success({});
    });
}

// ---- transfers ----

CoordResult<TransferRecord> SqlCoordStore::createTransfer(const TransferRecord& transfer)
{
    return write_<TransferRecord>([&](SqlTransaction& tx) {
        // A newer request replaces an older pending one of the same device.
        SqlStatement* older = tx.prepare(
            "UPDATE transfers SET state = 'superseded', decided_at = ?2 WHERE device_id = ?1 AND state = 'pending'");
        if (older != nullptr)
            older->bind(1, transfer.deviceId).bind(2, transfer.createdAtMs);
        // Has to run before the insert: it matches the pending transfers of the device, which
        // would afterwards include the new one. Running both in one transaction leaves at most
        // this request pending from this call.
        tx.run(older);
        SqlStatement* s = tx.prepare("INSERT INTO transfers (" RY_TRANSFER_COLUMNS
                                        ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending', ?7, 0)");
        if (s != nullptr) {
            s->bind(1, transfer.id).bind(2, transfer.deviceId).bind(3, transfer.fromWorkspaceId);
            s->bind(4, transfer.toWorkspaceId).bind(5, transfer.toHotspotId).bind(6, transfer.requestedByUserId);
            s->bind(7, transfer.createdAtMs);
        }
        tx.run(s);
        // The row gets 'pending' as a literal whatever state the caller passed, and the returned
        // copy is made to agree.
        TransferRecord stored = transfer;
        stored.state = "pending";
        return CoordResult<TransferRecord>::success(stored);
    });
}

// An empty state lists transfers in all states. The id settles the order of those created in the
// same millisecond.
CoordResult<std::vector<TransferRecord>> SqlCoordStore::listTransfers(const std::string& state)
{
    return read_<std::vector<TransferRecord>>([&](SqlTransaction& tx) {
        std::vector<TransferRecord> all;
        SqlStatement* s = tx.prepare("SELECT " RY_TRANSFER_COLUMNS
                                        " FROM transfers WHERE ?1 = '' OR state = ?1 ORDER BY created_at, id");
        if (s != nullptr)
            s->bind(1, state);
        while (tx.next(s))
            all.push_back(readTransfer(*s));
        return CoordResult<std::vector<TransferRecord>>::success(std::move(all));
    });
}

// The shared steps of moveDevice and approveTransfer, on the caller's transaction. The device, the
// workspace and the hotspot are checked before the first write, and a later failure is undone by
// the transaction that the caller opened.
CoordResult<DeviceRecord> SqlCoordStore::moveDevice_(SqlTransaction& tx, const std::string& deviceId,
    const std::string& toWorkspaceId, const std::string& toHotspotId, bool wanted, std::int64_t nowMs,
    std::int64_t quarantineUntilMs)
{
    CoordResult<DeviceRecord> device = readDevice_(tx, deviceId);
    if (!device.ok())
        return device;
    SqlStatement* workspace = tx.prepare("SELECT 1 FROM workspaces WHERE id = ?1");
    if (workspace != nullptr)
        workspace->bind(1, toWorkspaceId);
    if (!tx.next(workspace))
        return tx.failed() ? tx.failure<DeviceRecord>()
                           : CoordResult<DeviceRecord>::failure(CoordCode::NotFound, "Workspace not found");
    // An empty hotspot id is allowed and moves the device to the workspace without an assignment.
    // With an id, one query asks for both existence and workspace, so a hotspot of another
    // workspace is answered as NotFound.
    if (!toHotspotId.empty()) {
        SqlStatement* hotspot = tx.prepare("SELECT 1 FROM hotspots WHERE id = ?1 AND workspace_id = ?2");
        if (hotspot != nullptr)
            hotspot->bind(1, toHotspotId).bind(2, toWorkspaceId);
        if (!tx.next(hotspot))
            return tx.failed() ? tx.failure<DeviceRecord>()
                               : CoordResult<DeviceRecord>::failure(CoordCode::NotFound, "Hotspot not found");
    }
    const std::string previous = device.value.hotspotId;
    // Also true when the target hotspot is empty: the device then leaves its old hotspot and the
    // address goes into quarantine. It is false when the hotspot stays the same, which keeps the
    // lease.
    if (!previous.empty() && previous != toHotspotId) {
        quarantineLease_(tx, previous, deviceId, nowMs, quarantineUntilMs);
        appendChange_(tx, previous, deviceId, "member-removed", nowMs);
    }
    if (!toHotspotId.empty()) {
        CoordResult<std::string> lease = ensureLease_(tx, toHotspotId, deviceId, nowMs);
        if (!lease.ok())
            return CoordResult<DeviceRecord>::from(lease);
    }
    SqlStatement* update = tx.prepare(
        "UPDATE devices SET workspace_id = ?2, hotspot_id = ?3, desired_vpn = ?4, assignment_source = ?5,"
        " updated_at = ?6 WHERE id = ?1");
    if (update != nullptr) {
        update->bind(1, deviceId).bind(2, toWorkspaceId).bind(3, toHotspotId);
        // Without a hotspot the wanted flag is dropped and the source is left empty, the same
        // state that unassignDevice leaves. With one, the source is recorded as "action".
        update->bind(4, !toHotspotId.empty() && wanted).bind(5, toHotspotId.empty() ? "" : "action").bind(6, nowMs);
    }
    tx.run(update);
    // A finished move makes older requests for this device pointless, so they can no longer be
    // approved. During approveTransfer this also hits the transfer being approved, which that
    // method corrects afterwards.
    SqlStatement* pending = tx.prepare(
        "UPDATE transfers SET state = 'superseded', decided_at = ?2 WHERE device_id = ?1 AND state = 'pending'");
    if (pending != nullptr)
        pending->bind(1, deviceId).bind(2, nowMs);
    tx.run(pending);
    appendChange_(tx, toHotspotId, deviceId, "assignment", nowMs);
    return readDevice_(tx, deviceId);
}

CoordResult<DeviceRecord> SqlCoordStore::moveDevice(const std::string& deviceId, const std::string& toWorkspaceId,
    const std::string& toHotspotId, bool wanted, std::int64_t nowMs, std::int64_t quarantineUntilMs)
{
    return write_<DeviceRecord>([&](SqlTransaction& tx) {
        return moveDevice_(tx, deviceId, toWorkspaceId, toHotspotId, wanted, nowMs, quarantineUntilMs);
    });
}

// Carries out a pending transfer and marks it approved in one transaction. If the move fails, for
// instance because the target hotspot is gone, the transfer stays pending and can be tried again.
CoordResult<DeviceRecord> SqlCoordStore::approveTransfer(const std::string& transferId, std::int64_t nowMs,
    std::int64_t quarantineUntilMs)
{
    return write_<DeviceRecord>([&](SqlTransaction& tx) {
        // Asking for the pending state in the query makes a second approval, or one of a
        // superseded request, end as NotFound instead of moving the device again.
        SqlStatement* s = tx.prepare("SELECT " RY_TRANSFER_COLUMNS " FROM transfers WHERE id = ?1 AND state = 'pending'");
        if (s != nullptr)
            s->bind(1, transferId);
        if (!tx.next(s))
            return tx.failed() ? tx.failure<DeviceRecord>()
                               : CoordResult<DeviceRecord>::failure(CoordCode::NotFound, "No pending transfer " + transferId);
        // Copied out of the row first, because moveDevice_ changes this very transfer before it
        // returns.
        const TransferRecord transfer = readTransfer(*s);
        // Passes wanted as true, so an approved device has its VPN switched on if the transfer
        // names a hotspot; without one, moveDevice_ turns the flag off.
        CoordResult<DeviceRecord> moved = moveDevice_(tx, transfer.deviceId, transfer.toWorkspaceId,
            transfer.toHotspotId, true, nowMs, quarantineUntilMs);
        if (!moved.ok())
            return moved;
        // Must follow moveDevice_, which has just set this transfer to 'superseded' with the rest.
        // For the same reason the WHERE names the id alone: a condition on 'pending' would match
        // nothing here.
        SqlStatement* approve = tx.prepare("UPDATE transfers SET state = 'approved', decided_at = ?2 WHERE id = ?1");
        if (approve != nullptr)
            approve->bind(1, transferId).bind(2, nowMs);
        tx.run(approve);
        return moved;
    });
}
