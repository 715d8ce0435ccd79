/*
 * Runs messages through a raw deflate stream and back through an inflate stream, pass by pass, as
 * a caller with a fixed output buffer would. Two helpers load the input once and then loop over
 * sync-flush passes, collecting what each one produced. The streams keep their window between
 * messages, so blobs must be inflated in the order they were deflated, by the same inflater,
 * unless a reset or a new begin comes between.
 */
#include "core/platform/crypto/RawDeflate.h"

#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>

using ry::plat::FlateStatus;
using ry::plat::RawDeflateStream;
using ry::plat::RawInflateStream;

namespace {

// Every pass offers `pass` bytes; ends on BufferError with no input left.
std::string deflateAll(RawDeflateStream& d, const std::string& in, std::size_t pass = 4096)
{
    d.setInput(in.data(), in.size());
    std::string out;
    std::string buffer(pass, '\0');
    for (;;) {
        std::size_t produced = 0;
        const FlateStatus st = d.syncFlushPass(buffer.data(), buffer.size(), &produced);
        out.append(buffer.data(), produced);
        // The normal end when the last output exactly filled the buffer: the extra pass finds
        // nothing more to write.
        if (st == FlateStatus::BufferError && d.inputLeft() == 0)
            break;
        EXPECT_EQ(st, FlateStatus::Ok);
        if (st != FlateStatus::Ok)
            break;
        // Room left over means the flush is complete, so a short message takes one pass and never
        // reaches the BufferError answer.
        if (produced < pass)
            break;
    }
    return out;
}

std::string inflateAll(RawInflateStream& i, const std::string& in, bool* ok)
{
    i.setInput(in.data(), in.size());
    std::string out;
    std::string buffer(4096, '\0');
    *ok = true;
    for (;;) {
        std::size_t produced = 0;
        const FlateStatus st = i.syncFlushPass(buffer.data(), buffer.size(), &produced);
        out.append(buffer.data(), produced);
        if (st == FlateStatus::Failed) {
            *ok = false;
            break;
        }
        // Used-up input alone is no reason to stop, as output may still be waiting: 70000 bytes
        // need 17 full passes of 4096 and one of 368.
        if (i.inputLeft() == 0 && produced < buffer.size())
            break;
    }
    return out;
}

}  // namespace

TEST(RawDeflateTest, WindowsRoundTripWithKeptContext)
{
    for (int bits = 9; bits <= 15; ++bits) {
        SCOPED_TRACE(bits);
        RawDeflateStream d;
        RawInflateStream i;
        ASSERT_TRUE(d.begin(bits));
        ASSERT_TRUE(i.begin(bits));
        // The second message repeats the "hello" that ends the first, which is still inside even
        // the 512-byte window of 9 bits. The third is longer than the largest window, 32768 bytes.
        const std::string messages[] = {std::string(3000, 'a') + "hello", "hello hello hello", std::string(70000, 'z')};
        for (const std::string& m : messages) {
            std::string c = deflateAll(d, m);
            ASSERT_GE(c.size(), 4u);
            // A sync flush ends in an empty stored block, whose length fields are these four
            // bytes. The explicit 4 is needed because the literal starts with a NUL.
            EXPECT_EQ(c.substr(c.size() - 4), std::string("\x00\x00\xff\xff", 4));
            bool ok = false;
            EXPECT_EQ(inflateAll(i, c, &ok), m);
            EXPECT_TRUE(ok);
        }
    }
}

