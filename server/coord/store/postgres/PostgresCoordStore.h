// PostgresCoordStore: the coordination store in a PostgreSQL database,
// for a service that runs as several instances over one database.
//
// Reached through a libpq connection string given as it is ("store" option
// postgresql://... or postgres://...); a string holding a password or naming
// a remote TCP host without sslmode=verify-full is refused before any
// connection (PgConnectionString). open() brings the schema up to date.
//
// Every operation is one transaction at REPEATABLE READ on a connection of
// the pool, retried up to 5 times after a random 5-50 ms pause on a
// serialisation failure or deadlock; a connection found broken is replaced
// once, then the operation answers Unavailable. Each connection has a 5 s
// statement and lock time-out, so a stuck database answers Unavailable well
// inside an agent's request time-out. Times are the callers' milliseconds
// (never the server's clock), as with SQLite.
//
// A write that appends to the change feed first takes one advisory lock,
// which it holds until it commits: feed rows become visible in sequence
// order, so a reader that has seen row n never misses a row below n. The
// same transaction notifies PostgresCoordSchema::kChannel.
//
// Threads: every method may be called from any thread at once.
#pragma once

#include "server/coord/store/CoordStore.h"
#include "server/coord/store/postgres/PgConnectionPool.h"
#include "server/coord/store/postgres/PgTransaction.h"
#include "server/coord/store/postgres/PostgresCoordSchema.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class PostgresCoordStore final : public CoordStore {
public:
    static constexpr int kMaxAttempts = 5;

    struct Options {
        std::string conninfo;
        // Idle connections kept: the service gives its pool's threads + 2.
        int connections = 6;
        int statementTimeoutMs = 5000;
        int lockTimeoutMs = 5000;
        int connectTimeoutS = 5;
        // Empty: the compiled-in migrations. Tests pass others.
        std::vector<PostgresMigration> migrations;
    };

    // Connects and brings the schema up to date. Failures: the connection
    // string's refusal, "cannot connect to the store: <message>"
    // (Unavailable), "database <name> is not a coordination store" (tables
    // of another program), "store has schema version <n>, this program knows
    // <m>", "migration <n> failed at: <SQL text>: <server message>".
    static CoordResult<std::unique_ptr<PostgresCoordStore>> open(const Options& options);

    ~PostgresCoordStore() override;

    // The connection string with any credential removed.
    std::string location() const override { return location_; }
    int schemaVersion() const noexcept { return schemaVersion_; }
    const PgConnection::Settings& connectionSettings() const noexcept { return pool_.settings(); }

    // Called after a change row is inserted, before the commit; tests hold
    // a transaction there. Null: none.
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

private:
    PostgresCoordStore(std::string location, const Options& options);

    // Runs `body(tx)` in a REPEATABLE READ transaction, committing when it
    // answers Ok, with the retries above. Inside runAudited on the same
    // thread it runs in a savepoint of that transaction instead.
    template <typename T, typename Body>
    CoordResult<T> write_(Body&& body);
    // Runs `body(tx)` outside a transaction (one statement sees one state)
    // or, with `snapshot`, in a read-only REPEATABLE READ one.
    template <typename T, typename Body>
    CoordResult<T> read_(Body&& body, bool snapshot = false);
    // The common loop of both.
    template <typename T, typename Body>
    CoordResult<T> transact_(Body&& body, const char* begin, bool commit);

    static void pauseBeforeRetry_();
    CoordResult<> migrate_(const std::vector<PostgresMigration>& migrations);

    // Steps of the device operations, inside a write transaction.
    // Sets one time-stamp column of a device (`update` is a fixed statement:
    // id, stamp, now in that order) and records the change of `changeKind`.
    CoordResult<DeviceRecord> stampDevice_(const std::string& deviceId, const char* update, const std::string& stamp,
        const char* changeKind, std::int64_t nowMs);
    CoordResult<DeviceRecord> readDevice_(PgTransaction& tx, const std::string& deviceId);
    CoordResult<std::string> ensureLease_(PgTransaction& tx, const std::string& hotspotId,
        const std::string& deviceId, std::int64_t nowMs);
    void quarantineLease_(PgTransaction& tx, const std::string& hotspotId, const std::string& deviceId,
        std::int64_t nowMs, std::int64_t quarantineUntilMs);
    void appendChange_(PgTransaction& tx, const std::string& hotspotId, const std::string& deviceId,
        const char* kind, std::int64_t nowMs);
    CoordResult<DeviceRecord> moveDevice_(PgTransaction& tx, const std::string& deviceId,
        const std::string& toWorkspaceId, const std::string& toHotspotId, bool wanted, std::int64_t nowMs,
        std::int64_t quarantineUntilMs);

    // Fixed at construction.
    const std::string location_;
    int schemaVersion_ = 0;

    // Locks itself.
    PgConnectionPool pool_;

    // The runAudited transaction the calling thread is inside: its store,
    // its connection, and whether a write in it met a conflict that a new
    // run of the whole body may not meet.
    static thread_local const PostgresCoordStore* auditedStore_;
    static thread_local PgConnection* auditedConnection_;
    static thread_local bool auditedRetryable_;
};

