/*
 * Checks an undo history built from two stacks of whole-text snapshots. Taking an undo returns the
 * newest stored snapshot and puts the caller's current one on the redo stack; taking a redo goes
 * the other way. The undo stack is bounded by a step limit, 200 unless set otherwise, and both
 * stacks by a byte total, with the oldest snapshots giving way first.
 */
#include "core/gui/text/RyEditHistory.h"

#include <gtest/gtest.h>

#include <string>

namespace {

RyEditSnapshot snapshotOf(std::string text, std::size_t cursor = 0)
{
    RyEditSnapshot snapshot;
    snapshot.text = std::move(text);
    snapshot.cursorPosition = cursor;
    return snapshot;
}

TEST(RyEditHistoryTest, TheStepPastTheLimitDropsTheOldest)
{
    RyEditHistory history;
    for (int step = 0; step < 201; ++step)
        history.pushUndo(snapshotOf("step " + std::to_string(step)));
    // 201 pushes went in, "step 0" to "step 200", so "step 0" is the one dropped and index 0 is
    // now the oldest left.
    ASSERT_EQ(history.undoCount(), 200u);
    EXPECT_EQ(history.undoAt(0).text, "step 1");
    EXPECT_EQ(history.undoAt(199).text, "step 200");

    history.setLimit(0);
    history.clear();
    history.pushUndo(snapshotOf("kept nowhere"));
    EXPECT_EQ(history.undoCount(), 0u);
}

TEST(RyEditHistoryTest, UndoAndRedoMoveSnapshotsBetweenTheStacks)
{
    RyEditHistory history;
    // With nothing to undo, the snapshot passed in must not end up on the redo stack either.
    EXPECT_FALSE(history.takeUndo(snapshotOf("now")).has_value());
    EXPECT_EQ(history.redoCount(), 0u);

    history.pushUndo(snapshotOf("", 0));
    history.pushUndo(snapshotOf("ab", 2));
    const auto undone = history.takeUndo(snapshotOf("abc", 3));
    ASSERT_TRUE(undone.has_value());
    EXPECT_EQ(undone->text, "ab");
    EXPECT_EQ(undone->cursorPosition, 2u);
    EXPECT_EQ(history.undoCount(), 1u);
    ASSERT_EQ(history.redoCount(), 1u);

    const auto redone = history.takeRedo(snapshotOf("ab", 2));
    ASSERT_TRUE(redone.has_value());
    EXPECT_EQ(redone->text, "abc");
    EXPECT_EQ(history.undoCount(), 2u);
    EXPECT_EQ(history.redoCount(), 0u);
    EXPECT_FALSE(history.takeRedo(snapshotOf("abc")).has_value());
    // The stack holds "" and "ab" again, 0 + 2 bytes; the failed redo added nothing.
    EXPECT_EQ(history.undoBytes(), 2u);
}

TEST(RyEditHistoryTest, SnapshotBytesAreCapped)
{
    const std::size_t big = std::size_t(48) << 20;
    RyEditHistory history;
    history.pushUndo(snapshotOf(std::string(big, 'x')));
    history.pushUndo(snapshotOf(std::string(big + 1, 'y')));
    ASSERT_EQ(history.undoCount(), 1u);
    EXPECT_EQ(history.undoAt(0).text.size(), big + 1);
    EXPECT_EQ(history.undoBytes(), big + 1);

    // A text above the cap on its own is still the one undoable step.
    history.pushUndo(snapshotOf(std::string(RyEditHistory::kByteCap + 1, 'z')));
    ASSERT_EQ(history.undoCount(), 1u);
    EXPECT_EQ(history.undoAt(0).text.size(), RyEditHistory::kByteCap + 1);

    // Redo is bounded the same way.
    history.clear();
    for (int i = 0; i < 3; ++i)
        history.pushUndo(snapshotOf("small"));
    // Each call moves its 33 MiB argument to the redo stack. One fits under the cap, but two make
    // 66 MiB, so the older is dropped.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(history.takeUndo(snapshotOf(std::string(std::size_t(33) << 20, 'r'))).has_value());
    EXPECT_EQ(history.redoCount(), 1u);
    EXPECT_LE(history.redoBytes(), RyEditHistory::kByteCap);
}

TEST(RyEditHistoryTest, SmallTextsKeepTheFullStepLimit)
{
    RyEditHistory history;
    const std::string text(1000, 'q');
    for (int step = 0; step < 300; ++step)
        history.pushUndo(snapshotOf(text));
    EXPECT_EQ(history.undoCount(), 200u);
    // Dropped snapshots must leave the byte total as well: 300 pushes of 1000 bytes end at 200000,
    // not 300000.
    EXPECT_EQ(history.undoBytes(), 200u * 1000u);
}

}  // namespace
