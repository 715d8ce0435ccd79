// Opening, the retries, and the operations on users, sessions, workspaces,
// instances, the change feed, the audit log and control requests. Devices,
// hotspots and leases are in PostgresCoordStoreDevices.cpp.
#include "server/coord/store/postgres/PostgresCoordStore.h"

#include "server/coord/store/postgres/PgConnectionString.h"

#include <chrono>
#include <random>
#include <thread>

#define RY_USER_COLUMNS \
    "id, email, display_name, password_hash, platform_admin, disabled, default_workspace_id, created_at," \
    " password_changed_at"
#define RY_SESSION_COLUMNS "token_hash, user_id, created_at, expires_at, revoked, used_at"
#define RY_WORKSPACE_COLUMNS "id, name, owner_user_id, created_at"

namespace {

UserRecord readUser(const PgStatement& s)
{
    UserRecord user;
    user.id = s.text(0);
    user.email = s.text(1);
    user.displayName = s.text(2);
    user.passwordHash = s.text(3);
    user.platformAdmin = s.boolean(4);
    user.disabled = s.boolean(5);
    user.defaultWorkspaceId = s.text(6);
    user.createdAtMs = s.int64(7);
    user.passwordChangedAtMs = s.int64(8);
    return user;
}

SessionRecord readSession(const PgStatement& s)
{
    SessionRecord session;
    session.tokenHash = s.text(0);
    session.userId = s.text(1);
    session.createdAtMs = s.int64(2);
    session.expiresAtMs = s.int64(3);
    session.revoked = s.boolean(4);
    session.usedAtMs = s.int64(5);
    return session;
}

WorkspaceRecord readWorkspace(const PgStatement& s, int first = 0)
{
    WorkspaceRecord workspace;
    workspace.id = s.text(first);
    workspace.name = s.text(first + 1);
    workspace.ownerUserId = s.text(first + 2);
    workspace.createdAtMs = s.int64(first + 3);
    return workspace;
}

ControlRequestRecord readControl(const PgStatement& s)
{
    ControlRequestRecord request;
    request.id = s.text(0);
    request.deviceId = s.text(1);
    request.action = s.text(2);
    request.configJson = s.text(3);
    request.state = s.text(4);
    request.result = s.text(5);
    request.createdAtMs = s.int64(6);
    request.completedAtMs = s.int64(7);
    return request;
}

void (*changeInsertHook)() = nullptr;

}  // namespace

void PostgresCoordStore::TEST_setChangeInsertHook(void (*hook)())
{
    changeInsertHook = hook;
}

// ---- opening ----

thread_local const PostgresCoordStore* PostgresCoordStore::auditedStore_ = nullptr;
thread_local PgConnection* PostgresCoordStore::auditedConnection_ = nullptr;
thread_local bool PostgresCoordStore::auditedRetryable_ = false;

PostgresCoordStore::PostgresCoordStore(std::string location, const Options& options)
    : location_(std::move(location)),
      pool_(PgConnection::Settings{options.conninfo, options.statementTimeoutMs, options.lockTimeoutMs,
                options.connectTimeoutS},
          options.connections)
{
}

PostgresCoordStore::~PostgresCoordStore() = default;

void PostgresCoordStore::pauseBeforeRetry_()
{
    // Apart at random, so two conflicting writers do not meet again.
    thread_local std::minstd_rand random(static_cast<unsigned>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^
        std::hash<std::thread::id>()(std::this_thread::get_id())));
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 46));
}

CoordResult<std::unique_ptr<PostgresCoordStore>> PostgresCoordStore::open(const Options& options)
{
    using Result = CoordResult<std::unique_ptr<PostgresCoordStore>>;
    const std::string refused = PgConnectionString::refusal(options.conninfo);
    if (!refused.empty())
        return Result::failure(CoordCode::Invalid, refused);
    std::unique_ptr<PostgresCoordStore> store(
        new PostgresCoordStore(PgConnectionString::redacted(options.conninfo), options));
    {
        PgOutcome why;
        std::unique_ptr<PgConnection> first = store->pool_.take(why);
        if (!first)
            return Result::failure(CoordCode::Unavailable, "cannot connect to the store: " + why.message);
        store->pool_.giveBack(std::move(first));
    }
    const CoordResult<> migrated =
        store->migrate_(options.migrations.empty() ? PostgresCoordSchema::migrations() : options.migrations);
    if (!migrated.ok())
        return Result::failure(migrated.code, migrated.message);
    return Result::success(std::move(store));
}

