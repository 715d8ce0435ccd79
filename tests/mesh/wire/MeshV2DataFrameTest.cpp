/*
 * Pins the byte layout of a mesh data frame and the agreement between its encoder, its full
 * decoder and the header-only route read. Frames come from the encoder, fed by sampleFrame, or
 * from a hand-built header whose lengths may contradict the bytes behind it. The tests keep two
 * kinds of refusal apart: input with a wrong start or lengths that do not fit leaves a default
 * frame, while one that fits but breaks a rule returns false with its fields filled in. The later
 * tests cover the cursor readers and random damage to a valid frame.
 */
#include "mesh/wire/MeshV2DataFrame.h"

#include "mesh/wire/MeshTestBytes.h"
#include "mesh/wire/MeshV2ByteCursor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

using ry::test::bytesFromHex;
using ry::test::bytesOf;
using ry::test::hexOf;

namespace {

// Encodes to 89 bytes: a 23-byte header, identifiers of 5, 5 and 32 bytes, and 24 bytes of
// ciphertext. The counter has eight different bytes, so a swapped byte order shows up in the
// layout test.
MeshV2DataFrame sampleFrame()
{
    MeshV2DataFrame frame;
    frame.sourceClientId = "dev-a";
    frame.targetClientId = "dev-b";
    frame.sessionId = "0123456789abcdef0123456789abcdef";
    frame.counter = 0x0102030405060708ull;
    frame.ciphertext = bytesOf("sixteen-byte-tag+payload");
    return frame;
}

// A header written by hand: magic, version, lengths, counter, C.
RyByteArray header(const char* magic, char version, std::uint16_t s, std::uint16_t t, std::uint16_t n,
                   std::uint64_t counter, std::uint32_t c)
{
    // The result is 23 bytes long, with the lengths at offsets 5, 7 and 9, the counter at 11 and
    // the ciphertext length at 19. Nothing compares the lengths with a body, so a test can state
    // false ones.
    RyByteArray bytes;
    // The explicit count keeps the terminating zero of the string literal out of the frame.
    bytes.append(magic, 4);
    bytes.append(version);
    appendBigEndian16(bytes, s);
    appendBigEndian16(bytes, t);
    appendBigEndian16(bytes, n);
    appendBigEndian64(bytes, counter);
    appendBigEndian32(bytes, c);
    return bytes;
}

// The first argument is taken by value, so appending extends a copy and the caller's frame can be
// used again.
RyByteArray concat(RyByteArray a, const RyByteArray& b)
{
    a.append(b.data(), b.size());
    return a;
}

// Tells a frame the decoder left at its defaults from one it filled in and then refused.
bool isDefault(const MeshV2DataFrame& frame)
{
    return frame.sourceClientId.isEmpty() && frame.targetClientId.isEmpty() && frame.sessionId.isEmpty()
        && frame.counter == 0 && frame.ciphertext.isEmpty();
}

}  // namespace

TEST(MeshV2DataFrameTest, EncodesTheLayoutByteForByte)
{
    const RyByteArray bytes = encodeMeshV2DataFrame(sampleFrame());
    // Numbers are big-endian: the ciphertext length 00000018 is 24, and the two lengths 0005 match
    // the five letters of each client id. The identifiers and the ciphertext follow the header
    // without separators.
    EXPECT_EQ(hexOf(bytes),
              "484d3244" "02" "0005" "0005" "0020" "0102030405060708" "00000018"
              + hexOf(bytesOf("dev-a")) + hexOf(bytesOf("dev-b"))
              + hexOf(bytesOf("0123456789abcdef0123456789abcdef")) + hexOf(bytesOf("sixteen-byte-tag+payload")));
}

