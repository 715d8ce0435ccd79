// RangeRules: the local filters and destination range rules that every
// packet read from the adapter passes before it reaches the mesh.
//
// The range lists ("vpn/allowed_ranges", "vpn/blocked_ranges") are comma
// separated items, each trimmed of blanks and tabs: "a.b.c.d/prefix" for a
// range (the network kept masked), "a.b.c.d" for one host; items that do not
// read are skipped, the rest kept in order, duplicates included. The filters
// read the packet's raw bytes; only the source and destination filters
// format addresses, and only when they are set.
//
// Threads: the agent's thread (the lists are rebuilt on a key change and
// read by the packet path there, which also refreshes the remembered
// filter addresses). The static functions are pure.
#pragma once

#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

struct AgentSettings;

class RangeRules {
public:
    struct Entry {
        std::uint32_t network = 0;  // host order, already masked
        std::uint32_t mask = 0;     // host order
        bool operator==(const Entry&) const = default;
    };

    // Four dotted decimal numbers read from the start of the text, each at
    // most 255, the first the most significant; what follows the fourth is
    // ignored ("10.0.0.1abc" reads). False when fewer than four are read or
    // one is too large. This rule belongs to the range lists alone.
    static bool parseRangeAddress(std::string_view text, std::uint32_t& address);
    // Clears `list`, then appends the entries of `text` in order.
    static void parseRangeList(const RyString& text, std::vector<Entry>& list);

    // Rebuilds both lists from the settings and logs "Allowed ranges updated
    // (n entries)" and "Blocked ranges updated (n entries)" for the lists
    // that are not empty.
    void applyRangeRules(const AgentSettings& settings, const std::function<void(const RyString&)>& log);

    // True unless a filter or the range mode refuses the packet. Anything
    // that is not IPv4 (or shorter than its header) passes; group and
    // broadcast destinations pass the range rules.
    bool packetPassesFilters(const RyByteArray& packet, const AgentSettings& settings) const;

    const std::vector<Entry>& allowedRanges() const noexcept { return allowed_; }
    const std::vector<Entry>& blockedRanges() const noexcept { return blocked_; }

private:
    // The last filter text seen and what it reads as; refreshed whenever the
    // setting's text differs.
    struct AddressFilter {
        bool matches(const RyString& wanted, std::uint32_t address) const;
        mutable RyString text;
        mutable bool canonical = false;
        mutable std::uint32_t value = 0;
    };

    std::vector<Entry> allowed_;
    std::vector<Entry> blocked_;
    AddressFilter sourceFilter_;
    AddressFilter destinationFilter_;
};
