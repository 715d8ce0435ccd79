// One HTTP/1.1 answer read off a RawHttpPeer: status line, headers (names
// lower-cased) and the body its Content-Length announces.
//
// readAnswer fails the test (and answers what it has) when no complete
// answer arrives within the limit. Test thread only.
#pragma once

#include "support/net/RawHttpPeer.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <string>

namespace ry::test {

struct RawHttpAnswer {
    std::string statusLine;  // "HTTP/1.1 200 OK"
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
    bool closed = false;  // the server closed after it

    bool has(const std::string& name) const { return headers.count(name) != 0; }
    std::string header(const std::string& name) const
    {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

// Splits one complete answer at the front of `bytes`; false while incomplete.
inline bool splitRawHttpAnswer(const std::string& bytes, RawHttpAnswer& answer, std::size_t& used)
{
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos)
        return false;
    RawHttpAnswer parsed;
    std::size_t lineEnd = bytes.find("\r\n");
    parsed.statusLine = bytes.substr(0, lineEnd);
    if (parsed.statusLine.size() > 9)
        parsed.status = std::atoi(parsed.statusLine.c_str() + 9);
    std::size_t at = lineEnd + 2;
    while (at < end) {
        const std::size_t next = bytes.find("\r\n", at);
        const std::string line = bytes.substr(at, next - at);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::size_t valueAt = colon + 1;
            while (valueAt < line.size() && line[valueAt] == ' ')
                ++valueAt;
            parsed.headers[name] = line.substr(valueAt);
        }
        at = next + 2;
    }
    const std::size_t length =
        parsed.has("content-length") ? static_cast<std::size_t>(std::atoll(parsed.header("content-length").c_str())) : 0;
    if (bytes.size() < end + 4 + length)
        return false;
    parsed.body = bytes.substr(end + 4, length);
    used = end + 4 + length;
    answer = std::move(parsed);
    return true;
}

// The next answer on `peer`; `closeWaitMs` > 0 also waits that long for the
// server to close after it (to tell a kept connection from a closed one).
inline RawHttpAnswer readAnswer(RawHttpPeer& peer, std::string& pending, int limitMs = 10000)
{
    RawHttpAnswer answer;
    std::size_t used = 0;
    pending += peer.readUntil(
        [&](const std::string& got) {
            RawHttpAnswer probe;
            std::size_t n = 0;
            return splitRawHttpAnswer(pending + got, probe, n);
        },
        limitMs);
    if (!splitRawHttpAnswer(pending, answer, used)) {
        ADD_FAILURE() << "no complete answer in: " << pending;
        answer.closed = peer.sawClose();
        return answer;
    }
    pending.erase(0, used);
    answer.closed = peer.sawClose();
    return answer;
}

inline RawHttpAnswer readAnswer(RawHttpPeer& peer, int limitMs = 10000)
{
    std::string pending;
    return readAnswer(peer, pending, limitMs);
}

}  // namespace ry::test
