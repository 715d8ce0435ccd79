/*
 * Changes the host's DNS, routes, interface forwarding and nft rules with commands from
 * NetCommands and calls to HostNetwork, and keeps what it needs to undo the last three. configure
 * comes first: it stores the adapter name and address, and the installs refuse to add anything
 * while either is empty. An install remembers the selectors or routes it used, its removal repeats
 * them, and an install that fails midway takes back its own earlier steps. The calls that touch
 * the host begin with a once-per-process sweep, so leftovers of a killed run go before our own
 * first change.
 */
#include "client/agent/NetworkConfigurator.h"

#include "client/agent/NetCommands.h"
#include "client/agent/NetworkConfiguratorFunctions.h"
#include "client/agent/NftListing.h"
#include "core/platform/fs/DurableReplace.h"
#include "core/platform/fs/FileOps.h"
#include "core/platform/fs/PrivateFile.h"
#include "core/platform/fs/StandardFolders.h"
#include "core/platform/netcfg/HostNetwork.h"
#include "core/platform/proc/CommandRunner.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"

#include <atomic>

using ry::plat::netcfg::HostNetwork;
using ry::plat::proc::CommandResult;
using ry::plat::proc::CommandRunner;

namespace {

// One flag for the process, not one per object: the sweep flushes every route that carries our
// protocol tag, so a second sweep by another instance would also delete routes still in use.
std::atomic<bool> sweepDone{false};

// What a run reports as its code: the tool's exit code, 258 for one killed at
// its time limit, else why it did not start (2 for a missing tool, 1223 for
// a cancelled run).
constexpr int kTimedOutCode = 258;
// A delete by name that finds no rule (or no table) fails as netsh does for
// a missing rule.
constexpr int kNoSuchRuleCode = 1;
constexpr std::size_t kMaxOutputLine = 200;

// For one destination the kernel prefers the lowest metric. A delete names the metric too, so an
// add and its delete must use the same constant.
constexpr int kOverlayMetric = 1;
constexpr int kSubnetMetric = 5;
constexpr int kSiteMetric = 5;
constexpr int kExclusionMetric = 1;

constexpr const char* kMulticast = "224.0.0.0/4";
constexpr const char* kBroadcast = "255.255.255.255/32";
// The two halves together cover all of IPv4, and a /1 is more specific than the default route's
// /0. They therefore win whatever metric the physical default route has, and that route can stay
// untouched.
constexpr const char* kLowerHalf = "0.0.0.0/1";
constexpr const char* kUpperHalf = "128.0.0.0/1";
constexpr const char* kFirewallTable = "halvo";

// suffix goes into the rule's name, by which deleteRuleByName_ finds the rule again, and into the
// log lines. fromOverlay decides which of the two subnets is the source.
struct RuleKind {
    const char* suffix;
    bool fromOverlay;  // traffic from the overlay into the site, else back
};
// "in" with local L and remote R allows R to L, "out" L to R: both mesh
// rules allow overlay to site, both lan rules site to overlay. Four rules,
// so names, counts and log lines match one to one.
constexpr RuleKind kRuleKinds[] = {
    {"mesh-in", true},
    {"mesh-out", true},
    {"lan-in", false},
    {"lan-out", false},
};

// The first non-empty line of a tool's output, at most 200 bytes, control
// bytes as blanks.
RyString firstOutputLine(const std::string& output)
{
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        std::string line = output.substr(start, end - start);
        for (char& ch : line) {
            if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F)
                ch = ' ';
        }
        // Control bytes are blanked before this test, so a line holding only a tab or a carriage
        // return counts as empty. An output of an empty line, a tab line and then "Error: x" with
        // a trailing carriage return gives "Error: x".
        const std::size_t first = line.find_first_not_of(' ');
        if (first != std::string::npos) {
            const std::size_t last = line.find_last_not_of(' ');
            line = line.substr(first, last - first + 1);
            if (line.size() > kMaxOutputLine)
                line.resize(kMaxOutputLine);
            return RyString(std::move(line));
        }
        start = end + 1;
    }
    return RyString();
}

// The time limit is tested first, so a killed run reports 258 whatever its other fields hold.
// exitCode is read only for a program that started and stayed within the limit.
int resultCode(const CommandResult& result)
{
    if (result.timedOut)
        return kTimedOutCode;
    if (!result.started)
        return result.errorNumber;
    return result.exitCode;
}

RyString cidrText(const RyString& network, std::int32_t prefixLength)
{
    return network + "/" + RyString::number(prefixLength);
}

RyString hostRoute(const RyString& address)
{
    return address + "/32";
}

// Site route installs and removals both filter through here, so installedSiteRoutes_ can hold the
// caller's list as given and the removal still visits the same routes as the install.
std::vector<SiteRoute> validRoutes(const std::vector<SiteRoute>& routes)
{
    std::vector<SiteRoute> valid;
    for (const SiteRoute& route : routes) {
        if (route.isValid())
            valid.push_back(route);
    }
    return valid;
}

}  // namespace

NetworkConfigurator::NetworkConfigurator(LogSink logSink) : logSink_(std::move(logSink)) {}

// Undoes nothing on the host: routes, rules and forwarding stay in place unless removeAll or the
// matching removal has run before.
NetworkConfigurator::~NetworkConfigurator() = default;

// Lets the next call sweep again within the same process. That sweep would also flush routes
// installed in the meantime, so call this with nothing installed.
void NetworkConfigurator::TEST_resetSweep()
{
    sweepDone.store(false);
}

