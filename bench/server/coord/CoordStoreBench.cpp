// The coordination store on the paths every request takes: a session look-up
// by hash, a device record read, the member list of a 50-device hotspot
// (what each agent causes every 3 s) and a lease allocation (the writer's
// serial path). Each case runs through SqliteCoordStore ("framework") and as
// the same SQL through raw sqlite3 statements on the same file with the same
// pragmas ("plain"); the ratio shows what the store layer costs.
#include "bench/support/BenchRatio.h"
#include "server/coord/store/AddressAllocator.h"
#include "server/coord/store/sqlite/SqliteCoordStore.h"

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

namespace {

// One fixed time in milliseconds serves the fixture and every case. The sessions expire 14 days
// after it (14 x 86,400,000 ms), so none can lapse however long a run takes.
constexpr std::int64_t kNow = 1778312125123;
// Sizes "hs-members" and is also the modulus for the device reads, so every id they ask for is a
// member. It has to fit the /24 of that hotspot.
constexpr int kMembers = 50;
// Devices made for each allocation case. At 2,000 iterations a run, ten runs fit before an id
// comes round again, and 20,000 leases fit a /16 with its 65,534 host addresses.
constexpr int kAllocations = 20000;
// Every session stays live: the look-up rows read all 200 of them.
constexpr int kNoSessionCap = 0;

// The column order is a contract with readDevice, which reads by index from 0 to 25; a column
// added in the middle shifts all that follow. The lease conditions stand in the ON clause, not in
// a WHERE, so a device without an active lease still gives a row, with an empty ip. Being a
// literal, the macro joins with the WHERE text each user appends.
#define DEVICE_SELECT                                                                                          \
    "SELECT d.id, d.owner_user_id, d.workspace_id, d.machine_name, d.agent_version, d.platform, d.e2ee_capable," \
    " d.e2ee_identity_pub_key, d.e2ee_static_enc_pub_key, d.e2ee_fingerprint, d.e2ee_key_version,"             \
    " d.e2ee_data_transport_preference, d.e2ee_supported_transports, d.verified_at, d.revoked_at, d.hotspot_id," \
    " d.desired_vpn, d.assignment_source, d.gateway_enabled, d.site_routes, d.control_online, d.last_seen_at,"    \
    " CASE WHEN d.rotation_issued_at <> '' THEN d.rotation_issued_at ELSE d.token_issued_at END, d.created_at," \
    " coalesce(l.ip, ''), d.rotation_issued_at <> '' FROM devices d LEFT JOIN leases l ON l.hotspot_id = d.hotspot_id"                        \
    " AND l.device_id = d.id AND l.state = 'active'"

std::string text(sqlite3_stmt* s, int column)
{
    // A NULL column gives a null pointer, which std::string must not be built from, so it becomes
    // an empty string. The bytes are copied because SQLite's pointer ends with the next step or
    // reset.
    const unsigned char* data = sqlite3_column_text(s, column);
    return data == nullptr ? std::string()
                           : std::string(reinterpret_cast<const char*>(data), sqlite3_column_bytes(s, column));
}

// The statement must stand on a row, that is, its last step returned SQLITE_ROW. The indexes are
// those of DEVICE_SELECT.
DeviceRecord readDevice(sqlite3_stmt* s)
{
    DeviceRecord d;
    d.id = text(s, 0);
    d.ownerUserId = text(s, 1);
    d.workspaceId = text(s, 2);
    d.machineName = text(s, 3);
    d.agentVersion = text(s, 4);
    d.platform = text(s, 5);
    d.identity.capable = sqlite3_column_int64(s, 6) != 0;
    d.identity.identityPublicKey = text(s, 7);
    d.identity.staticEncryptionPublicKey = text(s, 8);
    d.identity.fingerprint = text(s, 9);
    d.identity.keyVersion = static_cast<std::int32_t>(sqlite3_column_int64(s, 10));
    d.identity.dataTransportPreference = text(s, 11);
    d.identity.supportedTransports = text(s, 12);
    d.verifiedAt = text(s, 13);
    d.revokedAt = text(s, 14);
    d.hotspotId = text(s, 15);
    d.desiredVpn = sqlite3_column_int64(s, 16) != 0;
    d.assignmentSource = text(s, 17);
    d.gatewayEnabled = sqlite3_column_int64(s, 18) != 0;
    d.siteRoutesJson = text(s, 19);
    d.controlOnline = sqlite3_column_int64(s, 20) != 0;
    d.lastSeenAtMs = sqlite3_column_int64(s, 21);
    d.tokenIssuedAt = text(s, 22);
    d.createdAtMs = sqlite3_column_int64(s, 23);
    // Columns 25 and 24 are read in swapped order; the index ties a field to its column, not the
    // position of the line.
    d.rotationPending = sqlite3_column_int64(s, 25) != 0;
    d.leaseIp = text(s, 24);
    return d;
}

// The persistent flag tells SQLite that the statement will be kept and reused many times. The
// caller owns the result and has to finalize it.
sqlite3_stmt* prepare(sqlite3* db, const char* sql)
{
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "prepare failed: %s\n", sqlite3_errmsg(db));
        std::abort();
    }
    return s;
}

