// An open RyWebSocket: frames both ways, malformed frames, the close handshake,
// pings, handlers that close or reopen, and compression.
#include "core/io/http/RyWebSocket.h"

#include "WebSocketTestHarness.h"
#include "support/loop/LoopFixture.h"
#include "support/websocket/FakeTransport.h"
#include "support/websocket/WsFrames.h"
#include "core/io/http/RyWebSocketProtocol.h"
#include "core/platform/crypto/RandomBytes.h"
#include "core/platform/crypto/RawDeflate.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <vector>

using ry::test::FakeTransport;
using ry::test::FakeWire;
using ry::test::FrameSpec;
using ry::test::parseWsFrames;
using ry::test::wsFrame;
using wstest::compressRaw;
using wstest::Harness;
using wstest::inflateRaw;
using wstest::kRequest;

// The checks sit in a void function handed to runInLoop. A failing ASSERT returns from that
// function alone, which is why it must return void.
static void FramingBothWaysBody();
TEST(RyWebSocketTest, FramingBothWays)
{
    // On a loop of its own, so released transports are deleted on this thread.
    ry::test::runInLoop(&FramingBothWaysBody);
}
static void FramingBothWaysBody()
{
    Harness h;
    // With compression off the payload on the wire is the payload sent, so the length forms below
    // follow directly from the sizes.
    h.ws.setCompressionEnabled(false);
    h.openClient();
    std::vector<std::string> sent;
    // The sizes straddle the points where the length field changes: 125 still fits the 7-bit form,
    // 126 needs 16 bits, 65536 needs 64.
    const std::size_t sizes[] = {0, 125, 126, 65535, 65536};
    for (const std::size_t n : sizes) {
        const std::string payload(n, 'x');
        // The return value counts payload bytes, not frame bytes. An empty message therefore
        // returns 0, which is success; failure is -1.
        EXPECT_EQ(h.ws.sendBinaryMessage(RyByteArray(payload.data(), payload.size())), static_cast<std::int64_t>(n));
    }
    auto frames = h.frames();
    ASSERT_EQ(frames.size(), 5u);
    const int forms[] = {7, 7, 16, 16, 64};
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(frames[i].masked);
        EXPECT_TRUE(frames[i].fin);
        EXPECT_EQ(frames[i].opcode, 2);
        EXPECT_EQ(frames[i].lengthForm, forms[i]);
        // Unmasked by the independent parser: the masking pass and its tail.
        EXPECT_TRUE(frames[i].payload == std::string(sizes[i], 'x')) << "frame " << i;
    }
    // Two frames in a row must not share a masking key.
    EXPECT_NE(std::string(reinterpret_cast<char*>(frames[1].key), 4), std::string(reinterpret_cast<char*>(frames[2].key), 4));

    // Pings: 125 bytes go out, 126 give -105 and write nothing.
    h.wire->written.clear();
    // The temporary string lives until the end of the full expression, so the pointer from data()
    // stays valid during the call.
    h.ws.ping(RyByteArray(std::string(125, 'p').data(), 125));
    ASSERT_EQ(h.frames().size(), 1u);
    EXPECT_EQ(h.frames()[0].opcode, 9);
    h.wire->written.clear();
    h.ws.ping(RyByteArray(std::string(126, 'p').data(), 126));
    EXPECT_EQ(h.ws.lastError(), -105);
    EXPECT_TRUE(h.wire->written.empty());
    // No random bytes: nothing goes out.
    {
        // The replacement ends with this block, because the Close frame written afterwards is
        // masked and needs random bytes again.
        ry::plat::ScopedRandomSource failing([](void*, std::size_t) { return false; });
        EXPECT_EQ(h.ws.sendTextMessage("x"), -1);
        h.ws.ping();
        EXPECT_TRUE(h.wire->written.empty());
    }
    // A 124-byte reason is left out; the Close carries only the code.
    h.ws.close(1000, RyString(std::string(124, 'r')));
    // A control frame holds at most 125 bytes and the code takes 2, which leaves 123 for the
    // reason. With 124 the payload would be 126.
    ASSERT_EQ(h.frames().size(), 1u);
    EXPECT_EQ(h.frames()[0].payload, ry::test::closePayload(1000));
    // State 6 is closing: our Close is out and the peer's answer is still awaited. Sends are
    // refused from here on.
    EXPECT_EQ(h.ws.state(), 6);
    EXPECT_EQ(h.ws.sendTextMessage("late"), -1);

    // Server role frames are not masked.
    Harness s;
    s.ws.setCompressionEnabled(false);
    // kRequest stops before the blank line that ends the head, so a test can append header lines;
    // the extra CR LF finishes it.
    s.accept(std::string(kRequest) + "\r\n");
    ASSERT_EQ(s.ws.state(), 3);
    // The handshake response was written to the same buffer and has to go before frames are parsed
    // from it.
    s.wire->written.clear();
    EXPECT_EQ(s.ws.sendTextMessage("hi"), 2);
    ASSERT_EQ(s.frames().size(), 1u);
    EXPECT_FALSE(s.frames()[0].masked);
}

