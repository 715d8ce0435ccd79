// RySyntaxHighlighter: the base of every highlighter. Attached to one
// RyTextDocument, it asks its subclass to colour one block (line) at a time
// and stores the result in the block: format ranges, an integer state that
// carries context to the next line, and optional user data.
//
// After each document change it re-highlights from the first changed block
// and stops at the first later block whose state comes out as it was (only
// when that block had a state before: a subclass that never sets one is
// re-run to the end every time). In deferred mode changes are only recorded
// and the owner drains them with processDeferred steps.
//
// Re-entrant calls while a range is being highlighted (a highlightBlock that
// edits the document, a nested rehighlight) are dropped, not queued. A
// highlightBlock that throws leaves the highlighter usable: the busy flag and
// the per-block collection are reset before the exception goes on.
//
// Ownership: the highlighter adopts the document as parent when it has none;
// it never deletes the document, and a document deleted first leaves it
// detached. User data handed to setCurrentBlockUserData belongs to the
// highlighter until the block takes it.
//
// Threads: the GUI thread only; document signals arrive directly.
#pragma once

#include "core/gui/text/RyTextDocument.h"
#include "core/object/RyObject.h"
#include "core/object/RyPointer.h"

#include <cstdint>
#include <vector>

class RySyntaxHighlighter : public RyObject {
public:
    RY_OBJECT_CLASS(RySyntaxHighlighter, RyObject)

    explicit RySyntaxHighlighter(RyObject* parent = nullptr);
    ~RySyntaxHighlighter() override;

    // Nothing for the current document. Otherwise the old document's
    // connections to this highlighter go, the pending and deferred records
    // reset, and a new document is connected (and adopted as parent when the
    // highlighter has none) and highlighted whole.
    void setDocument(RyTextDocument* document);
    RyTextDocument* document() const { return document_.data(); }

    // Every block, no early stop.
    void rehighlight();
    // From `block` to the end, stopping at the first unchanged state.
    void rehighlightFrom(int block);
    // Blocks first..last clamped to the document; "formattingChanged" after
    // a pass, and also for an empty document; an empty clamped range emits
    // nothing. Dropped while busy.
    void rehighlightRange(int first, int last, bool stopWhenStateUnchanged);
    // rehighlightRange(first, last, false) after extending `first` backwards
    // over up to maxBacktrack blocks not yet highlighted (negative state), so
    // the last known state flows into the range.
    void ensureHighlighted(int first, int last, int maxBacktrack);
    void clearPendingRehighlight();
    bool hasDeferredWork() const noexcept { return deferredPending_; }
    void markDeferredFrom(int block);
    // One step of deferred work over at most maxBlocks blocks; true while
    // work remains after it.
    bool processDeferred(int maxBlocks);
    // The block holding a document position; the last block past the end,
    // 0 without a document.
    int blockIndexAtPosition(int position) const;

    bool isDeferredMode() const noexcept { return deferredMode_; }
    void setDeferredMode(bool deferred) noexcept { deferredMode_ = deferred; }
    int deferredNextBlock() const noexcept { return deferredNextBlock_; }
    bool hasPendingRehighlight() const noexcept { return hasPending_; }
    int pendingFirstBlock() const noexcept { return pendingFirstBlock_; }
    bool isBusy() const noexcept { return busy_; }

    // Emitted by name "formattingChanged", then by member key.
    void formattingChanged();

protected:
    // Colours one block: called with the block's text, currentBlock() set.
    virtual void highlightBlock(const RyString& text) = 0;

    // Valid inside highlightBlock only. Nothing for start < 0 or count <= 0;
    // ranges are neither clipped nor merged and keep the call order.
    void setFormat(int start, int count, const RyCharFormat& format);
    // On entry the block's stored state (-1 when it never had one).
    int currentBlockState() const noexcept { return currentBlockState_; }
    void setCurrentBlockState(int state);
    // The block takes ownership when highlightBlock returns. A second call in
    // the same block deletes the object of the first (unless it is the same).
    void setCurrentBlockUserData(RyTextBlockUserData* data);
    int currentBlock() const noexcept { return currentBlock_; }

private:
    // The one place highlightBlock is called.
    void highlightBlockAt_(int index);
    void onContentsChange_(int position, int charsRemoved, int charsAdded);
    void onContentsChanged_();
    // Clears the per-block collection (the pending user data deleted).
    void resetBlockCollection_() noexcept;

    RyPointer<RyTextDocument> document_;
    int currentBlock_ = -1;
    std::vector<RyTextFormatRange> formatRanges_;
    int currentBlockState_ = -1;
    RyTextBlockUserData* currentUserData_ = nullptr;
    bool stateSet_ = false;
    bool userDataSet_ = false;
    bool busy_ = false;
    int pendingFirstBlock_ = 0;
    bool hasPending_ = false;
    bool deferredMode_ = false;
    int deferredNextBlock_ = 0;
    bool deferredPending_ = false;
};