// saveForwardingState_ repeats the folder name when it prepares the folder; the two must stay
// alike, or the file would be written to a folder nobody prepared.
std::string NetworkConfigurator::forwardingStatePath()
{
    return ry::plat::userRuntimeFolder("halvo-netcfg") + "/forwarding.json";
}

void NetworkConfigurator::log_(const RyString& text) const
{
    if (logSink_)
        logSink_(text);
}

// ---- command runner -------------------------------------------------------

bool NetworkConfigurator::run_(const NetCommand& command, const RyString& description, bool strict)
{
    // Logged before the run, so a command that blocks until its time limit is already visible in
    // the log.
    log_(description + ": " + command.text());
    const CommandResult result = CommandRunner::current().run(command.program, command.arguments);
    if (result.succeeded())
        return true;
    reportFailure_(description, resultCode(result), result.output, strict);
    return false;
}

// strict only selects the log level; the caller's result does not depend on it. The output line is
// added only when the tool printed something readable, so a silent failure logs a single line.
void NetworkConfigurator::reportFailure_(const RyString& description, int rc, const std::string& output,
                                         bool strict) const
{
    const RyString level = strict ? "ERROR: " : "WARNING: ";
    log_(level + description + " failed (rc=" + RyString::number(rc) + ")");
    const RyString line = firstOutputLine(output);
    if (!line.isEmpty())
        log_(level + description + " output: " + line);
}

bool NetworkConfigurator::runCommand_(const NetCommand& command, const RyString& description)
{
    return run_(command, description, true);
}

// For steps whose failure must not stop the ones after it, such as deleting a route that has
// already gone. The result is dropped and a failure shows up only as a warning.
void NetworkConfigurator::runCommandBestEffort_(const NetCommand& command, const RyString& description)
{
    run_(command, description, false);
}

// ---- lookups ----------------------------------------------------------------

RyString NetworkConfigurator::kernelName_(std::uint32_t index)
{
    // The index lookups return 0 for "not found", so 0 becomes an empty name here and a caller may
    // test either the index or the name.
    if (index == 0)
        return RyString();
    return RyString(HostNetwork::current().interfaceName(static_cast<int>(index)));
}

// Finds the adapter by its stored name or, failing that for a link, by the assigned address. Links
// are tried in listing order and the first that matches either way wins. The result is 0 when
// nothing matches or either listing fails, and callers must treat 0 as "no adapter". It is looked
// up anew on each call, so an adapter that was recreated gets its current index.
std::uint32_t NetworkConfigurator::tunInterfaceIndex_()
{
    std::vector<ry::plat::netcfg::LinkRow> links;
    std::vector<ry::plat::netcfg::AddressRow> addresses;
    if (!HostNetwork::current().links(links).ok() || !HostNetwork::current().ipv4Addresses(addresses).ok())
        return 0;
    const RyString name = adapterName_.trimmed();
    const std::uint32_t assigned = parseIPv4(assignedAddress_);
    for (const auto& link : links) {
        // A link with an alias is compared by that alias alone; its kernel name counts only when
        // there is no alias.
        const std::string& friendly = link.alias.empty() ? link.name : link.alias;
        if (!name.isEmpty() && friendly == name.toStdString())
            return static_cast<std::uint32_t>(link.index);
        // Without this, an address that parses to 0 would match any row whose local address is 0
        // too.
        if (assigned == 0)
            continue;
        for (const auto& address : addresses) {
            if (address.index == link.index && address.local == assigned)
                return static_cast<std::uint32_t>(link.index);
        }
    }
    return 0;
}

std::uint32_t NetworkConfigurator::findInterfaceIndex_(const RyString& name)
{
    const RyString wanted = name.trimmed();
    if (wanted.isEmpty())
        return 0;
    std::vector<ry::plat::netcfg::LinkRow> links;
    if (!HostNetwork::current().links(links).ok())
        return 0;
    for (const auto& link : links) {
        // Unlike the adapter lookup, this accepts the kernel name even when the link has an alias,
        // so a site's LAN interface can be given either way. The comparison is exact after
        // trimming.
        if (link.name == wanted.toStdString() || (!link.alias.empty() && link.alias == wanted.toStdString()))
            return static_cast<std::uint32_t>(link.index);
    }
    return 0;
}

RyString NetworkConfigurator::detectDefaultGateway_(std::uint32_t tunIndex)
{
    // The device is a second result beside the returned gateway, since the exclusion routes and
    // their deletes name both. It is cleared first so that a failed lookup does not leave the
    // device of an earlier call.
    defaultDevice_.clear();
    ry::plat::netcfg::DefaultRoute route;
    if (!HostNetwork::current().defaultRoute(static_cast<int>(tunIndex), route).ok() || !route.found)
        return RyString();
    defaultDevice_ = RyString(route.name);
    return RyString(route.gateway);
}

// ---- configure --------------------------------------------------------------

