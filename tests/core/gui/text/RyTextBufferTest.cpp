/*
 * Compares a buffer that keeps its text as pieces of two sources with a plain string that receives
 * the same edits. The shared check asks for the text, the lines and the positions, and also
 * compares the stored line starts while the index is valid. Other tests fix how positions are
 * clamped, how pieces split, when the append buffer is compacted, and that appending at the end
 * stays fast.
 */
#include "core/gui/text/RyTextBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// Finds line starts by the simplest rule: 0, then one past each line feed. The text "a\nb\n" gives
// {0, 2, 4}, where 4 is the empty last line.
std::vector<std::size_t> oracleLineStarts(const std::string& text)
{
    std::vector<std::size_t> starts{0};
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n')
            starts.push_back(i + 1);
    }
    return starts;
}

class RyTextBufferTest : public ::testing::Test {
protected:
    // Every line answer of `buffer` against the plain string it should hold.
    static void expectMatches(const RyTextBuffer& buffer, const std::string& oracle)
    {
        // A failed ASSERT returns from this function but not from its caller, so a caller that
        // loops has to check for the failure itself.
        ASSERT_EQ(buffer.text(), oracle);
        ASSERT_EQ(buffer.length(), oracle.size());
        ASSERT_TRUE(buffer.equals(oracle));
        const std::vector<std::size_t> starts = oracleLineStarts(oracle);
        ASSERT_EQ(buffer.lineCount(), static_cast<int>(starts.size()));
        for (std::size_t line = 0; line < starts.size(); ++line) {
            // A line's length leaves out its line feed, so it ends one before the next start; the
            // last line ends with the text.
            const std::size_t end = line + 1 < starts.size() ? starts[line + 1] - 1 : oracle.size();
            ASSERT_EQ(buffer.lineStart(static_cast<int>(line)), starts[line]) << "line " << line;
            ASSERT_EQ(buffer.lineLength(static_cast<int>(line)), end - starts[line]) << "line " << line;
        }
        // Includes the position just past the last character, which belongs to the last line and
        // reads as 0. upper_bound finds the first start beyond pos, and the line is the one before
        // it: with starts {0, 2, 4} and pos 2 it finds index 2, so the line is 1.
        for (std::size_t pos = 0; pos <= oracle.size(); ++pos) {
            const auto expected = std::upper_bound(starts.begin(), starts.end(), pos) - starts.begin() - 1;
            ASSERT_EQ(buffer.lineAtPosition(pos), expected) << "position " << pos;
            ASSERT_EQ(buffer.charAt(pos), pos < oracle.size() ? oracle[pos] : 0) << "position " << pos;
        }
        std::vector<std::pair<std::size_t, std::size_t>> walked;
        buffer.forEachLine([&](std::size_t start, std::size_t length) { walked.emplace_back(start, length); });
        ASSERT_EQ(walked.size(), starts.size());
        for (std::size_t line = 0; line < starts.size(); ++line) {
            ASSERT_EQ(walked[line].first, starts[line]);
            ASSERT_EQ(walked[line].second, buffer.lineLength(static_cast<int>(line)));
        }
        if (buffer.isIndexValid()) {
            ASSERT_EQ(buffer.lineStartsForTest(), starts);
        }
    }

