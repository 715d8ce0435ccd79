/*
 * Reads the machine's network state from the kernel and switches IPv4 forwarding per interface.
 * Links, addresses, routes and neighbours come from netlink dumps: dump() opens a fresh
 * NetlinkTransport, lets rtnl::runDump drive it and collects the rows through a reader callback.
 * Forwarding and the wireless test go through small files under /proc and /sys, and the resolver
 * test through the socket table and the system bus. Callers reach the object through current(),
 * which prefers an installed replacement to the host instance. Failures come back as status values
 * or plain false.
 */
#include "core/platform/netcfg/HostNetwork.h"

#include "core/platform/handle/ErrorNumbers.h"
#include "core/platform/handle/UniqueFd.h"
#include "core/platform/linux/netcfg/RtnetlinkReply.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace ry::plat::netcfg {

namespace {

// Null means that none is installed and current() falls back to host().
std::atomic<HostNetwork*> installedNetwork{nullptr};
std::atomic<std::uint32_t> nextSequence{1};

// Large enough for any dump datagram: the kernel sizes them to the reader's
// buffer up to 32 KiB.
constexpr std::size_t kReceiveBuffer = 32 * 1024;
constexpr int kMaxSmallFile = 4096;
// The resolver's stub listener, 127.0.0.53:53, as /proc/net/udp writes it.
constexpr const char* kStubListener = "3500007F:0035";
constexpr std::uint64_t kBusTimeoutMicroseconds = 2'000'000;
// The socket table grows with every UDP socket of the namespace; past this
// size it is read no further and the probe answers from what was read.
constexpr std::size_t kMaxSocketTable = 4u << 20;

constexpr int kMalformedReply = EPROTO;
constexpr int kInvalidData = 13;

class NetlinkTransport final : public rtnl::DumpTransport {
public:
    int open()
    {
        fd_.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
        if (!fd_.valid())
            return errno;
        const int size = static_cast<int>(kReceiveBuffer);
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        // The kernel answers at once; the limit only keeps a lost reply from
        // blocking the caller for ever.
        timeval limit{2, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_nl local{};
        // nl_pid stays 0, which lets the kernel pick a free address for the socket, so several
        // transports can be open at once.
        local.nl_family = AF_NETLINK;
        if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
            return errno;
        return 0;
    }

    int send(rtnl::Bytes request) override
    {
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        for (;;) {
            const ssize_t sent = ::sendto(fd_.get(), request.data(), request.size(), 0,
                                          reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
            if (sent == static_cast<ssize_t>(request.size()))
                return 0;
            if (sent < 0 && errno == EINTR)
                continue;
            // A short send has no errno of its own, so EPROTO stands in for it.
            return sent < 0 ? errno : EPROTO;
        }
    }

    int receive(std::vector<std::uint8_t>& datagram) override
    {
        // Grown to the full size on every call, since the previous one shrank it to the length of
        // its message.
        datagram.resize(kReceiveBuffer);
        for (;;) {
            sockaddr_nl from{};
            socklen_t fromLength = sizeof from;
            // MSG_TRUNC makes recvfrom return the real length even when the buffer was too small.
            // A message of 40,000 bytes is thus seen to exceed 32,768 and fails with ENOBUFS
            // instead of being parsed cut off.
            const ssize_t got = ::recvfrom(fd_.get(), datagram.data(), datagram.size(), MSG_TRUNC,
                                           reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                // When the two-second limit runs out, this returns EAGAIN, so a silent socket ends
                // the dump with an error.
                return errno;
            }
            if (static_cast<std::size_t>(got) > datagram.size())
                return ENOBUFS;
            // Only the kernel's own messages count.
            if (from.nl_pid != 0)
                continue;
            datagram.resize(static_cast<std::size_t>(got));
            return 0;
        }
    }

private:
    UniqueFd fd_;
};

// Fills rows with the entries of one netlink dump. The read callback returns false for a payload
// it cannot parse and true for one it handled, even if it added no row. The status carries the
// translated error and whether the failure lay in the request rather than in the reply.
template <typename Row>
HostNetworkStatus dump(std::uint16_t requestType, std::uint8_t family, std::uint16_t replyType,
                       std::vector<Row>& rows, const std::function<bool(rtnl::Bytes, std::vector<Row>&)>& read)
{
    rows.clear();
    NetlinkTransport transport;
    int error = transport.open();
    // A socket that cannot be made or bound fails the request, as a send does.
    bool atRequest = error != 0;
    if (error == 0) {
        // Dumps start eight numbers apart (1, 9, 17), so up to seven numbers after the first can
        // be used without meeting those of the next dump.
        const std::uint32_t sequence = nextSequence.fetch_add(8, std::memory_order_relaxed);
        error = rtnl::runDump(
            transport, requestType, family, replyType, sequence,
            [&](rtnl::Bytes payload) { return read(payload, rows); }, [&] { rows.clear(); }, &atRequest);
    }
    if (error != 0) {
        // A failed dump leaves no partial list behind that could pass for a complete one.
        rows.clear();
        return HostNetworkStatus{systemErrorNumber(error), atRequest};
    }
    return HostNetworkStatus{};
}

std::string forwardingPath(const std::string& name)
{
    return "/proc/sys/net/ipv4/conf/" + name + "/forwarding";
}

// Kernel names never hold '/', and "." and ".." are refused as names; the
// check keeps a path from leaving the conf folder whatever the name source.
bool usableName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Up to kMaxSmallFile bytes of a file; false when it cannot be read.
bool readSmallFile(const std::string& path, std::string& text, int& error)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        error = errno;
        return false;
    }
    text.clear();
    char buffer[512];
    // /proc and /sys files do not report a useful size, so the text is read until end of file or
    // the limit.
    while (text.size() < static_cast<std::size_t>(kMaxSmallFile)) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = errno;
            return false;
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

bool pathExists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool stubListenerPresent()
{
    UniqueFd fd(::open("/proc/net/udp", O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return false;
    // One line per socket; the table may be long, so it is read in pieces
    // rather than through the small-file reader.
    std::string text;
    char buffer[4096];
    while (text.size() < kMaxSocketTable) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // An error ends the reading just like end of file; the lines read so far are still
        // searched.
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        fields >> slot >> local;
        if (local == kStubListener)
            return true;
    }
    return false;
}

bool resolverHasBusOwner()
{
    sd_bus* bus = nullptr;
    // On failure there is no connection to release, so returning here leaks nothing.
    if (sd_bus_open_system(&bus) < 0)
        return false;
    sd_bus_set_method_call_timeout(bus, kBusTimeoutMicroseconds);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // GetNameOwner only asks who owns the name and does not start the service. A name without an
    // owner comes back as an error, so the sign of r is the whole answer and the reply's content
    // is not needed.
    const int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "GetNameOwner", &error, &reply, "s", "org.freedesktop.resolve1");
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return r >= 0;
}

}  // namespace

std::string ipv4Text(std::uint32_t address)
{
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (address >> 24) & 0xFFu, (address >> 16) & 0xFFu,
                  (address >> 8) & 0xFFu, address & 0xFFu);
    return text;
}

