// Registry discovery: the object-name functions, the target chosen among real
// peers' rows, forged rows, a wedged registry lock and interface matching.
#include "core/remote/RemoteDiscovery.h"

#include "core/platform/thread/ThreadIdentity.h"
#include "core/remote/HeartbeatTask.h"
#include "core/remote/IpcNames.h"
#include "core/remote/Registry.h"
#include "core/remote/Signal.h"
#include "core/remote/TypeIdentity.h"
#include "core/types/RyJsonObject.h"
#include "support/ipc/IpcPeer.h"
#include "support/ipc/IpcTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace ry::ipc;
using ry::test::IpcPeer;
using ry::test::uniqueIpcName;

namespace {

class RemoteDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override { domain_ = RyString(uniqueIpcName("disc")); }

    // The path goes in exactly as given, which lets a test show that resolving does not normalise
    // it.
    RemoteIdentity identity(const char* objectPath) const { return {domain_, RyString(objectPath), "test"}; }

    std::string registryMutexName() const
    {
        return ("ry_ipc_registry_" + detail::sanitizeDomain(domain_) + "_mtx").toStdString();
    }

    RyString domain_;
};

// Takes the pid as a JSON value instead of a number, so a test can forge texts, fractions, null
// and values out of range.
RyJsonValue rowOf(const char* object, const RyJsonValue& pid, const char* signal)
{
    return RyJsonObject{{"object", RyJsonValue(object)}, {"pid", pid}, {"signal", RyJsonValue(signal)}};
}

TEST_F(RemoteDiscoveryTest, NameFunctions)
{
    struct Match {
        const char* name;
        const char* pattern;
        bool expected;
    };
    const Match matches[] = {
        {"a/b", "*", true},          {"a/b", "", true},           {"a/b", "a/b", true},
        {"a/b", "a/c", false},       {"a", "a/*", false},         {"a/b", "a/*", true},
        {"a/b/c", "a/*", true},      {"ab/c", "a/*", false},      {"leaf", "*/leaf", true},
        {"x/leaf", "*/leaf", true},  {"x/leafy", "*/leaf", false}, {" \\a\\b ", "a/b", true},
        {"A/b", "a/*", false},       {"q", "*/*", true},          {"q", "/*", true},
    };
    for (const Match& m : matches) {
        SCOPED_TRACE(std::string(m.name) + " ~ " + m.pattern);
        EXPECT_EQ(matchesObjectPattern(RyString(m.name), RyString(m.pattern)), m.expected);
    }

    EXPECT_EQ(normalizeObjectPath(RyString("\\a\\b ")), RyString("a/b"));
    // Blanks are trimmed, backslashes become slashes, runs of slashes shrink to one and those at
    // the ends go.
    EXPECT_EQ(normalizeObjectPath(RyString(" //x\\\\y//z/ ")), RyString("x/y/z"));
    EXPECT_EQ(normalizeObjectPath(RyString("///")), RyString());

    // The old text in parent shows that a path with one part clears it instead of leaving it
    // alone.
    RyString parent("stale"), leaf;
    splitParentLeaf(RyString("/single/"), parent, leaf);
    EXPECT_EQ(parent, RyString());
    EXPECT_EQ(leaf, RyString("single"));
    splitParentLeaf(RyString("a/b/c"), parent, leaf);
    EXPECT_EQ(parent, RyString("a/b"));
    EXPECT_EQ(leaf, RyString("c"));

    // A path without a second part returns false and must leave the outputs as they were.
    RyString domain("keep"), object("keep");
    EXPECT_FALSE(splitObjectPath(RyString("single"), domain, object));
    EXPECT_EQ(domain, RyString("keep"));
    // Just the first part becomes the domain; the rest stays together as the object, here
    // "ns/obj".
    EXPECT_TRUE(splitObjectPath(RyString("\\d\\ns\\obj"), domain, object));
    EXPECT_EQ(domain, RyString("d"));
    EXPECT_EQ(object, RyString("ns/obj"));
}

