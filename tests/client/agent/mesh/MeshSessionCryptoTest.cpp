// The packet threads' kept session crypto: frames byte-identical to the
// one-thread path's fresh seals, one send counter however many threads take
// from it, and a receive window that accepts each counter once when the same
// frames arrive on two threads at once.
#include "client/agent/mesh/MeshSessionCrypto.h"

#include "client/agent/mesh/MeshSession.h"
#include "mesh/wire/MeshV2Crypto.h"
#include "mesh/wire/MeshV2DataFrame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

// Byte i is seed + 7 * i, cut to one char: seed 'a' (97) gives 97, 104, 111 and so on for 32
// bytes. Keys from 'a' and 'b' therefore differ in every byte, and the same seed rebuilds the same
// key wherever a test needs it.
RyByteArray cryptoTestKey(char seed)
{
    RyByteArray key;
    for (int i = 0; i < 32; ++i)
        key.append(static_cast<char>(seed + i * 7));
    return key;
}

// The pattern depends only on size and seed, so a test can compare against it without storing a
// reference: seed 5 starts 5, 18, 31. As 13 is odd, the bytes repeat only after 256 positions, so
// a block put in the wrong place tends to show up.
RyByteArray cryptoTestPacket(std::size_t size, int seed)
{
    RyByteArray packet;
    for (std::size_t i = 0; i < size; ++i)
        packet.append(static_cast<char>((i * 13 + static_cast<std::size_t>(seed)) & 0xFF));
    return packet;
}

// One side of an established session between "node-a" and "node-b".
MeshSession establishedSession(bool sideA, std::uint64_t sendCounter = 1)
{
    MeshSession session;
    session.peerClientId = sideA ? "node-b" : "node-a";
    session.sessionId = "0123456789abcdef0123456789abcdef";
    // The two keys are crossed between the sides: what A sends under the 'a' key, B receives under
    // the 'a' key. Swapping one of them would make every open between the two sides fail its tag.
    session.sendKey = cryptoTestKey(sideA ? 'a' : 'b');
    session.receiveKey = cryptoTestKey(sideA ? 'b' : 'a');
    // This is the next counter to be handed out, not the last one used: with 5 here, the first
    // takeSendCounter returns 5.
    session.sendCounter = sendCounter;
    session.keysReady = true;
    session.established = true;
    return session;
}

// Seals into a buffer of exactly frameSize bytes, so a frame that came out shorter than announced
// fails the length check, and one that needed more room has none.
std::vector<std::uint8_t> sealed(MeshSessionCrypto& crypto, MeshCryptoSlot slot, std::uint64_t counter,
                                 const RyByteArray& packet)
{
    std::vector<std::uint8_t> frame(crypto.frameSize(static_cast<std::size_t>(packet.size())));
    const std::size_t n = crypto.sealFrame(slot, counter, reinterpret_cast<const std::uint8_t*>(packet.data()),
                                           static_cast<std::size_t>(packet.size()), frame.data(), frame.size());
    // A non-fatal check, because gtest's ASSERT macros return without a value and cannot be used
    // in a function that returns one.
    EXPECT_EQ(n, frame.size());
    return frame;
}

}  // namespace

