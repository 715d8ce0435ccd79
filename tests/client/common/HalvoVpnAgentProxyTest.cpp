// The agent proxy against the agent's stand-in (ry_agent_standin, serving
// the declared surface) and against nobody, and the JSON readers the callers
// share.
#include "client/common/HalvoVpnAgentProxy.h"

#include "core/remote/RegistryListing.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/types/RyJsonDocument.h"
#include "support/ipc/IpcPeer.h"
#include "support/ipc/IpcTestSupport.h"
#include "support/loop/LoopFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

using halvo::HalvoVpnAgentProxy;
using ry::test::IpcPeer;

namespace {

constexpr int kHangGuardMs = 20000;

struct ProxyCall {
    const char* expectedLine;  // what the stand-in prints for it
    std::function<bool(HalvoVpnAgentProxy&, int)> call;
};

// All seventeen operations with arguments that show in the stand-in's lines.
std::vector<ProxyCall> everyCall()
{
    using P = HalvoVpnAgentProxy;
    return {
        {"CALL createTun", [](P& p, int t) { return p.createTun(t); }},
        {"CALL closeTun", [](P& p, int t) { return p.closeTun(t); }},
        {"CALL connectWs", [](P& p, int t) { return p.connectWs(t); }},
        {"CALL disconnectWs", [](P& p, int t) { return p.disconnectWs(t); }},
        {"CALL clearLog", [](P& p, int t) { return p.clearLog(t); }},
        {"CALL tunIsOpen", [](P& p, int t) { return p.tunIsOpen(t); }},
        {"CALL wsIsConnected", [](P& p, int t) { return p.wsIsConnected(t); }},
        {"CALL setRemoteConfig log/verbosity 2",
         [](P& p, int t) { return p.setRemoteConfig(RyString("log/verbosity"), RyString("2"), t); }},
        {"CALL loginUser https://127.0.0.1:8443 ada@example.test pw",
         [](P& p, int t) {
             return p.loginUser(RyString("https://127.0.0.1:8443"), RyString("ada@example.test"), RyString("pw"), t);
         }},
        {"CALL logoutUser", [](P& p, int t) { return p.logoutUser(t); }},
        {"CALL refreshVpnCatalog", [](P& p, int t) { return p.refreshVpnCatalog(t); }},
        {"CALL refreshVpnEndpoints hs-1", [](P& p, int t) { return p.refreshVpnEndpoints(RyString("hs-1"), t); }},
        {"CALL setInspectedHotspot hs-2", [](P& p, int t) { return p.setInspectedHotspot(RyString("hs-2"), t); }},
        {"CALL setEndpointVpnState hs-3 dev-1 1",
         [](P& p, int t) { return p.setEndpointVpnState(RyString("hs-3"), RyString("dev-1"), true, t); }},
        {"CALL connectHotspot hs-4", [](P& p, int t) { return p.connectHotspot(RyString("hs-4"), t); }},
        {"CALL disconnectHotspot", [](P& p, int t) { return p.disconnectHotspot(t); }},
        {"CALL requestShutdown", [](P& p, int t) { return p.requestShutdown(t); }},
    };
}

class HalvoVpnAgentProxyTest : public ::testing::Test {
protected:
    RyString domain_ = RyString(ry::test::uniqueIpcName("proxy"));
    RyString path_ = RyString(halvo::api::kAgentObjectPath);
};

}  // namespace

TEST_F(HalvoVpnAgentProxyTest, EveryOperationReachesItsMethodWithItsArguments)
{
    IpcPeer standIn(IpcPeer::Program{RY_AGENT_STANDIN_PATH}, {domain_.toStdString()});
    ASSERT_EQ(standIn.readLine(), "READY");
    standIn.send("answer loginUser 0");
    ASSERT_EQ(standIn.readLine(), "OK");
    ry::test::runInLoop([&] {
        HalvoVpnAgentProxy proxy(domain_, path_, RyString(halvo::api::kConsoleClient));
        for (const ProxyCall& row : everyCall()) {
            SCOPED_TRACE(row.expectedLine);
            const bool result = row.call(proxy, kHangGuardMs);
            EXPECT_EQ(standIn.readLine(), row.expectedLine);
            // A handler's false is an answer, not an error.
            EXPECT_EQ(result, std::string(row.expectedLine).rfind("CALL loginUser", 0) != 0);
            EXPECT_EQ(proxy.lastError(), RyString());
        }

        // One caller shaped like the console and one like the driver, beside
        // the agent: the domain's table (256 entries) must keep room.
        HalvoVpnAgentProxy driver(domain_, path_, RyString("HalvoAgentDriver"));
        EXPECT_TRUE(driver.tunIsOpen(kHangGuardMs));
        EXPECT_EQ(standIn.readLine(), "CALL tunIsOpen");
        const std::size_t rows = ry::ipc::listRegistryEntries(domain_).size();
        EXPECT_LE(rows, 200u) << "the registry fills up: " << rows << " rows for one agent and two callers";
    }, std::chrono::milliseconds(120000));
}