namespace {

// How a connection reacts to a bad frame. Abort drops it without writing a frame or reporting
// "disconnected". Closing sends a Close and stays in state 6 until the peer answers. CloseAnswered
// is for a faulty Close from the peer: it is answered and the connection ends at once.
enum class CloseOutcome { Abort, Closing, CloseAnswered };

// One faulty byte sequence with the reaction expected. The defaults describe a client without
// compression and a 16 MiB limit, so a row spells out just what differs.
struct BadFrame {
    const char* name;
    std::string bytes;
    int error;
    CloseOutcome outcome;
    int closeCode;  // written (Closing / CloseAnswered)
    bool server = false;
    bool compression = false;
    // 0 switches the limit off. The 2^40 row uses it to show that such a length is still refused,
    // and as -103 instead of the size error -104.
    std::int64_t maxSize = 16777216;
    int lastError = 0;  // when it differs from `error`
};

// Builds the table that MalformedFrames runs through. A FrameSpec bends one property of an
// otherwise normal frame, and `declared` makes the header announce a length that the payload does
// not have.
std::vector<BadFrame> badFrames()
{
    FrameSpec rsv2;
    rsv2.rsv2 = true;
    FrameSpec rsv3;
    rsv3.rsv3 = true;
    FrameSpec rsv1;
    rsv1.rsv1 = true;
    FrameSpec top;
    // The top bit of a 64-bit length must be zero, so this length is malformed whatever the size
    // limit is.
    top.declared = 1ull << 63;
    top.lengthForm = 64;
    FrameSpec huge;
    huge.declared = 1ull << 40;
    FrameSpec noFin;
    noFin.fin = false;
    FrameSpec masked;
    masked.masked = true;
    FrameSpec big;
    // One byte over the default limit. No payload follows, so the refusal has to come from the
    // announced length alone.
    big.declared = 16777217;
    // 1 MiB of zeros compresses to far less than 65536 bytes. The frame itself passes that row's
    // limit, and the failure has to come while inflating.
    const std::string zeros = compressRaw(std::string(1 << 20, '\0'));
    // Reserved bits, impossible lengths and fragments out of order expect an abort; unknown
    // opcodes, wrong masking, and faults in size, text or deflate data expect a Close with 1002,
    // 1009 or 1007. In "fragments past the limit" neither 60-byte piece exceeds 100, but their sum
    // of 120 does, so the limit applies to the whole message. The rsv1 rows with compression on
    // show that the bit stays forbidden on pings and continuations.
    std::vector<BadFrame> rows = {
        {"rsv2", wsFrame(1, "a", rsv2), -103, CloseOutcome::Abort, 0},
        {"rsv3", wsFrame(1, "a", rsv3), -103, CloseOutcome::Abort, 0},
        {"rsv1 without compression", wsFrame(1, "a", rsv1), -103, CloseOutcome::Abort, 0},
        {"64-bit length top bit", wsFrame(2, "", top), -103, CloseOutcome::Abort, 0},
        {"2^40 bytes without a limit", wsFrame(2, "", huge), -103, CloseOutcome::Abort, 0, false, false, 0},
        {"ping declaring 126", wsFrame(9, std::string(126, 'p')), -103, CloseOutcome::Abort, 0},
        {"text inside a message", wsFrame(1, "a", noFin) + wsFrame(1, "b"), -103, CloseOutcome::Abort, 0},
        {"continuation without message", wsFrame(0, "a"), -103, CloseOutcome::Abort, 0},
        {"opcode 3", wsFrame(3, "a"), -103, CloseOutcome::Closing, 1002},
        {"opcode 11", wsFrame(11, "a"), -103, CloseOutcome::Closing, 1002},
        {"masked to the client", wsFrame(1, "a", masked), -103, CloseOutcome::Closing, 1002},
        {"unmasked to the server", wsFrame(1, "a"), -103, CloseOutcome::Closing, 1002, true},
        {"ping without FIN", wsFrame(9, "a", noFin), -103, CloseOutcome::Closing, 1002},
        {"ping with rsv1", wsFrame(9, "a", rsv1), -103, CloseOutcome::Closing, 1002, false, true},
        {"continuation with rsv1", wsFrame(1, "a", noFin) + wsFrame(0, "b", rsv1), -103, CloseOutcome::Closing, 1002,
         false, true},
        {"16 MiB + 1 announced", wsFrame(2, "", big), -104, CloseOutcome::Closing, 1009},
        {"fragments past the limit", wsFrame(2, std::string(60, 'a'), noFin) + wsFrame(0, std::string(60, 'b')), -104,
         CloseOutcome::Closing, 1009, false, false, 100},
        {"text C0 80", wsFrame(1, "\xc0\x80"), -107, CloseOutcome::Closing, 1007},
        {"text ED A0 80", wsFrame(1, "\xed\xa0\x80"), -107, CloseOutcome::Closing, 1007},
        {"text F4 90 80 80", wsFrame(1, "\xf4\x90\x80\x80"), -107, CloseOutcome::Closing, 1007},
        {"text cut at the end", wsFrame(1, "a\xe2\x82"), -107, CloseOutcome::Closing, 1007},
        {"close with one byte", wsFrame(8, "\x03"), -103, CloseOutcome::CloseAnswered, 1002},
        {"close 1000 bad reason", wsFrame(8, ry::test::closePayload(1000, "\xff")), -107, CloseOutcome::CloseAnswered, 1007},
        {"corrupt deflate", wsFrame(1, "\xff\xff\xff\xff", rsv1), -103, CloseOutcome::Closing, 1002, false, true},
        {"inflates past 64 KiB", wsFrame(2, zeros, rsv1), -104, CloseOutcome::Closing, 1009, false, true, 65536},
    };
    // These codes may not travel in a Close frame, so the answer carries 1002 instead of echoing
    // them.
    for (int code : {999, 1004, 1005, 1006, 1015})
        rows.push_back({"close code", wsFrame(8, ry::test::closePayload(code)), -103, CloseOutcome::CloseAnswered, 1002});
    return rows;
}

}  // namespace

// The random bytes a client's frames draw their masking keys from, counted:
// every 4 bytes a number never handed out before, or none at all.
namespace {
// Counts calls to the source, not keys or bytes.
std::atomic<int> g_maskDraws{0};
std::atomic<bool> g_maskDrawsFail{false};
// Not reset by the test, so a number handed out in an earlier phase cannot come back and hide a
// reused key.
std::atomic<std::uint32_t> g_maskNext{1};
bool countedRandom(void* out, std::size_t size)
{
    // Counted before the failure check, so a failed draw counts as well.
    ++g_maskDraws;
    if (g_maskDrawsFail.load())
        return false;
    auto* bytes = static_cast<std::uint8_t*>(out);
    // A new number is copied at each multiple of 4. The min() keeps the last copy inside the
    // buffer when size is not a multiple of 4: for 6 bytes, i = 0 copies 4 and i = 4 copies 2.
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint32_t value = i % 4 == 0 ? g_maskNext.fetch_add(1) : 0;
        if (i % 4 == 0)
            std::memcpy(bytes + i, &value, std::min<std::size_t>(4, size - i));
    }
    return true;
}
}  // namespace

