/*
 * Builds and frees the stored form of a text: the constructors pick inline or shared storage by
 * length, and release_ drops one reference to a shared block.
 */
#include "core/types/RyJsonText.h"

#include <new>

void RyJsonText::setInline_(std::string_view text) noexcept
{
    // The bytes past the text must be zero, because before() and sameAs() compare all 16.
    std::memset(bytes_, 0, sizeof bytes_);
    // An empty view may carry a null pointer, which memcpy must not see.
    if (!text.empty())
        std::memcpy(bytes_, text.data(), text.size());
    bytes_[kTag] = static_cast<char>(text.size());
}

RyJsonText::RyJsonText(std::string_view text)
{
    if (text.size() <= kTag) {
        setInline_(text);
        return;
    }
    // Header and bytes share one allocation, so a 40-byte text takes sizeof(Shared) + 40, without
    // a terminator.
    void* raw = ::operator new(sizeof(Shared) + text.size());
    Shared* shared = new (raw) Shared{{1}, text.size(), nullptr};
    std::memcpy(reinterpret_cast<char*>(shared + 1), text.data(), text.size());
    adopt_(shared);
}

RyJsonText::RyJsonText(std::string_view text, RyJsonArena& arena)
{
    if (text.size() <= kTag) {
        setInline_(text);
        return;
    }
    RyJsonArena::Chunk* chunk = nullptr;
    void* raw = arena.allocate(sizeof(Shared) + text.size(), chunk);
    // The recorded chunk makes release_ give the memory back through the arena, not operator
    // delete.
    Shared* shared = new (raw) Shared{{1}, text.size(), chunk};
    std::memcpy(reinterpret_cast<char*>(shared + 1), text.data(), text.size());
    adopt_(shared);
}

// Takes over the reference already counted in the block, so the count is not raised.
void RyJsonText::adopt_(Shared* shared) noexcept
{
    std::memset(bytes_, 0, sizeof bytes_);
    std::memcpy(bytes_, &shared, sizeof shared);
    bytes_[kTag] = static_cast<char>(kSharedTag);
}

void RyJsonText::release_() noexcept
{
    Shared* shared = shared_();
    // The last owner sees every other owner's use through acq_rel.
    if (shared->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Read first, since the destructor ends the header's lifetime.
        RyJsonArena::Chunk* chunk = shared->chunk;
        shared->~Shared();
        if (chunk != nullptr)
            RyJsonArena::release(chunk);
        else
            ::operator delete(static_cast<void*>(shared));
    }
}