CoordResult<> PostgresCoordStore::migrate_(const std::vector<PostgresMigration>& migrations)
{
    const int known = migrations.empty() ? 0 : migrations.back().version;
    PgOutcome why;
    std::unique_ptr<PgConnection> connection = pool_.open(why);
    if (!connection)
        return CoordResult<>::failure(CoordCode::Unavailable, "cannot connect to the store: " + why.message);
    auto undo = [&] { (void)connection->command("ROLLBACK"); };
    for (;;) {
        PgTransaction tx(*connection);
        // One instance migrates at a time; the others then find it done.
        tx.command("BEGIN");
        PgStatement* lock = tx.prepare("SELECT pg_advisory_xact_lock($1)");
        if (lock != nullptr)
            lock->bind(1, PostgresCoordSchema::kMigrationLock);
        tx.run(lock);
        std::int64_t tables = 0;
        bool versioned = false;
        PgStatement* count = tx.prepare(
            "SELECT count(*), count(*) FILTER (WHERE table_name = 'schema_version') FROM information_schema.tables"
            " WHERE table_schema = current_schema()");
        if (tx.next(count)) {
            tables = count->int64(0);
            versioned = count->int64(1) > 0;
        }
        if (tx.failed()) {
            undo();
            return CoordResult<>::failure(tx.code(), "cannot open store " + location_ + ": " + tx.message());
        }
        int current = 0;
        if (tables > 0) {
            if (!versioned) {
                undo();
                return CoordResult<>::failure(CoordCode::Failed, "store " + location_ + " is not a coordination store");
            }
            PgStatement* version = tx.prepare("SELECT coalesce(max(version), 0) FROM schema_version");
            if (tx.next(version))
                current = static_cast<int>(version->int64(0));
            if (tx.failed()) {
                undo();
                return CoordResult<>::failure(CoordCode::Failed, "store " + location_ + " is not a coordination store");
            }
        }
        if (current > known) {
            undo();
            return CoordResult<>::failure(CoordCode::Failed, "store " + location_ + " has schema version " +
                std::to_string(current) + ", this program knows " + std::to_string(known));
        }
        const PostgresMigration* next = nullptr;
        for (const PostgresMigration& migration : migrations) {
            if (migration.version > current) {
                next = &migration;
                break;
            }
        }
        if (next == nullptr) {
            undo();
            schemaVersion_ = current;
            return CoordResult<>::success({});
        }
        std::string failedStep;
        for (const char* step : next->steps) {
            if (!tx.command(step)) {
                failedStep = step;
                break;
            }
        }
        if (failedStep.empty()) {
            PgStatement* insert = tx.prepare("INSERT INTO schema_version (version, applied_at) VALUES ($1, 0)");
            if (insert != nullptr)
                insert->bind(1, next->version);
            if (!tx.run(insert))
                failedStep = "INSERT INTO schema_version";
        }
        if (!failedStep.empty()) {
            undo();
            return CoordResult<>::failure(CoordCode::Failed, "migration " + std::to_string(next->version) +
                " failed at: " + failedStep + ": " + tx.message());
        }
        if (!tx.command("COMMIT"))
            return CoordResult<>::failure(tx.code(), "cannot open store " + location_ + ": " + tx.message());
    }
}

// ---- users ----

CoordResult<UserRecord> PostgresCoordStore::createUser(const UserRecord& user)
{
    return write_<UserRecord>([&](PgTransaction& tx) {
        UserRecord stored = user;
        stored.email = normalizeEmail(user.email);
        if (stored.email.empty())
            return CoordResult<UserRecord>::failure(CoordCode::Invalid, "E-mail is empty");
        PgStatement* taken = tx.prepare("SELECT 1 FROM users WHERE email = $1");
        if (taken != nullptr)
            taken->bind(1, stored.email);
        if (tx.next(taken))
            return CoordResult<UserRecord>::failure(CoordCode::Conflict, "User already exists");
        PgStatement* insert = tx.prepare("INSERT INTO users (" RY_USER_COLUMNS ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)");
        if (insert != nullptr) {
            insert->bind(1, stored.id).bind(2, stored.email).bind(3, stored.displayName).bind(4, stored.passwordHash);
            insert->bind(5, stored.platformAdmin).bind(6, stored.disabled).bind(7, stored.defaultWorkspaceId);
            insert->bind(8, stored.createdAtMs).bind(9, stored.passwordChangedAtMs);
        }
        tx.run(insert);
        return CoordResult<UserRecord>::success(stored);
    });
}