static void MaskKeysBody();
TEST(RyWebSocketTest, ABurstOfClientFramesSharesOneDrawOfMaskingKeys)
{
    ry::test::runInLoop(&MaskKeysBody);
}
static void MaskKeysBody()
{
    Harness h;
    h.ws.setCompressionEnabled(false);
    h.openClient();
    // Installed after openClient, so the random bytes of the handshake come from the usual source
    // and take no numbers from the counter.
    ry::plat::ScopedRandomSource counted(&countedRandom);
    g_maskDraws = 0;
    g_maskDrawsFail = false;
    // Nothing queued before each frame: a draw per frame, as one would be.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(h.ws.sendBinaryMessage(RyByteArray("idle", 4)), 4);
    // One draw fetches 64 keys. A frame sent while nothing is queued draws afresh and uses one of
    // them, so 63 are left after the third frame.
    EXPECT_EQ(g_maskDraws.load(), 3);

    // A burst (the transport still holds what was written): the 63 keys the
    // last draw left, then two more draws for 137 frames; every key a
    // different one and every frame whole.
    h.wire->written.clear();
    // Held writes stay queued in the transport, and that is what lets the following frames use up
    // stored keys.
    h.wire->holdWrites = true;
    g_maskDraws = 0;
    // The parts are the 63 stored keys, one full draw of 64 and 10 keys of a second draw. That
    // makes 137 frames and leaves 64 - 10 = 54 keys for the failure phase below, so changing one
    // number means changing the others.
    constexpr int kBurst = 63 + 64 + 10;
    for (int i = 0; i < kBurst; ++i) {
        const std::string payload = "frame " + std::to_string(i);
        ASSERT_EQ(h.ws.sendBinaryMessage(RyByteArray(payload.data(), payload.size())),
                  static_cast<std::int64_t>(payload.size()));
    }
    EXPECT_EQ(g_maskDraws.load(), 2);
    const std::vector<ry::test::ParsedFrame> frames = h.frames();
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kBurst));
    // A set drops duplicates, so its size equals the frame count just when no two frames share a
    // key.
    std::set<std::string> keys;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_TRUE(frames[i].masked);
        EXPECT_EQ(frames[i].payload, "frame " + std::to_string(i));
        keys.insert(std::string(reinterpret_cast<const char*>(frames[i].key), 4));
    }
    EXPECT_EQ(keys.size(), frames.size()) << "a masking key served two frames";

    // Keys drawn earlier still serve the burst when the source fails (54
    // are left); once they are used up nothing goes out.
    g_maskDrawsFail = true;
    h.wire->written.clear();
    for (int i = 0; i < 54; ++i)
        ASSERT_EQ(h.ws.sendBinaryMessage(RyByteArray("a", 1)), 1) << i;
    // The 55th send finds no key and the draw fails: it returns -1 and writes nothing, so 54
    // frames remain on the wire.
    EXPECT_EQ(h.ws.sendBinaryMessage(RyByteArray("b", 1)), -1);
    EXPECT_EQ(h.frames().size(), 54u);
    // A send with nothing queued draws again, whatever is left.
    h.wire->holdWrites = false;
    g_maskDrawsFail = false;
    g_maskDraws = 0;
    EXPECT_EQ(h.ws.sendBinaryMessage(RyByteArray("c", 1)), 1);
    // The draw leaves 63 unused keys behind, which gives the next check its meaning: with nothing
    // queued they must not be used even though the source fails.
    EXPECT_EQ(g_maskDraws.load(), 1);
    g_maskDrawsFail = true;
    EXPECT_EQ(h.ws.sendBinaryMessage(RyByteArray("d", 1)), -1) << "an idle send used a key drawn before";
    // The 54 frames of the burst plus "c"; the refused "d" left no trace.
    EXPECT_EQ(h.frames().size(), 55u);
}

static void MalformedFramesBody();
TEST(RyWebSocketTest, MalformedFrames)
{
    // On a loop of its own, so released transports are deleted on this thread.
    ry::test::runInLoop(&MalformedFramesBody);
}
static void MalformedFramesBody()
{
    for (const BadFrame& row : badFrames()) {
        // Both ways of feeding must give the same outcome. Byte by byte, the parser meets headers
        // cut at each position and must neither fail early nor report twice.
        for (const bool slowly : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (slowly ? " byte by byte" : " whole"));
            Harness h;
            // The limit is set before the connection opens, so it is in force for the first frame.
            h.ws.setMaxMessageSize(row.maxSize);
            if (row.server) {
                h.accept(std::string(kRequest) + (row.compression ? "Sec-WebSocket-Extensions: permessage-deflate\r\n" : "")
                         + "\r\n");
                // Removes the handshake response, which would otherwise be parsed as frames below.
                h.wire->written.clear();
            } else {
                h.openClient(row.compression ? "Sec-WebSocket-Extensions: permessage-deflate\r\n" : "");
            }
            ASSERT_EQ(h.ws.state(), 3);
            ASSERT_EQ(h.ws.compressionActive(), row.compression);
            // Drops the events of the handshake, so the counts below concern the faulty frame
            // alone.
            h.events.clear();
            if (slowly)
                h.feedSlowly(row.bytes);
            else
                h.feed(row.bytes);
            EXPECT_TRUE(h.saw("error " + std::to_string(row.error)));
            EXPECT_EQ(h.ws.lastError(), row.lastError != 0 ? row.lastError : row.error);
            int reports = 0;
            // rfind with position 0 tests for a prefix, and the comparison adds 0 or 1. One fault
            // must give one report, also when further bytes arrive after it.
            for (const std::string& e : h.events)
                reports += e.rfind("error ", 0) == 0;
            EXPECT_EQ(reports, 1);
            EXPECT_TRUE(h.texts.empty());
            const auto frames = h.frames();
            switch (row.outcome) {
            case CloseOutcome::Abort:
                EXPECT_EQ(h.ws.state(), 0);
                EXPECT_TRUE(frames.empty());
                // An abort ends in state 0 like a finished close does, but without the
                // "disconnected" event.
                EXPECT_FALSE(h.saw("disconnected"));
                break;
            case CloseOutcome::Closing:
                EXPECT_EQ(h.ws.state(), 6);
                ASSERT_EQ(frames.size(), 1u);
                EXPECT_EQ(frames[0].opcode, 8);
                // The whole payload is compared, so a reason text added to the Close would fail
                // here too.
                EXPECT_EQ(frames[0].payload, ry::test::closePayload(row.closeCode));
                break;
            case CloseOutcome::CloseAnswered:
                ASSERT_EQ(frames.size(), 1u);
                EXPECT_EQ(frames[0].payload, ry::test::closePayload(row.closeCode));
                // closeCode() gives the code of our answer, not the one received: a peer sending
                // 1005 leaves 1002 here.
                EXPECT_EQ(h.ws.closeCode(), row.closeCode);
                // Linger 0: the connection ends at once after the answer.
                EXPECT_EQ(h.ws.state(), 0);
                EXPECT_EQ(h.count("disconnected"), 1);
                break;
            }
        }
    }
}

