/*
 * Checks on a real SQLite store that a polling watcher hands over new change rows in sequence
 * order without repeats, and picks up again from a given row after a stop. The rig seeds one
 * assigned device and then toggles its verification to make rows. The test runs inside an event
 * loop and waits by polling conditions, since rows arrive through callbacks.
 */
#include "server/coord/hub/PollingChangeFeedWatcher.h"

#include "CoordTestSupport.h"
#include "support/loop/LoopFixture.h"
#include "support/net/SocketTestLoop.h"
#include "support/tls/TlsTestSupport.h"

#include "core/runtime/RyThreadPool.h"
#include "server/coord/store/sqlite/SqliteCoordStore.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace coordtest;

namespace {

struct FeedRig {
    FeedRig()
    {
        SqliteCoordStore::Options options;
        options.dataDir = temp.path();
        CoordResult<std::unique_ptr<SqliteCoordStore>> opened = SqliteCoordStore::open(options);
        EXPECT_TRUE(opened.ok()) << opened.message;
        store = std::move(opened.value);
        addUser(*store, "u-ada", "ada@example.test");
        addWorkspace(*store, "ws-1", "u-ada");
        addHotspot(*store, "hs-1", "ws-1");
        addDevice(*store, "dev-1", "u-ada", "ws-1");
        EXPECT_TRUE(store->assignDevice("dev-1", "hs-1", true, "admin", false, kT0, kT0).ok());
        // The count doubles as the sequence number of the last set-up row, so numbering has to
        // start at 1 without gaps and the set-up has to stay below 1000 rows.
        base = static_cast<std::int64_t>(store->changesSince(0, 1000).value.size());
        pool.setMaxThreadCount(2);
    }
    // Runs before any member is destroyed, so pool tasks still reading the store finish while it
    // exists.
    ~FeedRig() { pool.waitForDone(); }
    // Appends `count` rows to the feed.
    void change(int count)
    {
        // The flip count carries over between calls, so the value alternates between a time and
        // empty and no write repeats the one before.
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(store->setDeviceVerified("dev-1", (++flips % 2) ? "2026-05-09T07:35:25.123Z" : "", kT0).ok());
    }
    ry::test::TempDir temp;
    std::unique_ptr<SqliteCoordStore> store;
    RyThreadPool pool;
    int flips = 0;
    std::int64_t base = 0;  // rows written by the set-up
};

}  // namespace

TEST(ChangeFeedWatcherTest, EachRowOnceInOrderFromWhereItStarted)
{
    ry::test::runInLoop([] {
        FeedRig rig;
        rig.change(6);
        std::vector<std::int64_t> seen;
        // Pages of four rows, so a few writes span several.
        PollingChangeFeedWatcher watcher(*rig.store, rig.pool, 5, 4);
        auto collect = [&](const std::vector<ChangeRecord>& rows) {
            for (const ChangeRecord& row : rows) {
                EXPECT_EQ(row.deviceId, "dev-1");
                EXPECT_EQ(row.hotspotId, "hs-1");
                EXPECT_EQ(row.kind, "verification");
                seen.push_back(row.seq);
            }
        };
        // From now: the existing rows (more than a page) are skipped.
        watcher.start(-1, collect);
        // Rows written before the watcher has settled its starting point would be skipped as old
        // ones, so the test waits here first.
        ASSERT_TRUE(ry::test::loopUntil([&] { return watcher.lastSeq() >= rig.base + 6; }, "the catch-up"));
        rig.change(2);
        ASSERT_TRUE(ry::test::loopUntil([&] { return seen.size() >= 2; }, "two new rows"));
        EXPECT_EQ(seen, (std::vector<std::int64_t>{rig.base + 7, rig.base + 8}));

        // More than a page at once: all of them, in order, none twice.
        rig.change(11);
        // Eleven rows in pages of four take three reads: 4, 4 and 3.
        const std::size_t total = 2 + 11;
        ASSERT_TRUE(ry::test::loopUntil([&] { return seen.size() >= total; }, "every row of three pages"));
        ASSERT_EQ(seen.size(), total);
        for (std::size_t i = 1; i < seen.size(); ++i)
            EXPECT_EQ(seen[i], seen[i - 1] + 1);

        // Stopped: nothing more arrives; a restart from a known row goes on from there.
        watcher.stop();
        rig.change(1);
        const std::int64_t last = seen.back();
        std::vector<std::int64_t> again;
        watcher.start(last, [&](const std::vector<ChangeRecord>& rows) {
            for (const ChangeRecord& row : rows)
                again.push_back(row.seq);
        });
        ASSERT_TRUE(ry::test::loopUntil([&] { return !again.empty(); }, "the row written while stopped"));
        EXPECT_EQ(again, (std::vector<std::int64_t>{last + 1}));
        // The first callback still has its 13 rows, so the restart feeds the new callback alone.
        EXPECT_EQ(seen.size(), total);
    });
}
