// ry_mesh_node: one mesh node for the end-to-end tests and the benchmark (test
// support, never installed). It hosts one MeshPlane over a context of its
// own: a real adapter drained into sendTunPacketToPeer (no range rules), the
// UDP relay socket, and a WebSocket to a hub (tests/peers/mesh_hub.py) that
// carries the signalling as text and "WSS Mesh" frames as binary messages.
// The identity lives in the settings and secret stores under the caller's
// HOME / XDG_CONFIG_HOME / XDG_DATA_HOME.
//
// Options:
//   --client-id ID          this node's client id (required)
//   --tun NAME              the adapter's name (required unless --print-identity)
//   --address A.B.C.D/N     the adapter's address and prefix
//   --mtu N                 the adapter's MTU (default 1320)
//   --peers FILE            a JSON array of member entries (the directory;
//                           members need "e2eeVerifiedAt", as for the agent)
//   --relay HOST:PORT       the UDP relay (numeric host)
//   --bind-token T          the relay's bind token
//   --hub HOST:PORT         the WebSocket hub
//   --transport udp|wss     the data transport (default udp)
//   --print-identity        prints the identity's "e2ee..." JSON and exits
//
// Output: "LOG <line>" for every mesh log line; "RELAYPORT <n>" once the
// relay socket is open; "READY" once the hub greeted the node and, for udp,
// the relay answered the bind; at exit (standard input closed, or SIGTERM or
// SIGINT) one line
// "STATS <json>" with meshTxFrames, meshRxFrames, decryptFailures,
// transientDrops, unknownSessionCloses, foreignDatagrams, tunReceived,
// tunDropped, sessionResets and sentVia (adapter packets by the transport
// that carried them).
#include "client/agent/mesh/MeshContext.h"
#include "client/agent/mesh/MeshPlane.h"
#include "core/io/RyTun.h"
#include "core/io/http/RyWebSocket.h"
#include "core/platform/thread/ConsoleControl.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyTimer.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "mesh/wire/SiteRoute.h"
#include "core/types/RyList.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace {

struct Options {
    std::string clientId;
    std::string tun;
    std::string address;
    int prefix = 24;
    int mtu = 1320;
    std::string peersFile;
    std::string relayHost;
    int relayPort = 0;
    std::string bindToken;
    std::string hub;
    std::string transport = "udp";
    bool printIdentity = false;
};

void emit(const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool splitHostPort(const std::string& text, std::string& host, int& port)
{
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    host = text.substr(0, colon);
    try {
        port = std::stoi(text.substr(colon + 1));
    } catch (...) {
        return false;
    }
    return port > 0 && port <= 65535;
}

bool parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (key == "--print-identity") {
            o.printIdentity = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const std::string value = argv[++i];
        if (key == "--client-id") {
            o.clientId = value;
        } else if (key == "--tun") {
            o.tun = value;
        } else if (key == "--address") {
            const std::size_t slash = value.find('/');
            o.address = value.substr(0, slash);
            if (slash != std::string::npos)
                o.prefix = std::atoi(value.c_str() + slash + 1);
        } else if (key == "--mtu") {
            o.mtu = std::atoi(value.c_str());
        } else if (key == "--peers") {
            o.peersFile = value;
        } else if (key == "--relay") {
            if (!splitHostPort(value, o.relayHost, o.relayPort))
                return false;
        } else if (key == "--bind-token") {
            o.bindToken = value;
        } else if (key == "--hub") {
            o.hub = value;
        } else if (key == "--transport") {
            if (value != "udp" && value != "wss")
                return false;
            o.transport = value;
        } else {
            return false;
        }
    }
    return !o.clientId.empty() && (o.printIdentity || !o.tun.empty());
}

// The node's MeshContext: the hub stands for the control channel.
class NodeMeshContext : public MeshContext {
public:
    NodeMeshContext(const Options& options, RyTun& tun, RyWebSocket& hub) : options_(options), tun_(tun), hub_(hub) {}

    bool hubGreeted = false;
    std::uint64_t txFrames = 0;
    std::uint64_t rxFrames = 0;
    std::uint64_t sessionResets = 0;
    // Packets from the adapter by the transport that carried them.
    std::map<std::string, std::uint64_t> sentVia;

