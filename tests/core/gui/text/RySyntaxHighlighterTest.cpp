// The highlighter base over a real document: the early stop, comment states
// carried to the end, stateless subclasses, setFormat's rules, document
// replacement, deferred work, a throwing subclass and user data.
#include "core/gui/text/RySyntaxHighlighter.h"

#include "core/gui/text/RyTextCursor.h"

#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Colours digits; "/*" opens a comment that runs to "*/", across lines
// (state 1 inside, 0 outside). Records every block it is given.
class DigitCommentHighlighter : public RySyntaxHighlighter {
public:
    using RySyntaxHighlighter::RySyntaxHighlighter;

    // Block numbers in call order, noted before the throw, so a test can tell exactly which blocks
    // a change reached.
    std::vector<int> visited;
    // When set, no block state is stored and the blocks stay at -1.
    bool stateless = false;
    // -1 matches no block, so nothing throws by default.
    int throwAtBlock = -1;
    std::vector<std::pair<int, int>> extraFormats;  // (start, count) added to every block

    static RyCharFormat digitFormat()
    {
        RyCharFormat f;
        f.setForeground(RyPaintColor(200, 0, 0));
        return f;
    }

protected:
    // Takes its starting state from the previous block and stores its own for the next one, so
    // blocks have to be highlighted in ascending order. If block 0 opens a comment and does not
    // close it, it leaves state 1, and digits in block 1 stay uncoloured until the comment is
    // closed.
    void highlightBlock(const RyString& text) override
    {
        visited.push_back(currentBlock());
        if (currentBlock() == throwAtBlock)
            throw std::runtime_error("highlighter failure");
        const std::string& s = text.toStdString();
        bool inComment = currentBlock() > 0 && document()->block(currentBlock() - 1).userState() == 1;
        for (std::size_t i = 0; i < s.size(); ++i) {
            // compare shortens its range at the end of the string, so a final lone slash does not
            // match and nothing is read past the end. The extra step skips the marker's second
            // character: in slash, star, slash the star must not also begin the closing marker.
            if (!inComment && s.compare(i, 2, "/*") == 0) {
                inComment = true;
                ++i;
            } else if (inComment && s.compare(i, 2, "*/") == 0) {
                inComment = false;
                ++i;
            } else if (!inComment && std::isdigit(static_cast<unsigned char>(s[i]))) {
                setFormat(static_cast<int>(i), 1, digitFormat());
            }
        }
        // Passes the pairs on as they are, negative starts and zero counts included, because the
        // tests look at how setFormat treats them.
        for (const auto& [start, count] : extraFormats)
            setFormat(start, count, digitFormat());
        if (!stateless)
            setCurrentBlockState(inComment ? 1 : 0);
    }
};

// Counts its living instances in an integer owned by the test, which has to outlive each object. A
// count that stays too high reveals a leak.
class CountedData : public RyTextBlockUserData {
public:
    explicit CountedData(int& live) : live_(live) { ++live_; }
    ~CountedData() override { --live_; }

private:
    int& live_;
};

// Offers user data twice for each block. Normally the second object is a new one and the base has
// to delete the first; with sameTwice the same pointer comes again and must not be deleted while
// it is kept.
class UserDataHighlighter : public RySyntaxHighlighter {
public:
    explicit UserDataHighlighter(int& live) : live_(live) {}
    bool sameTwice = false;

protected:
    void highlightBlock(const RyString&) override
    {
        auto* first = new CountedData(live_);
        setCurrentBlockUserData(first);
        setCurrentBlockUserData(sameTwice ? first : new CountedData(live_));
    }

private:
    int& live_;
};

// Puts line feeds between the copies and none at the end, so lines(10) makes ten blocks and not
// eleven.
std::string lines(int count, const std::string& line = "x1")
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += (i ? "\n" : "") + line;
    return out;
}

// The edit block joins removal and insertion into one change. The tests compare exact lists of
// visited blocks, which a separate pass for each step would upset.
void replaceBlockText(RyTextDocument& doc, int block, const std::string& text)
{
    doc.beginEditBlock();
    doc.removeText(block, 0, doc.block(block).length());
    doc.insertText(block, 0, RyString(text), RyCharFormat());
    doc.endEditBlock();
}

}  // namespace

