// The real HalvoCoordService against two scripted python agents on
// loopback: devices made through the admin command and the HTTPS calls,
// then the control channel over wss, the relay over UDP, a control
// request from the admin command and the stop on SIGTERM.
#include "CoordProgramRig.h"
#include "HubTestSupport.h"

#include "mesh/wire/MeshOfflineBundle.h"
#include "mesh/wire/MeshV2BindFrame.h"
#include "mesh/wire/MeshV2DataFrame.h"
#include "support/net/PeerProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

using namespace coordtest;
using coordtest::program::ProgramRig;
using coordtest::program::ScriptedAgent;
using coordtest::program::bodyOf;
using coordtest::program::call;

namespace {

// Gives two lower-case hex digits per byte, high half first, so the bytes 0x73 0x2d become "732d"
// and empty input gives an empty string. The result is matched as text against the lines the
// agents print, so digit case and the lack of separators matter.
std::string hexOf(const RyByteArray& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The cast keeps the table index in range. Where char is signed, byte 0xf0 would be -16
        // and the shift would index before the table; as unsigned it is 240, giving 15 and 0,
        // hence "f0".
        const auto c = static_cast<unsigned char>(bytes.data()[i]);
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

}  // namespace

// The stages run in a fixed order because each feeds the next: the workspace and hotspot ids go
// into the URLs, registration yields the device tokens, the reply to a token carries the bind
// token, and the bind precedes the UDP frame. ASSERT guards values that later steps need, while
// EXPECT lets the run carry on.
TEST(CoordHubProgramTest, TwoAgentsMeetThroughTheRunningService)
{
    ProgramRig rig;
    rig.admin({"user", "add", "ada@example.test", "--password_stdin"}, "pw-ada\n");
    const std::string workspace = ProgramRig::secondWord(rig.admin({"workspace", "add", "Demo", "--owner=ada@example.test"}));
    const std::string hotspot = ProgramRig::secondWord(rig.admin({"hotspot", "add", workspace, "Office"}));
    ASSERT_FALSE(hotspot.empty());

    // Both ports are requested as 0, so the system picks free ones and the real numbers have to be
    // read back from the service's log.
    const pid_t service = rig.start({rig.data(), "--port=0", "--relay_port=0"}, "", "serve");
    const std::string errPath = rig.temp.path() + "/serve.err";
    ASSERT_TRUE(rig.waitForReady(service, "serve"));
    std::smatch match;
    // Read only after the service is ready, so that both port lines can be found. It is kept in a
    // named string because the match results point into it, and each port is converted before the
    // next search overwrites them.
    const std::string log = fileBytes(errPath);
    ASSERT_TRUE(std::regex_search(log, match, std::regex("listening on https://127\\.0\\.0\\.1:([0-9]+)"))) << log;
    const int port = std::stoi(match[1].str());
    ASSERT_TRUE(std::regex_search(log, match, std::regex("UDP relay on 127\\.0\\.0\\.1:([0-9]+)"))) << log;
    const int relayPort = std::stoi(match[1].str());

    // Sign-in, then each device registered with its identity, switched on
    // and registered again for its device token.
    const std::vector<RyJsonObject> login = rig.api(port,
        {call("POST", "/api/auth/login", "", R"({"email":"ada@example.test","password":"pw-ada"})")});
    const std::string session = bodyOf(login[0]).at("token").toString().toStdString();
    ASSERT_FALSE(session.empty());
    std::map<std::string, std::string> tokens;
    for (const std::string id : {"agent-a", "agent-b"}) {
        const DeviceIdentity identity = hubtest::freshIdentity();
        RyJsonObject registration{{"machineName", RyJsonValue(RyString("machine-" + id))},
            {"agentVersion", RyJsonValue(RyString("2.0"))}, {"platform", RyJsonValue(RyString("linux"))},
            {"hotspotId", RyJsonValue(RyString(hotspot))}, {"desiredVpnEnabled", RyJsonValue(true)},
            {"e2eeCapable", RyJsonValue(true)},
            {"e2eeIdentityPubKey", RyJsonValue(RyString(identity.identityPublicKey))},
            {"e2eeStaticEncPubKey", RyJsonValue(RyString(identity.staticEncryptionPublicKey))},
            {"e2eeFingerprint", RyJsonValue(RyString(identity.fingerprint))},
            {"e2eeKeyVersion", RyJsonValue(static_cast<std::int64_t>(1))}};
        const std::string body = RyJsonDocument(RyJsonValue(registration)).toJson().toStdString();
        const std::string path = "/api/workspaces/" + workspace + "/devices/" + id;
        const std::vector<RyJsonObject> replies = rig.api(port, {call("POST", path, session, body),
            call("POST", path + "/actions", session, "{\"action\":\"vpn-start\",\"hotspotId\":\"" + hotspot + "\"}"),
            call("POST", path, session, body)});
        // Not every reply has to carry the token, so all three are scanned and the last one found
        // wins.
        for (const RyJsonObject& reply : replies) {
            const RyJsonObject record = bodyOf(reply);
            if (record.contains("assignedHotspotDeviceToken"))
                tokens[id] = record.at("assignedHotspotDeviceToken").toString().toStdString();
        }
        // If no reply held a token, the lookup inserts an empty string, so the size check fails
        // with 0 and prints the last reply.
        ASSERT_EQ(tokens[id].size(), 43u) << RyJsonDocument(RyJsonValue(replies.back())).toJson().toStdString();
    }

    ScriptedAgent a;
    ScriptedAgent b;
    std::map<std::string, RyJsonObject> replies;
    // The agents join one after the other: agent-a has its reply and has asked for its peers
    // before agent-b connects.
    for (auto [agent, id] : {std::pair{&a, std::string("agent-a")}, std::pair{&b, std::string("agent-b")}}) {
        agent->command("connect wss://127.0.0.1:" + std::to_string(port) + "/ws/" + hotspot + " " + rig.ca());
        ASSERT_FALSE(agent->until("OPEN").empty());
        agent->command("send {\"deviceToken\":\"" + tokens[id] + "\",\"clientId\":\"" + id + "\",\"hotspot\":\""
            + hotspot + "\",\"machineName\":\"m\",\"agentVersion\":\"2.0\",\"platform\":\"linux\",\"vpnEnabled\":true,"
            "\"tunOpen\":true,\"meshV2\":{\"protocolVersion\":2}}");
        replies[id] = agent->untilText("\"ok\"");
        ASSERT_TRUE(replies[id].contains("ip"));
        // The signed bundle checks with the signer's key.
        const RyJsonObject mesh = replies[id].at("meshV2").toObject();
        ASSERT_TRUE(mesh.at("offlineBundle").isObject()) << id;
        const MeshOfflineBundle bundle = MeshOfflineBundle::fromJson(mesh.at("offlineBundle").toObject());
        EXPECT_TRUE(bundle.isValid());
        EXPECT_TRUE(bundle.verifySignature(bundle.signerPublicKey));
        // The address inside the signed bundle must be the one handed out in the same reply.
        EXPECT_EQ(bundle.reservedIp.toStdString(), replies[id].at("ip").toString().toStdString());
        // Compares with the port read from the log, so a reply that repeated the configured 0
        // would fail.
        EXPECT_EQ(mesh.at("udpPort").toInt(), relayPort);
        agent->command("send {\"type\":\"mesh-v2-peers-request\",\"hotspot\":\"" + hotspot + "\"}");
    }
    // Each sees the other in its member list.
    EXPECT_FALSE(a.until("TEXT ", "mesh-v2-peers", "\"agent-b\"").empty());
    EXPECT_FALSE(b.until("TEXT ", "mesh-v2-peers", "\"agent-a\"").empty());

    // Relay binds are answered with the address's cookie, then, repeating
    // it, echoed byte for byte.
    for (auto [agent, id] : {std::pair{&a, std::string("agent-a")}, std::pair{&b, std::string("agent-b")}}) {
        // This bind token comes from the hub's reply and is separate from the device token used to
        // join.
        const std::string token = replies[id].at("meshV2").toObject().at("udpBindToken").toString().toStdString();
        agent->command("bind 127.0.0.1 " + std::to_string(relayPort) + " " + id + " " + token);
        MeshV2BindFrame frame;
        frame.clientId = RyString(id);
        frame.bindToken = RyString(token);
        // The expected bytes are encoded here from the same id and token, so one differing byte in
        // the echo changes the hex and the wait finds no match.
        EXPECT_FALSE(agent->until("BOUND " + hexOf(encodeMeshV2BindFrame(frame))).empty()) << id;
    }

    // A signalling message and a data frame through the hub, a data frame
    // through the relay.
    const std::string signalText = R"({"type":"mesh-v2","sourceClientId":"agent-a","targetClientId":"agent-b","kind":"offer"})";
    a.command("send " + signalText);
    b.command("expect \"offer\"");
    // The whole line is compared, so the hub must pass the message on unchanged, including key
    // order and spacing.
    EXPECT_EQ(b.until("EXPECTED "), "EXPECTED " + signalText);
    MeshV2DataFrame data;
    data.sourceClientId = RyString("agent-a");
    data.targetClientId = RyString("agent-b");
    data.sessionId = RyString("s-1");
    data.counter = 1;
    // The length 21 covers the text without its terminating zero. It is plain text rather than
    // real ciphertext, so delivery cannot depend on anyone decrypting it.
    data.ciphertext = RyByteArray("sealed-bytes-with-tag", 21);
    const std::string frameHex = hexOf(encodeMeshV2DataFrame(data));
    a.command("binary " + frameHex);
    EXPECT_FALSE(b.until("BINARY " + frameHex).empty());
    // The same frame takes the second route; the BINARY or UDP prefix on agent-b's line tells
    // which way it arrived.
    a.command("udp " + frameHex);
    EXPECT_FALSE(b.until("UDP " + frameHex).empty());

    // The administrator's request reaches agent-b, which acknowledges it.
    const pid_t control = rig.start({"admin", rig.data(), "control", "send", "agent-b", "vpn-start"}, "", "control");
    const RyJsonObject request = b.untilText("\"control\"");
    EXPECT_EQ(request.at("action").toString(), "vpn-start");
    // The acknowledgement repeats the id from the request just received, which ties it to that
    // request.
    b.command("send {\"type\":\"control-ack\",\"requestId\":\"" + request.at("requestId").toString().toStdString()
        + "\",\"ok\":true}");
    // The command was started in the background and is waited for only now, since the
    // acknowledgement has to be sent from this same thread first.
    EXPECT_EQ(rig.waitFor(control, "the end of the control command"), 0) << fileBytes(rig.temp.path() + "/control.err");
    EXPECT_EQ(rig.output("control"), "ok\n");

    ::kill(service, SIGTERM);
    // 1001 is the WebSocket close code for an endpoint going away, so both agents must see an
    // orderly close and not just a dropped connection.
    EXPECT_FALSE(a.until("CLOSED 1001").empty());
    EXPECT_FALSE(b.until("CLOSED 1001").empty());
    EXPECT_EQ(rig.waitFor(service), 0);
    // No token reaches the log.
    const std::string finalLog = fileBytes(errPath);
    // The log was read again after the service had ended, so shutdown output is covered too. A
    // failure prints the device id, not the token.
    for (const auto& [id, token] : tokens)
        EXPECT_EQ(finalLog.find(token), std::string::npos) << id;
}