    void meshLog(const RyString& text) override
    {
        if (text.contains("session reset"))
            ++sessionResets;
        emit("LOG " + text.toStdString());
    }
    RyString localClientId() const override { return RyString(options_.clientId).trimmed(); }
    // As the agent by default: the peers file marks its members verified.
    bool requireVerifiedPeers() const override { return true; }
    std::int64_t steadySeconds() const override
    {
        const auto since = std::chrono::steady_clock::now().time_since_epoch();
        return std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(since).count());
    }
    std::int64_t wallSeconds() const override
    {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        return std::chrono::duration_cast<std::chrono::seconds>(since).count();
    }
    bool controlAuthenticated() const override { return hubGreeted; }
    bool controlConnected() const override { return hubGreeted; }
    bool sendControlText(const RyString& compactJson) override
    {
        return hubGreeted && hub_.sendTextMessage(compactJson) >= 0;
    }
    bool sendControlBinary(const RyByteArray& frame) override
    {
        return hubGreeted && hub_.sendBinaryMessage(frame) >= 0;
    }
    bool tunWritable() const override { return tun_.isOpen(); }
    bool writeTunPacket(const RyByteArray& packet) override { return tun_.writePacket(packet); }
    int tunMtu() const override { return tun_.isOpen() ? tun_.mtu() : 0; }
    RyString assignedIp() const override { return RyString(options_.address); }
    RyString dataTransportSetting() const override { return RyString(options_.transport); }
    RyString supportedTransportsSetting() const override { return "wss,udp"; }
    void countTxFrame() override { ++txFrames; }
    void countRxFrame() override { ++rxFrames; }
    RyString controlServerHostName() const override { return RyString(options_.relayHost); }

private:
    const Options& options_;
    RyTun& tun_;
    RyWebSocket& hub_;
};

