/*
 * Checks that edits of a RyTextDocument leave the right blocks, fragments and positions and report
 * the right signals. DocumentSignals is attached after a document's setup, so that only the edits
 * under test are recorded; the tests then compare the order of the signal names and the position,
 * removed and added counts of contentsChange. Two randomised tests hold the document against
 * slower reference code: walkRemove for removal across blocks, countedBlockStarts for block start
 * positions. Their seeds are fixed, so a failing round or step comes up again on the next run.
 */
#include "core/gui/text/RyTextDocument.h"

#include "../../../support/gui/SignalRecorder.h"

#include <gtest/gtest.h>

#include <any>
#include <climits>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

// Feeds three signals of the document into one recorder, so that names() also shows their order
// relative to each other.
struct DocumentSignals {
    SignalRecorder recorder;
    explicit DocumentSignals(RyTextDocument& doc)
    {
        recorder.record(&doc, "blockCountChanged", &RyTextDocument::blockCountChanged);
        recorder.record(&doc, "contentsChange", &RyTextDocument::contentsChange);
        recorder.record(&doc, "contentsChanged", &RyTextDocument::contentsChanged);
    }
    std::vector<RyString> names() const { return recorder.names(); }
    // The arguments of the n-th contentsChange, by name and by key alike.
    std::vector<int> change(int n = 0) const
    {
        // The arguments are read by both routes and a difference fails the test here, so whoever
        // checks a change also checks that the routes agree. An argument that is not an int makes
        // std::any_cast throw.
        std::vector<int> byName;
        for (const std::any& a : recorder.argsOf("contentsChange", n)) {
            byName.push_back(std::any_cast<int>(a));
        }
        std::vector<int> byKey;
        for (const std::any& a : recorder.argsOf("contentsChange", n, SignalRecorder::Path::ByKey)) {
            byKey.push_back(std::any_cast<int>(a));
        }
        EXPECT_EQ(byName, byKey);
        return byName;
    }
};

// The order is part of the check: a changed block count is reported before the contents. Despite
// its name kJoin also serves for splits and new text, wherever the count differs afterwards.
const std::vector<RyString> kJoin = {"blockCountChanged", "contentsChange", "contentsChanged"};
const std::vector<RyString> kChange = {"contentsChange", "contentsChanged"};

RyCharFormat coloured(int red)
{
    RyCharFormat format;
    format.setForeground(RyPaintColor(red, 0, 0));
    return format;
}

