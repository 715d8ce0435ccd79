// The plain records the HTTP parser, the server and the handlers exchange:
// the server's limits, one multipart part and one parsed request.
//
// Value types without locking: copy or move them between threads, never share
// one mutable record. Header names are stored lower-case.
#pragma once

#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <map>
#include <vector>

using RyHttpHeaderMap = std::map<RyString, RyString>;

// Limits every session of a server applies; 0 in an optional field means no
// limit.
struct RyHttpServerLimits {
    std::uint64_t maxRequestLineBytes = 8192;
    std::uint64_t maxHeaderBytes = 32768;
    std::uint64_t maxHeaderCount = 100;
    std::uint64_t maxBodyBytes = 8388608;
    std::uint64_t maxChunkBytes = 2097152;
    std::uint64_t maxPipelinedRequests = 16;
    std::uint64_t maxSessions = 0;           // optional
    std::uint64_t maxInFlightRequests = 0;   // optional
    std::uint64_t maxThreadPoolBacklog = 0;  // optional
    std::uint64_t maxMultipartParts = 256;
    std::uint64_t maxMultipartPartHeaderBytes = 16384;
    std::uint64_t maxMultipartFieldBytes = 2097152;
    bool streamMultipartToDisk = false;
    RyString multipartTempDir = "http_multipart_tmp";
};

// One part of a multipart/form-data body. A part spooled to disk has empty
// `data`, `storedOnDisk` set and its bytes in the absolute `tempFilePath`.
struct RyHttpMultipartPart {
    RyHttpHeaderMap headers;
    RyString name;
    RyString filename;
    RyString contentType;
    RyByteArray data;
    RyString tempFilePath;
    std::uint64_t size = 0;
    bool storedOnDisk = false;
    bool isFile = false;
};

// One parsed request as handlers see it.
struct RyHttpRequest {
    RyString method;       // upper-cased
    RyString target;       // as received, trimmed
    RyString path;         // percent-decoded, normalised
    RyString queryString;  // raw text after "?"
    RyString version;      // upper-cased
    RyHttpHeaderMap headers;
    RyHttpHeaderMap queryParams;
    RyHttpHeaderMap pathParams;
    RyByteArray body;
    bool keepAlive = false;
    bool chunked = false;
    bool multipart = false;
    bool isSecure = false;
    std::uint16_t localPort = 0;
    RyString peerAddress;
    std::uint16_t peerPort = 0;
    std::vector<RyHttpMultipartPart> multipartParts;
    RyHttpHeaderMap formFields;
};
