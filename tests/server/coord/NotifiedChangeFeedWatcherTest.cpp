#include "server/coord/hub/NotifiedChangeFeedWatcher.h"

#include "CoordTestSupport.h"
#include "support/loop/LoopFixture.h"
#include "support/net/SocketTestLoop.h"
#include "support/pg/PgTestCluster.h"

#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyThreadPool.h"
#include "server/coord/store/postgres/PostgresCoordStore.h"

#include <gtest/gtest.h>

using namespace coordtest;
using ry::test::PgTestCluster;

namespace {

// The poll interval is far beyond any wait of these tests: only a
// notification, or the read after a new listening connection, delivers.
constexpr int kNeverPolls = 3600 * 1000;
// The database set-up runs inside the loop body too; a loaded machine under
// the sanitizers needs more than the default limit for it.
constexpr std::chrono::milliseconds kBodyLimit{60000};

struct NotifiedFeedRig {
    explicit NotifiedFeedRig(PgTestCluster& cluster)
    {
        std::string why;
        const std::string database = cluster.createDatabase(why);
        EXPECT_FALSE(database.empty()) << why;
        PostgresCoordStore::Options options;
        options.conninfo = cluster.uri(database);
        for (std::unique_ptr<PostgresCoordStore>* store : {&reader, &writer}) {
            CoordResult<std::unique_ptr<PostgresCoordStore>> opened = PostgresCoordStore::open(options);
            EXPECT_TRUE(opened.ok()) << opened.message;
            *store = std::move(opened.value);
        }
        if (!writer)
            return;
        addUser(*writer, "u-ada", "ada@example.test");
        addWorkspace(*writer, "ws-1", "u-ada");
        addHotspot(*writer, "hs-1", "ws-1");
        addDevice(*writer, "dev-1", "u-ada", "ws-1");
        EXPECT_TRUE(writer->assignDevice("dev-1", "hs-1", true, "admin", false, kT0, kT0).ok());
        pool.setMaxThreadCount(2);
    }
    ~NotifiedFeedRig() { pool.waitForDone(); }
    void change() { ASSERT_TRUE(writer->setDeviceVerified("dev-1", (++flips % 2) ? "2026-05-09T07:35:25.123Z" : "", kT0).ok()); }

    std::unique_ptr<PostgresCoordStore> reader;
    std::unique_ptr<PostgresCoordStore> writer;
    RyThreadPool pool;
    int flips = 0;
};

}  // namespace

// A commit by another connection reaches the watcher through its
// notification, long before any poll would.
TEST(NotifiedChangeFeedWatcherTest, AnotherConnectionsCommitWakesTheWatcher)
{
    RY_PG_CLUSTER_OR_SKIP(cluster);
    ry::test::runInLoop([&] {
        NotifiedFeedRig rig(*cluster);
        ASSERT_NE(rig.writer, nullptr);
        NotifiedChangeFeedWatcher watcher(*rig.reader, rig.reader->connectionSettings(), rig.pool,
            RyCoreApplication::instance()->ioDispatcher(), kNeverPolls);
        std::vector<std::string> seen;
        watcher.start(-1, [&](const std::vector<ChangeRecord>& rows) {
            for (const ChangeRecord& row : rows)
                seen.push_back(row.deviceId + " " + row.kind);
        });
        const std::int64_t existing = rig.writer->changesSince(0, 1000).value.back().seq;
        ASSERT_TRUE(ry::test::loopUntil([&] { return watcher.listening() && watcher.lastSeq() >= existing; },
            "the listening connection and the catch-up"));
        rig.change();
        ASSERT_TRUE(ry::test::loopUntil([&] { return seen.size() >= 1; }, "the notified row"));
        rig.change();
        rig.change();
        ASSERT_TRUE(ry::test::loopUntil([&] { return seen.size() >= 3; }, "two more notified rows"));
        EXPECT_EQ(seen, std::vector<std::string>(3, "dev-1 verification"));
        EXPECT_EQ(watcher.connections(), 1);
        watcher.stop();
    }, kBodyLimit);
}

// What committed while no connection listened is read as soon as a new one
// listens: nothing waits for the next poll.
TEST(NotifiedChangeFeedWatcherTest, NewListeningConnectionReadsWhatItMissed)
{
    RY_PG_CLUSTER_OR_SKIP(cluster);
    ry::test::runInLoop([&] {
        NotifiedFeedRig rig(*cluster);
        ASSERT_NE(rig.writer, nullptr);
        NotifiedChangeFeedWatcher watcher(*rig.reader, rig.reader->connectionSettings(), rig.pool,
            RyCoreApplication::instance()->ioDispatcher(), kNeverPolls);
        std::vector<std::int64_t> seen;
        watcher.start(-1, [&](const std::vector<ChangeRecord>& rows) {
            for (const ChangeRecord& row : rows)
                seen.push_back(row.seq);
        });
        const std::int64_t existing = rig.writer->changesSince(0, 1000).value.back().seq;
        ASSERT_TRUE(ry::test::loopUntil([&] { return watcher.listening() && watcher.lastSeq() >= existing; },
            "the listening connection and the catch-up"));
        watcher.TEST_dropListener();
        rig.change();
        rig.change();
        watcher.TEST_reconnect();
        // A catch-up read of the first connection may still be under way and
        // find the rows first; either way they come once, and the new
        // connection listens.
        ASSERT_TRUE(ry::test::loopUntil([&] { return seen.size() >= 2 && watcher.connections() == 2; },
            "the rows written while nobody listened"));
        EXPECT_EQ(seen, (std::vector<std::int64_t>{existing + 1, existing + 2}));
        EXPECT_EQ(watcher.connections(), 2);
        watcher.stop();
    }, kBodyLimit);
}