    // Seeded random inserts and erases; a few carry line feeds and CRs.
    static void runRandomEdits(RyTextBuffer& buffer, std::string& oracle, unsigned seed, bool erases)
    {
        std::mt19937 random(seed);
        // The last two bytes form one UTF-8 character but are drawn separately, so broken
        // sequences occur as well; the buffer works in bytes.
        const char alphabet[] = "ab\n\r\xc3\xa9";
        for (int step = 0; step < 300; ++step) {
            SCOPED_TRACE(step);
            // Reaches up to two past the end, so clamping is exercised along with ordinary edits.
            const std::size_t pos = random() % (oracle.size() + 3);
            if (erases && random() % 3 == 0) {
                const std::size_t count = random() % 9;
                buffer.erase(pos, count);
                // std::string::erase throws when the position is past the end, where the buffer is
                // expected to change nothing.
                if (pos < oracle.size())
                    oracle.erase(pos, count);
            } else {
                std::string text;
                const std::size_t n = random() % 7;
                for (std::size_t i = 0; i < n; ++i)
                    text.push_back(alphabet[random() % (sizeof alphabet - 1)]);
                buffer.insert(pos, text);
                // The buffer appends when the position is too large, so the position is clamped
                // for the string, which would throw.
                oracle.insert(std::min(pos, oracle.size()), text);
            }
            expectMatches(buffer, oracle);
            if (::testing::Test::HasFatalFailure())
                return;
        }
    }
};

TEST_F(RyTextBufferTest, EmptyBufferAnswersOneEmptyLine)
{
    RyTextBuffer buffer;
    // The index does not exist before setText, yet the questions below must already be answered.
    // Even an empty setText creates it.
    EXPECT_FALSE(buffer.isIndexValid());
    EXPECT_EQ(buffer.lineCount(), 1);
    EXPECT_EQ(buffer.lineStart(0), 0u);
    EXPECT_EQ(buffer.lineLength(0), 0u);
    EXPECT_EQ(buffer.lineText(0), "");
    EXPECT_EQ(buffer.charAt(0), 0);
    EXPECT_EQ(buffer.text(), "");
    EXPECT_EQ(buffer.slice(0, 10), "");
    buffer.erase(0, 5);
    EXPECT_EQ(buffer.length(), 0u);
    buffer.setText("");
    EXPECT_TRUE(buffer.isIndexValid());
    EXPECT_TRUE(buffer.pieceList().empty());
    expectMatches(buffer, "");
}

TEST_F(RyTextBufferTest, FourByteTextHasThreeLines)
{
    RyTextBuffer buffer;
    buffer.setText("a\nb\n");
    EXPECT_EQ(buffer.lineCount(), 3);
    EXPECT_EQ(buffer.lineStart(2), 4u);
    EXPECT_EQ(buffer.lineLength(2), 0u);
    EXPECT_EQ(buffer.lineAtPosition(2), 1);
    EXPECT_EQ(buffer.lineAtPosition(4), 2);
    EXPECT_EQ(buffer.lineAtPosition(99), 2);
    EXPECT_EQ(buffer.lineStart(7), 4u);
    EXPECT_EQ(buffer.lineLength(7), 0u);
    EXPECT_EQ(buffer.lineStart(-3), 0u);
}

TEST_F(RyTextBufferTest, PiecesAreNeverMergedAndClampingHolds)
{
    RyTextBuffer buffer;
    buffer.setText("hello world");
    ASSERT_EQ(buffer.pieceList().size(), 1u);
    buffer.insert(5, ",");
    // Inserting inside the single piece splits it into "hello", the comma and " world". Erasing
    // the comma leaves the two halves apart although they are neighbours in the base.
    EXPECT_EQ(buffer.pieceList().size(), 3u);
    buffer.erase(5, 1);
    EXPECT_EQ(buffer.pieceList().size(), 2u);
    EXPECT_EQ(buffer.text(), "hello world");

    buffer.insert(1000, "!");
    EXPECT_EQ(buffer.text(), "hello world!");
    buffer.erase(11, 1000);
    EXPECT_EQ(buffer.text(), "hello world");
    buffer.erase(11, 3);
    buffer.erase(500, 3);
    EXPECT_EQ(buffer.text(), "hello world");
    EXPECT_EQ(buffer.slice(6, 100), "world");
    EXPECT_EQ(buffer.slice(3, 0), "");
    EXPECT_EQ(buffer.slice(11, 4), "");
    EXPECT_EQ(buffer.charAt(11), 0);
    // Source 1 is the append buffer. Two single bytes were inserted, so offset 2 is past its end
    // and gives 0. Source 0 is the base, "hello world".
    EXPECT_EQ(buffer.sourceCharAt(1, 2), 0);
    EXPECT_EQ(buffer.sourceCharAt(0, 4), 'o');
}

