/*
 * Re-runs a subclass's highlightBlock over a range of blocks and stores what it collects in each
 * block. A document edit arrives as contentsChange, which records the earliest touched block, then
 * contentsChanged, which starts a pass there or, in deferred mode, leaves it for processDeferred.
 * Every pass goes through rehighlightRange and highlightBlockAt_, with busy_ set meanwhile so that
 * edits made by the subclass start no nested pass. Since the subclass may delete the document,
 * document_ is read again after each call into it.
 */
#include "core/gui/text/RySyntaxHighlighter.h"

#include <algorithm>
#include <climits>
#include <memory>

namespace {

// Resets the highlighter's busy flag when a pass ends, also by an exception
// out of a subclass's highlightBlock.
class HighlighterPassGuard {
public:
    explicit HighlighterPassGuard(bool& busy) noexcept : busy_(busy) { busy_ = true; }
    ~HighlighterPassGuard() { busy_ = false; }
    HighlighterPassGuard(const HighlighterPassGuard&) = delete;
    HighlighterPassGuard& operator=(const HighlighterPassGuard&) = delete;

private:
    bool& busy_;
};

}  // namespace

RySyntaxHighlighter::RySyntaxHighlighter(RyObject* parent) : RyObject(parent) {}

RySyntaxHighlighter::~RySyntaxHighlighter()
{
    delete currentUserData_;
}

void RySyntaxHighlighter::formattingChanged()
{
    emitSignalByNameAndKey("formattingChanged", RySignalKey::of(&RySyntaxHighlighter::formattingChanged));
}

void RySyntaxHighlighter::setDocument(RyTextDocument* document)
{
    if (document == document_.data())
        return;
    if (RyTextDocument* old = document_.data())
        RyObject::disconnect(old, this);
    document_ = document;
    hasPending_ = false;
    pendingFirstBlock_ = 0;
    deferredPending_ = false;
    deferredNextBlock_ = 0;
    if (document == nullptr)
        return;
    if (parent() == nullptr)
        setParent(document);
    RyObject::connectReceiver(document, &RyTextDocument::contentsChange, this,
                              &RySyntaxHighlighter::onContentsChange_);
    RyObject::connectReceiver(document, &RyTextDocument::contentsChanged, this,
                              &RySyntaxHighlighter::onContentsChanged_);
    if (!busy_) {
        clearPendingRehighlight();
        rehighlightRange(0, document->blockCount() - 1, false);
    }
}

void RySyntaxHighlighter::resetBlockCollection_() noexcept
{
    currentBlock_ = -1;
    formatRanges_.clear();
    delete currentUserData_;
    currentUserData_ = nullptr;
    stateSet_ = false;
    userDataSet_ = false;
}

void RySyntaxHighlighter::highlightBlockAt_(int index)
{
    RyTextDocument* doc = document_.data();
    if (doc == nullptr || index < 0 || index >= doc->blockCount())
        return;
    resetBlockCollection_();
    currentBlock_ = index;
    // Loaded before the call so highlightBlock sees the state left by the previous run;
    // resetBlockCollection_ does not touch this field. It is written back only when stateSet_ says
    // the subclass chose one.
    currentBlockState_ = doc->block(index).userState();
    try {
        highlightBlock(doc->block(index).text());
    } catch (...) {
        resetBlockCollection_();
        throw;
    }
    // highlightBlock may have deleted the document or cut its block list.
    doc = document_.data();
    if (doc == nullptr || index >= doc->blockCount()) {
        resetBlockCollection_();
        return;
    }
    // Taken only now, because highlightBlock may have changed the block list and left an earlier
    // reference dangling.
    RyTextBlock& block = doc->block(index);
    block.setFormats(formatRanges_);
    if (stateSet_)
        block.setUserState(currentBlockState_);
    if (userDataSet_) {
        block.setUserData(std::unique_ptr<RyTextBlockUserData>(currentUserData_));
        // The block owns the object from here; left set, the pointer would be deleted again by the
        // next resetBlockCollection_.
        currentUserData_ = nullptr;
    }
    currentBlock_ = -1;
    formatRanges_.clear();
}

void RySyntaxHighlighter::rehighlightRange(int first, int last, bool stopWhenStateUnchanged)
{
    RyTextDocument* doc = document_.data();
    if (doc == nullptr || busy_)
        return;
    const int count = doc->blockCount();
    if (count <= 0) {
        hasPending_ = false;
        pendingFirstBlock_ = 0;
        formattingChanged();
        return;
    }
    first = std::max(first, 0);
    last = std::min(last, count - 1);
    if (first > last) {
        hasPending_ = false;
        pendingFirstBlock_ = 0;
        return;
    }
    {
        // The guard's scope closes before formattingChanged is emitted below, so a receiver finds
        // busy_ false and may start another pass.
        HighlighterPassGuard pass(busy_);
        for (int i = first; i <= last; ++i) {
            doc = document_.data();
            if (doc == nullptr || i >= doc->blockCount())
                break;
            const int before = doc->block(i).userState();
            highlightBlockAt_(i);
            doc = document_.data();
            if (doc == nullptr)
                break;
            // The first block never ends the pass, and neither does one that had no state before.
            // If blocks 3, 4 and 5 held 0, 0 and 1 and now all come out as 1, a pass from 3 stops
            // after 5.
            if (stopWhenStateUnchanged && i > first && before >= 0 && doc->block(i).userState() == before)
                break;
        }
    }
    // Only the pending record ends here. The deferred one stays, so a call to ensureHighlighted
    // cancels no deferred work.
    hasPending_ = false;
    pendingFirstBlock_ = 0;
    formattingChanged();
}

