// CoordStore: everything the coordination service keeps, behind one
// interface with one backend per database engine.
//
// Synchronous and callable from any thread at once; each operation is one
// transaction, so a failure (or a process killed inside it) leaves the data
// as before it. Every answer is a CoordResult: Ok with the value, NotFound
// for a missing row named by the caller, Conflict for a uniqueness rule
// ("User already exists"), Invalid for a request the rules refuse,
// Unavailable when the database stayed locked past its busy time-out, Failed
// for anything else (the engine's message).
//
// The store never reads the clock: every operation that needs the time takes
// `nowMs` (Unix milliseconds) from the caller. Writes that change what an
// agent sees of a hotspot append to the change feed in the same
// transaction, so a reader of changesSince never misses one.
#pragma once

#include "server/coord/store/CoordRecords.h"
#include "server/coord/store/CoordResult.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CoordStore {
public:
    // The form e-mails are kept and compared in: ASCII blanks trimmed,
    // ASCII letters lower-cased.
    static std::string normalizeEmail(std::string_view email);

    // The default of the service's "--max_sessions_per_user": at most this
    // many live sessions per user; a new one beyond it revokes those used
    // least recently. A device's VPN never rests on a session.
    static constexpr int kDefaultMaxSessionsPerUser = 100;

    virtual ~CoordStore() = default;

    // Where the data lives, for log lines.
    virtual std::string location() const = 0;

    // Users. E-mails are compared trimmed and lower-cased; createUser stores
    // that form. Conflict "User already exists" for a taken e-mail.
    virtual CoordResult<UserRecord> createUser(const UserRecord& user) = 0;
    virtual CoordResult<UserRecord> findUserByEmail(const std::string& email) = 0;
    virtual CoordResult<UserRecord> findUser(const std::string& userId) = 0;
    virtual CoordResult<std::vector<UserRecord>> listUsers() = 0;
    // Replaces the hash and revokes every session of the user.
    virtual CoordResult<> setPasswordHash(const std::string& userId, const std::string& hash, std::int64_t nowMs) = 0;
    // Disabling also revokes every session of the user and appends a change
    // "owner" for each of its devices that is assigned, so the hub closes
    // their channels.
    virtual CoordResult<> setUserDisabled(const std::string& userId, bool disabled, std::int64_t nowMs) = 0;

    // Sessions. findSession answers NotFound unless the session exists, is
    // not revoked and `nowMs` is before its expiry. createSession keeps at
    // most `maxSessionsPerUser` live sessions of the user (none revoked
    // when 0 or less), revoking the least recently used first.
    virtual CoordResult<SessionRecord> createSession(const SessionRecord& session, int maxSessionsPerUser) = 0;
    virtual CoordResult<SessionRecord> findSession(const std::string& tokenHash, std::int64_t nowMs) = 0;
    // Marks a live session used at `nowMs` (never moving the mark back).
    virtual CoordResult<> touchSession(const std::string& tokenHash, std::int64_t nowMs) = 0;
    virtual CoordResult<> revokeSession(const std::string& tokenHash) = 0;

    // Workspaces and memberships. createWorkspace makes the owner a member
    // with role "owner". workspacesOfUser lists in the order joined.
    virtual CoordResult<WorkspaceRecord> createWorkspace(const WorkspaceRecord& workspace) = 0;
    virtual CoordResult<WorkspaceRecord> findWorkspace(const std::string& workspaceId) = 0;
    virtual CoordResult<std::vector<WorkspaceRecord>> listWorkspaces() = 0;
    virtual CoordResult<std::vector<MembershipRecord>> workspacesOfUser(const std::string& userId) = 0;
    // Adds the member or changes the role of an existing one.
    virtual CoordResult<> setMember(const std::string& workspaceId, const std::string& userId,
        const std::string& role, std::int64_t nowMs) = 0;
    // The role of the user in the workspace; NotFound for a non-member.
    virtual CoordResult<std::string> memberRole(const std::string& workspaceId, const std::string& userId) = 0;

    // Instances (this service's public addresses); saving replaces.
    virtual CoordResult<> saveInstance(const InstanceRecord& instance) = 0;
    virtual CoordResult<InstanceRecord> findInstance(const std::string& name) = 0;
    // Every registered instance, by name.
    virtual CoordResult<std::vector<InstanceRecord>> listInstances() = 0;

    // Hotspots. An empty subnet gets the next free /24 of `addressPool`
    // inside the transaction (Invalid "No free subnet in the address pool"
    // when none is left); a given one is kept as it is (the caller checked
    // its form).
    virtual CoordResult<HotspotRecord> createHotspot(const HotspotRecord& hotspot, const std::string& addressPool) = 0;
    virtual CoordResult<HotspotRecord> findHotspot(const std::string& hotspotId) = 0;
    virtual CoordResult<std::vector<HotspotRecord>> listHotspots(const std::string& workspaceId) = 0;
    // Hands the hotspot's hub and relay to another instance; a real change
    // appends a change "instance", on which the instance holding its
    // channels closes them.
    virtual CoordResult<HotspotRecord> setHotspotInstance(const std::string& hotspotId, const std::string& instance,
        std::int64_t nowMs) = 0;

    // Devices. createDevice: Conflict "Device already exists" for a taken id.
    // Reads fill leaseIp with the active lease of the assigned hotspot.
    virtual CoordResult<DeviceRecord> createDevice(const DeviceRecord& device, std::int64_t nowMs) = 0;
    virtual CoordResult<DeviceRecord> findDevice(const std::string& deviceId) = 0;
    // Every device, or those of one workspace when `workspaceId` is not empty.
    virtual CoordResult<std::vector<DeviceRecord>> listDevices(const std::string& workspaceId) = 0;
    // The devices assigned to a hotspot, with their addresses.
    virtual CoordResult<std::vector<DeviceRecord>> listMembers(const std::string& hotspotId) = 0;
    // Writes what a registration reports (names, version, platform,
    // identity) and the verification stamp decided from it; appends a change
    // "identity" for the assigned hotspot when `identityChanged`.
    virtual CoordResult<DeviceRecord> updateDeviceRegistration(const DeviceRecord& device, bool identityChanged,
        std::int64_t nowMs) = 0;
    // Administrator stamps; an empty text clears. Each appends a change.
    virtual CoordResult<DeviceRecord> setDeviceVerified(const std::string& deviceId, const std::string& verifiedAt,
        std::int64_t nowMs) = 0;
    virtual CoordResult<DeviceRecord> setDeviceRevoked(const std::string& deviceId, const std::string& revokedAt,
        std::int64_t nowMs) = 0;
    virtual CoordResult<DeviceRecord> setDeviceGateway(const std::string& deviceId, bool enabled,
        const std::string& siteRoutesJson, std::int64_t nowMs) = 0;
    virtual CoordResult<> setDeviceOnline(const std::string& deviceId, bool online, std::int64_t nowMs) = 0;
    virtual CoordResult<> saveGatewayReport(const GatewayReportRecord& report) = 0;
    virtual CoordResult<GatewayReportRecord> findGatewayReport(const std::string& deviceId) = 0;

    // Offline-bundle signers: every key of a hotspot in ascending number
    // (retired ones included); a new key retires the hotspot's others in
    // the same transaction (Conflict when its id exists).
    virtual CoordResult<std::vector<SignerKeyRecord>> listSignerKeys(const std::string& hotspotId) = 0;
    virtual CoordResult<SignerKeyRecord> addSignerKey(const std::string& hotspotId, const SignerKeyRecord& key) = 0;
    // A member's latest bundle (replacing the earlier one); NotFound without one.
    virtual CoordResult<> saveBundle(const BundleRecord& bundle) = 0;
    virtual CoordResult<BundleRecord> findBundle(const std::string& hotspotId, const std::string& deviceId) = 0;

    // Assignment. Sets (hotspot, wanted, source) and makes sure the device
    // holds an address there (Invalid "No free address in this VPN" when the
    // subnet is full). Moving from another hotspot puts the old address into
    // quarantine until `quarantineUntilMs`. With `onlyIfUnassigned`, a device
    // that already has a hotspot is answered unchanged.
    virtual CoordResult<DeviceRecord> assignDevice(const std::string& deviceId, const std::string& hotspotId,
        bool wanted, const std::string& source, bool onlyIfUnassigned, std::int64_t nowMs,
        std::int64_t quarantineUntilMs) = 0;
    // Clears the assignment and quarantines the address.
    virtual CoordResult<DeviceRecord> unassignDevice(const std::string& deviceId, std::int64_t nowMs,
        std::int64_t quarantineUntilMs) = 0;
    // Every lease row of a hotspot, lowest address first.
    virtual CoordResult<std::vector<LeaseRecord>> listLeases(const std::string& hotspotId) = 0;

    // Device tokens. Issuing starts the grace of the device's current tokens
    // (valid until min(expiry, nowMs + graceMs)), stores the new one and
    // sets the device's issue-time text to the new token's, ending a pending
    // rotation.
    virtual CoordResult<> issueDeviceToken(const DeviceTokenRecord& token, std::int64_t graceMs) = 0;
    // A token that is not revoked, before its expiry and its grace end. The
    // first use of a current token ends the grace of the older ones.
    virtual CoordResult<DeviceTokenRecord> authenticateDeviceToken(const std::string& tokenHash,
        std::int64_t nowMs) = 0;
    // The same test as authenticateDeviceToken without counting it as a use:
    // for a caller whose later checks may still refuse the device.
    virtual CoordResult<DeviceTokenRecord> checkDeviceToken(const std::string& tokenHash, std::int64_t nowMs) = 0;
    // The device's newest token that is neither revoked nor in a grace;
    // NotFound when there is none (expired ones included).
    virtual CoordResult<DeviceTokenRecord> currentDeviceToken(const std::string& deviceId) = 0;
    // Ends every token of the device and appends a change "tokens", so a
    // channel opened with one of them is closed.
    virtual CoordResult<> revokeDeviceTokens(const std::string& deviceId, std::int64_t nowMs) = 0;
    // Reports `issuedAtText` as the device's issue time until a token is issued.
    virtual CoordResult<> requestTokenRotation(const std::string& deviceId, const std::string& issuedAtText) = 0;

    // Transfers between workspaces. moveDevice sets the workspace, quarantines
    // the old address, assigns `toHotspotId` (when not empty) with a lease, and
    // marks pending transfers of the device superseded, in one transaction.
    virtual CoordResult<TransferRecord> createTransfer(const TransferRecord& transfer) = 0;
    virtual CoordResult<std::vector<TransferRecord>> listTransfers(const std::string& state) = 0;
    virtual CoordResult<DeviceRecord> moveDevice(const std::string& deviceId, const std::string& toWorkspaceId,
        const std::string& toHotspotId, bool wanted, std::int64_t nowMs, std::int64_t quarantineUntilMs) = 0;
    // moveDevice for a pending transfer, which is marked approved.
    virtual CoordResult<DeviceRecord> approveTransfer(const std::string& transferId, std::int64_t nowMs,
        std::int64_t quarantineUntilMs) = 0;

    // The change feed: rows after `afterSeq` in order, at most `limit`.
    virtual CoordResult<std::vector<ChangeRecord>> changesSince(std::int64_t afterSeq, int limit) = 0;
    virtual CoordResult<> pruneChanges(std::int64_t olderThanMs) = 0;
    // Deletes what can never count again at `nowMs`: revoked or expired
    // sessions and device tokens, tokens past their grace, quarantines that
    // ended. Answers the number of rows removed.
    virtual CoordResult<std::int64_t> pruneExpired(std::int64_t nowMs) = 0;

    // The audit log, newest first.
    virtual CoordResult<> appendAudit(const AuditRecord& entry) = 0;
    // Runs `body` on the calling thread with every write it makes (through
    // this store, on this thread) in one transaction, which also appends the
    // audit entry `body` fills in (none when its action stays empty). When
    // `body` fails, or any write or the audit insert fails, nothing of it
    // stays. A write inside that fails undoes only itself, as outside. Reads
    // inside see the state before the transaction; other writers wait until
    // it ends, so `body` must not wait for anything. Calls do not nest
    // (Failed "Audited transactions do not nest").
    virtual CoordResult<> runAudited(const std::function<CoordResult<>(AuditRecord& entry)>& body) = 0;
    virtual CoordResult<std::vector<AuditRecord>> listAudit(int limit) = 0;

    // Control requests queued for the hub. Queueing appends a change
    // "control" for the device's hotspot, so the hub holding its channel
    // learns of it.
    virtual CoordResult<> queueControlRequest(const ControlRequestRecord& request) = 0;
    // The device's queued requests, oldest first, now marked "delivered" so
    // a later claim does not hand them out again.
    virtual CoordResult<std::vector<ControlRequestRecord>> claimControlRequests(const std::string& deviceId) = 0;
    virtual CoordResult<ControlRequestRecord> findControlRequest(const std::string& requestId) = 0;
    virtual CoordResult<> completeControlRequest(const std::string& requestId, const std::string& result,
        std::int64_t nowMs) = 0;
};
