#include "core/base/ThreadBlockCache.h"

#include <new>

namespace ry::base {

namespace {

// A handful of sizes (a class and its subclasses) and of blocks each: enough
// for connections accepted and closed in bursts, little memory held idle.
constexpr int kSizes = 4;
constexpr int kBlocksPerSize = 16;

struct SizeShelf {
    std::size_t size = 0;
    int count = 0;
    void* blocks[kBlocksPerSize] = {};
};

struct ThreadShelves {
    SizeShelf shelves[kSizes];
    ~ThreadShelves();
};

// Trivially destructible, so it still reads false during static destruction
// after the shelves of this thread were freed.
thread_local bool shelvesGone = false;

ThreadShelves::~ThreadShelves()
{
    shelvesGone = true;
    for (SizeShelf& shelf : shelves) {
        for (int i = 0; i < shelf.count; ++i)
            ::operator delete(shelf.blocks[i]);
        shelf.count = 0;
    }
}

#if !defined(RY_SANITIZE)
SizeShelf* shelfFor(std::size_t size, bool create)
{
    if (shelvesGone)
        return nullptr;
    thread_local ThreadShelves shelves;
    SizeShelf* empty = nullptr;
    for (SizeShelf& shelf : shelves.shelves) {
        if (shelf.size == size)
            return &shelf;
        if (empty == nullptr && shelf.count == 0)
            empty = &shelf;
    }
    if (!create || empty == nullptr)
        return nullptr;
    empty->size = size;
    return empty;
}
#endif

}  // namespace

void* takeThreadBlock(std::size_t size)
{
#if !defined(RY_SANITIZE)
    if (SizeShelf* shelf = shelfFor(size, false); shelf != nullptr && shelf->count > 0)
        return shelf->blocks[--shelf->count];
#endif
    return ::operator new(size);
}

void giveThreadBlock(void* block, std::size_t size) noexcept
{
    if (block == nullptr)
        return;
#if defined(RY_SANITIZE)
    (void)size;
#else
    if (SizeShelf* shelf = shelfFor(size, true); shelf != nullptr && shelf->count < kBlocksPerSize) {
        shelf->blocks[shelf->count++] = block;
        return;
    }
#endif
    ::operator delete(block);
}

}  // namespace ry::base
