// RyTextDocument: text as an ordered list of blocks, one per line, each a
// list of fragments carrying a RyCharFormat. The code editor mirrors its
// text into it and the syntax highlighter keeps per-block state, user data
// and format ranges in the blocks.
//
// Positions and lengths are bytes of UTF-8. Block n starts at the sum, over
// the blocks before it, of their lengths plus one (one separator position
// between blocks); characterCount is the sum of the lengths plus
// blockCount - 1. A position equal to a block's end belongs to that block.
// The document always holds at least one block. Position arithmetic runs in
// 64 bits and every int answer saturates at INT_MAX, so a text near 2^31
// bytes gives clamped positions rather than wrapped ones.
//
// Changes are reported by "blockCountChanged", "contentsChange(int position,
// int charsRemoved, int charsAdded)" and "contentsChanged", in that order when
// several go out for one change; blockCountChanged only when the count
// differs. Between beginEditBlock and endEditBlock changes are collected and
// reported once at the end (edit blocks do not nest: a second begin starts
// afresh). setPlainText always reports at once, also inside an edit block,
// and touches neither modified nor lastChangedBlock.
//
// lastChangedBlock hands the first changed block to the highlighter:
// insertText, removeText inside a block and splitBlock set it (inside an
// edit block to the lowest block touched); a receiver of contentsChange
// reads it and calls clearLastChangedBlock.
//
// Failure: out-of-range block indices, counts <= 0 and empty texts make the
// changes do nothing; removeBlock and RyTextBlock::removeFragment throw
// std::out_of_range "Index out of range"; block(n) and fragment(i) are
// unchecked (asserted in debug builds).
//
// Threads: the GUI thread only; signals reach receivers directly.
#pragma once

#include "core/gui/painting/RyFont.h"
#include "core/gui/text/RyCharFormat.h"
#include "core/object/RyObject.h"

#include <array>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

// ---- block records ----------------------------------------------------------

// A piece of a block's text in one format; never holds a line feed.
struct RyTextFragment {
    RyString text;
    RyCharFormat format;
};

// An extra format over a block range, written by a highlighter.
struct RyTextFormatRange {
    std::int32_t start = 0;
    std::int32_t length = 0;
    RyCharFormat format;
};

// Thirteen 32-bit words carried by blocks and cursors and copied by
// splitBlock; nothing here gives the fields a meaning.
struct RyTextBlockFormat {
    std::array<std::int32_t, 9> values{};
    RyPaintColor color = RyPaintColor(255, 255, 255);
    std::array<bool, 3> flags{};

    friend bool operator==(const RyTextBlockFormat&, const RyTextBlockFormat&) = default;
};

// Per-block data of a highlighter; destroyed when the last block holding it
// lets go (block copies share it).
class RyTextBlockUserData {
public:
    virtual ~RyTextBlockUserData() = default;
};

// One line of a RyTextDocument: a value (copies share the user data). The
// joined text is cached and rebuilt only after a change marks it stale.
class RyTextBlock {
public:
    // The fragments' texts joined; rebuilt when stale.
    const RyString& text() const;
    // Sum of the fragments' text lengths, saturating at INT_MAX.
    int length() const;
    std::int64_t length64() const;
    int fragmentCount() const noexcept;
    // Unchecked: 0 <= i < fragmentCount().
    const RyTextFragment& fragment(int i) const;

    // At `offset` (clamped to 0 .. length): joins a neighbouring fragment of
    // an equal format, else cuts the fragment it lands in; then normalises.
    void insertText(int offset, const RyString& text, const RyCharFormat& format);
    // Up to `count` bytes from `offset`, then normalises; nothing for count
    // <= 0 or an offset outside 0 .. length - 1.
    void removeText(int offset, int count);
    // Throws std::out_of_range "Index out of range" for i outside
    // 0 .. fragmentCount - 1.
    void removeFragment(int i);
    void appendFragment(const RyTextFragment& fragment);
    // Drops empty fragments, then joins each fragment into the one before it
    // when their formats are equal (the earlier one's format stays).
    void normalizeFragments();

    const RyTextBlockFormat& format() const noexcept { return format_; }
    void setFormat(const RyTextBlockFormat& format) { format_ = format; }
    int blockNumber() const noexcept { return blockNumber_; }
    void setBlockNumber(int n) noexcept { blockNumber_ = n; }
    int userState() const noexcept { return userState_; }
    void setUserState(int state) noexcept { userState_ = state; }
    RyTextBlockUserData* userData() const noexcept { return userData_.get(); }
    // The block takes ownership, releasing what it held.
    void setUserData(std::unique_ptr<RyTextBlockUserData> data) { userData_ = std::move(data); }
    const std::vector<RyTextFormatRange>& formats() const noexcept { return formats_; }
    void setFormats(const std::vector<RyTextFormatRange>& formats);

private:
    friend class RyTextDocument;

    void markStale_() noexcept { textStale_ = true; }

    std::vector<RyTextFragment> fragments_;
    RyTextBlockFormat format_;
    int blockNumber_ = 0;
    int userState_ = -1;
    std::shared_ptr<RyTextBlockUserData> userData_;
    std::vector<RyTextFormatRange> formats_;
    mutable RyString cachedText_;
    mutable bool textStale_ = true;
};