TEST_F(RemoteDiscoveryTest, ProcessAliveness)
{
    IpcPeer peer({"join", domain_.toStdString(), "ns/alive", "s"});
    ASSERT_EQ(peer.readLine(), "READY");
    const auto pid = static_cast<std::uint32_t>(peer.pid());
    EXPECT_FALSE(isProcessAlive(0));
    EXPECT_TRUE(isProcessAlive(ry::plat::currentProcessId()));
    EXPECT_TRUE(isProcessAlive(pid));
    peer.kill();
    // Waits until the child has ended, since kill() alone does not guarantee that the next check
    // sees it gone.
    peer.wait();
    EXPECT_FALSE(isProcessAlive(pid));
}

TEST_F(RemoteDiscoveryTest, OwnRowsOnlyResolveToNothing)
{
    const Registry owner(domain_, RyString("ns/own"));
    Signal<std::uint64_t> signal(owner, RyString("sig"));
    RegistryListStatus status = RegistryListStatus::Unavailable;
    // The listing works and does contain a row for the object, but it belongs to this process,
    // which is no remote target. Hence 0 together with Listed.
    EXPECT_EQ(resolveRemoteTarget(identity("ns/own"), status), 0u);
    EXPECT_EQ(status, RegistryListStatus::Listed);
    EXPECT_FALSE(isTargetRunning(identity("ns/own")));
}

TEST_F(RemoteDiscoveryTest, ConfigRowWinsOverEarlierRequestRows)
{
    // Started first and awaited, so its request row comes before the server's rows. Taking the
    // first matching row would therefore pick the wrong process.
    IpcPeer methods({"endpoint", domain_.toStdString(), "ns/obj", "__rpc__|10|m", "u64"});
    ASSERT_EQ(methods.readLine(), "READY");
    IpcPeer server({"serve", domain_.toStdString(), "ns", "obj"});
    // rfind with position 0 can match at the start only, so this is a prefix test.
    ASSERT_EQ(server.readLine().rfind("INSTANCE ", 0), 0u);
    ASSERT_EQ(server.readLine(), "READY");

    RegistryListStatus status = RegistryListStatus::Unavailable;
    EXPECT_EQ(resolveRemoteTarget(identity("ns/obj"), status), static_cast<std::uint32_t>(server.pid()));
    EXPECT_EQ(status, RegistryListStatus::Listed);
    EXPECT_TRUE(isTargetRunning(identity("ns/obj")));
    // The path is compared as written, not normalised.
    EXPECT_EQ(resolveRemoteTarget(identity("/ns/obj")), 0u);
    // An empty domain has no table to read, and NoRegistry tells this apart from a listed domain
    // without a target.
    EXPECT_EQ(resolveRemoteTarget({RyString(), RyString("ns/obj"), RyString()}, status), 0u);
    EXPECT_EQ(status, RegistryListStatus::NoRegistry);
}

TEST_F(RemoteDiscoveryTest, SignalRowsResolveToTheFirstLivePublisher)
{
    // Each peer is awaited before the next one starts, which fixes the order of their rows:
    // killed, first, second.
    IpcPeer killed({"join", domain_.toStdString(), "ns/sig", "a"});
    ASSERT_EQ(killed.readLine(), "READY");
    IpcPeer first({"join", domain_.toStdString(), "ns/sig", "b"});
    ASSERT_EQ(first.readLine(), "READY");
    IpcPeer second({"join", domain_.toStdString(), "ns/sig", "c"});
    ASSERT_EQ(second.readLine(), "READY");
    EXPECT_EQ(resolveRemoteTarget(identity("ns/sig")), static_cast<std::uint32_t>(killed.pid()));

    killed.kill();
    killed.wait();
    RegistryListStatus status = RegistryListStatus::Unavailable;
    const std::uint32_t target = resolveRemoteTarget(identity("ns/sig"), status);
    // Pruning compacts the table, so either survivor may come first now.
    EXPECT_TRUE(target == static_cast<std::uint32_t>(first.pid()) || target == static_cast<std::uint32_t>(second.pid()))
        << target;
    EXPECT_EQ(status, RegistryListStatus::Listed);
}