bool NetworkConfigurator::configure(const RyString& adapterName, const RyString& address, std::int32_t prefixLength,
                                    std::int32_t mtu, const RyString& gateway, const RyString& dnsAddress)
{
    sweepLeftovers();
    // All checks come before the first field is stored, so a refused call leaves the earlier
    // configuration as it was.
    if (!isValidIPv4(address)) {
        log_("ERROR: Refusing network configuration with invalid assigned IPv4 address");
        return false;
    }
    const RyString trimmedGateway = gateway.trimmed();
    if (!trimmedGateway.isEmpty() && !isValidIPv4(trimmedGateway)) {
        log_("ERROR: Refusing network configuration with invalid gateway IPv4 address");
        return false;
    }
    const RyString trimmedDns = dnsAddress.trimmed();
    if (!trimmedDns.isEmpty() && !isValidIPv4(trimmedDns)) {
        log_("ERROR: Refusing network configuration with invalid DNS IPv4 address");
        return false;
    }
    // A prefix of 0 is refused as well: the VPN subnet route would otherwise cover all of IPv4.
    if (prefixLength < 1 || prefixLength > 32) {
        log_("ERROR: Refusing network configuration with invalid IPv4 prefix");
        return false;
    }
    if (mtu < 576 || mtu > 9000) {
        log_("ERROR: Refusing network configuration with invalid MTU");
        return false;
    }
    if (!isSafeInterfaceName(adapterName)) {
        log_("ERROR: Refusing network configuration with unsafe adapter name");
        return false;
    }

    // The fields are stored before the DNS step because tunInterfaceIndex_ finds the adapter by
    // adapterName_ and assignedAddress_. Address, prefix and MTU are only checked and remembered
    // here; the DNS server is the one setting this method applies to the host.
    adapterName_ = adapterName;
    // Canonical forms: ip and nft read a leading zero as octal, so the text
    // as given could name another network.
    assignedAddress_ = canonicalIPv4(address);
    prefixLength_ = prefixLength;
    mtu_ = mtu;
    gateway_ = trimmedGateway.isEmpty() ? RyString() : canonicalIPv4(trimmedGateway);
    // DNS is optional: without a server the configuration is complete at this point, and the
    // adapter need not be found.
    if (trimmedDns.isEmpty())
        return true;

    // The resolver is reached over the system bus from any namespace; without
    // its stub listener here it would configure some other namespace's link.
    if (!HostNetwork::current().resolverAvailable()) {
        log_("WARNING: TUN DNS not set: systemd-resolved is not available for this network namespace");
        return true;
    }
    const RyString tunName = kernelName_(tunInterfaceIndex_());
    // A server was asked for but the adapter cannot be found, so the call fails. The fields above
    // stay stored; removeAll clears them.
    if (tunName.isEmpty()) {
        reportFailure_("Setting TUN DNS", 2, std::string(), true);
        return false;
    }
    return runCommand_(NetCommands::setDns(tunName, canonicalIPv4(trimmedDns)), "Setting TUN DNS");
}

// ---- overlay routes ---------------------------------------------------------

bool NetworkConfigurator::installOverlayRoutes()
{
    sweepLeftovers();
    if (overlayRoutesInstalled_)
        return true;
    if (adapterName_.isEmpty() || assignedAddress_.isEmpty()) {
        log_("ERROR: Cannot install overlay routes without an active TUN interface");
        return false;
    }
    if (!isValidIPv4(assignedAddress_) || (!gateway_.isEmpty() && !isValidIPv4(gateway_))) {
        log_("ERROR: Cannot install overlay routes with invalid IPv4 parameters");
        return false;
    }
    // Set before the first add because the rollback below goes through removeOverlayRoutes, which
    // returns at once while the flag is false. Each failure path after this line must end with the
    // flag false again.
    overlayRoutesInstalled_ = true;

    // The stale deletes are scoped to the TUN's name, so the index comes
    // first; without it an unscoped delete could take someone else's route.
    const std::uint32_t tunIndex = tunInterfaceIndex_();
    const RyString tunName = kernelName_(tunIndex);
    if (!tunName.isEmpty()) {
        // No gateway is named, so a copy left with a different gateway matches too. On a fresh
        // adapter there is nothing to delete, and the failure is only a warning.
        runCommandBestEffort_(NetCommands::routeDelete(kMulticast, RyString(), tunName, kOverlayMetric),
                              "Removing previous multicast overlay route");
        runCommandBestEffort_(NetCommands::routeDelete(kBroadcast, RyString(), tunName, kOverlayMetric),
                              "Removing previous limited broadcast overlay route");
    }
    // One of the two selectors is enough: with a gateway the kernel works out the device itself,
    // but with neither the route would have no target.
    if (gateway_.isEmpty() && tunName.isEmpty()) {
        log_("ERROR: Cannot install peer overlay routes without a TUN interface index");
        overlayRoutesInstalled_ = false;
        return false;
    }
    // Kept for the removal, which must name the same gateway and device as the add. By then the
    // adapter may be gone and its name could no longer be looked up.
    overlaySelectors_ = RouteSelectors{gateway_, tunName};

    // The broadcast route is tried only after the multicast one succeeded. On a failure the
    // removal still tries to delete every overlay route, and those that were not added cost only a
    // warning.
    if (!runCommand_(NetCommands::routeAdd(kMulticast, overlaySelectors_.via, overlaySelectors_.device, kOverlayMetric),
                     "Adding multicast overlay route")
        || !runCommand_(
            NetCommands::routeAdd(kBroadcast, overlaySelectors_.via, overlaySelectors_.device, kOverlayMetric),
            "Adding limited broadcast overlay route")) {
        removeOverlayRoutes();
        return false;
    }
    RyString network;
    RyString mask;
    // The subnet route is best effort, unlike the two above: if adding it fails, the install still
    // succeeds and keeps the other routes.
    if (ipv4NetworkAndMask(assignedAddress_, prefixLength_, network, mask)) {
        runCommandBestEffort_(NetCommands::routeAdd(cidrText(network, prefixLength_), overlaySelectors_.via,
                                                    overlaySelectors_.device, kSubnetMetric),
                              "Adding VPN subnet route");
    }
    log_("Overlay routes installed");
    return true;
}

