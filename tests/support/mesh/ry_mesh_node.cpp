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
//   --path loop|threads     the data path: the one-thread path, or the packet
//                           threads over an offload-mode adapter (default:
//                           RY_MESH_DATA_PATH, else threads); printed as
//                           "PATH <path> adapter offload|plain"
//   --offloads on|off|gso-refused  the packet threads' offloads: the adapter's
//                           offload mode and segmented sends (default on,
//                           "off" when RY_MESH_OFFLOADS is), neither, or the
//                           adapter's with every segmented send refused as
//                           a kernel without it refuses it
//   --print-identity        prints the identity's "e2ee..." JSON and exits
//   --hotspot ID            the VPN the node belongs to; the peers file is
//                           stored as its member list
//   --offline GROUP:PORT    offline mode on, with this multicast group and port
//   --offline-grace-ms N    the wait after the hub went away (default 10000)
//   --assignment FILE       the node's own assignment: an object with "ip",
//                           "subnet", "gateway", "prefix", "mtu" and the signed
//                           "offlineBundle", persisted as an accepted sign-in
//                           would
//   --rekey-packet-limit N  packets a session sends before its rekey (default
//                           the agent's 1048576; the agent never goes lower)
//
// The hub stands for the control channel: its loss arms the offline grace,
// and its return runs what an accepted sign-in runs (the assignment
// persisted, offline mode left keeping keyed offline sessions, the directory
// rebuilt). The node reconnects to the hub while it is away.
//
// Output: "LOG <line>" for every mesh log line; with --hotspot "HUB greeted,
// offline socket open|closed" each time the hub greeted the node and the
// sign-in steps ran; "RELAYPORT <n>" once the
// relay socket is open; "READY" once the hub greeted the node and, for udp,
// the relay answered the bind; "SESSION <peer> <session id>" each time the
// session the node keys a peer's data with is a new one (its first, then
// each rekey's, looked at every 20 ms); at exit (standard input closed, or SIGTERM or
// SIGINT) one line
// "STATS <json>" with meshTxFrames, meshRxFrames, decryptFailures,
// transientDrops, unknownSessionCloses, foreignDatagrams, tunReceived,
// tunDropped, sessionResets, relayQueueDropped, droppedEvents, sentVia
// (adapter packets by the transport
// that carried them), workers (the data plane's crypto workers, 0 on the
// one-thread path), queues (the adapter queues the threads hold) and
// cryptoJobsDropped (jobs its queue let go past their
// bounds), memoHits and memoMisses (bundle signature checks
// answered from the memo, and made), cacheWrites and offlineRateLimited.
#include "client/agent/mesh/MeshContext.h"
#include "client/agent/mesh/MeshCryptoWorkers.h"
#include "client/agent/mesh/MeshDataPlaneThreads.h"
#include "client/agent/mesh/MeshOfflineSettings.h"
#include "client/agent/mesh/MeshPlane.h"
#include "client/agent/mesh/MeshSession.h"
#include "client/agent/mesh/MeshSessionTable.h"
#include "client/agent/mesh/OfflineAssignment.h"
#include "core/io/RyTun.h"
#include "core/io/RyUdpSocket.h"
#include "core/io/http/RyWebSocket.h"
#include "core/platform/sock/DatagramBatch.h"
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
#include <cstdlib>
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
    std::string hotspot;
    std::string offlineGroup;
    int offlinePort = 0;
    int offlineGraceMs = 10000;
    std::string assignmentFile;
    std::string path;  // "loop" or "threads"; empty: RY_MESH_DATA_PATH
    std::string offloads;  // "on", "off" or "gso-refused"; empty: RY_MESH_OFFLOADS
    std::uint64_t rekeyPacketLimit = 1048576;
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
        } else if (key == "--hotspot") {
            o.hotspot = value;
        } else if (key == "--offline") {
            if (!splitHostPort(value, o.offlineGroup, o.offlinePort))
                return false;
        } else if (key == "--offline-grace-ms") {
            o.offlineGraceMs = std::atoi(value.c_str());
        } else if (key == "--assignment") {
            o.assignmentFile = value;
        } else if (key == "--rekey-packet-limit") {
            o.rekeyPacketLimit = std::strtoull(value.c_str(), nullptr, 10);
            if (o.rekeyPacketLimit == 0)
                return false;
        } else if (key == "--path") {
            if (value != "loop" && value != "threads")
                return false;
            o.path = value;
        } else if (key == "--offloads") {
            if (value != "on" && value != "off" && value != "gso-refused")
                return false;
            o.offloads = value;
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
    MeshPlane* plane = nullptr;
    RyCoreApplication* app = nullptr;
    OfflineAssignment network;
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
    RyTun* dataPlaneTun() override { return &tun_; }
    void postToAgentThread(std::function<void()> step) override
    {
        if (app != nullptr)
            app->postEvent(std::move(step));
    }
    bool writeTunPacket(const RyByteArray& packet) override { return tun_.writePacket(packet); }
    int tunMtu() const override { return tun_.isOpen() ? tun_.mtu() : 0; }
    RyString assignedIp() const override { return network.ip.isEmpty() ? RyString(options_.address) : network.ip; }
    RyString dataTransportSetting() const override { return RyString(options_.transport); }
    RyString supportedTransportsSetting() const override { return "wss,udp"; }
    std::uint64_t effectiveRekeyPacketLimit() const override { return options_.rekeyPacketLimit; }
    void countTxFrame() override { ++txFrames; }
    void countRxFrame() override { ++rxFrames; }
    RyString controlServerHostName() const override { return RyString(options_.relayHost); }

    // Offline mode, answered by the plane as the agent's context does.
    RyString configuredHotspotId() const override { return RyString(options_.hotspot); }
    MeshOfflineSettings offlineSettings() const override
    {
        MeshOfflineSettings settings;
        settings.enabled = !options_.offlineGroup.empty();
        settings.group = RyString(options_.offlineGroup);
        settings.port = options_.offlinePort;
        settings.graceMs = options_.offlineGraceMs;
        return settings;
    }
    OfflineAssignment assignedNetwork() const override { return network; }
    void setAssignedNetwork(const OfflineAssignment& assigned) override { network = assigned; }
    bool tunIsOpen() const override { return tun_.isOpen(); }
    int effectiveTunMtu() const override { return options_.mtu; }
    bool offlineModeRunning() const override { return plane->offlineDriver().offlineActive(); }
    bool offlineModeEligible() const override { return plane->offlineDriver().offlineModeEligible(); }
    bool isOfflineMeshActive() const override { return plane->peerMaps().isOfflineMeshActive(); }
    bool offlineSocketOpen() const override { return plane->offlineSocket().isOpen(); }
    bool sendOfflineDatagram(const RyByteArray& datagram, const RyString& host, std::uint16_t port) override
    {
        return ::sendOfflineDatagram(plane->offlineSocket(), datagram, host, port);
    }
    RyString offlineSocketError() const override { return plane->offlineSocket().errorString(); }
    int offlineSocketSystemError() const override { return plane->offlineSocket().lastSystemError(); }
    bool offlineDirectEndpoint(const RyString& peer, RyString& host, std::uint16_t& port) const override
    {
        return plane->offlineHandler().offlineDirectEndpoint(peer, host, port);
    }
    bool sendMeshSignalOffline(const MeshV2SignalMessage& message, bool flood) override
    {
        return plane->offlineHandler().sendOfflineNegotiate(message, flood);
    }
    void sendOfflineGossipTo(const RyString& host, std::uint16_t port) override
    {
        (void)plane->offlineHandler().sendOfflineGossip(host, port, true);
    }
    bool relayMeshFrameOffline(const RyString& peer, const RyByteArray& frame) override
    {
        return plane->offlineHandler().sendOfflineRelayData(peer, frame);
    }

private:
    const Options& options_;
    RyTun& tun_;
    RyWebSocket& hub_;
};