static void CloseHandshakeBody();
TEST(RyWebSocketTest, CloseHandshake)
{
    // On a loop of its own, so released transports are deleted on this thread.
    ry::test::runInLoop(&CloseHandshakeBody);
}
static void CloseHandshakeBody()
{
    // Valid codes from the peer are echoed with the identical payload.
    for (int code : {1016, 2999, 4999}) {
        SCOPED_TRACE(code);
        Harness h;
        h.openClient();
        // The reason is part of the comparison, so the echo has to keep it byte for byte.
        const std::string payload = ry::test::closePayload(code, "why");
        h.feed(wsFrame(8, payload));
        ASSERT_EQ(h.frames().size(), 1u);
        EXPECT_EQ(h.frames()[0].payload, payload);
        EXPECT_EQ(h.ws.closeCode(), code);
        EXPECT_EQ(h.count("disconnected"), 1);
    }
    // Our close answered by the peer ends at once with the peer's code.
    {
        Harness h;
        h.openClient();
        h.ws.close(1000, "bye");
        EXPECT_EQ(h.ws.state(), 6);
        // Reported when our Close goes out, not when the connection ends; the count is still 1
        // after the peer's answer below.
        EXPECT_EQ(h.count("aboutToClose"), 1);
        ASSERT_EQ(h.frames().size(), 1u);
        EXPECT_EQ(h.frames()[0].payload, ry::test::closePayload(1000, "bye"));
        // While closing: pings answered, data delivered, sends refused.
        h.wire->written.clear();
        // Both frames arrive in one read while the state is closing. The pong must go out although
        // data messages are refused.
        h.feed(wsFrame(9, "p") + wsFrame(1, "late"));
        ASSERT_EQ(h.frames().size(), 1u);
        EXPECT_EQ(h.frames()[0].opcode, 10);
        EXPECT_EQ(h.texts, std::vector<std::string>{"late"});
        EXPECT_EQ(h.ws.sendTextMessage("x"), -1);
        // The peer answers 1001 to our 1000, which shows whose code closeCode() keeps.
        h.feed(wsFrame(8, ry::test::closePayload(1001)));
        EXPECT_EQ(h.ws.state(), 0);
        EXPECT_EQ(h.ws.closeCode(), 1001);
        EXPECT_EQ(h.count("disconnected"), 1);
        EXPECT_EQ(h.count("aboutToClose"), 1);
    }
    // Codes a peer may not receive go out without payload.
    for (int code : {1005, 1006, 1015, 999, 5000}) {
        SCOPED_TRACE(code);
        Harness h;
        h.openClient();
        h.ws.close(code, "x");
        ASSERT_EQ(h.frames().size(), 1u);
        // The reason goes with the code, since in a Close payload the reason can only follow the
        // two code bytes.
        EXPECT_EQ(h.frames()[0].payload, "");
    }
    // Before the handshake, close aborts.
    {
        Harness h;
        // The connection attempt has begun but no server answer was fed, so there is no WebSocket
        // connection to close in order.
        h.start();
        h.ws.close();
        EXPECT_EQ(h.ws.state(), 0);
        EXPECT_FALSE(h.saw("disconnected"));
        // 0x88 is FIN plus opcode 8, the first byte of a Close frame. The handshake request is
        // plain ASCII, so finding this byte would mean that a Close was written.
        EXPECT_EQ(h.wire->written.find("\x88"), std::string::npos);
    }
    // The transport closing first ends the connection.
    {
        Harness h;
        h.openClient();
        // The end is queued first and noticed on deliver(). Without a Close from either side,
        // "disconnected" is still reported once.
        h.t()->pushEnd();
        h.t()->deliver();
        EXPECT_EQ(h.ws.state(), 0);
        EXPECT_EQ(h.count("disconnected"), 1);
    }
}