CoordResult<UserRecord> PostgresCoordStore::findUserByEmail(const std::string& email)
{
    const std::string normalized = normalizeEmail(email);
    return read_<UserRecord>([&](PgTransaction& tx) {
        PgStatement* s = tx.prepare("SELECT " RY_USER_COLUMNS " FROM users WHERE email = $1");
        if (s != nullptr)
            s->bind(1, normalized);
        if (tx.next(s))
            return CoordResult<UserRecord>::success(readUser(*s));
        return CoordResult<UserRecord>::failure(CoordCode::NotFound, "User not found");
    });
}

CoordResult<UserRecord> PostgresCoordStore::findUser(const std::string& userId)
{
    return read_<UserRecord>([&](PgTransaction& tx) {
        PgStatement* s = tx.prepare("SELECT " RY_USER_COLUMNS " FROM users WHERE id = $1");
        if (s != nullptr)
            s->bind(1, userId);
        if (tx.next(s))
            return CoordResult<UserRecord>::success(readUser(*s));
        return CoordResult<UserRecord>::failure(CoordCode::NotFound, "User not found");
    });
}

CoordResult<std::vector<UserRecord>> PostgresCoordStore::listUsers()
{
    return read_<std::vector<UserRecord>>([&](PgTransaction& tx) {
        std::vector<UserRecord> users;
        PgStatement* s = tx.prepare("SELECT " RY_USER_COLUMNS " FROM users ORDER BY email");
        while (tx.next(s))
            users.push_back(readUser(*s));
        return CoordResult<std::vector<UserRecord>>::success(std::move(users));
    });
}

CoordResult<> PostgresCoordStore::setPasswordHash(const std::string& userId, const std::string& hash, std::int64_t nowMs)
{
    return write_<CoordNone>([&](PgTransaction& tx) {
        PgStatement* update =
            tx.prepare("UPDATE users SET password_hash = $2, password_changed_at = $3 WHERE id = $1");
        if (update != nullptr)
            update->bind(1, userId).bind(2, hash).bind(3, nowMs);
        if (tx.run(update) && tx.changes() == 0)
            return CoordResult<>::failure(CoordCode::NotFound, "User not found");
        PgStatement* revoke = tx.prepare("UPDATE sessions SET revoked = 1 WHERE user_id = $1 AND revoked = 0");
        if (revoke != nullptr)
            revoke->bind(1, userId);
        tx.run(revoke);
        return CoordResult<>::success({});
    });
}

CoordResult<> PostgresCoordStore::setUserDisabled(const std::string& userId, bool disabled, std::int64_t nowMs)
{
    return write_<CoordNone>([&](PgTransaction& tx) {
        PgStatement* update = tx.prepare("UPDATE users SET disabled = $2 WHERE id = $1");
        if (update != nullptr)
            update->bind(1, userId).bind(2, disabled);
        if (tx.run(update) && tx.changes() == 0)
            return CoordResult<>::failure(CoordCode::NotFound, "User not found");
        if (disabled) {
            PgStatement* revoke = tx.prepare("UPDATE sessions SET revoked = 1 WHERE user_id = $1 AND revoked = 0");
            if (revoke != nullptr)
                revoke->bind(1, userId);
            tx.run(revoke);
            // Their channels would otherwise outlive the sessions: a device
            // token stays valid for its own lifetime.
            std::vector<std::pair<std::string, std::string>> devices;
            PgStatement* owned = tx.prepare("SELECT id, hotspot_id FROM devices WHERE owner_user_id = $1 ORDER BY id");
            if (owned != nullptr)
                owned->bind(1, userId);
            while (tx.next(owned))
                devices.emplace_back(owned->text(0), owned->text(1));
            for (const auto& [deviceId, hotspotId] : devices)
                appendChange_(tx, hotspotId, deviceId, "owner", nowMs);
        }
        return CoordResult<>::success({});
    });
}

// ---- sessions ----

