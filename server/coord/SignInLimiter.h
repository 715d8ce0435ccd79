// SignInLimiter: the in-memory brake on password guessing. A key (an e-mail
// or a source address) with `maxFailures` failed sign-ins inside the
// window is refused until the oldest of them leaves the window.
//
// Any thread (one framework lock inside). At most `maxKeys` keys are kept;
// past that the key touched longest ago is dropped, so a flood of made-up
// e-mails costs bounded memory.
#pragma once

#include "core/base/RyMutex.h"

#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <unordered_map>

class SignInLimiter {
public:
    SignInLimiter(int maxFailures = 5, std::int64_t windowMs = 15 * 60 * 1000, std::size_t maxKeys = 10000);

    // True when `key` has reached the limit at `nowMs`.
    bool isBlocked(const std::string& key, std::int64_t nowMs);
    void recordFailure(const std::string& key, std::int64_t nowMs);
    // Forgets the failures of `key` (a successful sign-in of that e-mail).
    void clear(const std::string& key);

    std::size_t keyCount();

private:
    struct Entry {
        std::deque<std::int64_t> failures;  // oldest first, at most maxFailures_
        std::list<std::string>::iterator age;
    };
    void dropExpired_(Entry& entry, std::int64_t nowMs) const;
    void touch_(Entry& entry, const std::string& key);

    // Fixed at construction.
    const int maxFailures_;
    const std::int64_t windowMs_;
    const std::size_t maxKeys_;

    // Under lock_.
    RyMutex lock_;
    std::unordered_map<std::string, Entry> entries_;
    std::list<std::string> ages_;  // least recently touched first
};