static void PingPongTimingBody();
TEST(RyWebSocketTest, PingPongTiming)
{
    // On a loop of its own, so released transports are deleted on this thread.
    ry::test::runInLoop(&PingPongTimingBody);
}
static void PingPongTimingBody()
{
    Harness h;
    h.openClient();
    std::vector<std::pair<std::uint64_t, std::string>> pongs;
    RyObject::connectLambda(&h.ws, &RyWebSocket::pong, [&](std::uint64_t ms, const RyByteArray& p) {
        pongs.emplace_back(ms, std::string(p.data(), p.size()));
    });
    // A pong that nobody asked for is still reported, with a time of 0 because there is no ping to
    // measure from.
    h.feed(wsFrame(10, "none"));
    ASSERT_EQ(pongs.size(), 1u);
    EXPECT_EQ(pongs[0].first, 0u);
    h.ws.ping(RyByteArray("a", 1));
    h.ws.ping(RyByteArray("b", 1));
    h.ws.ping(RyByteArray("c", 1));
    h.feed(wsFrame(10, "b"));
    // The payload "b" matches the second ping, and just that one is removed: "a" and "c" stay
    // pending. An answer to a later ping does not clear the earlier ones.
    EXPECT_EQ(h.ws.pendingPingCount(), 2u);
    h.feed(wsFrame(10, "zz"));  // timed against the oldest ("a"), which goes
    EXPECT_EQ(h.ws.pendingPingCount(), 1u);
    h.feed(wsFrame(10, "c"));
    EXPECT_EQ(h.ws.pendingPingCount(), 0u);
    // The reports are "none", "b", "zz" and "c", so index 2 is the pong that matched no payload.
    EXPECT_EQ(pongs.size(), 4u);
    EXPECT_EQ(pongs[2].second, "zz");
    for (int i = 0; i < 70; ++i)
        h.ws.ping(RyByteArray("x", 1));
    // The list is capped at 64, so a peer that does not answer cannot make it grow without end.
    // With the list empty before, 70 pings still leave 64.
    EXPECT_EQ(h.ws.pendingPingCount(), 64u);
}