TEST(MeshV2DataFrameTest, DecodeTable)
{
    const RyByteArray valid = encodeMeshV2DataFrame(sampleFrame());
    // The result and the state of the output are separate columns because a refused frame may
    // still have been filled in.
    struct Row {
        const char* name;
        RyByteArray bytes;
        bool result;
        bool defaultFrame;
    };
    // The first row is one byte short of the 23-byte header. The identifier row claims 5 + 5 + 40
    // = 50 bytes but supplies 10, and the ciphertext row claims 9 where 5 remain after three
    // one-byte identifiers. The rows with zero lengths or a zero counter fit their input, so they
    // are refused only after the fields are set, and the output is not default.
    const Row rows[] = {
        {"22 bytes", valid.left(22), false, true},
        {"wrong magic", concat(header("HM2U", 2, 1, 1, 1, 1, 1), bytesOf("abcd")), false, true},
        {"version 1", concat(header("HM2D", 1, 1, 1, 1, 1, 1), bytesOf("abcd")), false, true},
        {"version 3", concat(header("HM2D", 3, 1, 1, 1, 1, 1), bytesOf("abcd")), false, true},
        {"bare header, all lengths 0", header("HM2D", 2, 0, 0, 0, 5, 0), false, false},
        {"identifiers past the end", concat(header("HM2D", 2, 5, 5, 40, 1, 0), bytesOf("dev-adev-b")), false, true},
        {"ciphertext past the end", concat(header("HM2D", 2, 1, 1, 1, 1, 9), bytesOf("abcdefgh")), false, true},
        {"counter 0", concat(header("HM2D", 2, 1, 1, 1, 0, 1), bytesOf("abcd")), false, false},
        {"trailing bytes", concat(valid, bytesOf("tail")), true, false},
        {"valid", valid, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The output starts filled, so the default check proves that a failed decode clears old
        // contents and does not merely leave them alone.
        MeshV2DataFrame out = sampleFrame();
        RyByteArray aad = bytesOf("previous");
        EXPECT_EQ(decodeMeshV2DataFrame(row.bytes, out, &aad), row.result);
        EXPECT_EQ(isDefault(out), row.defaultFrame);
        MeshV2DataFrameRoute route;
        // The route read must give the same verdict as the decoder, or a frame could be forwarded
        // by one side of the code and refused by the other.
        EXPECT_EQ(peekMeshV2DataFrameRoute(row.bytes.data(), row.bytes.size(), route), row.result);
    }

    // A structurally complete but invalid frame keeps its fields.
    MeshV2DataFrame kept;
    EXPECT_FALSE(decodeMeshV2DataFrame(concat(header("HM2D", 2, 1, 1, 1, 0, 1), bytesOf("abcd")), kept));
    EXPECT_EQ(kept.sourceClientId, "a");
    EXPECT_EQ(kept.sessionId, "c");
    EXPECT_EQ(RyString(kept.ciphertext), "d");

    // The trailing bytes are not part of the ciphertext.
    MeshV2DataFrame out;
    ASSERT_TRUE(decodeMeshV2DataFrame(concat(valid, bytesOf("tail")), out));
    EXPECT_EQ(RyString(out.ciphertext), "sixteen-byte-tag+payload");
    // A shorter C gives the shorter ciphertext.
    ASSERT_TRUE(decodeMeshV2DataFrame(concat(header("HM2D", 2, 1, 1, 1, 9, 2), bytesOf("abcdefgh")), out));
    EXPECT_EQ(RyString(out.ciphertext), "de");
}

TEST(MeshV2DataFrameTest, RoundTripTrimsOnWriteAndTheAssociatedDataIsTheHeader)
{
    MeshV2DataFrame frame = sampleFrame();
    // Blanks around an identifier are removed before its length is written, so the length field
    // says 5 and not 8.
    frame.sourceClientId = "  dev-a\t";
    const RyByteArray bytes = encodeMeshV2DataFrame(frame);
    MeshV2DataFrame out;
    RyByteArray aad;
    ASSERT_TRUE(decodeMeshV2DataFrame(bytes, out, &aad));
    EXPECT_EQ(out.sourceClientId, "dev-a");
    EXPECT_EQ(out.targetClientId, frame.targetClientId);
    EXPECT_EQ(out.sessionId, frame.sessionId);
    EXPECT_EQ(out.counter, frame.counter);
    EXPECT_EQ(hexOf(out.ciphertext), hexOf(frame.ciphertext));
    // The header is built here from the untrimmed frame, so equality also shows that the header
    // encoder trims in the same way as the whole-frame encoder.
    EXPECT_EQ(hexOf(aad), hexOf(encodeMeshV2DataFrameHeader(frame, static_cast<std::uint32_t>(frame.ciphertext.size()))));
    // The associated data covers the fixed 23 bytes and the three identifiers, 65 bytes in all,
    // and stops before the ciphertext.
    EXPECT_EQ(aad.size(), 23u + 5 + 5 + 32);
    // Received identifiers are taken as they are.
    RyByteArray padded = header("HM2D", 2, 3, 1, 1, 1, 1);
    // With lengths 3, 1, 1 and 1 the body splits into " a ", "b", "c" and "d".
    padded.append(" a bcd", 6);
    ASSERT_TRUE(decodeMeshV2DataFrame(padded, out));
    EXPECT_EQ(out.sourceClientId, " a ");
    // The forwarder's read trims them, as the relay compares them trimmed;
    // an identifier of blanks only is no identifier.
    MeshV2DataFrameRoute route;
    ASSERT_TRUE(peekMeshV2DataFrameRoute(padded.data(), padded.size(), route));
    EXPECT_EQ(route.sourceClientId, "a");
    EXPECT_EQ(route.targetClientId, "b");
    RyByteArray blank = header("HM2D", 2, 3, 1, 1, 1, 1);
    // The source identifier is a space, a tab and a carriage return. Its length of 3 is not zero,
    // so only a check on the trimmed text can refuse it.
    blank.append(" \t\rbcd", 6);
    EXPECT_FALSE(peekMeshV2DataFrameRoute(blank.data(), blank.size(), route));
    EXPECT_FALSE(decodeMeshV2DataFrame(blank, out));
}

TEST(MeshV2DataFrameTest, IdentifierLengthLimit)
{
    MeshV2DataFrame frame = sampleFrame();
    // 65535 is the largest length a 16-bit field can hold.
    frame.sessionId = RyString(65535, 's');
    const RyByteArray bytes = encodeMeshV2DataFrame(frame);
    ASSERT_FALSE(bytes.isEmpty());
    MeshV2DataFrame out;
    ASSERT_TRUE(decodeMeshV2DataFrame(bytes, out));
    EXPECT_EQ(out.sessionId.size(), 65535u);
    // One more byte would be written as length 0 if it were cut to 16 bits, so both encoders
    // return empty bytes instead.
    frame.sessionId = RyString(65536, 's');
    EXPECT_TRUE(encodeMeshV2DataFrame(frame).isEmpty());
    EXPECT_TRUE(encodeMeshV2DataFrameHeader(frame, 16).isEmpty());
    // An invalid frame does not encode whole, though its header does.
    frame = sampleFrame();
    frame.counter = 0;
    EXPECT_TRUE(encodeMeshV2DataFrame(frame).isEmpty());
    // The header encoder checks the identifier lengths but accepts a zero counter; the rule on the
    // counter applies when the whole frame is encoded.
    EXPECT_FALSE(encodeMeshV2DataFrameHeader(frame, 16).isEmpty());
}

// A length field near 2^32 must not wrap the bounds check and copy past the
// input.
TEST(MeshV2DataFrameTest, HugeCiphertextLengthDecodesToFalse)
{
    // Added in 32 bits, 23 header bytes, 3 identifier bytes and 0xFFFFFFF0 would wrap to 10, which
    // seems to fit an input of 100 bytes.
    RyByteArray bytes = header("HM2D", 2, 1, 1, 1, 1, 0xFFFFFFF0u);
    bytes.append("abc", 3);
    // The padding makes the input longer than the wrapped sum, so a check that wraps would pass
    // here and the test would catch it.
    while (bytes.size() < 100)
        bytes.append('x');
    MeshV2DataFrame out;
    RyByteArray aad;
    EXPECT_FALSE(decodeMeshV2DataFrame(bytes, out, &aad));
    EXPECT_TRUE(isDefault(out));
    EXPECT_TRUE(aad.isEmpty());
}

TEST(MeshV2DataFrameTest, CursorReadersRefuseWithoutMoving)
{
    const RyByteArray bytes = bytesFromHex("0102030405060708090a");
    // From offset 4 only 6 of the 10 bytes remain, too few for a 64-bit read but enough for the
    // 32-bit read that follows from the same place.
    std::int32_t cursor = 4;
    std::uint64_t value64 = 0;
    EXPECT_FALSE(readBigEndian64(bytes, cursor, value64));
    EXPECT_EQ(cursor, 4);
    std::uint32_t value32 = 0;
    ASSERT_TRUE(readBigEndian32(bytes, cursor, value32));
    EXPECT_EQ(value32, 0x05060708u);
    EXPECT_EQ(cursor, 8);
    // A negative cursor is refused by itself; a check on the end of the input alone would let it
    // through.
    std::int32_t negative = -1;
    std::uint16_t value16 = 0;
    EXPECT_FALSE(readBigEndian16(bytes, negative, value16));
    EXPECT_EQ(negative, -1);
    RyString text("kept");
    // Two bytes remain at cursor 8, so a read of three fails and must leave both the text and the
    // cursor as they were.
    EXPECT_FALSE(readTextAt(bytes, cursor, 3, text));
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(cursor, 8);
}

// Seeded mutations of valid frames: nothing reads outside the input (the
// sanitizer build watches), and an accepted frame re-encodes to its bytes.
TEST(MeshV2DataFrameTest, MutatedFramesNeverReadOutsideTheInput)
{
    // Each run draws a new seed. It is printed and added to the trace so that a failing run can be
    // repeated by putting that number here.
    const unsigned seed = std::random_device{}();
    std::printf("MeshV2DataFrameTest mutation seed %u\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const RyByteArray base = encodeMeshV2DataFrame(sampleFrame());
    int accepted = 0;
    for (int round = 0; round < 30000; ++round) {
        RyByteArray bytes = base;
        // Four kinds of damage: one flipped bit, a cut, a rewritten length field, or one extra
        // byte at the end.
        const int kind = static_cast<int>(random() % 4);
        if (kind == 0) {
            const std::uint64_t at = random() % bytes.size();
            bytes[at] = static_cast<char>(bytes[at] ^ (1 << (random() % 8)));
        } else if (kind == 1) {
            // The added one lets the new size range from 0 up to the full length, so the empty
            // input and the untouched frame both occur.
            bytes.resize(random() % (bytes.size() + 1));
        } else if (kind == 2) {
            // Rewrite one of the four length fields.
            const std::uint64_t fields[] = {5, 7, 9, 19};
            // These are the header offsets of the three 16-bit identifier lengths and the 32-bit
            // ciphertext length. Only offset 19 has two more bytes to fill; for the others those
            // bytes belong to the next field.
            const std::uint64_t at = fields[random() % 4];
            const std::uint32_t value = static_cast<std::uint32_t>(random());
            bytes[at] = static_cast<char>(value >> 24);
            bytes[at + 1] = static_cast<char>(value >> 16);
            if (at == 19) {
                bytes[at + 2] = static_cast<char>(value >> 8);
                bytes[at + 3] = static_cast<char>(value);
            }
        } else {
            bytes.append(static_cast<char>(random()));
        }
        MeshV2DataFrame out;
        RyByteArray aad;
        const bool decoded = decodeMeshV2DataFrame(bytes, out, &aad);
        // The forwarder's header-only read accepts exactly what the decoder
        // does and names the same trimmed identifiers.
        MeshV2DataFrameRoute route;
        ASSERT_EQ(peekMeshV2DataFrameRoute(bytes.data(), bytes.size(), route), decoded) << hexOf(bytes);
        if (!decoded)
            continue;
        ASSERT_EQ(std::string(route.sourceClientId), out.sourceClientId.trimmed().toStdString());
        ASSERT_EQ(std::string(route.targetClientId), out.targetClientId.trimmed().toStdString());
        ++accepted;
        const RyByteArray again = encodeMeshV2DataFrame(out);
        // The encoder trims but the decoder does not, so a frame that arrived with outer blanks
        // re-encodes to other bytes and is left out of the comparison.
        const bool blanks = out.sourceClientId != out.sourceClientId.trimmed()
            || out.targetClientId != out.targetClientId.trimmed() || out.sessionId != out.sessionId.trimmed();
        if (!blanks) {
            // The input may be longer because trailing bytes are accepted and dropped, so the new
            // encoding is compared with the start of the input only.
            ASSERT_LE(again.size(), bytes.size());
            ASSERT_EQ(hexOf(again), hexOf(bytes.left(static_cast<std::int64_t>(again.size()))));
            ASSERT_EQ(hexOf(aad), hexOf(again.left(static_cast<std::int64_t>(aad.size()))));
        }
    }
    // Without this the checks on accepted frames could pass by never running.
    EXPECT_GT(accepted, 0);
}
