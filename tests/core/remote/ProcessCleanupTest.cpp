// The process clean-up: the console-control handler's answers, a clean-up
// with nothing registered, and peers that leave their domains on SIGTERM (with
// and without an application), at a normal exit, or not at all while the
// domains table's mutex is held elsewhere.
#include "core/platform/ipc/NamedMutex.h"
#include "core/platform/thread/ThreadIdentity.h"
#include "core/remote/AppsRegistryTable.h"
#include "core/remote/HeartbeatTask.h"
#include "core/remote/IpcNames.h"
#include "core/remote/ProcessCleanup.h"
#include "support/ipc/IpcPeer.h"
#include "support/ipc/IpcTestSupport.h"

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

using namespace ry::ipc::detail;
using ry::test::IpcPeer;
using ry::test::uniqueIpcName;

namespace {

// Read raw, without pruning, so a clean-up is told apart from pruning.
bool listed(const RyString& domain, std::uint32_t pid)
{
    const AppsTableLayout& apps = *AppsRegistryTable::open()->table();
    // The counts come from a table shared between processes, so both loops also stop at a fixed 64
    // and 16 and never index by a count alone.
    for (std::uint32_t i = 0; i < apps.count && i < 64; ++i) {
        if (apps.entries[i].key != nameHash(domain))
            continue;
        for (std::uint32_t j = 0; j < apps.entries[i].pidCount && j < 16; ++j)
            if (apps.entries[i].pids[j] == pid)
                return true;
    }
    return false;
}

}  // namespace

TEST(ProcessCleanupTest, HandlerAnswersFalseAndCleansForItsTypes)
{
    TEST_setHeartbeatsPaused(true);
    const std::uint32_t own = ry::plat::currentProcessId();
    struct Case {
        int type;
        bool cleans;
    };
    for (const Case c : {Case{0, true}, Case{1, true}, Case{2, true}, Case{6, true}, Case{3, false}}) {
        SCOPED_TRACE(c.type);
        // A new domain for each type, because names from earlier rounds stay in the registered
        // set.
        const RyString domain(uniqueIpcName("cleanup"));
        registerApp(domain);
        ASSERT_TRUE(listed(domain, own));
        {
            // No loop runs here, so the heartbeat's token is put in by hand.
            std::lock_guard<std::mutex> hold(registryNotifierState());
            // The lookup inserts an empty token when there is none, hence the test that follows.
            // The lock ends with this block: a std::mutex taken again by the same thread during
            // the handler would deadlock.
            auto& token = registeredAppsState()[domain];
            if (!token)
                token = std::make_shared<std::atomic<bool>>(true);
        }
        // False is the answer for every type tried, whether or not the handler cleaned up.
        EXPECT_FALSE(processCleanupHandler(c.type));
        EXPECT_EQ(listed(domain, own), !c.cleans);
        std::lock_guard<std::mutex> hold(registryNotifierState());
        EXPECT_TRUE(ipcRegisteredNames().count(domain) == 1) << "the set is never emptied";
        const HeartbeatToken& token = registeredAppsState()[domain];
        ASSERT_TRUE(token);
        // The token falls together with the table entry. For type 3 both stay as they were.
        EXPECT_EQ(token->load(), !c.cleans);
    }
}

TEST(ProcessCleanupTest, NothingRegisteredChangesNoTable)
{
    (void)AppsRegistryTable::open();
    // A child, so the registered set it empties is its own copy.
    const int code = ry::test::runInChild([] {
        auto token = std::make_shared<std::atomic<bool>>(true);
        {
            std::lock_guard<std::mutex> hold(registryNotifierState());
            ipcRegisteredNames().clear();
            registeredAppsState().clear();
            registeredAppsState()["present"] = token;
            // A domain may be present without a token, so the clean-up has to step over null.
            registeredAppsState()["empty"] = nullptr;
        }
        const AppsTableLayout& apps = *AppsRegistryTable::open()->table();
        // The whole table is copied and compared as bytes, so that any write at all is noticed,
        // not just a change to the entries.
        std::vector<std::uint8_t> before(sizeof apps);
        std::memcpy(before.data(), &apps, sizeof apps);
        cleanupRegisteredApps(true);
        const bool same = std::memcmp(before.data(), &apps, sizeof apps) == 0;
        std::lock_guard<std::mutex> hold(registryNotifierState());
        // A failed expectation in the child would not count in the parent, so the result travels
        // as the exit code. It is 0 only if the table is unchanged, the token was lowered although
        // no name was registered, and both map entries are still there.
        return same && !token->load() && registeredAppsState().size() == 2 ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
}

TEST(ProcessCleanupTest, PeersLeaveTheirDomains)
{
    const RyString first(uniqueIpcName("peer_a"));
    const RyString second(uniqueIpcName("peer_b"));
    {
        SCOPED_TRACE("application, SIGTERM");
        IpcPeer peer({"domains", "app", first.toStdString(), second.toStdString()});
        ASSERT_EQ(peer.readLine(), "READY");
        const auto pid = static_cast<std::uint32_t>(peer.pid());
        ASSERT_TRUE(listed(first, pid) && listed(second, pid));
        ::kill(peer.pid(), SIGTERM);
        // The entries are checked after this line but before finish(), so leaving the domains has
        // to be done by the time the loop has ended, not at some later point of the exit.
        EXPECT_EQ(peer.readLine(), "LOOP ENDED") << "the application's handler answered";
        EXPECT_FALSE(listed(first, pid));
        EXPECT_FALSE(listed(second, pid));
        EXPECT_EQ(peer.finish(), 0);
    }
    {
        SCOPED_TRACE("no application, SIGTERM");
        IpcPeer peer({"domains", "noapp", first.toStdString()});
        ASSERT_EQ(peer.readLine(), "READY");
        const auto pid = static_cast<std::uint32_t>(peer.pid());
        ASSERT_TRUE(listed(first, pid));
        ::kill(peer.pid(), SIGTERM);
        // The clean-up does not hide the cause of death: the status is still 128 + 15 = 143.
        EXPECT_EQ(peer.wait(), 128 + SIGTERM);
        EXPECT_FALSE(listed(first, pid));
    }
    {
        SCOPED_TRACE("normal exit");
        IpcPeer peer({"domains", "noapp", first.toStdString()});
        ASSERT_EQ(peer.readLine(), "READY");
        const auto pid = static_cast<std::uint32_t>(peer.pid());
        // No signal this time; the peer ends by itself, and its entry has to go on that path as
        // well.
        peer.send("EXIT");
        EXPECT_EQ(peer.wait(), 0);
        EXPECT_FALSE(listed(first, pid));
    }
    {
        SCOPED_TRACE("exit while the domains mutex is held here");
        IpcPeer peer({"domains", "noapp", first.toStdString(), second.toStdString()});
        ASSERT_EQ(peer.readLine(), "READY");
        const auto pid = static_cast<std::uint32_t>(peer.pid());
        ry::plat::NamedMutex held;
        // Opened under the name of the domains table's mutex, so the peer's clean-up meets a lock
        // it cannot get.
        ASSERT_TRUE(held.open("ry_ipc_registry_mtx").ok());
        ASSERT_TRUE(ry::plat::lockHeld(held.lock()));
        peer.send("EXIT");
        EXPECT_EQ(peer.wait(), 0) << "the exit never waits for the mutex";
        // The price of not waiting is that both entries stay behind after the peer has gone.
        EXPECT_TRUE(listed(first, pid));
        EXPECT_TRUE(listed(second, pid));
        held.unlock();
    }
}