void NetworkConfigurator::removeOverlayRoutes()
{
    sweepLeftovers();
    if (!overlayRoutesInstalled_)
        return;
    const RouteSelectors& s = overlaySelectors_;
    runCommandBestEffort_(NetCommands::routeDelete(kMulticast, s.via, s.device, kOverlayMetric),
                          "Removing multicast overlay route");
    runCommandBestEffort_(NetCommands::routeDelete(kBroadcast, s.via, s.device, kOverlayMetric),
                          "Removing limited broadcast overlay route");
    // The subnet is worked out again from the stored address and prefix instead of being
    // remembered. Routes must therefore be removed before configure stores another address, and
    // before removeAll clears the fields.
    RyString network;
    RyString mask;
    if (ipv4NetworkAndMask(assignedAddress_, prefixLength_, network, mask)) {
        runCommandBestEffort_(
            NetCommands::routeDelete(cidrText(network, prefixLength_), s.via, s.device, kSubnetMetric),
                              "Removing VPN subnet route");
    }
    overlayRoutesInstalled_ = false;
    overlaySelectors_ = RouteSelectors();
    log_("Overlay routes removed");
}

// ---- full tunnel ------------------------------------------------------------

bool NetworkConfigurator::installFullTunnel(const RyString& controlServerAddress, std::int32_t routeMetric)
{
    return installFullTunnel(controlServerAddress, routeMetric, RyString());
}

bool NetworkConfigurator::installFullTunnel(const RyString& controlServerAddress, std::int32_t routeMetric,
                                            const RyString& relayAddress)
{
    sweepLeftovers();
    if (fullTunnelInstalled_)
        return true;
    if (adapterName_.isEmpty() || assignedAddress_.isEmpty()) {
        log_("ERROR: Cannot install full tunnel without an active TUN interface");
        return false;
    }
    // Without a VPN gateway there is nothing to send the half-default routes through, so this mode
    // is declined with a warning before any route is changed.
    if (gateway_.isEmpty()) {
        log_("WARNING: Full tunnel is not available in this Mesh V2-only runtime");
        return false;
    }
    const RyString server = controlServerAddress.trimmed();
    // An invalid server address refuses the whole install, while an empty one only means that no
    // server exclusion is added.
    if (!isValidIPv4(assignedAddress_) || !isValidIPv4(gateway_) || (!server.isEmpty() && !isValidIPv4(server))) {
        log_("ERROR: Cannot install full tunnel with invalid IPv4 parameters");
        return false;
    }
    const std::uint32_t tunIndex = tunInterfaceIndex_();
    // Read before any of our routes go in, so the exclusions point at the gateway in use on the
    // physical side. The lookup also fills defaultDevice_.
    defaultGateway_ = detectDefaultGateway_(tunIndex);
    if (defaultGateway_.isEmpty()) {
        log_("ERROR: Cannot detect default gateway");
        return false;
    }
    if (!isValidIPv4(defaultGateway_)) {
        log_("ERROR: Detected default gateway is not a valid IPv4 address");
        return false;
    }
    defaultGateway_ = canonicalIPv4(defaultGateway_);

    const RyString serverText = server.isEmpty() ? RyString() : canonicalIPv4(server);
    // The exclusions go in before the half-default routes: a /32 is more specific than a /1, so
    // the server's connection stays on the physical gateway with no moment in which the tunnel
    // would catch it.
    if (!serverText.isEmpty()) {
        if (!runCommand_(NetCommands::routeAdd(hostRoute(serverText), defaultGateway_, defaultDevice_,
                                               kExclusionMetric),
                         "Adding WebSocket server exclusion route"))
            return false;
        // Recorded only after the add succeeded, so a rollback or removal deletes the host route
        // only if this install added it.
        serverExclusionAddress_ = serverText;
    }
    const RyString relay = relayAddress.trimmed();
    // An invalid relay address counts as no relay and does not fail the install.
    const RyString relayText = isValidIPv4(relay) ? canonicalIPv4(relay) : RyString();
    // A relay on the same host as the server is already covered; adding the same /32 with the same
    // metric again would fail and undo the install.
    if (!relayText.isEmpty() && relayText != serverText) {
        if (!runCommand_(NetCommands::routeAdd(hostRoute(relayText), defaultGateway_, defaultDevice_,
                                               kExclusionMetric),
                         "Adding UDP relay exclusion route")) {
            if (!serverExclusionAddress_.isEmpty()) {
                runCommandBestEffort_(NetCommands::routeDelete(hostRoute(serverExclusionAddress_), defaultGateway_,
                                                               defaultDevice_, kExclusionMetric),
                                      "Removing WebSocket server exclusion route");
            }
            serverExclusionAddress_.clear();
            return false;
        }
        relayExclusionAddress_ = relayText;
    }

    // Selectors and metric are stored together, since the deletes must repeat both. A later
    // removal thus does not depend on the caller's metric or on the adapter still being found.
    tunnelSelectors_ = RouteSelectors{gateway_, kernelName_(tunIndex)};
    tunnelMetric_ = routeMetric;
    const bool lowerAdded = runCommand_(
        NetCommands::routeAdd(kLowerHalf, tunnelSelectors_.via, tunnelSelectors_.device, tunnelMetric_),
        "Adding lower half default route");
    const bool upperAdded = lowerAdded
        && runCommand_(NetCommands::routeAdd(kUpperHalf, tunnelSelectors_.via, tunnelSelectors_.device, tunnelMetric_),
                       "Adding upper half default route");
    // Undone by hand here because fullTunnelInstalled_ is still false and removeFullTunnel would
    // do nothing. The lower half is deleted only if it was added. The half routes go first and the
    // exclusions last, so server and relay traffic stays out of the tunnel until the tunnel routes
    // are gone.
    if (!upperAdded) {
        if (lowerAdded) {
            runCommandBestEffort_(
                NetCommands::routeDelete(kLowerHalf, tunnelSelectors_.via, tunnelSelectors_.device, tunnelMetric_),
                "Removing lower half default route");
        }
        if (!relayExclusionAddress_.isEmpty()) {
            runCommandBestEffort_(NetCommands::routeDelete(hostRoute(relayExclusionAddress_), defaultGateway_,
                                                           defaultDevice_, kExclusionMetric),
                                  "Removing UDP relay exclusion route");
        }
        if (!serverExclusionAddress_.isEmpty()) {
            runCommandBestEffort_(NetCommands::routeDelete(hostRoute(serverExclusionAddress_), defaultGateway_,
                                                           defaultDevice_, kExclusionMetric),
                                  "Removing WebSocket server exclusion route");
        }
        serverExclusionAddress_.clear();
        relayExclusionAddress_.clear();
        return false;
    }
    fullTunnelInstalled_ = true;
    log_("Full tunnel routes installed");
    return true;
}

