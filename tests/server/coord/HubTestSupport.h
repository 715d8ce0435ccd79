// The hub's test rig: a store holding two VPNs and devices whose tokens
// cover every way a token can fail, agents on real loopback WebSockets, and
// an HTTP server carrying the hub.
#pragma once

#include "CoordTestSupport.h"

#include "core/io/RyTcpServer.h"
#include "core/io/http/RyHttpServer.h"
#include "core/io/http/RyWebSocket.h"
#include "core/runtime/RyThreadPool.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "mesh/wire/MeshHashes.h"
#include "mesh/wire/MeshV2Crypto.h"
#include "mesh/wire/MeshV2KeyPair.h"
#include "server/coord/CoordTokens.h"
#include "server/coord/hub/CoordHub.h"
#include "server/coord/store/sqlite/SqliteCoordStore.h"
#include "support/net/SocketTestLoop.h"
#include "support/tls/TlsTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hubtest {

using coordtest::kT0;
using ry::test::loopUntil;

constexpr std::int64_t kHubDay = 24LL * 3600 * 1000;

// A usable Mesh V2 identity with fresh keys: what an agent presents.
inline DeviceIdentity freshIdentity()
{
    MeshV2KeyPair signing;
    MeshV2KeyPair sealing;
    EXPECT_TRUE(MeshV2Crypto::generateEd25519KeyPair(signing));
    EXPECT_TRUE(MeshV2Crypto::generateEd25519KeyPair(sealing));
    DeviceIdentity identity;
    identity.capable = true;
    identity.identityPublicKey = signing.publicKey.toStdString();
    identity.staticEncryptionPublicKey = sealing.publicKey.toStdString();
    identity.fingerprint =
        sha256Hex(RyString(identity.identityPublicKey + "|" + identity.staticEncryptionPublicKey)).toStdString();
    identity.keyVersion = 1;
    identity.dataTransportPreference = "auto";
    identity.supportedTransports = "wss,udp";
    return identity;
}

// The "meshV2" block an agent sends with that identity.
inline std::string meshV2Json(const DeviceIdentity& identity)
{
    RyJsonObject block{{"e2eeCapable", RyJsonValue(identity.capable)},
        {"e2eeIdentityPubKey", RyJsonValue(RyString(identity.identityPublicKey))},
        {"e2eeStaticEncPubKey", RyJsonValue(RyString(identity.staticEncryptionPublicKey))},
        {"e2eeFingerprint", RyJsonValue(RyString(identity.fingerprint))},
        {"e2eeKeyVersion", RyJsonValue(static_cast<std::int64_t>(identity.keyVersion))},
        {"e2eeDataTransportPreference", RyJsonValue(RyString(identity.dataTransportPreference))},
        {"e2eeSupportedTransports", RyJsonValue(RyString(identity.supportedTransports))},
        {"protocolVersion", RyJsonValue(static_cast<std::int64_t>(2))}};
    return RyJsonDocument(RyJsonValue(block)).toJson().toStdString();
}

// hs-1 with dev-1 to dev-5 (wanted, tokens tok-good, tok-2 to tok-5),
// dev-off (switched off), dev-exp (expired token), dev-rev (revoked
// tokens), dev-rot (a previous token past its grace); hs-2 with dev-far.
struct HubWorld {
    ry::test::TempDir dir;
    std::unique_ptr<SqliteCoordStore> store;
    coordtest::FakeClock clock{kT0};

    HubWorld()
    {
        SqliteCoordStore::Options options;
        options.dataDir = dir.path();
        CoordResult<std::unique_ptr<SqliteCoordStore>> opened = SqliteCoordStore::open(options);
        EXPECT_TRUE(opened.ok()) << opened.message;
        store = std::move(opened.value);
        coordtest::addUser(*store, "u-1", "ada@example.test");
        coordtest::addWorkspace(*store, "ws-1", "u-1");
        coordtest::addHotspot(*store, "hs-1", "ws-1");
        coordtest::addHotspot(*store, "hs-2", "ws-1");
        member("dev-1", "hs-1", true, "tok-good");
        member("dev-2", "hs-1", true, "tok-2");
        member("dev-3", "hs-1", true, "tok-3");
        member("dev-4", "hs-1", true, "tok-4");
        member("dev-5", "hs-1", true, "tok-5");
        member("dev-far", "hs-2", true, "tok-far");
        member("dev-off", "hs-1", false, "tok-off");
        member("dev-exp", "hs-1", true, "");
        issue("dev-exp", "tok-expired", kT0 - 31 * kHubDay, 0);
        member("dev-rev", "hs-1", true, "tok-revoked");
        EXPECT_TRUE(store->revokeDeviceTokens("dev-rev", kT0).ok());
        // The old token's grace ended before now.
        member("dev-rot", "hs-1", true, "");
        issue("dev-rot", "tok-old", kT0 - 2 * 3600 * 1000, 0);
        issue("dev-rot", "tok-new", kT0 - 3600 * 1000, 60 * 1000);
    }

