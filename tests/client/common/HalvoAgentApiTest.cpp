// The agent's declared surface: the table's order and type ids, and the ids a
// server registering the declared shapes enters in the registry.
#include "client/common/HalvoAgentApi.h"

#include "core/remote/RegistryListing.h"
#include "core/remote/RpcNames.h"
#include "core/remote/RyRemoteObject.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyStringFunctions.h"
#include "support/ipc/IpcTestSupport.h"
#include "tests/client/agent/support/AgentProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>
#include <string>

using namespace halvo::api;

namespace {

// Serves each declared method with a handler of its declared shape.
class StandIn : public RyRemoteObject {
public:
    explicit StandIn(const RyString& domain)
        : RyRemoteObject(domain, RyString(kAgentNamespace), RyString(kAgentName))
    {
        for (const MethodSpec& method : kMethods) {
            const RyString name(method.name);
            switch (method.shape) {
            case MethodShape::None:
                registerRemoteMethod(name, MethodHandler0([] { return true; }), false);
                break;
            case MethodShape::OneText:
                registerRemoteMethod(name, MethodHandler1([](RyString) { return true; }), false);
                break;
            case MethodShape::TwoTexts:
                registerRemoteMethod(name, MethodHandler2([](RyString, RyString) { return true; }), false);
                break;
            case MethodShape::ThreeTexts:
                registerRemoteMethod(name, MethodHandler3([](RyString, RyString, RyString) { return true; }), false);
                break;
            case MethodShape::TextsFlag:
                registerRemoteMethod(name, MethodHandlerFlag([](RyString, RyString, bool) { return true; }), false);
                break;
            }
        }
    }
};

TEST(HalvoAgentApiTest, InterfaceTable)
{
    const ry::ipc::RemoteInterfaceTable table = interfaceTable();
    ASSERT_EQ(table.size(), 17u);
    EXPECT_EQ(table[0].first, RyString("createTun"));
    EXPECT_EQ(table[16].first, RyString("requestShutdown"));
    for (std::size_t i = 0; i < kMethods.size(); ++i) {
        for (std::size_t j = 0; j < kMethods.size(); ++j) {
            SCOPED_TRACE(std::string(kMethods[i].name) + " / " + std::string(kMethods[j].name));
            EXPECT_EQ(table[i].second == table[j].second, kMethods[i].shape == kMethods[j].shape);
        }
    }
    EXPECT_EQ(kSignals.size(), 10u);
    EXPECT_EQ(kSignals.front(), "logLine");
    EXPECT_EQ(kSignals.back(), "vpnEndpointsState");
}

TEST(HalvoAgentApiTest, TypeIdsAreTheOnesAServerEnters)
{
    RyCoreApplication app;
    const RyString domain(ry::test::uniqueIpcName("api"));
    StandIn server(domain);
    std::map<std::string, std::string> entered;  // method -> type id text
    for (const RyJsonValue& row : ry::ipc::listRegistryEntries(domain)) {
        const RyJsonObject fields = row.toObject();
        if (fields.at("object").toString() != RyString(kAgentObjectPath))
            continue;
        const std::string key = ry::ipc::requestChannelKey(fields.at("signal").toString()).toStdString();
        if (!key.empty())
            entered[key.substr(key.find('|') + 1)] = fields.at("typeId").toString().toStdString();
    }
    // Every remote object also serves methods of its own besides these.
    for (const auto& [name, typeId] : interfaceTable()) {
        SCOPED_TRACE(name.toStdString());
        ASSERT_TRUE(entered.count(name.toStdString()));
        EXPECT_EQ(entered[name.toStdString()], formatHex64(typeId));
    }

    // Request keys carry the queue capacity, so the agent's table of plain
    // names finds no object: the agent is found by resolving its path.
    EXPECT_EQ(ry::ipc::matchProxyInterface(domain, interfaceTable(), false).size(), 0u);
    const RyList<RyString> all = ry::ipc::matchProxyInterface(domain, {}, false);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], domain + "/" + RyString(kAgentObjectPath));
}


template <typename S>
struct SignalTypeId;
template <typename... A>
struct SignalTypeId<ry::ipc::Signal<A...>> {
    static std::uint64_t value() { return ry::ipc::detail::type_id<A...>(); }
};

// The registry rows of the agent's object: request keys ("100|name") and
// signal names, each with its type id text.
std::map<std::string, std::string> agentRows(const RyString& domain)
{
    std::map<std::string, std::string> rows;
    for (const RyJsonValue& row : ry::ipc::listRegistryEntries(domain)) {
        const RyJsonObject fields = row.toObject();
        if (fields.at("object").toString() == RyString(kAgentObjectPath))
            rows[fields.at("signal").toString().toStdString()] = fields.at("typeId").toString().toStdString();
    }
    return rows;
}

// The agent program itself serves what the header declares: every method
// under its declared shape's type id, every signal under its payload's.
TEST(HalvoAgentApiTest, TheAgentProgramServesTheDeclaredSurface)
{
    const RyString domain(ry::test::uniqueIpcName("agentapi"));
    agenttest::AgentProcess agent(domain, "{}", "ry_agentapi_");
    ASSERT_FALSE(agent.home().empty());
    const std::string lastSignal(kSignals.back());
    std::map<std::string, std::string> rows;
    // Only a hang guard: the agent enters its rows once it has started.
    const auto hang = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((rows = agentRows(domain)).count(lastSignal) == 0 ||
           rows.count(ry::ipc::detail::rpcRequestChannelName(RyString(kMethods.back().name)).toStdString()) == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), hang) << "the agent never published its surface";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const auto& [name, typeId] : interfaceTable()) {
        SCOPED_TRACE(name.toStdString());
        const std::string channel = ry::ipc::detail::rpcRequestChannelName(name).toStdString();
        ASSERT_TRUE(rows.count(channel));
        EXPECT_EQ(rows[channel], formatHex64(typeId));
    }
    const std::uint64_t signalIds[] = {
        SignalTypeId<LogLineSignal>::value(),          SignalTypeId<StatsSignal>::value(),
        SignalTypeId<TunStateSignal>::value(),         SignalTypeId<WsStateSignal>::value(),
        SignalTypeId<ClientConfigStateSignal>::value(), SignalTypeId<MeshTransportStateSignal>::value(),
        SignalTypeId<AssignedNetworkStateSignal>::value(), SignalTypeId<AuthStateSignal>::value(),
        SignalTypeId<VpnCatalogStateSignal>::value(),  SignalTypeId<VpnEndpointsStateSignal>::value(),
    };
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        const std::string name(kSignals[i]);
        SCOPED_TRACE(name);
        ASSERT_TRUE(rows.count(name));
        EXPECT_EQ(rows[name], formatHex64(signalIds[i]));
    }
}

}  // namespace
