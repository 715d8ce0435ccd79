/*
 * Feeds text and binary messages, timer ticks and state-report requests to ControlMessages and
 * checks what it does in response. Most tests build a fresh connected channel whose fakes record
 * each effect as one text line, then compare the lines recorded after the connection was set up.
 * The fakes' fields, such as the socket state and the authentication flag, are shared with the
 * code under test, so a test changes them before it delivers the message. Two tests go further:
 * one runs a real agent and reads its settings and user file, the other passes signalling between
 * two mesh peers.
 */
#include "client/agent/ControlMessages.h"

#include "client/agent/AgentPlanes.h"
#include "client/agent/ControlChannelState.h"
#include "client/agent/HalvoVpnAgent.h"
#include "core/types/RyJsonDocument.h"
#include "support/ipc/IpcTestSupport.h"
#include "support/loop/LoopFixture.h"
#include "support/mesh/MeshSessionRig.h"
#include "tests/client/agent/AgentTestSupport.h"
#include "tests/client/agent/support/ChannelTestContext.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using cplanetest::ChannelTestContext;

namespace {

// An authenticated, connected channel with the keys the agent registers
// for the conversions.
struct Connected : ChannelTestContext {
    // The keys go in before the connection opens, and their value types matter later: a port sent
    // as 9900 is expected back as the number 9900, while keys not set here, such as "a/flag", are
    // expected as quoted text.
    Connected()
    {
        config["ws/port"] = RyJsonValue(9800);
        config["log/verbosity"] = RyJsonValue(1);
        config["ws/secure"] = RyJsonValue(false);
        hotspotId = "hs-1";
        openConnection();
        // Taken last, so the lines written by opening the connection stay out of tail() and
        // sends().
        from = mark();
    }
    std::vector<std::string> tail() const { return since(from); }
    // Keeps only the payloads of what was sent, in order. The 12 is the length of "socket send ",
    // so "socket send abc" becomes "abc".
    std::vector<std::string> sends() const
    {
        std::vector<std::string> out;
        for (const std::string& line : tail())
            if (line.rfind("socket send ", 0) == 0)
                out.push_back(line.substr(12));
        return out;
    }
    std::size_t from = 0;
};

// The framework writer's compact form of a JSON text.
std::string written(const std::string& text)
{
    // Expected texts go through the same writer as the agent's messages, so a byte-for-byte
    // comparison does not depend on the spacing typed in a test.
    return RyJsonDocument::fromJson(RyString(text)).toJson(0).toStdString();
}

// For ("7", false, "unsupported action") the result is {"error": "unsupported action","ok":
// false,"requestId": "7","type": "control-ack"}, with the id kept as a string.
std::string ackText(const char* requestId, bool ok, const char* error = nullptr)
{
    // Built by hand: the reader would take a requestId of digits for a number.
    std::string text = std::string(R"({"ok": )") + (ok ? "true" : "false") + R"(,"requestId": ")" + requestId
                       + R"(","type": "control-ack"})";
    // The error member belongs in front of "ok", so the opening brace is cut off with substr(1)
    // and written again before the error.
    if (error != nullptr)
        text = std::string(R"({"error": ")") + error + R"(",)" + text.substr(1);
    return text;
}

}  // namespace

