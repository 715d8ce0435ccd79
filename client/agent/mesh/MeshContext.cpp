/*
 * These defaults live outside the header because it only forward-declares the types they return.
 */
#include "client/agent/mesh/MeshContext.h"

#include "client/agent/mesh/MeshOfflineSettings.h"
#include "client/agent/mesh/MeshTunFilterSettings.h"
#include "client/agent/mesh/OfflineAssignment.h"
#include "core/types/RyList.h"
#include "mesh/wire/SiteRoute.h"

RyList<SiteRoute> MeshContext::localSiteRoutes() const
{
    return {};
}

MeshOfflineSettings MeshContext::offlineSettings() const
{
    return {};
}

OfflineAssignment MeshContext::assignedNetwork() const
{
    OfflineAssignment network;
    network.ip = assignedIp();
    return network;
}

// Asks the virtual tunWritable, so a context that overrides only that call still reports the right
// adapter state.
MeshTunFilterSettings MeshContext::tunFilterSettings() const
{
    MeshTunFilterSettings settings;
    settings.adapterOpen = tunWritable();
    return settings;
}
