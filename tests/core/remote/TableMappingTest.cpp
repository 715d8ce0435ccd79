// The shared table's mapping record: its first open under a mutex that
// another process holds and never releases.
#include "core/remote/TableMapping.h"

#include "core/remote/IpcNames.h"
#include "core/remote/RegistryTable.h"
#include "core/types/CapturedLogLines.h"
#include "support/ipc/IpcPeer.h"
#include "support/ipc/IpcTestSupport.h"

#include <gtest/gtest.h>

#include <string>

using namespace ry::ipc::detail;
using ry::test::IpcPeer;
using ry::test::uniqueIpcName;

TEST(TableMappingTest, AHeldMutexBoundsTheFirstOpenAndTheNextOneTakesTheAbandonedLock)
{
    const RyString domain(uniqueIpcName("tmap"));
    const std::string mapping = ("ry_ipc_registry_" + sanitizeDomain(domain)).toStdString();
    IpcPeer holder({"lock-mutex", mapping + "_mtx"});
    ASSERT_EQ(holder.readLine(), "LOCKED");
    CapturedLogLines log("ry.core.remote.tablemapping");
    const std::string warning =
        "[TableMapping] mutex of " + mapping + " not acquired within 2000 ms; the table is not opened";

    // Returning at all is the point: a holder that never lets go must not
    // keep the open waiting.
    EXPECT_EQ(RegistryTable::open(domain), nullptr);
    EXPECT_TRUE(log.onlyLineContains(warning)) << (log.count() ? log.lines().front() : "no line");
    // Nothing was cached: the next open tries again, and warns no more.
    EXPECT_EQ(RegistryTable::open(domain), nullptr);
    EXPECT_EQ(log.count(), 1u);

    // The holder dies holding it: the next open takes the lock over, repairs
    // the fresh table and caches the record.
    holder.send("DIE");
    holder.wait();
    const auto record = RegistryTable::open(domain);
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(lockTable(record));
    EXPECT_EQ(record->table()->magic, RegistryTableLayout::kMagic);
    EXPECT_EQ(record->table()->count, 0u);
    unlockTable(record);
    EXPECT_EQ(RegistryTable::open(domain), record);
    EXPECT_EQ(log.count(), 1u);
}
