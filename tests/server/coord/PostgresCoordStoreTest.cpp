/*
 * Runs the shared store conformance suite on PostgreSQL and adds tests for what depends on the
 * server: concurrent lease allocation, the commit order of change rows, loss and return of the
 * server, parameter rewriting, and refused connection strings or databases. Tests that need data
 * get a fresh database in a shared cluster, so rows of one do not reach another. The server-loss
 * test starts its own cluster, since stopping the shared one would disturb the rest. The
 * commit-order test steers a writer through process-wide hook variables, which it must set before
 * installing the hook and detach after both writers end.
 */
#include "CoordStoreConformance.h"
#include "CoordTestSupport.h"

#include "server/coord/store/postgres/PgConnectionString.h"
#include "server/coord/store/postgres/PgStatement.h"
#include "server/coord/store/postgres/PostgresCoordStore.h"
#include "support/pg/PgTestCluster.h"
#include "support/wait/Arrives.h"
#include "support/wait/WaitTestSupport.h"

#include <cstdio>
#include <future>
#include <set>
#include <thread>

using namespace coordtest;
using ry::test::PgTestCluster;

namespace {

// A failed open is recorded without ending the test, so callers check the pointer for null before
// using it.
std::unique_ptr<PostgresCoordStore> openPostgres(const std::string& conninfo)
{
    PostgresCoordStore::Options options;
    options.conninfo = conninfo;
    CoordResult<std::unique_ptr<PostgresCoordStore>> opened = PostgresCoordStore::open(options);
    EXPECT_TRUE(opened.ok()) << opened.message;
    // A member of a local is not moved implicitly, and a unique_ptr cannot be copied.
    return std::move(opened.value);
}

// A fresh database of the program's cluster for each test.
std::string freshDatabase(PgTestCluster*& cluster)
{
    std::string why;
    bool missing = false;
    // The missing flag is not consulted: the suite is instantiated only when binaries were found
    // or strict mode is on, so having no cluster here is a failure and not a skip.
    cluster = PgTestCluster::shared(why, missing);
    if (cluster == nullptr) {
        ADD_FAILURE() << why;
        return {};
    }
    const std::string database = cluster->createDatabase(why);
    EXPECT_FALSE(database.empty()) << why;
    return database;
}

std::vector<CoordStoreBackend> postgresBackends()
{
    // Without the binaries the suite is not instantiated (and says why),
    // unless CI demands it, where the first test then fails on the cluster.
    if (PgTestCluster::findBinaries().empty() && !PgTestCluster::strict()) {
        std::printf("Postgres/CoordStoreConformance skipped: %s\n", PgTestCluster::kMissing);
        return {};
    }
    // Listing the backend starts no server; the cluster and a new database come only when a test
    // calls the factory. The string argument is unused because the location comes from the
    // cluster.
    return {CoordStoreBackend{"Postgres", [](const std::string&) -> std::unique_ptr<CoordStore> {
        PgTestCluster* cluster = nullptr;
        const std::string database = freshDatabase(cluster);
        if (database.empty())
            return nullptr;
        return openPostgres(cluster->uri(database));
    }}};
}

}  // namespace

// GoogleTest reports a parameterized suite without instances as a failure; this permits the empty
// list that postgresBackends returns when the binaries are missing.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CoordStoreConformance);
INSTANTIATE_TEST_SUITE_P(Postgres, CoordStoreConformance, ::testing::ValuesIn(postgresBackends()));

namespace {

// Gives each test a new database with one open store on it. A test that needs a second service
// instance opens another store on the same database_.
class PostgresCoordStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        bool missing = false;
        cluster_ = PgTestCluster::shared(why, missing);
        if (cluster_ == nullptr) {
            // FAIL and GTEST_SKIP both return from SetUp, so the lines below run only with a
            // cluster. Missing binaries skip, unless strict mode is on; other start errors fail.
            if (!missing || PgTestCluster::strict())
                FAIL() << why;
            GTEST_SKIP() << why;
        }
        database_ = cluster_->createDatabase(why);
        ASSERT_FALSE(database_.empty()) << why;
        store_ = openPostgres(cluster_->uri(database_));
        ASSERT_NE(store_, nullptr);
    }

    // A workspace with one hotspot and `devices` devices dev-0 ... of user u-1.
    void addDevices(int devices, const std::string& subnet = "10.77.0.0", int prefix = 24)
    {
        // The order matters: the workspace names the user, the hotspot names the workspace, and
        // devices name both user and workspace. The default /24 spans 256 addresses, ample for the
        // 16 devices of the largest caller.
        addUser(*store_, "u-1", "ada@example.test");
        addWorkspace(*store_, "ws-1", "u-1");
        addHotspot(*store_, "hs-1", "ws-1", subnet, prefix);
        for (int i = 0; i < devices; ++i)
            addDevice(*store_, "dev-" + std::to_string(i), "u-1", "ws-1");
    }

    // Borrowed from PgTestCluster::shared and not deleted by the fixture.
    PgTestCluster* cluster_ = nullptr;
    std::string database_;
    std::unique_ptr<PostgresCoordStore> store_;
};

