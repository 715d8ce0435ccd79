// The PostgreSQL rows of CoordStoreBench: the same four cases through
// PostgresCoordStore ("framework") and as the same statements through raw
// libpq prepared statements ("plain"), on one database of a throwaway
// cluster (PgTestCluster, Unix socket only). Without the server binaries
// the rows are skipped with the cluster's message.
#include "server/coord/store/AddressAllocator.h"
#include "server/coord/store/postgres/PostgresCoordStore.h"
#include "support/pg/PgTestCluster.h"

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// Stands in for the current time in milliseconds wherever a statement needs one. The sessions are
// made to expire 14 days (14 * 86400000 ms) after it, so they stay live whatever the real clock
// says.
constexpr std::int64_t kPgNow = 1778312125123;
// Size of the member list and the range the device reads cycle through. The list rows carry the 50
// in their registered names, so a change here has to be made there too.
constexpr int kPgMembers = 50;
// Serves both as the number of devices made per variant and as the fixed iteration count, so one
// run of 2000 iterations meets each device once, while it still has no lease.
constexpr int kPgAllocations = 2000;
// Every session stays live: the look-up rows read all 200 of them.
constexpr int kPgNoSessionCap = 0;

// The column order is a contract with pgDevice, which reads columns 0 to 25 by position; a column
// added in the middle shifts every index after it. The left join keeps a device without an active
// lease in the result, with an empty address from coalesce. It is a macro so that a WHERE clause
// can be joined on as an adjacent literal.
#define PG_DEVICE_SELECT                                                                                       \
    "SELECT d.id, d.owner_user_id, d.workspace_id, d.machine_name, d.agent_version, d.platform, d.e2ee_capable," \
    " d.e2ee_identity_pub_key, d.e2ee_static_enc_pub_key, d.e2ee_fingerprint, d.e2ee_key_version,"             \
    " d.e2ee_data_transport_preference, d.e2ee_supported_transports, d.verified_at, d.revoked_at, d.hotspot_id," \
    " d.desired_vpn, d.assignment_source, d.gateway_enabled, d.site_routes, d.control_online, d.last_seen_at,"    \
    " CASE WHEN d.rotation_issued_at <> '' THEN d.rotation_issued_at ELSE d.token_issued_at END, d.created_at," \
    " coalesce(l.ip, ''), d.rotation_issued_at <> '' FROM devices d LEFT JOIN leases l ON l.hotspot_id = d.hotspot_id" \
    " AND l.device_id = d.id AND l.state = 'active'"

// Copies the value out, so the string stays valid after PQclear. A NULL column comes back as an
// empty string, because libpq gives it length 0.
std::string pgText(const PGresult* r, int row, int column)
{
    return std::string(PQgetvalue(r, row, column), static_cast<std::size_t>(PQgetlength(r, row, column)));
}

// Reads integers and booleans alike from text-format results. Text that is not a number, an empty
// value included, leaves the result at 0.
std::int64_t pgInt(const PGresult* r, int row, int column)
{
    const char* value = PQgetvalue(r, row, column);
    // PostgreSQL writes a boolean as "t" or "f". Column 25 of PG_DEVICE_SELECT is such an
    // expression, so "t" becomes 1 and rotationPending ends up true.
    if (value[0] == 't' || value[0] == 'f')
        return value[0] == 't' ? 1 : 0;
    std::int64_t number = 0;
    std::from_chars(value, value + PQgetlength(r, row, column), number);
    return number;
}