CoordResult<SessionRecord> PostgresCoordStore::createSession(const SessionRecord& session, int maxSessionsPerUser)
{
    return write_<SessionRecord>([&](PgTransaction& tx) {
        const std::int64_t usedAt = session.usedAtMs > 0 ? session.usedAtMs : session.createdAtMs;
        PgStatement* insert =
            tx.prepare("INSERT INTO sessions (" RY_SESSION_COLUMNS ") VALUES ($1, $2, $3, $4, 0, $5)");
        if (insert != nullptr)
            insert->bind(1, session.tokenHash).bind(2, session.userId).bind(3, session.createdAtMs)
                .bind(4, session.expiresAtMs).bind(5, usedAt);
        tx.run(insert);
        // Past the limit the sessions used least recently go (a browser
        // or script signed in once and forgotten), so the table stays
        // bounded; the ones in use are the last to go.
        if (maxSessionsPerUser > 0) {
            PgStatement* trim = tx.prepare(
                "UPDATE sessions SET revoked = 1 WHERE user_id = $1 AND revoked = 0 AND token_hash NOT IN"
                " (SELECT token_hash FROM sessions WHERE user_id = $1 AND revoked = 0"
                " ORDER BY used_at DESC, created_at DESC, ord DESC LIMIT $2)");
            if (trim != nullptr)
                trim->bind(1, session.userId).bind(2, maxSessionsPerUser);
            tx.run(trim);
        }
        SessionRecord stored = session;
        stored.revoked = false;
        stored.usedAtMs = usedAt;
        return CoordResult<SessionRecord>::success(stored);
    });
}

CoordResult<> PostgresCoordStore::touchSession(const std::string& tokenHash, std::int64_t nowMs)
{
    return write_<CoordNone>([&](PgTransaction& tx) {
        PgStatement* s = tx.prepare("UPDATE sessions SET used_at = $2 WHERE token_hash = $1 AND revoked = 0 AND used_at < $2");
        if (s != nullptr)
            s->bind(1, tokenHash).bind(2, nowMs);
        tx.run(s);
        return CoordResult<>::success({});
    });
}

CoordResult<SessionRecord> PostgresCoordStore::findSession(const std::string& tokenHash, std::int64_t nowMs)
{
    return read_<SessionRecord>([&](PgTransaction& tx) {
        PgStatement* s = tx.prepare("SELECT " RY_SESSION_COLUMNS
                                        " FROM sessions WHERE token_hash = $1 AND revoked = 0 AND expires_at > $2");
        if (s != nullptr)
            s->bind(1, tokenHash).bind(2, nowMs);
        if (tx.next(s))
            return CoordResult<SessionRecord>::success(readSession(*s));
        return CoordResult<SessionRecord>::failure(CoordCode::NotFound, "Session not found");
    });
}

CoordResult<> PostgresCoordStore::revokeSession(const std::string& tokenHash)
{
    return write_<CoordNone>([&](PgTransaction& tx) {
        PgStatement* s = tx.prepare("UPDATE sessions SET revoked = 1 WHERE token_hash = $1");
        if (s != nullptr)
            s->bind(1, tokenHash);
        if (tx.run(s) && tx.changes() == 0)
            return CoordResult<>::failure(CoordCode::NotFound, "Session not found");
        return CoordResult<>::success({});
    });
}

// ---- workspaces ----

CoordResult<WorkspaceRecord> PostgresCoordStore::createWorkspace(const WorkspaceRecord& workspace)
{
    return write_<WorkspaceRecord>([&](PgTransaction& tx) {
        PgStatement* owner = tx.prepare("SELECT 1 FROM users WHERE id = $1");
        if (owner != nullptr)
            owner->bind(1, workspace.ownerUserId);
        if (!tx.next(owner))
            return CoordResult<WorkspaceRecord>::failure(CoordCode::NotFound, "User not found");
        PgStatement* insert = tx.prepare("INSERT INTO workspaces (" RY_WORKSPACE_COLUMNS ") VALUES ($1, $2, $3, $4)");
        if (insert != nullptr)
            insert->bind(1, workspace.id).bind(2, workspace.name).bind(3, workspace.ownerUserId).bind(4, workspace.createdAtMs);
        tx.run(insert);
        PgStatement* member = tx.prepare(
            "INSERT INTO memberships (workspace_id, user_id, role, joined_at) VALUES ($1, $2, 'owner', $3)");
        if (member != nullptr)
            member->bind(1, workspace.id).bind(2, workspace.ownerUserId).bind(3, workspace.createdAtMs);
        tx.run(member);
        return CoordResult<WorkspaceRecord>::success(workspace);
    });
}