HostNetwork& HostNetwork::host()
{
    // Allocated once and not destroyed, so static destructors that run late can still use it.
    static HostNetwork* const instance = new HostNetwork;
    return *instance;
}

HostNetwork& HostNetwork::current()
{
    HostNetwork* network = installedNetwork.load(std::memory_order_acquire);
    return network != nullptr ? *network : host();
}

HostNetwork* HostNetwork::TEST_install(HostNetwork* network)
{
    // Returns the previous pointer so that a test can put it back; null restores the host
    // instance. Ownership does not pass, so the caller must keep the object alive while it is
    // installed.
    return installedNetwork.exchange(network, std::memory_order_acq_rel);
}

HostNetworkStatus HostNetwork::links(std::vector<LinkRow>& rows)
{
    return dump<LinkRow>(RTM_GETLINK, AF_UNSPEC, RTM_NEWLINK, rows, [](rtnl::Bytes payload, std::vector<LinkRow>& out) {
        LinkRow row;
        if (!rtnl::readLink(payload, row))
            return false;
        out.push_back(std::move(row));
        return true;
    });
}

HostNetworkStatus HostNetwork::ipv4Addresses(std::vector<AddressRow>& rows)
{
    return dump<AddressRow>(RTM_GETADDR, AF_INET, RTM_NEWADDR, rows,
                            [](rtnl::Bytes payload, std::vector<AddressRow>& out) {
                                AddressRow row;
                                std::uint8_t family = 0;
                                if (!rtnl::readAddress(payload, row, family))
                                    return false;
                                // Rows of another family are left out but still count as read;
                                // false would report them as malformed.
                                if (family == AF_INET)
                                    out.push_back(std::move(row));
                                return true;
                            });
}