RyJsonDocument readJsonFile(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        return {};
    std::stringstream text;
    text << in.rdbuf();
    return RyJsonDocument::fromJson(RyString(text.str()));
}

bool readPeers(const std::string& path, RyJsonArray& out)
{
    const RyJsonDocument document = readJsonFile(path);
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
                     "[--peers FILE] [--relay HOST:PORT --bind-token T] [--hub HOST:PORT] [--transport udp|wss] "
                     "[--hotspot ID] [--offline GROUP:PORT] [--offline-grace-ms N] [--assignment FILE] "
                     "[--path loop|threads] [--offloads on|off|gso-refused] [--rekey-packet-limit N])\n");
        return 2;
    }
    RyCoreApplication app;
    ry::plat::addConsoleControlHandler(&RyCoreApplication::consoleCtrlHandler);
    RyTun tun;
    RyWebSocket hub;
    NodeMeshContext context(options, tun, hub);
    MeshPlane plane(context);
    context.plane = &plane;
    context.app = &app;
    const MeshDataPlaneMode path = options.path.empty()
                                       ? meshDataPlaneModeFromEnvironment(MeshDataPlaneMode::Threads)
                                       : parseMeshDataPlaneMode(options.path.c_str(), MeshDataPlaneMode::Threads);
    plane.dataPlane().setMode(path);
    plane.dataPlane().setOffloads(options.offloads.empty() ? meshOffloadsFromEnvironment() : options.offloads != "off");
    if (options.offloads == "gso-refused")
        ry::plat::sock::TEST_refuseSegmentedSends(true);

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
    const RyString hotspot = RyString(options.hotspot).trimmed();
    RyJsonObject ownBundle;
    if (!options.assignmentFile.empty()) {
        const RyJsonDocument assignment = readJsonFile(options.assignmentFile);
        if (!assignment.isObject()) {
            std::fprintf(stderr, "ry_mesh_node: cannot read the assignment file %s\n", options.assignmentFile.c_str());
            return 1;
        }
        context.network = OfflineAssignment::fromJson(assignment.object());
        ownBundle = context.network.offlineBundle;
        context.network.offlineBundle = RyJsonObject();
    }
    // What an accepted sign-in stores: the member list and the assignment.
    if (!hotspot.isEmpty()) {
        plane.peerMaps().endpointsCache()[hotspot] = peers;
        plane.peerMaps().storeHotspotPeers(hotspot, peers);
        plane.offlineDriver().persistOfflineAssignment(hotspot, ownBundle);
    }
    plane.peerMaps().refreshPeerDirectory();

    tun.setMtu(options.mtu);
    tun.setMaxPacketQueue(4096);
    tun.setOffloadMode(path == MeshDataPlaneMode::Threads && plane.dataPlane().offloads());
    if (!tun.open(RyString(options.tun), RyString(options.address), options.prefix)) {
        std::fprintf(stderr, "ry_mesh_node: cannot open the adapter %s\n", options.tun.c_str());
        return 1;
    }
    logMeshDataPlaneChoice(path, tun.offloadActive());
    emit(std::string("PATH ") + meshDataPlaneModeName(path) + " adapter " + (tun.offloadActive() ? "offload" : "plain"));
    plane.dataPlane().useThreads(true);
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
        // The packet threads' snapshot holds the channel's state.
        plane.dataPlane().requestPublish();
        if (context.hubGreeted && !hotspot.isEmpty()) {
            // The order of an accepted sign-in.
            plane.offlineDriver().cancelOfflineFallback();
            plane.offlineDriver().persistOfflineAssignment(hotspot, ownBundle);
            plane.offlineDriver().leaveOfflineMode(true);
            plane.peerMaps().refreshPeerDirectory();
            emit(std::string("HUB greeted, offline socket ") +
                 (plane.offlineSocket().isOpen() ? "open" : "closed"));
        }
    });
    bool hubWasUp = false;
    auto hubLost = [&] {
        const bool was = context.hubGreeted || hubWasUp;
        context.hubGreeted = false;
        hubWasUp = false;
        plane.dataPlane().requestPublish();
        if (was) {
            emit("LOG hub disconnected");
            plane.offlineDriver().armOfflineFallback();
        }
    };
    RyObject::connectLambda(&hub, &RyWebSocket::disconnected, [&] { hubLost(); });
    RyObject::connectLambda(&hub, &RyWebSocket::errorOccurred, [&](int) { hubLost(); });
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
    // While the hub is away the node keeps knocking, so its return is seen.
    RyTimer reconnect;
    reconnect.setInterval(200);
    RyObject::connectLambda(&reconnect, &RyTimer::timeout, [&] {
        if (context.hubGreeted)
            hubWasUp = true;
        if (!options.hub.empty() && !context.hubGreeted && hub.state() == RyAbstractSocket::UnconnectedState)
            hub.open(RyString("ws://" + options.hub + "/"));
    });
    reconnect.start();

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
    std::map<std::string, std::string> sessionShown;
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
        for (const RyJsonValue& peer : peers) {
            const RyJsonObject entry = peer.toObject();
            if (!entry.contains("id"))
                continue;
            const RyString id = entry.at("id").toString();
            const MeshSession* session = plane.sessionTable().find(id);
            if (session == nullptr || !session->established)
                continue;
            std::string& shown = sessionShown[id.toStdString()];
            if (shown != session->sessionId.toStdString()) {
                shown = session->sessionId.toStdString();
                emit("SESSION " + id.toStdString() + " " + shown);
            }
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
    reconnect.stop();
    // The queues the threads held to the end, then the threads end before
    // the devices they borrow.
    const MeshDataPlaneThreads* threads = plane.dataPlane().threads();
    const std::size_t queuesHeld = threads != nullptr ? threads->queuesLent() : 0;
    plane.dataPlane().stopThreads();
    plane.offlineDriver().stopOfflineDiscovery();
    RyJsonObject stats;
    stats.insert("clientId", RyJsonValue(context.localClientId()));
    stats.insert("meshTxFrames",
                 RyJsonValue(static_cast<long long>(context.txFrames + plane.dataPlane().txFrames())));
    stats.insert("meshRxFrames",
                 RyJsonValue(static_cast<long long>(context.rxFrames + plane.dataPlane().rxFrames())));
    stats.insert("decryptFailures", RyJsonValue(static_cast<long long>(plane.dataPath().decryptFailures())));
    stats.insert("transientDrops", RyJsonValue(static_cast<long long>(plane.dataPath().transientDrops() +
                                                                      plane.dataPlane().transientDrops())));
    stats.insert("unknownSessionCloses",
                 RyJsonValue(static_cast<long long>(plane.dataPath().unknownSessionCloses())));
    stats.insert("foreignDatagrams", RyJsonValue(static_cast<long long>(plane.udpRelay().foreignDatagrams())));
    stats.insert("tunReceived", RyJsonValue(static_cast<long long>(tun.packetsReceived())));
    stats.insert("tunDropped", RyJsonValue(static_cast<long long>(tun.packetsDropped())));
    stats.insert("sessionResets", RyJsonValue(static_cast<long long>(context.sessionResets)));
    // Datagrams the relay socket's queue let go (drop-oldest) and events
    // the packet threads could only count.
    const RyUdpSocket* relaySocket = plane.udpRelay().socket().leasableSocket();
    stats.insert("relayQueueDropped",
                 RyJsonValue(static_cast<long long>(relaySocket != nullptr ? relaySocket->datagramsDropped() : 0)));
    stats.insert("droppedEvents", RyJsonValue(static_cast<long long>(plane.dataPlane().droppedEvents())));
    const MeshCryptoWorkers* workers = plane.dataPlane().cryptoWorkers();
    stats.insert("workers", RyJsonValue(static_cast<long long>(workers != nullptr ? workers->workers() : 0)));
    stats.insert("queues", RyJsonValue(static_cast<long long>(queuesHeld)));
    stats.insert("cryptoJobsDropped",
                 RyJsonValue(static_cast<long long>(workers != nullptr
                                                        ? workers->outboundDropped() + workers->inboundDropped()
                                                        : 0)));
    RyJsonObject via;
    for (const auto& [name, count] : context.sentVia)
        via.insert(RyString(name), RyJsonValue(static_cast<long long>(count)));
    stats.insert("sentVia", RyJsonValue(via));
    stats.insert("memoHits", RyJsonValue(static_cast<long long>(plane.signatureMemo().hits())));
    stats.insert("memoMisses", RyJsonValue(static_cast<long long>(plane.signatureMemo().misses())));
    stats.insert("cacheWrites", RyJsonValue(static_cast<long long>(plane.peerMaps().offlineCacheWrites())));
    stats.insert("offlineRateLimited",
                 RyJsonValue(static_cast<long long>(plane.offlineDriver().rateLimitedDatagrams())));
    emit("STATS " + RyJsonDocument(stats).toJson(0).toStdString());
    plane.udpRelay().resetMeshUdpRelay();
    hub.abort();
    tun.close();
    return 0;
}
