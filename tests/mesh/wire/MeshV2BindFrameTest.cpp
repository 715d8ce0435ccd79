/*
 * Checks the bind frame's encoder and decoder against literal bytes, then against each other with
 * randomly damaged frames. A frame is four magic bytes, two 16-bit big-endian lengths, the client
 * id, the token and an optional 16-byte cookie. The encoder reports a refusal by returning an
 * empty array, the decoder by returning false.
 */
#include "mesh/wire/MeshV2BindFrame.h"

#include "mesh/wire/MeshTestBytes.h"
#include "mesh/wire/MeshV2ByteCursor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

using ry::test::bytesFromHex;
using ry::test::bytesOf;
using ry::test::hexOf;

TEST(MeshV2BindFrameTest, EncodesTrimmedTextsAfterTheEightByteHeader)
{
    const RyByteArray bytes = encodeMeshV2BindFrame({" dev-a ", "tok\n"});
    // The lengths 5 and 3 count the trimmed texts, which follow each other without a separator.
    EXPECT_EQ(hexOf(bytes), "484d3255" "0005" "0003" + hexOf(bytesOf("dev-atok")));
    MeshV2BindFrame out;
    ASSERT_TRUE(decodeMeshV2BindFrame(bytes, out));
    EXPECT_EQ(out.clientId, "dev-a");
    EXPECT_EQ(out.bindToken, "tok");
}

TEST(MeshV2BindFrameTest, EncodeAndDecodeTable)
{
    EXPECT_TRUE(encodeMeshV2BindFrame({"dev-a", "   "}).isEmpty());
    EXPECT_TRUE(encodeMeshV2BindFrame({"", "token"}).isEmpty());
    // 65535 is the most a 16-bit length can hold; one byte more is refused instead of wrapping
    // round to 0.
    EXPECT_FALSE(encodeMeshV2BindFrame({RyString(65535, 'c'), "t"}).isEmpty());
    EXPECT_TRUE(encodeMeshV2BindFrame({RyString(65536, 'c'), "t"}).isEmpty());

    struct Row {
        const char* name;
        RyByteArray bytes;
        bool result;
        const char* clientId;
    };
    // The length check runs on raw bytes and the blank check after trimming. The last row's token
    // is one space, so its length 1 fits but decoding still fails, with the client id already set.
    const Row rows[] = {
        {"7 bytes", bytesFromHex("484d325500010001"), false, ""},
        {"data frame magic", bytesFromHex("484d3244000100016174"), false, ""},
        {"empty client id", bytesFromHex("484d32550000000174"), false, ""},
        {"token past the end", bytesFromHex("484d3255000100096174"), false, ""},
        {"trailing bytes", bytesFromHex("484d32550001000161747a7a"), true, "a"},
        {"blank token", bytesFromHex("484d325500010001" "6120"), false, "a"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Preset with old values to show that a failed decode does not leave the previous client
        // id behind.
        MeshV2BindFrame out{"old", "old"};
        EXPECT_EQ(decodeMeshV2BindFrame(row.bytes, out), row.result);
        EXPECT_EQ(out.clientId, row.clientId);
    }
}

// A cookie travels after the texts; 16 trailing bytes are read as one, any
// other trailing bytes stay ignored; a cookie of another size is not encoded.
TEST(MeshV2BindFrameTest, CookieFollowsTheTexts)
{
    const RyByteArray cookie = bytesFromHex("000102030405060708090a0b0c0d0e0f");
    const RyByteArray bytes = encodeMeshV2BindFrame({"dev-a", "tok", cookie});
    EXPECT_EQ(hexOf(bytes), "484d3255" "0005" "0003" + hexOf(bytesOf("dev-atok")) + hexOf(cookie));
    MeshV2BindFrame out;
    ASSERT_TRUE(decodeMeshV2BindFrame(bytes, out));
    EXPECT_EQ(out.bindToken, "tok");
    EXPECT_EQ(hexOf(out.cookie), hexOf(cookie));
    EXPECT_TRUE(encodeMeshV2BindFrame({"dev-a", "tok", bytesFromHex("0001")}).isEmpty());
    // Trailing parts of 0, 1 and 17 bytes, the last just past a cookie's size.
    for (const char* trailing : {"", "00", "000102030405060708090a0b0c0d0e0f10"}) {
        SCOPED_TRACE(trailing);
        RyByteArray other = encodeMeshV2BindFrame({"dev-a", "tok"});
        const RyByteArray extra = bytesFromHex(trailing);
        other.append(extra.data(), extra.size());
        ASSERT_TRUE(decodeMeshV2BindFrame(other, out));
        // out still held the cookie decoded above, so this also shows that each decode resets it.
        EXPECT_TRUE(out.cookie.isEmpty());
    }
}

TEST(MeshV2BindFrameTest, MutatedFramesNeverReadOutsideTheInput)
{
    const unsigned seed = std::random_device{}();
    std::printf("MeshV2BindFrameTest mutation seed %u\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const RyByteArray base = encodeMeshV2BindFrame({"client-1", "bind-token-xyz"});
    for (int round = 0; round < 20000; ++round) {
        RyByteArray bytes = base;
        const int kind = static_cast<int>(random() % 3);
        if (kind == 0) {
            // Flips a single bit anywhere in the 30-byte frame.
            const std::uint64_t at = random() % bytes.size();
            bytes[at] = static_cast<char>(bytes[at] ^ (1 << (random() % 8)));
        } else if (kind == 1) {
            // Cuts the frame to a length from 0 up to its full size.
            bytes.resize(random() % (bytes.size() + 1));
        } else {
            // Offset 4 or 6, the start of one of the two length fields, which gets a random 16-bit
            // value.
            const std::uint64_t at = 4 + 2 * (random() % 2);
            bytes[at] = static_cast<char>(random());
            bytes[at + 1] = static_cast<char>(random());
        }
        MeshV2BindFrame out;
        if (!decodeMeshV2BindFrame(bytes, out))
            continue;
        // The encoder trims, so only texts without outer blanks can give the same bytes again.
        if (out.clientId == out.clientId.trimmed() && out.bindToken == out.bindToken.trimmed()) {
            const RyByteArray again = encodeMeshV2BindFrame(out);
            // Compares just the re-encoded length, because ignored trailing bytes are not
            // reproduced.
            ASSERT_EQ(hexOf(again), hexOf(bytes.left(static_cast<std::int64_t>(again.size()))));
        }
    }
}
