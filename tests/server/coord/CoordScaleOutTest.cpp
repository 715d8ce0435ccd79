// Two HalvoCoordService instances over one PostgreSQL database on loopback:
// each serves the hub and relay of its own hotspots, both serve every HTTPS
// call, and a hotspot moved between them takes its agents along.
#include "CoordProgramRig.h"
#include "HubTestSupport.h"

#include "support/pg/PgTestCluster.h"

#include <signal.h>

#include <regex>

using namespace coordtest;
using coordtest::program::ProgramRig;
using coordtest::program::ScriptedAgent;
using coordtest::program::bodyOf;
using coordtest::program::call;

namespace {

// What a test needs to talk to a started server and to end it: its process, the port it really
// got, and the file to print when something fails.
struct RunningInstance {
    pid_t pid = -1;
    int port = 0;
    std::string log;
};

// Starts one server process and returns once it is ready and its port is known. The store argument
// is the bare URI; the flag is put in front here, unlike the admin calls below, which take the
// complete flag.
RunningInstance startInstance(ProgramRig& rig, const std::string& store, const std::string& name)
{
    RunningInstance instance;
    // Both ports are given as 0 so that two instances on one machine cannot collide; the real
    // HTTPS port has to be read back from the output.
    instance.pid = rig.start({rig.data(), "--store=" + store, "--instance=" + name, "--port=0", "--relay_port=0"}, "",
        "serve-" + name);
    // The path repeats the output name passed to rig.start, so the two must change together.
    instance.log = rig.temp.path() + "/serve-" + name + ".err";
    const std::string& log = instance.log;
    EXPECT_TRUE(rig.waitForReady(instance.pid, "serve-" + name));
    std::smatch match;
    // Read only after the wait for readiness, since an earlier read could come before the line
    // that names the port.
    const std::string text = fileBytes(log);
    if (std::regex_search(text, match, std::regex("listening on https://127\\.0\\.0\\.1:([0-9]+)")))
        instance.port = std::stoi(match[1].str());
    // A fatal ASSERT cannot be used in a function that returns a value, so a missing port is
    // recorded here and the callers stop on port 0 themselves.
    EXPECT_NE(instance.port, 0) << text;
    return instance;
}

// A missing key reads as an empty string, so callers can compare or test for emptiness without
// checking for the key first.
std::string textOf(const RyJsonObject& object, const char* key)
{
    return object.contains(key) ? object.at(key).toString().toStdString() : std::string();
}

// Looks a hotspot up by id in the catalogue reply. An unknown id gives an empty string, which
// cannot equal the full URLs the test expects.
std::string wsUrlOf(const RyJsonObject& catalogue, const std::string& hotspot)
{
    for (const RyJsonValue& entry : catalogue.at("hotspots").toArray()) {
        const RyJsonObject object = entry.toObject();
        if (textOf(object, "id") == hotspot)
            return textOf(object, "wsUrl");
    }
    return {};
}

}  // namespace

