#include "core/base/ThreadBlockCache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <set>
#include <thread>
#include <vector>

using ry::base::giveThreadBlock;
using ry::base::takeThreadBlock;

namespace {

#if defined(RY_SANITIZE)
constexpr bool kKeeps = false;
#else
constexpr bool kKeeps = true;
#endif

}  // namespace

// A freed block comes back for the next take of its size on the same thread,
// never for another size, and at most sixteen wait per size.
TEST(ThreadBlockCacheTest, BlocksComeBackOnlyForTheirOwnSizeAndOnlyAFew)
{
    void* a = takeThreadBlock(1040);
    std::memset(a, 0x5a, 1040);
    giveThreadBlock(a, 1040);
    void* other = takeThreadBlock(3424);
    EXPECT_NE(other, a);
    void* again = takeThreadBlock(1040);
    if (kKeeps) {
        EXPECT_EQ(again, a);
    }
    giveThreadBlock(again, 1040);
    giveThreadBlock(other, 3424);

    std::vector<void*> many;
    for (int i = 0; i < 40; ++i)
        many.push_back(takeThreadBlock(2000));
    for (void* block : many)
        giveThreadBlock(block, 2000);
    // The first sixteen given wait; the rest went back to the heap.
    const std::set<void*> kept(many.begin(), many.begin() + 16);
    std::vector<void*> taken;
    for (int i = 0; i < 16; ++i) {
        taken.push_back(takeThreadBlock(2000));
        if (kKeeps) {
            EXPECT_EQ(kept.count(taken.back()), 1u) << i;
        }
    }
    for (void* block : taken)
        giveThreadBlock(block, 2000);
    giveThreadBlock(nullptr, 2000);
}

// A block freed on another thread stays with that thread while it runs:
// this thread's next take of the size does not get it.
TEST(ThreadBlockCacheTest, ABlockFreedOnAnotherThreadStaysThere)
{
    void* mine = takeThreadBlock(1536);
    std::promise<void> given;
    std::promise<void> checked;
    std::thread other([&] {
        giveThreadBlock(mine, 1536);
        given.set_value();
        checked.get_future().wait();
    });
    given.get_future().wait();
    void* next = takeThreadBlock(1536);
    EXPECT_NE(next, mine);
    checked.set_value();
    other.join();
    giveThreadBlock(next, 1536);
}
