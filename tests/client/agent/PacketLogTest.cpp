// The packet summaries, payload previews and the once-a-second limiter of
// the agent's packet log.
#include "client/agent/PacketLog.h"

#include "tests/client/agent/support/Ipv4Packet.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using agenttest::Ipv4Packet;
using agenttest::bytesOf;

namespace {

// The test and the PacketLog share one of these, so a test moves time by hand and sees how often
// the log asked for it. The start of 50000 is well over a second past 0, the stamp of a log that
// has written nothing, so the first line of a kind is let through.
struct CountingClock {
    std::int64_t now = 50000;
    int reads = 0;
};

// The lambda holds its own shared_ptr, so the clock lives as long as the log's copy of the
// function, and a change the test makes to `now` is seen on the log's next read.
PacketLog limiterOn(const std::shared_ptr<CountingClock>& clock)
{
    return PacketLog([clock] {
        ++clock->reads;
        return clock->now;
    });
}

// Sends one packet through writePacketLine and returns the lines in the order they were written.
// Kind 0 gets the "VPN TX" tag and any other kind "MESH RX". The sink refers to the local vector,
// so writePacketLine has to call it before it returns.
std::vector<std::string> writeLines(PacketLog& log, int kind, const RyByteArray& packet, const char* label,
                                    int verbosity)
{
    std::vector<std::string> lines;
    log.writePacketLine(kind, kind == 0 ? "VPN TX" : "MESH RX", packet, label, verbosity,
                        [&](const RyString& line) { lines.push_back(line.toStdString()); });
    return lines;
}

}  // namespace

TEST(PacketLogTest, AtVerbosityThreeOneLinePerKindAndSecondPassesAndCountsTheRest)
{
    auto clock = std::make_shared<CountingClock>();
    PacketLog log = limiterOn(clock);
    const RyByteArray packet = Ipv4Packet{}.array();

    EXPECT_EQ(writeLines(log, 0, packet, " UDP Mesh ", 3).size(), 1u);
    // 999 ms after the accepted line is still inside the second, so the next call writes nothing
    // and adds one to the skipped count of kind 0.
    clock->now += 999;
    EXPECT_TRUE(writeLines(log, 0, packet, "UDP Mesh", 3).empty());
    // The receive kind keeps a budget of its own.
    EXPECT_EQ(writeLines(log, 1, packet, "", 3).size(), 1u);
    // The clock is now 51000, exactly 1000 ms after the accepted line, and that is enough. It also
    // shows that the refused call at 50999 did not move the stamp; otherwise only 1 ms would have
    // passed.
    clock->now += 1;
    const std::vector<std::string> third = writeLines(log, 0, packet, " UDP Mesh ", 3);
    ASSERT_EQ(third.size(), 1u);
    // The 28 bytes are a 20 byte IPv4 header and an 8 byte UDP header with no payload. "+1" is the
    // call refused at 50999, and the label appears without the blanks it was given.
    EXPECT_EQ(third[0],
              "VPN TX  UDP     10.6.7.1        -> 10.6.7.2         :40000 -> :5000  28 bytes"
              "  [+1 skipped] via UDP Mesh");
    // Writing the skipped count into a line uses it up, so kind 0 is back at zero. Kind 1 had one
    // line accepted and none refused.
    EXPECT_EQ(log.suppressedPacketLogs(0), 0);
    EXPECT_EQ(log.suppressedPacketLogs(1), 0);
}

TEST(PacketLogTest, VerbosityFourAlwaysPassesAndBelowThreeNothingReadsTheClock)
{
    auto clock = std::make_shared<CountingClock>();
    PacketLog log = limiterOn(clock);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(log.shouldLogPacket(0, 4));
    EXPECT_FALSE(log.shouldLogPacket(0, 2));
    EXPECT_FALSE(log.shouldLogPacket(1, 0));
    EXPECT_TRUE(writeLines(log, 0, Ipv4Packet{}.array(), "", 2).empty());
    // Three calls at verbosity 4 and three below 3 were all decided without asking for the time,
    // so neither case may depend on the limiter's stamp.
    EXPECT_EQ(clock->reads, 0);
    // The kind is checked even at verbosity 4, where the limiter lets the other kinds through;
    // only 0 and 1 have a stamp and a count.
    EXPECT_FALSE(log.shouldLogPacket(2, 4)) << "no third kind";
}