// Turns one row of PG_DEVICE_SELECT into the record the store also returns, so the plain rows pay
// for the same string copies. The indexes must follow the order of the select list.
DeviceRecord pgDevice(const PGresult* r, int row)
{
    DeviceRecord d;
    d.id = pgText(r, row, 0);
    d.ownerUserId = pgText(r, row, 1);
    d.workspaceId = pgText(r, row, 2);
    d.machineName = pgText(r, row, 3);
    d.agentVersion = pgText(r, row, 4);
    d.platform = pgText(r, row, 5);
    d.identity.capable = pgInt(r, row, 6) != 0;
    d.identity.identityPublicKey = pgText(r, row, 7);
    d.identity.staticEncryptionPublicKey = pgText(r, row, 8);
    d.identity.fingerprint = pgText(r, row, 9);
    d.identity.keyVersion = static_cast<std::int32_t>(pgInt(r, row, 10));
    d.identity.dataTransportPreference = pgText(r, row, 11);
    d.identity.supportedTransports = pgText(r, row, 12);
    d.verifiedAt = pgText(r, row, 13);
    d.revokedAt = pgText(r, row, 14);
    d.hotspotId = pgText(r, row, 15);
    d.desiredVpn = pgInt(r, row, 16) != 0;
    d.assignmentSource = pgText(r, row, 17);
    d.gatewayEnabled = pgInt(r, row, 18) != 0;
    d.siteRoutesJson = pgText(r, row, 19);
    d.controlOnline = pgInt(r, row, 20) != 0;
    d.lastSeenAtMs = pgInt(r, row, 21);
    d.tokenIssuedAt = pgText(r, row, 22);
    d.createdAtMs = pgInt(r, row, 23);
    d.leaseIp = pgText(r, row, 24);
    d.rotationPending = pgInt(r, row, 25) != 0;
    return d;
}

// A raw connection with named prepared statements, typed as the store
// types them (int8 or text).
struct PlainPg {
    PGconn* conn = nullptr;
    // Number of the last statement name given out. It only grows, because the benchmark library
    // may call a function several times on this one connection, and a name that is already
    // prepared is refused.
    int prepared = 0;

    explicit PlainPg(const std::string& uri)
    {
        conn = PQconnectdb(uri.c_str());
        // PQconnectdb reports a failed connect through the status, not through its return value.
        // The server answered the store just before, so a failure here ends the program instead of
        // skipping the row.
        if (PQstatus(conn) != CONNECTION_OK) {
            std::fprintf(stderr, "connect failed: %s\n", PQerrorMessage(conn));
            std::abort();
        }
        // Both limits are in milliseconds. A statement stuck behind a lock fails after five
        // seconds and run() then aborts, so the benchmark does not hang.
        PQclear(PQexec(conn, "SET statement_timeout = 5000; SET lock_timeout = 5000"));
    }
    ~PlainPg() { PQfinish(conn); }
    // Prepares under a fresh name ("p1", "p2" and so on) and returns that name for run(). The
    // types match $1, $2 and onwards by position. Statements are not released one by one; they
    // last as long as the connection.
    std::string prepare(const char* sql, std::vector<Oid> types)
    {
        const std::string name = "p" + std::to_string(++prepared);
        PGresult* r = PQprepare(conn, name.c_str(), sql, static_cast<int>(types.size()), types.data());
        if (PQresultStatus(r) != PGRES_COMMAND_OK) {
            std::fprintf(stderr, "prepare failed: %s\n", PQresultErrorMessage(r));
            std::abort();
        }
        PQclear(r);
        return name;
    }
    // Executes a prepared statement with its parameters as text, in the order of $1 onwards. The
    // caller owns the result and must PQclear it.
    PGresult* run(const std::string& name, std::vector<std::string> values)
    {
        // The pointers borrow from `values`, which lives until the function returns and so
        // outlasts the call that reads them.
        std::vector<const char*> pointers;
        for (const std::string& value : values)
            pointers.push_back(value.c_str());
        // Null lengths and formats mean that the parameters are C strings. The closing 0 asks for
        // text results, which pgText and pgInt depend on.
        PGresult* r = PQexecPrepared(conn, name.c_str(), static_cast<int>(pointers.size()), pointers.data(), nullptr,
            nullptr, 0);
        const ExecStatusType status = PQresultStatus(r);
        // A SELECT ends with the tuples status, even when it finds no row, and an INSERT, UPDATE
        // or DELETE with the command status. Both count as success.
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            std::fprintf(stderr, "statement failed: %s\n", PQresultErrorMessage(r));
            std::abort();
        }
        return r;
    }
    // For transaction control, which takes no parameters and returns no rows.
    void command(const char* sql) { PQclear(PQexec(conn, sql)); }
};

