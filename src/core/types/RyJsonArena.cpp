#include "core/types/RyJsonArena.h"

#include <new>

static_assert(sizeof(RyJsonArena::Chunk) % alignof(std::max_align_t) == 0, "blocks follow the chunk head aligned");

namespace {

// The freed largest chunks of this thread, linked through their first
// bytes. Plain data, so it stays usable while the thread's other
// thread-local objects are destroyed; `closed` turns the cache off once its
// drainer has run.
struct CachedChunks {
    RyJsonArena::Chunk* head;
    std::size_t count;
    bool closed;
};
thread_local CachedChunks tCached{nullptr, 0, false};

RyJsonArena::Chunk*& nextOf(RyJsonArena::Chunk* chunk) noexcept
{
    return *reinterpret_cast<RyJsonArena::Chunk**>(chunk + 1);
}

// Frees the cache when the thread ends.
struct CacheDrainer {
    ~CacheDrainer()
    {
        tCached.closed = true;
        while (tCached.head != nullptr) {
            RyJsonArena::Chunk* chunk = tCached.head;
            tCached.head = nextOf(chunk);
            chunk->~Chunk();
            ::operator delete(static_cast<void*>(chunk));
        }
        tCached.count = 0;
    }
};

void armDrainer() noexcept
{
    // Constructed on first use, so only threads that cache pay for it.
    thread_local CacheDrainer drainer;
    (void)drainer;
}

}  // namespace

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
    const std::size_t size = sizeof(Chunk) + bytes;
    void* raw = ::operator new(size);
    chunk = new (raw) Chunk{{1}, size};
    return chunk + 1;
}

void RyJsonArena::refill_(std::size_t bytes)
{
    Chunk* chunk = nullptr;
    if (nextChunk_ == kLargestChunk && tCached.head != nullptr) {
        chunk = tCached.head;
        tCached.head = nextOf(chunk);
        --tCached.count;
        // The arena's own hold keeps the chunk while blocks are still carved.
        chunk->holders.store(1, std::memory_order_relaxed);
    } else {
        // Chunks grow with the document, so a small message costs one small
        // chunk and a large one few heap calls.
        std::size_t size = nextChunk_;
        while (size - sizeof(Chunk) < bytes)
            size *= 2;
        chunk = new (::operator new(size)) Chunk{{1}, size};
        if (nextChunk_ < kLargestChunk)
            nextChunk_ *= 2;
    }
    if (current_ != nullptr)
        release(current_);
    current_ = chunk;
    next_ = reinterpret_cast<char*>(chunk + 1);
    end_ = reinterpret_cast<char*>(chunk) + chunk->size;
}

void RyJsonArena::release(Chunk* chunk) noexcept
{
    // The last holder sees every other holder's use through acq_rel.
    if (chunk->holders.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    if (chunk->size == kLargestChunk && !tCached.closed && tCached.count < kCachedChunks) {
        if (tCached.head == nullptr && tCached.count == 0)
            armDrainer();
        nextOf(chunk) = tCached.head;
        tCached.head = chunk;
        ++tCached.count;
        return;
    }
    chunk->~Chunk();
    ::operator delete(static_cast<void*>(chunk));
}