// ---- the document -----------------------------------------------------------

class RyTextDocument : public RyObject {
public:
    RY_OBJECT_CLASS(RyTextDocument, RyObject)

    // Where a position lies: block index and the offset inside it.
    struct Location {
        int block = 0;
        int offset = 0;
        friend bool operator==(const Location&, const Location&) = default;
    };

    explicit RyTextDocument(RyObject* parent = nullptr);
    ~RyTextDocument() override;

    // ---- structure and positions -------------------------------------------

    // Saturating at INT_MAX.
    int blockCount() const noexcept;
    // Unchecked: callers keep 0 <= n < blockCount().
    const RyTextBlock& block(int n) const;
    // Positions after block n are counted again at the next position
    // query, so a length change through this reference must come before
    // that query (keep the reference no longer than the change).
    RyTextBlock& block(int n);
    // `offset` when n <= 0; else the start of block min(n, blockCount) plus
    // offset (a start past the last block is characterCount + 1).
    int blockStartPosition(int n, int offset) const;
    // The first block whose end is at or after `position`, and the offset
    // in it; a position past the end gives the last block and its length.
    Location findBlockByPosition(int position) const;
    int characterCount() const;
    // Block texts joined with line feeds.
    RyString toPlainText() const;
    int lastChangedBlock() const noexcept { return lastChangedBlock_; }
    void clearLastChangedBlock() noexcept { lastChangedBlock_ = -1; }

    const RyFont& defaultFont() const noexcept { return defaultFont_; }
    void setDefaultFont(const RyFont& font) { defaultFont_ = font; }
    bool isModified() const noexcept { return modified_; }
    void setModified(bool modified) noexcept { modified_ = modified; }
    bool isInEditBlock() const noexcept { return inEditBlock_; }

    // ---- changes -----------------------------------------------------------

    // One block per line (split at line feeds only; an empty text or a final
    // line feed gives an empty last line), one default fragment per non-empty
    // line, blocks numbered by line. Reports contentsChange(0, old count, new
    // count) at once, also inside an edit block.
    void setPlainText(const RyString& text);
    // Into block n at `offset` (clamped to the block); `text` must not hold a
    // line feed (split lines with splitBlock).
    void insertText(int n, int offset, const RyString& text, const RyCharFormat& format);
    // Inside block n; reports the requested count even when the block held
    // fewer characters.
    void removeText(int n, int offset, int count);
    // Across blocks: `count` positions from `position`, each separator
    // counting one, joining the block where the removal starts with the rest
    // of the block where it ends (the first block keeps its format, user state,
    // user data and format ranges). Reports the number actually removed; a
    // position past the end still reports contentsChange(position, 0, 0).
    // Nothing for count <= 0 or position < 0.
    void removeText(int position, int count);
    // Cuts block n at `offset`; the new block after it takes `blockFormat`.
    void splitBlock(int n, int offset, const RyTextBlockFormat& blockFormat);
    // Appends block n + 1's fragments to block n (not normalised) and removes
    // block n + 1; no signals. Nothing unless 0 <= n and n + 1 < blockCount.
    void mergeBlockWithNext(int n);
    // Removes block n without signals; throws std::out_of_range "Index out of
    // range" for n outside 0 .. blockCount - 1. Removing the only block
    // leaves one empty block in its place.
    void removeBlock(int n);
    void beginEditBlock();
    void endEditBlock();

    // ---- signals -----------------------------------------------------------

    void contentsChange(int position, int charsRemoved, int charsAdded)
    {
        emitSignalByNameAndKey("contentsChange", RySignalKey::of(&RyTextDocument::contentsChange), position,
                               charsRemoved, charsAdded);
    }
    void contentsChanged()
    {
        emitSignalByNameAndKey("contentsChanged", RySignalKey::of(&RyTextDocument::contentsChanged));
    }
    void blockCountChanged()
    {
        emitSignalByNameAndKey("blockCountChanged", RySignalKey::of(&RyTextDocument::blockCountChanged));
    }

private:
    std::int64_t blockStart64_(int n) const;
    // Block starts after block n (or from block n when it was removed or
    // replaced) are stale.
    void invalidateStartsFrom_(std::size_t n) const noexcept { startsValid_ = std::min(startsValid_, n); }
    std::int64_t characterCount64_() const;
    void report_(int position, std::int64_t removed, std::int64_t added, int block);
    void recordPendingChange_(int position, std::int64_t removed, std::int64_t added, int block);
    void renumberBlocks_(int from);

    std::vector<RyTextBlock> blocks_;
    // starts_[i] is the position where block i starts (starts_[blockCount]
    // one past the last block's separator), valid for i < startsValid_:
    // an edit at the end counts from the last block, not from the first.
    mutable std::vector<std::int64_t> starts_;
    mutable std::size_t startsValid_ = 0;
    RyFont defaultFont_ = RyFont(RyString("Segoe UI"), 9, 400);
    bool modified_ = false;
    bool inEditBlock_ = false;
    int blockCountAtEditStart_ = 0;
    int pendingPosition_ = 0;
    int pendingRemoved_ = 0;
    int pendingAdded_ = 0;
    bool pendingChange_ = false;
    int lastChangedBlock_ = -1;
};