// PostgreSQL's fixed type numbers for text and int8, given to PQprepare so that the server does
// not have to infer the parameter types.
constexpr Oid kText = 25;
constexpr Oid kInt8 = 20;

// One cluster, one filled database and the two connections that are compared. Members are
// destroyed in reverse order, so both connections close before the cluster goes away. A set
// `store` means the fixture is usable; otherwise `why` holds the reason.
struct PgFixture {
    std::unique_ptr<ry::test::PgTestCluster> cluster;
    std::string uri;
    std::string why;
    std::unique_ptr<PostgresCoordStore> store;
    std::unique_ptr<PlainPg> plain;
    // The next device for each allocation variant. They live here and not in the benchmark
    // functions, so a further call goes on with the next device instead of starting again at the
    // first.
    int frameworkNext = 0;
    int plainNext = 0;

    PgFixture()
    {
        bool missing = false;
        cluster = ry::test::PgTestCluster::start(ry::test::PgTestCluster::kDefaultRoot, why, missing);
        if (!cluster)
            return;
        const std::string database = cluster->createDatabase(why);
        // An empty name means that the database was not made. Dropping the cluster and leaving
        // `store` null turns this into skipped rows.
        if (database.empty()) {
            cluster.reset();
            return;
        }
        uri = cluster->uri(database);
        PostgresCoordStore::Options options;
        options.conninfo = uri;
        CoordResult<std::unique_ptr<PostgresCoordStore>> opened = PostgresCoordStore::open(options);
        if (!opened.ok()) {
            why = opened.message;
            cluster.reset();
            return;
        }
        // From here on pgOrSkip treats the fixture as ready, so the early returns have to stay
        // above this line.
        store = std::move(opened.value);
        UserRecord user;
        user.id = "u-1";
        user.email = "ada@example.test";
        user.passwordHash = "scrypt$x";
        (void)store->createUser(user);
        // The names run from session-hash-0 to session-hash-199, which is the range the look-up
        // rows reach with `% 200`.
        for (int i = 0; i < 200; ++i)
            (void)store->createSession({"session-hash-" + std::to_string(i), "u-1", kPgNow + i, kPgNow + 14ll * 86400000, false},
                kPgNoSessionCap);
        (void)store->createWorkspace({"ws-1", "Bench", "u-1", kPgNow});
        HotspotRecord hotspot;
        hotspot.workspaceId = "ws-1";
        hotspot.instance = "default";
        const std::pair<const char*, const char*> hotspots[] = {
            {"hs-members", "10.77.0.0"}, {"hs-framework", "10.80.0.0"}, {"hs-plain", "10.81.0.0"}};
        for (const auto& [id, subnet] : hotspots) {
            hotspot.id = id;
            hotspot.name = id;
            hotspot.subnet = subnet;
            // A /24 has room for the 50 members, but 2000 allocations need far more than its 254
            // host addresses, so the two allocation hotspots get a /16.
            hotspot.prefix = std::string(id) == "hs-members" ? 24 : 16;
            (void)store->createHotspot(hotspot, "10.77.0.0/16");
        }
        // One record is reused for all devices and only the id changes. The filler strings give
        // each row key and fingerprint columns of a fixed length to read back.
        DeviceRecord device;
        device.ownerUserId = "u-1";
        device.workspaceId = "ws-1";
        device.identity.identityPublicKey = std::string(44, 'A');
        device.identity.staticEncryptionPublicKey = std::string(44, 'B');
        device.identity.fingerprint = std::string(64, 'c');
        for (int i = 0; i < kPgMembers; ++i) {
            device.id = "member-" + std::to_string(i);
            (void)store->createDevice(device, kPgNow);
            (void)store->assignDevice(device.id, "hs-members", true, "admin", false, kPgNow, kPgNow);
        }
        // Each variant has its own devices and its own hotspot, so neither finds the other's
        // leases in its way. The devices are left unassigned here, because assigning them is what
        // the allocation rows measure.
        for (const char* prefix : {"f-", "p-"}) {
            for (int i = 0; i < kPgAllocations; ++i) {
                device.id = prefix + std::to_string(i);
                (void)store->createDevice(device, kPgNow);
            }
        }
        // Opened last, when the schema and the rows already exist.
        plain = std::make_unique<PlainPg>(uri);
    }
};

