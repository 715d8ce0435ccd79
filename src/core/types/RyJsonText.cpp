#include "core/types/RyJsonText.h"

#include <new>

RyJsonText::RyJsonText(std::string_view text)
{
    if (text.size() <= kTag) {
        std::memset(bytes_, 0, sizeof bytes_);
        // An empty view may carry a null pointer, which memcpy must not see.
        if (!text.empty())
            std::memcpy(bytes_, text.data(), text.size());
        bytes_[kTag] = static_cast<char>(text.size());
        return;
    }
    void* raw = ::operator new(sizeof(Shared) + text.size());
    Shared* shared = new (raw) Shared{{1}, text.size()};
    std::memcpy(reinterpret_cast<char*>(shared + 1), text.data(), text.size());
    std::memset(bytes_, 0, sizeof bytes_);
    std::memcpy(bytes_, &shared, sizeof shared);
    bytes_[kTag] = static_cast<char>(kSharedTag);
}

void RyJsonText::release_() noexcept
{
    Shared* shared = shared_();
    // The last owner sees every other owner's use through acq_rel.
    if (shared->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        shared->~Shared();
        ::operator delete(static_cast<void*>(shared));
    }
}