TEST(ControlMessagesTest, DispatcherTable)
{
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> lines;
    };
    // Each list is the complete expected output, so an empty one means the message is dropped
    // without even a log line. The hotspot id is trimmed (" hs-9 " gives hs-9), and a missing one
    // falls back to the current hs-1. In the last two cases a member outweighs the rest: "error"
    // wins over the action, and "ip" wins over ok:false, even when it is empty.
    const Case cases[] = {
        {"not JSON", "hello there", {"log Server: hello there"}},
        {"an unknown type", R"({"type":"news","x":1})", {R"(log Server: {"type":"news","x":1})"}},
        {"peers without a list", R"({"type":"mesh-v2-peers","hotspot":"hs-9"})", {}},
        {"peers that are no array", R"({"type":"mesh-v2-peers","hotspot":"hs-9","peers":{}})", {}},
        {"an empty peer list", R"({"type":"mesh-v2-peers","hotspot":" hs-9 ","peers":[]})",
         {"endpointsCache hs-9 0", "storeHotspotPeers hs-9 0", "refreshPeerDirectory",
          "log Mesh V2 peer directory received for hs-9: 0 devices"}},
        {"peers of the current VPN", R"({"type":"mesh-v2-peers","peers":[{"clientId":"a"},{"clientId":"b"}]})",
         {"endpointsCache hs-1 2", "storeHotspotPeers hs-1 2", "refreshPeerDirectory",
          "log Mesh V2 peer directory received for hs-1: 2 devices"}},
        {"mesh signalling, whole", R"({"type":"mesh-v2","action":"session-open","x":[1]})",
         {"handleMeshSignal " + written(R"({"action":"session-open","type":"mesh-v2","x":[1]})")}},
        {"a control message with an error is a refused authentication",
         R"({"type":"control","action":"vpn-stop","error":"bad token"})", {"authenticationRefused"}},
        {"ok false with ip is an accepted authentication", R"({"ok":false,"ip":""})", {"authenticationAccepted"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new context per case, because some messages change the channel's authentication and
        // that must not carry over to the next row.
        Connected context;
        context.messages().onControlMessage(RyString(c.text));
        EXPECT_EQ(context.tail(), c.lines);
    }
}

TEST(ControlMessagesTest, ReplacedEndsTheSessionWithoutReconnecting)
{
    Connected context;
    context.messages().onControlMessage(R"({"type":"replaced"})");
    // The exact list also fixes the order: the reason is logged and the state published before the
    // socket is closed with 1000, the normal WebSocket closure.
    EXPECT_EQ(context.tail(),
              (std::vector<std::string>{"log Session replaced by a newer connection from the same device \xE2\x80\x94 not "
                                        "reconnecting",
                                        "wsState 3 Replaced", "socket close 1000 "}));
    EXPECT_TRUE(context.channel.reconnectSuppressed);
    // The close's "disconnected" then arms nothing.
    context.socket.currentState = 0;
    // The fake socket does not report its own closing here, so the test sets the state and calls
    // the handler itself.
    context.controlChannel().onWebSocketDisconnected();
    EXPECT_EQ(context.lastTimer(1000), -1);
}

TEST(ControlMessagesTest, AServerLineIsCappedAndCleaned)
{
    Connected context;
    // Far above the cap, with two control characters placed inside the part that survives it.
    std::string text(10 * 1024, 'x');
    text[3] = '\n';
    text[5] = '\x1b';
    context.messages().onControlMessage(RyString(text));
    const std::vector<std::string> lines = context.tail();
    ASSERT_EQ(lines.size(), 1u);
    // Control characters turn into spaces instead of vanishing: x at 0 to 2, a space at 3, x at 4,
    // a space at 5. Those are 6 characters, and 506 more x make up the cap of 512, which does not
    // count the "Server: " in front.
    EXPECT_EQ(lines[0], "log Server: xxx x " + std::string(512 - 6, 'x'));
}

TEST(ControlMessagesTest, ControlActionTable)
{
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> sends;
        std::vector<std::string> others;  // lines other than sends that must appear
    };
    // Action and requestId are trimmed, and the numeric id 7 is answered as the string "7". After
    // apply-config the ack goes first; then a changed port closes the socket, while other keys
    // lead to a state report. Values of unregistered keys are stored as text: 2.0 becomes "2", 2.5
    // becomes "2.500000", null becomes "null" and a list becomes an empty text.
    const Case cases[] = {
        {"vpn-stop", R"({"type":"control","action":" vpn-stop ","requestId":" r1 "})", {ackText("r1", true)},
         {"disconnectHotspot"}},
        {"empty action", R"({"type":"control","requestId":7})", {ackText("7", false, "unsupported action")}, {}},
        {"unknown action", R"({"type":"control","action":"reboot","requestId":"r2"})",
         {ackText("r2", false, "unsupported action")}, {}},
        {"apply-config of a port restarts", R"({"type":"control","action":"apply-config","requestId":"r3",)"
                                           R"("config":{"ws/port":9900}})",
         {ackText("r3", true)}, {"setConfig ws/port=9900", "socket close 1000 "}},
        {"apply-config of the verbosity reports state",
         R"({"type":"control","action":"apply-config","requestId":"r4","config":{"log/verbosity":3}})",
         {ackText("r4", true), "state"}, {"setConfig log/verbosity=3"}},
        {"apply-config value texts",
         R"({"type":"control","action":"apply-config","requestId":"r5",)"
         R"("config":{"a/flag":true,"a/two":2.0,"a/half":2.5,"a/none":null,"a/list":[1]}})",
         {ackText("r5", true), "state"},
         {R"(setConfig a/flag="true")", R"(setConfig a/two="2")", R"(setConfig a/half="2.500000")",
          R"(setConfig a/none="null")", R"(setConfig a/list="")"}},
        {"apply-config without config", R"({"type":"control","action":"apply-config","requestId":"r6"})",
         {ackText("r6", true), "state"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connected context;
        context.messages().onControlMessage(RyString(c.text));
        std::vector<std::string> sends = context.sends();
        // A state report is reduced to one word, since this table only cares that it is sent and
        // where it stands among the sends. Its content is checked in StateReportGolden.
        for (std::string& sent : sends)
            if (sent.find(R"("type": "state")") != std::string::npos)
                sent = "state";
        EXPECT_EQ(sends, c.sends);
        for (const std::string& line : c.others)
            EXPECT_TRUE(context.hasSince(context.from, line)) << line;
    }
}

// A spoofed or compromised service must not reach the agent's trust,
// identity, credentials or log file.
TEST(ControlMessagesTest, RefusedRemoteKeysAreNotStored)
{
    // The keys come from the list that ControlMessages itself uses, so a key added there is
    // covered here without touching the test.
    for (const char* key : ControlMessages::kRefusedRemoteKeys) {
        SCOPED_TRACE(key);
        Connected context;
        // Each refused key travels with an allowed one. For "ws/ca_file" the config is
        // {"ws/ca_file":"x","log/verbosity":2}.
        const std::string text = std::string(R"({"type":"control","action":"apply-config","requestId":"r",)")
                                 + R"("config":{")" + key + R"(":"x","log/verbosity":2}})";
        context.messages().onControlMessage(RyString(text));
        EXPECT_TRUE(context.hasSince(context.from, std::string("log WARNING: Refusing remote config key ") + key));
        EXPECT_TRUE(context.linesStarting(std::string("setConfig ") + key).empty());
        // Refusal works per key: the allowed sibling is still stored, although the request as a
        // whole is answered with ok false.
        EXPECT_TRUE(context.hasSince(context.from, "setConfig log/verbosity=2"));
        std::vector<std::string> sends = context.sends();
        // Stops this test before sends[0] would read from an empty vector.
        ASSERT_FALSE(sends.empty());
        EXPECT_EQ(sends[0], ackText("r", false, "unsupported config key"));
        // Only applied keys count: a refused "ws/ca_file" restarts nothing.
        EXPECT_FALSE(context.hasSince(context.from, "socket close 1000 "));
    }
}

TEST(ControlMessagesTest, RefusedKeysAreRecognisedInEverySpellingOfTheirPath)
{
    // Covers a leading slash, a doubled slash, a backslash as separator (one in the actual text),
    // and blanks with a trailing slash. All of them must lead to the same refused path.
    for (const char* key : {"/ws/ca_file", "ws//ca_file", "ws\\ca_file", " log/to_file/", "client\\id"}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(ControlMessages::isRefusedRemoteKey(key));
    }
    // A longer last segment ("ca_file2") or an extra segment after it ("/x") makes a different
    // path, so the match is on the whole path and not on a prefix.
    for (const char* key : {"ws/ca_file2", "log/verbosity", "ws/host", "WS/CA_FILE/x"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(ControlMessages::isRefusedRemoteKey(key));
    }
}

TEST(ControlMessagesTest, RefusedKeysStayUnchangedInTheUserFile)
{
    // Declared outside the loop so that it outlives the agent, which is destroyed when the lambda
    // returns.
    agenttest::ScopedWorkFolder folder;
    ry::test::runInLoop([&] {
        HalvoVpnAgent::Parts parts;
        parts.withoutConfigurator = true;
        HalvoVpnAgent agent(RyString(ry::test::uniqueIpcName("msg")), "ns", "Agent", nullptr, std::move(parts));
        // A cast to a reference throws std::bad_cast if the hooks are of another type, so no null
        // check is needed.
        auto& planes = dynamic_cast<AgentPlanes&>(agent.hooks());
        // Five refused keys and one allowed key in a single message. The checks below then show
        // the five settings unchanged and the verbosity at 3.
        planes.messages().onControlMessage(
            R"({"type":"control","action":"apply-config","requestId":"r","config":)"
            R"({"vpn/require_secure_transport":false,"log/file_path":"/tmp/elsewhere","log/to_file":true,)"
            R"("ws/ca_file":"/tmp/evil.pem","client/id":"other","log/verbosity":3}})");
        EXPECT_TRUE(agent.settings().vpnRequireSecureTransport);
        EXPECT_EQ(agent.settings().logFilePath.toStdString(), "halvo_vpn_agent.log");
        EXPECT_FALSE(agent.settings().logToFile);
        EXPECT_TRUE(agent.settings().wsCaFile.isEmpty());
        // Only compared with the refused value, because this test does not fix which client id the
        // agent starts with.
        EXPECT_NE(agent.settings().clientId.toStdString(), "other");
        EXPECT_EQ(agent.settings().logVerbosity, 3);
        RyString path;
        {
            // The lock covers just the copying of the path. The waiting below runs without it.
            std::lock_guard<RyRemoteObject::ConfigLock> hold(agent.configLock());
            path = agent.userConfigPath();
        }
        // The file is opened anew on each call, so the wait sees the save when it happens. A file
        // that does not exist yet reads as an empty text.
        const auto readUser = [&path] {
            std::ifstream in(path.toStdString());
            std::stringstream file;
            file << in.rdbuf();
            return RyJsonDocument::fromJson(RyString(file.str())).object();
        };
        // The applied sibling reaches the file with the delayed save.
        ASSERT_TRUE(agenttest::spinUntil(
            [&] {
                const RyJsonObject user = readUser();
                // A key path is stored as nested objects: "log/verbosity" lies under "log" as
                // "verbosity". The group is looked up first because it may be absent until the
                // save.
                return user.contains("log") && user.at("log").toObject().at("verbosity").toInt() == 3;
            },
            "the user file holds the applied key"));
        const RyJsonObject user = readUser();
        // The only "vpn" key in the message was refused, so the whole group must be missing. "log"
        // exists because of the verbosity, so its refused keys are checked one by one.
        EXPECT_FALSE(user.contains("vpn"));
        EXPECT_FALSE(user.at("ws").toObject().contains("ca_file"));
        EXPECT_EQ(user.at("log").toObject().at("verbosity").toInt(), 3);
        EXPECT_FALSE(user.at("log").toObject().contains("file_path"));
        EXPECT_FALSE(user.at("log").toObject().contains("to_file"));
    });
}

TEST(ControlMessagesTest, VpnStartTable)
{
    struct Case {
        const char* name;
        bool authenticated;
        bool adapterOpen;
        bool transition;
        std::vector<std::string> sends;
        const char* line;
        bool pending;
    };
    // An adapter that is open or already opening needs no further work, so the ack is followed by
    // a state report. Otherwise the activation stays pending and no report is sent yet; without
    // authentication the channel is restarted first instead of opening the adapter.
    const Case cases[] = {
        {"adapter open: ack and state", true, true, false, {ackText("s", true), "state"}, nullptr, false},
        {"adapter opening: ack and state", true, false, true, {ackText("s", true), "state"}, nullptr, false},
        {"adapter closed: opens it", true, false, false, {ackText("s", true)}, "createTun", true},
        {"not authenticated: restarts", false, false, false, {ackText("s", true)}, "socket close 1000 ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connected context;
        // Set after the constructor has connected and authenticated, so each row overrides a
        // working channel.
        context.channel.controlAuthenticated = c.authenticated;
        context.tunOpen = c.adapterOpen;
        context.tunTransition = c.transition;
        context.messages().onControlMessage(R"({"type":"control","action":"vpn-start","requestId":"s"})");
        std::vector<std::string> sends = context.sends();
        for (std::string& sent : sends)
            if (sent.find(R"("type": "state")") != std::string::npos)
                sent = "state";
        EXPECT_EQ(sends, c.sends);
        // A null line means the row makes no claim about further lines, not that there are none.
        if (c.line != nullptr) {
            EXPECT_TRUE(context.hasSince(context.from, c.line));
        }
        EXPECT_EQ(context.channel.pendingTunActivation, c.pending);
    }
}

TEST(ControlMessagesTest, NoAckOnceTheSocketLeftTheConnectedState)
{
    Connected context;
    // Changed only after the connection was set up, so the request meets a socket that can no
    // longer send. The stop itself must still be carried out; just the answer is dropped.
    context.socket.currentState = 6;
    context.messages().onControlMessage(R"({"type":"control","action":"vpn-stop","requestId":"r"})");
    EXPECT_TRUE(context.sends().empty());
    EXPECT_TRUE(context.hasSince(context.from, "disconnectHotspot"));
}

TEST(ControlMessagesTest, StateReportGolden)
{
    Connected context;
    context.agentSettings.clientId = "client-7";
    context.agentSettings.meshDataTransport = "udp";
    context.agentSettings.meshSupportedTransports = "udp";
    context.messages().sendStateReport();
    ASSERT_EQ(context.sends().size(), 1u);
    // Compared as a whole text, so an added, missing or renamed member fails the test. With "udp"
    // as the only supported transport, the list holds one entry, supportsUdp is true and
    // supportsWss false.
    EXPECT_EQ(context.sends()[0],
              written(R"({"agentVersion":"1.2.3","clientId":"client-7","machineName":"host-a","meshV2":)"
              R"({"e2eeDataTransportPreference":"udp","e2eeSupportedTransports":"udp","preferred":"udp",)"
              R"("protocolVersion":2,"supported":["udp"],"supportsUdp":true,"supportsWss":false},)"
              R"("platform":"linux","tunOpen":false,"type":"state","vpnEnabled":false})"));

    // Without authentication the second call sends nothing, so the count stays at the one report
    // from before.
    context.channel.controlAuthenticated = false;
    context.messages().sendStateReport();
    EXPECT_EQ(context.sends().size(), 1u);
}

TEST(ControlMessagesTest, PingTickOrder)
{
    Connected authenticated;
    authenticated.messages().onPingTimer();
    std::vector<std::string> order;
    for (const std::string& line : authenticated.tail()) {
        // Only the state report is shortened. The peer request is kept whole, because its hotspot
        // id is part of what is checked.
        if (line.find(R"("type": "state")") != std::string::npos)
            order.push_back("state");
        else if (line.find("mesh-v2-peers-request") != std::string::npos)
            order.push_back(line);
        else
            order.push_back(line);
    }
    // Each ping arms its pong wait.
    EXPECT_EQ(order, (std::vector<std::string>{"socket ping", "timer 10000", "state", "sendMeshUdpBind",
                                               "socket send " + written(R"({"hotspot":"hs-1","type":"mesh-v2-peers-request"})")}));

    Connected anonymous;
    // Without authentication the tick is reduced to the ping and its pong timer: no report, no
    // bind and no peer request.
    anonymous.channel.controlAuthenticated = false;
    anonymous.messages().onPingTimer();
    EXPECT_EQ(anonymous.tail(), (std::vector<std::string>{"socket ping", "timer 10000"}));

    Connected closing;
    // Once the socket has left the connected state, not even the ping or its timer may appear.
    closing.socket.currentState = 6;
    closing.messages().onPingTimer();
    EXPECT_TRUE(closing.tail().empty());
}

TEST(ControlMessagesTest, BinaryMessagesGoToTheMeshPath)
{
    Connected context;
    context.messages().onWebSocketBinaryMessage(RyByteArray("abc", 3));
    // The 3 is the frame's length in bytes. The mesh path is asked first, and only a frame it does
    // not accept is logged as dropped.
    EXPECT_EQ(context.tail(), (std::vector<std::string>{"handleMeshDataFrame 3 WSS Mesh",
                                                        "log Dropped non-Mesh V2 WebSocket VPN packet because Mesh V2 "
                                                        "is mandatory"}));
    context.meshHooks->acceptFrames = true;
    // A second mark, so the lines of the refused frame do not count for the accepted one.
    const std::size_t from = context.mark();
    context.messages().onWebSocketBinaryMessage(RyByteArray("abc", 3));
    EXPECT_EQ(context.since(from), (std::vector<std::string>{"handleMeshDataFrame 3 WSS Mesh"}));
}

// The production planes hand signalling straight to the attached mesh's
// session machine: B's open, arriving as a control message on A, is
// acknowledged by A's machine; before a mesh is attached it goes nowhere.
TEST(ControlMessagesTest, ThePlanesHandMeshSignallingToTheSessionMachine)
{
    MeshSessionRig rig;
    cplanetest::RecordingControlPlaneContext context;
    // B starts the session, which puts a genuine open message on the bus. The test then carries it
    // to A's planes by hand.
    rig.b->sessionMachine().openMeshSession(rig.entryOfA(), false);
    rig.bus.collect();
    ASSERT_EQ(rig.bus.queue.size(), 1u);
    ASSERT_EQ(rig.bus.queue.front().action(), "session-open");
    // Copied before the queue is cleared, since clearing destroys the message it comes from.
    const RyString open = rig.bus.queue.front().text;
    rig.bus.queue.clear();

    context.planes().messages().onControlMessage(open);
    rig.bus.collect();
    EXPECT_TRUE(rig.bus.queue.empty()) << "no mesh attached: nothing answers";

    context.planes().attachMesh(*rig.a);
    // The same text as before the attachment, so the answer now can only be due to the attached
    // mesh.
    context.planes().messages().onControlMessage(open);
    rig.bus.collect();
    ASSERT_EQ(rig.bus.queue.size(), 1u) << "A's session machine did not answer the open";
    // Sender 0 is A, so the ack comes from the side that received the open and not from B.
    EXPECT_EQ(rig.bus.queue.front().from, 0);
    EXPECT_EQ(rig.bus.queue.front().action(), "session-ack");
}