PgFixture& pgFixture()
{
    // Built on the first call and destroyed at program exit, so the cluster is started at most
    // once. A failed start is not tried again: later rows are skipped with the same text.
    static PgFixture instance;
    return instance;
}

// The fixture, or null with the row skipped.
PgFixture* pgOrSkip(benchmark::State& state)
{
    PgFixture& f = pgFixture();
    if (!f.store) {
        // The library expects the function to return without running its loop after this, which is
        // why callers return on null.
        state.SkipWithError(f.why.c_str());
        return nullptr;
    }
    return &f;
}

void PgSessionLookupFramework(benchmark::State& state)
{
    PgFixture* f = pgOrSkip(state);
    if (f == nullptr)
        return;
    int i = 0;
    for (auto _ : state) {
        // Cycles through the 200 sessions, so i = 200 asks for session-hash-0 again. The fixed
        // time keeps them unexpired.
        CoordResult<SessionRecord> found = f->store->findSession("session-hash-" + std::to_string(i++ % 200), kPgNow);
        benchmark::DoNotOptimize(found);
    }
}

void PgSessionLookupPlain(benchmark::State& state)
{
    PgFixture* f = pgOrSkip(state);
    if (f == nullptr)
        return;
    // Prepared outside the loop, so the timing covers execution and the decoding of the row but
    // not the parsing of the SQL.
    const std::string s = f->plain->prepare("SELECT token_hash, user_id, created_at, expires_at, revoked FROM sessions"
                                            " WHERE token_hash = $1 AND revoked = 0 AND expires_at > $2",
        {kText, kInt8});
    int i = 0;
    for (auto _ : state) {
        PGresult* r = f->plain->run(s, {"session-hash-" + std::to_string(i++ % 200), std::to_string(kPgNow)});
        SessionRecord found;
        if (PQntuples(r) > 0)
            found = SessionRecord{pgText(r, 0, 0), pgText(r, 0, 1), pgInt(r, 0, 2), pgInt(r, 0, 3), pgInt(r, 0, 4) != 0};
        // Keeps the compiler from dropping the record as unused, as in the framework row.
        benchmark::DoNotOptimize(found);
        PQclear(r);
    }
}

void PgDeviceReadFramework(benchmark::State& state)
{
    PgFixture* f = pgOrSkip(state);
    if (f == nullptr)
        return;
    int i = 0;
    for (auto _ : state) {
        // Cycles over member-0 to member-49, the devices assigned to hs-members.
        CoordResult<DeviceRecord> found = f->store->findDevice("member-" + std::to_string(i++ % kPgMembers));
        benchmark::DoNotOptimize(found);
    }
}

void PgDeviceReadPlain(benchmark::State& state)
{
    PgFixture* f = pgOrSkip(state);
    if (f == nullptr)
        return;
    // The literal after the macro is joined to it at compile time, so its leading space is needed
    // to separate the two parts.
    const std::string s = f->plain->prepare(PG_DEVICE_SELECT " WHERE d.id = $1", {kText});
    int i = 0;
    for (auto _ : state) {
        PGresult* r = f->plain->run(s, {"member-" + std::to_string(i++ % kPgMembers)});
        DeviceRecord found;
        if (PQntuples(r) > 0)
            found = pgDevice(r, 0);
        benchmark::DoNotOptimize(found);
        PQclear(r);
    }
}

void PgMemberListFramework(benchmark::State& state)
{
    PgFixture* f = pgOrSkip(state);
    if (f == nullptr)
        return;
    for (auto _ : state) {
        CoordResult<std::vector<DeviceRecord>> members = f->store->listMembers("hs-members");
        benchmark::DoNotOptimize(members);
    }
    // Counts members and not lists: 1000 iterations are reported as 50000 items.
    state.SetItemsProcessed(state.iterations() * kPgMembers);
}