CoordResult<WorkspaceRecord> PostgresCoordStore::findWorkspace(const std::string& workspaceId)
{
    return read_<WorkspaceRecord>([&](PgTransaction& tx) {
        PgStatement* s = tx.prepare("SELECT " RY_WORKSPACE_COLUMNS " FROM workspaces WHERE id = $1");
        if (s != nullptr)
            s->bind(1, workspaceId);
        if (tx.next(s))
            return CoordResult<WorkspaceRecord>::success(readWorkspace(*s));
        return CoordResult<WorkspaceRecord>::failure(CoordCode::NotFound, "Workspace not found");
    });
}

CoordResult<std::vector<WorkspaceRecord>> PostgresCoordStore::listWorkspaces()
{
    return read_<std::vector<WorkspaceRecord>>([&](PgTransaction& tx) {
        std::vector<WorkspaceRecord> all;
        PgStatement* s = tx.prepare("SELECT " RY_WORKSPACE_COLUMNS " FROM workspaces ORDER BY created_at, id");
        while (tx.next(s))
            all.push_back(readWorkspace(*s));
        return CoordResult<std::vector<WorkspaceRecord>>::success(std::move(all));
    });
}

CoordResult<std::vector<MembershipRecord>> PostgresCoordStore::workspacesOfUser(const std::string& userId)
{
    return read_<std::vector<MembershipRecord>>([&](PgTransaction& tx) {
        std::vector<MembershipRecord> all;
        PgStatement* s = tx.prepare(
            "SELECT w.id, w.name, w.owner_user_id, w.created_at, m.role, m.joined_at FROM memberships m"
            " JOIN workspaces w ON w.id = m.workspace_id WHERE m.user_id = $1 ORDER BY m.joined_at, m.ord");
        if (s != nullptr)
            s->bind(1, userId);
        while (tx.next(s)) {
            MembershipRecord membership;
            membership.workspace = readWorkspace(*s);
            membership.userId = userId;
            membership.role = s->text(4);
            membership.joinedAtMs = s->int64(5);
            all.push_back(std::move(membership));
        }
        return CoordResult<std::vector<MembershipRecord>>::success(std::move(all));
    });
}

CoordResult<> PostgresCoordStore::setMember(const std::string& workspaceId, const std::string& userId,
    const std::string& role, std::int64_t nowMs)
{
    return write_<CoordNone>([&](PgTransaction& tx) {
        if (role != "owner" && role != "admin" && role != "member")
            return CoordResult<>::failure(CoordCode::Invalid, "Invalid role: " + role);
        PgStatement* workspace = tx.prepare("SELECT 1 FROM workspaces WHERE id = $1");
        if (workspace != nullptr)
            workspace->bind(1, workspaceId);
        if (!tx.next(workspace))
            return CoordResult<>::failure(CoordCode::NotFound, "Workspace not found");
        PgStatement* user = tx.prepare("SELECT 1 FROM users WHERE id = $1");
        if (user != nullptr)
            user->bind(1, userId);
        if (!tx.next(user))
            return CoordResult<>::failure(CoordCode::NotFound, "User not found");
        PgStatement* upsert = tx.prepare(
            "INSERT INTO memberships (workspace_id, user_id, role, joined_at) VALUES ($1, $2, $3, $4)"
            " ON CONFLICT (workspace_id, user_id) DO UPDATE SET role = excluded.role");
        if (upsert != nullptr)
            upsert->bind(1, workspaceId).bind(2, userId).bind(3, role).bind(4, nowMs);
        tx.run(upsert);
        return CoordResult<>::success({});
    });
}

CoordResult<std::string> PostgresCoordStore::memberRole(const std::string& workspaceId, const std::string& userId)
{
    return read_<std::string>([&](PgTransaction& tx) {
        PgStatement* s = tx.prepare("SELECT role FROM memberships WHERE workspace_id = $1 AND user_id = $2");
        if (s != nullptr)
            s->bind(1, workspaceId).bind(2, userId);
        if (tx.next(s))
            return CoordResult<std::string>::success(s->text(0));
        return CoordResult<std::string>::failure(CoordCode::NotFound, "Not a member of this workspace");
    });
}

// ---- instances ----