template <typename T, typename Body>
CoordResult<T> PostgresCoordStore::transact_(Body&& body, const char* begin, bool commit)
{
    bool replaced = false;
    int attempts = 0;
    for (;;) {
        ++attempts;
        PgOutcome why;
        std::unique_ptr<PgConnection> connection = replaced ? pool_.open(why) : pool_.take(why);
        if (!connection)
            return CoordResult<T>::failure(CoordCode::Unavailable,
                std::string(PgTransaction::kUnavailableText) + ": " + why.message);
        bool lost = false;
        bool retryable = false;
        bool committing = false;
        CoordResult<T> result = [&] {
            PgTransaction tx(*connection);
            if (begin != nullptr && !tx.command(begin)) {
                lost = tx.connectionLost();
                return tx.template failure<T>();
            }
            CoordResult<T> answer = body(tx);
            // A body's own answer after a failed statement (NotFound for a
            // row it could not read) is only a consequence of that failure.
            if (tx.failed())
                answer = tx.template failure<T>();
            if (tx.failed()) {
                lost = tx.connectionLost();
                retryable = tx.retryable();
            }
            if (begin == nullptr)
                return answer;
            if (answer.ok() && commit) {
                committing = true;
                PgTransaction end(*connection);
                if (end.command("COMMIT"))
                    return answer;
                // A commit refused for a conflict changed nothing; a
                // connection lost during it may have committed, so that one
                // is not run again.
                retryable = end.retryable();
                return end.template failure<T>();
            }
            PgTransaction end(*connection);
            (void)end.command("ROLLBACK");
            return answer;
        }();
        pool_.giveBack(std::move(connection));
        if (result.ok())
            return result;
        if (retryable && attempts < kMaxAttempts) {
            pauseBeforeRetry_();
            continue;
        }
        if (lost && !replaced && !committing) {
            // Idle connections may all have died with the server: drop them
            // and try once on a new one.
            replaced = true;
            pool_.dropIdle();
            continue;
        }
        return result;
    }
}

template <typename T, typename Body>
CoordResult<T> PostgresCoordStore::write_(Body&& body)
{
    if (auditedStore_ == this && auditedConnection_ != nullptr) {
        PgConnection& connection = *auditedConnection_;
        PgTransaction begin(connection);
        if (!begin.command("SAVEPOINT audited_write"))
            return begin.template failure<T>();
        bool retryable = false;
        CoordResult<T> result = [&] {
            PgTransaction tx(connection);
            CoordResult<T> answer = body(tx);
            if (answer.ok() && tx.failed())
                answer = tx.template failure<T>();
            retryable = tx.retryable();
            return answer;
        }();
        if (retryable)
            auditedRetryable_ = true;
        PgTransaction end(connection);
        if (!result.ok())
            (void)end.command("ROLLBACK TO SAVEPOINT audited_write");
        if (!end.command("RELEASE SAVEPOINT audited_write") && result.ok())
            result = end.template failure<T>();
        return result;
    }
    return transact_<T>(std::forward<Body>(body), "BEGIN ISOLATION LEVEL REPEATABLE READ", true);
}

template <typename T, typename Body>
CoordResult<T> PostgresCoordStore::read_(Body&& body, bool snapshot)
{
    return transact_<T>(std::forward<Body>(body),
        snapshot ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY" : nullptr, true);
}
