/*
 * Holds a document as blocks of formatted text fragments, with one separator counted between
 * neighbouring blocks. Edits change fragments or the block list, drop the cached block starts
 * behind the change, and then report it, at once or merged into one record while an edit block is
 * open. Position lookups rebuild the dropped starts on demand and search them. Code that changes
 * fragments directly must also mark the block's joined text stale, and code that changes lengths
 * or the block list must invalidate the starts, or later reads return old data.
 */
#include "core/gui/text/RyTextDocument.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <stdexcept>

namespace {

int saturatedDocInt(std::int64_t value)
{
    // Lengths and positions are added up in 64 bits and limited to the int range only where an int
    // is handed out.
    return static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX));
}

std::int64_t totalFragmentBytes(const std::vector<RyTextFragment>& fragments)
{
    std::int64_t total = 0;
    for (const RyTextFragment& fragment : fragments) {
        total += static_cast<std::int64_t>(fragment.text.size());
    }
    return total;
}

// Appends to `out` the parts of `fragments` lying in [from, to), each cut
// piece keeping its fragment's format; fragments wholly outside are left out.
void appendFragmentSlice(std::vector<RyTextFragment>& out, const std::vector<RyTextFragment>& fragments, std::int64_t from,
                 std::int64_t to)
{
    std::int64_t start = 0;
    for (const RyTextFragment& fragment : fragments) {
        const std::int64_t end = start + static_cast<std::int64_t>(fragment.text.size());
        const std::int64_t a = std::max(start, from);
        const std::int64_t b = std::min(end, to);
        // The range test also drops empty fragments. For "abc" and "def" with [2, 5) the first
        // gives "c" and the second "de".
        if (a < b) {
            if (a == start && b == end) {
                out.push_back(fragment);
            } else {
                out.push_back(RyTextFragment{
                    RyString(fragment.text.view().substr(static_cast<std::size_t>(a - start),
                                                         static_cast<std::size_t>(b - a))),
                    fragment.format});
            }
        }
        start = end;
    }
}

}  // namespace

// ---- RyTextBlock ---------------------------------------------------------------

const RyString& RyTextBlock::text() const
{
    // The joined text is built on the first read after a change and kept, so repeated reads cost
    // nothing. The returned reference shows the cache, whose content is replaced by the first read
    // after another edit.
    if (textStale_) {
        RyString joined;
        joined.reserve(static_cast<std::size_t>(length64()));
        for (const RyTextFragment& fragment : fragments_) {
            joined.append(fragment.text);
        }
        cachedText_ = std::move(joined);
        textStale_ = false;
    }
    return cachedText_;
}

std::int64_t RyTextBlock::length64() const
{
    return totalFragmentBytes(fragments_);
}

int RyTextBlock::length() const
{
    return saturatedDocInt(length64());
}

int RyTextBlock::fragmentCount() const noexcept
{
    return saturatedDocInt(static_cast<std::int64_t>(fragments_.size()));
}

const RyTextFragment& RyTextBlock::fragment(int i) const
{
    // The range is checked by an assert alone, so callers must pass an index below the fragment
    // count.
    assert(i >= 0 && static_cast<std::size_t>(i) < fragments_.size());
    return fragments_[static_cast<std::size_t>(i)];
}

