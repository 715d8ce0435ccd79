// Storage for the blocks a parse or a deep copy makes: texts, objects and
// array records are carved from large chunks in turn instead of one heap
// call each, and the tree frees chunks rather than thousands of small
// blocks, so the C library's heap does not shrink and regrow between two
// documents. The first block of an arena gets storage of its exact size,
// so a tree of one object costs no more than on the heap.
//
// Every block holds its chunk: the chunk is freed when the last of its
// blocks goes, by whichever thread lets go last (the count is atomic), so a
// value taken out of a tree stays valid after the tree and the arena are
// gone. The price is that one surviving block keeps its whole chunk (at
// most kLargestChunk bytes) allocated.
//
// Freed chunks of the largest size are kept per thread, up to
// kCachedChunks of them (16 MiB), for the next large document: the C
// library would hand such memory back to the system after a large free and
// fault it in page by page again for the next one. A thread's kept chunks
// are freed when it ends.
//
// Threads: an arena serves one thread at a time; releasing a block is safe
// from any thread. Allocation failure throws std::bad_alloc.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>

class RyJsonArena {
public:
    // The head of a chunk; blocks name it to release it.
    struct Chunk {
        std::atomic<std::size_t> holders;
        // The chunk's whole size, head included.
        std::size_t size;
    };

    RyJsonArena() = default;
    RyJsonArena(const RyJsonArena&) = delete;
    RyJsonArena& operator=(const RyJsonArena&) = delete;
    // Gives up the arena's own hold on its current chunk; the blocks keep
    // theirs.
    ~RyJsonArena();

    // bytes of storage aligned for any object, holding `chunk` (set to the
    // chunk to release it with) once.
    void* allocate(std::size_t bytes, Chunk*& chunk);
    // Drops one block's hold; the last one frees the chunk.
    static void release(Chunk* chunk) noexcept;

    // A standard allocator over an arena, for shared-pointer records: the
    // chunk to release sits in front of each block, since the copy of the
    // allocator that frees the block may outlive the arena.
    template <typename T>
    class RecordAllocator {
    public:
        using value_type = T;

        explicit RecordAllocator(RyJsonArena& arena) noexcept : arena_(&arena) {}
        template <typename U>
        RecordAllocator(const RecordAllocator<U>& other) noexcept : arena_(other.arena_)
        {
        }

        T* allocate(std::size_t n)
        {
            Chunk* chunk = nullptr;
            char* raw = static_cast<char*>(arena_->allocate(kAlignment + n * sizeof(T), chunk));
            std::memcpy(raw, &chunk, sizeof chunk);
            return reinterpret_cast<T*>(raw + kAlignment);
        }
        void deallocate(T* block, std::size_t) noexcept
        {
            Chunk* chunk = nullptr;
            std::memcpy(&chunk, reinterpret_cast<char*>(block) - kAlignment, sizeof chunk);
            release(chunk);
        }

        template <typename U>
        bool operator==(const RecordAllocator<U>& other) const noexcept
        {
            return arena_ == other.arena_;
        }

    private:
        template <typename U>
        friend class RecordAllocator;

        RyJsonArena* arena_;
    };

    // The arena of the deep copy under way on this thread (below).
    class CopyScope;

private:
    static constexpr std::size_t kFirstChunk = 1024;
    static constexpr std::size_t kLargestChunk = 64 * 1024;
    static constexpr std::size_t kCachedChunks = 256;
    static constexpr std::size_t kAlignment = alignof(std::max_align_t);

    void refill_(std::size_t bytes);
    static void* allocateAlone_(std::size_t bytes, Chunk*& chunk);

    static thread_local RyJsonArena* copyArena_;

    bool firstTaken_ = false;
    Chunk* current_ = nullptr;
    char* next_ = nullptr;
    char* end_ = nullptr;
    std::size_t nextChunk_ = kFirstChunk;
};

// The arena of the deep copy under way on this thread: the outermost
// scope makes a fresh one current for its lifetime, nested scopes (the
// copies of the members) share it, so one copied tree fills one arena.
class RyJsonArena::CopyScope {
public:
    CopyScope() noexcept : outer_(copyArena_)
    {
        if (outer_ == nullptr)
            copyArena_ = &own_;
    }
    CopyScope(const CopyScope&) = delete;
    CopyScope& operator=(const CopyScope&) = delete;
    ~CopyScope()
    {
        if (outer_ == nullptr)
            copyArena_ = nullptr;
    }

    RyJsonArena& arena() noexcept { return *copyArena_; }

private:
    RyJsonArena* outer_;
    RyJsonArena own_;
};