// Follows one agent through the life of a two-instance setup: hotspots are made on each instance,
// a device is registered through one and connects to the other, its hotspot is moved, and an
// administrator's request finds it at the new place. The steps build on each other, since the
// token and address obtained early are used again after the move.
TEST(CoordScaleOutTest, EachInstanceServesItsOwnHotspotsAndAMoveTakesTheAgents)
{
    // Without a PostgreSQL cluster to run against, the test is skipped rather than failed.
    RY_PG_CLUSTER_OR_SKIP(cluster);
    std::string why;
    const std::string database = cluster->createDatabase(why);
    ASSERT_FALSE(database.empty()) << why;
    const std::string store = "--store=" + cluster->uri(database);

    ProgramRig rig;
    // One data folder for both: one machine, so one development CA and one
    // master key, which a moved hotspot's signer needs.
    RunningInstance a = startInstance(rig, cluster->uri(database), "a");
    RunningInstance b = startInstance(rig, cluster->uri(database), "b");
    ASSERT_NE(a.port, 0);
    ASSERT_NE(b.port, 0);

    rig.admin({store, "user", "add", "ada@example.test", "--password_stdin"}, "pw-ada\n");
    const std::string workspace =
        ProgramRig::secondWord(rig.admin({store, "workspace", "add", "Demo", "--owner=ada@example.test"}));
    // The --instance flag decides which server holds the new hotspot: One belongs to a, Two to b.
    // The rest of the test follows Two.
    const std::string h1 = ProgramRig::secondWord(rig.admin({store, "--instance=a", "hotspot", "add", workspace, "One"}));
    const std::string h2 = ProgramRig::secondWord(rig.admin({store, "--instance=b", "hotspot", "add", workspace, "Two"}));
    ASSERT_FALSE(h1.empty());
    ASSERT_FALSE(h2.empty());
    const std::string urlA = "https://127.0.0.1:" + std::to_string(a.port);
    const std::string urlB = "https://127.0.0.1:" + std::to_string(b.port);

    // The catalogue reads the same through either instance, each hotspot at
    // its own instance's URL.
    const std::string session = textOf(bodyOf(rig.api(a.port,
        {call("POST", "/api/auth/login", "", R"({"email":"ada@example.test","password":"pw-ada"})")})[0]), "token");
    ASSERT_FALSE(session.empty());
    const std::string cataloguePath = "/api/workspaces/" + workspace + "/hotspots";
    const RyJsonObject catalogueA = bodyOf(rig.api(a.port, {call("GET", cataloguePath, session)})[0]);
    const RyJsonObject catalogueB = bodyOf(rig.api(b.port, {call("GET", cataloguePath, session)})[0]);
    // The whole documents are compared as text, so a difference in any field or in the order of
    // the entries shows up, not only one in the URLs.
    EXPECT_EQ(RyJsonDocument(RyJsonValue(catalogueA)).toJson(), RyJsonDocument(RyJsonValue(catalogueB)).toJson());
    EXPECT_EQ(wsUrlOf(catalogueA, h1), urlA + "/ws/" + h1);
    EXPECT_EQ(wsUrlOf(catalogueA, h2), urlB + "/ws/" + h2);

    // A device of H2, registered through a; its record is the same through b.
    const DeviceIdentity identity = hubtest::freshIdentity();
    RyJsonObject registration{{"machineName", RyJsonValue(RyString("machine-2"))},
        {"agentVersion", RyJsonValue(RyString("2.0"))}, {"platform", RyJsonValue(RyString("linux"))},
        {"hotspotId", RyJsonValue(RyString(h2))}, {"desiredVpnEnabled", RyJsonValue(true)},
        {"e2eeCapable", RyJsonValue(true)}, {"e2eeIdentityPubKey", RyJsonValue(RyString(identity.identityPublicKey))},
        {"e2eeStaticEncPubKey", RyJsonValue(RyString(identity.staticEncryptionPublicKey))},
        {"e2eeFingerprint", RyJsonValue(RyString(identity.fingerprint))},
        {"e2eeKeyVersion", RyJsonValue(static_cast<std::int64_t>(1))}};
    const std::string body = RyJsonDocument(RyJsonValue(registration)).toJson().toStdString();
    const std::string devicePath = "/api/workspaces/" + workspace + "/devices/agent-2";
    // Three calls in order: register the device, start its VPN on H2, and register again. The
    // token is taken from the last reply, after the assignment has been made.
    const std::vector<RyJsonObject> registered = rig.api(a.port, {call("POST", devicePath, session, body),
        call("POST", devicePath + "/actions", session, "{\"action\":\"vpn-start\",\"hotspotId\":\"" + h2 + "\"}"),
        call("POST", devicePath, session, body)});
    const std::string token = textOf(bodyOf(registered.back()), "assignedHotspotDeviceToken");
    // Stops here when no token came back, because the connections below would otherwise fail for a
    // reason that is harder to see; the whole reply is printed to help.
    ASSERT_EQ(token.size(), 43u) << RyJsonDocument(RyJsonValue(registered.back())).toJson().toStdString();
    const RyJsonObject recordA = bodyOf(rig.api(a.port, {call("GET", devicePath, session)})[0]);
    const RyJsonObject recordB = bodyOf(rig.api(b.port, {call("GET", devicePath, session)})[0]);
    // The record was asked from a but must name b, because the URL follows the hotspot's instance
    // and not the one that answers.
    EXPECT_EQ(textOf(recordA, "assignedHotspotWsUrl"), urlB + "/ws/" + h2);
    EXPECT_EQ(textOf(recordA, "assignedHotspotWsUrl"), textOf(recordB, "assignedHotspotWsUrl"));
    EXPECT_EQ(RyJsonDocument(RyJsonValue(recordA)).toJson(), RyJsonDocument(RyJsonValue(recordB)).toJson());

    const std::string hello = "send {\"deviceToken\":\"" + token + "\",\"clientId\":\"agent-2\",\"hotspot\":\"" + h2 +
        "\",\"machineName\":\"m\",\"agentVersion\":\"2.0\",\"platform\":\"linux\",\"vpnEnabled\":true,"
        "\"tunOpen\":true,\"meshV2\":{\"protocolVersion\":2}}";
    // Waits for the socket to open before sending the hello. The path names H2 whichever port is
    // used, so the same agent can be pointed at the wrong instance or the right one.
    auto connect = [&](ScriptedAgent& agent, int port) {
        agent.command("connect wss://127.0.0.1:" + std::to_string(port) + "/ws/" + h2 + " " + rig.ca());
        EXPECT_FALSE(agent.until("OPEN").empty());
        agent.command(hello);
    };
    {
        // Refused by the instance that does not hold H2 ...
        ScriptedAgent astray;
        connect(astray, a.port);
        // The socket itself opens on a; the refusal comes as a message in answer to the hello.
        EXPECT_FALSE(astray.until("TEXT ", "Device is not assigned to this hotspot").empty());
    }
    // ... accepted by the one that does.
    ScriptedAgent agent;
    connect(agent, b.port);
    // Kept for the comparison after the move, where the agent has to get the same address again.
    const std::string acceptedIp = textOf(agent.untilText("\"ok\""), "ip");
    EXPECT_FALSE(acceptedIp.empty());

    // Moved to a: b closes the channel normally, the record names a, and a
    // accepts the agent.
    const std::string moved = rig.admin({store, "hotspot", "move", h2, "--instance=a"});
    EXPECT_NE(moved.find("hotspot " + h2 + " instance a " + urlA), std::string::npos) << moved;
    EXPECT_NE(moved.find("master key"), std::string::npos) << moved;
    EXPECT_FALSE(agent.until("CLOSED 1000").empty());
    // Asked from b, the instance that just lost the hotspot, to show that it already answers with
    // the new place.
    const RyJsonObject after = bodyOf(rig.api(b.port, {call("GET", devicePath, session)})[0]);
    EXPECT_EQ(textOf(after, "assignedHotspotWsUrl"), urlA + "/ws/" + h2);
    ScriptedAgent followed;
    // The hello still carries the token issued before the move, so neither the token nor the lease
    // is tied to an instance.
    connect(followed, a.port);
    const RyJsonObject accepted = followed.untilText("\"ok\"");
    EXPECT_EQ(textOf(accepted, "ip"), acceptedIp);

    // An administrator's request reaches the agent on its instance; the
    // other instance, which also hears of it, leaves it alone.
    const pid_t control = rig.start({"admin", rig.data(), store, "control", "send", "agent-2", "vpn-start"}, "", "control");
    const RyJsonObject request = followed.untilText("\"control\"");
    // The acknowledgement has to carry the id of the request just received, which is how the
    // answer is matched to the waiting command.
    followed.command("send {\"type\":\"control-ack\",\"requestId\":\"" + textOf(request, "requestId") +
        "\",\"ok\":true}");
    EXPECT_EQ(rig.waitFor(control, "the end of the control command"), 0) << fileBytes(rig.temp.path() + "/control.err");
    EXPECT_EQ(rig.output("control"), "ok\n");

    for (const RunningInstance* instance : {&a, &b}) {
        ::kill(instance->pid, SIGTERM);
        // SIGTERM must lead to an orderly end with exit code 0, not to death by the signal.
        EXPECT_EQ(rig.waitFor(instance->pid), 0) << fileBytes(instance->log);
    }
}