TEST(MeshSessionCryptoTest, KeptContextFramesEqualTheOneThreadPathsSeals)
{
    const MeshSession a = establishedSession(true);
    const MeshSession b = establishedSession(false);
    std::shared_ptr<MeshSessionCrypto> sender = MeshSessionCrypto::create("node-a", a);
    std::shared_ptr<MeshSessionCrypto> receiver = MeshSessionCrypto::create("node-b", b);
    ASSERT_TRUE(sender && receiver);
    struct Row {
        std::uint64_t counter;
        std::size_t size;
    };
    // The counters do not rise steadily: 2^40 needs more than 32 bits, and the 3 after it checks
    // that a kept context seals a lower counter just as well. The sizes run from a single byte to
    // nearly 64 KiB.
    const Row rows[] = {{1, 1}, {2, 20}, {77, 1420}, {1ull << 40, 9000}, {3, 65000}};
    for (const Row& row : rows) {
        SCOPED_TRACE("counter " + std::to_string(row.counter) + ", " + std::to_string(row.size) + " bytes");
        const RyByteArray packet = cryptoTestPacket(row.size, static_cast<int>(row.counter));
        MeshV2DataFrame frame;
        frame.sourceClientId = "node-a";
        frame.targetClientId = "node-b";
        frame.sessionId = a.sessionId;
        frame.counter = row.counter;
        // The header is the associated data of the seal, so it has to be complete before sealing,
        // including the ciphertext length. That length is the packet plus the 16-byte tag: 1436
        // for the 1420-byte row.
        const RyByteArray header = encodeMeshV2DataFrameHeader(frame, static_cast<std::uint32_t>(row.size + 16));
        ASSERT_TRUE(MeshV2Crypto::sealPacket(a.sendKey, row.counter, header, packet, frame.ciphertext));
        const RyByteArray expected = encodeMeshV2DataFrame(frame);

        // Twice on one slot: the second seal runs on the kept context.
        for (int round = 0; round < 2; ++round) {
            const std::vector<std::uint8_t> bytes = sealed(*sender, MeshCryptoSlot::Tun, row.counter, packet);
            ASSERT_EQ(bytes.size(), static_cast<std::size_t>(expected.size()));
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), reinterpret_cast<const std::uint8_t*>(expected.data())))
                << "round " << round;
        }

        MeshV2DataFrame decoded;
        RyByteArray aad;
        // The decoder also hands back the header bytes as they stood on the wire; the receiver
        // must authenticate exactly those, or the tag does not match.
        ASSERT_TRUE(decodeMeshV2DataFrame(expected, decoded, &aad));
        std::vector<std::uint8_t> opened(row.size);
        // Sealed on the Tun slot and opened on the Relay slot: the slot selects a context and
        // leaves no trace in the frame. Nothing here commits a counter, so the same frame can be
        // opened again below.
        EXPECT_EQ(receiver->openFrame(MeshCryptoSlot::Relay, decoded.counter,
                                      reinterpret_cast<const std::uint8_t*>(aad.data()), static_cast<std::size_t>(aad.size()),
                                      reinterpret_cast<const std::uint8_t*>(decoded.ciphertext.data()),
                                      static_cast<std::size_t>(decoded.ciphertext.size()), opened.data()),
                  ry::plat::AeadOpenResult::Ok);
        EXPECT_TRUE(std::equal(opened.begin(), opened.end(), reinterpret_cast<const std::uint8_t*>(packet.data())));
        // A flipped header byte fails the tag.
        RyByteArray forged = aad;
        // Only the associated data is altered; counter, key and ciphertext stay right, so a
        // failure can come from nothing but the header being covered by the tag.
        forged.data()[5] ^= 1;
        EXPECT_EQ(receiver->openFrame(MeshCryptoSlot::Relay, decoded.counter,
                                      reinterpret_cast<const std::uint8_t*>(forged.data()),
                                      static_cast<std::size_t>(forged.size()),
                                      reinterpret_cast<const std::uint8_t*>(decoded.ciphertext.data()),
                                      static_cast<std::size_t>(decoded.ciphertext.size()), opened.data()),
                  ry::plat::AeadOpenResult::AuthFailed);
    }
    // Ten bytes cannot hold even the 16-byte tag, so sealFrame has to report 0 for a one-byte
    // packet instead of writing a partial frame.
    std::vector<std::uint8_t> small(10);
    EXPECT_EQ(sender->sealFrame(MeshCryptoSlot::Tun, 5, small.data(), 1, small.data(), small.size()), 0u)
        << "sealed past the output's end";
    EXPECT_EQ(sender->sealFrame(MeshCryptoSlot::Tun, 0, small.data(), 1, nullptr, 0), 0u);
}

