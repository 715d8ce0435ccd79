// MeshPacketFilter: the adapter packet path's local filters and destination
// range rules in integers, for the packet threads: built once on the
// agent's thread from MeshTunFilterSettings, it answers for every packet
// what the agent's own filter answers.
//
// Anything that is not IPv4 or is shorter than 20 bytes passes. The
// protocol filter, then the source and destination filters: a filter text
// matches only when it is exactly (no trimming) the canonical dotted form
// of an address, so "10.0.0.08" or " 10.0.0.8" matches no packet, as the
// byte comparison with the formatted address does. Then the port filter
// for TCP and UDP packets long enough to carry ports (either port inside
// the range passes), then the range mode; group and broadcast destinations
// pass the range rules, and the first matching entry decides.
//
// A plain value: copies are independent; const use from any thread.
#pragma once

#include "client/agent/mesh/MeshTunFilterSettings.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class MeshPacketFilter {
public:
    MeshPacketFilter() = default;
    explicit MeshPacketFilter(const MeshTunFilterSettings& settings);

    // True unless a filter or the range mode refuses the packet.
    bool passes(const std::uint8_t* packet, std::size_t size) const noexcept;

    // True, with the address, when `text` is exactly "%u.%u.%u.%u" of an
    // address.
    static bool exactDotted(const RyString& text, std::uint32_t& address);

private:
    struct AddressFilter {
        bool set = false;        // the text is not empty
        bool canonical = false;  // and names one address
        std::uint32_t address = 0;
        bool matches(std::uint32_t value) const noexcept { return !set || (canonical && address == value); }
    };
    static AddressFilter addressFilter(const RyString& text);
    static bool matchesAny(const std::vector<MeshRangeEntry>& list, std::uint32_t address) noexcept;

    int protocol_ = 0;
    AddressFilter source_;
    AddressFilter destination_;
    int portMin_ = 0;
    int portMax_ = 65535;
    int rangeMode_ = 0;
    std::vector<MeshRangeEntry> allowed_;
    std::vector<MeshRangeEntry> blocked_;
};