static void OldestPendingPingAgeBody();
TEST(RyWebSocketTest, OldestPendingPingAge)
{
    ry::test::runInLoop(&OldestPendingPingAgeBody);
}
static void OldestPendingPingAgeBody()
{
    using Steady = std::chrono::steady_clock;
    // duration_cast cuts off the fraction, so the bounds are whole milliseconds like the age they
    // are compared with.
    const auto floorMs = [](Steady::duration d) {
        return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    Harness h;
    h.openClient();
    // -1 means that no ping is pending, which keeps it apart from an age of 0.
    EXPECT_EQ(h.ws.oldestPendingPingAgeMs(), -1);
    h.ws.ping();
    // Read after the call, so the time stored for the first ping is not later than this.
    const Steady::time_point afterFirst = Steady::now();
    // The second ping must carry a later time than the first, by at least
    // two whole milliseconds, so the two ages cannot be confused.
    while (Steady::now() - afterFirst < std::chrono::milliseconds(2)) {
    }
    // The readings before and after the second ping enclose the time stored for it, which the test
    // cannot see directly.
    const Steady::time_point beforeSecond = Steady::now();
    h.ws.ping();
    const Steady::time_point afterSecond = Steady::now();
    h.feed(wsFrame(10, ""));  // answers the first
    ASSERT_EQ(h.ws.pendingPingCount(), 1u);
    // The age is asked for a moment 100 seconds ahead, so the test gets a large, exact value
    // without waiting.
    const Steady::time_point at = afterSecond + std::chrono::seconds(100);
    const std::int64_t age = h.ws.oldestPendingPingAgeMs(at);
    // The lower bound is 100000 ms exactly, and the upper one adds the time the second ping took.
    // An age taken from the answered first ping would be at least floorMs(at - afterFirst), so the
    // last check would fail.
    EXPECT_GE(age, floorMs(at - afterSecond));
    EXPECT_LE(age, floorMs(at - beforeSecond));
    EXPECT_LT(age, floorMs(at - afterFirst));
    h.ws.abort();
    // An abort forgets the pending pings, so a later connection does not inherit their age.
    EXPECT_EQ(h.ws.oldestPendingPingAgeMs(), -1);
}

static void HandlersThatCloseAbortOrOpenBody();
TEST(RyWebSocketTest, HandlersThatCloseAbortOrOpen)
{
    // On a loop of its own, so released transports are deleted on this thread.
    ry::test::runInLoop(&HandlersThatCloseAbortOrOpenBody);
}
static void HandlersThatCloseAbortOrOpenBody()
{
    // Three messages in one read, so the second and third already lie in the receive buffer while
    // the handler for "one" runs.
    const std::string three = wsFrame(1, "one") + wsFrame(1, "two") + wsFrame(1, "three");
    {
        Harness h;
        h.openClient();
        RyObject::connectLambda(&h.ws, &RyWebSocket::textMessageReceived, [&](const RyString& t) {
            if (t == "one")
                h.ws.close(1000);
        });
        h.feed(three);
        // Closing stops sending, not receiving: the messages behind the first are still delivered.
        EXPECT_EQ(h.texts, (std::vector<std::string>{"one", "two", "three"}));
        EXPECT_EQ(h.ws.state(), 6);
    }
    {
        Harness h;
        h.openClient();
        RyObject::connectLambda(&h.ws, &RyWebSocket::textMessageReceived, [&](const RyString&) { h.ws.abort(); });
        h.feed(three);
        // After an abort in the handler the rest of the buffer is dropped, although it was read
        // before.
        EXPECT_EQ(h.texts, std::vector<std::string>{"one"});
        EXPECT_EQ(h.ws.state(), 0);
    }
    {
        Harness h;
        h.openClient();
        RyObject::connectLambda(&h.ws, &RyWebSocket::textMessageReceived,
                                [&](const RyString&) { h.ws.open("ws://127.0.0.1:9001/other"); });
        h.feed(three);
        // The remaining bytes belong to the old connection and must not reach the one just opened.
        EXPECT_EQ(h.texts, std::vector<std::string>{"one"});
        // The reopened socket is connecting; its transport has not reported a connection yet.
        EXPECT_EQ(h.ws.state(), 2);
        EXPECT_EQ(h.wire->port, 9001);
        ASSERT_NE(h.t(), nullptr);
        // The second handshake runs on the new transport, and the unchanged text list afterwards
        // shows that nothing of the old buffer was kept.
        h.t()->completeConnect();
        h.feed(h.answer());
        EXPECT_EQ(h.texts, std::vector<std::string>{"one"});
        EXPECT_EQ(h.ws.state(), 3);
    }
    {
        // Deleting the endpoint from a handler.
        auto wire = std::make_shared<FakeWire>();
        // Created with new because the handler deletes it; a Harness would destroy its own socket
        // a second time.
        auto* ws = new RyWebSocket();
        ws->setTransportFactory([wire](RyObject* parent) { return new FakeTransport(wire, parent); });
        int texts = 0;
        RyObject::connectLambda(ws, &RyWebSocket::textMessageReceived, [&](const RyString&) {
            ++texts;
            delete ws;
        });
        ws->open("ws://127.0.0.1:9000/");
        wire->current->completeConnect();
        const std::size_t at = wire->written.find("Sec-WebSocket-Key: ");
        // "Sec-WebSocket-Key: " is 19 characters long, and 16 key bytes in Base64 take 24.
        const std::string key = wire->written.substr(at + 19, 24);
        wire->current->push("HTTP/1.1 101 X\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
                            + ry::websocket::computeAccept(key) + "\r\n\r\n" + three);
        wire->current->deliver();
        // The delete happens while the socket is still working through the buffer. The loop must
        // notice this and return without touching the object, so "two" and "three" are not
        // delivered.
        EXPECT_EQ(texts, 1);
    }
}

static void CompressionBody();
TEST(RyWebSocketTest, Compression)
{
    // On a loop of its own, so released transports are deleted on this thread.
    ry::test::runInLoop(&CompressionBody);
}
static void CompressionBody()
{
    // Client with context takeover both ways, window 10 from the server.
    Harness h;
    h.openClient("Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=10\r\n");
    ASSERT_TRUE(h.ws.compressionActive());
    EXPECT_EQ(h.ws.peerMaxWindowBits(), 10);
    // Both streams live outside the loop because context takeover means that a message may refer
    // back to earlier ones. A stream started anew per message could not follow that.
    ry::plat::RawDeflateStream peer;
    // The peer's compressor uses the window of 10 announced in the handshake; `mine` takes 15
    // because our own window was not limited.
    ASSERT_TRUE(peer.begin(10));
    ry::plat::RawInflateStream mine;
    ASSERT_TRUE(mine.begin(15));
    // The third message repeats the first. Sending with a 32 KiB window, the 5004 bytes between
    // them do not push the first one out, so the third may be compressed as a reference to it.
    const std::string messages[] = {"hello hello hello", std::string(5000, 'k') + "tail", "hello hello hello"};
    for (const std::string& m : messages) {
        // Peer to us, with the peer's context kept.
        peer.setInput(m.data(), m.size());
        std::string c;
        char buf[4096];
        for (;;) {
            std::size_t n = 0;
            const auto st = peer.syncFlushPass(buf, sizeof buf, &n);
            c.append(buf, n);
            // A full buffer may mean that more output waits, so the loop goes on until a pass
            // returns less than 4096 bytes.
            if (st != ry::plat::FlateStatus::Ok || n < sizeof buf)
                break;
        }
        FrameSpec spec;
        spec.rsv1 = true;
        // A sync flush ends with the bytes 00 00 FF FF. permessage-deflate leaves them out on the
        // wire, and the receiver puts them back before inflating, as done below for the other
        // direction.
        h.feed(wsFrame(1, c.substr(0, c.size() - 4), spec));
        // Us to the peer: inflate with our kept context.
        h.wire->written.clear();
        ASSERT_GT(h.ws.sendTextMessage(RyString(m)), 0);
        const auto frames = h.frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_TRUE(frames[0].rsv1);
        const std::string data = frames[0].payload + std::string("\x00\x00\xff\xff", 4);
        mine.setInput(data.data(), data.size());
        std::string out;
        for (;;) {
            std::size_t n = 0;
            const auto st = mine.syncFlushPass(buf, sizeof buf, &n);
            out.append(buf, n);
            // Used-up input is not enough to stop, as the stream may still hold output: 5004 bytes
            // come out as 4096 and then 908.
            if (st == ry::plat::FlateStatus::Failed || (mine.inputLeft() == 0 && n < sizeof buf))
                break;
        }
        EXPECT_EQ(out, m);
    }
    EXPECT_EQ(h.texts, std::vector<std::string>(std::begin(messages), std::end(messages)));

    // Messages whose compressed form ends at or just past a 4096-byte pass
    // boundary (incompressible input grows by a few bytes).
    Harness e;
    // Without context takeover a message is compressed independently of the earlier ones, so
    // inflateRaw can decode each payload by itself.
    e.openClient("Sec-WebSocket-Extensions: permessage-deflate; client_no_context_takeover\r\n");
    // A fixed seed gives the same bytes on each run, so the compressed sizes near the boundary do
    // not vary.
    std::uint32_t seed = 1;
    int nearBoundary = 0;
    // Runs from 4060 to 4109, then jumps to 8150 and on to 8209, which surrounds one and two
    // passes of 4096 bytes without testing the sizes between.
    for (std::size_t size = 4060; size < 8210; ++size) {
        if (size == 4110)
            size = 8150;
        std::string m(size, '\0');
        for (char& ch : m) {
            seed = seed * 1103515245u + 12345u;
            // The higher bits are taken because the low bits of such a generator repeat after a
            // short period and would make the data compressible.
            ch = static_cast<char>(seed >> 16);
        }
        e.wire->written.clear();
        ASSERT_GT(e.ws.sendBinaryMessage(RyByteArray(m.data(), m.size())), 0) << size;
        const auto sent = e.frames();
        ASSERT_EQ(sent.size(), 1u);
        const std::string sentPayload = sent[0].payload;
        // The 4 bytes cut from the tail are added back, since the compressor did produce them. A
        // payload of 4092 gives 4096 and counts with remainder 0, 4100 gives 8 and counts, 4101
        // gives 9 and does not.
        nearBoundary += (sentPayload.size() + 4) % 4096 <= 8;
        ASSERT_EQ(inflateRaw(sentPayload), m) << size;
    }
    // Makes sure that the sizes really hit the boundary; otherwise the loop could pass without
    // testing it.
    EXPECT_GE(nearBoundary, 2);

    // Own window 8 (server role): messages go out uncompressed.
    Harness s;
    s.accept(std::string(kRequest) + "Sec-WebSocket-Extensions: permessage-deflate; server_max_window_bits=8\r\n\r\n");
    ASSERT_EQ(s.ws.state(), 3);
    EXPECT_EQ(s.ws.ownMaxWindowBits(), 8);
    s.wire->written.clear();
    // Compression was negotiated, yet with this window the message goes out as it is, with rsv1
    // clear so the peer does not try to inflate it. The result 12 is the length of the text.
    EXPECT_EQ(s.ws.sendTextMessage("plain please"), 12);
    ASSERT_EQ(s.frames().size(), 1u);
    EXPECT_FALSE(s.frames()[0].rsv1);
    EXPECT_EQ(s.frames()[0].payload, "plain please");
}

static void TransportEndingInsideTheReadThatHandsOverTheLastBytesBody();
TEST(RyWebSocketTest, TransportEndingInsideTheReadThatHandsOverTheLastBytes)
{
    // On a loop of its own, so released transports are deleted on this thread.
    ry::test::runInLoop(&TransportEndingInsideTheReadThatHandsOverTheLastBytesBody);
}
static void TransportEndingInsideTheReadThatHandsOverTheLastBytesBody()
{
    // A TLS transport closes (and says so) inside the read that returns the
    // last plaintext; those bytes still count.
    class ClosingInRead : public FakeTransport {
    public:
        using FakeTransport::FakeTransport;
        // Stands in for the transport's read: the first call hands over the stored bytes and
        // closes, later ones return nothing.
        RyString read(std::int64_t) override
        {
            if (last_.empty())
                return RyString();
            std::string bytes;
            // The bytes are moved out before close(), so a read made from within close() finds the
            // store empty instead of delivering them twice.
            bytes.swap(last_);
            close();
            return RyString(bytes);
        }
        std::string last_;
    };
    Harness h;
    ClosingInRead* t = nullptr;
    auto wire = h.wire;
    // The assignment also hands the new transport to the test, which has to fill last_ on it.
    h.ws.setTransportFactory([&t, wire](RyObject* parent) { return t = new ClosingInRead(wire, parent); });
    h.ws.open("ws://127.0.0.1:9000/");
    t->completeConnect();
    // The answer depends on the key in the request, so it can be built only after the connection
    // has been made.
    t->last_ = h.answer() + wsFrame(1, "last words") + wsFrame(8, ry::test::closePayload(1000));
    t->deliver();
    EXPECT_EQ(h.texts, std::vector<std::string>{"last words"});
    EXPECT_EQ(h.ws.closeCode(), 1000);
    // The end is signalled twice, by the transport's close and by the peer's Close frame, but must
    // be reported once.
    EXPECT_EQ(h.count("disconnected"), 1);
    EXPECT_EQ(h.ws.state(), 0);
}

static void MessagesSurviveReadsThatSplitFramesBody();
TEST(RyWebSocketTest, MessagesSurviveReadsThatSplitFrames)
{
    // On a loop of its own, so released transports are deleted on this thread.
    ry::test::runInLoop(&MessagesSurviveReadsThatSplitFramesBody);
}
static void MessagesSurviveReadsThatSplitFramesBody()
{
    // Frames are unmasked where they lie in the receive buffer, whose consumed
    // front is cut off before a read is appended: every split of the stream
    // must give the same messages, in both roles.
    const auto pattern = [](std::size_t n, int step) {
        // Contents depend on the step, so messages of equal length stay distinguishable and a
        // mix-up shows. Step 0 gives zeros, which turn into the bare key when unmasked with the
        // wrong one.
        std::string s(n, '\0');
        for (std::size_t i = 0; i < n; ++i)
            s[i] = static_cast<char>((i * static_cast<std::size_t>(step)) & 0xFF);
        return s;
    };
    std::string text;
    // The two-byte character makes a split inside a character possible, and at 70002 bytes the
    // frame needs the 64-bit length form.
    while (text.size() < 70000)
        text += "caf\xC3\xA9 ";
    // The empty string is a message of its own and has to arrive as one.
    std::vector<std::string> binaries = {pattern(40000, 7), pattern(80010, 0), std::string()};
    for (int i = 0; i < 5; ++i)
        binaries.push_back(pattern(40000, 11 + i));
    // Builds the same conversation for either role; clients must mask and servers must not. The
    // second binary travels as pieces of 30000, 50000 and 10 bytes with a ping between the first
    // two, so an interleaved control frame must not disturb the message being put together.
    const auto stream = [&](bool masked) {
        FrameSpec whole;
        whole.masked = masked;
        FrameSpec first = whole;
        first.fin = false;
        FrameSpec middle = first;
        // The middle piece uses another key, so unmasking with the key of the first fragment would
        // corrupt it.
        middle.key[0] = 0x5A;
        std::string out = wsFrame(2, binaries[0], whole) + wsFrame(1, text, whole);
        out += wsFrame(2, binaries[1].substr(0, 30000), first) + wsFrame(9, "p", whole)
               + wsFrame(0, binaries[1].substr(30000, 50000), middle) + wsFrame(0, binaries[1].substr(80000), whole);
        for (std::size_t i = 2; i < binaries.size(); ++i)
            out += wsFrame(2, binaries[i], whole);
        return out + wsFrame(1, "end", whole);
    };
    // `chunk` is the most one read returns. readinessPerRead tells whether the bytes arrive in
    // separate feeds or wait together for one.
    struct Split {
        const char* name;
        std::size_t chunk;
        bool readinessPerRead;
    };
    // The first chunk is larger than the whole stream of roughly 390000 bytes. 997 leaves
    // remainder 1 when divided by 4, so the cuts wander through the positions of the masking key
    // and fall inside headers as well.
    const Split splits[] = {
        {"one read", 1u << 20, false},
        {"100000-byte reads, one readiness", 100000, false},
        {"100000-byte reads, a readiness each", 100000, true},
        {"65537-byte reads, a readiness each", 65537, true},
        {"997-byte reads, a readiness each", 997, true},
    };
    for (const bool serverRole : {false, true}) {
        for (const Split& split : splits) {
            SCOPED_TRACE(std::string(serverRole ? "server role, " : "client role, ") + split.name);
            Harness h;
            h.ws.setCompressionEnabled(false);
            if (serverRole)
                h.accept(std::string(kRequest) + "\r\n");
            else
                h.openClient();
            ASSERT_EQ(h.ws.state(), 3);
            h.wire->written.clear();
            const std::string bytes = stream(serverRole);
            if (split.readinessPerRead) {
                // Each piece is fed alone, so the socket has to keep a partial frame between two
                // notifications; in the other branch it keeps reading within one.
                for (std::size_t at = 0; at < bytes.size(); at += split.chunk)
                    h.feed(bytes.substr(at, split.chunk), split.chunk);
            } else {
                h.feed(bytes, split.chunk);
            }
            EXPECT_EQ(h.texts, (std::vector<std::string>{text, "end"}));
            ASSERT_EQ(h.binaries.size(), binaries.size());
            for (std::size_t i = 0; i < binaries.size(); ++i)
                EXPECT_TRUE(h.binaries[i] == binaries[i]) << "binary " << i;
            const auto frames = h.frames();
            // The lone frame is the pong to the ping sent between the fragments, answered once and
            // without waiting for the message to end.
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].opcode, 10);
            EXPECT_EQ(frames[0].payload, "p");
            EXPECT_EQ(h.ws.lastError(), 0);
        }
    }
}

