// The registry listing: row conversion, pruning of gone publishers, the 256
// cap, the bounded wait for a wedged holder and consistent snapshots.
#include "core/remote/RegistryListing.h"

#include "core/platform/ipc/IpcClock.h"
#include "core/platform/thread/ThreadIdentity.h"
#include "core/remote/HeartbeatTask.h"
#include "core/remote/IpcNames.h"
#include "core/remote/RegistryTable.h"
#include "core/types/CapturedLogLines.h"
#include "core/types/RyJsonObject.h"
#include "support/ipc/IpcPeer.h"
#include "support/ipc/IpcTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace ry::ipc;
using namespace ry::ipc::detail;
using ry::test::IpcPeer;
using ry::test::uniqueIpcName;

namespace {

constexpr const char* kCategory = "ry.core.remote.registrylisting";

// Zeroes the whole field first, so shorter text ends in NULs. Text of N bytes or more fills the
// field and leaves no terminator.
template <std::size_t N>
void putText(char (&field)[N], const std::string& text)
{
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N));
}

// Every text but the domain carries the number i, so a reader can tell whether the parts of a row
// belong to the same entry. The caller picks pid and stamp, which decide whether pruning keeps the
// entry.
RegistryEntry craftedEntry(std::uint32_t i, std::uint32_t pid, std::uint64_t stamp)
{
    RegistryEntry entry{};
    entry.key = 1000 + i;
    entry.typeId = 3ull * i;
    entry.lastSeenMs = stamp;
    entry.pid = pid;
    putText(entry.shmName, "shm" + std::to_string(i));
    putText(entry.domain, "dom");
    putText(entry.object, "ns/obj" + std::to_string(i));
    putText(entry.channel, "sig" + std::to_string(i));
    putText(entry.typeName, "type" + std::to_string(i));
    return entry;
}

std::string member(const RyJsonValue& row, const char* key)
{
    return row.toObject().at(key).toString().toStdString();
}

class RegistryListingTest : public ::testing::Test {
protected:
    // Heartbeats are paused so that crafted stamps and entries are not altered in the middle of a
    // test, and the unique domain keeps the tests off one another's tables.
    void SetUp() override
    {
        TEST_setHeartbeatsPaused(true);
        domain_ = RyString(uniqueIpcName("list"));
    }

    std::shared_ptr<RegistryTable::Mapping> table() { return RegistryTable::open(domain_); }

    // Writes `entries` as the whole table (count `count`) under its mutex.
    void craft(const std::vector<RegistryEntry>& entries, std::uint32_t count)
    {
        auto mapping = table();
        // A failed ASSERT returns from craft() alone; the calling test goes on.
        ASSERT_TRUE(lockTable(mapping));
        // Takes charge of the lock gained above and gives it up at scope end, so no explicit
        // unlock follows.
        HeldTableLock held(mapping);
        RegistryTableLayout& raw = *mapping->table();
        for (std::size_t i = 0; i < entries.size() && i < RegistryTableLayout::kCapacity; ++i)
            raw.entries[i] = entries[i];
        // Stored as given, not derived from the entries, so a test can write a count that exceeds
        // the capacity.
        raw.count = count;
    }

    // Has to spell the name of the mutex that guards the table, because a peer locks it by name.
    // With another spelling the peer would hold an unrelated mutex and the listing would not be
    // blocked.
    std::string mutexName() const
    {
        return ("ry_ipc_registry_" + sanitizeDomain(domain_) + "_mtx").toStdString();
    }

    RyString domain_;
};

