/*
 * Covers the helpers shared by the offline messages: lenient member reading, type matching,
 * compact encoding, random hex text and data frame decoding. Tables pair each JSON kind with its
 * expected reading, while replaced random sources make the hex text predictable or make it fail.
 */
#include "client/agent/mesh/OfflineDatagram.h"

#include "core/platform/crypto/RandomBytes.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

namespace {

bool failingRandomSource(void*, std::size_t)
{
    return false;
}

// Fills the buffer with F0, F1, F2 and so on, so three bytes must print as "f0f1f2".
bool countingRandomSource(void* out, std::size_t size)
{
    auto* bytes = static_cast<unsigned char*>(out);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(0xF0 + i);
    return true;
}

}  // namespace

TEST(OfflineDatagramTest, MemberReaders)
{
    struct Row {
        const char* name;
        // No value leaves the member out altogether, which is different from a member holding JSON
        // null.
        std::optional<RyJsonValue> value;
        const char* text;
        std::int32_t integer;  // with 7 for an absent member
    };
    // The fallback 7 applies only to an absent member; a present one of the wrong kind reads 0.
    // The double 2.9 is cut to 2 as an integer but printed with six decimals as text, and the text
    // "3" is not parsed as a number.
    const Row rows[] = {
        {"absent", std::nullopt, "", 7},
        {"string with blanks", RyJsonValue(" \t abc\r\n"), "abc", 0},
        {"integer", RyJsonValue(42), "42", 42},
        {"boolean", RyJsonValue(true), "true", 1},
        {"double", RyJsonValue(2.9), "2.900000", 2},
        {"null", RyJsonValue(), "null", 0},
        {"object", RyJsonValue(RyJsonObject{{"a", RyJsonValue(1)}}), "", 0},
        {"array", RyJsonValue(RyJsonArray{RyJsonValue(1)}), "", 0},
        {"numeric text", RyJsonValue("3"), "3", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RyJsonObject object;
        if (row.value)
            object.insert("m", *row.value);
        EXPECT_EQ(offlineTextMember(object, "m"), row.text);
        EXPECT_EQ(offlineIntMember(object, "m", 7), row.integer);
    }
}

TEST(OfflineDatagramTest, TypeMatching)
{
    struct Row {
        const char* name;
        RyJsonValue type;
        int kind;  // 0 none, 1 announce, 2 gossip, 3 negotiate, 4 relay
    };
    // Blanks around the type are ignored, but letter case counts and a non-text type matches
    // nothing.
    const Row rows[] = {
        {"announce with blanks", RyJsonValue(" mesh-v2-offline-announce "), 1},
        {"gossip", RyJsonValue("mesh-v2-offline-gossip"), 2},
        {"negotiate", RyJsonValue("mesh-v2-offline-negotiate\n"), 3},
        {"relay", RyJsonValue("mesh-v2-offline-relay"), 4},
        {"other letter case", RyJsonValue("Mesh-V2-Offline-Announce"), 0},
        {"signalling message", RyJsonValue("mesh-v2"), 0},
        {"number", RyJsonValue(4), 0},
        {"null", RyJsonValue(), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const RyJsonObject object{{"type", row.type}};
        // All four checks run on each row, so a type accepted by two of them would show up.
        EXPECT_EQ(isOfflineAnnounce(object), row.kind == 1);
        EXPECT_EQ(isOfflineGossip(object), row.kind == 2);
        EXPECT_EQ(isOfflineNegotiate(object), row.kind == 3);
        EXPECT_EQ(isOfflineRelay(object), row.kind == 4);
    }
    EXPECT_EQ(offlineMessageType(RyJsonObject()), "");
    EXPECT_EQ(offlineMessageType(RyJsonObject{{"type", RyJsonValue(" mesh-v2-offline-relay\t")}}),
              "mesh-v2-offline-relay");
}

TEST(OfflineDatagramTest, EncodingIsTheCompactTextAlone)
{
    // Inserted as type, b, a but expected as a, b, type: the output order follows the keys, not
    // the insertion.
    const RyJsonObject object{{"type", RyJsonValue("mesh-v2-offline-announce")}, {"b", RyJsonValue(true)},
                              {"a", RyJsonValue(1)}};
    const RyByteArray datagram = encodeOfflineDatagram(object);
    const std::string text(datagram.data(), static_cast<std::size_t>(datagram.size()));
    EXPECT_EQ(text, "{\"a\": 1,\"b\": true,\"type\": \"mesh-v2-offline-announce\"}");
}

TEST(OfflineDatagramTest, RandomHexText)
{
    const RyString text = randomHexText(12);
    ASSERT_EQ(text.size(), 24u);
    for (const char c : text)
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << text.toStdString();
    // Two draws of 16 bytes coincide with a chance of 1 in 2^128, so equality would point to a
    // fixed source.
    EXPECT_NE(randomHexText(16), randomHexText(16));
    {
        // The inner block ends this replacement before the failing source is installed.
        ry::plat::ScopedRandomSource known(countingRandomSource);
        EXPECT_EQ(randomHexText(3), "f0f1f2");
    }
    ry::plat::ScopedRandomSource failing(failingRandomSource);
    EXPECT_EQ(randomHexText(12), "");
}

TEST(OfflineDatagramTest, DataFrameTextAndHex)
{
    EXPECT_TRUE(decodeOfflineDataFrame("").isEmpty());
    const RyByteArray frame = decodeOfflineDataFrame("SE0yRA==");
    EXPECT_EQ(std::string(frame.data(), static_cast<std::size_t>(frame.size())), "HM2D");
    // The cast is needed because 0xAB does not fit a signed char. The leading zero byte checks
    // that the length 2 is used rather than a terminator, and that "00" keeps both digits.
    const char raw[] = {0x00, static_cast<char>(0xAB)};
    EXPECT_EQ(bytesToLowerHex(RyByteArray(raw, 2)), "00ab");
    EXPECT_EQ(bytesToLowerHex(RyByteArray()), "");
}