// A SQLite store serves one instance: a second instance name is refused.
TEST(CoordScaleOutTest, SqliteStoreRefusesASecondInstance)
{
    // The first server has ended before the second name is tried, so the refusal rests on what the
    // store remembers and not on a process still holding the file.
    ProgramRig rig;
    RunningInstance first;
    first.pid = rig.start({rig.data(), "--instance=a", "--port=0", "--relay_port=0"}, "", "serve-a");
    ASSERT_TRUE(rig.waitForReady(first.pid, "serve-a"));
    ::kill(first.pid, SIGTERM);
    EXPECT_EQ(rig.waitFor(first.pid), 0);
    const pid_t second = rig.start({rig.data(), "--instance=b", "--port=0", "--relay_port=0"}, "", "serve-b");
    // The refused server ends by itself with code 1; no signal is sent to it.
    EXPECT_EQ(rig.waitFor(second), 1);
    EXPECT_NE(fileBytes(rig.temp.path() + "/serve-b.err").find(
                  "a SQLite store serves one instance; use PostgreSQL for more"),
        std::string::npos)
        << fileBytes(rig.temp.path() + "/serve-b.err");
    // The same name again is the same instance.
    const pid_t again = rig.start({rig.data(), "--instance=a", "--port=0", "--relay_port=0"}, "", "serve-a2");
    ASSERT_TRUE(rig.waitForReady(again, "serve-a2"));
    ::kill(again, SIGTERM);
    EXPECT_EQ(rig.waitFor(again), 0);
}
