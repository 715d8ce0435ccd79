#include "server/coord/hub/CoordHub.h"

#include "core/base/RyLogStream.h"
#include "core/io/RySslSocket.h"
#include "core/io/http/RyHttpContext.h"
#include "core/io/http/RyHttpServer.h"
#include "core/io/http/RyWebSocket.h"
#include "core/runtime/RyTimer.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "server/coord/CoordTokens.h"
#include "server/coord/hub/HubConnection.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

namespace {

constexpr const char* kLogCategory = "halvo.server.coord.hub";

std::string lowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A member's text, or empty when it is absent or not a string.
std::string textMember(const RyJsonObject& object, const char* name, bool* present = nullptr)
{
    const bool has = object.contains(name);
    if (present)
        *present = has;
    return has && object.at(name).isString() ? object.at(name).toString().toStdString() : std::string();
}

}  // namespace

CoordHub::CoordHub(CoordStore& store, const CoordClock& clock, Options options)
    : store_(store), clock_(clock), options_(options)
{
}

CoordHub::CoordHub(CoordStore& store, const CoordClock& clock) : CoordHub(store, clock, Options{}) {}

CoordHub::~CoordHub() = default;

std::size_t CoordHub::acceptedCount() const noexcept
{
    std::size_t count = 0;
    for (const auto& entry : connections_)
        count += entry.second->stage() == HubConnection::Stage::Accepted ? 1 : 0;
    return count;
}

void CoordHub::install(RyHttpServer& server)
{
    for (const char* pattern : {"/ws/:hotspotId", "/:hotspotId"}) {
        server.addAsyncRoute(
            std::string(pattern) == "/ws/:hotspotId" ? "ws" : "ws-bare", "GET", pattern,
            [this](const RyHttpRequest& request, RyHttpResponder respond) {
                std::map<std::string, std::string> headers;
                for (const auto& [name, value] : request.headers)
                    headers[lowerCase(name.toStdString())] = value.toStdString();
                const auto upgrade = headers.find("upgrade");
                RyHttpContext context(&request);
                if (upgrade == headers.end() || lowerCase(upgrade->second).find("websocket") == std::string::npos) {
                    RyHttpResponse::setJson(context,
                        RyJsonValue(RyJsonObject{{"error", RyJsonValue(RyString("WebSocket upgrade required"))}}),
                        400);
                    respond(context.response);
                    return;
                }
                const auto param = request.pathParams.find(RyString("hotspotId"));
                const std::string hotspotId =
                    param == request.pathParams.end() ? std::string() : param->second.toStdString();
                const std::string path = request.target.toStdString();
                context.takeOverSocket([this, hotspotId, path, headers](RyAbstractSocket* socket) {
                    auto* tcp = dynamic_cast<RyTcpSocket*>(socket);
                    if (!tcp)
                        return;
                    adopt_(tcp, dynamic_cast<RySslSocket*>(socket) != nullptr, hotspotId, path, headers);
                });
                respond(context.response);
            },
            true);
    }
}

void CoordHub::adopt_(RyTcpSocket* socket, bool secure, const std::string& hotspotId, const std::string& path,
    const std::map<std::string, std::string>& headers)
{
    auto endpoint = std::make_unique<RyWebSocket>();
    RyWebSocket* raw = endpoint.get();
    // A failed handshake has already answered and aborted; nothing to keep.
    if (!raw->acceptUpgradedConnection(socket, secure, path, headers)) {
        endpoint.release()->deleteLater();
        return;
    }
    auto connection = std::make_unique<HubConnection>(std::move(endpoint), hotspotId, options_.authTimeoutMs,
        options_.refusalCloseMs);
    HubConnection* key = connection.get();
    connection->setAuthenticator(
        [this](HubConnection& c, const std::string& message) { return authenticate_(c, message); });
    connection->setClosedHandler([this](HubConnection& c) {
        HubConnection* closed = &c;
        // Called from the endpoint's own signal: let that return first.
        RyTimer::singleShot(0, [this, closed] { forget_(closed); });
    });
    connections_.emplace(key, std::move(connection));
    key->start();
}

