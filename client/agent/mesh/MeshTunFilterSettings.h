// MeshTunFilterSettings: what the adapter's packet path decides on before a
// packet reaches the mesh, as the agent holds it at one moment: the local
// filter keys ("filter/protocol", "filter/forward_mode", "filter/src_ip",
// "filter/dst_ip", "filter/port_min", "filter/port_max"), "vpn/range_mode"
// with the two parsed range lists (in text order, duplicates kept), and the
// adapter's state (open, in transition). The packet threads' snapshot takes
// a copy; the agent fills it from its settings, its range rules and its
// adapter lifecycle. A plain value; any thread.
#pragma once

#include "core/types/RyString.h"

#include <cstdint>
#include <vector>

struct MeshRangeEntry {
    std::uint32_t network = 0;  // host order, already masked
    std::uint32_t mask = 0;     // host order
};

struct MeshTunFilterSettings {
    int protocol = 0;     // 1 TCP, 2 UDP, 3 ICMP, else every protocol
    int forwardMode = 0;  // not 0: log only
    RyString sourceIp;    // compared with "%u.%u.%u.%u" of the source, byte for byte
    RyString destinationIp;
    int portMin = 0;
    int portMax = 65535;
    int rangeMode = 0;  // 1 allow-list, 2 block-list, else no restriction
    std::vector<MeshRangeEntry> allowedRanges;
    std::vector<MeshRangeEntry> blockedRanges;

    bool adapterOpen = false;
    bool transitionInProgress = false;
};
