// RyHttpExchange: one request's passage through RyHttpServer, from admission
// to its single completion, and the handle the session keeps on it.
//
// Completion happens once: the first of the answer (complete) and the
// session's release wins. It lowers the server's in-flight count and records
// the completion in the statistics; an answer also reaches the responder
// (only while the server lives). Anything later (a late answer, a second
// responder call, a release after the answer) changes no counter and reaches
// nobody. Completion always runs on the server's thread; called on another
// thread it posts itself there.
//
// RyHttpDispatchRecord is the part of a server that its exchanges and pool
// jobs share and that outlives the server: the counters with their mutex,
// the server's thread, the live flag and the count of pool jobs inside the
// server. The mutex is never held while program code runs.
//
// Threads: release and complete from any thread; the rest as noted.
#pragma once

#include "core/io/http/RyHttpRecords.h"
#include "core/base/RyMutex.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace ry::atomic {
class Thread;
}

struct RyHttpDispatchRecord {
    explicit RyHttpDispatchRecord(ry::atomic::Thread* thread) : serverThread(thread) {}

    // Under statsMutex: completedRequests, the latency counters,
    // responseBodyBytes and responsesByStatus.
    void recordCompletion(std::int32_t status, std::uint64_t bodyBytes, std::uint64_t elapsedMs);
    // Under statsMutex, never below 0.
    void lowerInFlight();
    void lowerPoolPending();
    RyHttpServerStats snapshot();

    RyMutex statsMutex;
    RyHttpServerStats stats;
    ry::atomic::Thread* const serverThread;  // may be null (no loop thread)

    // Guarded by jobsMutex: pool jobs enter the server only while live.
    std::mutex jobsMutex;
    std::condition_variable jobsIdle;
    bool live = true;
    int jobsInside = 0;
};

class RyHttpExchange : public std::enable_shared_from_this<RyHttpExchange> {
public:
    // `counted`: admitted into inFlightRequests (a "Server busy" answer is
    // not). `startNs`: steady-clock nanoseconds at arrival.
    RyHttpExchange(std::shared_ptr<RyHttpDispatchRecord> record, RyHttpResponder responder,
                   std::int64_t startNs, bool counted);

    RyHttpExchange(const RyHttpExchange&) = delete;
    RyHttpExchange& operator=(const RyHttpExchange&) = delete;

    // The session gave up on the exchange: 504 when it answered its own
    // time-out (recorded as a completion with that status), 0 when it closed
    // while waiting (nothing recorded). The responder is dropped.
    void release(int status);
    // The exchange's answer.
    void complete(const RyHttpResponse& response);
    void complete(RyHttpResponse&& response);
    // True once completed or released (read on the server's thread it is
    // final; elsewhere it may turn true at any moment).
    bool isFinished() const noexcept { return finished_.load(std::memory_order_acquire); }

    // False for an exchange refused at admission ("Server busy").
    bool isCounted() const noexcept { return counted_; }
    const std::shared_ptr<RyHttpDispatchRecord>& record() const noexcept { return record_; }

    // The one copy of the request the dispatch works on; the route that runs
    // sets its pathParams. Read-only for everyone else.
    RyHttpRequest request;

private:
    bool onServerThread_() const;
    void completeHere_(RyHttpResponse&& response);
    void releaseHere_(int status);
    std::uint64_t elapsedMs_() const;

    const std::shared_ptr<RyHttpDispatchRecord> record_;
    RyHttpResponder responder_;
    const std::int64_t startNs_;
    const bool counted_;
    std::atomic<bool> finished_{false};
};

// Steady-clock nanoseconds (CLOCK_MONOTONIC).
std::int64_t ryHttpSteadyNowNs() noexcept;
