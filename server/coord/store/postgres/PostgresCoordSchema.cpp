/*
 * Holds the SQL that builds the store's tables, as a list of numbered migrations with their
 * statements in running order. PostgresCoordStore::open hands the list to migrate_, which compares
 * the version numbers with the highest one in schema_version and runs what is above it. With a
 * database at version 1, the first entry is skipped, the three statements of the second run, and
 * the row 2 is written in the same transaction. A database that has passed a number does not run
 * it again, so a change to the tables needs a new entry at the end, not an edit of an old one.
 */
#include "server/coord/store/postgres/PostgresCoordSchema.h"

// The SQLite tables with the engine's own forms: BIGINT for every number
// (flags stay 0/1, as the conformance suite reads them), identity columns
// for the change feed and the audit log (a sequence never hands out a number
// twice), and an "ord" identity where SQLite's queries use the rowid to keep
// the insertion order.
const std::vector<PostgresMigration>& PostgresCoordSchema::migrations()
{
    // Order matters inside a migration: a table named in REFERENCES is created before the table
    // that names it, and schema_version has to exist by the end of version 1, because its row is
    // inserted right after the steps. The partial unique indexes hold rules that the queries can
    // lean on: a device has at most one active lease per hotspot and at most one pending transfer,
    // while rows in other states are not limited by them. In version 2 the default lets the NOT
    // NULL column be added to a table with rows, and the UPDATE then ranks old sessions by their
    // creation.
    static const std::vector<PostgresMigration> all = {
        {1,
            {
                "CREATE TABLE schema_version (version BIGINT PRIMARY KEY, applied_at BIGINT NOT NULL)",
                "CREATE TABLE users (id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, display_name TEXT NOT NULL,"
                " password_hash TEXT NOT NULL, platform_admin BIGINT NOT NULL, disabled BIGINT NOT NULL,"
                " default_workspace_id TEXT NOT NULL, created_at BIGINT NOT NULL, password_changed_at BIGINT NOT NULL)",
                "CREATE TABLE sessions (token_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id),"
                " created_at BIGINT NOT NULL, expires_at BIGINT NOT NULL, revoked BIGINT NOT NULL,"
                " ord BIGINT GENERATED ALWAYS AS IDENTITY)",
                "CREATE INDEX sessions_user ON sessions (user_id, revoked, created_at)",
                "CREATE TABLE workspaces (id TEXT PRIMARY KEY, name TEXT NOT NULL,"
                " owner_user_id TEXT NOT NULL REFERENCES users(id), created_at BIGINT NOT NULL)",
                "CREATE TABLE memberships (workspace_id TEXT NOT NULL REFERENCES workspaces(id),"
                " user_id TEXT NOT NULL REFERENCES users(id), role TEXT NOT NULL, joined_at BIGINT NOT NULL,"
                " ord BIGINT GENERATED ALWAYS AS IDENTITY, PRIMARY KEY (workspace_id, user_id))",
                "CREATE INDEX memberships_user ON memberships (user_id, joined_at)",
                "CREATE TABLE instances (name TEXT PRIMARY KEY, public_url TEXT NOT NULL, relay_host TEXT NOT NULL,"
                " relay_port BIGINT NOT NULL)",
                "CREATE TABLE hotspots (id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL REFERENCES workspaces(id),"
                " name TEXT NOT NULL, subnet TEXT NOT NULL, prefix BIGINT NOT NULL, gateway TEXT NOT NULL,"
                " mtu BIGINT NOT NULL, auto_verify BIGINT NOT NULL, instance TEXT NOT NULL, created_at BIGINT NOT NULL)",
                "CREATE INDEX hotspots_workspace ON hotspots (workspace_id)",
                "CREATE TABLE devices (id TEXT PRIMARY KEY, owner_user_id TEXT NOT NULL REFERENCES users(id),"
                " workspace_id TEXT NOT NULL REFERENCES workspaces(id), machine_name TEXT NOT NULL,"
                " agent_version TEXT NOT NULL, platform TEXT NOT NULL, e2ee_capable BIGINT NOT NULL,"
                " e2ee_identity_pub_key TEXT NOT NULL, e2ee_static_enc_pub_key TEXT NOT NULL,"
                " e2ee_fingerprint TEXT NOT NULL, e2ee_key_version BIGINT NOT NULL,"
                " e2ee_data_transport_preference TEXT NOT NULL, e2ee_supported_transports TEXT NOT NULL,"
                " verified_at TEXT NOT NULL, revoked_at TEXT NOT NULL, hotspot_id TEXT NOT NULL,"
                " desired_vpn BIGINT NOT NULL, assignment_source TEXT NOT NULL, gateway_enabled BIGINT NOT NULL,"
                " site_routes TEXT NOT NULL, control_online BIGINT NOT NULL, last_seen_at BIGINT NOT NULL,"
                " token_issued_at TEXT NOT NULL, rotation_issued_at TEXT NOT NULL, created_at BIGINT NOT NULL,"
                " updated_at BIGINT NOT NULL)",
                "CREATE INDEX devices_workspace ON devices (workspace_id)",
                "CREATE INDEX devices_hotspot ON devices (hotspot_id)",
                "CREATE TABLE device_tokens (token_hash TEXT PRIMARY KEY, device_id TEXT NOT NULL REFERENCES devices(id),"
                " hotspot_id TEXT NOT NULL, masked TEXT NOT NULL, issued_at_text TEXT NOT NULL,"
                " issued_at BIGINT NOT NULL, expires_at BIGINT NOT NULL, grace_until BIGINT NOT NULL,"
                " used_at BIGINT NOT NULL, revoked BIGINT NOT NULL)",
                "CREATE INDEX device_tokens_device ON device_tokens (device_id)",
                "CREATE TABLE leases (hotspot_id TEXT NOT NULL REFERENCES hotspots(id), ip TEXT NOT NULL,"
                " ip_value BIGINT NOT NULL, device_id TEXT NOT NULL REFERENCES devices(id), state TEXT NOT NULL,"
                " released_at BIGINT NOT NULL, quarantine_until BIGINT NOT NULL, created_at BIGINT NOT NULL,"
                " PRIMARY KEY (hotspot_id, ip))",
                "CREATE UNIQUE INDEX leases_active_device ON leases (hotspot_id, device_id) WHERE state = 'active'",
                "CREATE INDEX leases_device ON leases (device_id)",
                "CREATE TABLE signer_keys (id TEXT PRIMARY KEY, instance TEXT NOT NULL, public_key TEXT NOT NULL,"
                " sealed_private_key TEXT NOT NULL, created_at BIGINT NOT NULL, retired BIGINT NOT NULL)",
                "CREATE TABLE bundles (hotspot_id TEXT NOT NULL, device_id TEXT NOT NULL,"
                " signer_key_id TEXT NOT NULL, body TEXT NOT NULL, issued_at BIGINT NOT NULL,"
                " expires_at BIGINT NOT NULL, PRIMARY KEY (hotspot_id, device_id))",
                "CREATE TABLE transfers (id TEXT PRIMARY KEY, device_id TEXT NOT NULL REFERENCES devices(id),"
                " from_workspace_id TEXT NOT NULL, to_workspace_id TEXT NOT NULL, to_hotspot_id TEXT NOT NULL,"
                " requested_by_user_id TEXT NOT NULL, state TEXT NOT NULL, created_at BIGINT NOT NULL,"
                " decided_at BIGINT NOT NULL)",
                "CREATE UNIQUE INDEX transfers_pending_device ON transfers (device_id) WHERE state = 'pending'",
                "CREATE TABLE gateway_reports (device_id TEXT PRIMARY KEY REFERENCES devices(id),"
                " report TEXT NOT NULL, received_at BIGINT NOT NULL)",
                "CREATE TABLE control_requests (id TEXT PRIMARY KEY, device_id TEXT NOT NULL, action TEXT NOT NULL,"
                " config TEXT NOT NULL, state TEXT NOT NULL, result TEXT NOT NULL, created_at BIGINT NOT NULL,"
                " completed_at BIGINT NOT NULL)",
                "CREATE TABLE changes (seq BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, hotspot_id TEXT NOT NULL,"
                " device_id TEXT NOT NULL, kind TEXT NOT NULL, at BIGINT NOT NULL)",
                "CREATE INDEX changes_at ON changes (at)",
                "CREATE TABLE audit_log (seq BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, at BIGINT NOT NULL,"
                " actor TEXT NOT NULL, action TEXT NOT NULL, detail TEXT NOT NULL)",
            }},
        // The latest use of a session: a cap on sessions trims the idle first.
        {2,
            {
                "ALTER TABLE sessions ADD COLUMN used_at BIGINT NOT NULL DEFAULT 0",
                "UPDATE sessions SET used_at = created_at",
                "CREATE INDEX sessions_user_used ON sessions (user_id, revoked, used_at)",
            }},
    };
    // The list is built at the first call, once even when threads race, and lives until the
    // program ends, so callers may keep the reference. Its order is part of the contract: migrate_
    // takes the last entry's version as the highest this program knows, and picks the first entry
    // above the database's version. An entry out of order could therefore be passed over, or make
    // a current database look too new. The steps are pointers to string literals, so a step built
    // at run time would need storage that outlives the list.
    return all;
}