TEST(RegistryEntryToJsonTest, RowConversion)
{
    RegistryEntry entry{};
    // 31 is 0x1f, so the hash text below shows both the hex form and the padding to 16 digits.
    entry.key = 31;
    entry.typeId = ~0ull;
    // With all 32 bits set the pid must come out as the signed value -1, not as 4294967295.
    entry.pid = 0xFFFFFFFFu;
    // 2^53 is 9007199254740992. Up to there a double holds each whole number exactly, so the stamp
    // survives its conversion to a JSON double.
    entry.lastSeenMs = 1ull << 53;
    std::memset(entry.shmName, 'x', sizeof entry.shmName);  // no NUL at all
    putText(entry.object, "ns/name");
    putText(entry.channel, "__config__|name");
    const RyJsonValue row = registryEntryToJson(entry);
    ASSERT_TRUE(row.isObject());
    const RyJsonObject object = row.toObject();
    EXPECT_EQ(object.size(), 9u);
    EXPECT_EQ(member(row, "hash"), "000000000000001f");
    EXPECT_EQ(member(row, "typeId"), "ffffffffffffffff");
    EXPECT_TRUE(object.at("pid").isInteger());
    EXPECT_EQ(object.at("pid").toLongLong(), -1);
    EXPECT_TRUE(object.at("lastSeenMs").isDouble());
    EXPECT_EQ(object.at("lastSeenMs").toDouble(), 9007199254740992.0);
    // No NUL ends this field, so the conversion has to stop at its 64 bytes instead of running on
    // into the next field.
    EXPECT_EQ(member(row, "shmName"), std::string(64, 'x'));
    EXPECT_EQ(member(row, "domain"), "");
    EXPECT_EQ(member(row, "object"), "ns/name");
    EXPECT_EQ(member(row, "signal"), "__config__|name");
    EXPECT_EQ(member(row, "typeName"), "");
    EXPECT_TRUE(object.at("typeName").isString());
}

TEST_F(RegistryListingTest, NeverCreatedDomainIsAnEmptyListing)
{
    // Starts with a value other than the expected one, so the check passes only if the call really
    // writes the status.
    RegistryListStatus status = RegistryListStatus::Unavailable;
    EXPECT_TRUE(listRegistryEntries(domain_, status).isEmpty());
    EXPECT_EQ(status, RegistryListStatus::Listed);
}

TEST_F(RegistryListingTest, KilledPublisherIsPrunedFromTheListingAndTheTable)
{
    IpcPeer peer({"join", domain_.toStdString(), "peerobj", "peerchan"});
    // READY is awaited first, so the peer's row is in the table before it is listed.
    ASSERT_EQ(peer.readLine(), "READY");
    const auto pid = static_cast<long long>(peer.pid());
    const std::uint64_t now = ry::plat::ipcTickMilliseconds();
    RegistryListStatus status = RegistryListStatus::Unavailable;
    const RyList<RyJsonValue> before = listRegistryEntries(domain_, status);
    EXPECT_EQ(status, RegistryListStatus::Listed);
    int fromPeer = 0;
    for (const RyJsonValue& row : before) {
        if (row.toObject().at("pid").toLongLong() != pid)
            continue;
        ++fromPeer;
        EXPECT_EQ(member(row, "domain"), domain_.toStdString());
        // The difference is unsigned: a stamp later than now would wrap to a huge number and fail
        // as well.
        EXPECT_LE(now - static_cast<std::uint64_t>(row.toObject().at("lastSeenMs").toDouble()), 15000u);
    }
    // A lower bound only, since the peer may own further rows in this domain.
    EXPECT_GE(fromPeer, 1);

    peer.kill();
    // kill() alone does not wait for the death; once wait() has returned, the pid is gone for the
    // listing.
    peer.wait();
    for (const RyJsonValue& row : listRegistryEntries(domain_))
        EXPECT_NE(row.toObject().at("pid").toLongLong(), pid);
    // Looks at the shared table itself, because a listing that merely filtered out the dead rows
    // would pass the loop above.
    auto mapping = table();
    ASSERT_TRUE(lockTable(mapping));
    HeldTableLock held(mapping);
    const RegistryTableLayout& raw = *mapping->table();
    for (std::uint32_t i = 0; i < raw.count && i < 256; ++i)
        EXPECT_NE(raw.entries[i].pid, static_cast<std::uint32_t>(pid));
}

TEST_F(RegistryListingTest, AtMost256RowsInSlotOrder)
{
    const std::uint32_t self = ry::plat::currentProcessId();
    struct Case {
        const char* name;
        std::uint32_t count;
    };
    // A count of 300 over 256 slots must give the same 256 rows as the exact count; reading 300
    // would run past the array.
    for (const Case& c : {Case{"256 live entries", 256}, Case{"a count of 300", 300}}) {
        SCOPED_TRACE(c.name);
        // A fresh stamp and the test's own living pid give pruning no reason to drop or move an
        // entry, so row i must come from slot i.
        const std::uint64_t now = ry::plat::ipcTickMilliseconds();
        std::vector<RegistryEntry> entries;
        for (std::uint32_t i = 0; i < 256; ++i)
            entries.push_back(craftedEntry(i, self, now));
        craft(entries, c.count);
        const RyList<RyJsonValue> rows = listRegistryEntries(domain_);
        ASSERT_EQ(rows.size(), 256u);
        for (std::uint32_t i = 0; i < 256; ++i)
            EXPECT_EQ(member(rows[i], "signal"), "sig" + std::to_string(i));
    }
}

