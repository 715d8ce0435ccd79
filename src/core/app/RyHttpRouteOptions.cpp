/*
 * Applies a route's time limit to a finished response, after the chain has already run.
 */
#include "core/app/RyHttpRouteOptions.h"

#include "core/io/http/RyHttpContext.h"
#include "core/io/http/RyHttpRecords.h"

#include <string>

void RyHttpRouteOptions::applyTimeout(std::int64_t elapsedMs, RyHttpResponse& response,
                                      const RyHttpRequest& request) const
{
    if (routeTimeoutMs <= 0 || elapsedMs <= routeTimeoutMs)
        return;
    const RyString elapsed(std::to_string(elapsedMs));
    response.headers["x-route-timeout-ms"] = elapsed;
    if (!timeoutResponds)
        return;
    response = makeTextResponse(504, "Route timeout", "text/plain; charset=utf-8");
    // The replacement dropped the headers set before it, so the elapsed time is written again.
    response.headers["x-route-timeout-ms"] = elapsed;
    if (!request.keepAlive)
        response.closeConnection = true;
}
