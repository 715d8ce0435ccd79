/*
 * Serves the agents' WebSocket control channels: an upgraded request becomes a HubConnection, its
 * first message is checked against the store, and an accepted channel then exchanges signals, data
 * frames, member lists and control requests. Blocking store work runs as jobs on tasks_, and a job
 * returns a continuation that touches the hub's maps, so those maps need no lock. Between the two
 * steps a channel may vanish, which is why jobs carry connection ids and continuations look them
 * up again. byDevice_ names the one current channel of a device, and change-feed rows drive list
 * pushes, stops and control deliveries.
 */
#include "server/coord/hub/CoordHub.h"

#include "core/base/RyLogStream.h"
#include "core/io/RySslSocket.h"
#include "core/io/http/RyHttpContext.h"
#include "core/io/http/RyHttpServer.h"
#include "core/io/http/RyWebSocket.h"
#include "core/platform/crypto/RandomBytes.h"
#include "core/runtime/RyThreadPool.h"
#include "core/runtime/RyTimer.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "mesh/wire/MeshV2DataFrame.h"
#include "server/coord/HotspotMembers.h"
#include "server/coord/api/CoordReplies.h"
#include "server/coord/hub/ChangeFeedWatcher.h"
#include "server/coord/relay/CoordRelay.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace {

constexpr const char* kCoordHubCategory = "halvo.server.coord.hub";

std::string lowerCase(std::string text)
{
    // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
    // char holds for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trim(const std::string& text)
{
    // Only the ends are cut, so " a b " becomes "a b". A text of nothing but spaces leaves begin
    // equal to end and gives an empty string.
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(begin, end - begin);
}

// A member read as text: strings, and numbers (the reader types a quoted
// text of digits as one); empty for anything else or when absent.
std::string textMember(const RyJsonObject& object, const char* name, bool* present = nullptr)
{
    // Presence is reported apart from the text: for {"clientId": null} `present` is true and the
    // result is empty, so a caller can tell a member sent without usable text from one not sent.
    const bool has = object.contains(name);
    if (present)
        *present = has;
    if (!has)
        return std::string();
    const RyJsonValue value = object.at(name);
    if (value.isString() || value.isInteger() || value.isDouble())
        return value.toString().toStdString();
    return std::string();
}

std::string jsonText(RyJsonObject object)
{
    return RyJsonDocument(RyJsonValue(std::move(object))).toJson().toStdString();
}

std::string randomHex(std::size_t bytes)
{
    std::string raw(bytes, '\0');
    // Empty means the random source failed. Callers must test for it, or every failed call would
    // hand out the same identifier.
    if (!ry::plat::randomBytes(raw.data(), raw.size()))
        return std::string();
    static const char* digits = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes * 2);
    // Each byte gives two digits, high half first: 0xAF becomes "af", and 16 bytes make 32
    // characters.
    for (unsigned char c : raw) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

std::int64_t steadyMs()
{
    return RyThreadPool::nowMs();
}

}  // namespace

// The authenticator takes its settings from options_, not from the parameter, because the
// parameter has been moved from by then. The order of the members therefore matters: options_ has
// to be built before authenticator_.
CoordHub::CoordHub(CoordStore& store, const CoordClock& clock, RyThreadPool& pool, Options options,
    Services services)
    : store_(store),
      clock_(clock),
      options_(std::move(options)),
      services_(services),
      tasks_(pool),
      authenticator_(store, services.signer, services.registry, options_.instance, options_.refusalLogsPerMinute),
      alive_(std::make_shared<bool>(true))
{
    if (options_.statsIntervalMs > 0) {
        statsTimer_ = std::make_unique<RyTimer>();
        RyObject::connectLambda(statsTimer_.get(), &RyTimer::timeout, [this] { logCounters(); });
        statsTimer_->start(options_.statsIntervalMs);
    }
}

void CoordHub::logCounters()
{
    // Only the counters are compared. Channels coming or going without any counted event do not
    // produce a line, so an idle hub stays quiet.
    if (counters_ == lastLogged_)
        return;
    lastLogged_ = counters_;
    const Counters& c = counters_;
    // Routine: at the level of the service's other routine lines, whose
    // empty category is always shown; nothing here calls for attention.
    RY_LOG_DEBUG(nullptr)
        << "[CoordHub] channels=" << static_cast<std::uint64_t>(connections_.size()) << " forwarded texts="
        << c.forwardedTexts << " frames=" << c.forwardedFrames << " dropped texts=" << c.droppedTexts
        << " frames=" << c.droppedFrames << " oversize=" << c.oversizeTexts << " ignored=" << c.ignoredMessages
        << " pushes=" << c.peerPushes << " busy=" << c.refusedJobs << " unlogged refusals=" << c.suppressedRefusalLogs;
}