TEST_F(RemoteDiscoveryTest, ForgedPidsAreSkipped)
{
    // The accepted cases need a pid whose process really runs, so they are built from this peer's.
    IpcPeer live({"join", domain_.toStdString(), "ns/x", "s"});
    ASSERT_EQ(live.readLine(), "READY");
    const auto pid = static_cast<long long>(live.pid());
    const std::uint32_t self = ry::plat::currentProcessId();
    struct Case {
        const char* name;
        RyJsonValue pid;
        bool accepted;
    };
    // The range has to be checked before narrowing: the peer's pid plus 2^32 would become that
    // same pid in 32 bits. Fractions are cut off, so a pid of 4321 plus 0.75 still gives 4321,
    // while 0.5 becomes 0, which means no process. Negative numbers are refused because system
    // calls such as kill() take them as process groups.
    const Case cases[] = {
        {"the peer as an integer", RyJsonValue(pid), true},
        {"the peer as a double with a fraction", RyJsonValue(static_cast<double>(pid) + 0.75), true},
        {"-1", RyJsonValue(-1LL), false},
        {"0", RyJsonValue(0LL), false},
        {"2.5e10", RyJsonValue(2.5e10), false},
        {"NaN", RyJsonValue(std::numeric_limits<double>::quiet_NaN()), false},
        {"infinity", RyJsonValue(std::numeric_limits<double>::infinity()), false},
        {"a text", RyJsonValue("123"), false},
        {"null", RyJsonValue(), false},
        {"the peer plus 2^32 (wraps onto it)", RyJsonValue(pid + (1LL << 32)), false},
        {"the peer plus 2^32 as a double", RyJsonValue(static_cast<double>(pid + (1LL << 32))), false},
        {"minus the peer (its process group)", RyJsonValue(-pid), false},
        {"0.5 (truncates to 0)", RyJsonValue(0.5), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t expected = c.accepted ? static_cast<std::uint32_t>(pid) : 0u;
        EXPECT_EQ(registryRowPid(c.pid), expected);
        RyList<RyJsonValue> rows;
        rows.append(rowOf("ns/x", c.pid, "__config__|x"));
        EXPECT_EQ(pickRemoteTarget(rows, RyString("ns/x"), self), expected);
    }
    // Booleans convert like numbers, so true gives 1.
    EXPECT_EQ(registryRowPid(RyJsonValue(true)), 1u);
    EXPECT_EQ(registryRowPid(RyJsonValue(false)), 0u);
    // The largest accepted pid is the signed 32-bit maximum; one more is refused.
    EXPECT_EQ(registryRowPid(RyJsonValue(0x7FFFFFFFLL)), 0x7FFFFFFFu);
    EXPECT_EQ(registryRowPid(RyJsonValue(0x80000000LL)), 0u);

    // A forged row before a real one does not hide it, and rows that are not
    // objects are passed over.
    RyList<RyJsonValue> rows;
    // The first three rows fail for different reasons: not an object, a pid out of range, and the
    // caller's own pid. The last is a plain signal row and still wins, since neither config row
    // before it offers a usable pid.
    rows.append(RyJsonValue("not a row"));
    rows.append(rowOf("ns/x", RyJsonValue(-1LL), "__config__|x"));
    rows.append(rowOf("ns/x", RyJsonValue(static_cast<long long>(self)), "__config__|x"));
    rows.append(rowOf("ns/x", RyJsonValue(pid), "s"));
    EXPECT_EQ(pickRemoteTarget(rows, RyString("ns/x"), self), static_cast<std::uint32_t>(pid));
}

TEST_F(RemoteDiscoveryTest, WedgedRegistryLockIsUnknownNotAbsent)
{
    IpcPeer server({"serve", domain_.toStdString(), "ns", "obj"});
    ASSERT_EQ(server.readLine().rfind("INSTANCE ", 0), 0u);
    ASSERT_EQ(server.readLine(), "READY");
    RegistryListStatus status = RegistryListStatus::Unavailable;
    // Without a status 0 could mean two things. This first half, run while the lock is free, fixes
    // the answer for an object that nobody serves.
    EXPECT_EQ(resolveRemoteTarget(identity("ns/absent"), status), 0u);
    EXPECT_EQ(status, RegistryListStatus::Listed) << "absent: listed, and nobody serves it";

    IpcPeer holder({"lock-mutex", registryMutexName()});
    ASSERT_EQ(holder.readLine(), "LOCKED");
    // Stopped, not killed: the holder keeps the mutex, so the listing can neither get the lock nor
    // take it over.
    ASSERT_EQ(::kill(holder.pid(), SIGSTOP), 0);
    EXPECT_EQ(resolveRemoteTarget(identity("ns/obj"), status), 0u);
    EXPECT_EQ(status, RegistryListStatus::Unavailable);
    // Set back by hand, so the next check shows that isTargetRunning() writes the status itself.
    status = RegistryListStatus::Listed;
    EXPECT_FALSE(isTargetRunning(identity("ns/obj"), status));
    EXPECT_EQ(status, RegistryListStatus::Unavailable);

    // Its holder dies: the next listing takes the abandoned lock over.
    holder.kill();
    holder.wait();
    // The server was running all along, so the same question now gets its pid: the earlier 0 did
    // not mean absence.
    EXPECT_EQ(resolveRemoteTarget(identity("ns/obj"), status), static_cast<std::uint32_t>(server.pid()));
    EXPECT_EQ(status, RegistryListStatus::Listed);
}

TEST_F(RemoteDiscoveryTest, MatchProxyInterface)
{
    IpcPeer server({"serve", domain_.toStdString(), "ns", "obj"});
    ASSERT_EQ(server.readLine().rfind("INSTANCE ", 0), 0u);
    ASSERT_EQ(server.readLine(), "READY");
    // An object that has a signal but no request channel; it must not turn up, not even for the
    // empty table.
    IpcPeer signalOnly({"join", domain_.toStdString(), "ns/quiet", "s"});
    ASSERT_EQ(signalOnly.readLine(), "READY");

    // Both ids begin with the same three types, and a method's own arguments come after them:
    // oneText adds one RyString. Giving noArgs for the method "one" is therefore a type mismatch.
    const std::uint64_t noArgs = detail::type_id<std::uint64_t, std::uint32_t, RyString>();
    const std::uint64_t oneText = detail::type_id<std::uint64_t, std::uint32_t, RyString, RyString>();
    const RyString served = domain_ + "/ns/obj";
    // Keys join capacity and method name, so "100|one" matches where a plain "one" does not.
    const RyString none = RyString("100|none"), one = RyString("100|one");
    struct Case {
        const char* name;
        RemoteInterfaceTable table;
        bool strict;
        bool listed;
    };
    // Strict matching compares names and types, the loose form names alone, so the same wrong type
    // is refused in one case and accepted in the other. A method that is missing altogether rules
    // the object out even in the loose form.
    const Case cases[] = {
        {"empty table: every object with a request channel", {}, true, true},
        {"plain method names match nothing (the key holds the capacity)",
         {{RyString("none"), noArgs}, {RyString("one"), oneText}},
         false,
         false},
        {"capacity keys with their types, strict", {{none, noArgs}, {one, oneText}}, true, true},
        {"one type differs, strict", {{none, noArgs}, {one, noArgs}}, true, false},
        {"one type differs, not strict", {{none, noArgs}, {one, noArgs}}, false, true},
        {"a method nobody serves", {{none, noArgs}, {RyString("100|absent"), noArgs}}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RyList<RyString> found = matchProxyInterface(domain_, c.table, c.strict);
        if (c.listed) {
            // ASSERT, because the next line reads element 0, which an empty result does not have.
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0], served);
        } else {
            EXPECT_EQ(found.size(), 0u);
        }
    }
    // An empty table would match any object with a request channel, so the empty result here is
    // due to the empty domain.
    EXPECT_EQ(matchProxyInterface(RyString(), {}, false).size(), 0u);
}

}  // namespace
