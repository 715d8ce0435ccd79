/*
 * Runs the adapter's state changes as pairs: a method on the agent's thread takes a generation,
 * raises the marks, publishes an interim state and queues a task; the task does the blocking work
 * and posts a completion back. The completion compares its generation with the current one before
 * it lowers marks or publishes the outcome. A full-tunnel install joins this scheme only when it
 * fails, by turning itself into a close. Whoever raises a mark must make sure that some path
 * lowers it, or later creates are skipped as duplicates.
 */
#include "client/agent/TunLifecycle.h"

#include "client/agent/AgentContext.h"
#include "client/agent/AgentPlaneHooks.h"
#include "client/agent/AgentSettings.h"
#include "client/agent/INetworkConfigurator.h"
#include "core/io/RyTun.h"

#include <algorithm>

namespace {

constexpr int kFallbackPrefix = 24;
constexpr int kMinMtu = 576;
constexpr int kMaxMtu = 9000;
constexpr int kRelayMtu = 1320;

int usablePrefix(int prefix)
{
    // 0, -1 and 33 all become 24, while 16 and 32 stay as they are.
    return prefix <= 0 || prefix > 32 ? kFallbackPrefix : prefix;
}

RyString upStatus(const RyString& address, int prefix, bool serverAssigned)
{
    RyString text = "UP  " + address + "/" + RyString::number(prefix);
    if (serverAssigned)
        text += " [SERVER]";
    return text;
}

}  // namespace

TunLifecycle::TunLifecycle(AgentContext& context, Marks marks) : context_(context), marks_(marks) {}

RyString TunLifecycle::adapterName() const
{
    const RyString& name = context_.settings().tunAdapterName;
    return name.isEmpty() ? RyString("RyVPN") : name;
}

int TunLifecycle::effectiveTunMtu() const
{
    const AgentSettings& s = context_.settings();
    const int assigned = context_.assignedNetwork().mtu;
    const int value = s.tunUseServerAssignedNetwork && assigned > 0 ? assigned : s.tunMtu;
    // The range is checked after the source is chosen, so a bad assigned value gives 1320 and not
    // the local setting. With an assigned 1400, the result is 1400 without a relay and 1320 with
    // one; 1200 stays 1200 either way.
    if (value < kMinMtu || value > kMaxMtu || (value > kRelayMtu && context_.hooks().meshRelayConfigured()))
        return kRelayMtu;
    return value;
}

bool TunLifecycle::createTun()
{
    const AgentSettings& s = context_.settings();
    const AgentContext::AssignedNetwork assigned = context_.assignedNetwork();
    // The address decides the source for the prefix too, so an assigned address is never paired
    // with the local mask. A server assignment without an address counts as none.
    const bool serverAssigned = s.tunUseServerAssignedNetwork && !assigned.address.isEmpty();
    const RyString address = serverAssigned ? assigned.address : s.tunIp;
    const int prefix = usablePrefix(serverAssigned ? assigned.prefix : s.tunMask);
    const RyString name = adapterName();

    bool expected = false;
    // Test and set happen in one step, so only one request gets past. From here each early return
    // must release the mark; once an open is queued, its completion, or a close that overtakes it,
    // does so.
    if (!marks_.creationQueued.compare_exchange_strong(expected, true)) {
        context_.appendLog("TUN creation already queued - skipping duplicate create request");
        return true;
    }
    // A close lowers creationQueued but raises this mark, so a create issued while the adapter is
    // closing passes the first test and ends here. It is dropped, not remembered for later.
    if (marks_.transitionInProgress.load()) {
        context_.appendLog("TUN transition already in progress - skipping duplicate create request");
        marks_.creationQueued.exchange(false);
        return true;
    }
    RyTun& tun = context_.adapter();
    // Only name, address and prefix are compared: a change of MTU, DNS or metric alone does not
    // reopen the adapter. The state is still published and the site routes reapplied, so the
    // caller sees the same kind of outcome as after an open.
    if (tun.isOpen() && tun.adapterName() == name && tun.address() == address && tun.prefixLength() == prefix) {
        context_.appendLog("TUN interface already matches requested overlay - keeping existing adapter");
        context_.updateSleepBlock();
        lastUpStatus_ = upStatus(address, prefix, serverAssigned);
        context_.publishTunState(true, lastUpStatus_);
        context_.hooks().sendStateReport();
        context_.reapplySiteRoutes();
        marks_.creationQueued.exchange(false);
        return true;
    }
    const bool queued = openTunAsync(address, static_cast<unsigned>(prefix), effectiveTunMtu(), serverAssigned);
    if (!queued)
        marks_.creationQueued.exchange(false);
    return queued;
}