// Finds the fragment holding the offset and joins the text to it when the formats match; otherwise
// the text becomes a fragment of its own before, inside or after it. The closing normalisation
// merges it with an equal neighbour.
void RyTextBlock::insertText(int offset, const RyString& text, const RyCharFormat& format)
{
    markStale_();
    if (fragments_.empty()) {
        fragments_.push_back(RyTextFragment{text, format});
        return;
    }
    const std::int64_t at = std::clamp<std::int64_t>(offset, 0, length64());
    std::int64_t start = 0;
    std::size_t i = 0;
    for (; i < fragments_.size(); ++i) {
        const std::int64_t end = start + static_cast<std::int64_t>(fragments_[i].text.size());
        // Testing for >= makes an offset on a boundary belong to the fragment on its left, so text
        // typed at the end of a run extends that run if the format is the same.
        if (end >= at) {
            break;
        }
        start = end;
    }
    if (i == fragments_.size()) {
        if (fragments_.back().format == format) {
            fragments_.back().text.append(text);
        } else {
            fragments_.push_back(RyTextFragment{text, format});
        }
    } else {
        RyTextFragment& hit = fragments_[i];
        const auto local = static_cast<std::size_t>(at - start);
        if (hit.format == format) {
            std::string joined = hit.text.toStdString();
            joined.insert(local, text.toStdString());
            hit.text = RyString(std::move(joined));
        } else if (local == 0) {
            fragments_.insert(fragments_.begin() + static_cast<std::ptrdiff_t>(i), RyTextFragment{text, format});
        } else if (local < hit.text.size()) {
            // The tail is copied out before hit.text is cut, as both come from the same bytes.
            // Inserting "x" at 2 into "abcd" of another format gives "ab", "x", "cd".
            RyTextFragment rest{RyString(hit.text.view().substr(local)), hit.format};
            hit.text = RyString(hit.text.view().substr(0, local));
            const auto pos = fragments_.begin() + static_cast<std::ptrdiff_t>(i + 1);
            fragments_.insert(pos, {RyTextFragment{text, format}, std::move(rest)});
        } else {
            // At a boundary the right neighbour may have the new format: "x" between "ab" and
            // "cd", in the format of "cd", goes in here and is merged to "xcd" below.
            fragments_.insert(fragments_.begin() + static_cast<std::ptrdiff_t>(i + 1), RyTextFragment{text, format});
        }
    }
    normalizeFragments();
}

// Walks the fragments with `start` counted in the text as already shortened, so after the first
// cut each further fragment begins exactly at `offset`. Removing 4 bytes at 2 from "abc", "def"
// takes "c", sets start to 2, then takes "def" from its beginning. A count past the end stops with
// the last fragment.
void RyTextBlock::removeText(int offset, int count)
{
    if (count <= 0) {
        return;
    }
    markStale_();
    if (offset >= 0) {
        std::int64_t remaining = count;
        std::int64_t start = 0;
        std::size_t i = 0;
        while (remaining > 0 && i < fragments_.size()) {
            RyTextFragment& fragment = fragments_[i];
            const std::int64_t size = static_cast<std::int64_t>(fragment.text.size());
            const std::int64_t end = start + size;
            if (end > offset) {
                const std::int64_t local = offset - start;
                const std::int64_t n = std::min(end - offset, remaining);
                std::string cut = fragment.text.toStdString();
                cut.erase(static_cast<std::size_t>(local), static_cast<std::size_t>(n));
                fragment.text = RyString(std::move(cut));
                remaining -= n;
                if (fragment.text.isEmpty()) {
                    // The next fragment moves into this index and now starts at
                    // `start` too.
                    fragments_.erase(fragments_.begin() + static_cast<std::ptrdiff_t>(i));
                    continue;
                }
                // What remains of this fragment is n bytes shorter, so the next one starts n bytes
                // earlier than before.
                start = end - n;
            } else {
                start = end;
            }
            ++i;
        }
    }
    normalizeFragments();
}

// Unlike the text edits this does not normalise, so neighbours that now touch stay separate even
// with equal formats.
void RyTextBlock::removeFragment(int i)
{
    if (i < 0 || static_cast<std::size_t>(i) >= fragments_.size()) {
        throw std::out_of_range("Index out of range");
    }
    fragments_.erase(fragments_.begin() + i);
    markStale_();
}

void RyTextBlock::appendFragment(const RyTextFragment& fragment)
{
    fragments_.push_back(fragment);
    markStale_();
}

void RyTextBlock::normalizeFragments()
{
    // Empty fragments go first, because one standing between two runs of equal format would keep
    // them from being joined.
    std::erase_if(fragments_, [](const RyTextFragment& f) { return f.text.isEmpty(); });
    if (fragments_.size() < 2) {
        return;
    }
    // One forward pass keeps the first fragment of every run of equal
    // formats and appends the others' texts to it: the same result as
    // folding each fragment into its predecessor from the back, without
    // moving the tail once per join.
    std::size_t kept = 0;
    for (std::size_t i = 1; i < fragments_.size(); ++i) {
        if (fragments_[i].format == fragments_[kept].format) {
            fragments_[kept].text.append(fragments_[i].text);
        } else if (++kept != i) {
            // The test on `kept` avoids moving a fragment onto itself when nothing before it was
            // joined.
            fragments_[kept] = std::move(fragments_[i]);
        }
    }
    // Slots behind `kept` hold fragments already moved or appended elsewhere. Formats A, A, B, A
    // end with kept at 2 and leave three fragments.
    fragments_.resize(kept + 1);
}