CoordResult<> PostgresCoordStore::saveInstance(const InstanceRecord& instance)
{
    return write_<CoordNone>([&](PgTransaction& tx) {
        PgStatement* s = tx.prepare(
            "INSERT INTO instances (name, public_url, relay_host, relay_port) VALUES ($1, $2, $3, $4)"
            " ON CONFLICT (name) DO UPDATE SET public_url = excluded.public_url, relay_host = excluded.relay_host,"
            " relay_port = excluded.relay_port");
        if (s != nullptr)
            s->bind(1, instance.name).bind(2, instance.publicUrl).bind(3, instance.relayHost).bind(4, instance.relayPort);
        tx.run(s);
        return CoordResult<>::success({});
    });
}

CoordResult<InstanceRecord> PostgresCoordStore::findInstance(const std::string& name)
{
    return read_<InstanceRecord>([&](PgTransaction& tx) {
        PgStatement* s = tx.prepare("SELECT name, public_url, relay_host, relay_port FROM instances WHERE name = $1");
        if (s != nullptr)
            s->bind(1, name);
        if (!tx.next(s))
            return CoordResult<InstanceRecord>::failure(CoordCode::NotFound, "Instance not found");
        InstanceRecord instance;
        instance.name = s->text(0);
        instance.publicUrl = s->text(1);
        instance.relayHost = s->text(2);
        instance.relayPort = static_cast<std::int32_t>(s->int64(3));
        return CoordResult<InstanceRecord>::success(instance);
    });
}

CoordResult<std::vector<InstanceRecord>> PostgresCoordStore::listInstances()
{
    return read_<std::vector<InstanceRecord>>([&](PgTransaction& tx) {
        std::vector<InstanceRecord> all;
        PgStatement* s = tx.prepare("SELECT name, public_url, relay_host, relay_port FROM instances ORDER BY name");
        while (tx.next(s)) {
            InstanceRecord instance;
            instance.name = s->text(0);
            instance.publicUrl = s->text(1);
            instance.relayHost = s->text(2);
            instance.relayPort = static_cast<std::int32_t>(s->int64(3));
            all.push_back(std::move(instance));
        }
        return CoordResult<std::vector<InstanceRecord>>::success(std::move(all));
    });
}

// ---- change feed and audit log ----

void PostgresCoordStore::appendChange_(PgTransaction& tx, const std::string& hotspotId, const std::string& deviceId,
    const char* kind, std::int64_t nowMs)
{
    if (hotspotId.empty())
        return;
    // Numbers are handed out at the insert but seen at the commit: without
    // taking turns here, row 41 could commit after row 42, and a reader that
    // had seen 42 would never read 41. Held until this transaction ends.
    PgStatement* lock = tx.prepare("SELECT pg_advisory_xact_lock($1)");
    if (lock != nullptr)
        lock->bind(1, PostgresCoordSchema::kChangeFeedLock);
    tx.run(lock);
    PgStatement* s = tx.prepare("INSERT INTO changes (hotspot_id, device_id, kind, at) VALUES ($1, $2, $3, $4)");
    if (s != nullptr)
        s->bind(1, hotspotId).bind(2, deviceId).bind(3, kind).bind(4, nowMs);
    tx.run(s);
    // Delivered at the commit, and only with it.
    PgStatement* notify = tx.prepare("SELECT pg_notify($1, '')");
    if (notify != nullptr)
        notify->bind(1, PostgresCoordSchema::kChannel);
    tx.run(notify);
    if (changeInsertHook != nullptr && !tx.failed())
        changeInsertHook();
}

CoordResult<std::vector<ChangeRecord>> PostgresCoordStore::changesSince(std::int64_t afterSeq, int limit)
{
    return read_<std::vector<ChangeRecord>>([&](PgTransaction& tx) {
        std::vector<ChangeRecord> all;
        PgStatement* s = tx.prepare(
            "SELECT seq, hotspot_id, device_id, kind, at FROM changes WHERE seq > $1 ORDER BY seq LIMIT $2");
        if (s != nullptr)
            s->bind(1, afterSeq).bind(2, limit);
        while (tx.next(s))
            all.push_back(ChangeRecord{s->int64(0), s->text(1), s->text(2), s->text(3), s->int64(4)});
        return CoordResult<std::vector<ChangeRecord>>::success(std::move(all));
    });
}

CoordResult<> PostgresCoordStore::pruneChanges(std::int64_t olderThanMs)
{
    return write_<CoordNone>([&](PgTransaction& tx) {
        PgStatement* s = tx.prepare("DELETE FROM changes WHERE at < $1");
        if (s != nullptr)
            s->bind(1, olderThanMs);
        tx.run(s);
        return CoordResult<>::success({});
    });
}