TEST(RawDeflateTest, WindowLimitsAndCorruptInput)
{
    RawDeflateStream d;
    EXPECT_FALSE(d.begin(8));
    EXPECT_FALSE(d.isActive());
    EXPECT_FALSE(d.begin(16));
    // Starts at 1 to show that a failing pass still writes the count.
    std::size_t produced = 1;
    char out[16];
    EXPECT_EQ(d.syncFlushPass(out, sizeof out, &produced), FlateStatus::Failed);
    EXPECT_EQ(produced, 0u);
    RawInflateStream i;
    EXPECT_TRUE(i.begin(8));
    EXPECT_FALSE(i.begin(7));
    ASSERT_TRUE(i.begin(15));
    bool ok = true;
    // The low three bits of 0xff announce a final block of type 3, which Deflate reserves, so
    // decoding fails at the first block.
    inflateAll(i, std::string("\xff\xff\xff\xff\xff\xff", 6), &ok);
    EXPECT_FALSE(ok);
}

TEST(RawDeflateTest, PassWithNothingLeftAnswersBufferError)
{
    // Callers end their output loop on this answer once the input is used up.
    RawDeflateStream d;
    ASSERT_TRUE(d.begin(15));
    d.setInput("hello", 5);
    char out[4096];
    std::size_t produced = 0;
    ASSERT_EQ(d.syncFlushPass(out, sizeof out, &produced), FlateStatus::Ok);
    // The flush marker alone is 4 bytes, so more than that means the message itself came out.
    EXPECT_GT(produced, 4u);
    EXPECT_EQ(d.inputLeft(), 0u);
    EXPECT_EQ(d.syncFlushPass(out, sizeof out, &produced), FlateStatus::BufferError);
    EXPECT_EQ(produced, 0u);
    // A one-byte room still delivers everything, pass by pass.
    ASSERT_TRUE(d.begin(15));
    std::string in(5000, 'q');
    d.setInput(in.data(), in.size());
    std::string c;
    // The bound ends the test even if BufferError never comes.
    for (int guard = 0; guard < 100000; ++guard) {
        char b = 0;
        const FlateStatus st = d.syncFlushPass(&b, 1, &produced);
        c.append(&b, produced);
        if (st != FlateStatus::Ok)
            break;
    }
    RawInflateStream i;
    ASSERT_TRUE(i.begin(15));
    bool ok = false;
    EXPECT_EQ(inflateAll(i, c, &ok), in);
    EXPECT_TRUE(ok);
}

TEST(RawDeflateTest, ResetForgetsEarlierInput)
{
    // A message after a reset must decode on its own: nothing may refer back
    // to what went before, and a failed stream is usable again.
    RawDeflateStream d;
    RawInflateStream i;
    EXPECT_FALSE(d.reset());
    EXPECT_FALSE(i.reset());
    for (int bits : {9, 15}) {
        SCOPED_TRACE(bits);
        ASSERT_TRUE(d.begin(bits));
        ASSERT_TRUE(i.begin(bits));
        const std::string m = "repeat me, repeat me " + std::string(200, 'r');
        bool ok = false;
        // Puts the inflater into its failed state, which the reset below has to lift.
        inflateAll(i, std::string("\xff\xff\xff\xff\xff\xff", 6), &ok);
        ASSERT_FALSE(ok);
        deflateAll(d, m);
        // Left midway: the reset drops both the history and the unread input.
        d.setInput(m.data(), m.size());
        char one = 0;
        std::size_t produced = 0;
        d.syncFlushPass(&one, 1, &produced);
        ASSERT_TRUE(d.reset());
        ASSERT_TRUE(i.reset());
        EXPECT_EQ(d.inputLeft(), 0u);
        const std::string c = deflateAll(d, m);
        RawDeflateStream fresh;
        ASSERT_TRUE(fresh.begin(bits));
        // A back-reference to the earlier copy of m would make these bytes differ from a fresh
        // stream's.
        EXPECT_EQ(c, deflateAll(fresh, m));
        RawInflateStream other;
        ASSERT_TRUE(other.begin(bits));
        EXPECT_EQ(inflateAll(other, c, &ok), m);
        EXPECT_TRUE(ok);
        EXPECT_EQ(inflateAll(i, c, &ok), m);
        EXPECT_TRUE(ok);
    }
}
