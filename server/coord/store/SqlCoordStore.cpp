// The operations on users, sessions, workspaces, instances, the change
// feed, the audit log and control requests. Devices, hotspots and leases
// are in SqlCoordStoreDevices.cpp.
#include "server/coord/store/SqlCoordStore.h"

#include <utility>

// readUser reads these by position and createUser fills them with ?1 to ?9, so a column added in
// the middle shifts the later numbers in both.
#define RY_USER_COLUMNS \
    "id, email, display_name, password_hash, platform_admin, disabled, default_workspace_id, created_at," \
    " password_changed_at"
#define RY_SESSION_COLUMNS "token_hash, user_id, created_at, expires_at, revoked, used_at"
// workspacesOfUser selects the same four columns in the same order, spelled out with a table
// prefix, so that readWorkspace serves its join too.
#define RY_WORKSPACE_COLUMNS "id, name, owner_user_id, created_at"

namespace {

// Needs a statement that stands on a row, that is, one for which next has just answered true. The
// texts are copied, so the record outlives the statement.
UserRecord readUser(const SqlStatement& s)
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

SessionRecord readSession(const SqlStatement& s)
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

// `first` is the position of the workspace's id; name, owner and creation time must follow it
// directly. With the default 0 they take columns 0 to 3, which leaves 4 and 5 for the role and
// join time in workspacesOfUser.
WorkspaceRecord readWorkspace(const SqlStatement& s, int first = 0)
{
    WorkspaceRecord workspace;
    workspace.id = s.text(first);
    workspace.name = s.text(first + 1);
    workspace.ownerUserId = s.text(first + 2);
    workspace.createdAtMs = s.int64(first + 3);
    return workspace;
}

// Expects the eight columns in the order that claimControlRequests and findControlRequest each
// write out. They share no macro, so a change to one list has to be made in the other and here.
ControlRequestRecord readControl(const SqlStatement& s)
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
// Shared by every store in the process, not kept per object. They are plain pointers without a
// lock, so set them while no other thread works on a store.
void (*leaseInsertHook)() = nullptr;
void (*changeInsertHook)() = nullptr;

}  // namespace

// Passing null takes a hook out again, as both places that call one test the pointer first.
void SqlCoordStore::TEST_setLeaseInsertHook(void (*hook)())
{
    leaseInsertHook = hook;
}

void SqlCoordStore::TEST_setChangeInsertHook(void (*hook)())
{
    changeInsertHook = hook;
}

// The pointer is visible in this source file alone, so code elsewhere reaches the hook through
// this method.
void SqlCoordStore::runLeaseInsertHook_()
{
    if (leaseInsertHook != nullptr)
        leaseInsertHook();
}

// Statements whose wording differs per engine are put together once here, so the operations hand
// prepare a finished text. The dialect's pieces become part of the SQL and are not bound as
// values, so they must be constants of the program, never input. lockRow follows ?1 directly and
// has to bring its own leading blank.
SqlCoordStore::SqlCoordStore(const SqlDialect& dialect)
    : trimSessionsSql_(std::string("UPDATE sessions SET revoked = 1 WHERE user_id = ?1 AND revoked = 0 AND token_hash NOT IN"
                                   " (SELECT token_hash FROM sessions WHERE user_id = ?1 AND revoked = 0"
                                   " ORDER BY used_at DESC, created_at DESC, ") +
          dialect.insertOrder + " DESC LIMIT ?2)"),
      workspacesOfUserSql_(std::string("SELECT w.id, w.name, w.owner_user_id, w.created_at, m.role, m.joined_at"
                                       " FROM memberships m JOIN workspaces w ON w.id = m.workspace_id"
                                       " WHERE m.user_id = ?1 ORDER BY m.joined_at, m.") +
          dialect.insertOrder),
      lockHotspotSql_(std::string("SELECT subnet, prefix FROM hotspots WHERE id = ?1") + dialect.lockRow),
      startGraceSql_(std::string("UPDATE device_tokens SET grace_until = ") + dialect.smallerOf +
          "(expires_at, ?2) WHERE device_id = ?1 AND revoked = 0 AND grace_until = 0"),
      retriesDuplicateKeys_(dialect.retriesDuplicateKeys)
{
}

// ---- users ----

