// A host network for tests: links, addresses, routes and neighbours are
// plain lists the test fills; forwarding is a map from index to state whose
// writes are recorded; the resolver and wireless probes answer set flags.
// Nothing touches the system.
//
// Per operation a test may set a failure number (answered instead of rows).
// interfaceName answers the name of the link with that index in `linkRows`.
// defaultRoute chooses among `defaultRoutes` as the host does: the lowest
// metric whose index is not the excluded one. ScopedFakeHostNetwork makes
// one current for its lifetime. Threads: set up before use; the operations
// lock, so they may be called from any thread.
#pragma once

#include "core/platform/netcfg/HostNetwork.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ry::plat::netcfg {

class FakeHostNetwork : public HostNetwork {
public:
    struct FakeRoute {
        std::string gateway;
        int index = 0;
        std::uint32_t metric = 0;
    };
    struct ForwardingWrite {
        int index = 0;
        bool enabled = false;
    };

    std::vector<LinkRow> linkRows;
    std::vector<AddressRow> addressRows;
    std::vector<FakeRoute> defaultRoutes;
    std::vector<NeighbourRow> neighbourRows;
    std::map<int, bool> forwarding;
    std::vector<ForwardingWrite> forwardingWrites;
    bool resolver = false;
    std::vector<int> wirelessIndexes;

    int linksError = 0;
    int addressesError = 0;
    int routeError = 0;
    int neighboursError = 0;
    // Set: that failure is answered as one of the request, not the reply.
    bool linksErrorAtRequest = false;
    bool addressesErrorAtRequest = false;
    bool neighboursErrorAtRequest = false;
    // How many times ipv4Neighbours was asked.
    int neighbourReads = 0;
    int readForwardingError = 0;
    int writeForwardingError = 0;

    // Adds a link (and, when `address` is set, its IPv4 address) and answers
    // its index.
    int addLink(const std::string& name, const std::string& alias = {}, const std::string& address = {},
                int prefixLength = 24)
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        LinkRow link;
        link.index = static_cast<int>(linkRows.size()) + 1;
        link.name = name;
        link.alias = alias;
        linkRows.push_back(link);
        if (!address.empty()) {
            AddressRow row;
            row.index = link.index;
            row.localText = address;
            unsigned a = 0, b = 0, c = 0, d = 0;
            if (std::sscanf(address.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) == 4)
                row.local = (a << 24) | (b << 16) | (c << 8) | d;
            row.prefixLength = prefixLength;
            addressRows.push_back(row);
        }
        return link.index;
    }

    HostNetworkStatus links(std::vector<LinkRow>& rows) override
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        rows = linksError == 0 ? linkRows : std::vector<LinkRow>();
        return HostNetworkStatus{linksError, linksError != 0 && linksErrorAtRequest};
    }

    HostNetworkStatus ipv4Addresses(std::vector<AddressRow>& rows) override
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        rows = addressesError == 0 ? addressRows : std::vector<AddressRow>();
        return HostNetworkStatus{addressesError, addressesError != 0 && addressesErrorAtRequest};
    }

    HostNetworkStatus defaultRoute(int excludedIndex, DefaultRoute& route) override
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        route = DefaultRoute();
        if (routeError != 0)
            return HostNetworkStatus{routeError};
        std::uint32_t best = 0;
        for (const FakeRoute& candidate : defaultRoutes) {
            if (excludedIndex != 0 && candidate.index == excludedIndex)
                continue;
            if (route.found && candidate.metric >= best)
                continue;
            route.found = true;
            best = candidate.metric;
            route.gateway = candidate.gateway;
            route.index = candidate.index;
            route.name = interfaceName(candidate.index);
        }
        return HostNetworkStatus{};
    }

    HostNetworkStatus ipv4Neighbours(std::vector<NeighbourRow>& rows) override
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        ++neighbourReads;
        rows = neighboursError == 0 ? neighbourRows : std::vector<NeighbourRow>();
        return HostNetworkStatus{neighboursError, neighboursError != 0 && neighboursErrorAtRequest};
    }

    std::string interfaceName(int index) override
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        for (const LinkRow& link : linkRows) {
            if (link.index == index)
                return link.name;
        }
        return {};
    }

    HostNetworkStatus readForwarding(int index, bool& enabled) override
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        enabled = false;
        if (readForwardingError != 0)
            return HostNetworkStatus{readForwardingError};
        if (interfaceName(index).empty())
            return HostNetworkStatus{2};
        enabled = forwarding[index];
        return HostNetworkStatus{};
    }

    HostNetworkStatus writeForwarding(int index, bool enabled) override
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        if (writeForwardingError != 0)
            return HostNetworkStatus{writeForwardingError};
        if (interfaceName(index).empty())
            return HostNetworkStatus{2};
        forwarding[index] = enabled;
        forwardingWrites.push_back(ForwardingWrite{index, enabled});
        return HostNetworkStatus{};
    }

    bool resolverAvailable() override
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        return resolver;
    }

    bool isWireless(int index, const std::string& name) override
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        if (interfaceName(index) != name)
            return false;
        for (int wireless : wirelessIndexes) {
            if (wireless == index)
                return true;
        }
        return false;
    }

private:
    std::recursive_mutex mutex_;
};

class ScopedFakeHostNetwork : public FakeHostNetwork {
public:
    ScopedFakeHostNetwork() : previous_(HostNetwork::TEST_install(this)) {}
    ~ScopedFakeHostNetwork() override { HostNetwork::TEST_install(previous_); }
    ScopedFakeHostNetwork(const ScopedFakeHostNetwork&) = delete;
    ScopedFakeHostNetwork& operator=(const ScopedFakeHostNetwork&) = delete;

private:
    HostNetwork* previous_;
};

}  // namespace ry::plat::netcfg