// What a hard send error hands the agent's thread when the batch kept only
// the frame: the packet, opened again with the send key; nothing for a
// frame this session did not seal or that changed since.
TEST(MeshSessionCryptoTest, ASentFrameOpensAgainForItsPacket)
{
    std::shared_ptr<MeshSessionCrypto> sender = MeshSessionCrypto::create("node-a", establishedSession(true));
    // This side has the same session id but the 'b' send key, so its refusal below does not depend
    // on the id being different.
    std::shared_ptr<MeshSessionCrypto> other = MeshSessionCrypto::create("node-b", establishedSession(false));
    ASSERT_TRUE(sender && other);
    for (const std::size_t size : {std::size_t{1}, std::size_t{1320}, std::size_t{65000}}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        const RyByteArray packet = cryptoTestPacket(size, 5);
        // Adding the size gives every round a counter of its own, for example 2320 for the
        // 1320-byte packet.
        std::vector<std::uint8_t> frame = sealed(*sender, MeshCryptoSlot::Tun, 1000 + size, packet);
        // The output is as large as the whole frame, which is more than the packet needs; the
        // returned length says how many bytes of it count.
        std::vector<std::uint8_t> out(frame.size());
        ASSERT_EQ(sender->reopenSentFrame(frame.data(), frame.size(), out.data()), size);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size),
                               reinterpret_cast<const std::uint8_t*>(packet.data())));
        EXPECT_EQ(other->reopenSentFrame(frame.data(), frame.size(), out.data()), 0u) << "another session's key";
        // One flipped bit behind the middle of the frame is enough for the reopen to return 0.
        frame[frame.size() / 2 + 30] ^= 0x40;
        EXPECT_EQ(sender->reopenSentFrame(frame.data(), frame.size(), out.data()), 0u) << "a changed frame";
        // One byte less than a header and a 16-byte tag, so not even an empty packet would fit;
        // the length has to be checked before the packet size is worked out from it.
        EXPECT_EQ(sender->reopenSentFrame(frame.data(), sender->headerSize() + 15, out.data()), 0u) << "cut";
    }
}

TEST(MeshSessionCryptoTest, OneSendCounterHowEverManyThreadsTake)
{
    std::shared_ptr<MeshSessionCrypto> crypto = MeshSessionCrypto::create("node-a", establishedSession(true, 5));
    ASSERT_TRUE(crypto);
    constexpr int kThreads = 4;
    constexpr int kEach = 5000;
    // Sized before the threads start, so the outer vector does not move while they run. Each
    // thread appends to its own inner vector and needs no lock.
    std::vector<std::vector<std::uint64_t>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop changes it while the threads start; the
        // two references stay valid because the threads are joined before the function ends.
        threads.emplace_back([&crypto, &taken, t] {
            for (int i = 0; i < kEach; ++i)
                taken[static_cast<std::size_t>(t)].push_back(crypto->takeSendCounter());
        });
    }
    for (std::thread& t : threads)
        t.join();
    std::vector<std::uint64_t> all;
    for (const auto& part : taken)
        all.insert(all.end(), part.begin(), part.end());
    // Threads interleave, so only the union can be checked. Sorted, the 20000 values must be 5, 6,
    // 7 up to 20004: a repeat or a gap shifts every later entry, and the next counter must be
    // 20005.
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
    for (std::size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(all[i], 5 + i) << "a counter handed out twice or skipped";
    EXPECT_EQ(crypto->nextSendCounter(), 5u + kThreads * kEach);
}