static void CompressedMessagesAfterAFinishedStreamBody();
TEST(RyWebSocketTest, CompressedMessagesAfterAFinishedStream)
{
    ry::test::runInLoop(&CompressedMessagesAfterAFinishedStreamBody);
}
static void CompressedMessagesAfterAFinishedStreamBody()
{
    // Context takeover both ways; the peer ends its stream with a final
    // block ("Hello"), then compresses the next two messages on a new
    // stream whose context it keeps.
    Harness h;
    h.openClient("Sec-WebSocket-Extensions: permessage-deflate\r\n");
    ASSERT_TRUE(h.ws.compressionActive());
    // The peer may keep its context, so the receiver must not simply start a new inflater for each
    // message.
    ASSERT_FALSE(h.ws.peerNoContextTakeover());
    FrameSpec rsv1;
    rsv1.rsv1 = true;
    // Inflating reaches the end of the deflate stream here, and a finished stream takes no more
    // input. The receiver has to begin a new one for the next message. The explicit length keeps
    // the zero bytes.
    h.feed(wsFrame(1, std::string("\xf3\x48\xcd\xc9\xc9\x07\x00\x00", 8), rsv1));
    ry::plat::RawDeflateStream peer;
    // Begun after "Hello", so its output does not refer back to that message.
    ASSERT_TRUE(peer.begin(15));
    // The second text shares its beginning with the first and may be sent as a reference to it, so
    // the restarted inflater has to keep its context again from then on.
    const std::string later[] = {"second message, second message", "second message, third"};
    for (const std::string& m : later) {
        peer.setInput(m.data(), m.size());
        std::string c;
        char buf[4096];
        for (;;) {
            std::size_t n = 0;
            const auto st = peer.syncFlushPass(buf, sizeof buf, &n);
            c.append(buf, n);
            if (st != ry::plat::FlateStatus::Ok || n < sizeof buf)
                break;
        }
        h.feed(wsFrame(1, c.substr(0, c.size() - 4), rsv1));
    }
    EXPECT_EQ(h.texts, (std::vector<std::string>{"Hello", later[0], later[1]}));
    EXPECT_FALSE(h.saw("error -103"));
    EXPECT_EQ(h.ws.lastError(), 0);
    EXPECT_EQ(h.ws.state(), 3);
}