// For SQL whose rows nobody needs: without a callback, a row such as the one journal_mode returns
// is dropped.
void exec(sqlite3* db, const char* sql)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "%s failed: %s\n", sql, sqlite3_errmsg(db));
        std::abort();
    }
}

// One store with users, a 50-device hotspot and two /16 hotspots of
// unassigned devices for the allocations, shared by every case.
struct Fixture {
    std::string folder;
    std::unique_ptr<SqliteCoordStore> store;
    // Raw connections beside the store's own: the reader serves the plain look-ups, the writer
    // only the plain allocation.
    sqlite3* reader = nullptr;
    sqlite3* writer = nullptr;
    // The next device of each allocation case. The counters live here and not in the case
    // functions, so a repeated run goes on with unassigned devices instead of starting again at 0.
    int frameworkNext = 0;
    int plainNext = 0;

    // Rows are made in the order they refer to each other: user, sessions and workspace, hotspots,
    // then devices and their assignments. The raw connections open last, when the file and its
    // tables exist.
    Fixture()
    {
        std::random_device random;
        folder = (std::filesystem::temp_directory_path() / ("coord_bench_" + std::to_string(random()))).string();
        SqliteCoordStore::Options options;
        options.dataDir = folder;
        CoordResult<std::unique_ptr<SqliteCoordStore>> opened = SqliteCoordStore::open(options);
        if (!opened.ok()) {
            std::fprintf(stderr, "%s\n", opened.message.c_str());
            std::abort();
        }
        store = std::move(opened.value);
        UserRecord user;
        user.id = "u-1";
        user.email = "ada@example.test";
        user.passwordHash = "scrypt$x";
        (void)store->createUser(user);
        // The session look-ups take their number modulo 200, so this count and theirs have to
        // change together.
        for (int i = 0; i < 200; ++i) {
            const std::string hash = "session-hash-" + std::to_string(i);
            (void)store->createSession({hash, "u-1", kNow + i, kNow + 14ll * 86400000, false}, kNoSessionCap);
        }
        (void)store->createWorkspace({"ws-1", "Bench", "u-1", kNow});
        HotspotRecord hotspot;
        hotspot.workspaceId = "ws-1";
        hotspot.instance = "default";
        for (const char* id : {"hs-members", "hs-framework", "hs-plain"}) {
            hotspot.id = id;
            hotspot.name = id;
            // The id is a char pointer, so it is wrapped in a std::string to compare the text and
            // not the address. The allocation hotspots get a /16 each, since a /24 would be full
            // after 254 hosts.
            hotspot.subnet = id == std::string("hs-members") ? "10.77.0.0" : id == std::string("hs-framework") ? "10.80.0.0" : "10.81.0.0";
            hotspot.prefix = id == std::string("hs-members") ? 24 : 16;
            (void)store->createHotspot(hotspot, "10.77.0.0/16");
        }
        // One record is reused for all devices and only its id changes. The two keys and the
        // fingerprint go into every row, so each device read copies them too.
        DeviceRecord device;
        device.ownerUserId = "u-1";
        device.workspaceId = "ws-1";
        device.identity.identityPublicKey = std::string(44, 'A');
        device.identity.staticEncryptionPublicKey = std::string(44, 'B');
        device.identity.fingerprint = std::string(64, 'c');
        for (int i = 0; i < kMembers; ++i) {
            device.id = "member-" + std::to_string(i);
            (void)store->createDevice(device, kNow);
            (void)store->assignDevice(device.id, "hs-members", true, "admin", false, kNow, kNow);
        }
        // 20,000 devices for each prefix stay unassigned. Each case has its own devices and its
        // own hotspot, so the leases of one do not lengthen the address list the other has to
        // read.
        for (const char* prefix : {"f-", "p-"}) {
            for (int i = 0; i < kAllocations; ++i) {
                device.id = prefix + std::to_string(i);
                (void)store->createDevice(device, kNow);
            }
        }
        const std::string path = store->location();
        // Without SQLite's connection mutex, a connection may be used by only one thread at a
        // time. The private cache keeps its pages apart from other connections in the process.
        sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE, nullptr);
        sqlite3_open_v2(path.c_str(), &writer, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE, nullptr);
        // Waits up to five seconds for a lock held by another connection instead of failing at
        // once with SQLITE_BUSY.
        exec(reader, "PRAGMA busy_timeout = 5000");
        exec(writer, "PRAGMA busy_timeout = 5000");
        exec(writer, "PRAGMA journal_mode = WAL");
        exec(writer, "PRAGMA synchronous = FULL");
        exec(writer, "PRAGMA foreign_keys = ON");
    }

    // The connections and the store are closed before their folder goes. The error_code overload
    // keeps a failed removal from throwing out of the destructor.
    ~Fixture()
    {
        sqlite3_close_v2(reader);
        sqlite3_close_v2(writer);
        store.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

Fixture& fixture()
{
    // Built once, on the first call. Each case calls this ahead of its timed loop, so the set-up
    // is not measured.
    static Fixture instance;
    return instance;
}

void SessionLookupFramework(benchmark::State& state)
{
    Fixture& f = fixture();
    int i = 0;
    for (auto _ : state) {
        // The key is built inside the loop here and in the plain case, so both sides of the ratio
        // carry that cost.
        CoordResult<SessionRecord> found = f.store->findSession("session-hash-" + std::to_string(i++ % 200), kNow);
        benchmark::DoNotOptimize(found);
    }
}

void SessionLookupPlain(benchmark::State& state)
{
    Fixture& f = fixture();
    // Prepared once outside the loop, so an iteration pays only for bind, step, read and reset.
    sqlite3_stmt* s = prepare(f.reader, "SELECT token_hash, user_id, created_at, expires_at, revoked FROM sessions"
                                        " WHERE token_hash = ?1 AND revoked = 0 AND expires_at > ?2");
    int i = 0;
    for (auto _ : state) {
        const std::string hash = "session-hash-" + std::to_string(i++ % 200);
        // SQLITE_TRANSIENT makes SQLite take its own copy of the key.
        sqlite3_bind_text64(s, 1, hash.data(), hash.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        sqlite3_bind_int64(s, 2, kNow);
        SessionRecord found;
        if (sqlite3_step(s) == SQLITE_ROW)
            found = SessionRecord{text(s, 0), text(s, 1), sqlite3_column_int64(s, 2), sqlite3_column_int64(s, 3),
                sqlite3_column_int64(s, 4) != 0};
        benchmark::DoNotOptimize(found);
        // A statement has to be reset before it can be bound again, and the reset also ends its
        // read transaction. Bindings survive a reset, hence the separate clear.
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
    sqlite3_finalize(s);
}

void DeviceReadFramework(benchmark::State& state)
{
    Fixture& f = fixture();
    int i = 0;
    for (auto _ : state) {
        CoordResult<DeviceRecord> found = f.store->findDevice("member-" + std::to_string(i++ % kMembers));
        benchmark::DoNotOptimize(found);
    }
}

void DeviceReadPlain(benchmark::State& state)
{
    Fixture& f = fixture();
    sqlite3_stmt* s = prepare(f.reader, DEVICE_SELECT " WHERE d.id = ?1");
    int i = 0;
    for (auto _ : state) {
        const std::string id = "member-" + std::to_string(i++ % kMembers);
        sqlite3_bind_text64(s, 1, id.data(), id.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        DeviceRecord found;
        if (sqlite3_step(s) == SQLITE_ROW)
            found = readDevice(s);
        benchmark::DoNotOptimize(found);
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
    sqlite3_finalize(s);
}

void MemberListFramework(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        CoordResult<std::vector<DeviceRecord>> members = f.store->listMembers("hs-members");
        benchmark::DoNotOptimize(members);
    }
    // One iteration counts as 50 items, so the reported rate is devices per second, not lists per
    // second.
    state.SetItemsProcessed(state.iterations() * kMembers);
}

void MemberListPlain(benchmark::State& state)
{
    Fixture& f = fixture();
    // Ids sort as text: "member-10" comes before "member-2".
    sqlite3_stmt* s = prepare(f.reader, DEVICE_SELECT " WHERE d.hotspot_id = ?1 ORDER BY d.id");
    for (auto _ : state) {
        // 10 is the length of "hs-members" and has to follow the literal. A literal outlives the
        // statement, so SQLite need not copy it.
        sqlite3_bind_text64(s, 1, "hs-members", 10, SQLITE_STATIC, SQLITE_UTF8);
        std::vector<DeviceRecord> members;
        while (sqlite3_step(s) == SQLITE_ROW)
            members.push_back(readDevice(s));
        benchmark::DoNotOptimize(members);
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
    sqlite3_finalize(s);
    state.SetItemsProcessed(state.iterations() * kMembers);
}

void LeaseAllocationFramework(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        const std::string id = "f-" + std::to_string(f.frameworkNext++ % kAllocations);
        CoordResult<DeviceRecord> assigned = f.store->assignDevice(id, "hs-framework", true, "admin", false, kNow, kNow);
        benchmark::DoNotOptimize(assigned);
    }
}

// The statements of SqliteCoordStore::assignDevice for a device without an
// assignment, in the same order and one transaction.
void LeaseAllocationPlain(benchmark::State& state)
{
    Fixture& f = fixture();
    sqlite3* db = f.writer;
    // IMMEDIATE takes the write lock at the start, so no other writer can take an address between
    // the read of the used ones and the insert.
    sqlite3_stmt* begin = prepare(db, "BEGIN IMMEDIATE");
    sqlite3_stmt* commit = prepare(db, "COMMIT");
    sqlite3_stmt* device = prepare(db, DEVICE_SELECT " WHERE d.id = ?1");
    sqlite3_stmt* hotspotWorkspace = prepare(db, "SELECT workspace_id FROM hotspots WHERE id = ?1");
    // Has to run before the used addresses are read, so that a lease whose quarantine is over
    // frees its address for this allocation.
    sqlite3_stmt* expire = prepare(db,
        "DELETE FROM leases WHERE hotspot_id = ?1 AND state = 'quarantine' AND quarantine_until <= ?2");
    sqlite3_stmt* own = prepare(db, "SELECT ip, state FROM leases WHERE hotspot_id = ?1 AND device_id = ?2");
    sqlite3_stmt* subnet = prepare(db, "SELECT subnet, prefix FROM hotspots WHERE id = ?1");
    // No filter on state: a lease still in quarantine keeps its address taken.
    sqlite3_stmt* used = prepare(db, "SELECT ip_value FROM leases WHERE hotspot_id = ?1");
    sqlite3_stmt* insert = prepare(db,
        "INSERT INTO leases (hotspot_id, ip, ip_value, device_id, state, released_at, quarantine_until, created_at)"
        " VALUES (?1, ?2, ?3, ?4, 'active', 0, 0, ?5)");
    sqlite3_stmt* update = prepare(db,
        "UPDATE devices SET hotspot_id = ?2, desired_vpn = ?3, assignment_source = ?4, updated_at = ?5 WHERE id = ?1");
    sqlite3_stmt* change = prepare(db, "INSERT INTO changes (hotspot_id, device_id, kind, at) VALUES (?1, ?2, ?3, ?4)");
    // Runs a statement whose rows are not needed to its end and leaves it ready for the next bind.
    auto done = [](sqlite3_stmt* s) {
        while (sqlite3_step(s) == SQLITE_ROW) {
        }
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    };
    const char* hotspot = "hs-plain";
    for (auto _ : state) {
        const std::string id = "p-" + std::to_string(f.plainNext++ % kAllocations);
        done(begin);
        sqlite3_bind_text(device, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        DeviceRecord before;
        if (sqlite3_step(device) == SQLITE_ROW)
            before = readDevice(device);
        // No clear is needed here, as parameter 1 is bound again before each step. The statement
        // runs twice per iteration.
        sqlite3_reset(device);
        sqlite3_bind_text(hotspotWorkspace, 1, hotspot, -1, SQLITE_STATIC);
        std::string workspace;
        if (sqlite3_step(hotspotWorkspace) == SQLITE_ROW)
            workspace = text(hotspotWorkspace, 0);
        sqlite3_reset(hotspotWorkspace);
        sqlite3_bind_text(expire, 1, hotspot, -1, SQLITE_STATIC);
        sqlite3_bind_int64(expire, 2, kNow);
        done(expire);
        sqlite3_bind_text(own, 1, hotspot, -1, SQLITE_STATIC);
        sqlite3_bind_text(own, 2, id.c_str(), -1, SQLITE_TRANSIENT);
        const bool hasOwn = sqlite3_step(own) == SQLITE_ROW;
        sqlite3_reset(own);
        if (!hasOwn) {
            sqlite3_bind_text(subnet, 1, hotspot, -1, SQLITE_STATIC);
            Ipv4Subnet net;
            if (sqlite3_step(subnet) == SQLITE_ROW) {
                AddressAllocator::parseAddress(text(subnet, 0), net.network);
                net.prefix = static_cast<int>(sqlite3_column_int64(subnet, 1));
            }
            sqlite3_reset(subnet);
            // The list grows by one with each allocation: on a new fixture the 2,000th reads 1,999
            // rows. The cost therefore depends on the iteration count, which must be equal in both
            // cases for a fair ratio.
            std::vector<std::uint32_t> unavailable;
            sqlite3_bind_text(used, 1, hotspot, -1, SQLITE_STATIC);
            while (sqlite3_step(used) == SQLITE_ROW)
                unavailable.push_back(static_cast<std::uint32_t>(sqlite3_column_int64(used, 0)));
            sqlite3_reset(used);
            const std::uint32_t address = AddressAllocator::lowestFreeHost(net, unavailable).value_or(0);
            const std::string ip = AddressAllocator::formatAddress(address);
            sqlite3_bind_text(insert, 1, hotspot, -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 2, ip.c_str(), -1, SQLITE_TRANSIENT);
            // The address is stored as a number beside its text, so the read of used addresses
            // needs no parsing.
            sqlite3_bind_int64(insert, 3, address);
            sqlite3_bind_text(insert, 4, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(insert, 5, kNow);
            done(insert);
        }
        sqlite3_bind_text(update, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(update, 2, hotspot, -1, SQLITE_STATIC);
        sqlite3_bind_int64(update, 3, 1);
        sqlite3_bind_text(update, 4, "admin", -1, SQLITE_STATIC);
        sqlite3_bind_int64(update, 5, kNow);
        done(update);
        sqlite3_bind_text(change, 1, hotspot, -1, SQLITE_STATIC);
        sqlite3_bind_text(change, 2, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(change, 3, "assignment", -1, SQLITE_STATIC);
        sqlite3_bind_int64(change, 4, kNow);
        done(change);
        // Read again inside the transaction, which sees its own writes: the join now finds the new
        // lease, so leaseIp is filled where it was empty in the first read.
        sqlite3_bind_text(device, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        DeviceRecord after;
        if (sqlite3_step(device) == SQLITE_ROW)
            after = readDevice(device);
        sqlite3_reset(device);
        benchmark::DoNotOptimize(after);
        done(commit);
    }
    // All eleven statements are finalized here because the connection outlives this function and
    // the next run prepares its own.
    for (sqlite3_stmt* s : {begin, commit, device, hotspotWorkspace, expire, own, subnet, used, insert, update, change})
        sqlite3_finalize(s);
}

}  // namespace

// Allocation iterations are bounded: each takes one address of a /16.
BENCHMARK(SessionLookupFramework)->Name("SessionLookup/framework");
BENCHMARK(SessionLookupPlain)->Name("SessionLookup/plain");
BENCHMARK(DeviceReadFramework)->Name("DeviceRead/framework");
BENCHMARK(DeviceReadPlain)->Name("DeviceRead/plain");
BENCHMARK(MemberListFramework)->Name("MemberList50/framework");
BENCHMARK(MemberListPlain)->Name("MemberList50/plain");
BENCHMARK(LeaseAllocationFramework)->Name("LeaseAllocation/framework")->Iterations(2000);
BENCHMARK(LeaseAllocationPlain)->Name("LeaseAllocation/plain")->Iterations(2000);

int main(int argc, char** argv)
{
    return ry::bench::runWithRatios(argc, argv);
}
