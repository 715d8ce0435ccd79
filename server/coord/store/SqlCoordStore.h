// SqlCoordStore: the coordination store's queries, written once over a SQL
// engine: every operation of CoordStore as statements on a SqlTransaction.
//
// An engine (SqliteCoordStore, PostgresCoordStore) derives from it and
// supplies how a transaction runs (its connections, locks, retries and the
// nesting inside runAudited), what a change-feed append needs around its
// insert, and its dialect words. The schemas are the engines' own, with the
// same tables and columns.
//
// Threads: as CoordStore; the engine decides how callers take turns.
#pragma once

#include "server/coord/store/CoordStore.h"
#include "server/coord/store/SqlDialect.h"
#include "server/coord/store/SqlTransaction.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class SqlCoordStore : public CoordStore {
public:
    // Called inside the lease allocation between the insert and the commit;
    // tests end the process there. Null: none.
    static void TEST_setLeaseInsertHook(void (*hook)());
    // Called after a change row is inserted, before the commit; tests hold a
    // transaction there. Null: none.
    static void TEST_setChangeInsertHook(void (*hook)());

    CoordResult<UserRecord> createUser(const UserRecord& user) override;
    CoordResult<UserRecord> findUserByEmail(const std::string& email) override;
    CoordResult<UserRecord> findUser(const std::string& userId) override;
    CoordResult<std::vector<UserRecord>> listUsers() override;
    CoordResult<> setPasswordHash(const std::string& userId, const std::string& hash, std::int64_t nowMs) override;
    CoordResult<> setUserDisabled(const std::string& userId, bool disabled, std::int64_t nowMs) override;

    CoordResult<SessionRecord> createSession(const SessionRecord& session, int maxSessionsPerUser) override;
    CoordResult<> touchSession(const std::string& tokenHash, std::int64_t nowMs) override;
    CoordResult<SessionRecord> findSession(const std::string& tokenHash, std::int64_t nowMs) override;
    CoordResult<> revokeSession(const std::string& tokenHash) override;

    CoordResult<WorkspaceRecord> createWorkspace(const WorkspaceRecord& workspace) override;
    CoordResult<WorkspaceRecord> findWorkspace(const std::string& workspaceId) override;
    CoordResult<std::vector<WorkspaceRecord>> listWorkspaces() override;
    CoordResult<std::vector<MembershipRecord>> workspacesOfUser(const std::string& userId) override;
    CoordResult<> setMember(const std::string& workspaceId, const std::string& userId, const std::string& role,
        std::int64_t nowMs) override;
    CoordResult<std::string> memberRole(const std::string& workspaceId, const std::string& userId) override;

    CoordResult<> saveInstance(const InstanceRecord& instance) override;
    CoordResult<InstanceRecord> findInstance(const std::string& name) override;
    CoordResult<std::vector<InstanceRecord>> listInstances() override;

    CoordResult<HotspotRecord> createHotspot(const HotspotRecord& hotspot, const std::string& addressPool) override;
    CoordResult<HotspotRecord> findHotspot(const std::string& hotspotId) override;
    CoordResult<std::vector<HotspotRecord>> listHotspots(const std::string& workspaceId) override;
    CoordResult<HotspotRecord> setHotspotInstance(const std::string& hotspotId, const std::string& instance,
        std::int64_t nowMs) override;

    CoordResult<DeviceRecord> createDevice(const DeviceRecord& device, std::int64_t nowMs) override;
    CoordResult<DeviceRecord> findDevice(const std::string& deviceId) override;
    CoordResult<std::vector<DeviceRecord>> listDevices(const std::string& workspaceId) override;
    CoordResult<std::vector<DeviceRecord>> listMembers(const std::string& hotspotId) override;
    CoordResult<DeviceRecord> updateDeviceRegistration(const DeviceRecord& device, bool identityChanged,
        std::int64_t nowMs) override;
    CoordResult<DeviceRecord> setDeviceVerified(const std::string& deviceId, const std::string& verifiedAt,
        std::int64_t nowMs) override;
    CoordResult<DeviceRecord> setDeviceRevoked(const std::string& deviceId, const std::string& revokedAt,
        std::int64_t nowMs) override;
    CoordResult<DeviceRecord> setDeviceGateway(const std::string& deviceId, bool enabled,
        const std::string& siteRoutesJson, std::int64_t nowMs) override;
    CoordResult<> setDeviceOnline(const std::string& deviceId, bool online, std::int64_t nowMs) override;
    CoordResult<> saveGatewayReport(const GatewayReportRecord& report) override;
    CoordResult<GatewayReportRecord> findGatewayReport(const std::string& deviceId) override;
    CoordResult<std::vector<SignerKeyRecord>> listSignerKeys(const std::string& hotspotId) override;
    CoordResult<SignerKeyRecord> addSignerKey(const std::string& hotspotId, const SignerKeyRecord& key) override;
    CoordResult<> saveBundle(const BundleRecord& bundle) override;
    CoordResult<BundleRecord> findBundle(const std::string& hotspotId, const std::string& deviceId) override;

    CoordResult<DeviceRecord> assignDevice(const std::string& deviceId, const std::string& hotspotId, bool wanted,
        const std::string& source, bool onlyIfUnassigned, std::int64_t nowMs, std::int64_t quarantineUntilMs) override;
    CoordResult<DeviceRecord> unassignDevice(const std::string& deviceId, std::int64_t nowMs,
        std::int64_t quarantineUntilMs) override;
    CoordResult<std::vector<LeaseRecord>> listLeases(const std::string& hotspotId) override;

    CoordResult<> issueDeviceToken(const DeviceTokenRecord& token, std::int64_t graceMs) override;
    CoordResult<DeviceTokenRecord> authenticateDeviceToken(const std::string& tokenHash, std::int64_t nowMs) override;
    CoordResult<DeviceTokenRecord> checkDeviceToken(const std::string& tokenHash, std::int64_t nowMs) override;
    CoordResult<DeviceTokenRecord> currentDeviceToken(const std::string& deviceId) override;
    CoordResult<> revokeDeviceTokens(const std::string& deviceId, std::int64_t nowMs) override;
    CoordResult<> requestTokenRotation(const std::string& deviceId, const std::string& issuedAtText) override;

    CoordResult<TransferRecord> createTransfer(const TransferRecord& transfer) override;
    CoordResult<std::vector<TransferRecord>> listTransfers(const std::string& state) override;
    CoordResult<DeviceRecord> moveDevice(const std::string& deviceId, const std::string& toWorkspaceId,
        const std::string& toHotspotId, bool wanted, std::int64_t nowMs, std::int64_t quarantineUntilMs) override;
    CoordResult<DeviceRecord> approveTransfer(const std::string& transferId, std::int64_t nowMs,
        std::int64_t quarantineUntilMs) override;

    CoordResult<std::vector<ChangeRecord>> changesSince(std::int64_t afterSeq, int limit) override;
    CoordResult<> pruneChanges(std::int64_t olderThanMs) override;
    CoordResult<std::int64_t> pruneExpired(std::int64_t nowMs) override;

    CoordResult<> appendAudit(const AuditRecord& entry) override;
    CoordResult<> runAudited(const std::function<CoordResult<>(AuditRecord& entry)>& body) override;
    CoordResult<std::vector<AuditRecord>> listAudit(int limit) override;

    CoordResult<> queueControlRequest(const ControlRequestRecord& request) override;
    CoordResult<std::vector<ControlRequestRecord>> claimControlRequests(const std::string& deviceId) override;
    CoordResult<ControlRequestRecord> findControlRequest(const std::string& requestId) override;
    CoordResult<> completeControlRequest(const std::string& requestId, const std::string& result,
        std::int64_t nowMs) override;

