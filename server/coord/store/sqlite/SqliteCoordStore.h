// SqliteCoordStore: the coordination store in one SQLite file,
// <data folder>/coord.sqlite3, in WAL mode with full syncs, so tokens and
// leases survive a power cut.
//
// The data folder must be private (made 0700 when missing; an existing one
// is checked, never changed, and refused when group or others have any
// access). The file is created first, 0600 and exclusively, so the -wal and
// -shm files the library adds beside it take the same mode.
//
// Threads: every method may be called from any thread at once. Writes go
// through one writer connection behind `writerLock_`, each inside BEGIN
// IMMEDIATE, which also serialises them against other processes on the file
// (the admin command beside the running service). Reads take a connection
// of the reader pool. A lock held by another process for longer than the
// busy time-out (5 s) answers Unavailable.
#pragma once

#include "core/base/RyMutex.h"
#include "core/base/RyMutexLocker.h"
#include "server/coord/store/CoordStore.h"
#include "server/coord/store/sqlite/SqliteCoordSchema.h"
#include "server/coord/store/sqlite/SqliteDatabase.h"
#include "server/coord/store/sqlite/SqliteTransaction.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class SqliteCoordStore final : public CoordStore {
public:
    static constexpr const char* kFileName = "coord.sqlite3";

    struct Options {
        std::string dataDir;
        int busyTimeoutMs = 5000;
        int readerConnections = 4;
        // Empty: the compiled-in migrations. Tests pass others.
        std::vector<SqliteMigration> migrations;
    };

    // Opens (creating when missing) the store of `options.dataDir` and
    // brings its schema up to date. Failures, with the file left as it was:
    // "data folder <dir> is not private", "store <path> is not a
    // coordination store" (another program's file, or not SQLite at all),
    // "store <path> has schema version <n>, this program knows <m>",
    // "migration <n> failed at: <SQL text>: <engine message>" (the schema
    // stays at the version before), "cannot open store <path>: <message>".
    static CoordResult<std::unique_ptr<SqliteCoordStore>> open(const Options& options);

    ~SqliteCoordStore() override;

    // The file's path.
    std::string location() const override { return path_; }
    // The schema version the file is at.
    int schemaVersion() const noexcept { return schemaVersion_; }

    // Called inside the lease allocation between the insert and the commit;
    // tests end the process there. Null: none.
    static void TEST_setLeaseInsertHook(void (*hook)());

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

private:
    SqliteCoordStore(std::string path, const Options& options);

    // Runs `body(tx)` inside BEGIN IMMEDIATE on the writer connection and
    // commits when it answers Ok; anything else rolls back. Inside
    // runAudited on the same thread it runs in a savepoint of that
    // transaction instead.
    template <typename T, typename Body>
    CoordResult<T> write_(Body&& body);
    // Runs `body(tx)` on a reader connection; with `snapshot` inside one
    // read transaction, so several statements see one state.
    template <typename T, typename Body>
    CoordResult<T> read_(Body&& body, bool snapshot = false);

    std::unique_ptr<SqliteDatabase> takeReader_(std::string& error);
    void giveBackReader_(std::unique_ptr<SqliteDatabase> reader);
    bool openConnection_(SqliteDatabase& db, bool readOnly, std::string& error) const;

    // Steps of the device operations, inside a write transaction.
    // Sets one time-stamp column of a device (`update` is a fixed statement:
    // id, stamp, now in that order) and records the change of `changeKind`.
    CoordResult<DeviceRecord> stampDevice_(const std::string& deviceId, const char* update, const std::string& stamp,
        const char* changeKind, std::int64_t nowMs);
    CoordResult<DeviceRecord> readDevice_(SqliteTransaction& tx, const std::string& deviceId);
    CoordResult<std::string> ensureLease_(SqliteTransaction& tx, const std::string& hotspotId,
        const std::string& deviceId, std::int64_t nowMs);
    void quarantineLease_(SqliteTransaction& tx, const std::string& hotspotId, const std::string& deviceId,
        std::int64_t nowMs, std::int64_t quarantineUntilMs);
    void appendChange_(SqliteTransaction& tx, const std::string& hotspotId, const std::string& deviceId,
        const char* kind, std::int64_t nowMs);
    CoordResult<DeviceRecord> moveDevice_(SqliteTransaction& tx, const std::string& deviceId,
        const std::string& toWorkspaceId, const std::string& toHotspotId, bool wanted, std::int64_t nowMs,
        std::int64_t quarantineUntilMs);

    // Fixed at construction.
    const std::string path_;
    const int busyTimeoutMs_;
    const int readerLimit_;
    int schemaVersion_ = 0;

    // The one writer connection, under writerLock_.
    RyMutex writerLock_;
    SqliteDatabase writer_;
    // The store whose runAudited transaction the calling thread is inside
    // (it then holds writerLock_).
    static thread_local const SqliteCoordStore* auditedWriter_;

    // Idle reader connections, under readersLock_ (each one used by one
    // caller at a time once taken).
    RyMutex readersLock_;
    std::vector<std::unique_ptr<SqliteDatabase>> readers_;
};

template <typename T, typename Body>
CoordResult<T> SqliteCoordStore::write_(Body&& body)
{
    if (auditedWriter_ == this) {
        SqliteTransaction begin(writer_);
        if (!begin.run(begin.prepare("SAVEPOINT audited_write")))
            return begin.template failure<T>();
        CoordResult<T> result = [&] {
            SqliteTransaction tx(writer_);
            CoordResult<T> answer = body(tx);
            if (answer.ok() && tx.failed())
                answer = tx.template failure<T>();
            return answer;
        }();
        SqliteTransaction end(writer_);
        if (!result.ok())
            (void)end.run(end.prepare("ROLLBACK TO audited_write"));
        if (!end.run(end.prepare("RELEASE audited_write")) && result.ok())
            result = end.template failure<T>();
        return result;
    }
    RyMutexLocker locker(&writerLock_);
    SqliteTransaction begin(writer_);
    if (!begin.run(begin.prepare("BEGIN IMMEDIATE")))
        return begin.template failure<T>();
    CoordResult<T> result = [&] {
        SqliteTransaction tx(writer_);
        CoordResult<T> answer = body(tx);
        if (answer.ok() && tx.failed())
            answer = tx.template failure<T>();
        return answer;
    }();
    if (result.ok()) {
        SqliteTransaction commit(writer_);
        if (commit.run(commit.prepare("COMMIT")))
            return result;
        result = commit.template failure<T>();
    }
    SqliteTransaction rollback(writer_);
    (void)rollback.run(rollback.prepare("ROLLBACK"));
    return result;
}

template <typename T, typename Body>
CoordResult<T> SqliteCoordStore::read_(Body&& body, bool snapshot)
{
    std::string error;
    std::unique_ptr<SqliteDatabase> reader = takeReader_(error);
    if (!reader)
        return CoordResult<T>::failure(CoordCode::Failed, error);
    CoordResult<T> result = [&] {
        SqliteTransaction begin(*reader);
        if (snapshot && !begin.run(begin.prepare("BEGIN")))
            return begin.template failure<T>();
        CoordResult<T> answer = [&] {
            SqliteTransaction tx(*reader);
            CoordResult<T> inner = body(tx);
            if (inner.ok() && tx.failed())
                inner = tx.template failure<T>();
            return inner;
        }();
        if (snapshot) {
            SqliteTransaction end(*reader);
            (void)end.run(end.prepare("COMMIT"));
        }
        return answer;
    }();
    giveBackReader_(std::move(reader));
    return result;
}
