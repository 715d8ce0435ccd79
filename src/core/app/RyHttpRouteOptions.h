// RyHttpRouteOptions: what one RyHttpApp route is registered with: a name
// for the server's name map and an optional time limit.
//
// A plain value; the route wrapper keeps its own copy. The limit never
// interrupts a handler: it is compared once the chain has returned, and a
// route exactly at its limit is not over it.
#pragma once

#include "core/types/RyString.h"

#include <cstdint>

struct RyHttpRequest;
struct RyHttpResponse;

struct RyHttpRouteOptions {
    // Entered in the server's name map when non-empty after trimming.
    RyString name;
    // Above 0: the route's limit in milliseconds.
    std::int32_t routeTimeoutMs = 0;
    // Over the limit: 504 "Route timeout" instead of the handler's answer.
    bool timeoutResponds = false;

    // Unless routeTimeoutMs > 0 and elapsedMs > routeTimeoutMs, nothing.
    // Otherwise "x-route-timeout-ms" becomes elapsedMs in decimal (the
    // measured time, not the limit); with timeoutResponds the response is
    // replaced by 504 "Route timeout" (text/plain; charset=utf-8) carrying
    // the same header, closing the connection unless the request asked for
    // keep-alive.
    void applyTimeout(std::int64_t elapsedMs, RyHttpResponse& response, const RyHttpRequest& request) const;
};

using RouteOptions = RyHttpRouteOptions;