// Follows one highlighter through edits of different reach. The opened comment turns blocks 4 to 9
// from state 0 to 1, so no early stop is possible; closing it in block 6 turns 6 to 9 back. An
// edit that changes no state still visits the block after it, as 8 and 9 show at the end.
TEST(RySyntaxHighlighterTest, EditStopsAtTheFirstUnchangedState)
{
    RyTextDocument doc;
    doc.setPlainText(RyString(lines(10)));
    // Becomes a child of the document and is therefore declared after it: locals are destroyed in
    // reverse order, so the child goes first.
    DigitCommentHighlighter h;
    h.setDocument(&doc);
    EXPECT_EQ(h.visited.size(), 10u) << "attaching highlights every block";
    EXPECT_EQ(h.parent(), &doc) << "a highlighter without a parent adopts the document";
    ASSERT_EQ(doc.block(4).formats().size(), 1u);

    h.visited.clear();
    replaceBlockText(doc, 4, "y22");
    EXPECT_EQ(h.visited, (std::vector<int>{4, 5})) << "block 5 comes out in its old state";
    EXPECT_EQ(doc.block(4).formats().size(), 2u);

    h.visited.clear();
    replaceBlockText(doc, 4, "/* open");
    EXPECT_EQ(h.visited, (std::vector<int>{4, 5, 6, 7, 8, 9})) << "an opened comment carries on to the end";
    EXPECT_TRUE(doc.block(7).formats().empty()) << "digits inside the comment are not coloured";

    h.visited.clear();
    replaceBlockText(doc, 6, "*/ 1");
    EXPECT_EQ(h.visited, (std::vector<int>{6, 7, 8, 9})) << "closed again: every later state changes back";
    h.visited.clear();
    replaceBlockText(doc, 8, "3");
    EXPECT_EQ(h.visited, (std::vector<int>{8, 9}));
}

// Without a stored state there is no sign that the rest is unaffected, so the walk is expected to
// go on to the last block.
TEST(RySyntaxHighlighterTest, StatelessSubclassRunsToTheEnd)
{
    RyTextDocument doc;
    doc.setPlainText(RyString(lines(6)));
    DigitCommentHighlighter h;
    // Set before attaching, because attaching highlights at once and would already store state 0
    // in the blocks.
    h.stateless = true;
    h.setDocument(&doc);
    h.visited.clear();
    replaceBlockText(doc, 2, "z");
    EXPECT_EQ(h.visited, (std::vector<int>{2, 3, 4, 5}));
    EXPECT_EQ(doc.block(5).userState(), -1);
}

TEST(RySyntaxHighlighterTest, SetFormatRulesAndFormattingChanged)
{
    RyTextDocument doc;
    doc.setPlainText("ab");
    DigitCommentHighlighter h;
    // The text "ab" has no digit, so the formats found below come from these pairs alone.
    h.extraFormats = {{-1, 3}, {0, 0}, {0, 5}, {1, 1}};
    int changed = 0;
    // Connected before setDocument so that the signal from the first highlighting is counted too.
    RyObject::connectLambda(&h, &RySyntaxHighlighter::formattingChanged, [&changed] { ++changed; });
    h.setDocument(&doc);
    const std::vector<RyTextFormatRange>& formats = doc.block(0).formats();
    ASSERT_EQ(formats.size(), 2u) << "a negative start and a zero count add nothing";
    EXPECT_EQ(formats[0].start, 0);
    EXPECT_EQ(formats[0].length, 5) << "not clipped to the text";
    EXPECT_EQ(formats[1].start, 1) << "overlaps kept in call order";
    EXPECT_EQ(changed, 1);

    RyTextDocument empty;
    empty.setPlainText("");
    h.setDocument(&empty);
    changed = 0;
    h.rehighlight();
    EXPECT_EQ(changed, 1) << "one empty block still reports";
    h.rehighlightRange(5, 9, false);
    EXPECT_EQ(changed, 1) << "an empty clamped range reports nothing";
}

TEST(RySyntaxHighlighterTest, ReplacedDocumentIsDisconnected)
{
    RyTextDocument first;
    first.setPlainText(RyString(lines(3)));
    RyTextDocument second;
    second.setPlainText(RyString(lines(2)));
    RyObject owner;
    // Has a parent from the start, so the check after two setDocument calls can tell whether a
    // document took its place.
    DigitCommentHighlighter h(&owner);
    h.setDocument(&first);
    h.setDocument(&second);
    EXPECT_EQ(h.parent(), &owner) << "a parent is kept";
    h.visited.clear();
    // The edit in the first document must reach nothing; the same edit in the second shows that
    // the highlighter still listens there.
    replaceBlockText(first, 1, "5");
    EXPECT_TRUE(h.visited.empty());
    replaceBlockText(second, 1, "5");
    EXPECT_EQ(h.visited, (std::vector<int>{1}));
}

