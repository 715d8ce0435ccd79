// A parsed request as the server hands it to routes and handlers, without a
// parser in between.
#pragma once

#include "core/io/http/RyHttpRecords.h"

namespace ry::test {

inline RyHttpRequest makeRequest(const char* method, const char* path, bool keepAlive = true)
{
    RyHttpRequest request;
    request.method = method;
    request.path = path;
    request.target = path;
    request.version = "HTTP/1.1";
    request.keepAlive = keepAlive;
    return request;
}

}  // namespace ry::test