CoordResult<UserRecord> SqlCoordStore::createUser(const UserRecord& user)
{
    return write_<UserRecord>([&](SqlTransaction& tx) {
        // A copy, so that the answer carries the e-mail as it is stored and not as it was typed.
        UserRecord stored = user;
        stored.email = normalizeEmail(user.email);
        // Tested after normalizing, so that an address made of blanks alone is refused too.
        if (stored.email.empty())
            return CoordResult<UserRecord>::failure(CoordCode::Invalid, "E-mail is empty");
        // Looked up first so that a taken e-mail gets its own Conflict text. The comparison uses
        // the normalized form, so a spelling that differs only in case counts as taken.
        SqlStatement* taken = tx.prepare("SELECT 1 FROM users WHERE email = ?1");
        // A null statement is not bound but still goes to next or run, and columns are read only
        // after next has answered true. The operations below keep to the same pattern.
        if (taken != nullptr)
            taken->bind(1, stored.email);
        if (tx.next(taken))
            return CoordResult<UserRecord>::failure(CoordCode::Conflict, "User already exists");
        SqlStatement* insert = tx.prepare("INSERT INTO users (" RY_USER_COLUMNS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
        if (insert != nullptr) {
            insert->bind(1, stored.id).bind(2, stored.email).bind(3, stored.displayName).bind(4, stored.passwordHash);
            insert->bind(5, stored.platformAdmin).bind(6, stored.disabled).bind(7, stored.defaultWorkspaceId);
            insert->bind(8, stored.createdAtMs).bind(9, stored.passwordChangedAtMs);
        }
        tx.run(insert);
        return CoordResult<UserRecord>::success(stored);
    });
}

CoordResult<UserRecord> SqlCoordStore::findUserByEmail(const std::string& email)
{
    // The SQL compares the exact text, so the search must use the same form that createUser
    // stored.
    const std::string normalized = normalizeEmail(email);
    return read_<UserRecord>([&](SqlTransaction& tx) {
        SqlStatement* s = tx.prepare("SELECT " RY_USER_COLUMNS " FROM users WHERE email = ?1");
        if (s != nullptr)
            s->bind(1, normalized);
        if (tx.next(s))
            return CoordResult<UserRecord>::success(readUser(*s));
        return CoordResult<UserRecord>::failure(CoordCode::NotFound, "User not found");
    });
}

CoordResult<UserRecord> SqlCoordStore::findUser(const std::string& userId)
{
    return read_<UserRecord>([&](SqlTransaction& tx) {
        SqlStatement* s = tx.prepare("SELECT " RY_USER_COLUMNS " FROM users WHERE id = ?1");
        if (s != nullptr)
            s->bind(1, userId);
        if (tx.next(s))
            return CoordResult<UserRecord>::success(readUser(*s));
        return CoordResult<UserRecord>::failure(CoordCode::NotFound, "User not found");
    });
}

CoordResult<std::vector<UserRecord>> SqlCoordStore::listUsers()
{
    return read_<std::vector<UserRecord>>([&](SqlTransaction& tx) {
        std::vector<UserRecord> users;
        // Sorted by the stored lower-case form, so the case in which an address was typed has no
        // effect on the order.
        SqlStatement* s = tx.prepare("SELECT " RY_USER_COLUMNS " FROM users ORDER BY email");
        while (tx.next(s))
            users.push_back(readUser(*s));
        return CoordResult<std::vector<UserRecord>>::success(std::move(users));
    });
}

CoordResult<> SqlCoordStore::setPasswordHash(const std::string& userId, const std::string& hash, std::int64_t nowMs)
{
    // Both updates belong to one transaction: the new password never takes effect while the old
    // sessions are left standing.
    return write_<CoordNone>([&](SqlTransaction& tx) {
        SqlStatement* update =
            tx.prepare("UPDATE users SET password_hash = ?2, password_changed_at = ?3 WHERE id = ?1");
        if (update != nullptr)
            update->bind(1, userId).bind(2, hash).bind(3, nowMs);
        // No changed row means an unknown user only if the statement itself ran; the test of run
        // keeps a database failure from being answered as NotFound.
        if (tx.run(update) && tx.changes() == 0)
            return CoordResult<>::failure(CoordCode::NotFound, "User not found");
        // No session is spared, not even the one that asked for the change, since the store is not
        // told which that is.
        SqlStatement* revoke = tx.prepare("UPDATE sessions SET revoked = 1 WHERE user_id = ?1 AND revoked = 0");
        if (revoke != nullptr)
            revoke->bind(1, userId);
        tx.run(revoke);
        return CoordResult<>::success({});
    });
}

// Enabling a user again only clears the flag: sessions revoked by the disabling stay revoked, and
// no change is appended.
CoordResult<> SqlCoordStore::setUserDisabled(const std::string& userId, bool disabled, std::int64_t nowMs)
{
    return write_<CoordNone>([&](SqlTransaction& tx) {
        SqlStatement* update = tx.prepare("UPDATE users SET disabled = ?2 WHERE id = ?1");
        if (update != nullptr)
            update->bind(1, userId).bind(2, disabled);
        if (tx.run(update) && tx.changes() == 0)
            return CoordResult<>::failure(CoordCode::NotFound, "User not found");
        if (disabled) {
            SqlStatement* revoke = tx.prepare("UPDATE sessions SET revoked = 1 WHERE user_id = ?1 AND revoked = 0");
            if (revoke != nullptr)
                revoke->bind(1, userId);
            tx.run(revoke);
            // Their channels would otherwise outlive the sessions: a device
            // token stays valid for its own lifetime.
            std::vector<std::pair<std::string, std::string>> devices;
            // The rows are collected before the first append, so that reading is over when
            // appendChange_ begins to write through the same transaction.
            SqlStatement* owned = tx.prepare("SELECT id, hotspot_id FROM devices WHERE owner_user_id = ?1 ORDER BY id");
            if (owned != nullptr)
                owned->bind(1, userId);
            while (tx.next(owned))
                devices.emplace_back(owned->text(0), owned->text(1));
            // The list holds devices without a hotspot as well; appendChange_ passes over them.
            // With two devices assigned and one not, the feed gains two rows.
            for (const auto& [deviceId, hotspotId] : devices)
                appendChange_(tx, hotspotId, deviceId, "owner", nowMs);
        }
        return CoordResult<>::success({});
    });
}

// ---- sessions ----

CoordResult<SessionRecord> SqlCoordStore::createSession(const SessionRecord& session, int maxSessionsPerUser)
{
    return write_<SessionRecord>([&](SqlTransaction& tx) {
        // A session not used yet counts as used when it was created: usedAtMs 0 with createdAtMs
        // 5000 is stored as 5000. Left at 0, the new session would sort behind all used ones and
        // be the first that the trim below revokes.
        const std::int64_t usedAt = session.usedAtMs > 0 ? session.usedAtMs : session.createdAtMs;
        // revoked is a literal 0 whatever the record says; the returned copy is set to match.
        SqlStatement* insert =
            tx.prepare("INSERT INTO sessions (" RY_SESSION_COLUMNS ") VALUES (?1, ?2, ?3, ?4, 0, ?5)");
        if (insert != nullptr)
            insert->bind(1, session.tokenHash).bind(2, session.userId).bind(3, session.createdAtMs)
                .bind(4, session.expiresAtMs).bind(5, usedAt);
        tx.run(insert);
        // Past the limit the sessions used least recently go (a browser
        // or script signed in once and forgotten), so the table stays
        // bounded; the ones in use are the last to go.
        if (maxSessionsPerUser > 0) {
            // The inner SELECT picks the ?2 sessions to keep, latest use first, with ties settled
            // by creation time and then insert order; the user's other unrevoked sessions are
            // revoked. It runs after the insert, so the new session counts: with a limit of 2 and
            // sessions used at 100, 200 and 300, the one used at 100 goes. A limit of 0 would keep
            // none, hence the test above.
            SqlStatement* trim = tx.prepare(trimSessionsSql_.c_str());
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

CoordResult<> SqlCoordStore::touchSession(const std::string& tokenHash, std::int64_t nowMs)
{
    return write_<CoordNone>([&](SqlTransaction& tx) {
        // The comparison with used_at makes late calls harmless: with 300 stored, a touch at 200
        // matches no row.
        SqlStatement* s = tx.prepare("UPDATE sessions SET used_at = ?2 WHERE token_hash = ?1 AND revoked = 0 AND used_at < ?2");
        if (s != nullptr)
            s->bind(1, tokenHash).bind(2, nowMs);
        // The count of changed rows is left alone on purpose of the contract: an unknown or
        // revoked session, or a mark that is already as late, is answered Ok.
        tx.run(s);
        return CoordResult<>::success({});
    });
}

CoordResult<SessionRecord> SqlCoordStore::findSession(const std::string& tokenHash, std::int64_t nowMs)
{
    return read_<SessionRecord>([&](SqlTransaction& tx) {
        // A session ends at the very millisecond of expires_at: with 1000 stored, it is found at
        // 999 and no longer at 1000. pruneExpired deletes from the same edge on, so it does not
        // remove a session that this query would still find.
        SqlStatement* s = tx.prepare("SELECT " RY_SESSION_COLUMNS
                                        " FROM sessions WHERE token_hash = ?1 AND revoked = 0 AND expires_at > ?2");
        if (s != nullptr)
            s->bind(1, tokenHash).bind(2, nowMs);
        if (tx.next(s))
            return CoordResult<SessionRecord>::success(readSession(*s));
        // Unknown, revoked and expired sessions get the same answer, so the caller cannot tell
        // them apart.
        return CoordResult<SessionRecord>::failure(CoordCode::NotFound, "Session not found");
    });
}

CoordResult<> SqlCoordStore::revokeSession(const std::string& tokenHash)
{
    return write_<CoordNone>([&](SqlTransaction& tx) {
        // The old value of revoked is not tested, so revoking twice is Ok while the row exists;
        // after pruneExpired has deleted it, the answer is NotFound.
        SqlStatement* s = tx.prepare("UPDATE sessions SET revoked = 1 WHERE token_hash = ?1");
        if (s != nullptr)
            s->bind(1, tokenHash);
        if (tx.run(s) && tx.changes() == 0)
            return CoordResult<>::failure(CoordCode::NotFound, "Session not found");
        return CoordResult<>::success({});
    });
}

// ---- workspaces ----

CoordResult<WorkspaceRecord> SqlCoordStore::createWorkspace(const WorkspaceRecord& workspace)
{
    return write_<WorkspaceRecord>([&](SqlTransaction& tx) {
        // Checked before anything is written, so an unknown owner is answered NotFound and leaves
        // neither a workspace nor a membership.
        SqlStatement* owner = tx.prepare("SELECT 1 FROM users WHERE id = ?1");
        if (owner != nullptr)
            owner->bind(1, workspace.ownerUserId);
        if (!tx.next(owner))
            return CoordResult<WorkspaceRecord>::failure(CoordCode::NotFound, "User not found");
        SqlStatement* insert = tx.prepare("INSERT INTO workspaces (" RY_WORKSPACE_COLUMNS ") VALUES (?1, ?2, ?3, ?4)");
        if (insert != nullptr)
            insert->bind(1, workspace.id).bind(2, workspace.name).bind(3, workspace.ownerUserId).bind(4, workspace.createdAtMs);
        tx.run(insert);
        // memberRole and workspacesOfUser look for the user in memberships, not in owner_user_id.
        // Without this row the owner would not count as a member of the new workspace.
        SqlStatement* member = tx.prepare(
            "INSERT INTO memberships (workspace_id, user_id, role, joined_at) VALUES (?1, ?2, 'owner', ?3)");
        if (member != nullptr)
            member->bind(1, workspace.id).bind(2, workspace.ownerUserId).bind(3, workspace.createdAtMs);
        tx.run(member);
        return CoordResult<WorkspaceRecord>::success(workspace);
    });
}

CoordResult<WorkspaceRecord> SqlCoordStore::findWorkspace(const std::string& workspaceId)
{
    return read_<WorkspaceRecord>([&](SqlTransaction& tx) {
        SqlStatement* s = tx.prepare("SELECT " RY_WORKSPACE_COLUMNS " FROM workspaces WHERE id = ?1");
        if (s != nullptr)
            s->bind(1, workspaceId);
        if (tx.next(s))
            return CoordResult<WorkspaceRecord>::success(readWorkspace(*s));
        return CoordResult<WorkspaceRecord>::failure(CoordCode::NotFound, "Workspace not found");
    });
}

CoordResult<std::vector<WorkspaceRecord>> SqlCoordStore::listWorkspaces()
{
    return read_<std::vector<WorkspaceRecord>>([&](SqlTransaction& tx) {
        std::vector<WorkspaceRecord> all;
        // The id settles the order of workspaces created in the same millisecond, so that repeated
        // calls list them alike.
        SqlStatement* s = tx.prepare("SELECT " RY_WORKSPACE_COLUMNS " FROM workspaces ORDER BY created_at, id");
        while (tx.next(s))
            all.push_back(readWorkspace(*s));
        return CoordResult<std::vector<WorkspaceRecord>>::success(std::move(all));
    });
}

CoordResult<std::vector<MembershipRecord>> SqlCoordStore::workspacesOfUser(const std::string& userId)
{
    return read_<std::vector<MembershipRecord>>([&](SqlTransaction& tx) {
        std::vector<MembershipRecord> all;
        // Memberships with an equal join time are ordered further by the dialect's insert-order
        // column. The order matters because the first membership is the default of a user whose
        // defaultWorkspaceId is empty.
        SqlStatement* s = tx.prepare(workspacesOfUserSql_.c_str());
        if (s != nullptr)
            s->bind(1, userId);
        while (tx.next(s)) {
            MembershipRecord membership;
            membership.workspace = readWorkspace(*s);
            // Taken from the argument, as the query does not select the user id.
            membership.userId = userId;
            membership.role = s->text(4);
            membership.joinedAtMs = s->int64(5);
            all.push_back(std::move(membership));
        }
        return CoordResult<std::vector<MembershipRecord>>::success(std::move(all));
    });
}

CoordResult<> SqlCoordStore::setMember(const std::string& workspaceId, const std::string& userId,
    const std::string& role, std::int64_t nowMs)
{
    return write_<CoordNone>([&](SqlTransaction& tx) {
        // The role must match exactly, so "Owner" is refused; this happens before any statement is
        // prepared.
        if (role != "owner" && role != "admin" && role != "member")
            return CoordResult<>::failure(CoordCode::Invalid, "Invalid role: " + role);
        // The workspace is checked before the user, so when both are unknown the caller hears
        // about the workspace.
        SqlStatement* workspace = tx.prepare("SELECT 1 FROM workspaces WHERE id = ?1");
        if (workspace != nullptr)
            workspace->bind(1, workspaceId);
        if (!tx.next(workspace))
            return CoordResult<>::failure(CoordCode::NotFound, "Workspace not found");
        SqlStatement* user = tx.prepare("SELECT 1 FROM users WHERE id = ?1");
        if (user != nullptr)
            user->bind(1, userId);
        if (!tx.next(user))
            return CoordResult<>::failure(CoordCode::NotFound, "User not found");
        // Only the role is taken over for an existing member, who keeps the first joined_at and so
        // the place in workspacesOfUser: joined at 100 as "member" and set to "admin" at 500, the
        // row reads "admin", 100. The clause needs a unique key over both columns. The workspace's
        // owner_user_id is not touched, even for the role "owner".
        SqlStatement* upsert = tx.prepare(
            "INSERT INTO memberships (workspace_id, user_id, role, joined_at) VALUES (?1, ?2, ?3, ?4)"
            " ON CONFLICT (workspace_id, user_id) DO UPDATE SET role = excluded.role");
        if (upsert != nullptr)
            upsert->bind(1, workspaceId).bind(2, userId).bind(3, role).bind(4, nowMs);
        tx.run(upsert);
        return CoordResult<>::success({});
    });
}

CoordResult<std::string> SqlCoordStore::memberRole(const std::string& workspaceId, const std::string& userId)
{
    return read_<std::string>([&](SqlTransaction& tx) {
        // Neither the workspace nor the user is looked up on its own, so an unknown id of either
        // kind ends in the same NotFound as a non-member.
        SqlStatement* s = tx.prepare("SELECT role FROM memberships WHERE workspace_id = ?1 AND user_id = ?2");
        if (s != nullptr)
            s->bind(1, workspaceId).bind(2, userId);
        if (tx.next(s))
            return CoordResult<std::string>::success(s->text(0));
        return CoordResult<std::string>::failure(CoordCode::NotFound, "Not a member of this workspace");
    });
}

// ---- instances ----

CoordResult<> SqlCoordStore::saveInstance(const InstanceRecord& instance)
{
    return write_<CoordNone>([&](SqlTransaction& tx) {
        // The name is the key, and the other three columns are overwritten together. The record
        // must therefore be complete: an empty relayHost replaces a stored one.
        SqlStatement* s = tx.prepare(
            "INSERT INTO instances (name, public_url, relay_host, relay_port) VALUES (?1, ?2, ?3, ?4)"
            " ON CONFLICT (name) DO UPDATE SET public_url = excluded.public_url, relay_host = excluded.relay_host,"
            " relay_port = excluded.relay_port");
        if (s != nullptr)
            s->bind(1, instance.name).bind(2, instance.publicUrl).bind(3, instance.relayHost).bind(4, instance.relayPort);
        tx.run(s);
        return CoordResult<>::success({});
    });
}

CoordResult<InstanceRecord> SqlCoordStore::findInstance(const std::string& name)
{
    return read_<InstanceRecord>([&](SqlTransaction& tx) {
        // listInstances selects the same columns and also reads them by position, so the two lists
        // have to change together.
        SqlStatement* s = tx.prepare("SELECT name, public_url, relay_host, relay_port FROM instances WHERE name = ?1");
        if (s != nullptr)
            s->bind(1, name);
        if (!tx.next(s))
            return CoordResult<InstanceRecord>::failure(CoordCode::NotFound, "Instance not found");
        InstanceRecord instance;
        instance.name = s->text(0);
        instance.publicUrl = s->text(1);
        instance.relayHost = s->text(2);
        // Read as 64 bits and narrowed; a port written by saveInstance came from a 32-bit field
        // and fits.
        instance.relayPort = static_cast<std::int32_t>(s->int64(3));
        return CoordResult<InstanceRecord>::success(instance);
    });
}

CoordResult<std::vector<InstanceRecord>> SqlCoordStore::listInstances()
{
    return read_<std::vector<InstanceRecord>>([&](SqlTransaction& tx) {
        std::vector<InstanceRecord> all;
        SqlStatement* s = tx.prepare("SELECT name, public_url, relay_host, relay_port FROM instances ORDER BY name");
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

void SqlCoordStore::appendChange_(SqlTransaction& tx, const std::string& hotspotId, const std::string& deviceId,
    const char* kind, std::int64_t nowMs)
{
    // The feed is kept per hotspot, so a device without one leaves no row, and callers may pass an
    // empty id untested. The insert goes through the caller's transaction, so the row stays or
    // vanishes together with the write it reports.
    if (hotspotId.empty())
        return;
    // This call and afterChangeInsert_ enclose the insert in the same transaction. A feed row
    // written by an INSERT of its own elsewhere would go past both, and past the hook.
    beforeChangeInsert_(tx);
    // seq is not supplied: the database numbers the row, and changesSince reads by that number.
    SqlStatement* s = tx.prepare("INSERT INTO changes (hotspot_id, device_id, kind, at) VALUES (?1, ?2, ?3, ?4)");
    if (s != nullptr)
        s->bind(1, hotspotId).bind(2, deviceId).bind(3, kind).bind(4, nowMs);
    tx.run(s);
    afterChangeInsert_(tx);
    // Called with the row written and the caller's transaction still open, and skipped once a
    // statement has failed.
    if (changeInsertHook != nullptr && !tx.failed())
        changeInsertHook();
}

CoordResult<std::vector<ChangeRecord>> SqlCoordStore::changesSince(std::int64_t afterSeq, int limit)
{
    return read_<std::vector<ChangeRecord>>([&](SqlTransaction& tx) {
        std::vector<ChangeRecord> all;
        // A reader passes the last seq it has seen. With rows 5, 6 and 8, afterSeq 5 and limit 1
        // give row 6, and the next call with 6 gives row 8. Continue from the seq of the last row
        // received, not by counting, since numbers can be missing.
        SqlStatement* s = tx.prepare(
            "SELECT seq, hotspot_id, device_id, kind, at FROM changes WHERE seq > ?1 ORDER BY seq LIMIT ?2");
        if (s != nullptr)
            s->bind(1, afterSeq).bind(2, limit);
        // The braces fill ChangeRecord in the order its members are declared, so that order must
        // match the SELECT.
        while (tx.next(s))
            all.push_back(ChangeRecord{s->int64(0), s->text(1), s->text(2), s->text(3), s->int64(4)});
        return CoordResult<std::vector<ChangeRecord>>::success(std::move(all));
    });
}

CoordResult<> SqlCoordStore::pruneChanges(std::int64_t olderThanMs)
{
    return write_<CoordNone>([&](SqlTransaction& tx) {
        // A row stamped exactly olderThanMs stays. Rows go by age, whether or not a reader has
        // taken them, so the limit must lie further back than the slowest reader.
        SqlStatement* s = tx.prepare("DELETE FROM changes WHERE at < ?1");
        if (s != nullptr)
            s->bind(1, olderThanMs);
        tx.run(s);
        return CoordResult<>::success({});
    });
}

CoordResult<std::int64_t> SqlCoordStore::pruneExpired(std::int64_t nowMs)
{
    return write_<std::int64_t>([&](SqlTransaction& tx) {
        // Sums the three deletions: 2 sessions, 1 token and 3 leases give 6.
        std::int64_t removed = 0;
        SqlStatement* sessions = tx.prepare("DELETE FROM sessions WHERE revoked = 1 OR expires_at <= ?1");
        if (sessions != nullptr)
            sessions->bind(1, nowMs);
        // The count is fetched right after its own run, before another statement replaces it, and
        // a failed run adds nothing.
        if (tx.run(sessions))
            removed += tx.changes();
        // grace_until 0 marks a token without a grace end. Without the test for more than 0, the
        // comparison 0 <= nowMs would hold for it and the current tokens would be deleted as well.
        SqlStatement* tokens = tx.prepare("DELETE FROM device_tokens WHERE revoked = 1 OR expires_at <= ?1"
                                             " OR (grace_until > 0 AND grace_until <= ?1)");
        if (tokens != nullptr)
            tokens->bind(1, nowMs);
        if (tx.run(tokens))
            removed += tx.changes();
        // The state test protects active leases: a quarantine_until of 0, the record's default,
        // would pass the time test.
        SqlStatement* leases =
            tx.prepare("DELETE FROM leases WHERE state = 'quarantine' AND quarantine_until <= ?1");
        if (leases != nullptr)
            leases->bind(1, nowMs);
        if (tx.run(leases))
            removed += tx.changes();
        return CoordResult<std::int64_t>::success(removed);
    });
}

CoordResult<> SqlCoordStore::appendAudit(const AuditRecord& entry)
{
    return write_<CoordNone>([&](SqlTransaction& tx) {
        // runAudited has its own copy of this INSERT, so a new column must be added in both.
        SqlStatement* s = tx.prepare("INSERT INTO audit_log (at, actor, action, detail) VALUES (?1, ?2, ?3, ?4)");
        if (s != nullptr)
            s->bind(1, entry.atMs).bind(2, entry.actor).bind(3, entry.action).bind(4, entry.detail);
        tx.run(s);
        return CoordResult<>::success({});
    });
}

CoordResult<> SqlCoordStore::runAudited(const std::function<CoordResult<>(AuditRecord& entry)>& body)
{
    // Declared out here because both functions below use it: the first lets `body` fill it, the
    // second turns it into the audit row.
    AuditRecord entry;
    return auditedTransaction_(
        [&] {
            // A run again after a conflict starts from an empty entry.
            entry = AuditRecord{};
            return body(entry);
        },
        [&](SqlTransaction& tx) {
            // An empty action is a success, not a failure, so the writes of `body` stay without an
            // audit row.
            if (entry.action.empty())
                return CoordResult<>::success({});
            SqlStatement* s = tx.prepare("INSERT INTO audit_log (at, actor, action, detail) VALUES (?1, ?2, ?3, ?4)");
            if (s != nullptr)
                s->bind(1, entry.atMs).bind(2, entry.actor).bind(3, entry.action).bind(4, entry.detail);
            tx.run(s);
            // The failed insert is reported as a failure of the whole, so that the writes of
            // `body` do not stay without their audit row.
            return tx.failed() ? tx.failure<CoordNone>() : CoordResult<>::success({});
        });
}

CoordResult<std::vector<AuditRecord>> SqlCoordStore::listAudit(int limit)
{
    return read_<std::vector<AuditRecord>>([&](SqlTransaction& tx) {
        std::vector<AuditRecord> all;
        // Sorted by seq and not by time, because the times come from callers and may repeat or run
        // backwards.
        SqlStatement* s =
            tx.prepare("SELECT seq, at, actor, action, detail FROM audit_log ORDER BY seq DESC LIMIT ?1");
        if (s != nullptr)
            s->bind(1, limit);
        while (tx.next(s))
            all.push_back(AuditRecord{s->int64(0), s->int64(1), s->text(2), s->text(3), s->text(4)});
        return CoordResult<std::vector<AuditRecord>>::success(std::move(all));
    });
}

// ---- control requests ----

CoordResult<> SqlCoordStore::queueControlRequest(const ControlRequestRecord& request)
{
    return write_<CoordNone>([&](SqlTransaction& tx) {
        // Serves two ends: it proves that the device exists and yields the hotspot under which the
        // change is filed.
        SqlStatement* device = tx.prepare("SELECT hotspot_id FROM devices WHERE id = ?1");
        if (device != nullptr)
            device->bind(1, request.deviceId);
        if (!tx.next(device))
            return CoordResult<>::failure(CoordCode::NotFound, "Device not found");
        // Copied into a string of its own before further statements are prepared, so it does not
        // depend on the row any more.
        const std::string hotspotId = device->text(0);
        // State, result and completion time start from literals; whatever the record carries in
        // them is ignored.
        SqlStatement* s = tx.prepare(
            "INSERT INTO control_requests (id, device_id, action, config, state, result, created_at, completed_at)"
            " VALUES (?1, ?2, ?3, ?4, 'queued', '', ?5, 0)");
        if (s != nullptr)
            s->bind(1, request.id).bind(2, request.deviceId).bind(3, request.action).bind(4, request.configJson)
                .bind(5, request.createdAtMs);
        tx.run(s);
        // For a device without a hotspot the request is queued all the same, but no change is
        // appended. It then waits until claimControlRequests is next called for that device.
        appendChange_(tx, hotspotId, request.deviceId, "control", request.createdAtMs);
        return CoordResult<>::success({});
    });
}

CoordResult<std::vector<ControlRequestRecord>> SqlCoordStore::claimControlRequests(const std::string& deviceId)
{
    using Result = CoordResult<std::vector<ControlRequestRecord>>;
    return write_<std::vector<ControlRequestRecord>>([&](SqlTransaction& tx) {
        std::vector<ControlRequestRecord> claimed;
        // Requests of the same millisecond are ordered by id, which keeps the order steady but
        // says nothing about which came first.
        SqlStatement* s = tx.prepare("SELECT id, device_id, action, config, state, result, created_at, completed_at"
                                        " FROM control_requests WHERE device_id = ?1 AND state = 'queued'"
                                        " ORDER BY created_at, id");
        if (s != nullptr)
            s->bind(1, deviceId);
        while (tx.next(s))
            claimed.push_back(readControl(*s));
        // A read that broke off ends the loop just as the last row does. Going on would mark
        // requests as delivered that were never read, and no later claim would return them.
        if (tx.failed())
            return tx.failure<std::vector<ControlRequestRecord>>();
        // Must keep the same condition as the SELECT above; a wider one would mark requests that
        // were not handed out.
        SqlStatement* mark = tx.prepare(
            "UPDATE control_requests SET state = 'delivered' WHERE device_id = ?1 AND state = 'queued'");
        if (mark != nullptr)
            mark->bind(1, deviceId);
        tx.run(mark);
        // The records were read before the update and still say "queued", so they are brought into
        // line with their rows.
        for (ControlRequestRecord& request : claimed)
            request.state = "delivered";
        return Result::success(std::move(claimed));
    });
}

CoordResult<ControlRequestRecord> SqlCoordStore::findControlRequest(const std::string& requestId)
{
    return read_<ControlRequestRecord>([&](SqlTransaction& tx) {
        // The state is not tested, so a request is found while it is queued, delivered or done,
        // and its result can be read afterwards.
        SqlStatement* s = tx.prepare("SELECT id, device_id, action, config, state, result, created_at, completed_at"
                                        " FROM control_requests WHERE id = ?1");
        if (s != nullptr)
            s->bind(1, requestId);
        if (tx.next(s))
            return CoordResult<ControlRequestRecord>::success(readControl(*s));
        return CoordResult<ControlRequestRecord>::failure(CoordCode::NotFound, "Control request not found");
    });
}

CoordResult<> SqlCoordStore::completeControlRequest(const std::string& requestId, const std::string& result,
    std::int64_t nowMs)
{
    return write_<CoordNone>([&](SqlTransaction& tx) {
        // The first result stands: a second completion matches no row and is answered NotFound, as
        // for an unknown id. A request still "queued" may be completed too, without having been
        // claimed.
        SqlStatement* s = tx.prepare(
            "UPDATE control_requests SET state = 'done', result = ?2, completed_at = ?3 WHERE id = ?1 AND state <> 'done'");
        if (s != nullptr)
            s->bind(1, requestId).bind(2, result).bind(3, nowMs);
        if (tx.run(s) && tx.changes() == 0)
            return CoordResult<>::failure(CoordCode::NotFound, "Control request not found");
        return CoordResult<>::success({});
    });
}
