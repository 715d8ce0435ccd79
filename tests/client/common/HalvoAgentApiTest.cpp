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

#include <gtest/gtest.h>

#include <map>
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

}  // namespace