TEST_F(RyTextBufferTest, TextFromItsOwnSourcesIsTakenSafely)
{
    // Views of the append buffer and the base stay readable while the
    // buffer grows or replaces them.
    RyTextBuffer buffer;
    buffer.setText("base\n");
    buffer.insert(5, "added text\n");
    std::string oracle = "base\nadded text\n";
    // Each round adds the append buffer's content to itself, doubling it from 11 bytes to 45056 in
    // the end, so it has to grow while its own text is being read.
    for (int i = 0; i < 12; ++i) {
        // Copied before the insertion, since the view need not stay valid once the buffer has
        // changed.
        const std::string expected = std::string(buffer.sourceData(1));
        buffer.insert(0, buffer.sourceData(1));
        oracle.insert(0, expected);
    }
    expectMatches(buffer, oracle);
    buffer.setText(buffer.sourceData(0));
    expectMatches(buffer, "base\n");
    // Starts one byte into the base, so the new text overlaps the old at a different offset.
    buffer.setText(std::string_view(buffer.sourceData(0)).substr(1));
    expectMatches(buffer, "ase\n");
}

TEST_F(RyTextBufferTest, CarriageReturnStaysInTheLine)
{
    RyTextBuffer buffer;
    buffer.setText("one\r\ntwo");
    EXPECT_EQ(buffer.lineCount(), 2);
    EXPECT_EQ(buffer.lineText(0), "one\r");
    EXPECT_EQ(buffer.lineText(1), "two");
    // Counts within one source rather than in the whole text: the base holds the line feed and the
    // append buffer is empty. The range of 100 is cut to what is there.
    EXPECT_EQ(buffer.countLineBreaks(0, 0, 100), 1);
    EXPECT_EQ(buffer.countLineBreaks(1, 0, 100), 0);
}

TEST_F(RyTextBufferTest, RandomEditsWithAValidIndexMatchTheOracle)
{
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        RyTextBuffer buffer;
        std::string oracle = "start\nof the\r\ntext";
        buffer.setText(oracle);
        runRandomEdits(buffer, oracle, seed, true);
        ASSERT_TRUE(buffer.isIndexValid());
        // These starts were kept up to date edit by edit; rebuilding from the text must give the
        // same list, or the upkeep has drifted.
        const std::vector<std::size_t> kept = buffer.lineStartsForTest();
        buffer.rebuildLineIndex();
        EXPECT_EQ(buffer.lineStartsForTest(), kept);
    }
}

TEST_F(RyTextBufferTest, InsertOnlyBufferAnswersByScanningWithoutAnIndex)
{
    for (unsigned seed : {5u, 6u}) {
        SCOPED_TRACE(seed);
        RyTextBuffer buffer;
        // No setText here, because it would create the index; edits alone must not.
        std::string oracle;
        runRandomEdits(buffer, oracle, seed, false);
        EXPECT_FALSE(buffer.isIndexValid());
    }
    // Erasing keeps the index absent as well.
    RyTextBuffer buffer;
    std::string oracle;
    runRandomEdits(buffer, oracle, 7u, true);
    EXPECT_FALSE(buffer.isIndexValid());
}

