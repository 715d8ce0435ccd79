/*
 * Checks how transport settings given as text become clean JSON and typed configuration values.
 * The first tests call the static builders directly, covering both single fields and the exact
 * compact text. The others write through setRemoteConfig, once on a real agent with its own keys
 * and defaults, and once on a recording context whose existing values decide the type that is
 * written.
 */
#include "client/agent/TransportPreferences.h"

#include "client/agent/HalvoVpnAgent.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonValue.h"
#include "support/ipc/IpcTestSupport.h"
#include "support/loop/LoopFixture.h"
#include "tests/client/agent/AgentTestSupport.h"
#include "tests/client/agent/support/RecordingControlPlaneContext.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// An indent of 0 selects the one-line form that the golden strings are written in.
std::string compactJson(const RyJsonObject& object)
{
    return RyJsonDocument(object).toJson(0).toStdString();
}

}  // namespace

TEST(TransportPreferencesTest, NormalisationTable)
{
    // The preference and the list go in; the remaining fields are what the object must hold. The
    // two e2ee fields are plain strings, while supported is a JSON array.
    struct Case {
        const char* name;
        const char* preference;
        const char* list;
        const char* preferred;
        const char* supported;
        bool wss;
        bool udp;
        const char* e2eePreference;
        const char* e2eeList;
    };
    // In the first row " UDP , wss,udp,auto" loses its blanks, capitals, the repeat and auto. The
    // array then lists wss before udp, whereas the e2ee string keeps the order given, "udp,wss".
    // An unknown preference turns into "auto" in preferred but into an empty e2ee preference; a
    // given "auto" stays in both.
    const Case cases[] = {
        {"blanks, capitals, repeats and auto", " UDP ", " UDP , wss,udp,auto", "udp", "[\"wss\",\"udp\"]", true, true,
         "udp", "udp,wss"},
        {"empty list", "wss", "", "wss", "[\"wss\"]", true, false, "wss", "wss"},
        {"unknown preference", "tcp", "udp", "auto", "[\"udp\"]", false, true, "", "udp"},
        {"auto", " Auto", "wss", "auto", "[\"wss\"]", true, false, "auto", "wss"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RyJsonObject object = TransportPreferences::transportPreferenceJson(c.preference, c.list);
        EXPECT_EQ(object.at("preferred").toString().toStdString(), c.preferred);
        // The expected text goes through the same parser and writer, so its spacing does not
        // matter.
        EXPECT_EQ(RyJsonDocument(object.at("supported")).toJson(0).toStdString(),
                  RyJsonDocument::fromJson(RyString(c.supported)).toJson(0).toStdString());
        EXPECT_EQ(object.at("supportsWss").toBool(), c.wss);
        EXPECT_EQ(object.at("supportsUdp").toBool(), c.udp);
        EXPECT_EQ(object.at("e2eeDataTransportPreference").toString().toStdString(), c.e2eePreference);
        EXPECT_EQ(object.at("e2eeSupportedTransports").toString().toStdString(), c.e2eeList);
    }
}

TEST(TransportPreferencesTest, GoldenObjectsOfTheKeptValues)
{
    // The framework's compact writer: a blank after each colon, none after
    // a comma, keys in order.
    EXPECT_EQ(compactJson(TransportPreferences::meshTransportCapabilityJson("udp", "udp")),
              R"({"preferred": "udp","supported": ["udp"],"supportsUdp": true,"supportsWss": false})");
    // Adjacent raw strings join into one text, so the break after the comma is not part of the
    // expected value.
    EXPECT_EQ(compactJson(TransportPreferences::transportPreferenceJson("udp", "udp")),
              R"({"e2eeDataTransportPreference": "udp","e2eeSupportedTransports": "udp","preferred": "udp",)"
              R"("supported": ["udp"],"supportsUdp": true,"supportsWss": false})");
}

// The conversions on the agent itself: its keys, their types and defaults.
TEST(TransportPreferencesTest, ConversionTableOnTheAgentsKeys)
{
    agenttest::ScopedWorkFolder folder;
    ry::test::runInLoop([&] {
        // Declared before the agent because the log tap holds a reference to it and may be called
        // until the agent is gone.
        std::vector<std::string> lines;
        HalvoVpnAgent::Parts parts;
        parts.withoutConfigurator = true;
        parts.logTap = [&lines](const RyString& line) { lines.push_back(line.toStdString()); };
        HalvoVpnAgent agent(RyString(ry::test::uniqueIpcName("tp")), "ns", "Agent", nullptr, std::move(parts));
        struct Case {
            const char* key;
            const char* value;
            const char* stored;
        };
        // The mesh keys store "udp" whatever is asked for. For ws/secure "1" and "true" count as
        // true, but "TRUE" does not. A port that is no number becomes 0, and an unknown key keeps
        // its text, so 42 is stored as a string.
        const Case cases[] = {
            {"mesh_v2/data_transport", "wss", "\"udp\""},
            {"mesh_v2/supported_transports", "wss,udp", "\"udp\""},
            {"ws/secure", "1", "true"},
            {"ws/secure", "TRUE", "false"},
            {"ws/secure", "true", "true"},
            {"ws/port", "9900", "9900"},
            {"ws/port", "abc", "0"},
            {"ws/host", "coord.test", "\"coord.test\""},
            {"custom/unknown", "42", "\"42\""},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.key) + " = " + c.value);
            // True even for "abc" and the unknown key: the result does not tell whether the text
            // was converted.
            EXPECT_TRUE(agent.setRemoteConfig(c.key, c.value));
            EXPECT_EQ(RyJsonDocument(agent.configValue(c.key)).toJson(0).toStdString(), c.stored);
        }
        // All rows write to the same agent, so the settings show the last one for each key: port
        // 9900 was replaced by the 0 from "abc".
        EXPECT_EQ(agent.settings().wsPort, 0);
        EXPECT_EQ(agent.settings().meshDataTransport.toStdString(), "udp");
    });
}

// The remote method goes through the context's published write.
TEST(TransportPreferencesTest, WritesThroughThePublishedSet)
{
    cplanetest::RecordingControlPlaneContext context;
    // The value already present sets the type: over an integer "3" is written as a number, over a
    // boolean "1" as true. Over a fraction the text stays a string, hence the quotes around 0.5
    // below.
    context.config["log/verbosity"] = RyJsonValue(1);
    context.config["ws/compression"] = RyJsonValue(false);
    context.config["ws/ratio"] = RyJsonValue(2.5);
    TransportPreferences preferences(context);
    EXPECT_TRUE(preferences.setRemoteConfig("log/verbosity", "3"));
    EXPECT_TRUE(preferences.setRemoteConfig("ws/compression", "1"));
    EXPECT_TRUE(preferences.setRemoteConfig("ws/ratio", "0.5"));
    EXPECT_EQ(context.linesStarting("setConfig "),
              (std::vector<std::string>{"setConfig log/verbosity=3", "setConfig ws/compression=true",
                                        "setConfig ws/ratio=\"0.5\""}));
}