protected:
    // The statements of one operation; Ok when they should stay.
    using TransactionBody = std::function<CoordResult<>(SqlTransaction& tx)>;

    explicit SqlCoordStore(const SqlDialect& dialect);

    // ---- the engine ----

    // Runs `body` in one write transaction and commits when it and the
    // transaction answer Ok; anything else leaves nothing of it. Inside
    // auditedTransaction_ on the same thread it joins that transaction as
    // a savepoint. An engine may run `body` more than once (a retry after a
    // conflict); the answer is that of the last run.
    virtual CoordResult<> writeTransaction_(const TransactionBody& body) = 0;
    // Runs `body` for reading; with `snapshot` inside one read transaction,
    // so several statements see one state.
    virtual CoordResult<> readTransaction_(const TransactionBody& body, bool snapshot) = 0;
    // One transaction around `body` (which writes through this store on the
    // calling thread) and, when it answered Ok, `finish` on the same
    // transaction; commits when both answer Ok. Failed "Audited
    // transactions do not nest" when already inside one.
    virtual CoordResult<> auditedTransaction_(const std::function<CoordResult<>()>& body,
        const TransactionBody& finish) = 0;
    // Around the insert of a change-feed row: what the engine needs so that
    // readers see feed rows in order, and learn of them at the commit.
    virtual void beforeChangeInsert_(SqlTransaction& tx) = 0;
    virtual void afterChangeInsert_(SqlTransaction& tx) = 0;