void RyTextBlock::setFormats(const std::vector<RyTextFormatRange>& formats)
{
    // The ranges are stored beside the fragments and leave the text alone, so the joined text
    // stays current.
    if (&formats != &formats_) {
        formats_ = formats;
    }
}

// ---- RyTextDocument ------------------------------------------------------------

RyTextDocument::RyTextDocument(RyObject* parent) : RyObject(parent)
{
    // A document starts with one empty block, since lookups and edits expect at least one.
    blocks_.emplace_back();
}

RyTextDocument::~RyTextDocument() = default;

int RyTextDocument::blockCount() const noexcept
{
    return saturatedDocInt(static_cast<std::int64_t>(blocks_.size()));
}

const RyTextBlock& RyTextDocument::block(int n) const
{
    assert(n >= 0 && static_cast<std::size_t>(n) < blocks_.size());
    return blocks_[static_cast<std::size_t>(n)];
}

// The caller may change the block's length through the reference, so the starts behind it are
// dropped in advance. Change the block before asking for positions again: a lookup in between
// would cache starts that the change then makes wrong.
RyTextBlock& RyTextDocument::block(int n)
{
    assert(n >= 0 && static_cast<std::size_t>(n) < blocks_.size());
    invalidateStartsFrom_(static_cast<std::size_t>(n) + 1);
    return blocks_[static_cast<std::size_t>(n)];
}

// Gives the position where block n starts and extends the cached prefix only that far. The cache
// has one entry more than there are blocks, the last being where a further block would start: "ab"
// and "cd" give 0, 3, 6. A block number outside the list is clamped to it.
std::int64_t RyTextDocument::blockStart64_(int n) const
{
    const std::size_t upto = std::min(static_cast<std::size_t>(std::max(n, 0)), blocks_.size());
    if (starts_.size() != blocks_.size() + 1) {
        starts_.resize(blocks_.size() + 1);
        // When blocks were removed the cache shrinks, and the count of valid entries must not
        // exceed its new size.
        startsValid_ = std::min(startsValid_, starts_.size());
    }
    if (startsValid_ == 0) {
        starts_[0] = 0;
        startsValid_ = 1;
    }
    for (std::size_t i = startsValid_; i <= upto; ++i) {
        // The extra 1 is the separator after the previous block.
        starts_[i] = starts_[i - 1] + blocks_[i - 1].length64() + 1;
    }
    startsValid_ = std::max(startsValid_, upto + 1);
    return starts_[upto];
}

int RyTextDocument::blockStartPosition(int n, int offset) const
{
    // Block 0 starts at 0, so no cache is needed. The offset is added as given, not limited to the
    // block's length.
    if (n <= 0) {
        return offset;
    }
    return saturatedDocInt(blockStart64_(n) + offset);
}

// The binary search needs every start current, so the cache is completed first. With "ab" and "cd"
// the starts are 0, 3, 6: position 2 is the end of block 0, position 3 is offset 0 of block 1, and
// anything from 6 on gives the end of the last block.
RyTextDocument::Location RyTextDocument::findBlockByPosition(int position) const
{
    if (blocks_.empty()) {
        return Location{};
    }
    (void)blockStart64_(blockCount());
    // Block i ends at starts_[i + 1] - 1: the first block ending at or after
    // the position is the first whose successor starts past it.
    const auto after = std::upper_bound(starts_.begin() + 1, starts_.end(), std::int64_t{position});
    const auto i = static_cast<std::size_t>(after - (starts_.begin() + 1));
    if (i < blocks_.size()) {
        return Location{saturatedDocInt(static_cast<std::int64_t>(i)), saturatedDocInt(position - starts_[i])};
    }
    return Location{blockCount() - 1, blocks_.back().length()};
}

std::int64_t RyTextDocument::characterCount64_() const
{
    if (blocks_.empty()) {
        return 0;
    }
    // Every block's length plus one separator between each two.
    return blockStart64_(blockCount()) - 1;
}

int RyTextDocument::characterCount() const
{
    return saturatedDocInt(characterCount64_());
}

// Joins the blocks with one feed between each two, so a byte index in the result equals the
// document position of the same byte.
RyString RyTextDocument::toPlainText() const
{
    RyString text;
    text.reserve(static_cast<std::size_t>(characterCount64_()));
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
        if (i > 0) {
            text.append('\n');
        }
        text.append(blocks_[i].text());
    }
    return text;
}

