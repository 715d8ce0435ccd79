/*
 * Turns the relay fields of an authentication reply into a connected UDP socket, then proves the
 * agent's address to the relay by exchanging bind frames. Configuration resets the old relay,
 * stores host, port and token, and connects directly or after a lookup on the worker; both ways
 * end in connectResolved_(), which stores the address and sends the first bind. Incoming datagrams
 * are filtered by sender, then taken as bind answers or passed to the data path. Resets raise
 * generation_, which is how a late lookup finds out that it is stale.
 */
#include "client/agent/mesh/MeshUdpRelay.h"

#include "client/agent/mesh/MeshContext.h"
#include "client/agent/mesh/MeshDataPath.h"
#include "client/agent/mesh/MeshDatagramSocket.h"
#include "client/agent/mesh/MeshLogLimiter.h"
#include "core/platform/sock/Resolver.h"
#include "core/platform/sock/SocketAddress.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "mesh/wire/MeshJsonNumbers.h"
#include "mesh/wire/MeshLogText.h"
#include "mesh/wire/MeshV2BindFrame.h"
#include "mesh/wire/MeshV2Transport.h"

#include <mutex>

namespace {

RyJsonObject objectMember(const RyJsonObject& object, const char* key)
{
    return object.contains(key) ? object.at(key).toObject() : RyJsonObject();
}

bool hasMember(const RyJsonObject& object, const char* key)
{
    return object.contains(key) && !object.at(key).isNull();
}

// "meshV2" first, its "transport" object second.
const RyJsonObject& relayFieldSource(const RyJsonObject& meshV2, const RyJsonObject& transport, const char* key)
{
    // The transport object is used only when meshV2 has no non-null value and transport does; with
    // neither, meshV2 is returned and the caller's own default applies. The result refers to one
    // of the arguments, so both must outlive it.
    return hasMember(meshV2, key) || !hasMember(transport, key) ? meshV2 : transport;
}

RyString textMember(const RyJsonObject& object, const char* key)
{
    return object.contains(key) ? object.at(key).toString().trimmed() : RyString();
}

bool supportsUdp(const MeshContext& context)
{
    bool wss = false;
    bool udp = false;
    transportSupportFlags(normalizeSupportedTransports(context.supportedTransportsSetting()), wss, udp);
    return udp;
}

// The numeric form a sender is compared in: IPv4-mapped IPv6 as dotted IPv4.
RyString canonicalAddress(const RyString& host)
{
    const auto address = ry::plat::sock::SocketAddress::fromText(host.trimmed().toStdString(), 0);
    // Text that is not a numeric address gives an empty string, which configureMeshUdpRelay()
    // takes as the sign that a lookup is needed.
    return address ? RyString(address->text()) : RyString();
}

}  // namespace

MeshUdpRelay::MeshUdpRelay(MeshContext& context, MeshLogLimiter& limiter, std::unique_ptr<MeshDatagramSocket> socket)
    : context_(context), limiter_(limiter), socket_(std::move(socket))
{
    socket_->setReadyReadHandler([this] { onMeshUdpReadyRead(); });
}

MeshUdpRelay::~MeshUdpRelay()
{
    // The handler captures this, so it is detached before the close and cannot run into an object
    // being destroyed.
    socket_->setReadyReadHandler({});
    socket_->close();
}

