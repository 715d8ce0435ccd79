// McpBridgeByteBudget: how many request and reply bytes the bridge holds at
// once. A request head announcing a body reserves its content-length for
// its connection until the handler starts, which then holds the body's
// bytes instead; a forwarded call's reply is bounded by the room left when
// the call starts and counts once it arrived. A head or request that
// would pass the budget is refused 503 {"error": "Too many bytes in
// flight"} with "retry-after: 1" (a refused head's body is never read). One
// request alone may always use the whole budget, so a body within
// maxBodyBytes is never refused on an idle bridge, and a small request
// (kAlwaysAdmittedBytes) is never refused at all. A reservation whose
// handler never starts (the client went away mid-body) lapses after the
// reservation's lifetime, the server's body time-out.
//
// Each release of a large holding gives the heap's free pages back to the
// system (and McpBridge has large blocks mapped apart, so they go back as
// soon as they are freed).
//
// Threads: any; one mutex around each operation.
#pragma once

#include "core/base/RyMutex.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>

class McpBridgeByteBudget {
public:
    // 64 MiB: four bodies of the largest size at once.
    static constexpr std::uint64_t kDefaultBytes = 64ULL * 1024 * 1024;
    // Requests up to this size are counted but never refused: a ping must
    // not wait for large calls (their number is bounded by the server's
    // requests in flight).
    static constexpr std::uint64_t kAlwaysAdmittedBytes = 64ULL * 1024;
    // Released holdings at least this large return the heap's free pages.
    static constexpr std::uint64_t kReleaseThreshold = 1024ULL * 1024;

    explicit McpBridgeByteBudget(std::uint64_t limit = kDefaultBytes) : limit_(limit) {}

    // Reserves `bytes` announced on connection `connection` for
    // `lifetimeMs`; false (nothing reserved) when they do not fit. A second
    // head on the same connection replaces the first one's reservation.
    bool reserve(const std::string& connection, std::uint64_t bytes, std::int64_t lifetimeMs);
    // Takes `bytes`, first ending the reservation of `connection` (whose
    // bytes count as room); false (nothing taken, the reservation ended)
    // when they do not fit.
    bool take(const std::string& connection, std::uint64_t bytes);
    void give(std::uint64_t bytes);
    // Held and reserved bytes.
    std::uint64_t inUse() const;
    // What is left of the limit.
    std::uint64_t room() const;
    std::uint64_t limit() const noexcept { return limit_; }

    // Bytes held for one request, given back however the request ends.
    class Held {
    public:
        explicit Held(McpBridgeByteBudget& budget) : budget_(budget) {}
        ~Held();
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        bool take(std::uint64_t bytes, const std::string& connection = std::string());
        // Takes `bytes` whatever the holdings: for bytes already in memory
        // (a reply bounded by the room when its call started).
        void takeAlways(std::uint64_t bytes);
        std::uint64_t bytes() const noexcept { return bytes_; }

    private:
        McpBridgeByteBudget& budget_;
        std::uint64_t bytes_ = 0;
    };

    // Tests: the clock in steady milliseconds; empty restores the real one.
    void TEST_setClock(std::function<std::int64_t()> clock);

private:
    struct Reservation {
        std::uint64_t bytes = 0;
        std::int64_t untilMs = 0;
    };
    bool fits_(std::uint64_t bytes) const noexcept;
    void takeAlways_(std::uint64_t bytes);
    void dropLapsed_(std::int64_t now);
    std::int64_t now_() const;

    std::uint64_t limit_;
    std::function<std::int64_t()> clock_;
    mutable RyMutex mutex_;
    std::uint64_t held_ = 0;      // behind mutex_
    std::uint64_t reserved_ = 0;  // behind mutex_
    std::map<std::string, Reservation> reservations_;  // behind mutex_
};
