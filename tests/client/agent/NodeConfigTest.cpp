// The agent program's start options over the parsed command line, the node
// configuration's failures and the watchdog options.
#include "client/agent/NodeConfig.h"

#include "core/runtime/RyCoreApplication.h"
#include "core/types/RyJsonDocument.h"
#include "tests/client/agent/AgentTestSupport.h"
#include "tests/core/types/CapturedLogLines.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

namespace {

// Parse errors aren't checked here, so a mistyped literal shows up only through the expectations
// of the test that uses it.
RyJsonObject parseObject(const char* text)
{
    return RyJsonDocument::fromJson(RyString(text)).object();
}

// Flattens the parameters to "key=value" strings in the map's own iteration order. The comparison
// with the expected vector depends on that order, so a row has to list "tun/mtu" before "ws/port".
// Values go through toString(), so the number 1400 and the text "1400" would look the same.
std::vector<std::string> paramList(const NodeConfigMap& params)
{
    std::vector<std::string> out;
    for (const auto& [key, value] : params)
        out.push_back(key.toStdString() + "=" + value.toString().toStdString());
    return out;
}

}  // namespace

TEST(NodeConfigTest, StartOptionsFollowTheCommandLineThenTheNodeConfiguration)
{
    struct Case {
        const char* name;
        CommandLineArguments arguments;
        // A null here makes the test pass a null configuration pointer, which is a different input
        // from an empty JSON object.
        const char* config;  // null: no node configuration
        const char* sys;
        const char* ns;
        const char* object;
        int durationMs;
        const char* configRoot;
        std::vector<std::string> params;
    };
    // Sources rank command line, then configuration, then defaults. In "the command line wins",
    // sys is "cli" over "tunvpn", the duration 1500 comes from the configuration because the
    // command line gives none, and the top-level "tun/mtu" 1400 replaces the 1280 inside "params".
    // "namespace" counts only when ns is present but empty: alone on the command line it leaves
    // "tunvpn". An empty ns on the command line also keeps the configuration's "namespace" out,
    // while an empty ns in the configuration lets it in.
    const Case cases[] = {
        {"nothing", {}, nullptr, "demo", "tunvpn", "HalvoVpnAgent", 0, "", {}},
        {"namespace alone", {{"namespace", "other"}}, nullptr, "demo", "tunvpn", "HalvoVpnAgent", 0, "", {}},
        {"empty ns takes namespace", {{"ns", ""}, {"namespace", "other"}}, nullptr, "demo", "other", "HalvoVpnAgent",
         0, "", {}},
        {"empty name takes object", {{"name", ""}, {"object", "Agent2"}}, nullptr, "demo", "tunvpn", "Agent2", 0, "",
         {}},
        {"empty ns and name fall back", {{"ns", ""}, {"name", ""}}, nullptr, "demo", "tunvpn", "HalvoVpnAgent", 0, "",
         {}},
        {"empty sys stays empty", {{"sys", ""}}, nullptr, "", "tunvpn", "HalvoVpnAgent", 0, "", {}},
        {"duration not a number", {{"duration_ms", "abc"}}, nullptr, "demo", "tunvpn", "HalvoVpnAgent", 0, "", {}},
        {"the command line wins, params then top level",
         {{"sys", "cli"}},
         R"({"sys":"tunvpn","duration_ms":1500,"params":{"tun/mtu":1280},"tun/mtu":1400,"ws/port":9900})",
         "cli", "tunvpn", "HalvoVpnAgent", 1500, "", {"tun/mtu=1400", "ws/port=9900"}},
        {"configuration supplies what the command line lacks", {{"duration_ms", "7"}},
         R"({"sys":"s","ns":"n","name":"o","duration_ms":99,"config_root":"/r"})", "s", "n", "o", 7, "/r", {}},
        {"namespace and object when ns and name come out empty", {},
         R"({"ns":"","namespace":"nsx","name":"","object":"objx"})", "demo", "nsx", "objx", 0, "", {}},
        {"namespace ignored beside a given ns", {{"ns", ""}}, R"({"namespace":"nsx"})", "demo", "tunvpn",
         "HalvoVpnAgent", 0, "", {}},
        {"duration from a fraction", {}, R"({"duration_ms":2.9})", "demo", "tunvpn", "HalvoVpnAgent", 2, "", {}},
        {"duration from a boolean", {}, R"({"duration_ms":true})", "demo", "tunvpn", "HalvoVpnAgent", 1, "", {}},
        {"duration from text", {}, R"({"duration_ms":"soon"})", "demo", "tunvpn", "HalvoVpnAgent", 0, "", {}},
        {"params that is not an object", {}, R"({"params":[1],"log/verbosity":2})", "demo", "tunvpn",
         "HalvoVpnAgent", 0, "", {"log/verbosity=2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RyJsonObject config = c.config ? parseObject(c.config) : RyJsonObject();
        // The configuration is a named local because the function takes its address, which must
        // stay valid for the call.
        const StartOptions o = resolveStartOptions(c.arguments, c.config ? &config : nullptr);
        EXPECT_EQ(o.sys, RyString(c.sys));
        EXPECT_EQ(o.ns, RyString(c.ns));
        EXPECT_EQ(o.name, RyString(c.object));
        EXPECT_EQ(o.durationMs, c.durationMs);
        EXPECT_EQ(o.configRoot, RyString(c.configRoot));
        EXPECT_EQ(paramList(o.params), c.params);
    }
}

TEST(NodeConfigTest, BooleanOptionsReadAsIntegers)
{
    struct Case {
        const char* name;
        CommandLineArguments arguments;
        bool publish;
        bool saveToDisk;
    };
    // The defaults differ: publish is on and saving is off when absent. The word "true" is no
    // integer and reads as 0, so it turns publish off, while -3 counts as true because it isn't
    // zero.
    const Case cases[] = {
        {"absent", {}, true, false},
        {"the word true", {{"publish_to_shm", "true"}, {"save_to_disk", "true"}}, false, false},
        {"an empty value", {{"save_to_disk", ""}}, true, false},
        {"one and zero", {{"publish_to_shm", "0"}, {"save_to_disk", "1"}}, false, true},
        {"any non-zero number", {{"save_to_disk", "-3"}}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StartOptions o = resolveStartOptions(c.arguments, nullptr);
        EXPECT_EQ(o.publish, c.publish);
        EXPECT_EQ(o.saveToDisk, c.saveToDisk);
    }
    // This call passes true as the default and still expects false: text that can't be converted
    // gives 0, not the default, and leaves a log line. The capture starts after the loop, whose
    // rows convert bad text too.
    CapturedLogLines conversion("ry.core.types.rystring");
    EXPECT_FALSE(getBoolArgument(CommandLineArguments{{"publish_to_shm", "true"}}, "publish_to_shm", true));
    EXPECT_TRUE(conversion.onlyLineContains("Invalid int conversion in RyString: "));
}

TEST(NodeConfigTest, AnUnusableNodeConfigurationNamesWhatIsWrong)
{
    agenttest::ScopedWorkFolder folder;
    const std::string missing = folder.path() + "/missing.json";
    const std::string good = folder.path() + "/node.json";
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // any row reads it.
    std::ofstream(good) << R"({"sys":"fromfile"})";
    struct Case {
        const char* name;
        CommandLineArguments arguments;
        bool loaded;
        // Holds only the start of the expected message, since a parse error carries further detail
        // after it.
        std::string error;
    };
    // config_file takes precedence over config_json both ways: a missing file fails even beside a
    // valid "{}", and a good file loads even beside "[1]", which would be rejected alone.
    const Case cases[] = {
        {"nothing asked", {}, false, ""},
        {"array root", {{"config_json", "[1]"}}, false, "json root must be an object"},
        {"missing file, JSON ignored", {{"config_file", RyString(missing)}, {"config_json", "{}"}}, false,
         "config_file not found: " + missing},
        {"a folder", {{"config_file", RyString(folder.path())}}, false, "config_file not found: " + folder.path()},
        {"unparsable", {{"config_json", "{\"a\":"}}, false, "json parse error: "},
        {"a file", {{"config_file", RyString(good)}, {"config_json", "[1]"}}, true, ""},
        {"text", {{"config_json", R"({"sys":"x"})"}}, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both outputs start with stale content, so a call that left them untouched would fail the
        // checks below.
        RyJsonObject config = parseObject(R"({"stale":1})");
        RyString error("stale");
        EXPECT_EQ(loadNodeConfigFromArguments(c.arguments, config, error), c.loaded);
        // rfind from position 0 is a starts-with test. An empty prefix matches any text, hence the
        // separate isEmpty() check.
        EXPECT_EQ(error.toStdString().rfind(c.error, 0), 0u) << error.toStdString();
        if (c.error.empty()) {
            EXPECT_TRUE(error.isEmpty());
        }
        // This works because each row that loads has at least one key; a successful "{}" would
        // break it.
        EXPECT_EQ(config.isEmpty(), !c.loaded);
    }
    // The loop shows only that something was loaded; this reads the value back to show it came
    // from the file. A tunnel parameter alone, such as "tun/mtu", doesn't count as a node
    // configuration key.
    RyJsonObject config;
    RyString error;
    ASSERT_TRUE(loadNodeConfigFromArguments(CommandLineArguments{{"config_file", RyString(good)}}, config, error));
    EXPECT_EQ(config.at("sys").toString(), RyString("fromfile"));
    EXPECT_TRUE(hasNodeConfigKeys(config));
    EXPECT_FALSE(hasNodeConfigKeys(parseObject(R"({"tun/mtu":1})")));
}

TEST(NodeConfigTest, OnlyATrueWatchdogOptionStartsTheOneWatchdog)
{
    struct Case {
        const char* name;
        const char* config;
        bool running;
    };
    // Either key is enough to start the watchdog. Numbers count by being non-zero, but text such
    // as "yes" doesn't count as true.
    const Case cases[] = {
        {"text counts as false", R"({"options":{"watchdog":"yes"}})", false},
        {"a non-zero number", R"({"options":{"activeWatchDog":1}})", true},
        {"both true", R"({"options":{"watchdog":true,"activeWatchDog":true}})", true},
        {"zero and null", R"({"options":{"watchdog":0,"activeWatchDog":null}})", false},
        {"options not an object", R"({"options":true})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh application for each row keeps a watchdog started by one row from showing as
        // running in the next.
        RyCoreApplication application;
        applyWatchdogOptions(application, nodeConfigOptions(parseObject(c.config)));
        EXPECT_EQ(application.watchdogRunning().load() != 0, c.running);
    }
}