TEST(PacketLogTest, ResetClearsBothStampsAndBothCounts)
{
    auto clock = std::make_shared<CountingClock>();
    PacketLog log = limiterOn(clock);
    for (int kind : {0, 1}) {
        EXPECT_TRUE(log.shouldLogPacket(kind, 3));
        // The clock stands still in this test, so the second call comes 0 ms after the first and
        // is counted as skipped.
        EXPECT_FALSE(log.shouldLogPacket(kind, 3));
        EXPECT_EQ(log.suppressedPacketLogs(kind), 1);
        EXPECT_EQ(log.lastPacketLogMs(kind), 50000);
    }
    log.reset();
    // The time is still 50000, so without the reset these calls would be refused like the second
    // ones above. With the stamp at 0 the distance is 50000 ms and the line passes.
    for (int kind : {0, 1}) {
        EXPECT_EQ(log.lastPacketLogMs(kind), 0);
        EXPECT_EQ(log.takeSuppressedPacketLogCount(kind), 0);
        EXPECT_TRUE(log.shouldLogPacket(kind, 3)) << "a line passes at once after a reset";
    }
}

TEST(PacketLogTest, DescribePacketTable)
{
    Ipv4Packet shortTcp;
    shortTcp.protocol = 6;
    std::string tcpBytes = shortTcp.bytes().substr(0, 22);  // header + 2: no room for both ports
    // Offset 2 is the IPv4 total length. The buffer has 22 bytes but its header says 60, and the
    // summary is expected to show 60.
    Ipv4Packet::put16(tcpBytes, 2, 60);
    Ipv4Packet icmp;
    icmp.protocol = 1;
    icmp.payload = std::string(12, 'x');
    Ipv4Packet odd;
    odd.protocol = 99;
    odd.payload = "abcd";
    Ipv4Packet tcp;
    tcp.protocol = 6;
    tcp.sourcePort = 554;
    tcp.destinationPort = 51000;
    tcp.totalLength = 1500;  // the header's length is shown, not the buffer's
    // One byte less than the fixed 40 byte IPv6 header. The high four bits of 0x60 are the
    // version, 6, so the two IPv6 rows differ by a single byte and show where the summary changes.
    std::string v6(39, '\0');
    v6[0] = 0x60;

    struct Row {
        const char* name;
        RyByteArray packet;
        std::string expected;
    };
    // Lengths without an override add up from the parts: ICMP is 20 + 12 = 32 and protocol 99 is
    // 20 + 4 = 24. The 19 byte row is one short of the smallest IPv4 header, so nothing in it is
    // read, not even the addresses.
    const std::vector<Row> rows = {
        {"19 bytes", bytesOf(std::string(19, 'E')), "P  ???  (19 bytes)"},
        {"TCP without ports", bytesOf(tcpBytes), "P  TCP     10.6.7.1        -> 10.6.7.2           60 bytes"},
        {"TCP", tcp.array(), "P  TCP     10.6.7.1        -> 10.6.7.2         :554 -> :51000  1500 bytes"},
        {"ICMP", icmp.array(), "P  ICMP    10.6.7.1        -> 10.6.7.2           32 bytes"},
        {"protocol 99", odd.array(), "P  proto(99)  10.6.7.1        -> 10.6.7.2           24 bytes"},
        {"IPv6 of 39 bytes", bytesOf(v6), "P  unknown(v6)  39 bytes"},
        {"IPv6 of 40 bytes", bytesOf(v6 + '\0'), "P  IPv6  (40 bytes)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(PacketLog::describePacket("P", row.packet).toStdString(), row.expected);
    }
}

TEST(PacketLogTest, PayloadAndPreviewTable)
{
    auto udp = [](const std::string& payload, int port) {
        Ipv4Packet p;
        p.destinationPort = port;
        p.payload = payload;
        return p.array();
    };
    auto tcp = [](const std::string& payload, int sourcePort) {
        Ipv4Packet p;
        p.protocol = 6;
        p.sourcePort = sourcePort;
        p.destinationPort = 40001;
        p.payload = payload;
        return p.array();
    };
    // The port picks the kind of payload line: UDP to 15000 is shown as DISCOVERY, TCP from 554 as
    // RTSP. Rows that match neither expect an empty string.
    const std::string discovery = "P  DISCOVERY  10.6.7.1:40000 -> 10.6.7.2:15000  ";
    const std::string rtsp = "P  RTSP      10.6.7.1:554 -> 10.6.7.2:40001  ";
    // Ends in CRLF so that the header a row appends starts on a line of its own. In the preview
    // each CRLF becomes one blank.
    const std::string describe = "DESCRIBE rtsp://cam/1 RTSP/1.0\r\nCSeq: 2\r\n";
    struct Row {
        const char* name;
        RyByteArray packet;
        std::string expected;
    };
    // An authorization header keeps its name as it was spelled, while its value must not reach the
    // log. The literal with \xff is split before "b" because a hex escape would otherwise take the
    // "b" as another digit.
    const std::vector<Row> rows = {
        {"blanks folded and trimmed", udp("hello\r\n\r\nworld  ", 15000), discovery + "hello world"},
        {"a leading CR adds nothing", udp("\rhi", 15000), discovery + "hi"},
        {"bytes outside 0x20..0x7E skipped", udp(std::string("a\x01\x7f\xff") + "b", 15000), discovery + "ab"},
        {"discovery limit 220", udp(std::string(300, 'd'), 15000), discovery + std::string(220, 'd')},
        {"RTSP limit 320", tcp(std::string(400, 'r'), 554), rtsp + std::string(320, 'r')},
        {"empty UDP payload", udp("", 15000), discovery + "[binary payload]"},
        {"unprintable RTSP payload", tcp("\x01\x02", 554), rtsp + "[binary payload]"},
        {"TCP from 554 without payload", tcp("", 554), ""},
        {"another port", udp("hello", 15001), ""},
        {"authorization", tcp(describe + "Authorization: Basic dXNlcjpwYXNz\r\n\r\n", 554),
         rtsp + "DESCRIBE rtsp://cam/1 RTSP/1.0 CSeq: 2 Authorization:[redacted]"},
        {"authorization in another case", tcp(describe + "aUtHoRiZaTiOn: Digest username=\"admin\"\r\n", 554),
         rtsp + "DESCRIBE rtsp://cam/1 RTSP/1.0 CSeq: 2 aUtHoRiZaTiOn:[redacted]"},
        {"proxy authorization", tcp(describe + "Proxy-Authorization: Basic c2VjcmV0\r\n", 554),
         rtsp + "DESCRIBE rtsp://cam/1 RTSP/1.0 CSeq: 2 Proxy-Authorization:[redacted]"},
        {"the name beyond the previewed bytes", tcp(std::string(320, 'r') + "Authorization: Basic x", 554),
         rtsp + std::string(320, 'r')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(PacketLog::describePayload("P", row.packet).toStdString(), row.expected);
    }
    // Either number being zero gives an empty string, so the "[binary payload]" text expected
    // above is not something printablePreview returns for an empty input.
    EXPECT_TRUE(PacketLog::printablePreview("abc", 3, 0).isEmpty());
    EXPECT_TRUE(PacketLog::printablePreview("abc", 0, 10).isEmpty());
}

TEST(PacketLogTest, VerbosityFourAddsThePayloadLineAfterThePacketLine)
{
    PacketLog log;
    Ipv4Packet p;
    p.destinationPort = 15000;
    p.payload = "HELLO";
    const std::vector<std::string> lines = writeLines(log, 1, p.array(), "", 4);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].find("MESH RX  UDP"), 0u);
    // An empty label leaves out the whole " via " part and not just the name after it.
    EXPECT_EQ(lines[0].find(" via "), std::string::npos);
    EXPECT_EQ(lines[1], "MESH RX  DISCOVERY  10.6.7.1:40000 -> 10.6.7.2:15000  HELLO");
}

