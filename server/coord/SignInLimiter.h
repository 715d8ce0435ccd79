// SignInLimiter: the in-memory brake on password guessing. An e-mail or a
// source with `maxFailures` failed sign-ins inside the window is refused
// until the oldest of them leaves the window.
//
// E-mails and sources are kept in tables of their own, each of bounded
// size, so a flood from fresh sources cannot push a target e-mail's
// failures out. When a table is full, the record with the fewest failures
// (the one touched longest ago among equals) makes room; an e-mail that is
// locked is never dropped before its window ends (while every record is a
// locked e-mail, a new e-mail's failures go uncounted by e-mail, still by
// source); a locked source goes only when nothing else can.
//
// Sources are kept by address until `aggregateSourcesAfter` of them are
// held; past that a source without a record of its own is counted under
// its network, /24 for IPv4 and /64 for IPv6, which is what one attacker
// cheaply holds many addresses in. A source is refused when its address or
// its network is locked.
//
// Any thread (one framework lock inside).
#pragma once

#include "core/base/RyMutex.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

class SignInLimiter {
public:
    struct Settings {
        int maxFailures = 5;
        std::int64_t windowMs = 15 * 60 * 1000;
        std::size_t maxEmails = 10000;
        std::size_t maxSources = 10000;
        std::size_t aggregateSourcesAfter = 1000;
    };

    SignInLimiter();
    explicit SignInLimiter(Settings settings);

    // True when `email`, or `source` (when not empty) or its network, has
    // reached the limit at `nowMs`.
    bool isBlocked(const std::string& email, const std::string& source, std::int64_t nowMs);
    // Counts a failure against `email` and against `source` when not empty.
    void recordFailure(const std::string& email, const std::string& source, std::int64_t nowMs);
    // Forgets the failures of `email` (a successful sign-in of it); its
    // source's stay.
    void clear(const std::string& email);

    std::size_t emailCount();
    std::size_t sourceCount();

    // "a.b.c.0/24" for an IPv4 address, "h:h:h:h::/64" for an IPv6 one
    // (an IPv4-mapped one as its IPv4 address); empty for any other text.
    static std::string sourceNetwork(const std::string& address);

private:
    // One table: failure times per key, and the keys by failure count.
    class Records {
    public:
        Records(int maxFailures, std::int64_t windowMs, std::size_t maxKeys, bool mayDropLocked);
        // The failures of `key` still inside the window.
        int failures(const std::string& key, std::int64_t nowMs);
        bool contains(const std::string& key) const { return entries_.count(key) != 0; }
        void record(const std::string& key, std::int64_t nowMs);
        void erase(const std::string& key);
        std::size_t size() const { return entries_.size(); }

    private:
        struct Entry {
            std::deque<std::int64_t> failures;  // oldest first, at most maxFailures_
            std::size_t rank = 0;               // the list it sits in: its count when last looked at
            std::list<std::string>::iterator position;
        };
        void dropExpired_(Entry& entry, std::int64_t nowMs) const;
        void place_(const std::string& key, Entry& entry);
        bool makeRoom_(std::int64_t nowMs);

        const int maxFailures_;
        const std::int64_t windowMs_;
        const std::size_t maxKeys_;
        const bool mayDropLocked_;
        std::unordered_map<std::string, Entry> entries_;
        // Index n: the keys last seen with n failures, touched longest ago
        // first; the last index holds the locked ones.
        std::vector<std::list<std::string>> ranks_;
    };

    // Fixed at construction.
    const Settings settings_;

    // Under lock_.
    RyMutex lock_;
    Records emails_;
    Records sources_;
};