CoordResult<std::int64_t> PostgresCoordStore::pruneExpired(std::int64_t nowMs)
{
    return write_<std::int64_t>([&](PgTransaction& tx) {
        std::int64_t removed = 0;
        PgStatement* sessions = tx.prepare("DELETE FROM sessions WHERE revoked = 1 OR expires_at <= $1");
        if (sessions != nullptr)
            sessions->bind(1, nowMs);
        if (tx.run(sessions))
            removed += tx.changes();
        PgStatement* tokens = tx.prepare("DELETE FROM device_tokens WHERE revoked = 1 OR expires_at <= $1"
                                             " OR (grace_until > 0 AND grace_until <= $1)");
        if (tokens != nullptr)
            tokens->bind(1, nowMs);
        if (tx.run(tokens))
            removed += tx.changes();
        PgStatement* leases =
            tx.prepare("DELETE FROM leases WHERE state = 'quarantine' AND quarantine_until <= $1");
        if (leases != nullptr)
            leases->bind(1, nowMs);
        if (tx.run(leases))
            removed += tx.changes();
        return CoordResult<std::int64_t>::success(removed);
    });
}

CoordResult<> PostgresCoordStore::appendAudit(const AuditRecord& entry)
{
    return write_<CoordNone>([&](PgTransaction& tx) {
        PgStatement* s = tx.prepare("INSERT INTO audit_log (at, actor, action, detail) VALUES ($1, $2, $3, $4)");
        if (s != nullptr)
            s->bind(1, entry.atMs).bind(2, entry.actor).bind(3, entry.action).bind(4, entry.detail);
        tx.run(s);
        return CoordResult<>::success({});
    });
}

CoordResult<> PostgresCoordStore::runAudited(const std::function<CoordResult<>(AuditRecord& entry)>& body)
{
    if (auditedStore_ == this)
        return CoordResult<>::failure(CoordCode::Failed, "Audited transactions do not nest");
    bool replaced = false;
    for (int attempt = 1;; ++attempt) {
        PgOutcome why;
        std::unique_ptr<PgConnection> connection = replaced ? pool_.open(why) : pool_.take(why);
        if (!connection)
            return CoordResult<>::failure(CoordCode::Unavailable,
                std::string(PgTransaction::kUnavailableText) + ": " + why.message);
        bool lost = false;
        bool retryable = false;
        bool committing = false;
        CoordResult<> result = [&] {
            {
                PgTransaction begin(*connection);
                if (!begin.command("BEGIN ISOLATION LEVEL REPEATABLE READ")) {
                    lost = begin.connectionLost();
                    return begin.failure<CoordNone>();
                }
            }
            AuditRecord entry;
            auditedStore_ = this;
            auditedConnection_ = connection.get();
            auditedRetryable_ = false;
            CoordResult<> answer = CoordResult<>::failure(CoordCode::Failed, "The operation failed");
            try {
                answer = body(entry);
            } catch (...) {
                auditedStore_ = nullptr;
                auditedConnection_ = nullptr;
                (void)connection->command("ROLLBACK");
                throw;
            }
            auditedStore_ = nullptr;
            auditedConnection_ = nullptr;
            retryable = auditedRetryable_;
            if (answer.ok() && !entry.action.empty()) {
                PgTransaction tx(*connection);
                PgStatement* s =
                    tx.prepare("INSERT INTO audit_log (at, actor, action, detail) VALUES ($1, $2, $3, $4)");
                if (s != nullptr)
                    s->bind(1, entry.atMs).bind(2, entry.actor).bind(3, entry.action).bind(4, entry.detail);
                if (!tx.run(s)) {
                    retryable = tx.retryable();
                    lost = tx.connectionLost();
                    answer = tx.failure<CoordNone>();
                }
            }
            if (answer.ok()) {
                committing = true;
                PgTransaction commit(*connection);
                if (commit.command("COMMIT"))
                    return answer;
                retryable = commit.retryable();
                return commit.failure<CoordNone>();
            }
            (void)connection->command("ROLLBACK");
            return answer;
        }();
        lost = lost || !connection->usable();
        pool_.giveBack(std::move(connection));
        if (result.ok())
            return result;
        if (retryable && attempt < kMaxAttempts) {
            pauseBeforeRetry_();
            continue;
        }
        if (lost && !replaced && !committing && attempt == 1) {
            replaced = true;
            pool_.dropIdle();
            continue;
        }
        return result;
    }
}