TEST_F(RegistryListingTest, WedgedHolderMakesTheListingUnavailable)
{
    const std::uint32_t self = ry::plat::currentProcessId();
    // The second entry has pid 0, which counts as gone. It stays in the table until a listing gets
    // the lock and prunes it, which is why the last listing below has one row.
    std::vector<RegistryEntry> entries = {craftedEntry(0, self, ry::plat::ipcTickMilliseconds()),
                                          craftedEntry(1, 0, ry::plat::ipcTickMilliseconds())};
    craft(entries, 2);

    IpcPeer holder({"lock-mutex", mutexName()});
    ASSERT_EQ(holder.readLine(), "LOCKED");
    // A stopped process still owns the mutex, so the lock is neither released nor treated as
    // abandoned by a dead owner.
    ASSERT_EQ(::kill(holder.pid(), SIGSTOP), 0);
    // Capturing starts after craft(), so the log count covers the listings alone.
    CapturedLogLines log(kCategory);
    const std::string warning = "[listRegistryEntries] registry lock of domain " + domain_.toStdString() +
                                " not acquired; listing unavailable";

    RegistryListStatus status = RegistryListStatus::Listed;
    EXPECT_TRUE(listRegistryEntries(domain_, status).isEmpty());
    EXPECT_EQ(status, RegistryListStatus::Unavailable);
    EXPECT_TRUE(log.onlyLineContains(warning));

    // Only tried from now on, and warned about once.
    const auto started = std::chrono::steady_clock::now();
    status = RegistryListStatus::Listed;
    EXPECT_TRUE(listRegistryEntries(domain_).isEmpty());
    EXPECT_TRUE(listRegistryEntries(domain_, status).isEmpty());
    EXPECT_EQ(status, RegistryListStatus::Unavailable);
    // The limit covers both calls together, and the clock was started after the first, waiting
    // call.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900))
        << "a later call waited again for the wedged holder";
    EXPECT_EQ(log.count(), 1u);

    // The holder dies holding it: the next listing takes it over and prunes.
    holder.kill();
    holder.wait();
    // Entry 0 survives and the pid 0 entry is pruned. The log count stays at 1, so the recovery
    // adds no line of its own.
    const RyList<RyJsonValue> rows = listRegistryEntries(domain_, status);
    EXPECT_EQ(status, RegistryListStatus::Listed);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(member(rows[0], "signal"), "sig0");
    EXPECT_EQ(log.count(), 1u);
}

TEST_F(RegistryListingTest, RowsAreWholeEntriesWhileTheTableChanges)
{
    const std::uint32_t self = ry::plat::currentProcessId();
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    // Counts mismatches in an atomic instead of asserting on the threads. A row for "sig17" must
    // also hold "ns/obj17", "shm17" and "type17"; any other mix was read while the table was being
    // rewritten.
    auto lister = [&] {
        while (!stop.load()) {
            for (const RyJsonValue& row : listRegistryEntries(domain_)) {
                const std::string signal = member(row, "signal");
                const std::string index = signal.substr(3);
                if (member(row, "object") != "ns/obj" + index || member(row, "shmName") != "shm" + index ||
                    member(row, "typeName") != "type" + index)
                    torn.fetch_add(1);
            }
        }
    };
    std::thread a(lister);
    std::thread b(lister);
    for (std::uint32_t round = 0; round < 200; ++round) {
        std::vector<RegistryEntry> entries;
        const std::uint64_t now = ry::plat::ipcTickMilliseconds();
        // Sizes cycle from 1 to 20 and numbers do not repeat between rounds: round 3 writes 4
        // entries numbered 60 to 63. A slot therefore gets new text on each rewrite, which makes a
        // mixed row visible.
        for (std::uint32_t i = 0; i < 1 + round % 20; ++i)
            entries.push_back(craftedEntry(round * 20 + i, self, now));
        craft(entries, static_cast<std::uint32_t>(entries.size()));
    }
    // Must come before the joins, since the listers loop until they see it.
    stop.store(true);
    a.join();
    b.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
