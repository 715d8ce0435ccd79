#include "server/coord/relay/CoordRelay.h"

#include "server/coord/CoordClock.h"

#include "core/base/RyLogStream.h"
#include "core/io/RyUdpSocket.h"
#include "core/platform/crypto/ConstantTime.h"
#include "core/platform/crypto/RandomBytes.h"
#include "core/platform/crypto/SecretProtector.h"
#include "core/runtime/RyTimer.h"
#include "mesh/wire/MeshV2BindFrame.h"
#include "mesh/wire/MeshV2Crypto.h"
#include "mesh/wire/MeshV2DataFrame.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr const char* kCoordRelayCategory = "coord.relay";
constexpr std::size_t kCookieSecretBytes = 32;

std::string endpointKey(const RyString& host, std::uint16_t port)
{
    return host.toStdString() + "|" + std::to_string(port);
}

bool hasMagic(const RyByteArray& bytes, const char* magic)
{
    return bytes.size() >= 4 && std::memcmp(bytes.data(), magic, 4) == 0;
}

}  // namespace

CoordRelay::CoordRelay(const CoordClock* clock, Options options, RyObject* parent)
    : RyObject(parent), clock_(clock), options_(std::move(options))
{
}

CoordRelay::~CoordRelay() = default;

bool CoordRelay::start(RyString* error)
{
    if (socket_ != nullptr)
        return true;
    std::string secret(kCookieSecretBytes, '\0');
    if (!ry::plat::randomBytes(secret.data(), secret.size())) {
        if (error != nullptr)
            *error = RyString("UDP relay has no random bytes for its cookies");
        return false;
    }
    cookieSecret_ = RyByteArray(secret.data(), secret.size());
    ry::plat::secureWipe(secret);
    auto* socket = new RyUdpSocket(this);
    socket->setMaxPendingDatagrams(options_.maxPendingDatagrams);
    if (!socket->bind(options_.host, options_.port)) {
        if (error != nullptr)
            *error = RyString("UDP relay cannot bind " + options_.host.toStdString() + ":" + std::to_string(options_.port)
                              + ": " + socket->errorString().toStdString());
        delete socket;
        return false;
    }
    socket->setReceiveBufferSize(options_.receiveBufferBytes);
    socket_ = socket;
    RyObject::connectReceiver(socket_, &RyUdpSocket::readyRead, this, &CoordRelay::onReadyRead);
    if (options_.statsIntervalMs > 0) {
        statsTimer_ = new RyTimer(options_.statsIntervalMs, this);
        RyObject::connectReceiver(statsTimer_, &RyTimer::timeout, this, &CoordRelay::onStatsTimer);
        statsTimer_->start();
    }
    return true;
}

std::uint16_t CoordRelay::localPort() const noexcept
{
    return socket_ == nullptr ? 0 : socket_->localPort();
}

void CoordRelay::addBindToken(const std::string& token, const std::string& hotspotId, const std::string& deviceId)
{
    if (token.empty())
        return;
    const DeviceKey device{hotspotId, deviceId};
    auto it = devices_.find(device);
    if (it != devices_.end() && !it->second.token.empty() && it->second.token != token)
        tokens_.erase(it->second.token);
    tokens_[token] = device;
    devices_[device].token = token;
}

void CoordRelay::removeBindToken(const std::string& token)
{
    const auto found = tokens_.find(token);
    if (found == tokens_.end())
        return;
    const DeviceKey device = found->second;
    tokens_.erase(found);
    const auto it = devices_.find(device);
    if (it != devices_.end() && it->second.token == token)
        dropEndpoint_(device);
}

void CoordRelay::dropEndpoint_(const DeviceKey& device)
{
    const auto it = devices_.find(device);
    if (it == devices_.end())
        return;
    if (it->second.bound) {
        const auto at = byEndpoint_.find(it->second.key);
        if (at != byEndpoint_.end() && at->second == device)
            byEndpoint_.erase(at);
    }
    devices_.erase(it);
}

void CoordRelay::onReadyRead()
{
    if (socket_ == nullptr)
        return;
    // The socket's queue is bounded, so this pass is too.
    while (socket_->hasPendingDatagrams()) {
        RyString host;
        std::uint16_t port = 0;
        const RyByteArray bytes = socket_->readDatagram(&host, &port);
        handleDatagram(bytes, host, port);
    }
}