private:
    template <typename T, typename Body>
    CoordResult<T> write_(Body&& body);
    template <typename T, typename Body>
    CoordResult<T> read_(Body&& body, bool snapshot = false);
    static void runLeaseInsertHook_();

    // Steps of the device operations, inside a write transaction.
    // Sets one time-stamp column of a device (`update` is a fixed statement:
    // id, stamp, now in that order) and records the change of `changeKind`.
    CoordResult<DeviceRecord> stampDevice_(const std::string& deviceId, const char* update, const std::string& stamp,
        const char* changeKind, std::int64_t nowMs);
    CoordResult<DeviceRecord> readDevice_(SqlTransaction& tx, const std::string& deviceId);
    CoordResult<std::string> ensureLease_(SqlTransaction& tx, const std::string& hotspotId,
        const std::string& deviceId, std::int64_t nowMs);
    void quarantineLease_(SqlTransaction& tx, const std::string& hotspotId, const std::string& deviceId,
        std::int64_t nowMs, std::int64_t quarantineUntilMs);
    void appendChange_(SqlTransaction& tx, const std::string& hotspotId, const std::string& deviceId,
        const char* kind, std::int64_t nowMs);
    CoordResult<DeviceRecord> moveDevice_(SqlTransaction& tx, const std::string& deviceId,
        const std::string& toWorkspaceId, const std::string& toHotspotId, bool wanted, std::int64_t nowMs,
        std::int64_t quarantineUntilMs);

    // The statements that hold a dialect word, made once at construction
    // (kept statements are found by their text's address).
    const std::string trimSessionsSql_;
    const std::string workspacesOfUserSql_;
    const std::string lockHotspotSql_;
    const std::string startGraceSql_;
    const bool retriesDuplicateKeys_;
};

template <typename T, typename Body>
CoordResult<T> SqlCoordStore::write_(Body&& body)
{
    std::optional<CoordResult<T>> answer;
    const CoordResult<> done = writeTransaction_([&](SqlTransaction& tx) {
        answer.emplace(body(tx));
        return CoordResult<>::from(*answer);
    });
    if (done.ok() && answer)
        return std::move(*answer);
    return CoordResult<T>::from(done);
}

template <typename T, typename Body>
CoordResult<T> SqlCoordStore::read_(Body&& body, bool snapshot)
{
    std::optional<CoordResult<T>> answer;
    const CoordResult<> done = readTransaction_(
        [&](SqlTransaction& tx) {
            answer.emplace(body(tx));
            return CoordResult<>::from(*answer);
        },
        snapshot);
    if (done.ok() && answer)
        return std::move(*answer);
    return CoordResult<T>::from(done);
}
