/*
 * Runs the SQLite store through the shared conformance suite, then through cases that need real
 * files, locks and processes. Each test here works in its own temporary folder and judges the
 * store by what it answers, what is left on disk and what a later open finds. A bare
 * SqliteDatabase on the same file plants old or foreign content, or holds a lock against the
 * store. Inner scopes matter: they close a store before the file is changed from outside, reopened
 * with other migrations, or the process forks.
 */
#include "CoordStoreConformance.h"
#include "CoordTestSupport.h"

#include "server/coord/store/sqlite/SqliteCoordStore.h"
#include "server/coord/store/sqlite/SqliteTransaction.h"
#include "support/ipc/IpcTestSupport.h"

#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

using namespace coordtest;
namespace fs = std::filesystem;

namespace {

// A failed open is reported with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The test goes on after it, which is why callers check the pointer with ASSERT_NE or an if
// before relying on it.
std::unique_ptr<SqliteCoordStore> openStore(const std::string& folder)
{
    SqliteCoordStore::Options options;
    options.dataDir = folder;
    CoordResult<std::unique_ptr<SqliteCoordStore>> opened = SqliteCoordStore::open(options);
    EXPECT_TRUE(opened.ok()) << opened.message;
    return std::move(opened.value);
}

// The factory handed to the conformance suite. It opens whatever folder it is given, so a second
// call with the same folder reopens the data already there.
const CoordStoreBackend kSqlite{"sqlite", [](const std::string& folder) -> std::unique_ptr<CoordStore> {
    return openStore(folder);
}};

// Sets mode 0700 explicitly, so neither the umask nor an existing folder's mode decides it. Tests
// that place a file before the store opens need this: a folder open to others is refused before
// its content matters.
std::string makePrivateFolder(const std::string& path)
{
    fs::create_directories(path);
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
    return path;
}

// Keeps only the nine permission bits, so a set-gid or sticky bit cannot upset a comparison. The
// status call follows links.
unsigned modeOf(const std::string& path)
{
    return static_cast<unsigned>(fs::status(path).permissions()) & 0777u;
}

}  // namespace

// Without this line the suite's parameterised tests would not run against SQLite.
INSTANTIATE_TEST_SUITE_P(Sqlite, CoordStoreConformance, ::testing::Values(kSqlite));

TEST(SqliteCoordStoreTest, FilesArePrivateUnderAPermissiveUmask)
{
    ry::test::TempDir temp;
    // With 022 a plain create would give folders 0755 and files 0644, so the 0700 and 0600
    // expected below can only come from the store. The umask belongs to the whole process and is
    // put back at the end for the tests that follow.
    const mode_t previous = ::umask(022);
    const std::string folder = temp.path() + "/data";
    {
        std::unique_ptr<SqliteCoordStore> store = openStore(folder);
        ASSERT_NE(store, nullptr);
        addUser(*store, "u-1", "ada@example.test");
        EXPECT_TRUE(store->findUser("u-1").ok());  // a reader maps the -shm file too
        EXPECT_EQ(modeOf(folder), 0700u);
        // Checked while the store is still open, because SQLite normally removes the -wal and -shm
        // files when the last connection closes.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            SCOPED_TRACE(suffix);
            const std::string path = folder + "/coord.sqlite3" + suffix;
            ASSERT_TRUE(fs::exists(path));
            EXPECT_EQ(modeOf(path), 0600u);
        }
    }
    ::umask(previous);
}

TEST(SqliteCoordStoreTest, OpenFolderIsRefusedAndLeftAlone)
{
    ry::test::TempDir temp;
    const std::string folder = temp.path() + "/data";
    fs::create_directory(folder);
    // Set explicitly, so the folder is readable by others whatever umask the test runs under.
    fs::permissions(folder, fs::perms(0755), fs::perm_options::replace);
    SqliteCoordStore::Options options;
    options.dataDir = folder;
    const CoordResult<std::unique_ptr<SqliteCoordStore>> opened = SqliteCoordStore::open(options);
    EXPECT_EQ(opened.code, CoordCode::Failed);
    EXPECT_EQ(opened.message, "data folder " + folder + " is not private");
    // The store must refuse and not repair: the mode is still 0755 and no database file was
    // created.
    EXPECT_EQ(modeOf(folder), 0755u);
    EXPECT_FALSE(fs::exists(folder + "/coord.sqlite3"));
}