void NetworkConfigurator::removeFullTunnel()
{
    sweepLeftovers();
    if (!fullTunnelInstalled_)
        return;
    const RouteSelectors& s = tunnelSelectors_;
    // The same order as in the rollback: the exclusions must outlast the half-default routes, or
    // the server's traffic would briefly follow the tunnel.
    runCommandBestEffort_(NetCommands::routeDelete(kLowerHalf, s.via, s.device, tunnelMetric_),
                          "Removing lower half default route");
    runCommandBestEffort_(NetCommands::routeDelete(kUpperHalf, s.via, s.device, tunnelMetric_),
                          "Removing upper half default route");
    if (!serverExclusionAddress_.isEmpty()) {
        runCommandBestEffort_(NetCommands::routeDelete(hostRoute(serverExclusionAddress_), defaultGateway_,
                                                       defaultDevice_, kExclusionMetric),
                              "Removing WebSocket server exclusion route");
    }
    if (!relayExclusionAddress_.isEmpty()) {
        runCommandBestEffort_(NetCommands::routeDelete(hostRoute(relayExclusionAddress_), defaultGateway_,
                                                       defaultDevice_, kExclusionMetric),
                              "Removing UDP relay exclusion route");
    }
    fullTunnelInstalled_ = false;
    serverExclusionAddress_.clear();
    relayExclusionAddress_.clear();
    // The gateway and device are forgotten only now, after the exclusion deletes have used them.
    // The next install detects them anew, as the device may have moved to another network.
    defaultGateway_.clear();
    defaultDevice_.clear();
    tunnelSelectors_ = RouteSelectors();
    log_("Full tunnel routes removed");
}

// ---- site routes ------------------------------------------------------------

bool NetworkConfigurator::installSiteRoutes(const std::vector<SiteRoute>& routes)
{
    sweepLeftovers();
    const RyString key = siteRoutesSignature(routes, false);
    // Both tests are needed. The key is stored before the routes are added, so after a failed
    // install it equals the new one while nothing is installed, and the same set must then be
    // tried again.
    if (siteRoutesInstalled_ && key == siteRoutesKey_)
        return true;
    // Must run before the new key is stored, because the removal clears siteRoutesKey_.
    removeSiteRoutes();
    siteRoutesKey_ = key;
    // An empty key ends the call successfully with the old set gone and nothing new installed.
    if (key.isEmpty())
        return true;
    if (adapterName_.isEmpty() || assignedAddress_.isEmpty()) {
        log_("ERROR: Cannot install site routes without an active TUN interface");
        return false;
    }
    const std::uint32_t tunIndex = tunInterfaceIndex_();
    // With a gateway a missing index is acceptable, since the route can be described by the
    // gateway alone.
    if (tunIndex == 0 && gateway_.isEmpty()) {
        log_("ERROR: Cannot install site routes without a TUN interface index");
        return false;
    }
    const RyString tunName = kernelName_(tunIndex);
    siteSelectors_ = RouteSelectors{gateway_, tunName};
    // Holds what this call has added so far, so a failure takes back just that, last first. If the
    // third of three routes fails, the second and then the first are deleted.
    std::vector<SiteRoute> added;
    for (const SiteRoute& route : validRoutes(routes)) {
        const RyString destination = siteRouteCidr(route);
        // ip refuses to add a route that already exists with the same destination and metric, so
        // an older copy is deleted first. Finding none is the usual case and only logs a warning.
        runCommandBestEffort_(NetCommands::routeDelete(destination, RyString(), tunName, kSiteMetric),
                              "Removing stale remote site route");
        if (!runCommand_(NetCommands::routeAdd(destination, siteSelectors_.via, siteSelectors_.device, kSiteMetric),
                         "Adding remote site route")) {
            for (auto it = added.rbegin(); it != added.rend(); ++it) {
                runCommandBestEffort_(NetCommands::routeDelete(siteRouteCidr(*it), siteSelectors_.via,
                                                               siteSelectors_.device, kSiteMetric),
                                      "Removing remote site route");
            }
            // siteRoutesInstalled_ is still false here, so a later removal will not try to delete
            // routes that were already taken back.
            siteSelectors_ = RouteSelectors();
            return false;
        }
        added.push_back(route);
    }
    installedSiteRoutes_ = routes;
    siteRoutesInstalled_ = true;
    log_("Remote site routes installed");
    return true;
}

