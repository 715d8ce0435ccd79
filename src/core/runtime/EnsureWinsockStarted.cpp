/*
 * Forwards the runtime's request for sockets to the platform layer.
 */
#include "core/runtime/EnsureWinsockStarted.h"

#include "core/platform/sock/BlockingTcpClient.h"

void ensureWinsockStarted()
{
    ry::plat::startSocketLayerOnce();
}