TEST_F(HalvoVpnAgentProxyTest, AProxyForAnObjectNobodyServesTimesOutEveryCall)
{
    ry::test::runInLoop([&] {
        HalvoVpnAgentProxy proxy(domain_, path_, RyString(halvo::api::kConsoleClient));
        for (const ProxyCall& row : everyCall()) {
            SCOPED_TRACE(row.expectedLine);
            EXPECT_FALSE(row.call(proxy, 50));
            EXPECT_EQ(proxy.lastError(), RyString("rpc: timeout"));
        }
    }, std::chrono::milliseconds(60000));
}

// A call that fails while another call waits (work the loop runs during the
// wait) leaves the waiting call's error alone: read right after it returns,
// lastError is that call's own, whether the nested call used the same method
// or another one. The nested calls fail at once (a text over one record).
TEST_F(HalvoVpnAgentProxyTest, ACallNestedInAnotherCallsWaitLeavesItsErrorAlone)
{
    IpcPeer standIn(IpcPeer::Program{RY_AGENT_STANDIN_PATH}, {domain_.toStdString()});
    ASSERT_EQ(standIn.readLine(), "READY");
    standIn.send("delay refreshVpnEndpoints 300");
    ASSERT_EQ(standIn.readLine(), "OK");
    using P = HalvoVpnAgentProxy;
    const RyString oversized(std::string(5000, 'x'));
    const std::vector<std::pair<const char*, std::function<bool(P&)>>> nested = {
        {"same method", [&](P& p) { return p.refreshVpnEndpoints(oversized, kHangGuardMs); }},
        {"another method", [&](P& p) { return p.setInspectedHotspot(oversized, kHangGuardMs); }},
    };
    ry::test::runInLoop([&] {
        HalvoVpnAgentProxy proxy(domain_, path_, RyString(halvo::api::kConsoleClient));
        EXPECT_TRUE(proxy.tunIsOpen(kHangGuardMs));
        EXPECT_EQ(standIn.readLine(), "CALL tunIsOpen");
        for (const auto& [label, call] : nested) {
            SCOPED_TRACE(label);
            RyString nestedError;
            RyCoreApplication::instance()->postCallable([&, call = call] {
                EXPECT_FALSE(call(proxy));
                nestedError = proxy.lastError();
            });
            EXPECT_TRUE(proxy.refreshVpnEndpoints(RyString("hs-1"), kHangGuardMs));
            EXPECT_EQ(standIn.readLine(), "CALL refreshVpnEndpoints hs-1");
            EXPECT_EQ(nestedError, RyString("rpc: request queue full (or payload too large)"))
                << "the nested call did not fail inside the wait";
            EXPECT_EQ(proxy.lastError(), RyString()) << "the nested call's error replaced the waiting call's";
        }
    }, std::chrono::milliseconds(60000));
}

TEST(HalvoJsonReadersTest, ReadersGiveTextsFlagsAndDefaults)
{
    const RyJsonObject object = halvo::parseJsonObject(RyString(
        R"({"n": 12, "d": 12.0, "z": null, "o": {"a": 1}, "a": [1, 2], "s": "  x ",
            "one": 1.0, "zero": 0, "f": false})"));
    struct TextRow {
        const char* key;
        const char* expected;
    };
    // A double reads in the framework's one form everywhere: a list and a
    // later call agree on an id's text.
    for (const TextRow& row : {TextRow{"n", "12"}, TextRow{"d", "12.000000"}, TextRow{"z", "null"},
                               TextRow{"o", ""}, TextRow{"a", ""}, TextRow{"s", "x"}, TextRow{"missing", ""}}) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(halvo::jsonText(object, RyString(row.key)), RyString(row.expected));
        EXPECT_EQ(halvo::jsonStringAt(object, RyString(row.key)), RyString(row.expected));
    }
    struct FlagRow {
        const char* key;
        bool defaultValue;
        bool expected;
    };
    for (const FlagRow& row : {FlagRow{"one", false, true},
                               FlagRow{"zero", true, false}, FlagRow{"f", true, false}, FlagRow{"o", true, true},
                               FlagRow{"missing", true, true}}) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(halvo::jsonBool(object, RyString(row.key), row.defaultValue), row.expected);
    }
    // A text is no flag, "true" included (the parser types quoted words, so
    // the object is built here).
    RyJsonObject built;
    built["nan"] = std::numeric_limits<double>::quiet_NaN();
    built["text"] = RyString("true");
    EXPECT_TRUE(halvo::jsonBool(built, RyString("nan"), false));
    EXPECT_FALSE(halvo::jsonBool(built, RyString("text"), false));
    EXPECT_TRUE(halvo::jsonBool(built, RyString("text"), true));

    EXPECT_EQ(halvo::jsonArray(object, RyString("a")).size(), 2u);
    EXPECT_EQ(halvo::jsonArray(object, RyString("o")).size(), 0u);
    for (const char* text : {"[1, 2]", "{\"a\": ", "", "12"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(halvo::parseJsonObject(RyString(text)).isEmpty());
        EXPECT_TRUE(halvo::parseJsonObjectText(RyString(text)).isEmpty());
    }
}
