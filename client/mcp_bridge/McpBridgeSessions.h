// The MCP sessions of the bridge: made by initialize, named by the
// "mcp-session-id" header on every later request, ended by DELETE.
//
// Bounds, so a client initializing in a loop cannot grow memory without
// limit: at most kMaxSessions live (the least recently used goes to make
// room), a session idle for more than kIdleLimitNs is gone (checked at every
// lookup and creation), and client name and version keep at most
// kMaxClientTextBytes (cut on a UTF-8 boundary).
//
// Ids are 24 random bytes as 48 lower-case hex digits; when the random
// source fails no session is made (a guessable id would let any local
// client use or end another's session).
//
// Threads: any; sessionsMutex guards the map and every session's lastUseNs
// and is held only around one map operation. A session handed out stays
// valid after it left the map; its other fields are set on creation, except
// `initialized`, which only the loop thread sets.
#pragma once

#include "core/base/RyMutex.h"
#include "core/types/RyString.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

struct McpBridgeSession {
    RyString id;
    RyString protocolVersion;
    RyString clientName;
    RyString clientVersion;
    bool initialized = false;
    std::int64_t lastUseNs = 0;  // behind McpBridgeSessions::sessionsMutex
};

// 48 lower-case hex digits of 24 random bytes; empty when the source fails.
RyString newSessionId();

class McpBridgeSessions {
public:
    static constexpr std::size_t kMaxSessions = 1024;
    static constexpr std::int64_t kIdleLimitNs = 24LL * 3600 * 1000000000LL;
    static constexpr std::size_t kMaxClientTextBytes = 256;

    McpBridgeSessions();

    // A new session (replacing none: ids are random), or null when no id
    // could be made.
    std::shared_ptr<McpBridgeSession> create(const RyString& protocolVersion, const RyString& clientName,
                                             const RyString& clientVersion);
    // The live session of `id` (exact), its use stamp renewed; null when
    // there is none or it had been idle too long (it is dropped then).
    std::shared_ptr<McpBridgeSession> find(const RyString& id);
    // True when `id` named a live session, which is gone now.
    bool remove(const RyString& id);
    std::size_t size() const;

    // Tests: the clock in steady nanoseconds; empty restores the real one.
    void TEST_setClock(std::function<std::int64_t()> clock);

    // `text` cut to at most `limit` bytes without splitting a UTF-8 sequence.
    static RyString cutUtf8(const RyString& text, std::size_t limit);

private:
    std::int64_t now_() const;
    void dropExpired_(std::int64_t now);  // sessionsMutex held

    std::function<std::int64_t()> clock_;  // set before use
    mutable RyMutex sessionsMutex;
    std::map<RyString, std::shared_ptr<McpBridgeSession>> sessions;  // behind sessionsMutex
};
