#include "server/coord/SignInLimiter.h"

#include "core/base/RyMutexLocker.h"

SignInLimiter::SignInLimiter(int maxFailures, std::int64_t windowMs, std::size_t maxKeys)
    : maxFailures_(maxFailures), windowMs_(windowMs), maxKeys_(maxKeys)
{
}

void SignInLimiter::dropExpired_(Entry& entry, std::int64_t nowMs) const
{
    while (!entry.failures.empty() && entry.failures.front() <= nowMs - windowMs_)
        entry.failures.pop_front();
}

void SignInLimiter::touch_(Entry& entry, const std::string& key)
{
    ages_.erase(entry.age);
    entry.age = ages_.insert(ages_.end(), key);
}

bool SignInLimiter::isBlocked(const std::string& key, std::int64_t nowMs)
{
    RyMutexLocker locker(&lock_);
    auto found = entries_.find(key);
    if (found == entries_.end())
        return false;
    dropExpired_(found->second, nowMs);
    return static_cast<int>(found->second.failures.size()) >= maxFailures_;
}

void SignInLimiter::recordFailure(const std::string& key, std::int64_t nowMs)
{
    RyMutexLocker locker(&lock_);
    auto found = entries_.find(key);
    if (found == entries_.end()) {
        if (entries_.size() >= maxKeys_ && !ages_.empty()) {
            entries_.erase(ages_.front());
            ages_.pop_front();
        }
        Entry entry;
        entry.age = ages_.insert(ages_.end(), key);
        found = entries_.emplace(key, std::move(entry)).first;
    } else {
        touch_(found->second, key);
    }
    Entry& entry = found->second;
    dropExpired_(entry, nowMs);
    entry.failures.push_back(nowMs);
    while (static_cast<int>(entry.failures.size()) > maxFailures_)
        entry.failures.pop_front();
}

void SignInLimiter::clear(const std::string& key)
{
    RyMutexLocker locker(&lock_);
    auto found = entries_.find(key);
    if (found == entries_.end())
        return;
    ages_.erase(found->second.age);
    entries_.erase(found);
}

std::size_t SignInLimiter::keyCount()
{
    RyMutexLocker locker(&lock_);
    return entries_.size();
}
