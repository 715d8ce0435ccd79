#include "core/types/RyJsonArena.h"

#include <new>

static_assert(sizeof(RyJsonArena::Chunk) % alignof(std::max_align_t) == 0, "blocks follow the chunk head aligned");

thread_local RyJsonArena* RyJsonArena::copyArena_ = nullptr;

RyJsonArena::~RyJsonArena()
{
    if (current_ != nullptr)
        release(current_);
}

void* RyJsonArena::allocate(std::size_t bytes, Chunk*& chunk)
{
    bytes = (bytes + kAlignment - 1) / kAlignment * kAlignment;
    // A block too big to share a chunk gets one of its own, which the arena
    // does not hold; so does the first, which may well be the only one.
    if (!firstTaken_ || bytes > kLargestChunk / 4) {
        firstTaken_ = true;
        return allocateAlone_(bytes, chunk);
    }
    if (static_cast<std::size_t>(end_ - next_) < bytes)
        refill_(bytes);
    void* block = next_;
    next_ += bytes;
    current_->holders.fetch_add(1, std::memory_order_relaxed);
    chunk = current_;
    return block;
}

void* RyJsonArena::allocateAlone_(std::size_t bytes, Chunk*& chunk)
{
    void* raw = ::operator new(sizeof(Chunk) + bytes);
    chunk = new (raw) Chunk{{1}, 0};
    return chunk + 1;
}

void RyJsonArena::refill_(std::size_t bytes)
{
    // Chunks grow with the document, so a small message costs one small
    // chunk and a large one few heap calls.
    std::size_t size = nextChunk_;
    while (size - sizeof(Chunk) < bytes)
        size *= 2;
    void* raw = ::operator new(size);
    // The arena's own hold keeps the chunk while blocks are still carved.
    Chunk* chunk = new (raw) Chunk{{1}, 0};
    if (current_ != nullptr)
        release(current_);
    current_ = chunk;
    next_ = reinterpret_cast<char*>(chunk + 1);
    end_ = static_cast<char*>(raw) + size;
    if (nextChunk_ < kLargestChunk)
        nextChunk_ *= 2;
}

void RyJsonArena::release(Chunk* chunk) noexcept
{
    // The last holder sees every other holder's use through acq_rel.
    if (chunk->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        chunk->~Chunk();
        ::operator delete(static_cast<void*>(chunk));
    }
}