TEST(MeshSessionCryptoTest, FramesArrivingTwiceOnTwoThreadsAreAcceptedOnce)
{
    std::shared_ptr<MeshSessionCrypto> sender = MeshSessionCrypto::create("node-a", establishedSession(true));
    std::shared_ptr<MeshSessionCrypto> receiver = MeshSessionCrypto::create("node-b", establishedSession(false));
    ASSERT_TRUE(sender && receiver);
    constexpr std::uint64_t kFrames = 10000;
    // The frames are decoded once up front, so the two threads only read them and compete for
    // nothing but the receiver.
    struct Frame {
        std::uint64_t counter;
        RyByteArray aad;
        RyByteArray ciphertext;
    };
    std::vector<Frame> frames;
    for (std::uint64_t i = 0; i < kFrames; ++i) {
        const std::vector<std::uint8_t> bytes = sealed(*sender, MeshCryptoSlot::Tun, sender->takeSendCounter(),
                                                       cryptoTestPacket(64, static_cast<int>(i)));
        MeshV2DataFrame decoded;
        Frame f;
        ASSERT_TRUE(decodeMeshV2DataFrame(RyByteArray(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<std::int64_t>(bytes.size())),
                                          decoded, &f.aad));
        f.counter = decoded.counter;
        f.ciphertext = decoded.ciphertext;
        frames.push_back(std::move(f));
    }
    // The counters run from 1 to 10000 and index the vector directly, hence the extra element;
    // index 0 stays unused.
    std::vector<std::atomic<int>> acceptedTimes(kFrames + 1);
    std::atomic<std::uint64_t> refusedAsReplay{0};
    const auto deliver = [&](MeshCryptoSlot slot) {
        std::vector<std::uint8_t> plain(64);
        for (const Frame& f : frames) {
            // An early check that saves decrypting a known replay. It reserves nothing: both
            // threads can pass it with the same counter before either one commits.
            if (!receiver->counterAcceptable(f.counter)) {
                ++refusedAsReplay;
                continue;
            }
            if (receiver->openFrame(slot, f.counter, reinterpret_cast<const std::uint8_t*>(f.aad.data()),
                                    static_cast<std::size_t>(f.aad.size()),
                                    reinterpret_cast<const std::uint8_t*>(f.ciphertext.data()),
                                    static_cast<std::size_t>(f.ciphertext.size()), plain.data())
                != ry::plat::AeadOpenResult::Ok) {
                ADD_FAILURE() << "frame " << f.counter << " did not open";
                return;
            }
            // The deciding step. It comes after the open so that an unauthenticated frame cannot
            // move the window, and it must test and mark in one go: of two threads that opened the
            // same frame, one gets true and the other counts a replay.
            if (receiver->commitCounter(f.counter))
                ++acceptedTimes[f.counter];
            else
                ++refusedAsReplay;
        }
    };
    std::thread relay([&] { deliver(MeshCryptoSlot::Relay); });
    std::thread lan([&] { deliver(MeshCryptoSlot::Lan); });
    relay.join();
    lan.join();
    for (std::uint64_t c = 1; c <= kFrames; ++c)
        ASSERT_EQ(acceptedTimes[c].load(), 1) << "counter " << c;
    // Every frame is delivered twice and accepted once, so the other 10000 deliveries must have
    // been refused, either at the early check or at the commit.
    EXPECT_EQ(refusedAsReplay.load(), kFrames);
    std::uint64_t highest = 0;
    std::uint64_t bitmap = 0;
    receiver->window(highest, bitmap);
    EXPECT_EQ(highest, kFrames);
}

TEST(MeshSessionCryptoTest, OnlyEstablishedSessionsAndTheRetiredMark)
{
    struct Row {
        const char* name;
        void (*change)(MeshSession&);
        const char* error;
    };
    // Each row breaks one thing in an otherwise valid session, so the text shows which check
    // refused it. The missing session id passes the flag and key checks and fails only when the
    // frame header is encoded.
    const Row rows[] = {
        {"not established", [](MeshSession& s) { s.established = false; }, "Mesh V2 session is not established"},
        {"keys not ready", [](MeshSession& s) { s.keysReady = false; }, "Mesh V2 session is not established"},
        {"short send key", [](MeshSession& s) { s.sendKey = RyByteArray("short", 5); }, "Invalid Mesh V2 session keys"},
        {"no session id", [](MeshSession& s) { s.sessionId = RyString(); }, "Mesh V2 frame header encode failed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MeshSession session = establishedSession(true);
        row.change(session);
        RyString error;
        EXPECT_EQ(MeshSessionCrypto::create("node-a", session, ry::plat::PeerCryptoProvider::system(), &error), nullptr);
        EXPECT_EQ(error, row.error);
    }
    std::shared_ptr<MeshSessionCrypto> crypto = MeshSessionCrypto::create("node-a", establishedSession(true, 9));
    ASSERT_TRUE(crypto);
    EXPECT_EQ(crypto->peerClientId(), "node-b");
    // Reading the next counter does not take it: the session's starting value 9 is still the one
    // to be handed out.
    EXPECT_EQ(crypto->nextSendCounter(), 9u);
    EXPECT_FALSE(crypto->retired());
    crypto->retire();
    EXPECT_TRUE(crypto->retired());
    crypto->noteOfflineActivity(1234);
    EXPECT_EQ(crypto->lastOfflineActivity(), 1234);
}
