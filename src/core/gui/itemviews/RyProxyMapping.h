// RyProxyMapping: what a RySortFilterProxyModel derived for one source
// parent: the accepted source rows in proxy order. A plain record owned by
// its proxy.
#pragma once

#include "core/gui/itemviews/RyModelIndex.h"

#include <vector>

struct RyProxyMapping {
    // The source parent's internal pointer; null for the top level (and for
    // any parent whose pointer is null).
    void* key = nullptr;
    // The source parent as it was asked for.
    RyModelIndex parent;
    // Accepted source rows, in proxy order.
    std::vector<int> rows;
    // rows are filled and sorted.
    bool built = false;
};
