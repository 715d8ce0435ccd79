/*
 * Keeps one control connection to the service open and decides when to open it again. connectWs
 * checks the settings and the token and opens the socket; onWebSocketConnected then sends the
 * authentication. A loss, seen as a disconnect, an error or missing pongs, runs the first and last
 * loss steps, and the last ones restart at once or go through scheduleReconnect back to connectWs.
 * Timer callbacks carry a copy of controlGeneration and do nothing once it has moved on.
 * connectQueued marks a claimed attempt, and connectionLive keeps one loss from being handled
 * twice.
 */
#include "client/agent/ControlChannel.h"

#include "client/agent/AgentPlaneHooks.h"
#include "client/agent/AgentSettings.h"
#include "client/agent/ControlChannelState.h"
#include "client/agent/ControlPlaneContext.h"
#include "client/agent/ControlSocket.h"
#include "client/agent/ControlUrl.h"
#include "client/agent/INetworkConfigurator.h"
#include "client/common/WsState.h"
#include "core/platform/handle/ErrorNumbers.h"
#include "core/platform/sock/Resolver.h"

#include <algorithm>
#include <climits>

using halvo::api::WsState;

namespace {

// The console shows the number as it always was; the words after it say
// what it means ("10061 connection refused").
RyString numberWithWords(int code)
{
    const RyString words(ry::plat::errorNumberWords(code));
    return RyString::number(code) + (words.isEmpty() ? RyString() : " " + words);
}

constexpr int kUnconnected = 0;
constexpr int kConnecting = 2;
constexpr int kChannelConnected = 3;

// Holds a wide millisecond count within int instead of letting the cast change it: 3000000 s is
// 3000000000 ms and becomes INT_MAX.
int clampToInt(long long value)
{
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// The IPv4 text of a peer address ("::ffff:a.b.c.d" reduced); empty for an
// IPv6 peer or none.
RyString ipv4PeerText(const RyString& address)
{
    RyString text = address;
    if (text.startsWith("::ffff:", 0))
        text = RyString(text.view().substr(7));
    return controlurl::isIpv4Literal(text) ? text : RyString();
}

}  // namespace

ControlChannel::ControlChannel(ControlPlaneContext& context) : context_(context), state_(context.channelState()) {}

void ControlChannel::log_(const RyString& text)
{
    context_.appendLog(text);
}

void ControlChannel::publish_(WsState state, const RyString& text)
{
    context_.emitWsState(state, text);
}

bool ControlChannel::hasControlServer() const
{
    const AgentSettings& s = context_.settings();
    return !s.wsHost.trimmed().isEmpty() || !s.wsHotspot.trimmed().isEmpty();
}

bool ControlChannel::wsIsConnected() const
{
    return context_.controlSocket().state() == kChannelConnected;
}

void ControlChannel::buildControlUrl()
{
    const AgentSettings& s = context_.settings();
    context_.setControlUrl(controlurl::buildControlUrl(s.wsHost, s.wsPort, s.wsSecure, s.wsHotspot));
    std::lock_guard<std::mutex> hold(snapshotMutex_);
    // The finished URL is read back from the settings and copied under the lock, because
    // controlServerHost reads the copy and not the settings.
    snapshotUrl_ = context_.settings().wsUrl;
}

void ControlChannel::updateSnapshot_(bool withPeer)
{
    RyString peer;
    if (withPeer)
        peer = ipv4PeerText(context_.controlSocket().peerAddress());
    std::lock_guard<std::mutex> hold(snapshotMutex_);
    snapshotUrl_ = context_.settings().wsUrl;
    snapshotPeer_ = peer;
}

// Returns true when a connection is already up, under way or waiting for a token refresh, as well
// as after a new attempt; false when the settings or a missing token rule one out. True is no
// promise that the socket opened.
bool ControlChannel::connectWs()
{
    const AgentSettings& s = context_.settings();
    ControlSocket& socket = context_.controlSocket();
    state_.controlAuthFailed = false;
    bool idle = false;
    // Claims the attempt in one atomic step, so a second caller finds the flag set and leaves.
    // Each early return after this must put the flag back to false, or later connects would be
    // skipped.
    if (!state_.connectQueued.compare_exchange_strong(idle, true)) {
        log_("WebSocket connection already queued - skipping duplicate connect request");
        return true;
    }
    if (socket.state() == kConnecting) {
        log_("WebSocket connection already in progress - skipping duplicate connect request");
        state_.connectQueued.exchange(false);
        return true;
    }
    if (socket.state() == kChannelConnected && state_.controlAuthenticated) {
        log_("WebSocket already connected - skipping duplicate connect request");
        state_.connectQueued.exchange(false);
        return true;
    }
    if (!hasControlServer()) {
        log_("No hotspot selected - waiting for local VPN activation");
        publish_(WsState::Idle, "No VPN selected");
        state_.connectQueued.exchange(false);
        return false;
    }
    context_.ensureClientId();
    buildControlUrl();
    const RyString url = s.wsUrl;
    if (url.isEmpty()) {
        log_("ERROR: Server host is empty");
        state_.connectQueued.exchange(false);
        return false;
    }
    if (s.vpnRequireSecureTransport && !controlurl::isSecureControlUrl(url)) {
        log_("ERROR: Refusing insecure VPN transport. Enable WSS/TLS or disable vpn/require_secure_transport for "
             "development only.");
        publish_(WsState::Failed, "Secure transport required");
        state_.connectQueued.exchange(false);
        return false;
    }
    if (context_.currentDeviceToken().trimmed().isEmpty()) {
        // Released before the refresh, so that a connect it leads to is not skipped as already
        // queued.
        state_.connectQueued.exchange(false);
        if (context_.refreshDeviceToken("VPN connection requires a device-scoped token")) {
            publish_(WsState::Working, "Refreshing device token");
            return true;
        }
        log_("ERROR: No device-scoped VPN token is available for the selected VPN");
        publish_(WsState::Failed, "Missing device token");
        return false;
    }
    // Remembers that the adapter is wanted; handleAccepted creates it once the service has
    // assigned a network.
    if (!s.wsHotspot.trimmed().isEmpty() && !context_.tunIsOpen())
        state_.pendingTunActivation = true;
    state_.manualDisconnect = false;
    state_.reconnectScheduled.exchange(false);
    // A new number voids the timers of earlier attempts; the watchdog below takes this one.
    const std::uint64_t generation = ++state_.controlGeneration;
    // The grace counts from the loss of the service, not from the latest
    // attempt: a host that refuses at once is tried again every second, and
    // a countdown each attempt stopped would never run out.
    socket.setCaFile(s.wsCaFile.trimmed());
    socket.setCompressionEnabled(s.wsCompression);
    log_("Connecting to " + url + " ...");
    publish_(WsState::Connecting, "Connecting...");
    updateSnapshot_(false);
    // The socket has no opening time-out of its own: a server that takes the
    // connection and never finishes TLS or the upgrade would hold the channel
    // at "connecting" and every later connect at "already queued".
    context_.singleShot(watchdogMs_, [this, generation] { onConnectWatchdog_(generation); });
    socket.open(url);
    // The open can fail at once, and the flag must not outlive an attempt that has ended.
    if (socket.state() == kUnconnected)
        state_.connectQueued.exchange(false);
    return true;
}

void ControlChannel::onConnectWatchdog_(std::uint64_t generation)
{
    ControlSocket& socket = context_.controlSocket();
    // A connect that succeeded or was replaced has changed the generation, so only the attempt
    // this timer was set for can be aborted.
    if (generation != state_.controlGeneration || socket.state() != kConnecting)
        return;
    log_("WARNING: WebSocket connection attempt timed out after 15s");
    socket.abort();
    // Called by hand to publish the failure and plan the next attempt, as for an error from the
    // socket.
    onWebSocketError(kTimedOutCode);
}

bool ControlChannel::disconnectWs()
{
    ControlSocket& socket = context_.controlSocket();
    // Set before the close, so that the loss handling plans no reconnect. A reconnect timer
    // already running still fires, but canAutoReconnect then turns it away.
    state_.manualDisconnect = true;
    state_.connectQueued.exchange(false);
    state_.reconnectScheduled.exchange(false);
    context_.hooks().cancelOfflineFallback();
    log_("Disconnecting WebSocket...");
    context_.hooks().resetMeshRelay();
    const bool wasConnecting = socket.state() == kConnecting;
    socket.close(1000, RyString());
    // Closing an attempt that never opened is an abort, which reports no
    // "disconnected": publish what its handler would have.
    if (wasConnecting && socket.state() == kUnconnected)
        publish_(WsState::Idle, "Disconnected");
    return true;
}

void ControlChannel::restartControlChannel(bool requestTunActivation)
{
    ControlSocket& socket = context_.controlSocket();
    // An earlier request for the adapter stays in force even when this restart does not ask for
    // one.
    state_.pendingTunActivation = state_.pendingTunActivation || requestTunActivation;
    state_.manualDisconnect = false;
    state_.reconnectScheduled.exchange(false);
    ++state_.controlGeneration;
    const int before = socket.state();
    if (before == kConnecting || before == kChannelConnected) {
        // Set before the close, because loseConnectionLastSteps_ takes it as the order to connect
        // again without delay.
        state_.controlRestartPending = true;
        state_.connectQueued.exchange(false);
        log_("Disconnecting WebSocket...");
        context_.hooks().resetMeshRelay();
        socket.close(1000, RyString());
        // A close before the open is an abort: no "disconnected" comes to
        // reopen the channel, so the restart happens here.
        if (socket.state() == kUnconnected && state_.controlRestartPending) {
            // Still set only if no disconnect handler took the restart during the close; testing
            // and clearing it keeps the channel from being reopened twice.
            state_.controlRestartPending = false;
            const RyString url = context_.settings().wsUrl;
            if (!url.isEmpty()) {
                log_("Reconnecting control channel to " + url);
                connectWs();
            }
        }
        return;
    }
    state_.controlRestartPending = false;
    state_.connectQueued.exchange(false);
    connectWs();
}

// Asked when a reconnect is planned and again when its timer fires, since a manual disconnect or a
// token refresh may come in between.
bool ControlChannel::canAutoReconnect() const
{
    return context_.settings().wsAutoReconnect && !state_.manualDisconnect && !state_.reconnectSuppressed
           && !state_.deviceTokenRefreshInFlight && hasControlServer() && !context_.settings().wsUrl.isEmpty();
}

void ControlChannel::scheduleReconnect()
{
    if (!canAutoReconnect()) {
        if (state_.manualDisconnect)
            log_("Auto-reconnect suppressed by local manual disconnect");
        return;
    }
    bool idle = false;
    if (!state_.reconnectScheduled.compare_exchange_strong(idle, true))
        return;
    const AgentSettings& s = context_.settings();
    int delay = 1;
    // With a hotspot the delay is always 1 s. Without one the setting applies, 5 giving 5000 ms,
    // and zero or a negative value becomes 1 s.
    if (s.wsHotspot.trimmed().isEmpty())
        delay = s.wsReconnectDelayS > 0 ? s.wsReconnectDelayS : 1;
    const std::uint64_t generation = ++state_.controlGeneration;
    log_("Auto-reconnect in " + RyString::number(delay) + "s...");
    context_.singleShot(clampToInt(static_cast<long long>(delay) * 1000), [this, generation] {
        // Cleared before the checks, so that a timer that turns out stale does not block the next
        // schedule.
        state_.reconnectScheduled.exchange(false);
        if (generation != state_.controlGeneration || !canAutoReconnect()
            || context_.controlSocket().state() == kChannelConnected)
            return;
        // A flag left from an earlier attempt would make connectWs skip this one as a duplicate.
        state_.connectQueued.exchange(false);
        log_("Reconnecting to " + context_.settings().wsUrl);
        connectWs();
    });
}

void ControlChannel::onWebSocketConnected()
{
    const AgentSettings& s = context_.settings();
    // Moves the generation on, so the opening watchdog of this attempt no longer acts.
    ++state_.controlGeneration;
    state_.connectQueued.exchange(false);
    state_.reconnectScheduled.exchange(false);
    // Set ahead of the security check, so that a connection closed there still gets the full loss
    // handling.
    state_.connectionLive = true;
    // The countdown goes on until the service answers the authentication:
    // a connection that opens and is dropped again has not brought it back.
    updateSnapshot_(true);
    log_("WebSocket connected to " + s.wsUrl);
    if (s.vpnRequireSecureTransport && !controlurl::isSecureControlUrl(s.wsUrl)) {
        log_("ERROR: Connected transport is not secure, closing session");
        context_.controlSocket().close(1008, "Secure transport required");
        publish_(WsState::Failed, "Secure transport required");
        return;
    }
    context_.ensureClientId();
    state_.controlAuthenticated = false;
    context_.hooks().resetMeshRelay();
    context_.hooks().pruneMeshEndpoints(true);
    context_.sendAuthentication();
    log_("Authenticating with device-scoped VPN credentials and client identity...");
    publish_(WsState::Working, "Authenticating...");
    context_.startPingTimer();
}

void ControlChannel::loseConnectionFirstSteps_()
{
    // Cleared first, so that a later report of the same loss does not run these steps again.
    state_.connectionLive = false;
    context_.stopPingTimer();
    state_.controlAuthenticated = false;
    state_.connectQueued.exchange(false);
    context_.hooks().resetMeshRelay();
    context_.hooks().pruneMeshEndpoints(true);
    if (context_.configurator() != nullptr) {
        ControlPlaneContext* context = &context_;
        context_.runAsync("remove-full-tunnel", [context] {
            // The configurator is fetched anew, as the task runs on its own and the object may be
            // gone by then.
            if (INetworkConfigurator* configurator = context->configurator())
                configurator->removeFullTunnel();
        });
    }
    updateSnapshot_(false);
    log_("WebSocket disconnected (code=" + RyString::number(context_.controlSocket().closeCode()) + ")");
    publish_(WsState::Idle, "Disconnected");
}

void ControlChannel::loseConnectionLastSteps_(std::int64_t lostForMs)
{
    // A pending restart connects at once and skips the offline countdown and the reconnect delay.
    if (state_.controlRestartPending) {
        state_.controlRestartPending = false;
        const RyString url = context_.settings().wsUrl;
        if (!url.isEmpty()) {
            log_("Reconnecting control channel to " + url);
            connectWs();
        }
        return;
    }
    if (!state_.manualDisconnect) {
        context_.hooks().armOfflineFallback(lostForMs);
        scheduleReconnect();
    }
}

void ControlChannel::onWebSocketDisconnected()
{
    // An error that ended this connection already ran the routine.
    if (!state_.connectionLive)
        return;
    loseConnectionFirstSteps_();
    loseConnectionLastSteps_();
}

void ControlChannel::onWebSocketError(int code)
{
    ControlSocket& socket = context_.controlSocket();
    state_.connectQueued.exchange(false);
    log_("WebSocket error: " + numberWithWords(code));
    const RyString detail = socket.errorText().trimmed();
    if (!detail.isEmpty())
        log_("WebSocket detail: " + detail);
    if (state_.connectionLive && socket.state() != kUnconnected) {
        // A transport error is reported before the socket drops the
        // connection: whether this one ended shows on the next turn.
        const std::uint64_t generation = state_.controlGeneration;
        context_.singleShot(0, [this, code, generation] {
            // If the generation moved on, something newer, such as a planned reconnect, has taken
            // over and the error is dropped.
            if (generation == state_.controlGeneration)
                finishError_(code);
        });
        return;
    }
    finishError_(code);
}

void ControlChannel::finishError_(int code)
{
    // An open connection that ends by error reports no "disconnected".
    const bool lost = state_.connectionLive && context_.controlSocket().state() == kUnconnected;
    if (lost)
        loseConnectionFirstSteps_();
    // Published between the two loss steps: after "Disconnected", so that the error replaces that
    // text, and before a new attempt can publish its own.
    publish_(WsState::Failed, "Error " + numberWithWords(code));
    if (lost) {
        loseConnectionLastSteps_();
        return;
    }
    context_.hooks().armOfflineFallback();
    scheduleReconnect();
}

long long ControlChannel::pongTickLimitMs_() const
{
    const long long interval = static_cast<long long>(context_.settings().wsPingIntervalS) * 1000;
    // Two ping intervals with a floor of 2 s: an interval of 5 gives 10000 ms, 0 or 1 gives 2000.
    return std::max<long long>(2 * interval, 2000);
}

bool ControlChannel::checkPongs()
{
    const std::int64_t age = context_.controlSocket().oldestPendingPingAgeMs();
    if (age < 0 || age <= pongTickLimitMs_())
        return false;
    givePongsUp_(age);
    return true;
}

void ControlChannel::expectPong()
{
    const long long wait = std::min<long long>(pongTickLimitMs_(), kPongWaitMs);
    const std::uint64_t generation = state_.controlGeneration;
    context_.singleShot(clampToInt(wait), [this, generation, wait] {
        if (generation != state_.controlGeneration || !wsIsConnected())
            return;
        const std::int64_t age = context_.controlSocket().oldestPendingPingAgeMs();
        // An answered ping no longer counts, and a later one is younger than wait. Equality is
        // enough, as the timer is due just when the ping reaches that age.
        if (age >= wait)
            givePongsUp_(age);
    });
}

void ControlChannel::givePongsUp_(std::int64_t ageMs)
{
    log_("WARNING: Control channel missed its pongs for " + RyString::number(static_cast<long long>(ageMs / 1000))
         + "s, reconnecting");
    // Aborted rather than closed, since a closing handshake needs an answer from a peer that has
    // gone silent. The loss steps run here because an abort reports no disconnect.
    context_.controlSocket().abort();
    if (state_.connectionLive) {
        loseConnectionFirstSteps_();
        // Nothing came back since that ping went out: the service has been
        // gone at least that long.
        loseConnectionLastSteps_(ageMs);
    }
}

RyString ControlChannel::controlServerHost() const
{
    RyString url;
    RyString peer;
    {
        // Both values are copied under the lock, which is released before the lookup below, as
        // that may block.
        std::lock_guard<std::mutex> hold(snapshotMutex_);
        url = snapshotUrl_;
        peer = snapshotPeer_;
    }
    const RyString host = controlurl::controlServerHostPart(url);
    if (host.isEmpty())
        return RyString();
    if (controlurl::isIpv4Literal(host))
        return host;
    // The address of the open connection is preferred to a lookup, which could name another
    // server.
    if (!peer.isEmpty())
        return peer;
    ry::plat::sock::ResolveHints hints;
    hints.family = ry::plat::sock::Family::IPv4;
    const ry::plat::sock::ResolveResult answer = ry::plat::sock::Resolver::current().resolve(host.c_str(), 0, hints);
    if (answer.error != 0 || answer.addresses.empty())
        return RyString();
    return RyString(answer.addresses.front().text());
}

RyString ControlChannel::controlServerHostName() const
{
    return controlurl::controlServerHostName(context_.settings().wsUrl);
}