void NetworkConfigurator::removeSiteRoutes()
{
    sweepLeftovers();
    if (siteRoutesInstalled_) {
        for (const SiteRoute& route : validRoutes(installedSiteRoutes_)) {
            runCommandBestEffort_(NetCommands::routeDelete(siteRouteCidr(route), siteSelectors_.via,
                                                           siteSelectors_.device, kSiteMetric),
                                  "Removing remote site route");
        }
    }
    // The fields are cleared in either case, since a failed install leaves its key behind; the old
    // flag only decides whether the removal is logged.
    const bool wasInstalled = siteRoutesInstalled_;
    installedSiteRoutes_.clear();
    siteRoutesKey_.clear();
    siteRoutesInstalled_ = false;
    siteSelectors_ = RouteSelectors();
    if (wasInstalled)
        log_("Remote site routes removed");
}

// ---- forwarding -------------------------------------------------------------

bool NetworkConfigurator::setInterfaceForwarding_(std::uint32_t index, bool wanted, bool& previous)
{
    // previous is given a value on every path, and reports the state before the call once the read
    // succeeded. Index 0 fails without a log line, as the lookups use it for "not found".
    previous = false;
    if (index == 0)
        return false;
    bool enabled = false;
    const auto read = HostNetwork::current().readForwarding(static_cast<int>(index), enabled);
    if (!read.ok()) {
        log_("ERROR: Cannot read Windows interface forwarding state for ifIndex " + RyString::number(index) + " (rc="
             + RyString::number(read.errorNumber) + ")");
        return false;
    }
    previous = enabled;
    // Already as wanted: nothing is written, and the caller learns from previous that there is
    // nothing to undo later.
    if (enabled == wanted)
        return true;
    const auto written = HostNetwork::current().writeForwarding(static_cast<int>(index), wanted);
    if (!written.ok()) {
        log_("ERROR: Cannot update Windows interface forwarding state for ifIndex " + RyString::number(index)
             + " (rc=" + RyString::number(written.errorNumber) + ")");
        return false;
    }
    return true;
}

// Records an interface once, at its first change. If two sites share one LAN interface, the second
// call must not add an entry: it would read the state we set ourselves and take it for the
// original one.
bool NetworkConfigurator::enableForwarding_(std::uint32_t index)
{
    for (const ForwardingChange& change : forwardingChanges_) {
        if (change.ifIndex == index)
            return true;
    }
    bool previous = false;
    if (!setInterfaceForwarding_(index, true, previous))
        return false;
    forwardingChanges_.push_back(ForwardingChange{index, previous, kernelName_(index)});
    // Saved after each interface, not once at the end, so a run killed halfway through a gateway
    // setup still leaves a record of those already done.
    saveForwardingState_();
    return true;
}

// Switches off only interfaces that were off before, so one that was already forwarding for
// another purpose keeps doing so. Entries are undone in reverse order. A failed write is logged
// but not retried, as the list is cleared anyway.
void NetworkConfigurator::restoreForwarding_()
{
    for (auto it = forwardingChanges_.rbegin(); it != forwardingChanges_.rend(); ++it) {
        if (it->ifIndex != 0 && !it->previouslyEnabled) {
            bool previous = false;
            setInterfaceForwarding_(it->ifIndex, false, previous);
        }
    }
    const bool hadChanges = !forwardingChanges_.empty();
    forwardingChanges_.clear();
    if (hadChanges)
        saveForwardingState_();
}

// The state file lets the sweep of a later run undo what a run killed before
// its removal left on: the kernel keeps a sysctl after its writer is gone.
void NetworkConfigurator::saveForwardingState_()
{
    const std::string path = forwardingStatePath();
    // No open changes means no file, so a clean removal leaves the next run nothing to restore.
    if (forwardingChanges_.empty()) {
        ry::plat::removeFileAtPath(path);
        return;
    }
    RyJsonArray entries;
    for (const ForwardingChange& change : forwardingChanges_) {
        RyJsonObject entry;
        entry.insert("index", RyJsonValue(static_cast<long long>(change.ifIndex)));
        entry.insert("name", RyJsonValue(change.ifName));
        entry.insert("previouslyEnabled", RyJsonValue(change.previouslyEnabled));
        entries.append(RyJsonValue(entry));
    }
    RyJsonObject root;
    root.insert("interfaces", RyJsonValue(entries));
    const std::string bytes = RyJsonDocument(root).toJson().toStdString();
    const std::string folder = ry::plat::userRuntimeFolder("halvo-netcfg");
    // A failure here is only a warning: forwarding stays on and is still restored by this run, but
    // a later run could not undo it.
    if (!ry::plat::preparePrivateFolder(folder) || !ry::plat::replaceFileDurably(path, bytes, 0600)) {
        log_("WARNING: Cannot record interface forwarding changes in " + RyString(path));
    }
}

void NetworkConfigurator::restoreLeftoverForwarding_()
{
    const std::string path = forwardingStatePath();
    std::string bytes;
    // No readable file is the normal case after a run that cleaned up, so it is not logged.
    if (!ry::plat::readWholeFile(path, bytes))
        return;
    RyString error;
    const RyJsonDocument document = RyJsonDocument::fromJson(RyString(bytes), error, RyString());
    if (error.isEmpty() && document.isObject()) {
        const RyJsonObject root = document.object();
        const RyJsonArray list = root.at("interfaces").toArray();
        for (const RyJsonValue& item : list) {
            if (!item.isObject())
                continue;
            const RyJsonObject entry = item.toObject();
            const long long index = entry.at("index").toLongLong();
            const RyString name = entry.at("name").toString();
            const bool previouslyEnabled = entry.at("previouslyEnabled").toBool(true);
            // The upper bound keeps the cast to int from overflowing. Entries without a name
            // cannot be checked against the present interface, and those that were enabled before
            // need no change.
            if (index <= 0 || index > 0x7FFFFFFF || name.isEmpty() || previouslyEnabled)
                continue;
            // An index may have been given to another interface since.
            if (HostNetwork::current().interfaceName(static_cast<int>(index)) != name.toStdString())
                continue;
            log_("Restoring interface forwarding left by an earlier run on " + name);
            bool previous = false;
            setInterfaceForwarding_(static_cast<std::uint32_t>(index), false, previous);
        }
    }
    // Deleted whatever came of the entries, even when the text did not parse, so the same record
    // is not applied again by a later run.
    ry::plat::removeFileAtPath(path);
}