CoordResult<std::vector<AuditRecord>> PostgresCoordStore::listAudit(int limit)
{
    return read_<std::vector<AuditRecord>>([&](PgTransaction& tx) {
        std::vector<AuditRecord> all;
        PgStatement* s =
            tx.prepare("SELECT seq, at, actor, action, detail FROM audit_log ORDER BY seq DESC LIMIT $1");
        if (s != nullptr)
            s->bind(1, limit);
        while (tx.next(s))
            all.push_back(AuditRecord{s->int64(0), s->int64(1), s->text(2), s->text(3), s->text(4)});
        return CoordResult<std::vector<AuditRecord>>::success(std::move(all));
    });
}

// ---- control requests ----

CoordResult<> PostgresCoordStore::queueControlRequest(const ControlRequestRecord& request)
{
    return write_<CoordNone>([&](PgTransaction& tx) {
        PgStatement* device = tx.prepare("SELECT hotspot_id FROM devices WHERE id = $1");
        if (device != nullptr)
            device->bind(1, request.deviceId);
        if (!tx.next(device))
            return CoordResult<>::failure(CoordCode::NotFound, "Device not found");
        const std::string hotspotId = device->text(0);
        PgStatement* s = tx.prepare(
            "INSERT INTO control_requests (id, device_id, action, config, state, result, created_at, completed_at)"
            " VALUES ($1, $2, $3, $4, 'queued', '', $5, 0)");
        if (s != nullptr)
            s->bind(1, request.id).bind(2, request.deviceId).bind(3, request.action).bind(4, request.configJson)
                .bind(5, request.createdAtMs);
        tx.run(s);
        appendChange_(tx, hotspotId, request.deviceId, "control", request.createdAtMs);
        return CoordResult<>::success({});
    });
}

CoordResult<std::vector<ControlRequestRecord>> PostgresCoordStore::claimControlRequests(const std::string& deviceId)
{
    using Result = CoordResult<std::vector<ControlRequestRecord>>;
    return write_<std::vector<ControlRequestRecord>>([&](PgTransaction& tx) {
        std::vector<ControlRequestRecord> claimed;
        PgStatement* s = tx.prepare("SELECT id, device_id, action, config, state, result, created_at, completed_at"
                                        " FROM control_requests WHERE device_id = $1 AND state = 'queued'"
                                        " ORDER BY created_at, id");
        if (s != nullptr)
            s->bind(1, deviceId);
        while (tx.next(s))
            claimed.push_back(readControl(*s));
        if (tx.failed())
            return tx.failure<std::vector<ControlRequestRecord>>();
        PgStatement* mark = tx.prepare(
            "UPDATE control_requests SET state = 'delivered' WHERE device_id = $1 AND state = 'queued'");
        if (mark != nullptr)
            mark->bind(1, deviceId);
        tx.run(mark);
        for (ControlRequestRecord& request : claimed)
            request.state = "delivered";
        return Result::success(std::move(claimed));
    });
}

CoordResult<ControlRequestRecord> PostgresCoordStore::findControlRequest(const std::string& requestId)
{
    return read_<ControlRequestRecord>([&](PgTransaction& tx) {
        PgStatement* s = tx.prepare("SELECT id, device_id, action, config, state, result, created_at, completed_at"
                                        " FROM control_requests WHERE id = $1");
        if (s != nullptr)
            s->bind(1, requestId);
        if (tx.next(s))
            return CoordResult<ControlRequestRecord>::success(readControl(*s));
        return CoordResult<ControlRequestRecord>::failure(CoordCode::NotFound, "Control request not found");
    });
}

CoordResult<> PostgresCoordStore::completeControlRequest(const std::string& requestId, const std::string& result,
    std::int64_t nowMs)
{
    return write_<CoordNone>([&](PgTransaction& tx) {
        PgStatement* s = tx.prepare(
            "UPDATE control_requests SET state = 'done', result = $2, completed_at = $3 WHERE id = $1 AND state <> 'done'");
        if (s != nullptr)
            s->bind(1, requestId).bind(2, result).bind(3, nowMs);
        if (tx.run(s) && tx.changes() == 0)
            return CoordResult<>::failure(CoordCode::NotFound, "Control request not found");
        return CoordResult<>::success({});
    });
}