void CoordHub::forget_(HubConnection* connection)
{
    // A replaced channel's device id was cleared: its successor keeps the
    // device online.
    if (!connection->deviceId().empty()) {
        const CoordResult<> offline = store_.setDeviceOnline(connection->deviceId(), false, clock_.nowMs());
        if (!offline.ok()) {
            RY_LOG(RyLogLevel::Warning, kLogCategory) << "device " << connection->deviceId()
                                                      << " not marked offline: " << offline.message;
        }
    }
    connections_.erase(connection);
}

void CoordHub::closeAll(int code)
{
    std::vector<HubConnection*> open;
    for (const auto& entry : connections_)
        open.push_back(entry.first);
    for (HubConnection* connection : open)
        connection->close(code);
}

std::string CoordHub::authenticate_(HubConnection& connection, const std::string& message)
{
    const RyJsonDocument document = RyJsonDocument::fromJson(RyString(message));
    const RyJsonValue root = document.root();
    const RyJsonObject body = root.isObject() ? root.toObject() : RyJsonObject();
    std::string deviceId;
    const auto refuse = [&](const char* text) {
        RY_LOG(RyLogLevel::Warning, kLogCategory) << "control channel refused: device "
                                               << (deviceId.empty() ? std::string("-") : deviceId) << ": " << text;
        return std::string(text);
    };

    const std::string token = textMember(body, "deviceToken");
    if (token.empty())
        return refuse(kMissingToken);
    const std::int64_t now = clock_.nowMs();
    const CoordResult<DeviceTokenRecord> issued = store_.authenticateDeviceToken(CoordTokens::hashToken(token), now);
    if (!issued.ok())
        return refuse(kInvalidToken);
    deviceId = issued.value.deviceId;
    const CoordResult<DeviceRecord> device = store_.findDevice(deviceId);
    if (!device.ok() || !device.value.revokedAt.empty())
        return refuse(kInvalidToken);

    bool hasClientId = false;
    const std::string clientId = textMember(body, "clientId", &hasClientId);
    if (hasClientId && clientId != deviceId)
        return refuse(kClientMismatch);

    bool hasHotspot = false;
    const std::string namedHotspot = textMember(body, "hotspot", &hasHotspot);
    const std::string& pathHotspot = connection.hotspotId();
    if (pathHotspot.empty() || device.value.hotspotId != pathHotspot || !device.value.desiredVpn
        || (hasHotspot && namedHotspot != pathHotspot))
        return refuse(kNotAssigned);
    const CoordResult<HotspotRecord> hotspot = store_.findHotspot(pathHotspot);
    if (!hotspot.ok())
        return refuse(kNotAssigned);

    accept_(connection, device.value, hotspot.value);
    return std::string();
}

void CoordHub::accept_(HubConnection& connection, const DeviceRecord& device, const HotspotRecord& hotspot)
{
    connection.setDeviceId(device.id);
    const CoordResult<> online = store_.setDeviceOnline(device.id, true, clock_.nowMs());
    if (!online.ok()) {
        RY_LOG(RyLogLevel::Warning, kLogCategory) << "device " << device.id << " not marked online: "
                                                  << online.message;
    }
    // An older channel of the same device gives way to this one.
    for (const auto& entry : connections_) {
        HubConnection* other = entry.first;
        if (other != &connection && other->stage() == HubConnection::Stage::Accepted && other->deviceId() == device.id) {
            other->sendText(RyJsonDocument(RyJsonValue(RyJsonObject{{"type", RyJsonValue(RyString("replaced"))}})).toJson().toStdString());
            other->setDeviceId(std::string());
            other->close(1000);
        }
    }
    RyJsonObject reply{{"ok", RyJsonValue(true)}, {"ip", RyJsonValue(RyString(device.leaseIp))},
        {"subnet", RyJsonValue(RyString(hotspot.subnet + "/" + std::to_string(hotspot.prefix)))},
        {"gateway", RyJsonValue(RyString(hotspot.gateway))},
        {"prefix", RyJsonValue(static_cast<std::int64_t>(hotspot.prefix))},
        {"mtu", RyJsonValue(static_cast<std::int64_t>(hotspot.mtu))}, {"clientId", RyJsonValue(RyString(device.id))}};
    connection.sendText(RyJsonDocument(RyJsonValue(std::move(reply))).toJson().toStdString());
}
