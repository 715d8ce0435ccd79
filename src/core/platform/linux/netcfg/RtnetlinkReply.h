// Reading rtnetlink dump replies: pure functions over the bytes the kernel
// sent, so they can be fed hand-built messages. Nothing here reads past the
// buffer it is given: every header and attribute length is checked against
// what remains of its message before use, and a message whose lengths do not
// fit refuses the whole reply.
//
// A dump is one request answered by datagrams of messages ending in
// NLMSG_DONE; NLMSG_ERROR carries the failure's errno, and a message flagged
// NLM_F_DUMP_INTR means the table changed meanwhile and the dump must be
// asked again. runDump drives that over a transport, retrying an interrupted
// dump up to three times.
#pragma once

#include "core/platform/netcfg/HostNetwork.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace ry::plat::netcfg::rtnl {

using Bytes = std::span<const std::uint8_t>;

enum class DatagramStep : std::uint8_t {
    More,         // the dump goes on in another datagram
    Done,         // NLMSG_DONE seen
    Failed,       // NLMSG_ERROR (error holds its errno) or a malformed message (EPROTO)
};

struct DatagramResult {
    DatagramStep step = DatagramStep::More;
    int error = 0;             // errno when Failed
    bool interrupted = false;  // some message carried NLM_F_DUMP_INTR
};

// Walks one datagram. Messages of another sequence number are skipped; each
// message of type `replyType` goes to `onMessage` with its payload (the bytes
// after the netlink header, bounded by its length), which answers false for a
// payload it cannot read (the datagram then fails with EPROTO).
DatagramResult readDatagram(Bytes datagram, std::uint32_t sequence, std::uint16_t replyType,
                            const std::function<bool(Bytes)>& onMessage);

// Where runDump sends requests and reads datagrams.
class DumpTransport {
public:
    virtual ~DumpTransport() = default;
    // Sends one dump request; 0 or an errno.
    virtual int send(Bytes request) = 0;
    // Receives the next datagram into `datagram`; 0 or an errno.
    virtual int receive(std::vector<std::uint8_t>& datagram) = 0;
};

// The request message: a netlink header (NLM_F_REQUEST | NLM_F_DUMP) and the
// family's header for `requestType` with only its family set.
std::vector<std::uint8_t> dumpRequest(std::uint16_t requestType, std::uint8_t family, std::uint32_t sequence);

// Sends the request and collects the reply; `onRestart` is called before
// each repeat so the caller drops rows of the interrupted attempt. Answers 0,
// the errno of the failure, or EBUSY after four interrupted attempts. On a
// failure `failedAtRequest` (when given) tells a send that failed from a
// reply that did.
int runDump(DumpTransport& transport, std::uint16_t requestType, std::uint8_t family, std::uint16_t replyType,
            std::uint32_t firstSequence, const std::function<bool(Bytes)>& onMessage,
            const std::function<void()>& onRestart, bool* failedAtRequest = nullptr);

// A route of the main dump as the default-route choice needs it.
struct RouteRow {
    std::uint8_t family = 0;
    std::uint8_t dstLength = 0;
    std::uint8_t type = 0;     // RTN_*
    std::uint32_t table = 0;   // RTA_TABLE when present, else the header's
    std::uint32_t priority = 0;
    int outputIndex = 0;       // RTA_OIF, else the first multipath hop's
    bool hasGateway = false;
    std::uint32_t gateway = 0; // host byte order; RTA_GATEWAY, else the first multipath hop's
};

// Payload readers. False for a payload too short for its header or with an
// attribute that does not fit; rows of another family are read (family set)
// and left to the caller to skip.
bool readLink(Bytes payload, LinkRow& row);
bool readAddress(Bytes payload, AddressRow& row, std::uint8_t& family);
bool readRoute(Bytes payload, RouteRow& row);
bool readNeighbour(Bytes payload, NeighbourRow& row, std::uint8_t& family);

// The default route among `rows` as HostNetwork::defaultRoute chooses it;
// found false when none qualifies. The name is left empty.
DefaultRoute chooseDefaultRoute(const std::vector<RouteRow>& rows, int excludedIndex);

}  // namespace ry::plat::netcfg::rtnl