TEST(RySyntaxHighlighterTest, DeferredModeRecordsAndDrains)
{
    RyTextDocument doc;
    doc.setPlainText(RyString(lines(1000)));
    DigitCommentHighlighter h;
    h.setDocument(&doc);
    h.setDeferredMode(true);
    h.visited.clear();
    // The edits come out of order, and the pending work must start at the lowest block, 40.
    for (int block : {900, 40, 500})
        replaceBlockText(doc, block, "7");
    EXPECT_TRUE(h.visited.empty()) << "nothing highlighted in deferred mode";
    EXPECT_TRUE(h.hasDeferredWork());
    EXPECT_EQ(h.deferredNextBlock(), 40);

    // Each call takes up to 256 blocks: 40 to 295, 296 to 551, 552 to 807, and then the remaining
    // 192 from 808 to 999. The result tells whether work is left, so the fourth call returns
    // false.
    EXPECT_TRUE(h.processDeferred(256));
    EXPECT_EQ(h.visited.size(), 256u);
    EXPECT_EQ(h.visited.front(), 40);
    EXPECT_EQ(h.deferredNextBlock(), 296);
    EXPECT_TRUE(h.processDeferred(256));
    EXPECT_TRUE(h.processDeferred(256));
    EXPECT_FALSE(h.processDeferred(256)) << "the last step reaches the end";
    EXPECT_FALSE(h.hasDeferredWork());
    EXPECT_EQ(h.visited.back(), 999);
    EXPECT_FALSE(h.processDeferred(256));
    EXPECT_FALSE(h.processDeferred(0));
}

TEST(RySyntaxHighlighterTest, EnsureHighlightedWalksBackOverUnhighlightedBlocks)
{
    RyTextDocument doc;
    doc.setPlainText(RyString(lines(20)));
    DigitCommentHighlighter h;
    h.setDeferredMode(true);
    h.setDocument(&doc);  // highlights all: states 0
    // Sets blocks 5 to 19 back to -1, the state of a block that has not been highlighted.
    for (int i = 5; i < 20; ++i)
        doc.block(i).setUserState(-1);
    h.visited.clear();
    // Asks for first 12, last 10 and at most 4 steps back. Blocks 11 down to 8 are all at -1, so
    // the limit ends the walk at 8 before it reaches 5, the first unhighlighted block.
    h.ensureHighlighted(12, 10, 4);
    EXPECT_EQ(h.visited, (std::vector<int>{8, 9, 10, 11, 12})) << "last raised to first, then four steps back";
    EXPECT_EQ(h.blockIndexAtPosition(0), 0);
    // Each block is "x1" plus a separator, so block 0 covers positions 0 to 2 and block 1 starts
    // at 3. A position past the end gives the last block.
    EXPECT_EQ(h.blockIndexAtPosition(2), 0) << "a block's end belongs to it";
    EXPECT_EQ(h.blockIndexAtPosition(3), 1);
    EXPECT_EQ(h.blockIndexAtPosition(100000), 19);
}

TEST(RySyntaxHighlighterTest, ThrowingSubclassLeavesItWorking)
{
    RyTextDocument doc;
    doc.setPlainText(RyString(lines(4)));
    DigitCommentHighlighter h;
    h.setDocument(&doc);
    h.throwAtBlock = 2;
    // The exception has to reach the caller and still leave isBusy false. A plain reset after the
    // loop would not do, because a throw skips it.
    EXPECT_THROW(h.rehighlight(), std::runtime_error);
    EXPECT_FALSE(h.isBusy());
    h.throwAtBlock = -1;
    h.visited.clear();
    replaceBlockText(doc, 3, "9");
    EXPECT_EQ(h.visited, (std::vector<int>{3})) << "the next change is highlighted";
    EXPECT_EQ(doc.block(3).formats().size(), 1u);
}

TEST(RySyntaxHighlighterTest, UserDataOfferedTwiceLeaksNothing)
{
    // Declared first, because user data destroyed along with the document still counts down
    // through a reference to it.
    int live = 0;
    RyTextDocument doc;
    doc.setPlainText("a\nb");
    UserDataHighlighter h(live);
    h.setDocument(&doc);
    EXPECT_EQ(live, 2) << "one object per block, the first offer deleted";
    ASSERT_NE(doc.block(0).userData(), nullptr);
    h.sameTwice = true;
    h.rehighlight();
    EXPECT_EQ(live, 2) << "offering the same object twice keeps it";
    // An empty text still has one block, which is highlighted and gets data of its own: two old
    // objects go and one new one comes.
    doc.setPlainText("");
    EXPECT_EQ(live, 1) << "the old blocks' data went with them";
}
