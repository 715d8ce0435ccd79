/*
 * Forwards to the platform socket layer, whose header callers then needn't include; holds no
 * once-guard itself.
 */
#include "core/base/EnsureWinsockStarted.h"

#include "core/platform/sock/BlockingTcpClient.h"

void ensureWinsockStarted()
{
    ry::plat::startSocketLayerOnce();
}