// The change-insert hook of ChangesCommitInSequenceOrder: the first
// transaction through it stops until the test lets it go.
std::promise<void>* pgHeldInserted = nullptr;
// Both pointers refer to locals of the running test, so the hook must be detached before that test
// returns.
std::shared_future<void>* pgHeldRelease = nullptr;
std::atomic<bool> pgHoldNext{false};

void holdFirstChange()
{
    // The exchange hands the true value to a single caller, even when two writers arrive together.
    // Later callers pass straight through; a second set_value on the same promise would throw.
    if (!pgHoldNext.exchange(false))
        return;
    // Signal first, then block: the test releases the writer only after waiting for this signal.
    pgHeldInserted->set_value();
    pgHeldRelease->wait();
}

}  // namespace

// Two service instances allocating in one hotspot at once: the conflicts are
// retried and every device ends with an address of its own.
TEST_F(PostgresCoordStoreTest, ConcurrentLeaseAllocationsGetDistinctAddresses)
{
    constexpr int kPerStore = 8;
    addDevices(2 * kPerStore);
    std::unique_ptr<PostgresCoordStore> other = openPostgres(cluster_->uri(database_));
    ASSERT_NE(other, nullptr);
    // Sized before the threads start, so each thread writes its own element without a lock and
    // nothing reallocates underneath.
    std::vector<std::string> addresses(2 * kPerStore);
    std::vector<std::string> failures(2 * kPerStore);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2 * kPerStore; ++i) {
        // Even numbers go through one store and odd ones through the other, giving eight
        // allocations on each.
        PostgresCoordStore* store = i % 2 == 0 ? store_.get() : other.get();
        // The store and i are captured by value because both change with the next round while the
        // thread may still be running.
        threads.emplace_back([&, store, i] {
            const CoordResult<DeviceRecord> assigned =
                store->assignDevice("dev-" + std::to_string(i), "hs-1", true, "admin", false, kT0 + i, kT0);
            if (assigned.ok())
                addresses[i] = assigned.value.leaseIp;
            else
                failures[i] = assigned.message;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    std::set<std::string> distinct;
    for (int i = 0; i < 2 * kPerStore; ++i) {
        EXPECT_EQ(failures[i], "") << "dev-" << i;
        EXPECT_FALSE(addresses[i].empty()) << "dev-" << i;
        distinct.insert(addresses[i]);
    }
    // The set drops duplicates: two devices sharing an address would leave 15 entries instead of
    // 16.
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(2 * kPerStore));
    EXPECT_EQ(store_->listLeases("hs-1").value.size(), static_cast<std::size_t>(2 * kPerStore));
}

// A transaction numbered first that commits last: a reader that read in
// between must still get it after its cursor.
TEST_F(PostgresCoordStoreTest, ChangesCommitInSequenceOrder)
{
    addDevices(2);
    ASSERT_TRUE(store_->assignDevice("dev-0", "hs-1", true, "admin", false, kT0, kT0).ok());
    ASSERT_TRUE(store_->assignDevice("dev-1", "hs-1", true, "admin", false, kT0, kT0).ok());
    // Starting after the rows of the two assignments leaves only the verification changes for
    // readOn to collect.
    std::int64_t cursor = store_->changesSince(0, 1000).value.back().seq;
    std::unique_ptr<PostgresCoordStore> other = openPostgres(cluster_->uri(database_));
    ASSERT_NE(other, nullptr);

    std::promise<void> inserted;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    pgHeldInserted = &inserted;
    pgHeldRelease = &released;
    // Armed after the assignments, so the transaction that gets held is the first
    // setDeviceVerified.
    pgHoldNext = true;
    PostgresCoordStore::TEST_setChangeInsertHook(&holdFirstChange);
    std::future<void> insertedSeen = inserted.get_future();
    // Until the join the checks are EXPECT, not ASSERT: returning early would destroy a joinable
    // thread, which terminates the program.
    std::thread first([&] { EXPECT_TRUE(store_->setDeviceVerified("dev-0", "2026-05-09T07:35:26.000Z", kT0 + 1).ok()); });
    std::future<bool> second;
    // The second writer starts only after the first has inserted its row. If the signal does not
    // arrive, second stays invalid and its get() is skipped below.
    if (ry::test::arrives(insertedSeen, "the first change insert")) {
        second = std::async(std::launch::async,
            [&] { return other->setDeviceVerified("dev-1", "2026-05-09T07:35:27.000Z", kT0 + 2).ok(); });
        // The second writer either finished or waits for the first.
        EXPECT_TRUE(ry::test::eventually([&] {
            // Either outcome ends the wait: the second writer has returned, or pg_locks shows an
            // advisory lock request not yet granted.
            if (second.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
                return true;
            std::string waiting, why;
            return cluster_->query(database_,
                       "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted", waiting, why) &&
                waiting != "0";
        }, "the second writer done or waiting"));
    }
    std::vector<std::string> seen;
    auto readOn = [&] {
        for (const ChangeRecord& change : store_->changesSince(cursor, 1000).value) {
            EXPECT_GT(change.seq, cursor);
            cursor = change.seq;
            seen.push_back(change.deviceId + " " + change.kind);
        }
    };
    // Reads while the first writer is still held. Say the cursor is 10, dev-0 took 11 and dev-1
    // took 12: if 12 were visible now, the cursor would move to 12 and the last read would miss
    // 11.
    readOn();
    // Must precede the join, as the first writer is blocked on this future and the second may be
    // waiting behind it.
    release.set_value();
    first.join();
    if (second.valid()) {
        EXPECT_TRUE(second.get());
    }
    // Both writers have finished by now, so none can enter the hook once its promise and future go
    // out of scope.
    PostgresCoordStore::TEST_setChangeInsertHook(nullptr);
    readOn();
    EXPECT_EQ(seen, (std::vector<std::string>{"dev-0 verification", "dev-1 verification"}));
}

// The server gone answers Unavailable within the time-outs; back, the next
// call works on a new connection.
TEST_F(PostgresCoordStoreTest, StoppedServerAnswersUnavailableThenRecovers)
{
    std::string why;
    bool missing = false;
    // SetUp has already skipped the test when binaries are missing, so a null cluster here is a
    // plain failure.
    std::unique_ptr<PgTestCluster> own = PgTestCluster::start(PgTestCluster::kDefaultRoot, why, missing);
    ASSERT_NE(own, nullptr) << why;
    const std::string database = own->createDatabase(why);
    ASSERT_FALSE(database.empty()) << why;
    std::unique_ptr<PostgresCoordStore> store = openPostgres(own->uri(database));
    ASSERT_NE(store, nullptr);
    addUser(*store, "u-1", "ada@example.test");
    ASSERT_TRUE(store->findUser("u-1").ok());

    ASSERT_TRUE(own->stopImmediately(why)) << why;
    const CoordResult<UserRecord> during = store->findUser("u-1");
    EXPECT_EQ(during.code, CoordCode::Unavailable) << during.message;
    EXPECT_EQ(during.message.rfind("The store is unavailable", 0), 0u) << during.message;
    EXPECT_EQ(store->setUserDisabled("u-1", true, kT0).code, CoordCode::Unavailable);

    ASSERT_TRUE(own->startAgain(why)) << why;
    const CoordResult<UserRecord> after = store->findUser("u-1");
    ASSERT_TRUE(after.ok()) << after.message;
    // The write answered with Unavailable left no trace: the user is still enabled until the same
    // call is repeated below.
    EXPECT_FALSE(after.value.disabled);
    EXPECT_TRUE(store->setUserDisabled("u-1", true, kT0).ok());
}

// The shared queries number parameters ?1, ?2 ...; the server wants $1,
// $2 ..., and nothing inside quotes may change.
TEST(PgStatementTest, SharedParametersBecomeTheServers)
{
    struct Row {
        const char* shared;
        const char* server;
    };
    // A doubled quote does not end a literal: in 'it''s ?1' the marker stays, and only the ?1
    // after || becomes $1. A question mark without digits and a marker already written as $1 pass
    // unchanged.
    const Row rows[] = {
        {"SELECT 1 FROM users WHERE id = ?1", "SELECT 1 FROM users WHERE id = $1"},
        {"VALUES (?9, ?10, ?16)", "VALUES ($9, $10, $16)"},
        {"WHERE ?1 = '' OR d.workspace_id = ?1", "WHERE $1 = '' OR d.workspace_id = $1"},
        {"SELECT '?1', ?2", "SELECT '?1', $2"},
        {"SELECT 'it''s ?1' || ?1", "SELECT 'it''s ?1' || $1"},
        {"SELECT \"odd?1\" FROM t WHERE x = ?1", "SELECT \"odd?1\" FROM t WHERE x = $1"},
        {"SELECT pg_advisory_xact_lock($1)", "SELECT pg_advisory_xact_lock($1)"},
        {"SELECT a ? b, ?", "SELECT a ? b, ?"},
        {"", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.shared);
        EXPECT_EQ(PgStatement::serverText(row.shared), row.server);
    }
}

// An empty refusal means the string is accepted. Sockets and loopback hosts pass without sslmode,
// while a remote host needs verify-full; require is not enough. One remote entry in a host list is
// enough to refuse it, and a remote hostaddr counts even beside host=localhost. The password key
// is matched regardless of case.
TEST(PgConnectionStringTest, PasswordsAndUnverifiedRemoteHostsAreRefused)
{
    const std::string password = PgConnectionString::kPasswordRefusal;
    const std::string remote = PgConnectionString::kRemoteRefusal;
    struct Row {
        const char* text;
        std::string refusal;
    };
    const Row rows[] = {
        {"postgresql://halvo@/halvo?host=/run/postgresql", ""},
        {"postgres://halvo@localhost/halvo", ""},
        {"postgresql://halvo@127.0.0.1:5432/halvo", ""},
        {"postgresql://halvo@[::1]/halvo", ""},
        {"host=/tmp/socket dbname=halvo user=halvo", ""},
        {"postgresql://halvo@db.invalid/halvo?sslmode=verify-full", ""},
        {"postgresql://halvo:secret@/halvo?host=/run/postgresql", password},
        {"postgresql://halvo@/halvo?host=/run/postgresql&password=secret", password},
        {"host=/tmp dbname=halvo Password=secret", password},
        {"postgresql://halvo@db.invalid/halvo", remote},
        {"postgresql://halvo@db.invalid/halvo?sslmode=require", remote},
        {"postgresql://halvo@/halvo?host=/run/postgresql,db.invalid", remote},
        {"host=localhost hostaddr=192.0.2.7 dbname=halvo", remote},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(PgConnectionString::refusal(row.text), row.refusal);
    }
    // Refused before any connection, with the text the operator reads.
    PostgresCoordStore::Options options;
    options.conninfo = "postgresql://halvo:secret@/halvo?host=/nonexistent";
    const CoordResult<std::unique_ptr<PostgresCoordStore>> opened = PostgresCoordStore::open(options);
    EXPECT_EQ(opened.code, CoordCode::Invalid);
    EXPECT_EQ(opened.message, "put the database password in ~/.pgpass or PGPASSFILE, not in --store");
    // What a log line shows of such a string.
    const std::string shown =
        PgConnectionString::redacted("postgresql://halvo:secret@/halvo?host=/run/postgresql&password=other");
    // Both places a password can stand in a URI are dropped, the part after the user name and the
    // query parameter, together with their separators.
    EXPECT_EQ(shown, "postgresql://halvo@/halvo?host=/run/postgresql");
    EXPECT_EQ(PgConnectionString::redacted("host=/tmp password=secret dbname=halvo"), "host=/tmp dbname=halvo");
}

// Another program's tables or a newer schema are refused and left as they are.
TEST_F(PostgresCoordStoreTest, ForeignOrNewerDatabasesAreRefused)
{
    std::string why, ignored;
    const std::string foreign = cluster_->createDatabase(why);
    // A single unrelated table is enough to make the database count as foreign.
    ASSERT_TRUE(cluster_->query(foreign, "CREATE TABLE inventory (id TEXT)", ignored, why)) << why;
    PostgresCoordStore::Options options;
    options.conninfo = cluster_->uri(foreign);
    const CoordResult<std::unique_ptr<PostgresCoordStore>> refused = PostgresCoordStore::open(options);
    EXPECT_EQ(refused.code, CoordCode::Failed);
    EXPECT_NE(refused.message.find("is not a coordination store"), std::string::npos) << refused.message;

    EXPECT_EQ(store_->schemaVersion(), 2);
    // The fixture's store stays open; the added row matters to the next open, which finds 99 above
    // the 2 it knows.
    ASSERT_TRUE(cluster_->query(database_, "INSERT INTO schema_version VALUES (99, 0)", ignored, why)) << why;
    options.conninfo = cluster_->uri(database_);
    const CoordResult<std::unique_ptr<PostgresCoordStore>> newer = PostgresCoordStore::open(options);
    EXPECT_EQ(newer.code, CoordCode::Failed);
    EXPECT_NE(newer.message.find("has schema version 99, this program knows 2"), std::string::npos) << newer.message;
    // A second instance opening a current database migrates nothing.
    ASSERT_TRUE(cluster_->query(database_, "DELETE FROM schema_version WHERE version = 99", ignored, why)) << why;
    // With the row gone the database opens again, so the refused attempt did not leave it
    // unusable.
    EXPECT_NE(openPostgres(cluster_->uri(database_)), nullptr);
}
