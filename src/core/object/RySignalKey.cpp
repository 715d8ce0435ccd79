#include "core/object/RySignalKey.h"

#include <algorithm>
#include <utility>

RySignalKey::RySignalKey(std::type_index type, std::string bytes)
    : type_(type), bytes_(std::move(bytes))
{
}

bool operator==(const RySignalKey& a, const RySignalKey& b) noexcept
{
    return a.type_ == b.type_ && a.bytes_ == b.bytes_;
}

bool operator<(const RySignalKey& a, const RySignalKey& b) noexcept
{
    if (a.type_ != b.type_) {
        return a.type_ < b.type_;
    }
    const std::size_t common = std::min(a.bytes_.size(), b.bytes_.size());
    const int order = std::memcmp(a.bytes_.data(), b.bytes_.data(), common);
    if (order != 0) {
        return order < 0;
    }
    return a.bytes_.size() < b.bytes_.size();
}