void RySyntaxHighlighter::rehighlight()
{
    RyTextDocument* doc = document_.data();
    if (doc == nullptr || busy_)
        return;
    clearPendingRehighlight();
    rehighlightRange(0, doc->blockCount() - 1, false);
}

void RySyntaxHighlighter::rehighlightFrom(int block)
{
    RyTextDocument* doc = document_.data();
    if (doc == nullptr || busy_)
        return;
    clearPendingRehighlight();
    const int count = doc->blockCount();
    rehighlightRange(block, count == INT_MAX ? INT_MAX - 1 : count - 1, true);
}

void RySyntaxHighlighter::ensureHighlighted(int first, int last, int maxBacktrack)
{
    RyTextDocument* doc = document_.data();
    if (doc == nullptr || busy_)
        return;
    const int count = doc->blockCount();
    if (count <= 0)
        return;
    first = std::clamp(first, 0, count - 1);
    last = std::clamp(last, 0, count - 1);
    last = std::max(last, first);
    // With first at 10 and a limit of 3, blocks 7 to 9 all without a state move first to 7; if
    // block 8 has one, first stops at 9.
    for (int steps = std::max(maxBacktrack, 0); steps > 0 && first > 0 && doc->block(first - 1).userState() < 0;
         --steps)
        --first;
    rehighlightRange(first, last, false);
}

void RySyntaxHighlighter::clearPendingRehighlight()
{
    hasPending_ = false;
    pendingFirstBlock_ = 0;
    deferredPending_ = false;
    deferredNextBlock_ = 0;
}

void RySyntaxHighlighter::markDeferredFrom(int block)
{
    block = std::max(block, 0);
    // The earliest mark wins: 40 and then 12 leaves 12, and a later 40 changes nothing.
    if (deferredPending_) {
        deferredNextBlock_ = std::min(deferredNextBlock_, block);
    } else {
        deferredNextBlock_ = block;
        deferredPending_ = true;
    }
}

bool RySyntaxHighlighter::processDeferred(int maxBlocks)
{
    RyTextDocument* doc = document_.data();
    if (doc == nullptr || !deferredPending_ || maxBlocks <= 0)
        return false;
    const int count = doc->blockCount();
    if (count <= 0) {
        clearPendingRehighlight();
        return false;
    }
    const int first = std::max(deferredNextBlock_, 0);
    // Added in 64 bits, so a huge maxBlocks cannot overflow. From block 100 with maxBlocks 50, a
    // document of 1000 blocks gets 100 to 149 and resumes at 150; one of 130 gets 100 to 129 and
    // is done.
    const int end = static_cast<int>(std::min<std::int64_t>(std::int64_t(first) + maxBlocks, count));
    rehighlightRange(first, end - 1, false);
    doc = document_.data();
    if (doc != nullptr && end < doc->blockCount()) {
        deferredNextBlock_ = end;
        return true;
    }
    clearPendingRehighlight();
    return false;
}

int RySyntaxHighlighter::blockIndexAtPosition(int position) const
{
    const RyTextDocument* doc = document_.data();
    if (doc == nullptr)
        return 0;
    const int count = doc->blockCount();
    std::int64_t sum = 0;
    for (int i = 0; i < count; ++i) {
        // The extra 1 is the line break after the block. For lengths 3 and 5, position 3 is still
        // block 0 (sum 4) and position 4 is block 1 (sum 10).
        sum += doc->block(i).length64() + 1;
        if (sum > position)
            return i;
    }
    return count > 0 ? count - 1 : 0;
}

void RySyntaxHighlighter::onContentsChange_(int position, int, int)
{
    RyTextDocument* doc = document_.data();
    if (busy_ || doc == nullptr)
        return;
    // The document's own record is preferred and cleared once used, so a later change cannot pick
    // up this index again; the scan by position is the fallback.
    int block = doc->lastChangedBlock();
    if (block >= 0)
        doc->clearLastChangedBlock();
    else
        block = blockIndexAtPosition(position);
    if (hasPending_) {
        pendingFirstBlock_ = std::min(pendingFirstBlock_, block);
    } else {
        pendingFirstBlock_ = block;
        hasPending_ = true;
    }
}

void RySyntaxHighlighter::onContentsChanged_()
{
    RyTextDocument* doc = document_.data();
    if (busy_ || doc == nullptr)
        return;
    // Without a recorded change the pass starts at block 0. The value is copied before the reset
    // below would lose it.
    const int first = hasPending_ ? pendingFirstBlock_ : 0;
    hasPending_ = false;
    pendingFirstBlock_ = 0;
    if (!deferredMode_) {
        clearPendingRehighlight();
        rehighlightRange(first, doc->blockCount() - 1, true);
    } else {
        markDeferredFrom(first);
    }
}

void RySyntaxHighlighter::setFormat(int start, int count, const RyCharFormat& format)
{
    if (start < 0 || count <= 0)
        return;
    formatRanges_.push_back(RyTextFormatRange{start, count, format});
}

void RySyntaxHighlighter::setCurrentBlockState(int state)
{
    currentBlockState_ = state;
    stateSet_ = true;
}

void RySyntaxHighlighter::setCurrentBlockUserData(RyTextBlockUserData* data)
{
    // Ownership passes only when the block is done: an earlier offer in the
    // same block would otherwise be lost.
    if (currentUserData_ != data)
        delete currentUserData_;
    currentUserData_ = data;
    // Set for null too: highlightBlockAt_ then hands the block an empty pointer, whereas without
    // any call it leaves the block's user data alone.
    userDataSet_ = true;
}
