// RyEmbeddedDbChangeSink: where an open store announces its commits, for
// readers in other processes. The store makes one at open for its root
// folder, through RyEmbeddedDbOptions::changeSink, and frees it at close;
// the store itself knows no means of delivery.
#pragma once

#include "core/types/RyString.h"

#include <cstdint>
#include <functional>
#include <memory>

class RyEmbeddedDbChangeSink {
public:
    virtual ~RyEmbeddedDbChangeSink() = default;

    // After a commit, outside the store's locks, one committing thread at a
    // time, with manifest counters that only go up. A lost announcement
    // costs a reader only a delay: the next commit carries a greater counter.
    virtual void announce(std::uint64_t lastSequence, std::uint64_t manifestId) = 0;
};

// Makes the sink of the store at `root`; it may throw when the means are not
// to be had (the store then logs that and announces nothing).
using RyEmbeddedDbChangeSinkFactory = std::function<std::unique_ptr<RyEmbeddedDbChangeSink>(const RyString& root)>;
