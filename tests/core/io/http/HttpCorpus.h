// The request corpus: a plain-text file of named cases (input bytes written
// with escapes, the expected requests and final state), its loader, and the
// feed runner the tests, the dump program and the fuzz targets share.
//
// Format, one block per case ("#" lines and blank lines between blocks are
// ignored):
//   == case <name> [whole-only] [stream] [limits key=value ...]
//   <input lines; their own line breaks are not input>
//   -> request <METHOD> <target> [key=value ...]   (one line per request)
//   -> error <status> "<text>" | -> idle | -> inprogress | -> held
//   h11: agrees | h11: differs (<reason>)
// Escapes in input and values: \r \n \t \0 \\ \xHH and \*N{...} (the braced
// text, itself escaped, N times). Request keys: path= query= version=
// body=<length> bodytext= sha256= keepalive=0|1 chunked=0|1 multipart=0|1
// parts=<n> h:<name>=<value> nh:<name> (absent) q:<name>=<value>
// f:<name>=<value> (form field).
#pragma once

#include "core/io/http/RyHttpRecords.h"
#include "core/io/http/RyHttpRequestParser.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace httpcorpus {

struct Case {
    std::string name;
    bool wholeOnly = false;
    bool stream = false;
    std::vector<std::pair<std::string, std::string>> limitOverrides;
    std::string input;
    std::vector<std::string> expectedRequests;  // the "-> request" lines after "request "
    std::string expectedFinal;                  // "idle", "inprogress", "held" or "error <status> <text>"
    std::string h11;                            // "agrees" or "differs (...)"
    int line = 0;
};

// gtest prints a case by its name.
inline void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

// Decodes the escapes above; throws std::runtime_error on a bad escape.
std::string unescape(const std::string& text);
std::string toHex(std::string_view bytes);
std::string sha256Hex(std::string_view bytes);

// Loads every case; throws std::runtime_error with the line number on a
// malformed file.
std::vector<Case> loadCorpus(const std::string& path);

RyHttpServerLimits limitsFor(const Case& c);

// What one run produced: the completed requests in order and the final state.
struct Outcome {
    std::vector<RyHttpRequest> requests;
    std::string final;  // as Case::expectedFinal
};

// Feeds `input` in pieces ending at the given offsets (sorted, inside the
// input; the rest after the last one is one more piece).
Outcome runSplit(const std::string& input, const RyHttpServerLimits& limits, const std::vector<std::size_t>& cuts);
Outcome runWhole(const std::string& input, const RyHttpServerLimits& limits);
Outcome runBytewise(const std::string& input, const RyHttpServerLimits& limits);

// The feed patterns of the harness: whole, byte by byte, at 1023, 1024 and
// 1025, and 20 seeded random cut sets.
std::vector<std::pair<std::string, std::vector<std::size_t>>> splitPatterns(std::size_t inputSize,
                                                                           std::uint32_t seed);

// Checks one expected request line against a request; empty when it
// matches, else what differs.
std::string matchRequest(const std::string& expected, const RyHttpRequest& request);

// A full rendering of a request (every field, parts with their bytes or
// file contents), for comparing runs with each other.
std::string describe(const RyHttpRequest& request);

// Part bytes: the data, or the spooled file's contents.
std::string partBytes(const RyHttpMultipartPart& part);

}  // namespace httpcorpus
