// The data plane's buffer pool: fixed sizes and counts, an empty kind
// answers null instead of allocating, a buffer goes home once however often
// it is released, and the outstanding count returns to 0 when every taker
// gave its buffers back, from any number of threads.
#include "client/agent/mesh/MeshPacketPool.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace packet_pool_test {

using Kind = MeshPacketPool::Kind;


// Every row builds a pool of its own, drains one kind of it and gives everything back. The same
// checks serve the row with 0 buffers: its loops do not run, so the acquire expected to give null
// is then the first one made.
TEST(MeshPacketPoolTest, EachKindHoldsItsCountAndSizeAndRunsDryWithoutAllocating)
{
    struct Row {
        const char* name;
        std::size_t frames;
        std::size_t supers;
        Kind kind;
        std::size_t expectedCount;
        std::size_t expectedSize;
    };
    // The first three rows share a 5 and 2 pool. The two super kinds each answer with 2, so they
    // do not split one supply between them. In the fourth row 300 supers are asked for and
    // kMaxSuperBuffers come back.
    const Row rows[] = {
        {"frames", 5, 2, Kind::Frame, 5, MeshPacketPool::kFrameBufferSize},
        {"outbound supers", 5, 2, Kind::OutboundSuper, 2, MeshPacketPool::kSuperBufferSize},
        {"inbound supers", 5, 2, Kind::InboundSuper, 2, MeshPacketPool::kSuperBufferSize},
        {"supers cut to their limit", 1, 300, Kind::InboundSuper, MeshPacketPool::kMaxSuperBuffers,
         MeshPacketPool::kSuperBufferSize},
        {"no buffers of a kind", 0, 0, Kind::Frame, 0, MeshPacketPool::kFrameBufferSize},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MeshPacketPool pool(row.frames, row.supers);
        EXPECT_EQ(pool.capacity(row.kind), row.expectedCount);
        std::vector<MeshPacketPool::Buffer*> taken;
        std::set<const std::uint8_t*> distinct;
        for (std::size_t i = 0; i < row.expectedCount; ++i) {
            MeshPacketPool::Buffer* buffer = pool.acquire(row.kind);
            ASSERT_NE(buffer, nullptr) << "buffer " << i;
            EXPECT_EQ(buffer->capacity, row.expectedSize);
            EXPECT_EQ(buffer->size, 0u);
            EXPECT_EQ(buffer->kind, row.kind);
            // Writable to its last byte, and no two buffers overlap.
            buffer->data[0] = 1;
            buffer->data[buffer->capacity - 1] = 2;
            distinct.insert(buffer->data);
            taken.push_back(buffer);
        }
        EXPECT_EQ(distinct.size(), row.expectedCount);
        EXPECT_EQ(pool.acquire(row.kind), nullptr) << "an empty kind gave a buffer";
        // The outstanding count covers the whole pool, not one kind. It matches the row's count
        // because the other kinds are left untouched here.
        EXPECT_EQ(pool.outstanding(), row.expectedCount);
        EXPECT_EQ(pool.available(row.kind), 0u);
        for (MeshPacketPool::Buffer* buffer : taken)
            EXPECT_TRUE(pool.release(buffer));
        EXPECT_EQ(pool.outstanding(), 0u);
        EXPECT_EQ(pool.available(row.kind), row.expectedCount);
    }
}

TEST(MeshPacketPoolTest, ASecondOrForeignReleaseChangesNothing)
{
    MeshPacketPool pool(2, 0);
    MeshPacketPool other(2, 0);
    MeshPacketPool::Buffer* first = pool.acquire(Kind::Frame);
    MeshPacketPool::Buffer* foreign = other.acquire(Kind::Frame);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(foreign, nullptr);
    // The copy has the same data pointer, kind and capacity as the real record and differs just in
    // its own address. A release that went by contents would take it for the held buffer.
    MeshPacketPool::Buffer copy = *first;  // a record outside every pool

    EXPECT_FALSE(pool.release(nullptr));
    EXPECT_FALSE(pool.release(foreign));
    EXPECT_FALSE(pool.release(&copy));
    // Still 1 after three refused releases, so none of them was counted as the return of first.
    EXPECT_EQ(pool.outstanding(), 1u);
    EXPECT_TRUE(pool.release(first));
    EXPECT_FALSE(pool.release(first)) << "released twice";
    EXPECT_EQ(pool.outstanding(), 0u);
    EXPECT_EQ(pool.available(Kind::Frame), 2u);
    // Both buffers come out again, each once: the free list holds no
    // duplicate.
    MeshPacketPool::Buffer* a = pool.acquire(Kind::Frame);
    MeshPacketPool::Buffer* b = pool.acquire(Kind::Frame);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    // With two buffers in the pool and both held, a third acquire has to fail. Had the double
    // release put first on the free list twice, this would hand out a buffer that is already in
    // use.
    EXPECT_EQ(pool.acquire(Kind::Frame), nullptr);
    pool.release(a);
    pool.release(b);
    other.release(foreign);
    EXPECT_EQ(other.outstanding(), 0u);
}

// Four threads hold at most two buffers each, so 4 x 2 = 8 matches the pool size and no acquire
// may come back empty. Fewer buffers or more threads would make null a correct answer and the miss
// counts meaningless.
TEST(MeshPacketPoolTest, ThreadsTakingAndReturningLeaveNothingOutstanding)
{
    constexpr std::size_t kBuffers = 8;
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    MeshPacketPool pool(kBuffers, 0);
    std::vector<std::thread> threads;
    // One slot per thread, so the counters need no lock. They are read after the joins.
    std::vector<int> misses(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&pool, &misses, t] {
            for (int i = 0; i < kRounds; ++i) {
                MeshPacketPool::Buffer* a = pool.acquire(Kind::Frame);
                MeshPacketPool::Buffer* b = pool.acquire(Kind::Frame);
                if (a == nullptr || b == nullptr)
                    ++misses[static_cast<std::size_t>(t)];
                // A buffer is its holder's alone while held.
                if (a != nullptr)
                    a->data[0] = static_cast<std::uint8_t>(t);
                if (a != nullptr && a->data[0] != static_cast<std::uint8_t>(t))
                    ++misses[static_cast<std::size_t>(t)];
                // Buffers go back in the reverse order of taking. Either may be null after a miss;
                // release answers false to that and changes nothing.
                pool.release(b);
                pool.release(a);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(misses[static_cast<std::size_t>(t)], 0) << "thread " << t << " found the pool empty";
    EXPECT_EQ(pool.outstanding(), 0u);
    EXPECT_EQ(pool.available(Kind::Frame), kBuffers);
}

}  // namespace packet_pool_test
