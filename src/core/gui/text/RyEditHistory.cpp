#include "core/gui/text/RyEditHistory.h"

#include <limits>
#include <utility>

void RyEditHistory::setLimit(std::int64_t limit)
{
    limit_ = limit < 0 ? 0 : limit;
}

void RyEditHistory::pushBounded_(std::deque<RyEditSnapshot>& stack, std::size_t& bytes, RyEditSnapshot snapshot,
                                 std::size_t maxCount)
{
    bytes += snapshot.text.size();
    stack.push_back(std::move(snapshot));
    // The step limit drops one snapshot per push, as the stack never holds
    // more than one over it.
    if (stack.size() > maxCount) {
        bytes -= stack.front().text.size();
        stack.pop_front();
    }
    while (stack.size() > 1 && bytes > kByteCap) {
        bytes -= stack.front().text.size();
        stack.pop_front();
    }
}

void RyEditHistory::pushUndo(RyEditSnapshot snapshot)
{
    pushBounded_(undo_, undoBytes_, std::move(snapshot), static_cast<std::size_t>(limit_));
}

std::optional<RyEditSnapshot> RyEditHistory::takeUndo(RyEditSnapshot current)
{
    if (undo_.empty())
        return std::nullopt;
    RyEditSnapshot step = std::move(undo_.back());
    undo_.pop_back();
    undoBytes_ -= step.text.size();
    pushBounded_(redo_, redoBytes_, std::move(current), std::numeric_limits<std::size_t>::max());
    return step;
}

std::optional<RyEditSnapshot> RyEditHistory::takeRedo(RyEditSnapshot current)
{
    if (redo_.empty())
        return std::nullopt;
    RyEditSnapshot step = std::move(redo_.back());
    redo_.pop_back();
    redoBytes_ -= step.text.size();
    pushUndo(std::move(current));
    return step;
}

void RyEditHistory::clearRedo()
{
    redo_.clear();
    redoBytes_ = 0;
}

void RyEditHistory::clear()
{
    undo_.clear();
    undoBytes_ = 0;
    clearRedo();
}