void PgMemberListPlain(benchmark::State& state)
{
    PgFixture* f = pgOrSkip(state);
    if (f == nullptr)
        return;
    const std::string s = f->plain->prepare(PG_DEVICE_SELECT " WHERE d.hotspot_id = $1 ORDER BY d.id", {kText});
    for (auto _ : state) {
        PGresult* r = f->plain->run(s, {"hs-members"});
        std::vector<DeviceRecord> members;
        for (int row = 0; row < PQntuples(r); ++row)
            members.push_back(pgDevice(r, row));
        benchmark::DoNotOptimize(members);
        PQclear(r);
    }
    state.SetItemsProcessed(state.iterations() * kPgMembers);
}

void PgLeaseAllocationFramework(benchmark::State& state)
{
    PgFixture* f = pgOrSkip(state);
    if (f == nullptr)
        return;
    for (auto _ : state) {
        // In the first 2000 iterations each id is new. After that the modulo wraps to f-0, which
        // already has its assignment.
        const std::string id = "f-" + std::to_string(f->frameworkNext++ % kPgAllocations);
        CoordResult<DeviceRecord> assigned =
            f->store->assignDevice(id, "hs-framework", true, "admin", false, kPgNow, kPgNow);
        benchmark::DoNotOptimize(assigned);
    }
}