bool MeshUdpRelay::configureMeshUdpRelay(const RyJsonObject& reply)
{
    if (changeHook_)
        changeHook_();
    if (!supportsUdp(context_)) {
        resetMeshUdpRelay();
        return false;
    }
    if (parseDataTransport(context_.dataTransportSetting()) == MeshV2DataTransport::Wss || !reply.contains("meshV2")
        || !reply.at("meshV2").isObject()) {
        resetMeshUdpRelay();
        return false;
    }
    const RyJsonObject meshV2 = reply.at("meshV2").toObject();
    const RyJsonObject transport = objectMember(meshV2, "transport");
    const bool udpSupported = transport.contains("supportsUdp") && transport.at("supportsUdp").toBool();
    const RyJsonObject& portSource = relayFieldSource(meshV2, transport, "udpPort");
    // Read as 64 bits so that an oversized port reaches the range check below intact; 70000 cut to
    // 16 bits would pass as 4464.
    const std::int64_t port = portSource.contains("udpPort") ? jsonValueToInt64(portSource.at("udpPort"), 0) : 0;
    const RyString token = textMember(relayFieldSource(meshV2, transport, "udpBindToken"), "udpBindToken");
    const RyJsonObject& hostSource = relayFieldSource(meshV2, transport, "udpHost");
    // The control server's host stands in only when udpHost is absent or null. A udpHost that is
    // present but blank stays empty and the reply is refused.
    RyString host = hasMember(hostSource, "udpHost") ? textMember(hostSource, "udpHost")
                                                     : context_.controlServerHostName().trimmed();

    // The previous relay is dropped even when the new fields turn out unusable, so a refused reply
    // leaves nothing configured.
    resetMeshUdpRelay();
    if (!udpSupported || port <= 0 || port > 65535 || token.isEmpty() || host.isEmpty())
        return false;

    host_ = host;
    port_ = static_cast<std::int32_t>(port);
    token_ = token;
    socket_->configure(kMeshRelayReadBufferBytes, kMeshRelayPendingDatagrams, kMeshRelayReceiveBufferBytes);

    const RyString literal = canonicalAddress(host_);
    if (!literal.isEmpty()) {
        connectResolved_(literal);
        // connectFailed_() resets and closes the socket, so an open socket here means the connect
        // went through; readiness comes later, with the relay's answer.
        return ready_ || socket_->isOpen();
    }

    // connectToHost would resolve the name on this thread and freeze the
    // agent for as long as the resolver takes.
    const std::uint64_t generation = generation_;
    const std::string name = host_.toStdString();
    const auto relayPort = static_cast<std::uint16_t>(port_);
    std::weak_ptr<int> alive = alive_;
    MeshContext& context = context_;
    // The worker part uses only the copied name and port and the context, never a member of this
    // object, which may be destroyed meanwhile. The context itself must outlive the task.
    const bool queued = context_.runOnWorker("resolve-mesh-relay", [this, alive, &context, generation, name, relayPort] {
        ry::plat::sock::ResolveHints hints;
        hints.family = ry::plat::sock::Family::IPv4;
        hints.type = ry::plat::sock::SocketType::Datagram;
        const ry::plat::sock::ResolveResult result = ry::plat::sock::Resolver::current().resolve(name.c_str(), relayPort, hints);
        RyString address;
        if (result.error == 0 && !result.addresses.empty())
            address = RyString(result.addresses.front().text());
        context.postToAgentThread([this, alive, generation, address] {
            // The order matters: generation_ is read through this, which is valid only once alive
            // is known not to have expired. Destruction also happens on the agent's thread, so it
            // cannot fall between the check and the use.
            if (alive.expired() || generation != generation_)
                return;
            if (address.isEmpty())
                connectFailed_("Invalid host address");
            else
                connectResolved_(address);
        });
    });
    if (!queued) {
        connectFailed_("Invalid host address");
        return false;
    }
    return true;
}

void MeshUdpRelay::connectResolved_(const RyString& address)
{
    if (!socket_->connectToHost(address, static_cast<std::uint16_t>(port_))) {
        connectFailed_(socket_->errorString());
        return;
    }
    // Stored before the bind goes out, because fromRelay_() refuses every sender while the address
    // is empty.
    setResolvedAddress_(address);
    sendMeshUdpBind();
}

void MeshUdpRelay::connectFailed_(const RyString& errorText)
{
    // Logged before the reset, which clears the host and port the line prints.
    context_.meshLog("Mesh V2 UDP connect failed to " + host_ + ":" + RyString::number(port_) + ": " + errorText);
    resetMeshUdpRelay();
}

void MeshUdpRelay::setResolvedAddress_(const RyString& address)
{
    if (changeHook_)
        changeHook_();
    std::lock_guard<RyMutex> hold(addressLock_);
    resolvedAddress_ = address;
}

RyString MeshUdpRelay::meshRelayAddress() const
{
    std::lock_guard<RyMutex> hold(addressLock_);
    return resolvedAddress_;
}

void MeshUdpRelay::sendMeshUdpBind()
{
    const RyString clientId = context_.localClientId().trimmed();
    // Returns without a log line, since ping ticks also arrive while no relay is configured or a
    // lookup is still running.
    if (clientId.isEmpty() || token_.trimmed().isEmpty() || host_.trimmed().isEmpty() || port_ <= 0
        || !socket_->isOpen())
        return;
    MeshV2BindFrame bind;
    bind.clientId = clientId;
    bind.bindToken = token_;
    bind.cookie = boundCookie_();
    const RyByteArray frame = encodeMeshV2BindFrame(bind);
    const RyString endpoint = host_ + ":" + RyString::number(port_);
    if (frame.isEmpty()) {
        context_.meshLog("Mesh V2 UDP bind encode failed");
        return;
    }
    if (!socket_->writeToRemote(frame)) {
        if (limiter_.allow("udp-bind-send", RyString(), context_.steadySeconds()))
            context_.meshLog("Mesh V2 UDP bind send failed: " + socket_->errorString());
        return;
    }
    if (limiter_.allow("udp-bind-sent", RyString(), context_.steadySeconds()))
        context_.meshLog("Mesh V2 UDP bind sent to " + endpoint);
}