// The order keeps late calls off a half-destroyed hub. The timer and the feed stop first so that
// they bring no new work, then the task queue, whose jobs use `this`. alive_ turns false before
// the connections go, because closing one may still schedule a guarded forget_, which then does
// nothing.
CoordHub::~CoordHub()
{
    if (statsTimer_)
        statsTimer_->stop();
    if (services_.changes != nullptr)
        services_.changes->stop();
    tasks_.stop();
    *alive_ = false;
    connections_.clear();
}

// Wraps a timer callback so that it does nothing once the hub is gone. The callback holds only a
// weak reference to the flag, so a pending timer neither keeps the flag alive nor touches `this`
// to find out. It protects against a call that comes later, not against one running during
// destruction on another thread.
std::function<void()> CoordHub::guarded_(std::function<void()> body)
{
    std::weak_ptr<bool> alive = alive_;
    return [alive, body = std::move(body)] {
        const std::shared_ptr<bool> live = alive.lock();
        if (live && *live)
            body();
    };
}

std::size_t CoordHub::acceptedCount() const noexcept
{
    std::size_t count = 0;
    for (const auto& entry : connections_)
        count += entry.second->stage() == HubConnection::Stage::Accepted ? 1 : 0;
    return count;
}

// Null when the channel has been forgotten. Ids come from a rising counter, so an old id held by a
// job or a timer does not find a newer channel.
HubConnection* CoordHub::connection_(std::uint64_t id) const
{
    const auto found = connections_.find(id);
    return found == connections_.end() ? nullptr : found->second.get();
}

// The channel found may already be closed, since its entry stays until the deferred forget_ has
// run. Callers that send to it for somebody else therefore check its stage as well.
HubConnection* CoordHub::deviceConnection_(const std::string& deviceId) const
{
    const auto found = byDevice_.find(deviceId);
    return found == byDevice_.end() ? nullptr : connection_(found->second);
}

std::uint32_t CoordHub::random32_() const
{
    if (options_.randomSource)
        return options_.randomSource();
    std::uint32_t value = 0;
    // A failed draw counts as 0, which renewalCloseAtMs turns into the earliest renewal, at half
    // the lifetime, so the channel still closes before its bundle expires.
    if (!ry::plat::randomBytes(&value, sizeof value))
        value = 0;
    return value;
}

// Picks the moment an accepted channel is closed so that the agent reconnects and gets a fresh
// bundle. For a bundle issued at 0 and expiring at 86400000, a draw of 0 gives 43200000 and the
// largest draw 64800000. Channels opened together are thus spread over a quarter of the lifetime
// instead of returning all at once. An expiry before the issue time counts as lifetime 0 and gives
// the issue time itself.
std::int64_t CoordHub::renewalCloseAtMs(std::int64_t issuedAtMs, std::int64_t expiresAtMs, std::uint32_t random)
{
    const std::int64_t lifetime = std::max<std::int64_t>(0, expiresAtMs - issuedAtMs);
    // 50 % plus up to a quarter, in proportion to the draw.
    const long double share = 0.5L + 0.25L * static_cast<long double>(random) / 4294967295.0L;
    return issuedAtMs + static_cast<std::int64_t>(static_cast<long double>(lifetime) * share);
}

