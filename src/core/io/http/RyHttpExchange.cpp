/*
 * Carries a request's outcome from any calling thread to the server's thread and settles it there.
 * The public calls test the finished flag, then either run the matching private step directly or
 * post it with a shared pointer that keeps the exchange alive. The private step claims the flag,
 * updates the shared counters under their mutex, and only then deals with the responder. Counters
 * and the live flag sit in the shared record, under two separate mutexes.
 */
#include "core/io/http/RyHttpExchange.h"

#include "core/base/AtomicThread.h"

#include <chrono>
#include <utility>

std::int64_t ryHttpSteadyNowNs() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void RyHttpDispatchRecord::recordCompletion(std::int32_t status, std::uint64_t bodyBytes, std::uint64_t elapsedMs)
{
    // The key is formatted before the lock is taken, which keeps that work out of the critical
    // section.
    const RyString key = RyString::number(status);
    std::lock_guard<RyMutex> hold(statsMutex);
    ++stats.completedRequests;
    stats.totalLatencyMs += elapsedMs;
    if (elapsedMs > stats.maxLatencyMs)
        stats.maxLatencyMs = elapsedMs;
    stats.responseBodyBytes += bodyBytes;
    ++stats.responsesByStatus[key];
}

void RyHttpDispatchRecord::lowerInFlight()
{
    std::lock_guard<RyMutex> hold(statsMutex);
    if (stats.inFlightRequests > 0)
        --stats.inFlightRequests;
}

void RyHttpDispatchRecord::lowerPoolPending()
{
    std::lock_guard<RyMutex> hold(statsMutex);
    if (stats.threadPoolPending > 0)
        --stats.threadPoolPending;
}

RyHttpServerStats RyHttpDispatchRecord::snapshot()
{
    std::lock_guard<RyMutex> hold(statsMutex);
    return stats;
}

RyHttpExchange::RyHttpExchange(std::shared_ptr<RyHttpDispatchRecord> record, RyHttpResponder responder,
                               std::int64_t startNs, bool counted)
    : record_(std::move(record)), responder_(std::move(responder)), startNs_(startNs), counted_(counted)
{
}

bool RyHttpExchange::onServerThread_() const
{
    // With no server thread the caller's own thread counts as the right one, so nothing is posted
    // through the null pointer.
    return record_->serverThread == nullptr || ry::atomic::Thread::currentThread() == record_->serverThread;
}

std::uint64_t RyHttpExchange::elapsedMs_() const
{
    const std::int64_t elapsed = ryHttpSteadyNowNs() - startNs_;
    // Whole milliseconds, rounded down: 2,999,999 ns gives 2. A zero or negative difference gives
    // 0 instead of wrapping in the unsigned cast.
    return elapsed > 0 ? static_cast<std::uint64_t>(elapsed) / 1000000u : 0u;
}

void RyHttpExchange::release(int status)
{
    // Only a shortcut: two threads can both pass it, and the atomic exchange in releaseHere_
    // decides between them.
    if (isFinished())
        return;
    if (!onServerThread_()) {
        // Kept by the server's loop while its pool is full: a lost answer
        // would leave the client waiting and the exchange in flight for good.
        auto self = shared_from_this();
        (void)record_->serverThread->postDeliveryOnLane([self, status] { self->releaseHere_(status); }, 2);
        return;
    }
    releaseHere_(status);
}

void RyHttpExchange::complete(const RyHttpResponse& response)
{
    if (isFinished())
        return;
    if (!onServerThread_()) {
        // The posted job owns a copy, because the caller's response may be gone by the time it
        // runs.
        auto self = shared_from_this();
        (void)record_->serverThread->postDeliveryOnLane(
            [self, copy = response]() mutable { self->completeHere_(std::move(copy)); }, 2);
        return;
    }
    completeHere_(RyHttpResponse(response));
}

void RyHttpExchange::complete(RyHttpResponse&& response)
{
    if (isFinished())
        return;
    if (!onServerThread_()) {
        auto self = shared_from_this();
        (void)record_->serverThread->postDeliveryOnLane(
            [self, moved = std::move(response)]() mutable { self->completeHere_(std::move(moved)); }, 2);
        return;
    }
    completeHere_(std::move(response));
}

void RyHttpExchange::completeHere_(RyHttpResponse&& response)
{
    // exchange returns the previous value, so just one caller sees false and goes on.
    if (finished_.exchange(true, std::memory_order_acq_rel))
        return;
    if (counted_)
        record_->lowerInFlight();
    // Status and size must be read here, before the response is moved into the responder.
    record_->recordCompletion(response.status, response.bodySize(), elapsedMs_());
    RyHttpResponder responder = std::move(responder_);
    responder_ = nullptr;
    bool live = false;
    {
        // The lock covers only the read of the flag and is dropped before the responder runs.
        std::lock_guard<std::mutex> hold(record_->jobsMutex);
        live = record_->live;
    }
    // Moved on: a body of a mebibyte is copied nowhere between the handler
    // and the socket.
    if (live && responder)
        responder(std::move(response));
}

void RyHttpExchange::releaseHere_(int status)
{
    if (finished_.exchange(true, std::memory_order_acq_rel))
        return;
    if (counted_)
        record_->lowerInFlight();
    if (status != 0)
        record_->recordCompletion(status, 0, elapsedMs_());
    responder_ = nullptr;
}