bool readPeers(const std::string& path, RyJsonArray& out)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::stringstream text;
    text << in.rdbuf();
    const RyJsonDocument document = RyJsonDocument::fromJson(RyString(text.str()));
    if (!document.isArray())
        return false;
    out = document.array();
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: ry_mesh_node --client-id ID (--print-identity | --tun NAME --address A/N [--mtu N] "
                     "[--peers FILE] [--relay HOST:PORT --bind-token T] [--hub HOST:PORT] [--transport udp|wss])\n");
        return 2;
    }
    RyCoreApplication app;
    ry::plat::addConsoleControlHandler(&RyCoreApplication::consoleCtrlHandler);
    RyTun tun;
    RyWebSocket hub;
    NodeMeshContext context(options, tun, hub);
    MeshPlane plane(context);

    if (!plane.ensureMeshIdentity()) {
        std::fprintf(stderr, "ry_mesh_node: no identity: %s\n", plane.lastMeshError().toStdString().c_str());
        return 1;
    }
    if (options.printIdentity) {
        RyJsonObject e2ee;
        plane.meshIdentity().e2eeJson(e2ee);
        emit(RyJsonDocument(e2ee).toJson(0).toStdString());
        return 0;
    }

    RyJsonArray peers;
    if (!options.peersFile.empty() && !readPeers(options.peersFile, peers)) {
        std::fprintf(stderr, "ry_mesh_node: cannot read the peers file %s\n", options.peersFile.c_str());
        return 1;
    }
    plane.peerMaps().endpointsList() = peers;
    plane.peerMaps().refreshPeerDirectory();

    tun.setMtu(options.mtu);
    tun.setMaxPacketQueue(4096);
    if (!tun.open(RyString(options.tun), RyString(options.address), options.prefix)) {
        std::fprintf(stderr, "ry_mesh_node: cannot open the adapter %s\n", options.tun.c_str());
        return 1;
    }
    RyObject::connectLambda(&tun, &RyTun::packetReceived, [&] {
        RyString label;
        while (tun.hasPendingPackets()) {
            const RyByteArray packet = tun.readPacket();
            if (!packet.isEmpty() && plane.dataPath().sendTunPacketToPeer(packet, label) && !label.isEmpty())
                ++context.sentVia[label.toStdString()];
        }
    });

    RyObject::connectLambda(&hub, &RyWebSocket::connected, [&] {
        RyJsonObject hello;
        hello.insert("type", RyJsonValue("hello"));
        hello.insert("clientId", RyJsonValue(context.localClientId()));
        context.hubGreeted = hub.sendTextMessage(RyJsonDocument(hello).toJson(0)) >= 0;
    });
    RyObject::connectLambda(&hub, &RyWebSocket::disconnected, [&] {
        context.hubGreeted = false;
        emit("LOG hub disconnected");
    });
    RyObject::connectLambda(&hub, &RyWebSocket::textMessageReceived, [&](const RyString& text) {
        const RyJsonDocument document = RyJsonDocument::fromJson(text);
        if (document.isObject())
            plane.sessionMachine().handleMeshSignal(document.object());
    });
    RyObject::connectLambda(&hub, &RyWebSocket::binaryMessageReceived, [&](const RyByteArray& bytes) {
        if (!plane.dataPath().handleMeshDataFrame(bytes, "WSS Mesh"))
            emit("LOG hub sent a binary message that is not a data frame");
    });
    if (!options.hub.empty())
        hub.open(RyString("ws://" + options.hub + "/"));

    if (options.relayPort > 0) {
        // The accepted authentication reply the relay settings come from.
        RyJsonObject transport;
        transport.insert("supportsUdp", RyJsonValue(true));
        RyJsonObject meshV2;
        meshV2.insert("udpHost", RyJsonValue(RyString(options.relayHost)));
        meshV2.insert("udpPort", RyJsonValue(options.relayPort));
        meshV2.insert("udpBindToken", RyJsonValue(RyString(options.bindToken)));
        meshV2.insert("transport", RyJsonValue(transport));
        RyJsonObject reply;
        reply.insert("meshV2", RyJsonValue(meshV2));
        plane.udpRelay().configureMeshUdpRelay(reply);
    }

    // The ping tick refreshes the bind; the watch reports the two marks.
    RyTimer ping;
    ping.setInterval(1000);
    RyObject::connectLambda(&ping, &RyTimer::timeout, [&] { plane.udpRelay().onPingTick(context.hubGreeted); });
    ping.start();
    bool relayPortShown = false;
    bool readyShown = false;
    RyTimer watch;
    watch.setInterval(20);
    RyObject::connectLambda(&watch, &RyTimer::timeout, [&] {
        if (!relayPortShown && plane.udpRelay().socket().localPort() != 0) {
            relayPortShown = true;
            emit("RELAYPORT " + std::to_string(plane.udpRelay().socket().localPort()));
        }
        const bool relayReady = options.transport != "udp" || plane.udpRelay().meshRelayReady();
        if (!readyShown && context.hubGreeted && relayReady) {
            readyShown = true;
            emit("READY");
        }
    });
    watch.start();

    std::thread([&app] {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        app.quit();
    }).detach();
    app.exec();

    ping.stop();
    watch.stop();
    RyJsonObject stats;
    stats.insert("clientId", RyJsonValue(context.localClientId()));
    stats.insert("meshTxFrames", RyJsonValue(static_cast<long long>(context.txFrames)));
    stats.insert("meshRxFrames", RyJsonValue(static_cast<long long>(context.rxFrames)));
    stats.insert("decryptFailures", RyJsonValue(static_cast<long long>(plane.dataPath().decryptFailures())));
    stats.insert("transientDrops", RyJsonValue(static_cast<long long>(plane.dataPath().transientDrops())));
    stats.insert("unknownSessionCloses",
                 RyJsonValue(static_cast<long long>(plane.dataPath().unknownSessionCloses())));
    stats.insert("foreignDatagrams", RyJsonValue(static_cast<long long>(plane.udpRelay().foreignDatagrams())));
    stats.insert("tunReceived", RyJsonValue(static_cast<long long>(tun.packetsReceived())));
    stats.insert("tunDropped", RyJsonValue(static_cast<long long>(tun.packetsDropped())));
    stats.insert("sessionResets", RyJsonValue(static_cast<long long>(context.sessionResets)));
    RyJsonObject via;
    for (const auto& [name, count] : context.sentVia)
        via.insert(RyString(name), RyJsonValue(static_cast<long long>(count)));
    stats.insert("sentVia", RyJsonValue(via));
    emit("STATS " + RyJsonDocument(stats).toJson(0).toStdString());
    plane.udpRelay().resetMeshUdpRelay();
    hub.abort();
    tun.close();
    return 0;
}
