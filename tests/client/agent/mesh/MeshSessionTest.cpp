/*
 * Checks the rules a mesh session lives by: when a rekey is due, when a handshake is stale, how
 * many packets may wait, what an id looks like and who holds the secrets after a move. The timing
 * functions take the current time as an argument, so boundary rows can be tested without waiting
 * or faking a clock. The id test swaps the random source to reach the failure path.
 */
#include "client/agent/mesh/MeshSession.h"

#include "core/platform/crypto/RandomBytes.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(MeshSessionTest, RekeyBoundaries)
{
    struct Case {
        const char* name;
        bool established;
        bool pending;
        std::uint64_t counter;
        // Zero counts as no time recorded. Otherwise the last row, with 400 - 0 = 400 against an
        // interval of 300, would be due.
        std::int64_t establishedSteady;
        std::int64_t now;
        std::int64_t interval;
        std::uint64_t limit;
        bool due;
    };
    // Either trigger is enough, and each is inclusive. The first two rows have an age of 101 - 100
    // = 1, so only the counter can decide; the interval rows have a counter of 1, so only the age
    // can: 400 - 100 = 300 is due, 399 - 100 = 299 is not. A limit or interval of 0 switches that
    // trigger off.
    const Case cases[] = {
        {"counter at the limit", true, false, 1048576, 100, 101, 300, 1048576, true},
        {"counter one below", true, false, 1048575, 100, 101, 300, 1048576, false},
        {"limit and interval 0", true, false, 1ULL << 40, 1, 1000000, 0, 0, false},
        {"interval reached", true, false, 1, 100, 400, 300, 1048576, true},
        {"interval one second short", true, false, 1, 100, 399, 300, 1048576, false},
        {"handshake pending", true, true, 1048576, 100, 101, 300, 1048576, false},
        {"not established", false, false, 1048576, 100, 101, 300, 1048576, false},
        {"established time in the future", true, false, 1, 500, 400, 300, 0, false},
        {"established time 0", true, false, 1, 0, 400, 300, 0, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(isMeshRekeyDue(row.established, row.pending, row.counter, row.establishedSteady, row.now,
                                 row.interval, row.limit),
                  row.due);
    }
}

TEST(MeshSessionTest, StaleBoundariesOnTheSteadyClock)
{
    struct Case {
        const char* name;
        bool pending;
        bool established;
        std::int64_t started;
        std::int64_t now;
        bool stale;
    };
    // Stale begins at exactly 5 seconds: 105 - 100 = 5 is stale, 104 - 100 = 4 is not. A start of
    // 0 means unset, so 200 - 0 does not count as an age, and a start after now gives a negative
    // age that is never stale.
    const Case cases[] = {
        {"5 s", true, false, 100, 105, true},
        {"4 s", true, false, 100, 104, false},
        {"not pending", false, false, 100, 200, false},
        {"established", true, true, 100, 200, false},
        {"start 0", true, false, 0, 200, false},
        {"start in the future", true, false, 300, 200, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(isMeshHandshakeStale(row.pending, row.established, row.started, row.now), row.stale);
    }

    // The display seconds stepped back an hour change nothing: only the
    // steady fields take part.
    MeshSession session;
    session.handshakePending = true;
    session.handshakeStartedAt = 1700000000;
    session.handshakeStartedSteady = 50;
    const std::int64_t wallAfterStep = session.handshakeStartedAt - 3600;
    EXPECT_LT(wallAfterStep, session.handshakeStartedAt);
    // With a steady start of 50, 52 gives an age of 2 and 55 gives 5, the first stale value.
    // handshakeStartedAt is not passed in.
    EXPECT_FALSE(isMeshHandshakeStale(session.handshakePending, session.established,
                                      session.handshakeStartedSteady, 52));
    EXPECT_TRUE(isMeshHandshakeStale(session.handshakePending, session.established,
                                     session.handshakeStartedSteady, 55));
}

TEST(MeshSessionTest, TheThirtyThirdPacketDropsTheFirst)
{
    std::deque<RyByteArray> queue;
    for (int i = 1; i <= 33; ++i)
        queuePendingPacket(queue, RyByteArray(RyString::number(i)));
    // This must be an ASSERT, because front() and back() on an empty deque are undefined.
    ASSERT_EQ(queue.size(), 32u);
    EXPECT_EQ(queue.front(), RyByteArray(RyString("2")));
    EXPECT_EQ(queue.back(), RyByteArray(RyString("33")));
}

namespace {

// Reports failure without writing to the buffer, as a source that has no random bytes to give.
bool failingRandom(void*, std::size_t)
{
    return false;
}

}  // namespace

TEST(MeshSessionTest, SessionIdsAreThirtyTwoLowerCaseHexDigits)
{
    // Starts with text in it, so the check below proves that success clears an old error.
    RyString error = "stale";
    const RyString first = newMeshSessionId(&error);
    EXPECT_TRUE(error.isEmpty());
    ASSERT_EQ(first.size(), 32u);
    EXPECT_EQ(first.toStdString().find_first_not_of("0123456789abcdef"), std::string::npos);
    // Called without an error pointer, which is therefore optional.
    EXPECT_NE(newMeshSessionId(), first);

    // Comes after the successful calls, because id creation fails from here on. Failure shows both
    // as an empty id and as error text.
    ry::plat::ScopedRandomSource failing(&failingRandom);
    EXPECT_TRUE(newMeshSessionId(&error).isEmpty());
    EXPECT_FALSE(error.isEmpty());
}

TEST(MeshSessionTest, MovingWipesTheSourceSecrets)
{
    MeshSession session;
    session.sessionId = "s1";
    session.localEphemeralPrivateKey = "private";
    session.sendKey = RyByteArray(RyString(std::string(32, 'k')));
    session.rekey = std::make_unique<MeshSession>();
    session.rekey->localEphemeralPrivateKey = "shadow private";
    // The checks on session after this are deliberate reads of a moved-from object. They demand
    // more than a valid state: its secrets must be empty, so that only one object holds them, and
    // the nested rekey record must have changed owner.
    MeshSession moved = std::move(session);
    EXPECT_EQ(moved.localEphemeralPrivateKey, RyString("private"));
    EXPECT_EQ(moved.rekey->localEphemeralPrivateKey, RyString("shadow private"));
    EXPECT_TRUE(session.localEphemeralPrivateKey.isEmpty());
    EXPECT_TRUE(session.sendKey.isEmpty());
    EXPECT_EQ(session.rekey, nullptr);
    // Clears the ephemeral private key but leaves the 32-byte send key, so handshake secrets can
    // go while the session keeps its traffic key.
    moved.wipeHandshake();
    EXPECT_TRUE(moved.localEphemeralPrivateKey.isEmpty());
    EXPECT_EQ(moved.sendKey.size(), 32u);
}
