// multipart/form-data helpers shared by the streaming parser and the
// in-memory parse at dispatch: the boundary of a content type, header
// parameters, a part's header block, and the whole-body parse.
//
// Pure functions over their arguments, safe on any thread. Failures answer
// false with one of the texts quoted below in `error`.
#pragma once

#include "core/io/http/RyHttpRecords.h"

#include <string_view>

// Longest boundary accepted (a longer or empty one reads as no boundary).
constexpr std::size_t kRyHttpMaxBoundaryBytes = 70;

struct RyHttpHeaderParameters {
    RyString mediaType;         // trimmed, lower-cased
    RyHttpHeaderMap parameters;  // names trimmed and lower-cased
};

// "type; a=1; b=\"x y\"" -> type and parameters. Pieces without "=" or with
// an empty name are skipped; one pair of surrounding double quotes is
// removed from a value; no backslash escape is decoded; later names win.
RyHttpHeaderParameters parseHeaderParameters(std::string_view value);

// True with `boundary` set when the media type is exactly
// "multipart/form-data" and its "boundary" parameter holds 1 to 70 bytes.
bool extractBoundary(std::string_view contentType, RyString& boundary);

// True when the lower-cased, trimmed value starts with "multipart/form-data".
bool isMultipartFormData(std::string_view contentType);

// Parses one part's header block (lines split at "\r\n"; names trimmed and
// lower-cased, values trimmed, later names win). Failures:
//   "Multipart part headers too large"  block above maxMultipartPartHeaderBytes
//   "Malformed multipart part header"   a line without a name before ":", or
//                                       holding a control byte other than HTAB
bool parsePartHeaders(std::string_view block, const RyHttpServerLimits& limits, RyHttpHeaderMap& headers,
                      RyString& error);

// Fills name, filename, contentType and isFile of `part` from its headers.
// Failures: "Missing Content-Disposition in multipart part",
// "Unsupported multipart Content-Disposition".
bool describePart(RyHttpMultipartPart& part, RyString& error);

// The in-memory parse at dispatch. Does nothing for a request already split
// by streaming (multipart set and body empty, or parts present), or one that
// is not multipart/form-data. Otherwise fills multipartParts, formFields and
// multipart from the body. Failures: "Missing multipart boundary",
// "Malformed multipart body", "Malformed multipart boundary",
// "Malformed multipart boundary delimiter", "Malformed multipart headers",
// the texts of parsePartHeaders and describePart,
// "Multipart closing boundary not found", "Too many multipart parts".
bool prepareMultipart(RyHttpRequest& request, const RyHttpServerLimits& limits, RyString& error);
