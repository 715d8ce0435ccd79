// ThreadBlockCache: a few freed heap blocks of one size kept per thread for
// the next object of that size.
//
// For classes made and deleted once per connection whose objects are too big
// for the allocator's per-thread cache: each of those allocations otherwise
// takes the allocator's slow path and sweeps its small-block lists. A class
// routes its operator new and delete here; the cache only hands back raw
// memory, so a new object never sees anything of the one that was there
// before (its constructor builds it whole).
//
// Threads: each thread has its own cache, touched by that thread only; a
// block freed on another thread than the one that took it goes to the
// freeing thread's cache. A thread's cache is freed when the thread ends;
// blocks freed after that (static destruction) go straight back to the heap.
// Under the sanitizers nothing is kept, so every use after free is caught.
#pragma once

#include <cstddef>

namespace ry::base {

// At least `size` bytes aligned as ::operator new aligns; throws
// std::bad_alloc as it does.
void* takeThreadBlock(std::size_t size);

// Returns a block from takeThreadBlock(size) (the same size).
void giveThreadBlock(void* block, std::size_t size) noexcept;

}  // namespace ry::base

// Declares the operator new and delete of a class that uses the cache.
#define RY_THREAD_BLOCK_CACHED                                                                                         \
    static void* operator new(std::size_t size) { return ry::base::takeThreadBlock(size); }                        \
    static void operator delete(void* block, std::size_t size) noexcept { ry::base::giveThreadBlock(block, size); }