void RyTextDocument::setPlainText(const RyString& text)
{
    // The old length and block count are needed for the report and must be read before the blocks
    // are cleared.
    const int oldCount = characterCount();
    const std::size_t oldBlocks = blocks_.size();
    blocks_.clear();
    invalidateStartsFrom_(0);
    const std::string_view all = text.view();
    std::size_t lineStart = 0;
    int line = 0;
    // The loop makes a block before it tests for the end, so an empty text gives one empty block
    // and "a\n" gives two, the second empty.
    while (true) {
        const std::size_t feed = all.find('\n', lineStart);
        const std::string_view content =
            all.substr(lineStart, feed == std::string_view::npos ? std::string_view::npos : feed - lineStart);
        RyTextBlock& block = blocks_.emplace_back();
        block.setBlockNumber(line++);
        // An empty line is stored as a block without fragments, matching the rule that normalised
        // blocks hold no empty ones.
        if (!content.empty()) {
            block.fragments_.push_back(RyTextFragment{RyString(content), RyCharFormat()});
        }
        if (feed == std::string_view::npos) {
            break;
        }
        lineStart = feed + 1;
    }
    if (blocks_.size() != oldBlocks) {
        blockCountChanged();
    }
    contentsChange(0, oldCount, characterCount());
    contentsChanged();
}

// Folds a change into the single record that endEditBlock reports: the lowest position and the
// sums of removed and added bytes. An insert of 3 at 10 followed by a removal of 2 at 4 gives
// position 4, removed 2, added 3. The lowest changed block is kept the same way, with -1 for none
// yet.
void RyTextDocument::recordPendingChange_(int position, std::int64_t removed, std::int64_t added, int block)
{
    if (!pendingChange_) {
        pendingPosition_ = position;
        pendingChange_ = true;
    } else {
        pendingPosition_ = std::min(pendingPosition_, position);
    }
    pendingRemoved_ = saturatedDocInt(pendingRemoved_ + removed);
    pendingAdded_ = saturatedDocInt(pendingAdded_ + added);
    if (block >= 0 && (lastChangedBlock_ < 0 || lastChangedBlock_ > block)) {
        lastChangedBlock_ = block;
    }
}

// Callers finish the edit and invalidate the starts before coming here, so whoever reacts to the
// report reads the new state.
void RyTextDocument::report_(int position, std::int64_t removed, std::int64_t added, int block)
{
    modified_ = true;
    if (inEditBlock_) {
        recordPendingChange_(position, removed, added, block);
        return;
    }
    contentsChange(position, saturatedDocInt(removed), saturatedDocInt(added));
    contentsChanged();
}

// Text goes into block n as it is, feeds included; new blocks come from splitBlock. An empty text
// or an unknown block changes and reports nothing.
void RyTextDocument::insertText(int n, int offset, const RyString& text, const RyCharFormat& format)
{
    if (text.isEmpty() || n < 0 || n >= blockCount()) {
        return;
    }
    blocks_[static_cast<std::size_t>(n)].insertText(offset, text, format);
    // Block n itself keeps its start, which depends only on the blocks before it; those behind it
    // move.
    invalidateStartsFrom_(static_cast<std::size_t>(n) + 1);
    // Inside an edit block the pending record keeps the lowest block.
    if (!inEditBlock_) {
        lastChangedBlock_ = n;
    }
    report_(blockStartPosition(n, offset), 0, static_cast<std::int64_t>(text.size()), n);
}

void RyTextDocument::removeText(int n, int offset, int count)
{
    if (count <= 0 || n < 0 || n >= blockCount()) {
        return;
    }
    blocks_[static_cast<std::size_t>(n)].removeText(offset, count);
    invalidateStartsFrom_(static_cast<std::size_t>(n) + 1);
    if (!inEditBlock_) {
        lastChangedBlock_ = n;
    }
    report_(blockStartPosition(n, offset), count, 0, n);
}