HostNetworkStatus HostNetwork::defaultRoute(int excludedIndex, DefaultRoute& route)
{
    route = DefaultRoute();
    std::vector<rtnl::RouteRow> rows;
    const HostNetworkStatus status = dump<rtnl::RouteRow>(
        RTM_GETROUTE, AF_INET, RTM_NEWROUTE, rows, [](rtnl::Bytes payload, std::vector<rtnl::RouteRow>& out) {
            rtnl::RouteRow row;
            if (!rtnl::readRoute(payload, row))
                return false;
            out.push_back(row);
            return true;
        });
    if (!status.ok())
        return status;
    // The choice needs the complete table, so it is made after the dump. Having no default route
    // is not an error: the status is ok and route.found is false.
    route = rtnl::chooseDefaultRoute(rows, excludedIndex);
    // The name is looked up separately and is empty if the interface has gone since the dump.
    if (route.found)
        route.name = interfaceName(route.index);
    return status;
}

HostNetworkStatus HostNetwork::ipv4Neighbours(std::vector<NeighbourRow>& rows)
{
    return dump<NeighbourRow>(RTM_GETNEIGH, AF_INET, RTM_NEWNEIGH, rows,
                              [](rtnl::Bytes payload, std::vector<NeighbourRow>& out) {
                                  NeighbourRow row;
                                  std::uint8_t family = 0;
                                  if (!rtnl::readNeighbour(payload, row, family))
                                      return false;
                                  if (family == AF_INET)
                                      out.push_back(std::move(row));
                                  return true;
                              });
}

std::string HostNetwork::interfaceName(int index)
{
    // Valid indexes start at 1; the check also keeps a negative one from turning into a large
    // unsigned number.
    if (index <= 0)
        return {};
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(static_cast<unsigned>(index), name) == nullptr)
        return {};
    return name;
}

HostNetworkStatus HostNetwork::readForwarding(int index, bool& enabled)
{
    // Cleared first, so every failure below leaves it false; callers need the status to tell that
    // from forwarding being off.
    enabled = false;
    const std::string name = interfaceName(index);
    // An index without an interface gives an empty name, which is refused here and reported as
    // ENOENT.
    if (!usableName(name))
        return HostNetworkStatus{systemErrorNumber(ENOENT)};
    std::string text;
    int error = 0;
    if (!readSmallFile(forwardingPath(name), text, error))
        return HostNetworkStatus{systemErrorNumber(error)};
    // The kernel ends the value with a newline, so "1\n" must become "1" before the comparison.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    if (text != "0" && text != "1")
        return HostNetworkStatus{kInvalidData};
    enabled = text == "1";
    return HostNetworkStatus{};
}

HostNetworkStatus HostNetwork::writeForwarding(int index, bool enabled)
{
    const std::string name = interfaceName(index);
    if (!usableName(name))
        return HostNetworkStatus{systemErrorNumber(ENOENT)};
    UniqueFd fd(::open(forwardingPath(name).c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid())
        return HostNetworkStatus{systemErrorNumber(errno)};
    const char* value = enabled ? "1\n" : "0\n";
    for (;;) {
        // Digit and newline go out in a single write. One that takes fewer than 2 bytes is
        // reported as EIO and not continued, as the rest would arrive as a value of its own.
        const ssize_t written = ::write(fd.get(), value, 2);
        if (written == 2)
            return HostNetworkStatus{};
        if (written < 0 && errno == EINTR)
            continue;
        return HostNetworkStatus{systemErrorNumber(written < 0 ? errno : EIO)};
    }
}

bool HostNetwork::resolverAvailable()
{
    // The listener check is cheap and needs no privilege; the bus is asked
    // only when this namespace could reach the stub at all.
    return stubListenerPresent() && resolverHasBusOwner();
}

bool HostNetwork::isWireless(int index, const std::string& name)
{
    if (index <= 0 || !usableName(name))
        return false;
    const std::string folder = "/sys/class/net/" + name;
    std::string text;
    int error = 0;
    // Index and name come from the caller and may no longer belong together, for instance after a
    // rename. The folder counts only if its own ifindex file holds the same index.
    if (!readSmallFile(folder + "/ifindex", text, error))
        return false;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (text != std::to_string(index))
        return false;
    // Either entry is enough. pathExists uses lstat, so a symbolic link counts by itself, whatever
    // it points to.
    return pathExists(folder + "/phy80211") || pathExists(folder + "/wireless");
}

}  // namespace ry::plat::netcfg