// ---- gateway firewall -------------------------------------------------------

bool NetworkConfigurator::ensureFirewallTable_()
{
    // The table comes first because the chain is created inside it. nft's add accepts a table or
    // chain that already exists, so this can be repeated without harm to the rules in it.
    return runCommand_(NetCommands::firewallAddTable(), "Preparing gateway firewall table")
        && runCommand_(NetCommands::firewallAddChain(), "Preparing gateway firewall table");
}

// nft deletes rules only by handle, so the chain is listed and the name translated into handles
// first. Several rules may carry the same name, and all of them are deleted. The result is false
// when none is found, which callers doing a cleanup ignore.
bool NetworkConfigurator::deleteRuleByName_(const RyString& name, const RyString& description, bool strict)
{
    const NetCommand list = NetCommands::firewallListChain();
    log_(description + ": " + list.text());
    const CommandResult listed = CommandRunner::current().run(list.program, list.arguments);
    if (!listed.succeeded()) {
        // A missing table or chain means a missing rule.
        reportFailure_(description, listed.started && !listed.timedOut ? kNoSuchRuleCode : resultCode(listed),
                       listed.output, strict);
        return false;
    }
    std::vector<long long> handles;
    if (!NftListing::ruleHandles(RyString(listed.output), name, handles) || handles.empty()) {
        reportFailure_(description, kNoSuchRuleCode, std::string(), strict);
        return false;
    }
    bool ok = true;
    // The delete stands left of the &&, so one failure does not keep the remaining handles from
    // being tried.
    for (const long long handle : handles)
        ok = run_(NetCommands::firewallDeleteRule(handle), description, strict) && ok;
    return ok;
}

// Tries all four kinds even if some are missing, which only costs warnings. stale changes the log
// text and nothing else.
void NetworkConfigurator::removeRulesOf_(const SiteRoute& route, bool stale)
{
    for (const RuleKind& kind : kRuleKinds) {
        const RyString description = RyString(stale ? "Removing stale Windows gateway firewall "
                                                    : "Removing Windows gateway firewall ")
            + kind.suffix + " rule";
        deleteRuleByName_(gatewayFirewallRuleName(route, kind.suffix), description, false);
    }
}

// Deletes the table only after the listing has shown a chain without rules; deleting a table takes
// its rules with it. If the listing fails, nothing is touched.
void NetworkConfigurator::dropEmptyFirewallTable_()
{
    const NetCommand list = NetCommands::firewallListChain();
    const CommandResult listed = CommandRunner::current().run(list.program, list.arguments);
    if (!listed.succeeded() || NftListing::ruleCount(RyString(listed.output)) != 0)
        return;
    runCommandBestEffort_(NetCommands::firewallDeleteTable(), "Removing empty gateway firewall table");
}

// Only informs: neither a listing that fails nor a chain that is found changes the result of the
// gateway setup.
void NetworkConfigurator::warnAboutBlockingChains_()
{
    const NetCommand list = NetCommands::firewallListRuleset();
    const CommandResult listed = CommandRunner::current().run(list.program, list.arguments);
    if (!listed.succeeded())
        return;
    for (const RyString& chain : NftListing::blockingForwardChains(RyString(listed.output), kFirewallTable))
        log_("WARNING: Forwarded traffic may be dropped by nftables chain " + chain);
}

// ---- gateway forwarding -----------------------------------------------------