bool TunLifecycle::openTunAsync(const RyString& address, unsigned prefix, int mtu, bool serverAssigned)
{
    if (address.trimmed().isEmpty()) {
        context_.appendLog("ERROR: TUN address is empty");
        context_.publishTunState(false, "FAILED");
        marks_.creationQueued.exchange(false);
        return false;
    }
    const AgentSettings& s = context_.settings();
    // The task works from this copy, so a settings change made after queueing does not alter the
    // address, DNS, metric or full-tunnel choice of an open already on its way.
    OpenRequest request;
    request.adapterName = adapterName();
    request.address = address;
    request.prefix = prefix >= 1 && prefix <= 32 ? static_cast<int>(prefix) : kFallbackPrefix;
    request.mtu = mtu;
    // Widened with its sign: a negative setting becomes a limit too large to
    // matter.
    request.queueLimit = static_cast<std::uint64_t>(static_cast<std::int64_t>(s.perfMaxPacketQueue));
    request.gateway = serverAssigned ? context_.assignedNetwork().gateway : RyString();
    request.dns = s.tunDns;
    request.fullVpn = s.vpnFullMode;
    request.metric = s.tunMetric;
    request.status = upStatus(address, request.prefix, serverAssigned);
    if (request.fullVpn)
        request.status += " [FULL VPN]";
    // fetch_add returns the value before the step, hence the + 1. If the counter was 7, this open
    // carries 8; a close issued meanwhile makes it 9, and the open's completion is then ignored.
    request.generation = marks_.generation.fetch_add(1) + 1;

    RyString line = "Creating TUN " + request.adapterName + " " + address + "/" + RyString::number(request.prefix)
        + " MTU=" + RyString::number(mtu);
    if (serverAssigned)
        line += " [server-assigned]";
    context_.appendLog(line);

    marks_.transitionInProgress.exchange(true);
    context_.updateSleepBlock();
    context_.publishTunState(false, "OPENING");
    if (!context_.runAsync("open-tun", [this, request] { runOpen_(request); })) {
        // A refused task would leave "OPENING" with both marks set, so every
        // later create would be answered "already queued"; it fails now.
        onTunOpenFinished(request.generation, false, "ERROR: Failed to create TUN interface", request.status);
    }
    // This holds for a refused task too: the direct call above has already lowered both marks and
    // published "FAILED".
    return true;
}

void TunLifecycle::runOpen_(const OpenRequest& request)
{
    // createTun also comes here while an adapter is open under another name, address or prefix, so
    // the earlier setup has to go before the new one is opened.
    context_.teardownNetwork();
    RyTun& tun = context_.adapter();
    // openTunAsync passes on the MTU it is given, so the adapter's range is enforced again. Here
    // 400 becomes 576, not the 1320 that effectiveTunMtu would pick.
    tun.setMtu(std::clamp(request.mtu, kMinMtu, kMaxMtu));
    // A limit of 0 is raised to 1.
    tun.setMaxPacketQueue(std::max<std::uint64_t>(request.queueLimit, 1));
    tun.setOffloadMode(context_.adapterOffloadWanted());

    RyString error;
    // Each step runs only if the one before it succeeded, and the first failure supplies the error
    // text. Without a configurator the open adapter alone counts as success.
    if (!tun.open(request.adapterName, request.address, request.prefix)) {
        error = "ERROR: Failed to create TUN interface";
    } else if (INetworkConfigurator* configurator = context_.configurator()) {
        if (!configurator->configure(request.adapterName, request.address, request.prefix, request.mtu,
                                     request.gateway, request.dns)) {
            error = "ERROR: Failed to apply TUN overlay configuration";
        } else if (!configurator->installOverlayRoutes()) {
            error = "ERROR: Failed to install overlay routes";
        } else if (request.fullVpn) {
            // Resolved here: a name lookup must not hold the agent's thread.
            const RyString server = context_.hooks().controlServerHost();
            const RyString relay = context_.hooks().meshRelayAddress();
            if (!configurator->installFullTunnel(server, request.metric, relay))
                error = "ERROR: Full VPN route setup failed; TUN closed to prevent overlay-only full tunnel";
        }
    }
    // A failure after tun.open would otherwise leave an adapter up with part of its configuration,
    // so everything is torn down before the result is posted.
    if (!error.isEmpty())
        context_.teardownNetwork();
    const bool success = error.isEmpty();
    context_.invokeInObjectThread([this, generation = request.generation, success, error, status = request.status] {
        onTunOpenFinished(generation, success, error, status);
    });
}

void TunLifecycle::onTunOpenFinished(std::uint64_t generation, bool success, const RyString& error,
                                     const RyString& status)
{
    // After a newer step the marks belong to that step. Lowering them here would let a create
    // start while, for example, a close is still running.
    if (generation != marks_.generation.load())
        return;
    marks_.creationQueued.exchange(false);
    marks_.transitionInProgress.exchange(false);
    context_.updateSleepBlock();
    if (success) {
        lastUpStatus_ = status;
        context_.appendLog("TUN interface " + status);
        context_.publishTunState(true, status);
        context_.hooks().sendStateReport();
        context_.applySiteRoutes();
        return;
    }
    if (!error.isEmpty())
        context_.appendLog(error);
    context_.publishTunState(false, "FAILED");
    context_.hooks().sendStateReport();
}

