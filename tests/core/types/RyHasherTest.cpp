/*
 * Checks hashing in pieces against the one-shot digest functions, which serve as the reference. A
 * hasher is created for one algorithm, fed by update calls and closed by finish, which returns the
 * digest. After that, or after a failed step, it accepts no more data and returns empty results;
 * the recorded step tells the two endings apart. The tests cover uneven chunks, the end of use, a
 * fault at each provider step and two hashers on separate threads.
 */
#include "core/types/RyHasher.h"

#include "core/platform/fake/crypto/FaultyCryptoProvider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Fault = ry::plat::fake::FaultyCryptoProvider::Fault;

// Produces repeatable bytes from the seed, taking the top 8 bits of a 32-bit state that wraps
// around. The same seed gives the same data, and different seeds keep the inputs of the two
// threads apart.
Bytes pattern(std::size_t length, unsigned seed)
{
    Bytes out(length);
    std::uint32_t state = seed;
    for (auto& byte : out) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return out;
}

// Feeds `input` in chunks of growing, uneven sizes with empty updates between.
Bytes hashInChunks(RyCrypto::HashType type, const Bytes& input)
{
    RyHasher hasher(type);
    std::size_t offset = 0;
    std::size_t chunk = 1;
    while (offset < input.size()) {
        // The last chunk is cut to what is left. Sizes run 1, 4, 13, 40 and so on; for 1048583
        // bytes, twelve chunks cover 398574 and the thirteenth takes the remaining 650009.
        const std::size_t part = std::min(chunk, input.size() - offset);
        EXPECT_TRUE(hasher.update(input.data() + offset, part));
        // A null pointer is allowed with a length of zero and must not disturb the running digest.
        EXPECT_TRUE(hasher.update(nullptr, 0));
        offset += part;
        chunk = chunk * 3 + 1;
    }
    return hasher.finish();
}

}  // namespace

TEST(RyHasherTest, ChunkedInputEqualsOneShotDigest)
{
    const Bytes input = pattern((1u << 20) + 7, 1);
    struct Case {
        const char* name;
        RyCrypto::HashType type;
        std::size_t length;
    };
    const Case cases[] = {
        {"MD5", RyCrypto::Md5, 16},
        {"SHA-1", RyCrypto::Sha1, 20},
        {"SHA-256", RyCrypto::Sha256, 32},
        {"SHA-512", RyCrypto::Sha512, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes oneShot = RyCrypto::hash(input, c.type);
        ASSERT_EQ(oneShot.size(), c.length);
        EXPECT_EQ(hashInChunks(c.type, input), oneShot);
        RyHasher hasher(c.type);
        EXPECT_EQ(hasher.digestSize(), c.length);
        EXPECT_TRUE(hasher.ok());
    }
}

TEST(RyHasherTest, FinishEndsTheHasher)
{
    RyHasher hasher(RyCrypto::Sha256);
    EXPECT_TRUE(hasher.update(std::string_view("abc")));
    const Bytes digest = hasher.finish();
    EXPECT_EQ(digest, RyCrypto::hash(Bytes{'a', 'b', 'c'}, RyCrypto::Sha256));
    // Once finished, the hasher refuses data and has no second digest, yet ok() stays true: being
    // used up is not a failure.
    EXPECT_FALSE(hasher.update(std::string_view("more")));
    EXPECT_TRUE(hasher.finish().empty());
    EXPECT_TRUE(hasher.ok());

    // A null pointer with bytes is refused, never read.
    RyHasher refused(RyCrypto::Sha256);
    EXPECT_FALSE(refused.update(nullptr, 4));
    EXPECT_EQ(refused.failedStep(), RyHasher::Step::Update);
}

TEST(RyHasherTest, ReportsTheFailedStepAndStops)
{
    struct Case {
        const char* name;
        Fault fault;
        RyHasher::Step step;
        bool updateAnswer;
    };
    // Only the finish fault lets update succeed, because the steps before it worked. The other
    // faults have already struck by the end of the first update.
    const Case cases[] = {
        {"open", Fault::OpenDigest, RyHasher::Step::Open, false},
        {"size", Fault::DigestSize, RyHasher::Step::Size, false},
        {"create", Fault::CreateDigest, RyHasher::Step::Create, false},
        {"update", Fault::UpdateDigest, RyHasher::Step::Update, false},
        {"finish", Fault::FinishDigest, RyHasher::Step::Finish, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ry::plat::fake::FaultyCryptoProvider provider(c.fault);
        RyHasher hasher(RyCrypto::Md5, provider);
        EXPECT_EQ(hasher.update(std::string_view("abc")), c.updateAnswer);
        EXPECT_TRUE(hasher.finish().empty());
        EXPECT_EQ(hasher.failedStep(), c.step);
        EXPECT_FALSE(hasher.ok());
        // Further calls keep failing and must not overwrite the step that was recorded first.
        EXPECT_FALSE(hasher.update(std::string_view("x")));
        EXPECT_EQ(hasher.failedStep(), c.step);
    }
}

TEST(RyHasherTest, HashersOnTwoThreadsAreIndependent)
{
    const Bytes first = pattern(300000, 2);
    const Bytes second = pattern(300001, 3);
    const Bytes expectedFirst = RyCrypto::hash(first, RyCrypto::Sha512);
    const Bytes expectedSecond = RyCrypto::hash(second, RyCrypto::Sha1);
    Bytes gotFirst;
    Bytes gotSecond;
    std::thread a([&] {
        // The loop ends at the first wrong digest, so a later correct round cannot hide it from
        // the comparison below.
        for (int i = 0; i < 8 && (gotFirst.empty() || gotFirst == expectedFirst); ++i)
            gotFirst = hashInChunks(RyCrypto::Sha512, first);
    });
    std::thread b([&] {
        for (int i = 0; i < 8 && (gotSecond.empty() || gotSecond == expectedSecond); ++i)
            gotSecond = hashInChunks(RyCrypto::Sha1, second);
    });
    // Each thread writes only its own result, and joining both first makes it valid to read them
    // here.
    a.join();
    b.join();
    EXPECT_EQ(gotFirst, expectedFirst);
    EXPECT_EQ(gotSecond, expectedSecond);
}