TEST(PacketLogTest, TheHeaderWalkRefusesHeadersThatDoNotFit)
{
    Ipv4Packet tcp;
    tcp.protocol = 6;
    tcp.payload = "data";
    std::string shortData = tcp.bytes();
    // Byte 32 is byte 12 of the TCP header after the 20 byte IPv4 header. Its high four bits count
    // 4 byte words: 4 words make 16 bytes, less than the 20 a TCP header needs.
    shortData[32] = 0x40;  // TCP data offset 16 bytes
    std::string longData = tcp.bytes();
    // 15 words make 60 bytes, while only 24 bytes follow the IPv4 header in this 44 byte packet.
    longData[32] = static_cast<char>(0xF0);  // 60 bytes, past the buffer
    Ipv4Packet longHeader;
    // 15 words make a 60 byte IPv4 header, and the copy below is cut to 40 bytes, so the header
    // itself runs past the buffer.
    longHeader.headerWords = 15;
    std::string pastBuffer = longHeader.bytes().substr(0, 40);

    PacketLog::Transport t;
    EXPECT_TRUE(PacketLog::parseIpv4Transport(tcp.array(), t));
    EXPECT_EQ(t.payloadLength, 4);
    // 20 bytes of IPv4 header and 20 of TCP header come before "data".
    EXPECT_EQ(t.payloadOffset, 40);
    for (const std::string& bad : {shortData, longData, pastBuffer}) {
        EXPECT_FALSE(PacketLog::parseIpv4Transport(bytesOf(bad), t));
        // `t` still holds the 4 from the good packet when the first bad one is parsed, so a zero
        // here means a refusal clears the old result.
        EXPECT_EQ(t.payloadLength, 0);
    }
}
