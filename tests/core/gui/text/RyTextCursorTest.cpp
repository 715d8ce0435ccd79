/*
 * Checks where a RyTextCursor lands after moves, selections and removals on small RyTextDocument
 * texts. Each test builds its own document, except the last, whose cursor has none. Positions
 * count characters through the whole text, with one for the separator between two blocks. Position
 * and anchor are read separately, since a plain move must carry both while a selection pulls them
 * apart.
 */
#include "core/gui/text/RyTextCursor.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(RyTextCursorTest, Moves)
{
    RyTextDocument doc;
    // The blocks start at 0, 4 and 13 and end at 3, 12 and 15; the expected positions below are
    // worked out from these.
    doc.setPlainText("abc\nabc  def\nxy");
    using C = RyTextCursor;
    struct Case {
        const char* name;
        int from;
        C::MoveOperation op;
        int n;
        int expected;
    };
    // Position 11 is offset 7 of block 1. Up cuts it to block 0's length, 3; Down cuts it to 2,
    // giving 13 + 2 = 15.
    const Case cases[] = {
        {"no move", 5, C::NoMove, 1, 5},
        {"start", 5, C::Start, 1, 0},
        {"end", 5, C::End, 1, 15},
        {"left twice", 5, C::Left, 2, 3},
        {"left stops at 0", 1, C::Left, 9, 0},
        {"right stops at the end", 14, C::Right, INT_MAX, 15},
        {"word left from the block end", 12, C::WordLeft, 1, 9},
        {"word right from the block start", 4, C::WordRight, 1, 9},
        {"word left across the separator", 4, C::WordLeft, 1, 0},
        {"word right to the text end", 14, C::WordRight, 1, 15},
        {"up from offset 7 lands at the shorter block's end", 11, C::Up, 1, 3},
        {"up in block 0 stays", 2, C::Up, 1, 2},
        {"down keeps the offset, clamped", 11, C::Down, 1, 15},
        {"down in the last block stays", 14, C::Down, 1, 14},
        {"start of line once whatever n", 8, C::StartOfLine, 5, 4},
        {"end of block", 5, C::EndOfBlock, 1, 12},
        {"next block", 1, C::NextBlock, 1, 4},
        {"next block twice", 1, C::NextBlock, 2, 13},
        {"previous block", 14, C::PreviousBlock, 1, 4},
        {"n of 0 leaves the position", 5, C::Right, 0, 5},
        {"an unknown operation moves nothing", 5, static_cast<C::MoveOperation>(99), 1, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RyTextCursor cursor(&doc);
        cursor.setPosition(c.from);
        // True comes back even when the cursor stays put, as for NoMove, an n of 0 or the unknown
        // operation.
        EXPECT_TRUE(cursor.movePosition(c.op, C::MoveAnchor, c.n));
        EXPECT_EQ(cursor.position(), c.expected);
        EXPECT_EQ(cursor.anchor(), c.expected);
    }
}

TEST(RyTextCursorTest, WordMovesInOneBlock)
{
    RyTextDocument doc;
    doc.setPlainText("abc  def");
    RyTextCursor cursor(&doc);
    cursor.movePosition(RyTextCursor::End);
    cursor.movePosition(RyTextCursor::WordLeft);
    EXPECT_EQ(cursor.position(), 5);
    cursor.movePosition(RyTextCursor::Start);
    cursor.movePosition(RyTextCursor::WordRight);
    EXPECT_EQ(cursor.position(), 5);
}

TEST(RyTextCursorTest, SelectionAndRemoval)
{
    RyTextDocument doc;
    doc.setPlainText("ab\ncd\nef");
    RyTextCursor cursor(&doc);
    cursor.setPosition(1);
    cursor.movePosition(RyTextCursor::Down, RyTextCursor::KeepAnchor);
    EXPECT_EQ(cursor.anchor(), 1);
    EXPECT_EQ(cursor.position(), 4);
    EXPECT_TRUE(cursor.hasSelection());
    // The anchor may lie behind the position. Removing 2 to 7 takes out "\ncd\ne" and leaves "ab"
    // and "f" joined.
    cursor.setSelection(7, 2);
    EXPECT_EQ(cursor.selectionStart(), 2);
    EXPECT_EQ(cursor.selectionEnd(), 7);
    cursor.removeSelectedText();
    EXPECT_EQ(doc.toPlainText(), RyString("abf"));
    EXPECT_EQ(cursor.position(), 2);
    EXPECT_FALSE(cursor.hasSelection());

    // Both ends are clamped to the text, which is 3 characters long by now.
    cursor.setSelection(-4, 100);
    EXPECT_EQ(cursor.anchor(), 0);
    EXPECT_EQ(cursor.position(), 3);
}

TEST(RyTextCursorTest, WithoutADocument)
{
    RyTextCursor cursor;
    EXPECT_FALSE(cursor.movePosition(RyTextCursor::End));
    cursor.setSelection(3, 4);
    EXPECT_EQ(cursor.anchor(), 0);
    EXPECT_EQ(cursor.position(), 0);
    EXPECT_EQ(cursor.clampPosition(9), 0);
    cursor.removeSelectedText();
}

}  // namespace