TEST(SqliteCoordStoreTest, ForeignFilesAreRefusedAndLeftByteForByte)
{
    struct Row {
        const char* name;
        // Builds the foreign file at the given path. An ASSERT inside leaves only this function,
        // not the test.
        std::function<void(const std::string& path)> make;
        std::string expected;  // with <path> for the file's path
    };
    const Row rows[] = {
        {"random bytes",
            [](const std::string& path) {
                // The fixed seed gives the same 8192 bytes on each run, so a failure can be
                // repeated.
                std::mt19937 generator(7);
                std::string bytes(8192, '\0');
                for (char& c : bytes)
                    c = static_cast<char>(generator());
                std::ofstream(path, std::ios::binary) << bytes;
            },
            "store <path> is not a coordination store"},
        {"another application's database",
            [](const std::string& path) {
                // SQLite takes an empty file as a new database. The table added below is what
                // makes it a valid database that belongs to something else.
                std::ofstream(path, std::ios::binary).flush();
                SqliteDatabase db;
                std::string error;
                ASSERT_TRUE(db.open(path, false, error)) << error;
                ASSERT_TRUE(db.exec("CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('hello')", error))
                    << error;
            },
            "store <path> is not a coordination store"},
        {"a newer schema",
            [](const std::string& path) {
                SqliteCoordStore::Options options;
                options.dataDir = fs::path(path).parent_path().string();
                options.migrations = SqliteCoordSchema::migrations();
                // One past the newest known version: 2 + 1 = 3, the number in the expected
                // message. A new schema version in the program changes both numbers there.
                options.migrations.push_back({options.migrations.back().version + 1, {"CREATE TABLE later (x INTEGER)"}});
                // The opened store is a temporary and closes within this statement, so nothing
                // holds the file when its bytes are read for the comparison.
                ASSERT_TRUE(SqliteCoordStore::open(options).ok());
            },
            "store <path> has schema version 3, this program knows 2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ry::test::TempDir temp;
        const std::string folder = makePrivateFolder(temp.path() + "/data");
        const std::string path = folder + "/coord.sqlite3";
        row.make(path);
        // Private like ours, so the refusal comes from the content.
        fs::permissions(path, fs::perms(0600), fs::perm_options::replace);
        const std::string before = fileBytes(path);
        // Guards the comparison at the end: two empty reads would match and prove nothing.
        ASSERT_FALSE(before.empty());
        SqliteCoordStore::Options options;
        options.dataDir = folder;
        const CoordResult<std::unique_ptr<SqliteCoordStore>> opened = SqliteCoordStore::open(options);
        EXPECT_EQ(opened.code, CoordCode::Failed);
        std::string expected = row.expected;
        // Six is the length of the placeholder. The path is known only now, as each row gets its
        // own temporary folder.
        expected.replace(expected.find("<path>"), 6, path);
        EXPECT_EQ(opened.message, expected);
        EXPECT_EQ(fileBytes(path), before);
    }
}

// A store of the first schema keeps its sessions through the upgrade that
// marks their use: each counts as used when it was made.
TEST(SqliteCoordStoreTest, SessionsOfTheFirstSchemaSurviveTheUpgrade)
{
    ry::test::TempDir temp;
    const std::string folder = temp.path() + "/data";
    {
        SqliteCoordStore::Options first;
        first.dataDir = folder;
        // Only the first migration is applied, which leaves a version 1 file once this scope
        // closes the store.
        first.migrations = {SqliteCoordSchema::migrations().front()};
        CoordResult<std::unique_ptr<SqliteCoordStore>> opened = SqliteCoordStore::open(first);
        ASSERT_TRUE(opened.ok()) << opened.message;
        addUser(*opened.value, "u-1", "ada@example.test");
    }
    {
        // A row as the first schema's program wrote it.
        SqliteDatabase db;
        std::string error;
        ASSERT_TRUE(db.open(folder + "/coord.sqlite3", false, error)) << error;
        // No columns are named, so the five values must fit the sessions table as the first schema
        // made it. The insert therefore has to come before the upgrading open.
        ASSERT_TRUE(db.exec("INSERT INTO sessions VALUES ('hash-old', 'u-1', 1000, 999999999, 0)", error)) << error;
    }
    std::unique_ptr<SqliteCoordStore> store = openStore(folder);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->schemaVersion(), 2);
    const CoordResult<SessionRecord> found = store->findSession("hash-old", 2000);
    ASSERT_TRUE(found.ok()) << found.message;
    // 1000 is the third value of the old row. The lookup was made at 2000, so a use time taken
    // from the lookup would show here.
    EXPECT_EQ(found.value.usedAtMs, 1000);
}

