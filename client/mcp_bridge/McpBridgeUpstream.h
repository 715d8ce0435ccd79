// Forwarding of one "bridge.rpc" call to an allow-listed service: one HTTP(S)
// POST per call over a connection of its own, awaited on the handler's
// pooled fiber with the service's time-out. Nothing is kept between calls
// and nothing is retried; redirects are not followed.
//
// The request: the JSON-RPC object as compact JSON, unchanged, with
// "Accept: application/json, text/event-stream" (services on Streamable HTTP
// refuse a client that does not list both), "Authorization: Bearer <token>",
// "Mcp-Protocol-Version" and "Mcp-Session-Id", each only when non-empty.
//
// Endings (the record's fields):
//   a complete response, any status        transportOk, errorCode 0, the response
//   the request cannot start (ftp URL)     errorCode -1, or the client's own code
//   connection refused, TLS failure        the socket's code (10061 refused)
//   an answer cut short                    -9 at once (no wait for the time-out)
//   an answer over 16 MiB                  -8 (the tool result copies the body
//                                          several times; or over maxReplyBytes,
//                                          the room the caller's budget left)
//   no complete answer within timeoutMs    -1001 (15000 ms when timeoutMs <= 0)
// "reason" is never empty: the status line's phrase (the standard one when
// the line has none), or words for the failure ("connection refused",
// "answer cut short", "no complete answer in time").
// With an offLoop, the request is written and the reply read on its worker.
// The first ending wins. A waiting call holds one pooled fiber, so at most
// kMaxWaiting calls wait at once; tryEnter refuses the next one.
//
// Threads: forwardRpc on a pooled fiber of the bridge's loop thread; the
// client's signals arrive on other fibers of that thread, which may pre-empt
// each other, hence the atomics. Other requests are served while a call
// waits, and each call resumes as soon as its own answer is in.
#pragma once

#include "client/mcp_bridge/McpBridgeServices.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "core/types/RyString.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

inline constexpr std::int32_t upstreamTimeoutErrorCode = -1001;

// The outcome of one forwarded call; a fresh record is the failed, empty one.
struct McpBridgeUpstreamResult {
    bool transportOk = false;
    std::int32_t errorCode = 0;
    std::int32_t statusCode = 0;
    RyString reason;
    RyString rawBody;
    RyString mcpSessionId;
    std::map<RyString, RyString> responseHeaders;
    // rawBody parsed with quoted texts kept, when it is non-blank and parses.
    RyJsonValue body;
};

class McpBridgeOffLoop;

class McpBridgeUpstream {
public:
    static constexpr int kMaxWaiting = 64;
    static constexpr std::int64_t kMaxBodySize = 16LL * 1024 * 1024;
    static constexpr std::int32_t kDefaultTimeoutMs = 15000;

    // Takes one of the kMaxWaiting places; false when all are taken. Each
    // true is matched by one leave().
    bool tryEnter() noexcept;
    void leave() noexcept { waiting_.fetch_sub(1, std::memory_order_acq_rel); }
    int waiting() const noexcept { return waiting_.load(std::memory_order_acquire); }

    // One call (see above); never throws for a failed call. The record is
    // held for the whole call.
    static McpBridgeUpstreamResult forwardRpc(std::shared_ptr<const McpBridgeServiceRecord> record,
                                              const RyJsonObject& request, const RyString& protocolVersion,
                                              const RyString& sessionId, std::int64_t maxReplyBytes = kMaxBodySize,
                                              McpBridgeOffLoop* offLoop = nullptr);

    // The time-out a record gets: its timeoutMs, or 15000 when it is 0 or less.
    static std::int32_t TEST_effectiveTimeoutMs(const McpBridgeServiceRecord& record) noexcept;
    // The longest single park of a waiting call (1000 ms; 0 or less restores
    // it). The time-out is kept on the steady clock across parks.
    static void TEST_setParkSliceMs(int milliseconds) noexcept;

private:
    std::atomic<int> waiting_{0};
};