bool TunLifecycle::closeTun()
{
    // Moving the generation first makes any pending open completion stale. That completion can
    // then no longer lower creationQueued, so the next line does it in its place.
    const std::uint64_t generation = marks_.generation.fetch_add(1) + 1;
    marks_.creationQueued.exchange(false);
    marks_.transitionInProgress.exchange(true);
    context_.updateSleepBlock();
    context_.publishTunState(false, "CLOSING");
    if (!context_.runAsync("close-tun", [this, generation] { runClose_(generation); })) {
        // Nothing will close the adapter: it stays as it is, and the state
        // shown goes back to what it is.
        marks_.transitionInProgress.exchange(false);
        context_.updateSleepBlock();
        context_.appendLog("WARNING: Failed to queue TUN close; adapter left as it is");
        const bool open = context_.adapter().isOpen();
        context_.publishTunState(open, open ? lastUpStatus_ : RyString("closed"));
    }
    return true;
}

void TunLifecycle::runClose_(std::uint64_t generation)
{
    // Read before the teardown, which closes the adapter; it decides only whether the closing is
    // logged.
    const bool wasOpen = context_.adapter().isOpen();
    context_.teardownNetwork();
    context_.invokeInObjectThread([this, generation, wasOpen] { onTunClosed(generation, wasOpen); });
}

void TunLifecycle::onTunClosed(std::uint64_t generation, bool wasOpen)
{
    // When a second close is issued before the first has finished, the first completion stops here
    // and the second one reports the state.
    if (generation != marks_.generation.load())
        return;
    marks_.transitionInProgress.exchange(false);
    context_.updateSleepBlock();
    if (wasOpen)
        context_.appendLog("TUN interface closed");
    context_.publishTunState(false, "closed");
    context_.hooks().sendStateReport();
}

bool TunLifecycle::installFullTunnel()
{
    if (context_.configurator() == nullptr) {
        context_.appendLog("ERROR: Network configurator unavailable");
        return false;
    }
    if (!context_.adapter().isOpen())
        return false;
    const int metric = context_.settings().tunMetric;
    // The generation is read but not moved, because a successful install changes neither the marks
    // nor the published state. The task uses the value to tell whether an open or close came after
    // it.
    const std::uint64_t generation = marks_.generation.load();
    return context_.runAsync("install-full-tunnel",
                             [this, metric, generation] { runFullTunnel_(metric, generation); });
}

void TunLifecycle::runFullTunnel_(int metric, std::uint64_t queuedGeneration)
{
    INetworkConfigurator* configurator = context_.configurator();
    if (configurator == nullptr)
        return;
    // Both addresses are looked up here, off the agent's thread.
    const RyString server = context_.hooks().controlServerHost();
    const RyString relay = context_.hooks().meshRelayAddress();
    if (configurator->installFullTunnel(server, metric, relay))
        return;
    // An adapter left up with overlay routes only would pass traffic the
    // user expects in the tunnel around it.
    std::uint64_t current = queuedGeneration;
    // Queued at 5 and still at 5, the counter becomes 6 and this task owns the closing. If a close
    // has already made it 6, the exchange fails and writes 6 into current, which the posted check
    // below compares against.
    if (!marks_.generation.compare_exchange_strong(current, queuedGeneration + 1)) {
        // An open or close issued after this task was queued owns the
        // state: taking a newer generation here would drop its completion
        // (a close queued behind would end "FAILED", not "closed"). The
        // adapter still goes; the state is reported only when no newer
        // step is under way (one the worker refused).
        context_.teardownNetwork();
        context_.invokeInObjectThread([this, current] {
            if (marks_.generation.load() != current || marks_.transitionInProgress.load())
                return;
            context_.updateSleepBlock();
            context_.appendLog("ERROR: Full VPN route setup failed; closing TUN to prevent overlay-only full tunnel");
            context_.publishTunState(false, "FAILED");
            context_.hooks().sendStateReport();
        });
        return;
    }
    const std::uint64_t generation = queuedGeneration + 1;
    // The failed install now acts as a close. The atomics are changed right here on the worker,
    // while everything published goes through the agent's thread.
    marks_.creationQueued.exchange(false);
    marks_.transitionInProgress.exchange(true);
    // Posted before the teardown so that "CLOSING" can be shown while it runs; "FAILED" follows
    // after it. Each closure checks the generation for itself, since a new open or close may
    // arrive between the two.
    context_.invokeInObjectThread([this, generation] {
        if (marks_.generation.load() != generation)
            return;
        context_.updateSleepBlock();
        context_.appendLog("ERROR: Full VPN route setup failed; closing TUN to prevent overlay-only full tunnel");
        context_.publishTunState(false, "CLOSING");
    });
    context_.teardownNetwork();
    context_.invokeInObjectThread([this, generation] {
        if (marks_.generation.load() != generation)
            return;
        marks_.transitionInProgress.exchange(false);
        context_.updateSleepBlock();
        context_.publishTunState(false, "FAILED");
        context_.hooks().sendStateReport();
    });
}

bool TunLifecycle::removeFullTunnel()
{
    // No generation is taken, as removing the routes leaves the adapter and its published state
    // alone. The configurator is looked up when the task runs, and without one the task does
    // nothing.
    return context_.runAsync("remove-full-tunnel", [this] {
        if (INetworkConfigurator* configurator = context_.configurator())
            configurator->removeFullTunnel();
    });
}