// Removes a range that may cross blocks, each separator counting as one byte. The end of the
// removal is worked out first, and then the first block is rebuilt once from what survives. For
// "abc", "de", "fg" with position 1 and count 6, the loop takes "bc", a separator, "de" and
// another separator, which leaves lastCut at block 1, last at block 2, and the text "afg".
void RyTextDocument::removeText(int position, int count)
{
    if (count <= 0 || position < 0) {
        return;
    }
    const std::size_t countBefore = blocks_.size();
    const Location at = findBlockByPosition(position);
    const auto first = static_cast<std::size_t>(at.block);
    const std::int64_t offset = at.offset;

    // Where the removal ends, with the numbers the block-by-block walk
    // (delete the rest of the block, join the next one, repeat) would reach:
    // the last block joined, the offset in it where the kept text starts,
    // and the last block that lost characters. The walk normalises the
    // growing first block after every character removal but not after a
    // join, so the end state is the normalised join up to that last block,
    // followed by the untouched fragments of the blocks joined after it.
    std::int64_t remaining = count;
    // This is 0 when the position is at the end of its block; the removal then begins with the
    // separator.
    const std::int64_t restOfFirst = blocks_[first].length64() - offset;
    std::size_t last = first;
    std::int64_t keepFrom = offset;
    // SIZE_MAX stands for no block having lost characters, so that block 0 remains a usable value.
    std::size_t lastCut = SIZE_MAX;
    if (restOfFirst > 0) {
        const std::int64_t n = std::min(restOfFirst, remaining);
        remaining -= n;
        keepFrom = offset + n;
        lastCut = first;
    }
    while (remaining > 0 && last + 1 < blocks_.size()) {
        ++last;
        // Joining the next block uses up one unit of the count for the separator, even if none is
        // left for its text.
        --remaining;
        keepFrom = 0;
        const std::int64_t n = std::min(blocks_[last].length64(), remaining);
        if (n > 0) {
            remaining -= n;
            keepFrom = n;
            lastCut = last;
        }
    }
    // A count that runs past the text end leaves a remainder, so the report carries what was
    // really removed.
    const std::int64_t removed = count - remaining;

    invalidateStartsFrom_(first + 1);
    if (last == first) {
        if (lastCut == first) {
            blocks_[first].removeText(static_cast<int>(offset), static_cast<int>(removed));
        }
    } else {
        RyTextBlock& target = blocks_[first];
        std::vector<RyTextFragment> joined;
        if (lastCut == SIZE_MAX) {
            // Only separators and empty blocks went: plain appends.
            joined = std::move(target.fragments_);
            for (std::size_t b = first + 1; b <= last; ++b) {
                joined.insert(joined.end(), blocks_[b].fragments_.begin(), blocks_[b].fragments_.end());
            }
        } else {
            appendFragmentSlice(joined, target.fragments_, 0, offset);
            // A block cut before the last one lost all its text; only the
            // block where the removal stopped keeps a tail.
            if (lastCut == last) {
                appendFragmentSlice(joined, blocks_[last].fragments_, keepFrom, blocks_[last].length64());
            }
            // The list is put into the target only so that normalizeFragments can work on it, then
            // taken out again for the blocks joined after the last cut, whose fragments are added
            // unmerged.
            target.fragments_ = std::move(joined);
            target.normalizeFragments();
            joined = std::move(target.fragments_);
            for (std::size_t b = lastCut + 1; b <= last; ++b) {
                joined.insert(joined.end(), blocks_[b].fragments_.begin(), blocks_[b].fragments_.end());
            }
        }
        target.fragments_ = std::move(joined);
        // The fragments were replaced directly, so the joined text has to be marked stale by hand.
        target.markStale_();
        // All absorbed blocks go in one erase, so the blocks behind them are moved once, however
        // many were joined.
        blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(first + 1),
                      blocks_.begin() + static_cast<std::ptrdiff_t>(last + 1));
    }

    modified_ = true;
    if (inEditBlock_) {
        recordPendingChange_(position, removed, 0, findBlockByPosition(position).block);
        return;
    }
    // The change of block count is announced before the change of contents, in the same order as
    // in setPlainText, splitBlock and endEditBlock.
    if (blocks_.size() != countBefore) {
        blockCountChanged();
    }
    contentsChange(position, saturatedDocInt(removed), 0);
    contentsChanged();
}