    void member(const std::string& id, const std::string& hotspot, bool wanted, const std::string& token)
    {
        coordtest::addDevice(*store, id, "u-1", "ws-1");
        EXPECT_TRUE(store->assignDevice(id, hotspot, wanted, "action", false, kT0, kT0).ok());
        if (!token.empty())
            issue(id, token, kT0 - 1000, 0);
    }

    void issue(const std::string& id, const std::string& token, std::int64_t issuedAtMs, std::int64_t graceMs)
    {
        DeviceTokenRecord record;
        record.tokenHash = CoordTokens::hashToken(token);
        record.deviceId = id;
        record.masked = CoordTokens::maskToken(token);
        record.issuedAtText = CoordTokens::rfc3339(issuedAtMs);
        record.issuedAtMs = issuedAtMs;
        record.expiresAtMs = issuedAtMs + 30 * kHubDay;
        EXPECT_TRUE(store->issueDeviceToken(record, graceMs).ok());
    }

    // Stores a usable identity and verifies the device: it then qualifies
    // for a bundle.
    void verifyWithIdentity(const std::string& id)
    {
        DeviceRecord device = store->findDevice(id).value;
        device.identity = freshIdentity();
        EXPECT_TRUE(store->updateDeviceRegistration(device, true, kT0).ok());
        EXPECT_TRUE(store->setDeviceVerified(id, CoordTokens::rfc3339(kT0), kT0).ok());
    }
};

// One agent's side of a control channel: what it received and how it ended.
struct HubAgent {
    RyWebSocket socket;
    std::vector<std::string> texts;
    std::vector<RyByteArray> frames;

    explicit HubAgent(std::uint16_t port, const std::string& path = "/ws/hs-1")
    {
        RyObject::connectLambda(&socket, &RyWebSocket::textMessageReceived,
            [this](const RyString& text) { texts.push_back(text.toStdString()); });
        RyObject::connectLambda(&socket, &RyWebSocket::binaryMessageReceived,
            [this](const RyByteArray& bytes) { frames.push_back(bytes); });
        socket.open(RyString("ws://127.0.0.1:" + std::to_string(port) + path));
    }
    bool waitOpen() { return loopUntil([this] { return socket.state() == 3; }, "agent connected"); }
    bool waitClosed() { return loopUntil([this] { return socket.state() == 0; }, "agent closed"); }
    void send(const std::string& text) { socket.sendTextMessage(RyString(text)); }

    // The received messages of one "type".
    std::vector<RyJsonObject> typed(const std::string& type) const
    {
        std::vector<RyJsonObject> found;
        for (const std::string& text : texts) {
            const RyJsonValue root = RyJsonDocument::fromJson(RyString(text)).root();
            if (root.isObject() && root.toObject().at("type").toString().toStdString() == type)
                found.push_back(root.toObject());
        }
        return found;
    }
    bool waitTyped(const std::string& type, std::size_t count = 1)
    {
        return loopUntil([&] { return typed(type).size() >= count; }, type.c_str());
    }
    // Connects, authenticates with `token` and waits for the acceptance.
    bool signIn(const std::string& token, const std::string& extra = "")
    {
        if (!waitOpen())
            return false;
        send("{\"deviceToken\":\"" + token + "\"" + extra + "}");
        return loopUntil([this] { return !texts.empty(); }, "the authentication reply")
            && texts.front().find("\"ok\"") != std::string::npos;
    }
    RyJsonObject reply() const
    {
        return texts.empty() ? RyJsonObject() : RyJsonDocument::fromJson(RyString(texts.front())).root().toObject();
    }
};

// The text of an {"error"} answer that holds nothing else, or "(not an error answer)".
inline std::string errorOf(const std::string& json)
{
    const RyJsonValue root = RyJsonDocument::fromJson(RyString(json)).root();
    if (!root.isObject() || root.toObject().size() != 1 || !root.toObject().at("error").isString())
        return "(not an error answer)";
    return root.toObject().at("error").toString().toStdString();
}

// The hub's options for a test: member lists are pushed only when the test
// flushes them, so no count depends on how fast the machine is.
inline CoordHub::Options hubOptions(int authTimeoutMs = 60000, int refusalCloseMs = 20)
{
    CoordHub::Options options;
    options.authTimeoutMs = authTimeoutMs;
    options.refusalCloseMs = refusalCloseMs;
    options.pushIntervalMs = 24 * 3600 * 1000;
    return options;
}

// An HTTP server carrying the hub, listening on a loopback port.
struct HubServer {
    RyThreadPool pool;
    RyHttpServer http;
    CoordHub hub;

    HubServer(HubWorld& world, CoordHub::Options options, CoordHub::Services services = {})
        : hub(*world.store, world.clock, pool, std::move(options), services)
    {
        http.setDispatchMode(RyHttpDispatchMode::Inline);
        hub.install(http);
        EXPECT_TRUE(http.listen("127.0.0.1", 0));
    }
    std::uint16_t port() const { return http.tcpServer()->boundPort(); }
    bool settled() { return loopUntil([this] { return hub.storeIdle(); }, "store jobs done"); }
};

}  // namespace hubtest