static void NothingIsProcessedAfterAFailureBody();
TEST(RyWebSocketTest, NothingIsProcessedAfterAFailure)
{
    ry::test::runInLoop(&NothingIsProcessedAfterAFailureBody);
}
static void NothingIsProcessedAfterAFailureBody()
{
    // Invalid UTF-8 fails the connection; the frames behind it (in the same
    // read, in later reads, a ping and the peer's Close answer) are dropped.
    const std::string after = wsFrame(1, "after") + wsFrame(9, "ping?") + wsFrame(1, "later");
    for (const bool slowly : {false, true}) {
        SCOPED_TRACE(slowly ? "byte by byte" : "whole");
        Harness h;
        h.openClient();
        h.events.clear();
        const std::string bytes = wsFrame(1, "\xc0\x80") + after;
        if (slowly)
            h.feedSlowly(bytes);
        else
            h.feed(bytes);
        h.feed(wsFrame(1, "next read"));
        // An ordinary Close answer would end the connection in state 0. Here it is dropped like
        // the other frames, so the state stays 6.
        h.feed(wsFrame(8, ry::test::closePayload(1007)));
        EXPECT_TRUE(h.texts.empty());
        // The exact list fixes the order as well: the error is reported before the closing begins,
        // and the state change comes last.
        EXPECT_EQ(h.events, (std::vector<std::string>{"error -107", "aboutToClose", "state 6"}));
        const auto frames = h.frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].opcode, 8);
        EXPECT_EQ(frames[0].payload, ry::test::closePayload(1007));
        EXPECT_EQ(h.ws.state(), 6);
    }
}