// Moves everything from `offset` on into a new block behind n. Offset 0 empties block n, an offset
// at its end gives an empty new block, and "abcd" at 2 becomes "ab" and "cd" with the fragment's
// format on both sides.
void RyTextDocument::splitBlock(int n, int offset, const RyTextBlockFormat& blockFormat)
{
    if (n < 0 || n >= blockCount()) {
        return;
    }
    RyTextBlock created;
    created.setFormat(blockFormat);
    RyTextBlock& source = blocks_[static_cast<std::size_t>(n)];
    std::vector<RyTextFragment> kept;
    bool changed = false;
    std::int64_t start = 0;
    for (RyTextFragment& fragment : source.fragments_) {
        // The end is computed before the fragment is moved away, because its size cannot be relied
        // on afterwards.
        const std::int64_t end = start + static_cast<std::int64_t>(fragment.text.size());
        if (start >= offset) {
            created.fragments_.push_back(std::move(fragment));
            changed = true;
        } else {
            if (offset < end) {
                const auto cut = static_cast<std::size_t>(offset - start);
                // The tail is copied before the next line shortens the fragment it comes from.
                created.fragments_.push_back(RyTextFragment{RyString(fragment.text.view().substr(cut)), fragment.format});
                fragment.text = RyString(fragment.text.view().substr(0, cut));
                changed = true;
            }
            kept.push_back(std::move(fragment));
        }
        start = end;
    }
    source.fragments_ = std::move(kept);
    if (changed) {
        source.markStale_();
    }
    // `source` refers into blocks_ and may dangle after this insert, so all work on it is finished
    // above.
    blocks_.insert(blocks_.begin() + n + 1, std::move(created));
    invalidateStartsFrom_(static_cast<std::size_t>(n) + 1);
    const int position = blockStartPosition(n, offset);
    modified_ = true;
    if (inEditBlock_) {
        recordPendingChange_(position, 0, 1, n);
        return;
    }
    renumberBlocks_(n + 1);
    lastChangedBlock_ = n;
    blockCountChanged();
    // The one added byte is the new separator; the text itself only moved to another block.
    contentsChange(position, 0, 1);
    contentsChanged();
}

void RyTextDocument::renumberBlocks_(int from)
{
    for (std::size_t i = static_cast<std::size_t>(std::max(from, 0)); i < blocks_.size(); ++i) {
        const int index = saturatedDocInt(static_cast<std::int64_t>(i));
        // The walk stops at the first block that already has its index, taking the ones behind it
        // to be numbered correctly as well.
        if (blocks_[i].blockNumber() == index) {
            break;
        }
        blocks_[i].setBlockNumber(index);
    }
}

// Appends the next block's fragments without normalising them and erases that block. This is a
// bare structural step: it reports nothing and leaves the block numbers and modified_ alone. For
// the last block there is nothing to join.
void RyTextDocument::mergeBlockWithNext(int n)
{
    if (n < 0 || n + 1 >= blockCount()) {
        return;
    }
    RyTextBlock& target = blocks_[static_cast<std::size_t>(n)];
    const RyTextBlock& next = blocks_[static_cast<std::size_t>(n) + 1];
    target.fragments_.insert(target.fragments_.end(), next.fragments_.begin(), next.fragments_.end());
    target.markStale_();
    // `target` and `next` refer into blocks_, so the copy and the stale mark come before the
    // erase.
    blocks_.erase(blocks_.begin() + n + 1);
    invalidateStartsFrom_(static_cast<std::size_t>(n) + 1);
}

// An unknown block throws here, where the text edits ignore it. Nothing is reported.
void RyTextDocument::removeBlock(int n)
{
    if (n < 0 || n >= blockCount()) {
        throw std::out_of_range("Index out of range");
    }
    blocks_.erase(blocks_.begin() + n);
    invalidateStartsFrom_(static_cast<std::size_t>(n));
    // Every reader relies on at least one block.
    if (blocks_.empty()) {
        blocks_.emplace_back();
    }
}

// Starts a fresh record. inEditBlock_ is a flag, not a depth: a second call before endEditBlock
// discards the changes gathered so far, and one endEditBlock closes both.
void RyTextDocument::beginEditBlock()
{
    inEditBlock_ = true;
    blockCountAtEditStart_ = blockCount();
    lastChangedBlock_ = -1;
    pendingPosition_ = 0;
    pendingRemoved_ = 0;
    pendingAdded_ = 0;
    pendingChange_ = false;
}

void RyTextDocument::endEditBlock()
{
    if (!inEditBlock_) {
        return;
    }
    // The flag is cleared before the reports, so an edit made in response to them is reported
    // directly instead of being added to the finished record.
    inEditBlock_ = false;
    // Only the counts at both ends are compared, so a split undone by a merge within the edit
    // block announces no change of count.
    if (blockCount() != blockCountAtEditStart_) {
        blockCountChanged();
    }
    if (pendingChange_) {
        pendingChange_ = false;
        contentsChange(pendingPosition_, pendingRemoved_, pendingAdded_);
        contentsChanged();
    }
}
