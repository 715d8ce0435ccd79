#include "client/agent/mesh/OfflineRelayIds.h"

OfflineRelayIds::OfflineRelayIds(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

bool OfflineRelayIds::seenOrInsert(const RyString& relayId, std::int64_t nowSteady)
{
    prune(nowSteady);
    std::string key = relayId.toStdString();
    if (index_.count(key) != 0)
        return true;
    while (order_.size() >= capacity_)
        popOldest_();
    index_.insert(key);
    order_.emplace_back(std::move(key), nowSteady);
    return false;
}

bool OfflineRelayIds::contains(const RyString& relayId) const
{
    return index_.count(relayId.toStdString()) != 0;
}

void OfflineRelayIds::prune(std::int64_t nowSteady)
{
    // Arrival order is time order on the monotonic clock, so the old end is
    // the only place expired ids can be.
    while (!order_.empty() && nowSteady - order_.front().second > kOfflineRelayIdWindowSeconds)
        popOldest_();
}

void OfflineRelayIds::clear()
{
    order_.clear();
    index_.clear();
}

void OfflineRelayIds::popOldest_()
{
    index_.erase(order_.front().first);
    order_.pop_front();
}
