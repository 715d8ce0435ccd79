#include "client/agent/mesh/MeshContext.h"

#include "core/types/RyList.h"
#include "mesh/wire/SiteRoute.h"

RyList<SiteRoute> MeshContext::localSiteRoutes() const
{
    return {};
}