TEST_F(RyTextBufferTest, LineIndexUpkeepTable)
{
    struct Case {
        const char* name;
        const char* base;
        std::size_t position;
        const char* inserted;
        std::vector<std::size_t> afterInsert;
    };
    // "x\ny" at 3 in "abcdef" gives a second line starting at 5. "xyz" at 4 has no line feed, so
    // it adds no line but moves the start at 6 to 9. Erasing the same bytes must bring back the
    // earlier starts.
    const Case cases[] = {
        {"line at the start", "", 0, "abcd\n", {0, 5}},
        {"line inside a line", "abcdef", 3, "x\ny", {0, 5}},
        {"CRLF line", "ab\ncd", 3, "x\r\n", {0, 3, 6}},
        {"no line feed mid line", "ab\ncd\nef", 4, "xyz", {0, 3, 9}},
        {"at a line start", "ab\ncd", 3, "\n", {0, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RyTextBuffer buffer;
        buffer.setText(c.base);
        const std::vector<std::size_t> before = buffer.lineStartsForTest();
        buffer.insert(c.position, c.inserted);
        EXPECT_EQ(buffer.lineStartsForTest(), c.afterInsert);
        buffer.erase(c.position, std::string(c.inserted).size());
        EXPECT_EQ(buffer.lineStartsForTest(), before);
        EXPECT_EQ(buffer.text(), c.base);
    }
}

TEST_F(RyTextBufferTest, AppendBufferIsCompactedAndIndexStateKept)
{
    for (const bool withIndex : {true, false}) {
        SCOPED_TRACE(withIndex);
        RyTextBuffer buffer;
        std::string oracle;
        // An empty setText is enough to create the index. The other round goes without, and
        // compaction must leave either state as it was.
        if (withIndex)
            buffer.setText("");
        const std::string line = "a log line of some length, thirty-nine\n";
        std::size_t largestAppendBuffer = 0;
        bool compacted = false;
        // At 39 bytes a line, the loop adds 3.9 million bytes while about 40 lines stay in the
        // text, so the append buffer has to hit its limit of 1 MiB more than once.
        for (int cycle = 0; cycle < 100000; ++cycle) {
            buffer.insert(buffer.length(), line);
            oracle += line;
            if (oracle.size() > 40 * line.size()) {
                buffer.erase(0, line.size());
                oracle.erase(0, line.size());
            }
            // Insertions make the append buffer longer, so a length below the largest one seen
            // means that it was compacted.
            compacted = compacted || buffer.appendBufferLength() < largestAppendBuffer;
            largestAppendBuffer = std::max(largestAppendBuffer, buffer.appendBufferLength());
            ASSERT_EQ(buffer.isIndexValid(), withIndex);
        }
        // The bound is max(1 MiB, 2 x length); one more line may pass it
        // before the check compacts.
        EXPECT_LE(largestAppendBuffer, (std::size_t(1) << 20) + line.size());
        EXPECT_TRUE(compacted);
        // Forty lines remain, each needing up to one piece; pieces left behind by erased lines
        // would push the number past this limit.
        EXPECT_LE(buffer.pieceList().size(), 42u);
        expectMatches(buffer, oracle);
    }
}

TEST_F(RyTextBufferTest, AppendsAtTheEndStayLinear)
{
    // Two hundred thousand pieces: a walk per append would take minutes, while
    // the tail append and the lazily refreshed starts keep it short.
    RyTextBuffer buffer;
    buffer.setText("");
    std::string oracle;
    for (int i = 0; i < 200000; ++i) {
        const char byte = static_cast<char>('a' + i % 26);
        buffer.insert(buffer.length(), std::string(1, byte));
        oracle.push_back(byte);
    }
    // One piece per append, since neighbours are not merged, which makes a walk over the pieces as
    // costly as it can be here.
    EXPECT_EQ(buffer.pieceList().size(), 200000u);
    EXPECT_EQ(buffer.charAt(100000), oracle[100000]);
    EXPECT_EQ(buffer.slice(199990, 20), oracle.substr(199990));
    // Changes the front after the reads above, so piece starts worked out for those reads no
    // longer hold and must be refreshed before the next answers.
    buffer.insert(3, "\n");
    oracle.insert(3, "\n");
    EXPECT_EQ(buffer.lineStart(1), 4u);
    EXPECT_EQ(buffer.text(), oracle);
}

}  // namespace
