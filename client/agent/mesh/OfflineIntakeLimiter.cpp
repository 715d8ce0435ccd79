/*
 * Keeps a token bucket per source in a map and the order of use in a list. Each bucket holds the
 * iterator of its own list node, so both containers must gain and lose entries together.
 */
#include "client/agent/mesh/OfflineIntakeLimiter.h"

#include <algorithm>

OfflineIntakeLimiter::OfflineIntakeLimiter(std::size_t maxSources, int ratePerSecond, int burst)
    : maxSources_(maxSources == 0 ? 1 : maxSources), rate_(std::max(ratePerSecond, 1)),
      burstMilli_(static_cast<std::int64_t>(std::max(burst, 1)) * 1000)
{
}

bool OfflineIntakeLimiter::allow(const RyString& source, std::int64_t nowMs)
{
    std::string key = source.toStdString();
    auto it = sources_.find(key);
    if (it == sources_.end()) {
        if (sources_.size() >= maxSources_) {
            sources_.erase(order_.front());
            order_.pop_front();
        }
        order_.push_back(key);
        Bucket fresh;
        fresh.milliTokens = burstMilli_;
        fresh.updatedMs = nowMs;
        fresh.use = std::prev(order_.end());
        it = sources_.emplace(std::move(key), fresh).first;
    } else {
        order_.splice(order_.end(), order_, it->second.use);
    }
    Bucket& bucket = it->second;
    // A clock that does not move forward refills nothing.
    if (nowMs > bucket.updatedMs) {
        const std::int64_t elapsed = nowMs - bucket.updatedMs;
        // At rate 20, 50 ms add 1000 thousandths, one token. Capping the elapsed time keeps the
        // product small after a long silence and still fills the bucket, since the rate is at
        // least 1.
        bucket.milliTokens = std::min(burstMilli_, bucket.milliTokens + std::min(elapsed, burstMilli_) * rate_);
        bucket.updatedMs = nowMs;
    }
    if (bucket.milliTokens < 1000) {
        ++dropped_;
        return false;
    }
    bucket.milliTokens -= 1000;
    return true;
}

void OfflineIntakeLimiter::clear()
{
    order_.clear();
    sources_.clear();
}
