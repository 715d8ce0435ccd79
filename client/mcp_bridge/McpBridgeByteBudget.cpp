/*
 * Counts bytes in two totals under one mutex: those announced by request heads, kept per
 * connection in a map, and those really held. A head goes through reserve; the handler's take then
 * ends that entry and counts the body instead, so one body is not counted twice. A Held object
 * sums what one request took and returns it through give when destroyed.
 */
#include "client/mcp_bridge/McpBridgeByteBudget.h"

#include "core/platform/clock/Clock.h"
#include "core/platform/proc/HeapRelease.h"

#include <mutex>

namespace {

constexpr std::int64_t kNanosecondsPerMs = 1000000;

}  // namespace

std::int64_t McpBridgeByteBudget::now_() const
{
    return clock_ ? clock_() : ry::plat::steadyNanoseconds() / kNanosecondsPerMs;
}

void McpBridgeByteBudget::TEST_setClock(std::function<std::int64_t()> clock)
{
    std::lock_guard<RyMutex> hold(mutex_);
    clock_ = std::move(clock);
}

// Callers hold mutex_. With a limit of 64 MiB and 60 in use, 4 MiB fits and 5 MiB does not.
// Testing bytes against limit_ first keeps the unsigned subtraction from wrapping.
bool McpBridgeByteBudget::fits_(std::uint64_t bytes) const noexcept
{
    const std::uint64_t current = held_ + reserved_;
    return bytes <= kAlwaysAdmittedBytes || current == 0 || (bytes <= limit_ && current <= limit_ - bytes);
}

void McpBridgeByteBudget::dropLapsed_(std::int64_t now)
{
    for (auto it = reservations_.begin(); it != reservations_.end();) {
        if (it->second.untilMs > now) {
            ++it;
            continue;
        }
        // reserved_ must stay the sum of the map's entries, so the bytes are subtracted while the
        // entry still exists.
        reserved_ -= it->second.bytes;
        it = reservations_.erase(it);
    }
}

bool McpBridgeByteBudget::reserve(const std::string& connection, std::uint64_t bytes, std::int64_t lifetimeMs)
{
    std::lock_guard<RyMutex> hold(mutex_);
    const std::int64_t now = now_();
    dropLapsed_(now);
    // The old entry goes before the test, so a connection never competes with its own earlier
    // head; a refusal leaves it without an entry.
    const auto previous = reservations_.find(connection);
    if (previous != reservations_.end()) {
        reserved_ -= previous->second.bytes;
        reservations_.erase(previous);
    }
    if (bytes == 0)
        return true;
    if (!fits_(bytes))
        return false;
    reservations_[connection] = Reservation{bytes, now + lifetimeMs};
    reserved_ += bytes;
    return true;
}

bool McpBridgeByteBudget::take(const std::string& connection, std::uint64_t bytes)
{
    std::lock_guard<RyMutex> hold(mutex_);
    const auto reservation = connection.empty() ? reservations_.end() : reservations_.find(connection);
    if (reservation != reservations_.end()) {
        reserved_ -= reservation->second.bytes;
        reservations_.erase(reservation);
    }
    if (!fits_(bytes))
        return false;
    held_ += bytes;
    return true;
}

void McpBridgeByteBudget::give(std::uint64_t bytes)
{
    {
        std::lock_guard<RyMutex> hold(mutex_);
        held_ -= bytes;
    }
    // Runs after the lock is dropped, so other threads need not wait for the heap work.
    if (bytes >= kReleaseThreshold)
        ry::plat::releaseFreeHeapMemory();
}

std::uint64_t McpBridgeByteBudget::inUse() const
{
    std::lock_guard<RyMutex> hold(mutex_);
    return held_ + reserved_;
}

std::uint64_t McpBridgeByteBudget::room() const
{
    std::lock_guard<RyMutex> hold(mutex_);
    return held_ + reserved_ >= limit_ ? 0 : limit_ - held_ - reserved_;
}

void McpBridgeByteBudget::Held::takeAlways(std::uint64_t bytes)
{
    budget_.takeAlways_(bytes);
    bytes_ += bytes;
}

void McpBridgeByteBudget::takeAlways_(std::uint64_t bytes)
{
    std::lock_guard<RyMutex> hold(mutex_);
    held_ += bytes;
}

McpBridgeByteBudget::Held::~Held()
{
    // The budget is held by reference and must outlive this object.
    if (bytes_ != 0)
        budget_.give(bytes_);
}

bool McpBridgeByteBudget::Held::take(std::uint64_t bytes, const std::string& connection)
{
    if (!budget_.take(connection, bytes))
        return false;
    bytes_ += bytes;
    return true;
}