TEST(SqliteCoordStoreTest, FailedMigrationKeepsTheEarlierSchema)
{
    ry::test::TempDir temp;
    const std::string folder = temp.path() + "/data";
    {
        std::unique_ptr<SqliteCoordStore> store = openStore(folder);
        addUser(*store, "u-1", "ada@example.test");
    }
    SqliteCoordStore::Options options;
    options.dataDir = folder;
    options.migrations = SqliteCoordSchema::migrations();
    // The first step works and the second fails on a table that does not exist. The migration thus
    // stops halfway, with one change already made that must be undone.
    options.migrations.push_back({3, {"CREATE TABLE extra (x INTEGER)", "ALTER TABLE missing ADD COLUMN y TEXT"}});
    const CoordResult<std::unique_ptr<SqliteCoordStore>> failed = SqliteCoordStore::open(options);
    EXPECT_EQ(failed.code, CoordCode::Failed);
    // Finding the text at position 0 is a starts-with test. SQLite's own wording follows the last
    // colon and is left open.
    EXPECT_EQ(failed.message.rfind("migration 3 failed at: ALTER TABLE missing ADD COLUMN y TEXT: ", 0), 0u)
        << failed.message;

    // Still version 2 with its data, and without the first step's table
    // (the same step runs again without a complaint).
    std::unique_ptr<SqliteCoordStore> again = openStore(folder);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->schemaVersion(), 2);
    EXPECT_TRUE(again->findUser("u-1").ok());
    again.reset();
    // Drops just the failing step. The CREATE TABLE has no IF NOT EXISTS, so a table left from the
    // failed attempt would make this open fail.
    options.migrations.back().steps = {"CREATE TABLE extra (x INTEGER)"};
    const CoordResult<std::unique_ptr<SqliteCoordStore>> upgraded = SqliteCoordStore::open(options);
    ASSERT_TRUE(upgraded.ok()) << upgraded.message;
    EXPECT_EQ(upgraded.value->schemaVersion(), 3);
}

// A lock held past the busy time-out answers Unavailable; the write is not
// half done.
TEST(SqliteCoordStoreTest, LockHeldPastTheTimeoutAnswersUnavailable)
{
    ry::test::TempDir temp;
    SqliteCoordStore::Options options;
    options.dataDir = temp.path() + "/data";
    // Short, so that the blocked write below gives up after about 50 ms.
    options.busyTimeoutMs = 50;
    CoordResult<std::unique_ptr<SqliteCoordStore>> opened = SqliteCoordStore::open(options);
    ASSERT_TRUE(opened.ok()) << opened.message;
    SqliteCoordStore& store = *opened.value;
    addUser(store, "u-1", "ada@example.test");
    SqliteDatabase other;
    std::string error;
    ASSERT_TRUE(other.open(store.location(), false, error)) << error;
    // IMMEDIATE takes the write lock at once; a plain BEGIN would take none until the first
    // statement that needs it.
    ASSERT_TRUE(other.exec("BEGIN IMMEDIATE", error)) << error;
    UserRecord bob;
    bob.id = "u-2";
    bob.email = "bob@example.test";
    bob.passwordHash = kSomeHash;
    const CoordResult<UserRecord> blocked = store.createUser(bob);
    EXPECT_EQ(blocked.code, CoordCode::Unavailable);
    EXPECT_EQ(blocked.message, "The store is busy");
    // Readers are not held up by a writer.
    EXPECT_TRUE(store.findUser("u-1").ok());
    ASSERT_TRUE(other.exec("ROLLBACK", error)) << error;
    // The same record goes in once the lock is gone. Had the blocked attempt left a row, its id or
    // e-mail would clash now.
    EXPECT_TRUE(store.createUser(bob).ok());
}

