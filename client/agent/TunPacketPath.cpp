/*
 * Empties the adapter's receive queue and decides each packet's fate by a chain of tests, cheapest
 * outcome first: drop, log and drop, or hand to the mesh. Settings are read through one reference
 * for the whole drain, while the transition mark and the connection state are asked anew for each
 * packet that reaches them. Only a packet the mesh declines can lead to the drop message, whose
 * address comes from a static check of the raw header.
 */
#include "client/agent/TunPacketPath.h"

#include "client/agent/AgentContext.h"
#include "client/agent/AgentPlaneHooks.h"
#include "client/agent/AgentSettings.h"
#include "client/agent/PacketLog.h"
#include "client/agent/RangeRules.h"
#include "core/io/RyTun.h"

TunPacketPath::TunPacketPath(AgentContext& context, PacketLog& log, const RangeRules& rules, Inputs inputs)
    : context_(context), log_(log), rules_(rules), inputs_(std::move(inputs))
{
}

void TunPacketPath::onTunPacket()
{
    RyTun& tun = context_.adapter();
    const AgentSettings& s = context_.settings();
    AgentPlaneHooks& hooks = context_.hooks();
    RyString label;
    for (;;) {
        // An empty read is an empty queue: one notification drains it all.
        const RyByteArray packet = tun.readPacket();
        if (packet.isEmpty())
            return;
        // The loop goes on instead of returning, so packets queued during a transition are used up
        // and not left for a later notification.
        if (inputs_.transitionInProgress.load(std::memory_order_relaxed))
            continue;
        if (!rules_.packetPassesFilters(packet, s))
            continue;
        if (s.filterForwardMode != 0) {
            writeTxLine_(packet, RyString());
            continue;
        }
        // An unset callback counts as not connected.
        const bool connected = inputs_.controlConnected && inputs_.controlConnected();
        if (!connected && !hooks.isOfflineMeshActive()) {
            writeTxLine_(packet, RyString());
            continue;
        }
        // The label is shared by all turns of the loop; without the clear, a packet could be
        // logged with the previous packet's transport.
        label.clear();
        if (hooks.sendTunPacketToPeer(packet, label)) {
            // A packet the mesh took without naming a transport is not logged.
            if (!label.isEmpty() && !label.trimmed().isEmpty())
                writeTxLine_(packet, label);
            continue;
        }
        // The limiter is asked first: a refused address still spends the
        // transmit kind's turn, which keeps a flood of them from the log.
        if (s.logVerbosity > 1 && log_.shouldLogPacket(PacketLog::kTransmit, s.logVerbosity)) {
            const AgentContext::AssignedNetwork assigned = context_.assignedNetwork();
            const RyString address = dropLogAddress(packet, assigned.address, assigned.prefix);
            if (!address.isEmpty())
                context_.appendLog("Dropped TUN packet for " + address + ": no verified Mesh V2 peer is available");
        }
    }
}

void TunPacketPath::writeTxLine_(const RyByteArray& packet, const RyString& label)
{
    const int verbosity = context_.settings().logVerbosity;
    if (verbosity <= 2)
        return;
    log_.writePacketLine(PacketLog::kTransmit, "VPN TX", packet, label, verbosity,
                         [this](const RyString& line) { context_.appendLog(line); });
}

RyString TunPacketPath::dropLogAddress(const RyByteArray& packet, const RyString& assignedAddress, int assignedPrefix)
{
    const RyString address = assignedAddress.trimmed();
    std::uint32_t own = 0;
    if (address.isEmpty() || assignedPrefix < 1 || assignedPrefix > 32
        || !RangeRules::parseRangeAddress(address.view(), own) || own == 0)
        return RyString();
    const std::size_t length = static_cast<std::size_t>(packet.size());
    if (length < 20)
        return RyString();
    const auto* bytes = reinterpret_cast<const unsigned char*>(packet.data());
    if ((bytes[0] >> 4) != 4)
        return RyString();
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes. Requiring
    // at least 20 keeps the destination, bytes 16 to 19, inside the header.
    const std::size_t header = std::size_t(bytes[0] & 0x0F) * 4;
    if (header < 20 || header > length)
        return RyString();
    const std::uint32_t destination = (std::uint32_t(bytes[16]) << 24) | (std::uint32_t(bytes[17]) << 16)
        | (std::uint32_t(bytes[18]) << 8) | std::uint32_t(bytes[19]);
    // The earlier prefix check keeps this shift between 0 and 31; prefix 0 would shift by 32,
    // which is undefined. For /24 the mask is 0xFFFFFF00, so host parts 1 to 254 pass and 0 and
    // 255 do not. With /31 or /32 no destination passes.
    const std::uint32_t mask = ~std::uint32_t(0) << (32 - assignedPrefix);
    const std::uint32_t network = own & mask;
    const std::uint32_t broadcast = network | ~mask;
    if ((destination >> 28) == 0xE || destination == 0xFFFFFFFFu || (destination & mask) != network
        || destination == network || destination == broadcast)
        return RyString();
    return PacketLog::formatIPv4Bytes(bytes + 16);
}