void CoordRelay::handleDatagram(const RyByteArray& bytes, const RyString& host, std::uint16_t port)
{
    ++counters_.received;
    const std::string key = endpointKey(host, port);
    if (hasMagic(bytes, "HM2U"))
        handleBind_(bytes, host, port, key);
    else if (hasMagic(bytes, "HM2D"))
        handleData_(bytes, key);
    else
        ++counters_.droppedMalformed;
}

void CoordRelay::handleBind_(const RyByteArray& bytes, const RyString& host, std::uint16_t port,
                             const std::string& key)
{
    MeshV2BindFrame frame;
    if (!decodeMeshV2BindFrame(bytes, frame)) {
        ++counters_.droppedMalformed;
        return;
    }
    const auto token = tokens_.find(frame.bindToken.trimmed().toStdString());
    if (token == tokens_.end() || token->second.second != frame.clientId.trimmed().toStdString()) {
        ++counters_.droppedBadToken;
        return;
    }
    const DeviceKey device = token->second;
    const std::int64_t now = clock_->nowMs();
    Endpoint& endpoint = devices_[device];
    if (endpoint.token != token->first) {
        // Only the device's current token binds; addBindToken keeps that true.
        ++counters_.droppedBadToken;
        return;
    }
    // A bind proves knowledge of the token, not the address: the sender may
    // name any source. Until a bind repeats the cookie this address was
    // sent, the address only ever gets that answer, no bigger than the
    // request, and nothing is kept for it; the bound endpoint stays.
    if (frame.cookie.size() != static_cast<std::size_t>(kMeshV2BindCookieBytes)) {
        ++counters_.droppedNoCookie;
        return;
    }
    const RyByteArray cookie = cookieFor_(key, token->first);
    if (cookie.isEmpty()
        || !ry::plat::constantTimeEqual(std::string_view(frame.cookie.data(), frame.cookie.size()),
            std::string_view(cookie.data(), cookie.size()))) {
        if (!takeFromBucket_(endpoint.bucket, bytes.size(), now)) {
            ++counters_.droppedRate;
            return;
        }
        // The request's own bytes with this address's cookie in its place.
        RyByteArray challenge = bytes;
        std::memcpy(challenge.data() + (challenge.size() - cookie.size()), cookie.data(), cookie.size());
        if (send_(challenge, host, port))
            ++counters_.challenged;
        return;
    }
    if (endpoint.bound && endpoint.key != key) {
        const auto old = byEndpoint_.find(endpoint.key);
        if (old != byEndpoint_.end() && old->second == device)
            byEndpoint_.erase(old);
        endpoint.bound = false;
    }
    // Another device that held this address and port loses it.
    const auto holder = byEndpoint_.find(key);
    if (holder != byEndpoint_.end() && holder->second != device) {
        const auto other = devices_.find(holder->second);
        if (other != devices_.end())
            other->second.bound = false;
        byEndpoint_.erase(holder);
    }
    if (!endpoint.bound) {
        endpoint.host = host;
        endpoint.port = port;
        endpoint.key = key;
        endpoint.bucket = Bucket{};
        endpoint.bucket.lastMs = now;
        endpoint.bucket.packets = static_cast<double>(options_.ratePps);
        endpoint.bucket.bytes = static_cast<double>(options_.rateMbps) * 125000.0;
        endpoint.bound = true;
        byEndpoint_[key] = device;
    }
    endpoint.lastBindMs = now;
    if (!takeFromBucket_(endpoint.bucket, bytes.size(), now)) {
        ++counters_.droppedRate;
        return;
    }
    // The echo is the request itself: never larger, only to its sender.
    if (send_(bytes, host, port))
        ++counters_.echoed;
}

void CoordRelay::handleData_(const RyByteArray& bytes, const std::string& key)
{
    const auto source = byEndpoint_.find(key);
    const std::int64_t now = clock_->nowMs();
    if (source == byEndpoint_.end()) {
        ++counters_.droppedUnbound;
        return;
    }
    const DeviceKey device = source->second;
    auto self = devices_.find(device);
    if (self == devices_.end() || !self->second.bound || expired_(self->second, now)) {
        if (self != devices_.end() && expired_(self->second, now)) {
            byEndpoint_.erase(source);
            self->second.bound = false;
        }
        ++counters_.droppedUnbound;
        return;
    }
    if (!takeFromBucket_(self->second.bucket, bytes.size(), now)) {
        ++counters_.droppedRate;
        return;
    }
    MeshV2DataFrame frame;
    if (!decodeMeshV2DataFrame(bytes, frame)) {
        ++counters_.droppedMalformed;
        return;
    }
    if (frame.sourceClientId.trimmed().toStdString() != device.second) {
        ++counters_.droppedSpoofed;
        return;
    }
    const DeviceKey target{device.first, frame.targetClientId.trimmed().toStdString()};
    const auto to = devices_.find(target);
    if (to == devices_.end() || !to->second.bound || expired_(to->second, now) || target == device) {
        ++counters_.droppedNoTarget;
        return;
    }
    if (send_(bytes, to->second.host, to->second.port))
        ++counters_.forwarded;
}

