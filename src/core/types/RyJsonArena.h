// Storage for the blocks a parse or a deep copy makes: texts, objects and
// array records are carved from large chunks in turn instead of one heap
// call each, and the tree frees chunks rather than thousands of small
// blocks, so the C library's heap does not shrink and regrow between two
// documents.
//
// Every block holds its chunk: the chunk is freed when the last of its
// blocks goes, by whichever thread lets go last (the count is atomic), so a
// value taken out of a tree stays valid after the tree and the arena are
// gone. The price is that one surviving block keeps its whole chunk (at
// most kLargestChunk bytes) allocated.
//
// Threads: an arena serves one thread at a time; releasing a block is safe
// from any thread. Allocation failure throws std::bad_alloc.
#pragma once

#include <atomic>
#include <cstddef>

class RyJsonArena {
public:
    // The head of a chunk; blocks name it to release it.
    struct Chunk {
        std::atomic<std::size_t> holders;
        std::size_t reserved;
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

private:
    static constexpr std::size_t kFirstChunk = 1024;
    static constexpr std::size_t kLargestChunk = 64 * 1024;
    static constexpr std::size_t kAlignment = alignof(std::max_align_t);

    void refill_(std::size_t bytes);

    Chunk* current_ = nullptr;
    char* next_ = nullptr;
    char* end_ = nullptr;
    std::size_t nextChunk_ = kFirstChunk;
};