void CoordHub::install(RyHttpServer& server)
{
    for (const char* pattern : {"/ws/:hotspotId", "/:hotspotId"}) {
        server.addAsyncRoute(
            std::string(pattern) == "/ws/:hotspotId" ? "ws" : "ws-bare", "GET", pattern,
            [this](const RyHttpRequest& request, RyHttpResponder respond) {
                // Header names are lowered because HTTP ignores their case; the values keep
                // theirs. If two headers differ only in case, the one visited last wins.
                std::map<std::string, std::string> headers;
                for (const auto& [name, value] : request.headers)
                    headers[lowerCase(name.toStdString())] = value.toStdString();
                const auto upgrade = headers.find("upgrade");
                RyHttpContext context(&request);
                // The value is searched, not compared, because Upgrade may list several protocols.
                // A plain GET on either pattern gets the 400 reply and its socket is not taken
                // over.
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
                // Path, hotspot id and headers are captured by value, so the callback does not
                // depend on the request still existing when the socket is handed over.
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

// The order described below holds only if this is called before the first channel is submitted for
// its check.
void CoordHub::startChangeFeed()
{
    if (services_.changes == nullptr)
        return;
    // The feed starts after the rows that exist now. Where they end is read
    // on the store queue, ahead of every channel's check: a change made after
    // a check read its device then lies past that point and is delivered. A
    // watcher left to find the end by itself reads later, on its own pool,
    // and would skip a change made to a channel accepted in between.
    const auto startAfter = [this](std::int64_t seq) {
        services_.changes->start(seq, [this](const std::vector<ChangeRecord>& rows) { handleChanges(rows); });
    };
    tasks_.submit(
        [this, startAfter]() -> HubTaskQueue::Continuation {
            constexpr int kPage = 500;
            std::int64_t last = 0;
            // Reads page by page to find the last sequence number. With 1200 rows the pages hold
            // 500, 500 and 200, and the short one ends the loop. With exactly 1000 rows a third,
            // empty page ends it, and `last` keeps the value from the second. An empty feed starts
            // after 0.
            for (;;) {
                const CoordResult<std::vector<ChangeRecord>> rows = store_.changesSince(last, kPage);
                if (!rows.ok()) {
                    RY_LOG(RyLogLevel::Warning, kCoordHubCategory)
                        << "change feed end not read (" << rows.message << "); the feed finds it itself";
                    return [startAfter] { startAfter(-1); };
                }
                if (!rows.value.empty())
                    last = rows.value.back().seq;
                if (rows.value.size() < static_cast<std::size_t>(kPage))
                    return [startAfter, last] { startAfter(last); };
            }
        },
        [startAfter] { startAfter(-1); });
}

void CoordHub::adopt_(RyTcpSocket* socket, bool secure, const std::string& hotspotId, const std::string& path,
    const std::map<std::string, std::string>& headers)
{
    auto endpoint = std::make_unique<RyWebSocket>();
    RyWebSocket* raw = endpoint.get();
    // Set before the handshake so that the limit already covers the first message, which comes
    // from a peer not yet checked.
    raw->setMaxMessageSize(HubConnection::kMaxMessageBytes);
    // A failed handshake has already answered and aborted; nothing to keep.
    if (!raw->acceptUpgradedConnection(socket, secure, path, headers)) {
        endpoint.release()->deleteLater();
        return;
    }
    HubConnection::Options connectionOptions;
    connectionOptions.authTimeoutMs = options_.authTimeoutMs;
    connectionOptions.refusalCloseMs = options_.refusalCloseMs;
    connectionOptions.idleTimeoutMs = options_.idleTimeoutMs;
    connectionOptions.sendQueueBytes = options_.sendQueueBytes;
    connectionOptions.sendStallMs = options_.sendStallMs;
    const std::uint64_t id = nextId_++;
    auto connection = std::make_unique<HubConnection>(id, std::move(endpoint), socket, hotspotId, connectionOptions);
    HubConnection* added = connection.get();
    // All handlers are set and the connection is in the map before start(), so that the first
    // message finds an authenticator and a refused job finds the channel by its id.
    connection->setAuthenticator([this](HubConnection& c, const std::string& message) { authenticate_(c, message); });
    connection->setTextHandler([this](HubConnection& c, const std::string& text) { onText_(c, text); });
    connection->setBinaryHandler([this](HubConnection& c, const RyByteArray& bytes) { onBinary_(c, bytes); });
    connection->setOversizeHandler([this] { ++counters_.oversizeTexts; });
    connection->setClosedHandler([this](HubConnection& c) {
        // Called from the endpoint's own signal: let that return first.
        RyTimer::singleShot(0, guarded_([this, id = c.id()] { forget_(id); }));
    });
    connections_.emplace(id, std::move(connection));
    added->start();
}

// Queues store work on behalf of one channel. If the queue refuses the job, the channel is closed
// with 1013, the WebSocket code for "try again later", because the agent would otherwise wait for
// an answer that does not come. Work that belongs to no single channel goes to tasks_ directly.
void CoordHub::submit_(std::uint64_t connectionId, HubTaskQueue::Job job)
{
    tasks_.submit(std::move(job), [this, connectionId] {
        ++counters_.refusedJobs;
        if (HubConnection* connection = connection_(connectionId))
            connection->close(1013);
    });
}

void CoordHub::markOffline_(const std::string& deviceId)
{
    // The count tells finishAuthentication_ that an offline write was queued for this device. The
    // time is taken here, not in the job, so waiting in the queue does not shift it.
    ++offlineWrites_[deviceId];
    const std::int64_t now = clock_.nowMs();
    tasks_.submit([this, deviceId, now]() -> HubTaskQueue::Continuation {
        const CoordResult<> offline = store_.setDeviceOnline(deviceId, false, now);
        if (!offline.ok()) {
            RY_LOG(RyLogLevel::Warning, kCoordHubCategory) << "device " << deviceId
                                                      << " not marked offline: " << offline.message;
        }
        return {};
    });
}

// Removes a channel after it has closed and undoes what its acceptance set up: the device entry,
// the online mark, the relay's bind token and the per-channel bookkeeping. Unknown ids are
// ignored, so a second call does nothing. Controls still waiting for an answer stay in controls_
// until their own timer settles them as "no answer".
void CoordHub::forget_(std::uint64_t connectionId)
{
    const auto found = connections_.find(connectionId);
    if (found == connections_.end())
        return;
    HubConnection& connection = *found->second;
    const std::string deviceId = connection.deviceId();
    // A replaced channel's device id was cleared: its successor keeps the
    // device online.
    if (!deviceId.empty()) {
        const auto current = byDevice_.find(deviceId);
        // The id is compared because a newer channel may have taken the entry; erasing that one
        // would cut the device off and mark it offline while connected.
        if (current != byDevice_.end() && current->second == connectionId) {
            byDevice_.erase(current);
            markOffline_(deviceId);
        }
    }
    if (services_.relay != nullptr && !connection.bindToken().empty())
        services_.relay->removeBindToken(connection.bindToken());
    // Copied before the erase below, which destroys the connection; the push needs the id
    // afterwards.
    const std::string hotspotId = connection.hotspotId();
    const bool wasMember = connection.stage() == HubConnection::Stage::Closed && !deviceId.empty();
    lastSeenWritten_.erase(connectionId);
    peersRequested_.erase(connectionId);
    connections_.erase(found);
    if (wasMember)
        schedulePush_(hotspotId);
}

void CoordHub::closeAll(int code)
{
    // Ids are collected first and looked up again one by one, so the loop stays valid even if
    // closing a channel changes the map.
    std::vector<std::uint64_t> open;
    for (const auto& entry : connections_)
        open.push_back(entry.first);
    for (std::uint64_t id : open) {
        if (HubConnection* connection = connection_(id))
            connection->close(code);
    }
}

// ---- authentication ----------------------------------------------------------

void CoordHub::authenticate_(HubConnection& connection, const std::string& message)
{
    // A message that is not a JSON object is treated as an empty one and ends in the missing-token
    // refusal, without costing a store job.
    const RyJsonValue root = RyJsonDocument::fromJson(RyString(message)).root();
    const RyJsonObject body = root.isObject() ? root.toObject() : RyJsonObject();
    // Shared because the job is stored as a copyable function; copies of it then refer to one
    // request instead of duplicating the token and the meshV2 object.
    auto request = std::make_shared<HubAuthenticator::Request>();
    request->token = textMember(body, "deviceToken");
    if (request->token.empty()) {
        logRefusal_(connection.peerAddress(), std::string(), kMissingToken);
        connection.refuse(kMissingToken);
        return;
    }
    request->clientId = textMember(body, "clientId", &request->hasClientId);
    request->namedHotspot = textMember(body, "hotspot", &request->hasHotspot);
    request->pathHotspot = connection.hotspotId();
    request->hasMeshV2 = body.contains("meshV2") && body.at("meshV2").isObject();
    if (request->hasMeshV2)
        request->meshV2 = body.at("meshV2").toObject();
    request->nowMs = clock_.nowMs();
    const std::uint64_t id = connection.id();
    submit_(id, [this, request, id]() -> HubTaskQueue::Continuation {
        HubAuthenticator::Outcome outcome =
            authenticator_.check(*request, [this](const std::string& hotspotId) { return memberList_(hotspotId); });
        return [this, id, outcome = std::move(outcome)]() mutable { finishAuthentication_(id, std::move(outcome)); };
    });
}

// Second half of authenticate_, after the store check. A store failure closes with 1013 so that
// the agent tries again, while a refusal is told to the agent in words. Only a channel still in
// the Checking stage is accepted; anything else means that it closed while the job ran.
void CoordHub::finishAuthentication_(std::uint64_t connectionId, HubAuthenticator::Outcome outcome)
{
    HubConnection* connection = connection_(connectionId);
    const bool open = connection != nullptr && connection->stage() == HubConnection::Stage::Checking;
    if (outcome.storeFailed) {
        RY_LOG(RyLogLevel::Warning, kCoordHubCategory) << "control channel not checked: " << outcome.storeMessage;
        if (open)
            connection->close(1013);
        return;
    }
    if (!outcome.refusal.empty()) {
        if (open) {
            logRefusal_(connection->peerAddress(), outcome.deviceId, outcome.refusal);
            connection->refuse(outcome.refusal);
        }
        return;
    }
    const std::string& deviceId = outcome.device.id;
    if (!open) {
        // The agent left while it was checked: undo the online mark unless
        // another channel holds the device.
        if (deviceConnection_(deviceId) == nullptr)
            markOffline_(deviceId);
        return;
    }
    // An older channel of the same device gives way to this one.
    if (HubConnection* older = deviceConnection_(deviceId)) {
        older->sendText(jsonText(RyJsonObject{{"type", RyJsonValue(RyString("replaced"))}}));
        // Cleared before closing, so that forget_ sees no device for the old channel and neither
        // marks the device offline nor pushes a list for it.
        older->clearDeviceId();
        older->close(1000);
    }
    byDevice_[deviceId] = connectionId;
    connection->accept(deviceId);
    connection->setTokenHash(outcome.tokenHash);
    lastSeenWritten_[connectionId] = clock_.nowMs();

    std::string bindToken;
    if (services_.relay != nullptr && options_.udpPort > 0) {
        bindToken = randomHex(16);
        if (!bindToken.empty()) {
            // The relay learns the token before the agent does, so a bind sent right after the
            // reply is already known. If no random bytes were to be had, the channel goes on
            // without a token.
            services_.relay->addBindToken(bindToken, outcome.hotspot.id, deviceId);
            connection->setBindToken(bindToken);
        }
    }
    RyJsonObject reply = HubAuthenticator::acceptanceReply(outcome, options_.udpHost, options_.udpPort, bindToken);
    connection->sendText(jsonText(std::move(reply)));

    if (outcome.bundleExpiresAtMs > 0) {
        const std::int64_t at = renewalCloseAtMs(outcome.bundleIssuedAtMs, outcome.bundleExpiresAtMs, random32_());
        // A renewal time already past gives 0 and closes at once. The upper bound is the largest
        // int, about 24.8 days in milliseconds; a longer wait is cut to that, which only brings
        // the renewal forward.
        const std::int64_t delay = std::clamp<std::int64_t>(at - clock_.nowMs(), 0, 0x7fffffff);
        connection->closeLater(static_cast<int>(delay), 1000);
    }
    // An offline write queued after this check's online write (the old
    // channel ending meanwhile) would leave the device offline.
    if (offlineWrites_.count(deviceId) != 0) {
        offlineWrites_.erase(deviceId);
        const std::int64_t now = clock_.nowMs();
        submit_(connectionId, [this, deviceId, now]() -> HubTaskQueue::Continuation {
            (void)store_.setDeviceOnline(deviceId, true, now);
            return {};
        });
    }
    schedulePush_(outcome.hotspot.id);
    // Requests queued while the device was away wait for it.
    deliverControl_(deviceId);
}

void CoordHub::logRefusal_(const std::string& address, const std::string& deviceId, const std::string& text)
{
    if (!authenticator_.logRefusal(address, deviceId, text, steadyMs()))
        ++counters_.suppressedRefusalLogs;
}

// ---- messages ------------------------------------------------------------------

void CoordHub::onText_(HubConnection& connection, const std::string& text)
{
    const RyJsonValue root = RyJsonDocument::fromJson(RyString(text)).root();
    if (!root.isObject()) {
        ++counters_.ignoredMessages;
        return;
    }
    const RyJsonObject message = root.toObject();
    const std::string type = textMember(message, "type");
    if (type == "mesh-v2") {
        forwardSignal_(connection, text, message);
    } else if (type == "state") {
        const std::int64_t now = clock_.nowMs();
        // A missing entry starts at 0, so the first state message is then written. With
        // lastSeenWriteMs at 30000, messages up to 29999 ms after the last write cost nothing. The
        // time is stored before the job runs, so a burst queues one write and not several.
        std::int64_t& written = lastSeenWritten_[connection.id()];
        if (now - written >= options_.lastSeenWriteMs && !connection.deviceId().empty()) {
            written = now;
            submit_(connection.id(), [this, deviceId = connection.deviceId(), now]() -> HubTaskQueue::Continuation {
                (void)store_.setDeviceOnline(deviceId, true, now);
                return {};
            });
        }
    } else if (type == "mesh-v2-peers-request") {
        sendPeers_(connection);
    } else if (type == "control-ack") {
        onControlAck_(connection, message);
    } else {
        ++counters_.ignoredMessages;
    }
}

void CoordHub::forwardSignal_(HubConnection& connection, const std::string& text, const RyJsonObject& message)
{
    // The text is parsed only to find sender and target; what goes out is the original text, so
    // members the hub does not know reach the peer unchanged.
    const std::string source = trim(textMember(message, "sourceClientId"));
    const std::string target = trim(textMember(message, "targetClientId"));
    HubConnection* to = target.empty() ? nullptr : deviceConnection_(target);
    // Nobody speaks for another member, nor reaches another VPN.
    if (source.empty() || source != connection.deviceId() || to == nullptr || to == &connection
        || to->stage() != HubConnection::Stage::Accepted || to->hotspotId() != connection.hotspotId()) {
        ++counters_.droppedTexts;
        return;
    }
    if (to->sendText(text))
        ++counters_.forwardedTexts;
    else
        ++counters_.droppedTexts;
}

void CoordHub::onBinary_(HubConnection& connection, const RyByteArray& bytes)
{
    // An undecodable frame, a source other than the channel's own device and an unknown target all
    // leave `to` null and are counted as one kind of drop. The bytes are passed on as they came,
    // without encoding the frame again.
    MeshV2DataFrame frame;
    HubConnection* to = nullptr;
    if (decodeMeshV2DataFrame(bytes, frame)) {
        const std::string source = frame.sourceClientId.trimmed().toStdString();
        const std::string target = frame.targetClientId.trimmed().toStdString();
        if (source == connection.deviceId())
            to = deviceConnection_(target);
    }
    if (to == nullptr || to == &connection || to->stage() != HubConnection::Stage::Accepted
        || to->hotspotId() != connection.hotspotId()) {
        ++counters_.droppedFrames;
        return;
    }
    if (to->sendBinary(bytes))
        ++counters_.forwardedFrames;
    else
        ++counters_.droppedFrames;
}

// Makes blocking store calls, so it is called from jobs. It touches none of the hub's maps. A
// store failure gives an empty list, which looks the same to the caller as a hotspot without
// members.
RyJsonArray CoordHub::memberList_(const std::string& hotspotId)
{
    CoordResult<RyJsonArray> entries = HotspotMembers::entries(store_, hotspotId, clock_.nowMs());
    return entries.ok() ? std::move(entries.value) : RyJsonArray();
}

void CoordHub::sendPeers_(HubConnection& connection)
{
    // One answer under way per channel: a flood of requests costs one job.
    const std::uint64_t id = connection.id();
    // The mark is cleared by the continuation. If the job is refused, submit_ closes the channel
    // and forget_ clears it instead.
    if (!peersRequested_.insert(id).second)
        return;
    const std::string hotspotId = connection.hotspotId();
    submit_(id, [this, id, hotspotId]() -> HubTaskQueue::Continuation {
        RyJsonArray peers = memberList_(hotspotId);
        return [this, id, hotspotId, peers = std::move(peers)]() mutable {
            peersRequested_.erase(id);
            if (HubConnection* connection = connection_(id)) {
                connection->sendText(jsonText(RyJsonObject{{"type", RyJsonValue(RyString("mesh-v2-peers"))},
                    {"hotspot", RyJsonValue(RyString(hotspotId))}, {"peers", RyJsonValue(std::move(peers))}}));
            }
        };
    });
}

void CoordHub::schedulePush_(const std::string& hotspotId)
{
    // Being in pushDue_ means a timer is already running. Of three changes within one interval the
    // first starts it and the other two return here; a change after the timer has fired starts a
    // new one.
    if (hotspotId.empty() || !pushDue_.insert(hotspotId).second)
        return;
    // Trailing: the changes of one interval make one list.
    RyTimer::singleShot(options_.pushIntervalMs, guarded_([this, hotspotId] {
        if (pushDue_.erase(hotspotId) != 0)
            push_(hotspotId);
    }));
}

void CoordHub::flushPeerPushes()
{
    // The set is emptied before pushing, so the timers still pending find nothing to erase and do
    // not send the same list again. The clear() is needed because a moved-from set is not
    // guaranteed to be empty.
    const std::set<std::string> due = std::move(pushDue_);
    pushDue_.clear();
    for (const std::string& hotspotId : due)
        push_(hotspotId);
}

void CoordHub::push_(const std::string& hotspotId)
{
    // Checked before the job to spare a store read when nobody would receive the list. The members
    // are chosen again in the continuation, since channels may have opened or closed while the
    // list was read.
    bool anyone = false;
    for (const auto& entry : connections_)
        anyone = anyone || (entry.second->stage() == HubConnection::Stage::Accepted
                               && entry.second->hotspotId() == hotspotId && !entry.second->deviceId().empty());
    if (!anyone)
        return;
    tasks_.submit([this, hotspotId]() -> HubTaskQueue::Continuation {
        RyJsonArray peers = memberList_(hotspotId);
        return [this, hotspotId, peers = std::move(peers)]() mutable {
            const std::string text = jsonText(RyJsonObject{{"type", RyJsonValue(RyString("mesh-v2-peers"))},
                {"hotspot", RyJsonValue(RyString(hotspotId))}, {"peers", RyJsonValue(std::move(peers))}});
            ++counters_.peerPushes;
            for (const auto& entry : connections_) {
                HubConnection& member = *entry.second;
                if (member.stage() == HubConnection::Stage::Accepted && member.hotspotId() == hotspotId
                    && !member.deviceId().empty())
                    member.sendText(text);
            }
        };
    });
}

// ---- changes and control ----------------------------------------------------------

void CoordHub::handleChanges(const std::vector<ChangeRecord>& changes)
{
    // Device id to whether its tokens were revoked.
    std::map<std::string, bool> devices;
    // Sets and the map fold repeated rows, so ten changes to one device in a batch lead to one
    // check, and several control rows for it to one claim.
    std::set<std::string> controls;
    std::set<std::string> moved;
    for (const ChangeRecord& change : changes) {
        if (change.kind == "control") {
            controls.insert(change.deviceId);
            continue;
        }
        if (change.kind == "instance") {
            moved.insert(change.hotspotId);
            continue;
        }
        schedulePush_(change.hotspotId);
        if (change.kind == "assignment" || change.kind == "member-removed" || change.kind == "revocation"
            || change.kind == "tokens" || change.kind == "owner")
            devices[change.deviceId] = devices[change.deviceId] || change.kind == "tokens";
    }
    for (const auto& [deviceId, tokensRevoked] : devices) {
        if (deviceConnection_(deviceId) != nullptr)
            onDeviceChanged_(deviceId, tokensRevoked);
    }
    for (const std::string& deviceId : controls)
        deliverControl_(deviceId);
    // A hotspot handed to another instance: its agents fetch their record
    // again and follow the new URL; the new instance holds none of them yet.
    for (const std::string& hotspotId : moved) {
        // Closing only schedules forget_, so the collected pointers stay valid through the second
        // loop.
        std::vector<HubConnection*> leaving;
        for (const auto& entry : connections_) {
            if (entry.second->hotspotId() == hotspotId)
                leaving.push_back(entry.second.get());
        }
        for (HubConnection* connection : leaving)
            connection->close(1000);
    }
}

// Brings one open channel in line with the device's stored state. The job reads device, owner and,
// after a revocation, the token; the continuation then compares the result with the stop that may
// already be under way. Only a disagreement leads to a message: a channel that has to go and is
// not stopping gets "vpn-stop", one that may stay but is stopping gets "vpn-start".
void CoordHub::onDeviceChanged_(const std::string& deviceId, bool tokensRevoked)
{
    HubConnection* connection = deviceConnection_(deviceId);
    if (connection == nullptr)
        return;
    const std::uint64_t id = connection->id();
    const std::string tokenHash = connection->tokenHash();
    const std::int64_t now = clock_.nowMs();
    submit_(id, [this, id, deviceId, tokenHash, now, tokensRevoked]() -> HubTaskQueue::Continuation {
        CoordResult<DeviceRecord> device = store_.findDevice(deviceId);
        if (!device.ok())
            return {};
        const CoordResult<UserRecord> owner = store_.findUser(device.value.ownerUserId);
        // Only a certain answer counts: the owner is not found or is disabled. Any other store
        // failure leaves the channel open, so a busy store does not throw agents off.
        const bool ownerOut = owner.code == CoordCode::NotFound || (owner.ok() && owner.value.disabled);
        // Only a revocation ends a channel for its token: one that merely
        // aged past its grace was superseded by a token the agent holds.
        bool tokenEnded = false;
        if (tokensRevoked) {
            const CoordResult<DeviceTokenRecord> token = store_.checkDeviceToken(tokenHash, now);
            tokenEnded = !token.ok() && token.code == CoordCode::NotFound;
        }
        return [this, id, tokenEnded, ownerOut, device = std::move(device.value)] {
            HubConnection* connection = connection_(id);
            // The device id is compared too: a channel replaced meanwhile has had its id cleared
            // and must not get controls meant for its successor.
            if (connection == nullptr || connection->deviceId() != device.id)
                return;
            bool stopping = false;
            for (const auto& entry : controls_)
                stopping = stopping || (entry.second.connectionId == id && entry.second.stopsChannel);
            const bool stays = device.revokedAt.empty() && device.desiredVpn && !tokenEnded && !ownerOut
                && device.hotspotId == connection->hotspotId();
            if (!stays && !stopping) {
                sendControl_(*connection, "vpn-stop", std::string(), std::string(), true);
            } else if (stays && stopping) {
                // Switched on again before the stop was answered.
                for (auto it = controls_.begin(); it != controls_.end();)
                    it = it->second.connectionId == id && it->second.stopsChannel ? controls_.erase(it) : std::next(it);
                connection->cancelCloseLater();
                sendControl_(*connection, "vpn-start", std::string(), std::string(), false);
            }
        };
    });
}

// Claims the requests queued for a device and sends them over its channel, or settles them as
// "device offline". It runs when a control row arrives and when a device is accepted, so a request
// finds its channel whichever comes first.
void CoordHub::deliverControl_(const std::string& deviceId)
{
    HubConnection* connection = deviceConnection_(deviceId);
    const std::uint64_t id = connection != nullptr ? connection->id() : 0;
    const std::int64_t now = clock_.nowMs();
    tasks_.submit([this, id, deviceId, now]() -> HubTaskQueue::Continuation {
        // Every instance hears of the request; without the channel here only
        // the instance serving the device's hotspot may claim it (and answer
        // "device offline"), or it would take it from the one that holds the
        // channel.
        if (id == 0) {
            const CoordResult<DeviceRecord> device = store_.findDevice(deviceId);
            if (!device.ok() || device.value.hotspotId.empty())
                return {};
            const CoordResult<HotspotRecord> hotspot = store_.findHotspot(device.value.hotspotId);
            // A hotspot without an instance may be answered by whichever instance gets here. With
            // instance "b" on the record and "a" in the options, the requests are left unclaimed
            // for "b".
            if (!hotspot.ok() || (!hotspot.value.instance.empty() && hotspot.value.instance != options_.instance))
                return {};
        }
        CoordResult<std::vector<ControlRequestRecord>> claimed = store_.claimControlRequests(deviceId);
        if (!claimed.ok() || claimed.value.empty())
            return {};
        if (id == 0) {
            for (const ControlRequestRecord& request : claimed.value)
                (void)store_.completeControlRequest(request.id, "device offline", now);
            return {};
        }
        return [this, id, requests = std::move(claimed.value)] {
            HubConnection* connection = connection_(id);
            for (const ControlRequestRecord& request : requests) {
                if (connection != nullptr && connection->stage() == HubConnection::Stage::Accepted)
                    sendControl_(*connection, request.action, request.configJson, request.id, false);
            }
            // The channel closed between the claim and this continuation. The requests are already
            // claimed, so they are completed here. The store call is blocking and therefore goes
            // back to the queue as a new job.
            if (connection == nullptr || connection->stage() != HubConnection::Stage::Accepted) {
                const std::int64_t now = clock_.nowMs();
                tasks_.submit([this, requests, now]() -> HubTaskQueue::Continuation {
                    for (const ControlRequestRecord& request : requests)
                        (void)store_.completeControlRequest(request.id, "device offline", now);
                    return {};
                });
            }
        };
    });
}

// Sends one control and remembers it under a fresh random id until an answer or the timeout
// settles it. An empty `storeId` marks a control the hub started itself, whose result is not
// stored. `stopsChannel` ties the channel's end to this control: it closes on the answer, or at
// the timeout if none comes.
void CoordHub::sendControl_(HubConnection& connection, const std::string& action, const std::string& configJson,
    const std::string& storeId, bool stopsChannel)
{
    const std::string requestId = randomHex(16);
    if (requestId.empty())
        return;
    RyJsonObject message{{"type", RyJsonValue(RyString("control"))}, {"action", RyJsonValue(RyString(action))},
        {"requestId", RyJsonValue(RyString(requestId))}};
    if (action == "apply-config") {
        // The agent gets an object under "config" in every case: an empty text or one that is not
        // a JSON object is sent as {}.
        const RyJsonDocument config = RyJsonDocument::fromJson(RyString(configJson.empty() ? "{}" : configJson));
        message["config"] = RyJsonValue(config.isObject() ? config.object() : RyJsonObject());
    }
    // Recorded before sending, so that an answer can be matched however soon it arrives.
    controls_[requestId] = PendingControl{storeId, connection.deviceId(), connection.id(), stopsChannel};
    connection.sendText(jsonText(std::move(message)));
    if (stopsChannel)
        connection.closeLater(options_.controlTimeoutMs, 1000);
    RyTimer::singleShot(options_.controlTimeoutMs, guarded_([this, requestId] {
        if (controls_.count(requestId) != 0)
            settleControl_(requestId, "no answer");
    }));
}

void CoordHub::onControlAck_(HubConnection& connection, const RyJsonObject& message)
{
    const std::string requestId = trim(textMember(message, "requestId"));
    const auto found = controls_.find(requestId);
    // An answer counts only on the channel the control was sent over, so one device cannot settle
    // another's request. Late answers, after the timeout or a withdrawn stop, find no entry and
    // are only counted.
    if (found == controls_.end() || found->second.connectionId != connection.id()) {
        ++counters_.ignoredMessages;
        return;
    }
    const bool ok = message.contains("ok") && message.at("ok").toBool(false);
    const std::string error = trim(textMember(message, "error"));
    // {"ok": true} is stored as "ok", an error "bad key" as "failed: bad key", and a refusal
    // without text as "failed: no reason".
    settleControl_(requestId, ok ? std::string("ok") : "failed: " + (error.empty() ? std::string("no reason") : error));
}

void CoordHub::settleControl_(const std::string& requestId, const std::string& result)
{
    const auto found = controls_.find(requestId);
    if (found == controls_.end())
        return;
    // Copied before the erase, which would leave a reference dangling. Erasing first also makes
    // settling happen once: whichever of answer and timeout comes second finds nothing.
    const PendingControl pending = found->second;
    controls_.erase(found);
    if (!pending.storeId.empty()) {
        const std::int64_t now = clock_.nowMs();
        tasks_.submit([this, pending, result, now]() -> HubTaskQueue::Continuation {
            const CoordResult<> completed = store_.completeControlRequest(pending.storeId, result, now);
            // The audit line is written only when the result itself was stored, so the log does
            // not name a result the request lacks.
            if (completed.ok()) {
                AuditRecord entry;
                entry.atMs = now;
                entry.actor = "hub";
                entry.action = "control result";
                entry.detail = pending.storeId + " " + pending.deviceId + " " + result;
                (void)store_.appendAudit(entry);
            }
            return {};
        });
    }
    if (pending.stopsChannel) {
        // The channel may be gone already, for instance when the agent hung up after its answer;
        // then there is nothing left to close.
        if (HubConnection* connection = connection_(pending.connectionId))
            connection->close(1000);
    }
}
