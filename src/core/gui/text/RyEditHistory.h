// RyEditHistory: the undo and redo stacks of a plain-text edit.
//
// Every snapshot holds the whole text, so the stacks are bounded twice: the
// undo stack by a step limit (200 unless set; a push past it drops the
// oldest snapshot, one at a time) and each stack by the bytes of its
// snapshot texts (kByteCap, 64 MiB): the oldest snapshots go while the sum
// exceeds it. The newest snapshot of a stack is always kept, so the last
// edit of even a huge text stays undoable; the memory of one stack is at
// most max(kByteCap, one text) plus that text. Whether recording is on is
// the edit's business; the history records what it is given.
//
// Threads: the GUI thread only (a member of its edit).
#pragma once

#include "core/gui/text/RyEditSnapshot.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

class RyEditHistory {
public:
    static constexpr std::size_t kByteCap = std::size_t(64) << 20;
    static constexpr std::int64_t kDefaultLimit = 200;

    std::int64_t limit() const { return limit_; }
    // A limit of 0 (or below) keeps no undo step.
    void setLimit(std::int64_t limit);

    // Adds the newest undo step, then applies the step limit and the cap.
    void pushUndo(RyEditSnapshot snapshot);
    // Takes the newest undo step and files `current` as the newest redo
    // step; nothing (and `current` dropped) when there is no undo step.
    std::optional<RyEditSnapshot> takeUndo(RyEditSnapshot current);
    // Takes the newest redo step and pushes `current` as an undo step (the
    // limit applies); nothing when there is no redo step.
    std::optional<RyEditSnapshot> takeRedo(RyEditSnapshot current);

    void clearRedo();
    void clear();

    std::size_t undoCount() const { return undo_.size(); }
    std::size_t redoCount() const { return redo_.size(); }
    std::size_t undoBytes() const { return undoBytes_; }
    std::size_t redoBytes() const { return redoBytes_; }
    // The undo step `index` from the oldest (0), for inspection.
    const RyEditSnapshot& undoAt(std::size_t index) const { return undo_[index]; }

private:
    static void pushBounded_(std::deque<RyEditSnapshot>& stack, std::size_t& bytes, RyEditSnapshot snapshot,
                             std::size_t maxCount);

    std::deque<RyEditSnapshot> undo_;
    std::deque<RyEditSnapshot> redo_;
    std::size_t undoBytes_ = 0;
    std::size_t redoBytes_ = 0;
    std::int64_t limit_ = kDefaultLimit;
};