// The statements of PostgresCoordStore::assignDevice for a device without
// an assignment, in the same order and one transaction.
void PgLeaseAllocationPlain(benchmark::State& state)
{
    PgFixture* f = pgOrSkip(state);
    if (f == nullptr)
        return;
    PlainPg& pg = *f->plain;
    const std::string device = pg.prepare(PG_DEVICE_SELECT " WHERE d.id = $1", {kText});
    const std::string workspace = pg.prepare("SELECT workspace_id FROM hotspots WHERE id = $1", {kText});
    // Runs before the `used` query, so addresses whose quarantine has ended count as free again.
    const std::string expire = pg.prepare(
        "DELETE FROM leases WHERE hotspot_id = $1 AND state = 'quarantine' AND quarantine_until <= $2", {kText, kInt8});
    const std::string own = pg.prepare("SELECT ip, state FROM leases WHERE hotspot_id = $1 AND device_id = $2", {kText, kText});
    // FOR UPDATE locks the hotspot's row until the transaction ends, so two allocations in one
    // hotspot cannot pick the same free address side by side.
    const std::string subnet = pg.prepare("SELECT subnet, prefix FROM hotspots WHERE id = $1 FOR UPDATE", {kText});
    // Does not filter on the state, so an address still in quarantine is treated as taken.
    const std::string used = pg.prepare("SELECT ip_value FROM leases WHERE hotspot_id = $1", {kText});
    const std::string insert = pg.prepare(
        "INSERT INTO leases (hotspot_id, ip, ip_value, device_id, state, released_at, quarantine_until, created_at)"
        " VALUES ($1, $2, $3, $4, 'active', 0, 0, $5)", {kText, kText, kInt8, kText, kInt8});
    const std::string update = pg.prepare(
        "UPDATE devices SET hotspot_id = $2, desired_vpn = $3, assignment_source = $4, updated_at = $5 WHERE id = $1",
        {kText, kText, kInt8, kText, kInt8});
    // This advisory lock has no unlock call; the server releases it when the transaction ends.
    const std::string lock = pg.prepare("SELECT pg_advisory_xact_lock($1)", {kInt8});
    const std::string change = pg.prepare(
        "INSERT INTO changes (hotspot_id, device_id, kind, at) VALUES ($1, $2, $3, $4)", {kText, kText, kText, kInt8});
    // pg_notify is used as a function because the NOTIFY command takes no parameters.
    const std::string notify = pg.prepare("SELECT pg_notify($1, '')", {kText});
    const std::string hotspot = "hs-plain";
    const std::string now = std::to_string(kPgNow);
    for (auto _ : state) {
        const std::string id = "p-" + std::to_string(f->plainNext++ % kPgAllocations);
        // Repeatable read gives all reads of the transaction one snapshot, together with the
        // transaction's own writes.
        pg.command("BEGIN ISOLATION LEVEL REPEATABLE READ");
        PGresult* r = pg.run(device, {id});
        DeviceRecord before = PQntuples(r) > 0 ? pgDevice(r, 0) : DeviceRecord{};
        benchmark::DoNotOptimize(before);
        PQclear(r);
        PQclear(pg.run(workspace, {hotspot}));
        PQclear(pg.run(expire, {hotspot, now}));
        r = pg.run(own, {hotspot, id});
        const bool hasOwn = PQntuples(r) > 0;
        PQclear(r);
        // A device that already has a lease here keeps its address and skips the allocation. That
        // happens once the counter wraps: with plainNext at 2000, the id is p-0 again.
        if (!hasOwn) {
            r = pg.run(subnet, {hotspot});
            Ipv4Subnet net;
            AddressAllocator::parseAddress(pgText(r, 0, 0), net.network);
            net.prefix = static_cast<int>(pgInt(r, 0, 1));
            PQclear(r);
            r = pg.run(used, {hotspot});
            // Grows by one address with each new lease, so later iterations read and search more
            // than early ones.
            std::vector<std::uint32_t> unavailable;
            for (int row = 0; row < PQntuples(r); ++row)
                unavailable.push_back(static_cast<std::uint32_t>(pgInt(r, row, 0)));
            PQclear(r);
            const std::uint32_t address = AddressAllocator::lowestFreeHost(net, unavailable).value_or(0);
            // A savepoint allows a failed insert to be undone without losing the transaction.
            // Nothing rolls back to it here, but its two round trips belong to the cost being
            // compared.
            pg.command("SAVEPOINT lease_insert");
            PQclear(pg.run(insert, {hotspot, AddressAllocator::formatAddress(address), std::to_string(address), id, now}));
            pg.command("RELEASE SAVEPOINT lease_insert");
        }
        PQclear(pg.run(update, {id, hotspot, "1", "admin", now}));
        // Taken before the insert into `changes` and held until COMMIT, so transactions that take
        // this lock append to the change table one after another.
        PQclear(pg.run(lock, {std::to_string(PostgresCoordSchema::kChangeFeedLock)}));
        PQclear(pg.run(change, {hotspot, id, "assignment", now}));
        PQclear(pg.run(notify, {PostgresCoordSchema::kChannel}));
        // Reads the device again inside the transaction, which sees its own insert and update, so
        // the record now carries the new hotspot and lease address.
        r = pg.run(device, {id});
        DeviceRecord after = PQntuples(r) > 0 ? pgDevice(r, 0) : DeviceRecord{};
        benchmark::DoNotOptimize(after);
        PQclear(r);
        // Makes the lease visible to others, releases the row lock and the advisory lock, and lets
        // the server deliver the notification.
        pg.command("COMMIT");
    }
}

}  // namespace

// RatioReporter splits a name at its last slash and pairs what stands before it, so both variants
// of a case need the same text there.
BENCHMARK(PgSessionLookupFramework)->Name("PgSessionLookup/framework");
BENCHMARK(PgSessionLookupPlain)->Name("PgSessionLookup/plain");
BENCHMARK(PgDeviceReadFramework)->Name("PgDeviceRead/framework");
BENCHMARK(PgDeviceReadPlain)->Name("PgDeviceRead/plain");
BENCHMARK(PgMemberListFramework)->Name("PgMemberList50/framework");
BENCHMARK(PgMemberListPlain)->Name("PgMemberList50/plain");
// Each allocation takes one address of a /16.
BENCHMARK(PgLeaseAllocationFramework)->Name("PgLeaseAllocation/framework")->Iterations(kPgAllocations);
// The iteration count is fixed to match the framework row. The used-address list grows with each
// allocation, so runs of different length would not compare like with like.
BENCHMARK(PgLeaseAllocationPlain)->Name("PgLeaseAllocation/plain")->Iterations(kPgAllocations);