// The engine's part of a retry after a duplicate key: the duplicate is
// told apart from other refusals, and rolling back to the savepoint before
// it undoes only that insert and lets the transaction go on.
TEST(SqliteCoordStoreTest, DuplicateKeyInASavepointIsUndoneAndTheTransactionGoesOn)
{
    ry::test::TempDir temp;
    const std::string path = makePrivateFolder(temp.path() + "/data") + "/t.sqlite3";
    std::ofstream(path, std::ios::binary).flush();
    SqliteDatabase db;
    std::string error;
    ASSERT_TRUE(db.open(path, false, error)) << error;
    ASSERT_TRUE(db.exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT NOT NULL UNIQUE)", error)) << error;
    struct Row {
        const char* name;
        std::int64_t key;
        const char* value;  // null: bound as nothing at all
        bool unique;
    };
    const Row rows[] = {
        {"the same unique text", 2, "a", true},
        {"the same primary key", 1, "b", true},
        {"a missing required text", 3, nullptr, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(db.exec("DELETE FROM t", error)) << error;
        // The transaction is begun and committed on the connection itself. The SqliteTransaction
        // between them carries the statements and the error state, and its scope ends before the
        // COMMIT.
        ASSERT_TRUE(db.exec("BEGIN IMMEDIATE", error)) << error;
        {
            SqliteTransaction tx(db);
            SqlStatement* first = tx.prepare("INSERT INTO t (k, v) VALUES (?1, ?2)");
            ASSERT_NE(first, nullptr);
            first->bind(1, std::int64_t(1)).bind(2, "a");
            ASSERT_TRUE(tx.run(first)) << tx.message();
            // Set after the first insert, so rolling back to it keeps the row with key 1.
            ASSERT_TRUE(tx.command("SAVEPOINT lease_insert"));
            SqlStatement* clash = tx.prepare("INSERT INTO t (k, v) VALUES (?1, ?2)");
            ASSERT_NE(clash, nullptr);
            clash->bind(1, row.key);
            // A parameter left unbound is NULL in SQLite, which breaks the NOT NULL rule in the
            // third row.
            if (row.value != nullptr)
                clash->bind(2, row.value);
            EXPECT_FALSE(tx.run(clash));
            // The code is Conflict in each of the three rows. Only uniqueViolation() tells a
            // duplicate, on the unique text or the primary key, from the missing value.
            EXPECT_EQ(tx.code(), CoordCode::Conflict);
            EXPECT_EQ(tx.uniqueViolation(), row.unique);
            // Besides undoing the insert, this must clear the recorded failure and the duplicate
            // mark, as the next two lines check.
            ASSERT_TRUE(tx.recoverTo("lease_insert"));
            EXPECT_FALSE(tx.failed());
            EXPECT_FALSE(tx.uniqueViolation());
            SqlStatement* other = tx.prepare("INSERT INTO t (k, v) VALUES (?1, ?2)");
            ASSERT_NE(other, nullptr);
            other->bind(1, std::int64_t(4)).bind(2, "d");
            EXPECT_TRUE(tx.run(other)) << tx.message();
            // Rolling back to a savepoint leaves it in place, so it still has to be released.
            EXPECT_TRUE(tx.command("RELEASE SAVEPOINT lease_insert")) << tx.message();
        }
        ASSERT_TRUE(db.exec("COMMIT", error)) << error;
        SqliteTransaction read(db);
        SqlStatement* keys = read.prepare("SELECT group_concat(k || '=' || v, ' ') FROM (SELECT k, v FROM t ORDER BY k)");
        ASSERT_TRUE(read.next(keys)) << read.message();
        // Key 1 predates the savepoint and key 4 follows the recovery. The clashing insert left
        // nothing, and the inner ORDER BY fixes the order of the text.
        EXPECT_EQ(keys->text(0), "1=a 4=d");
    }
}

TEST(SqliteCoordStoreTest, LinkedStoreFileIsRefused)
{
    ry::test::TempDir temp;
    const std::string folder = makePrivateFolder(temp.path() + "/data");
    std::ofstream(temp.path() + "/elsewhere", std::ios::binary).flush();
    // The link leads out of the private folder. Anything written through it would show up in the
    // target's bytes, which are read at the end.
    fs::create_symlink(temp.path() + "/elsewhere", folder + "/coord.sqlite3");
    SqliteCoordStore::Options options;
    options.dataDir = folder;
    const CoordResult<std::unique_ptr<SqliteCoordStore>> opened = SqliteCoordStore::open(options);
    EXPECT_EQ(opened.message, "store " + folder + "/coord.sqlite3 is not a coordination store");
    EXPECT_EQ(fileBytes(temp.path() + "/elsewhere"), "");
}

// A writer killed between the lease insert and the commit leaves neither
// the lease nor the assignment behind.
TEST(SqliteCoordStoreTest, WriterKilledBeforeCommitLeavesNoLease)
{
    ry::test::TempDir temp;
    const std::string folder = temp.path() + "/data";
    {
        std::unique_ptr<SqliteCoordStore> store = openStore(folder);
        addUser(*store, "u-1", "ada@example.test");
        addWorkspace(*store, "ws-1", "u-1");
        addHotspot(*store, "hs-a", "ws-1");
        addDevice(*store, "dev-1", "u-1", "ws-1");
    }
    // No connection of this process is open across the fork.
    ry::test::ForkedChild child([&](ry::test::ForkedChild::Link&) {
        std::unique_ptr<SqliteCoordStore> store = openStore(folder);
        if (!store)
            return 3;
        // SIGKILL ends the child on the spot: no destructor and no rollback runs, so undoing the
        // open transaction falls to SQLite when the file is next used.
        SqliteCoordStore::TEST_setLeaseInsertHook([] { std::raise(SIGKILL); });
        (void)store->assignDevice("dev-1", "hs-a", true, "admin", false, kT0, kT0 + kDay);
        // Reached only if the hook did not fire. The exit code 4 then fails the check on the
        // child's end.
        return 4;
    });
    // A child ended by a signal is reported as 128 plus the signal's number, here 128 + 9 = 137.
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
    std::unique_ptr<SqliteCoordStore> store = openStore(folder);
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(store->listLeases("hs-a").value.empty());
    EXPECT_EQ(store->findDevice("dev-1").value.hotspotId, "");
    const CoordResult<DeviceRecord> assigned = store->assignDevice("dev-1", "hs-a", true, "admin", false, kT0, kT0 + kDay);
    ASSERT_TRUE(assigned.ok()) << assigned.message;
    EXPECT_EQ(assigned.value.leaseIp, "10.77.0.2");
}

// Two threads and a second process allocate in one /24 at once: every
// address goes to one device, none is reserved, and the only refusal is
// the full subnet.
TEST(SqliteCoordStoreTest, ConcurrentAllocationAcrossThreadsAndProcesses)
{
    // Three writers with 100 devices each ask for 300 addresses. The /24 has 256, less .0, .1 and
    // .255, which leaves 253, so 47 requests must be refused.
    constexpr int kPerWriter = 100;
    ry::test::TempDir temp;
    const std::string folder = temp.path() + "/data";
    {
        std::unique_ptr<SqliteCoordStore> store = openStore(folder);
        addUser(*store, "u-1", "ada@example.test");
        addWorkspace(*store, "ws-1", "u-1");
        addHotspot(*store, "hs-a", "ws-1", "10.77.5.0", 24);
        for (const char* prefix : {"a-", "b-", "c-"}) {
            for (int i = 0; i < kPerWriter; ++i)
                addDevice(*store, prefix + std::to_string(i), "u-1", "ws-1");
        }
    }
    // One writer's results; the three counts add up to kPerWriter. The first unexpected message is
    // kept to explain a failure.
    struct Tally {
        int ok = 0;
        int full = 0;
        int other = 0;
        std::string firstOther;
    };
    // Only counts and asserts nothing, because it also runs in the child, where a failed
    // expectation would not reach this process. The parent judges the tallies at the end.
    auto allocate = [&](CoordStore& store, const std::string& prefix) {
        Tally tally;
        for (int i = 0; i < kPerWriter; ++i) {
            const CoordResult<DeviceRecord> result =
                store.assignDevice(prefix + std::to_string(i), "hs-a", true, "admin", false, kT0, kT0 + kDay);
            if (result.ok())
                ++tally.ok;
            else if (result.code == CoordCode::Invalid && result.message == "No free address in this VPN")
                ++tally.full;
            else if (tally.other++ == 0)
                tally.firstOther = result.message;
        }
        return tally;
    };
    // Forked before this process opens its store or starts a thread, so the child inherits
    // neither; it opens a connection of its own.
    ry::test::ForkedChild child([&](ry::test::ForkedChild::Link& link) {
        std::unique_ptr<SqliteCoordStore> store = openStore(folder);
        if (!store)
            return 3;
        // Sent once the store is open, so the time spent opening it is not part of the race. The
        // child then blocks until it is told to go.
        link.writeLine("ready");
        if (link.readLine() != "go")
            return 4;
        const Tally tally = allocate(*store, "c-");
        // The message goes last because it may contain spaces; the parent parses just the three
        // numbers before it.
        link.writeLine(std::to_string(tally.ok) + " " + std::to_string(tally.full) + " " +
            std::to_string(tally.other) + " " + tally.firstOther);
        return 0;
    });
    ASSERT_EQ(child.readLine("the child's store"), "ready");
    std::unique_ptr<SqliteCoordStore> store = openStore(folder);
    ASSERT_NE(store, nullptr);
    std::atomic<bool> go{false};
    Tally tallies[2];
    std::thread writers[2];
    for (int w = 0; w < 2; ++w) {
        // The index is captured by value, since the loop changes it while the threads run. Each
        // thread writes its own tally, read only after the join, so no lock is needed; the store
        // itself is shared by both.
        writers[w] = std::thread([&, w] {
            while (!go.load())
                std::this_thread::yield();
            tallies[w] = allocate(*store, w == 0 ? "a-" : "b-");
        });
    }
    // Releases the spinning threads and then the child, so the three writers overlap.
    go = true;
    child.send("go");
    for (std::thread& writer : writers)
        writer.join();
    const std::string childLine = child.readLine("the child's tally");
    EXPECT_EQ(child.wait(), 0);

    int childOk = 0;
    int childFull = 0;
    int childOther = -1;
    ASSERT_EQ(std::sscanf(childLine.c_str(), "%d %d %d", &childOk, &childFull, &childOther), 3) << childLine;
    EXPECT_EQ(childOther, 0) << childLine;
    for (const Tally& tally : tallies)
        EXPECT_EQ(tally.other, 0) << tally.firstOther;
    // How the addresses are split between the writers varies from run to run; only the sums are
    // fixed.
    EXPECT_EQ(tallies[0].ok + tallies[1].ok + childOk, 253);
    EXPECT_EQ(tallies[0].full + tallies[1].full + childFull, 3 * kPerWriter - 253);

    const std::vector<LeaseRecord> leases = store->listLeases("hs-a").value;
    ASSERT_EQ(leases.size(), 253u);
    std::set<std::string> addresses;
    std::set<std::string> devices;
    for (const LeaseRecord& lease : leases) {
        addresses.insert(lease.ip);
        devices.insert(lease.deviceId);
        EXPECT_NE(lease.ip, "10.77.5.0");
        EXPECT_NE(lease.ip, "10.77.5.1");
        EXPECT_NE(lease.ip, "10.77.5.255");
        EXPECT_EQ(lease.state, "active");
    }
    // As many distinct addresses as leases means none was given out twice; the same count of
    // devices means none holds two.
    EXPECT_EQ(addresses.size(), 253u);
    EXPECT_EQ(devices.size(), 253u);
}