RyByteArray CoordRelay::cookieFor_(const std::string& endpointKey, const std::string& token) const
{
    const std::string bound = endpointKey + "\n" + token;
    const RyByteArray mac = MeshV2Crypto::hmacSha256(
        cookieSecret_, RyByteArray(bound.data(), bound.size()));
    return mac.size() < static_cast<std::size_t>(kMeshV2BindCookieBytes) ? RyByteArray()
                                                                         : mac.left(kMeshV2BindCookieBytes);
}

bool CoordRelay::expired_(const Endpoint& endpoint, std::int64_t nowMs) const noexcept
{
    return options_.endpointTtlMs > 0 && nowMs - endpoint.lastBindMs > options_.endpointTtlMs;
}

bool CoordRelay::takeFromBucket_(Bucket& bucket, std::size_t bytes, std::int64_t nowMs)
{
    const double elapsedS = nowMs > bucket.lastMs ? static_cast<double>(nowMs - bucket.lastMs) / 1000.0 : 0.0;
    bucket.lastMs = std::max(bucket.lastMs, nowMs);
    // One second's worth is the burst a sender may spend at once.
    const bool countPackets = options_.ratePps > 0;
    const bool countBytes = options_.rateMbps > 0;
    const double pps = static_cast<double>(options_.ratePps);
    const double bps = static_cast<double>(options_.rateMbps) * 125000.0;
    if (countPackets)
        bucket.packets = std::min(pps, bucket.packets + elapsedS * pps);
    if (countBytes)
        bucket.bytes = std::min(bps, bucket.bytes + elapsedS * bps);
    const double size = static_cast<double>(bytes);
    if ((countPackets && bucket.packets < 1.0) || (countBytes && bucket.bytes < size))
        return false;
    if (countPackets)
        bucket.packets -= 1.0;
    if (countBytes)
        bucket.bytes -= size;
    return true;
}

bool CoordRelay::send_(const RyByteArray& bytes, const RyString& host, std::uint16_t port)
{
    if (socket_ == nullptr
        || socket_->writeDatagram(bytes.data(), static_cast<std::int64_t>(bytes.size()), host, port)
               != static_cast<std::int64_t>(bytes.size())) {
        ++counters_.droppedSendFailed;
        return false;
    }
    return true;
}

void CoordRelay::sweep_(std::int64_t nowMs)
{
    for (auto it = byEndpoint_.begin(); it != byEndpoint_.end();) {
        const auto device = devices_.find(it->second);
        if (device == devices_.end() || expired_(device->second, nowMs)) {
            if (device != devices_.end())
                device->second.bound = false;
            it = byEndpoint_.erase(it);
        } else {
            ++it;
        }
    }
}

void CoordRelay::onStatsTimer()
{
    sweep_(clock_->nowMs());
    if (counters_ == lastLogged_)
        return;
    lastLogged_ = counters_;
    const Counters& c = counters_;
    // Routine: at the level of the service's other routine lines, whose
    // empty category is always shown; nothing here calls for attention.
    RY_LOG_DEBUG(nullptr) << "[CoordRelay] received=" << c.received << " forwarded=" << c.forwarded
                              << " echoed=" << c.echoed << " challenged=" << c.challenged
                              << " dropped malformed=" << c.droppedMalformed << " no cookie=" << c.droppedNoCookie
                              << " token=" << c.droppedBadToken << " unbound=" << c.droppedUnbound
                              << " spoofed=" << c.droppedSpoofed << " target=" << c.droppedNoTarget
                              << " rate=" << c.droppedRate << " send=" << c.droppedSendFailed
                              << " endpoints=" << static_cast<std::uint64_t>(byEndpoint_.size());
}