bool NetworkConfigurator::applyGatewayForwarding(const std::vector<SiteRoute>& gatewayRoutes)
{
    sweepLeftovers();
    const RyString key = siteRoutesSignature(gatewayRoutes, true);
    if (key == gatewayKey_)
        return true;
    // Must run before the new key is stored, because the removal clears gatewayKey_. It also takes
    // down the rules of the old set while gatewayRoutes_ still lists them.
    removeGatewayForwarding();
    gatewayKey_ = key;
    if (key.isEmpty())
        return true;
    if (adapterName_.isEmpty() || assignedAddress_.isEmpty()) {
        log_("ERROR: Cannot apply gateway forwarding without an active TUN interface");
        return false;
    }
    if (!isSafeInterfaceName(adapterName_)) {
        log_("ERROR: Cannot apply gateway forwarding with unsafe TUN interface name");
        return false;
    }
    const std::uint32_t tunIndex = tunInterfaceIndex_();
    // A gateway address cannot stand in for the index here as it does for routes: forwarding is
    // switched per interface.
    if (tunIndex == 0) {
        log_("ERROR: Cannot apply gateway forwarding without a TUN interface index");
        return false;
    }
    RyString overlayNetwork;
    RyString overlayMask;
    if (!ipv4NetworkAndMask(assignedAddress_, prefixLength_, overlayNetwork, overlayMask)) {
        log_("ERROR: Cannot apply gateway forwarding with invalid overlay subnet");
        return false;
    }
    const RyString overlayCidr = cidrText(overlayNetwork, prefixLength_);
    // Both are set before the first host change, so removeGatewayForwarding can serve as the
    // rollback for each failure below. With the flag false it would skip the firewall rules.
    gatewayRoutes_ = gatewayRoutes;
    gatewayForwardingApplied_ = true;

    // The kernel checks forwarding on the interface a packet arrives on. Traffic from the overlay
    // needs it on the adapter, and the answers need it on the LAN interface, which is enabled per
    // route below.
    if (!enableForwarding_(tunIndex)) {
        removeGatewayForwarding();
        return false;
    }
    bool tablePrepared = false;
    bool rulesAdded = false;
    for (const SiteRoute& route : gatewayRoutes) {
        if (!route.isValid() || route.cidr.trimmed().isEmpty())
            continue;
        // Refused outright, not skipped: the whole setup is rolled back, including sites handled
        // earlier in the loop.
        if (route.natEnabled) {
            log_("ERROR: Gateway NAT site routes are not implemented in this Windows runtime");
            removeGatewayForwarding();
            return false;
        }
        const RyString lanName = route.interfaceName.trimmed();
        if (lanName.isEmpty() || !isSafeInterfaceName(lanName)) {
            log_("ERROR: Cannot apply gateway forwarding with invalid LAN interface for " + route.cidr);
            removeGatewayForwarding();
            return false;
        }
        const std::uint32_t lanIndex = findInterfaceIndex_(lanName);
        if (lanIndex == 0) {
            log_("ERROR: Cannot apply gateway forwarding; LAN interface not found: " + lanName);
            removeGatewayForwarding();
            return false;
        }
        if (!enableForwarding_(lanIndex)) {
            removeGatewayForwarding();
            return false;
        }
        // Such a route gets forwarding but no rules of ours, and removeGatewayForwarding skips its
        // rules in the same way.
        if (!route.firewallManaged)
            continue;
        // nft appends a rule even when an identical one exists, so rules of the same name must go
        // first or they would pile up.
        removeRulesOf_(route, true);
        if (!tablePrepared) {
            if (!ensureFirewallTable_()) {
                removeGatewayForwarding();
                return false;
            }
            tablePrepared = true;
        }
        const RyString siteCidr = siteRouteCidr(route);
        for (const RuleKind& kind : kRuleKinds) {
            const RyString source = kind.fromOverlay ? overlayCidr : siteCidr;
            const RyString destination = kind.fromOverlay ? siteCidr : overlayCidr;
            if (!runCommand_(NetCommands::firewallAddRule(source, destination,
                                                          gatewayFirewallRuleName(route, kind.suffix)),
                             RyString("Adding Windows gateway firewall ") + kind.suffix + " rule")) {
                removeGatewayForwarding();
                return false;
            }
            rulesAdded = true;
        }
    }
    // An accept here cannot override a drop in another table's forward
    // chain; say so instead of reporting a gateway that cannot work.
    if (rulesAdded)
        warnAboutBlockingChains_();
    log_("Windows gateway forwarding applied");
    return true;
}

void NetworkConfigurator::removeGatewayForwarding()
{
    sweepLeftovers();
    // Nothing was applied, so no firewall command is run; the stored routes and key are still
    // reset.
    if (!gatewayForwardingApplied_) {
        gatewayRoutes_.clear();
        gatewayKey_.clear();
        restoreForwarding_();
        return;
    }
    bool hadRules = false;
    // Walks the full list even after a partial setup; rules that were not reached yet are simply
    // not found and cost a warning each.
    for (const SiteRoute& route : gatewayRoutes_) {
        if (!route.isValid() || !route.firewallManaged)
            continue;
        removeRulesOf_(route, false);
        hadRules = true;
    }
    if (hadRules)
        dropEmptyFirewallTable_();
    restoreForwarding_();
    gatewayRoutes_.clear();
    gatewayKey_.clear();
    gatewayForwardingApplied_ = false;
    log_("Gateway forwarding removed");
}

// ---- removeAll and the sweep --------------------------------------------------

void NetworkConfigurator::removeAll()
{
    sweepLeftovers();
    // The full tunnel goes first, so general traffic is back on the physical route before the rest
    // is taken down. Each removal checks its own state, so calling this with nothing installed is
    // fine.
    removeFullTunnel();
    removeGatewayForwarding();
    removeSiteRoutes();
    removeOverlayRoutes();
    // Cleared last, because removeOverlayRoutes still needs the address and prefix. From here on
    // the installs refuse to add anything until configure has run again.
    adapterName_.clear();
    assignedAddress_.clear();
    gateway_.clear();
    prefixLength_ = 0;
    mtu_ = 0;
}

void NetworkConfigurator::sweepLeftovers()
{
    // exchange sets and tests the flag in one step, so just one caller gets past this line. The
    // flag is set before the work, and a sweep whose commands fail is not repeated.
    if (sweepDone.exchange(true))
        return;
    // The TUN's own routes vanish with its descriptor; what a killed run
    // leaves is the exclusion host routes on the physical interface, the
    // firewall table and LAN forwarding.
    runCommandBestEffort_(NetCommands::routeFlush(), "Removing routes left by an earlier run");
    // The table is listed first so that its absence, the normal case, does not log a failed
    // delete.
    const NetCommand listTable = NetCommands::firewallListTable();
    if (CommandRunner::current().run(listTable.program, listTable.arguments).succeeded()) {
        runCommandBestEffort_(NetCommands::firewallDeleteTable(),
                              "Removing gateway firewall table left by an earlier run");
    }
    // Runs after the rules are gone and relies on the state file alone, since forwardingChanges_
    // knows only the changes of this run.
    restoreLeftoverForwarding_();
}
