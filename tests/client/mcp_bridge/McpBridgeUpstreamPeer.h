// Scripted upstream services for the bridge's forwarding tests: the python
// HTTP peer (echo or raw mode) on 127.0.0.1 and service records aimed at it.
#pragma once

#include "client/mcp_bridge/McpBridgeServices.h"
#include "support/net/PeerProcess.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace mcpbridgepeer {

inline std::string peerScript()
{
    return RY_TEST_PEERS_DIR "/http_peer.py";
}

inline std::string hexOf(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The URL at which a raw peer answers exactly `response`.
inline std::string sendUrl(std::uint16_t port, const std::string& response, const std::string& options = "")
{
    return "http://127.0.0.1:" + std::to_string(port) + "/send/" + hexOf(response) +
           (options.empty() ? "" : "?" + options);
}

inline std::shared_ptr<McpBridgeServiceRecord> serviceAt(const std::string& endpoint, std::int32_t timeoutMs = 5000)
{
    auto record = std::make_shared<McpBridgeServiceRecord>();
    record->id = "up";
    record->endpoint = RyString(endpoint);
    record->timeoutMs = timeoutMs;
    return record;
}

inline std::string nodePeersDir()
{
    return RY_TEST_PEERS_DIR "/node";
}

// Node and the SDK packages (npm ci in tests/peers/node) are there.
inline bool nodePeersReady()
{
    return std::filesystem::exists("/usr/bin/node") &&
           std::filesystem::exists(nodePeersDir() + "/node_modules/mcp-sdk-2025-06-18/package.json");
}

// Missing node peers fail the test under RY_TEST_STRICT=1, else skip it.
inline bool strictTests()
{
    const char* strict = std::getenv("RY_TEST_STRICT");
    return strict != nullptr && std::string(strict) == "1";
}

}  // namespace mcpbridgepeer