TEST(RyTextDocumentTest, NewDocumentAndPositions)
{
    RyTextDocument doc;
    EXPECT_EQ(doc.blockCount(), 1);
    EXPECT_EQ(doc.characterCount(), 0);
    EXPECT_TRUE(doc.toPlainText().isEmpty());
    EXPECT_EQ(doc.lastChangedBlock(), -1);
    EXPECT_EQ(doc.defaultFont(), RyFont(RyString("Segoe UI"), 9, 400));

    doc.setPlainText("ab\ncd");
    struct Case {
        int position;
        RyTextDocument::Location expected;
    };
    // Position 2, the separator, belongs to block 0 as its end offset; 3 is already the start of
    // block 1. 99 lies past the text and lands at the end of the last block.
    const Case cases[] = {{0, {0, 0}}, {2, {0, 2}}, {3, {1, 0}}, {5, {1, 2}}, {99, {1, 2}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        EXPECT_EQ(doc.findBlockByPosition(c.position), c.expected);
    }
    // The offset is added without regard to the block's length, so 7 in a block of two characters
    // stays 7. In block 1 the sum is 3 + 1 = 4.
    EXPECT_EQ(doc.blockStartPosition(0, 7), 7);
    EXPECT_EQ(doc.blockStartPosition(1, 1), 4);
    EXPECT_EQ(doc.blockStartPosition(9, 0), 6) << "past the last block: characterCount + 1";
    EXPECT_EQ(doc.blockStartPosition(1, INT_MAX), INT_MAX) << "saturates rather than wraps";
    EXPECT_EQ(doc.characterCount(), 5);
}

TEST(RyTextDocumentTest, SetPlainTextSignals)
{
    struct Case {
        const char* name;
        const char* before;  // null: a new document
        const char* text;
        int blocks;
        std::vector<RyString> signals;
        std::vector<int> change;
    };
    // The last column holds position, characters removed and characters added for the whole
    // replacement: "xy" replaced by "" gives {0, 2, 0}, and "a\r\nb" adds 4 because the carriage
    // return counts as a character.
    const Case cases[] = {
        {"two lines on a new document", nullptr, "a\nb", 2, kJoin, {0, 0, 3}},
        {"empty text on a one-block document", "xy", "", 1, kChange, {0, 2, 0}},
        {"a final line feed gives an empty last line", nullptr, "a\n", 2, kJoin, {0, 0, 2}},
        {"carriage returns stay in the line", nullptr, "a\r\nb", 2, kJoin, {0, 0, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RyTextDocument doc;
        if (c.before != nullptr) {
            doc.setPlainText(c.before);
        }
        // Attached after the first text is set, or that text's signals would mix with the ones
        // checked.
        DocumentSignals signals(doc);
        doc.setPlainText(c.text);
        EXPECT_EQ(doc.blockCount(), c.blocks);
        EXPECT_EQ(doc.toPlainText(), RyString(c.text));
        EXPECT_EQ(signals.names(), c.signals);
        EXPECT_EQ(signals.change(), c.change);
        EXPECT_FALSE(doc.isModified());
    }
}

TEST(RyTextDocumentTest, SetPlainTextReportsAtOnceInsideAnEditBlock)
{
    RyTextDocument doc;
    DocumentSignals signals(doc);
    doc.beginEditBlock();
    doc.setPlainText("a\nb");
    EXPECT_EQ(signals.names(), kJoin);
    EXPECT_EQ(doc.block(1).blockNumber(), 1);
    // Cleared so that the next check sees the end of the edit block alone. The count went from 1
    // to 2 inside it, but setPlainText has already reported its contents, so no second
    // contentsChange may follow.
    signals.recorder.clear();
    doc.endEditBlock();
    EXPECT_EQ(signals.names(), std::vector<RyString>{"blockCountChanged"})
        << "the count differs from the one at the edit block's start";
    EXPECT_EQ(doc.lastChangedBlock(), -1);
}

TEST(RyTextDocumentTest, FragmentsOnInsert)
{
    struct Case {
        const char* name;
        int offset;
        RyCharFormat format;
        std::vector<RyString> fragments;
    };
    // Text in another format at offset 2 cuts "abcd" into "ab" and "cd" around the new fragment.
    // At offsets 0 and 4 there is nothing to cut, and no empty fragment may be left over.
    const Case cases[] = {
        {"same format joins", 2, coloured(1), {"abXYcd"}},
        {"other format in the middle cuts", 2, coloured(2), {"ab", "XY", "cd"}},
        {"other format at the start", 0, coloured(2), {"XY", "abcd"}},
        {"other format at the end", 4, coloured(2), {"abcd", "XY"}},
        {"an offset past the end is clamped", 40, coloured(2), {"abcd", "XY"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RyTextDocument doc;
        doc.insertText(0, 0, "abcd", coloured(1));
        DocumentSignals signals(doc);
        doc.insertText(0, c.offset, "XY", c.format);
        const RyTextBlock& block = doc.block(0);
        std::vector<RyString> texts;
        for (int i = 0; i < block.fragmentCount(); ++i) {
            texts.push_back(block.fragment(i).text);
        }
        EXPECT_EQ(texts, c.fragments);
        EXPECT_EQ(signals.names(), kChange);
        // The reported position is the offset asked for, 40 in the last case, although the text
        // itself lands at the block's end, 4.
        EXPECT_EQ(signals.change(), (std::vector<int>{std::min(c.offset, 40), 0, 2}));
        EXPECT_EQ(doc.lastChangedBlock(), 0);
        EXPECT_TRUE(doc.isModified());
    }
}

TEST(RyTextDocumentTest, NormalizeDropsEmptiesAndKeepsTheFirstFormatOfARun)
{
    RyTextBlock block;
    // The two formats differ only in extraText2, which does not count when formats are compared,
    // so "a" and "b" still join.
    RyCharFormat first = coloured(1);
    first.extraText2 = "first";
    RyCharFormat second = coloured(1);
    second.extraText2 = "second";
    block.appendFragment({"a", first});
    // An empty fragment in another format between two equal ones: it has to go before neighbours
    // are compared, or it would keep "a" and "b" apart.
    block.appendFragment({"", coloured(2)});
    block.appendFragment({"b", second});
    block.appendFragment({"c", coloured(2)});
    block.appendFragment({"d", coloured(2)});
    block.normalizeFragments();
    ASSERT_EQ(block.fragmentCount(), 2);
    EXPECT_EQ(block.fragment(0).text, RyString("ab"));
    EXPECT_EQ(block.fragment(0).format.extraText2, RyString("first"));
    EXPECT_EQ(block.fragment(1).text, RyString("cd"));
    EXPECT_EQ(block.text(), RyString("abcd"));
}

TEST(RyTextDocumentTest, SplitRebuildsTheCachedText)
{
    RyTextDocument doc;
    doc.setPlainText("abcd");
    EXPECT_EQ(doc.block(0).text(), RyString("abcd"));  // cache filled
    RyTextBlockFormat format;
    format.values[0] = 5;
    DocumentSignals signals(doc);
    // Without a rebuild, block 0 would go on answering "abcd" from its cache. The split adds one
    // character, the separator, at position 2, hence the change {2, 0, 1}.
    doc.splitBlock(0, 2, format);
    EXPECT_EQ(doc.toPlainText(), RyString("ab\ncd"));
    EXPECT_EQ(doc.block(1).format(), format);
    EXPECT_EQ(doc.block(1).blockNumber(), 1);
    EXPECT_EQ(signals.names(), kJoin);
    EXPECT_EQ(signals.change(), (std::vector<int>{2, 0, 1}));
    EXPECT_EQ(doc.lastChangedBlock(), 0);
}

TEST(RyTextDocumentTest, CrossBlockRemovalJoinsTwoBlocks)
{
    struct Case {
        const char* name;
        int position;
        int count;
        const char* text;
        std::vector<RyString> signals;
        std::vector<int> change;
    };
    // The middle number of the change is what was really removed: from position 4 only "d" is
    // left, so a request for 10 reports 1. The position is reported as asked, even 50 in a text of
    // 5 characters.
    const Case cases[] = {
        {"the separator joins", 2, 1, "abcd", kJoin, {2, 1, 0}},
        {"across the separator", 1, 3, "ad", kJoin, {1, 3, 0}},
        {"inside one block", 0, 1, "b\ncd", kChange, {0, 1, 0}},
        {"past the end removes what there is", 4, 10, "ab\nc", kChange, {4, 1, 0}},
        {"at the end still reports", 5, 3, "ab\ncd", kChange, {5, 0, 0}},
        {"far past the end still reports", 50, 3, "ab\ncd", kChange, {50, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RyTextDocument doc;
        doc.setPlainText("ab\ncd");
        DocumentSignals signals(doc);
        doc.removeText(c.position, c.count);
        EXPECT_EQ(doc.toPlainText(), RyString(c.text));
        EXPECT_EQ(signals.names(), c.signals);
        EXPECT_EQ(signals.change(), c.change);
        EXPECT_EQ(doc.lastChangedBlock(), -1) << "not set outside an edit block";
    }
}

TEST(RyTextDocumentTest, RemovalInsideABlockReportsTheRequestedCount)
{
    RyTextDocument doc;
    doc.setPlainText("ab\ncd");
    DocumentSignals signals(doc);
    // Given as block and offset, the removal reports position 3 + 1 = 4 and the count as asked,
    // 10, though only "d" goes; the form that takes a position reports the real count. This form
    // also sets lastChangedBlock outside an edit block, which the other does not.
    doc.removeText(1, 1, 10);
    EXPECT_EQ(doc.toPlainText(), RyString("ab\nc"));
    EXPECT_EQ(signals.change(), (std::vector<int>{4, 10, 0}));
    EXPECT_EQ(doc.lastChangedBlock(), 1);

    // A missing block, a count of 0 and an empty text must each pass without a signal.
    signals.recorder.clear();
    doc.removeText(5, 0, 1);  // no such block
    doc.removeText(0, 0, 0);
    doc.insertText(0, 0, "", RyCharFormat());
    EXPECT_TRUE(signals.names().empty());
}

TEST(RyTextDocumentTest, EditBlockCollectsOneChange)
{
    RyTextDocument doc;
    doc.setPlainText("0123456789");
    DocumentSignals signals(doc);
    doc.beginEditBlock();
    // On its own the insertion would be {10, 0, 3} and the split {4, 0, 1}. Collected, they keep
    // the lower position and add up the counts, which gives {4, 0, 4}.
    doc.insertText(0, 10, "abc", RyCharFormat());
    doc.splitBlock(0, 4, RyTextBlockFormat());
    EXPECT_TRUE(signals.names().empty());
    EXPECT_EQ(doc.lastChangedBlock(), 0);
    doc.endEditBlock();
    EXPECT_EQ(signals.names(), kJoin);
    EXPECT_EQ(signals.change(), (std::vector<int>{4, 0, 4}));
    EXPECT_EQ(doc.toPlainText(), RyString("0123\n456789abc"));

    signals.recorder.clear();
    doc.endEditBlock();  // outside an edit block: nothing
    doc.beginEditBlock();
    doc.beginEditBlock();  // does not nest: starts afresh
    doc.endEditBlock();
    EXPECT_TRUE(signals.names().empty());
}

TEST(RyTextDocumentTest, EditBlockKeepsTheLowestChangedBlock)
{
    RyTextDocument doc;
    doc.setPlainText("a\nb\nc");
    doc.beginEditBlock();
    // The edits touch blocks 1, 2, 0 and 2 in turn, so the last one must not raise the value again
    // once block 0 has been changed.
    doc.insertText(1, 0, "x", RyCharFormat());
    doc.insertText(2, 0, "y", RyCharFormat());
    doc.removeText(0, 0, 1);
    doc.insertText(2, 0, "z", RyCharFormat());
    EXPECT_EQ(doc.lastChangedBlock(), 0);
    doc.endEditBlock();
}

TEST(RyTextDocumentTest, IndexErrors)
{
    RyTextDocument doc;
    doc.setPlainText("a\nb");
    // EXPECT_THROW looks only at the exception's type, so the message is compared in an inner
    // catch, which then throws the exception on for the macro to see.
    EXPECT_THROW(
        {
            try {
                doc.removeBlock(2);
            } catch (const std::out_of_range& e) {
                EXPECT_STREQ(e.what(), "Index out of range");
                throw;
            }
        },
        std::out_of_range);
    EXPECT_THROW(doc.removeBlock(-1), std::out_of_range);
    EXPECT_THROW(doc.block(0).removeFragment(1), std::out_of_range);
    // Taking out the only fragment empties the block but keeps the block and its separator.
    doc.block(0).removeFragment(0);
    EXPECT_EQ(doc.toPlainText(), RyString("\nb"));
    doc.removeBlock(0);
    doc.removeBlock(0);
    EXPECT_EQ(doc.blockCount(), 1) << "removing the last block leaves an empty one";
    EXPECT_EQ(doc.characterCount(), 0);
}

// ---- the one-pass cross-block removal against the block-by-block walk -------

class CountedData : public RyTextBlockUserData {
public:
    explicit CountedData(int id) : id_(id) {}
    int id() const { return id_; }

private:
    int id_;
};

// Finds the first block whose end is at or after the position, so a separator counts as the end of
// the block before it: in "ab\ncd", 2 gives {0, 2} and 3 gives {1, 0}. A position past the text
// gives the end of the last block. The list must not be empty, since back() is read for that case.
RyTextDocument::Location locate(const std::vector<RyTextBlock>& blocks, std::int64_t position)
{
    std::int64_t start = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (start + blocks[i].length() >= position) {
            return {static_cast<int>(i), static_cast<int>(position - start)};
        }
        start += blocks[i].length() + 1;
    }
    return {static_cast<int>(blocks.size()) - 1, blocks.back().length()};
}

// Removes one block part or one separator per step: the reference the
// document's one-pass removal must match. Answers the count removed.
int walkRemove(std::vector<RyTextBlock>& blocks, int position, int count)
{
    int remaining = count;
    while (remaining > 0) {
        // The position stays the same throughout, because the text after a removed part moves up
        // to it; it is looked up afresh on each step. For "ab\ncd" with position 1 and count 3 the
        // steps take "b", the separator and "c", leaving "ad".
        const RyTextDocument::Location at = locate(blocks, position);
        RyTextBlock& block = blocks[static_cast<std::size_t>(at.block)];
        const int rest = block.length() - at.offset;
        // At a block's end the separator is next, and it uses up one of the count. After the last
        // block there is none, so the walk stops with part of the count unused.
        if (rest <= 0) {
            if (static_cast<std::size_t>(at.block) + 1 == blocks.size()) {
                break;
            }
            const RyTextBlock& next = blocks[static_cast<std::size_t>(at.block) + 1];
            // The fragments are added as they are, without normalising. The next block's state,
            // user data and format are dropped with it, while the surviving block keeps its own.
            // The loop must run before the erase, which invalidates the reference.
            for (int i = 0; i < next.fragmentCount(); ++i) {
                block.appendFragment(next.fragment(i));
            }
            blocks.erase(blocks.begin() + at.block + 1);
            --remaining;
        } else {
            const int n = std::min(rest, remaining);
            block.removeText(at.offset, n);
            remaining -= n;
        }
    }
    return count - remaining;
}

// An ASSERT here leaves only this helper, so the caller has to ask HasFailure() before going on.
// extraText2 is compared by itself because format equality passes over it. Of the format ranges
// only the number is compared.
void expectSameBlocks(const RyTextDocument& doc, const std::vector<RyTextBlock>& expected)
{
    ASSERT_EQ(static_cast<std::size_t>(doc.blockCount()), expected.size());
    for (std::size_t b = 0; b < expected.size(); ++b) {
        SCOPED_TRACE(b);
        const RyTextBlock& got = doc.block(static_cast<int>(b));
        const RyTextBlock& want = expected[b];
        ASSERT_EQ(got.fragmentCount(), want.fragmentCount());
        for (int i = 0; i < got.fragmentCount(); ++i) {
            EXPECT_EQ(got.fragment(i).text, want.fragment(i).text);
            EXPECT_TRUE(got.fragment(i).format == want.fragment(i).format);
            EXPECT_EQ(got.fragment(i).format.extraText2, want.fragment(i).format.extraText2);
        }
        EXPECT_EQ(got.text(), want.text());
        EXPECT_EQ(got.userState(), want.userState());
        EXPECT_EQ(got.userData(), want.userData());
        EXPECT_EQ(got.formats().size(), want.formats().size());
        EXPECT_EQ(got.format(), want.format());
    }
}

// A document with cut fragments, equal formats that differ in a carried
// field, empty fragments and unnormalised joins, and per-block state.
void buildRandomDocument(RyTextDocument& doc, std::mt19937& rng)
{
    RyCharFormat formats[4] = {RyCharFormat(), coloured(1), coloured(1), coloured(2)};
    formats[2].extraText2 = "twin";
    // Needs an n above 0, since it is used as a divisor; the block count test before the merge
    // below sees to that for blockCount() - 1.
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    RyString text;
    const int lines = 1 + pick(8);
    for (int l = 0; l < lines; ++l) {
        if (l > 0) {
            text.append('\n');
        }
        // Each line has its own letter and 0 to 4 characters, so empty blocks occur and text that
        // ends up in the wrong place shows.
        text.append(RyString(static_cast<std::size_t>(pick(5)), static_cast<char>('a' + l)));
    }
    doc.setPlainText(text);
    for (int k = pick(12); k > 0; --k) {
        const int b = pick(doc.blockCount());
        doc.insertText(b, pick(doc.block(b).length() + 1), RyString(static_cast<std::size_t>(1 + pick(3)), 'x'),
                       formats[pick(4)]);
    }
    for (int k = pick(3); k > 0; --k) {
        doc.block(pick(doc.blockCount())).appendFragment({"", formats[pick(4)]});
    }
    if (doc.blockCount() > 2 && pick(2) == 0) {
        const int b = pick(doc.blockCount() - 1);
        doc.block(b).appendFragment({"m", formats[pick(4)]});
        doc.mergeBlockWithNext(b);
    }
    // Done last, when the blocks are final, and with values taken from the block number, so that a
    // removal which keeps the wrong block's state or format is noticed.
    for (int b = 0; b < doc.blockCount(); ++b) {
        RyTextBlock& block = doc.block(b);
        block.setUserState(b * 10);
        if (pick(2) == 0) {
            block.setUserData(std::make_unique<CountedData>(b));
        }
        block.setFormats(std::vector<RyTextFormatRange>(static_cast<std::size_t>(pick(3))));
        RyTextBlockFormat format;
        format.values[1] = b;
        block.setFormat(format);
    }
}

TEST(RyTextDocumentTest, OnePassRemovalMatchesTheWalk)
{
    std::mt19937 rng(80112);
    for (int round = 0; round < 3000; ++round) {
        SCOPED_TRACE(round);
        RyTextDocument doc;
        buildRandomDocument(doc, rng);
        // The blocks are copied before the document changes; the walk then works on the copies
        // alone.
        std::vector<RyTextBlock> expected;
        for (int b = 0; b < doc.blockCount(); ++b) {
            expected.push_back(doc.block(b));
        }
        const int characters = doc.characterCount();
        // The position reaches up to 2 past the end of the text, and the count runs from 1 to 3
        // more than its length, so removals that run out of text are covered too.
        const int position = static_cast<int>(rng() % static_cast<unsigned>(characters + 3));
        const int count = 1 + static_cast<int>(rng() % static_cast<unsigned>(characters + 3));
        const bool inEditBlock = round % 4 == 0;
        const int removed = walkRemove(expected, position, count);

        DocumentSignals signals(doc);
        if (inEditBlock) {
            doc.beginEditBlock();
        }
        const int blocksBefore = doc.blockCount();
        doc.removeText(position, count);
        if (inEditBlock) {
            // The blocks up to the one holding the position survive the removal, so looking the
            // position up in the result still finds the first changed block. It is read before
            // endEditBlock().
            EXPECT_EQ(doc.lastChangedBlock(), locate(expected, position).block);
            doc.endEditBlock();
        }
        expectSameBlocks(doc, expected);
        std::vector<RyString> names = kChange;
        // The same signals are expected with and without an edit block, as a single removal
        // collects into itself.
        if (static_cast<std::size_t>(blocksBefore) != expected.size()) {
            names.insert(names.begin(), "blockCountChanged");
        }
        EXPECT_EQ(signals.names(), names);
        EXPECT_EQ(signals.change(), (std::vector<int>{position, removed, 0}));
        // Stops at the first bad round, which also catches an ASSERT that only left
        // expectSameBlocks.
        if (HasFailure()) {
            break;
        }
    }
}

TEST(RyTextDocumentTest, TrimmingLeadingBlocksIsOneRangeErase)
{
    // The console's trim: many leading lines off a long log in one call.
    RyString text;
    for (int i = 0; i < 5100; ++i) {
        text.append("line ").append(RyString::number(i)).append('\n');
    }
    RyTextDocument doc;
    doc.setPlainText(text);
    // With their separators the first 10 lines take 7 characters each and the next 90 take 8, so
    // the cut is at 70 + 720 = 790. The final line feed makes 5101 blocks, of which 100 go.
    const int cut = doc.blockStartPosition(100, 0);
    doc.removeText(0, cut);
    EXPECT_EQ(doc.blockCount(), 5001);
    EXPECT_EQ(doc.block(0).text(), RyString("line 100"));
    EXPECT_EQ(doc.block(0).blockNumber(), 0) << "the first block stays itself";
}

// Positions counted from the blocks themselves, for comparison with the
// document's kept block starts.
std::vector<std::int64_t> countedBlockStarts(const RyTextDocument& doc)
{
    // Entry b is the start of block b, and one more entry follows the last block: "ab\ncd" gives
    // 0, 3 and 6. That extra entry is characterCount() + 1, the same answer blockStartPosition
    // gives past the last block.
    std::vector<std::int64_t> starts{0};
    for (int b = 0; b < doc.blockCount(); ++b) {
        starts.push_back(starts.back() + doc.block(b).length64() + 1);
    }
    return starts;
}

TEST(RyTextDocumentTest, KeptBlockStartsFollowEveryChange)
{
    std::mt19937 rng(4242);
    const auto pick = [&rng](int n) { return n <= 0 ? 0 : static_cast<int>(rng() % static_cast<unsigned>(n)); };
    RyTextDocument doc;
    doc.setPlainText(RyString("alpha\nbeta\n\ngamma"));
    for (int step = 0; step < 4000; ++step) {
        SCOPED_TRACE(step);
        // This can be the last block, so the merge is also tried where no next block exists.
        const int b = pick(doc.blockCount());
        switch (pick(8)) {
        case 0:
            doc.insertText(b, pick(doc.block(b).length() + 1), RyString(std::size_t(1 + pick(4)), 'x'), RyCharFormat());
            break;
        case 1:
            doc.removeText(b, pick(doc.block(b).length() + 1), 1 + pick(3));
            break;
        case 2:
            doc.removeText(pick(doc.characterCount() + 2), 1 + pick(12));
            break;
        case 3:
            doc.splitBlock(b, pick(doc.block(b).length() + 1), RyTextBlockFormat());
            break;
        case 4:
            doc.mergeBlockWithNext(b);
            break;
        case 5:
            if (doc.blockCount() > 1) {
                doc.removeBlock(b);
            }
            break;
        case 6:
            // A change made through the block itself.
            doc.block(b).appendFragment({RyString("yy"), RyCharFormat()});
            break;
        default:
            // Grows the text at its end, inside an edit block: an empty block is split off the
            // last one and then filled.
            doc.beginEditBlock();
            doc.splitBlock(doc.blockCount() - 1, doc.block(doc.blockCount() - 1).length(), RyTextBlockFormat());
            doc.insertText(doc.blockCount() - 1, 0, RyString("tail"), RyCharFormat());
            doc.endEditBlock();
            break;
        }
        const std::vector<std::int64_t> starts = countedBlockStarts(doc);
        const int probe = pick(doc.blockCount() + 1);
        ASSERT_EQ(doc.blockStartPosition(probe, 0), probe == 0 ? 0 : starts[static_cast<std::size_t>(probe)]);
        ASSERT_EQ(doc.characterCount(), starts.back() - 1);
        // Runs from -1 to characterCount() + 1, so both sides of the text are probed.
        const int position = pick(doc.characterCount() + 3) - 1;
        const RyTextDocument::Location at = doc.findBlockByPosition(position);
        std::size_t expected = 0;
        // The bound leaves out the extra last entry, which is no block. For position -1 the loop
        // stays at block 0 and the expected offset is -1: there is no clamping below the text.
        while (expected + 1 < starts.size() - 1 && starts[expected + 1] <= position) {
            ++expected;
        }
        const bool past = position > starts.back() - 2;
        ASSERT_EQ(at.block, past ? doc.blockCount() - 1 : static_cast<int>(expected));
        ASSERT_EQ(at.offset, past ? doc.block(doc.blockCount() - 1).length()
                                  : position - starts[static_cast<std::size_t>(expected)]);
    }
}

}  // namespace