RyByteArray MeshUdpRelay::boundCookie_() const
{
    if (!cookie_.isEmpty())
        return cookie_;
    // Room for the relay's cookie: its answer is never larger than the bind.
    const std::string none(static_cast<std::size_t>(kMeshV2BindCookieBytes), '\0');
    return RyByteArray(none.data(), none.size());
}

void MeshUdpRelay::resetMeshUdpRelay()
{
    // Raised even when nothing was configured, so a lookup in progress is cancelled by any reset.
    ++generation_;
    ready_ = false;
    host_.clear();
    token_.clear();
    cookie_ = RyByteArray();
    port_ = 0;
    setResolvedAddress_(RyString());
    if (socket_->isOpen())
        socket_->close();
    // After the reset, so a listener reads the relay as not ready.
    if (changeHook_)
        changeHook_();
}

void MeshUdpRelay::onPingTick(bool authenticated)
{
    if (authenticated)
        sendMeshUdpBind();
}

bool MeshUdpRelay::fromRelay_(const RyString& host, std::uint16_t port) const
{
    const RyString relay = meshRelayAddress();
    // The sender goes through the same canonical form as the stored address, so an IPv4 relay seen
    // by a dual-stack socket as mapped IPv6 still matches.
    return !relay.isEmpty() && port_ > 0 && port == static_cast<std::uint16_t>(port_) && canonicalAddress(host) == relay;
}

void MeshUdpRelay::onMeshUdpReadyRead()
{
    // Bounded by the socket's queue: each pass takes one datagram out.
    while (socket_->isOpen() && socket_->hasPendingDatagrams()) {
        RyString host;
        std::uint16_t port = 0;
        const RyByteArray datagram = socket_->readDatagram(&host, &port);
        // The empty datagram has already been taken from the queue, so skipping it still moves the
        // loop forward.
        if (datagram.isEmpty())
            continue;
        const RyString sender = meshRemoteLogText(host.toStdString()) + ":" + RyString::number(static_cast<unsigned>(port));
        if (!fromRelay_(host, port)) {
            ++foreignDatagrams_;
            if (limiter_.allow("udp-foreign", RyString(), context_.steadySeconds()))
                context_.meshLog("Mesh V2 UDP dropped unexpected datagram from " + sender);
            continue;
        }
        MeshV2BindFrame answer;
        if (decodeMeshV2BindFrame(datagram, answer)) {
            // The empty-token test keeps a frame with an empty token from matching after a reset
            // has cleared token_.
            if (answer.clientId == context_.localClientId() && answer.bindToken == token_ && !token_.isEmpty()) {
                // The relay checks that this address is ours before it
                // sends us anything else: it answers with a cookie of its
                // own, which the next bind repeats. An answer without one,
                // or with the one sent, is the relay's echo.
                if (!answer.cookie.isEmpty() && answer.cookie != boundCookie_()) {
                    cookie_ = answer.cookie;
                    sendMeshUdpBind();
                    continue;
                }
                if (!ready_)
                    context_.meshLog("Mesh V2 UDP relay ready via " + sender);
                ready_ = true;
                if (changeHook_)
                    changeHook_();
            }
            // Bind frames end here even when the id or token does not match, so they are not
            // offered to the data path.
            continue;
        }
        if (dataPath_ == nullptr || !dataPath_->handleMeshDataFrame(datagram, "UDP Mesh")) {
            if (limiter_.allow("udp-unexpected", RyString(), context_.steadySeconds()))
                context_.meshLog("Mesh V2 UDP dropped unexpected datagram from " + sender);
        }
    }
}

void MeshUdpRelay::threadForeignDatagram(const RyString& host, std::uint16_t port)
{
    ++foreignDatagrams_;
    // Shares its limiter key with onMeshUdpReadyRead(), so foreign datagrams seen by either
    // thread's socket draw on one log allowance.
    if (limiter_.allow("udp-foreign", RyString(), context_.steadySeconds()))
        context_.meshLog("Mesh V2 UDP dropped unexpected datagram from " + meshRemoteLogText(host.toStdString()) + ":"
                         + RyString::number(static_cast<unsigned>(port)));
}

bool MeshUdpRelay::udpUsable() const
{
    // The transport setting is read again on each call, so removing UDP from it stops sending
    // without waiting for a reset.
    return supportsUdp(context_) && ready_ && socket_->isOpen();
}

bool MeshUdpRelay::sendFrame(const RyByteArray& frame, int& systemError, RyString& errorText)
{
    if (socket_->writeToRemote(frame))
        return true;
    // The error number and text are written only on failure; after a successful send the caller's
    // values are untouched.
    systemError = socket_->lastSystemError();
    errorText = socket_->errorString();
    return false;
}
