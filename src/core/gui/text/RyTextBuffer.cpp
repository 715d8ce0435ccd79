/*
 * Keeps editable text as a list of pieces over two byte sources, the base and the append buffer.
 * An edit cuts pieces so that its ends fall on piece boundaries, changes the list and the totals,
 * corrects the cached piece starts and the line index, and last checks whether to compact. Reads
 * find a piece by binary search over the cached starts and take bytes from its source. Line
 * queries use the index while it is valid and otherwise add up the feed counts stored in the
 * pieces, so every edit must keep those counts exact.
 */
#include "core/gui/text/RyTextBuffer.h"

#include "core/platform/fs/FileOps.h"
#include "core/platform/handle/UniqueFd.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

// The append buffer may hold this much, or twice the text, before erased
// bytes are dropped; below it a compaction would cost more than it frees.
constexpr std::size_t kCompactFloor = std::size_t(1) << 20;

// Calls `found(j)` for the offset of every line feed; memchr keeps lines
// of ordinary length to a couple of vector compares.
template <class Found>
void forEachFeed(std::string_view bytes, const Found& found)
{
    // An empty view may carry a null pointer; begin then equals end and memchr is not reached.
    const char* const begin = bytes.data();
    const char* const end = begin + bytes.size();
    for (const char* at = begin; at < end;) {
        const void* hit = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
        if (hit == nullptr)
            return;
        const char* feed = static_cast<const char*>(hit);
        found(static_cast<std::size_t>(feed - begin));
        at = feed + 1;
    }
}

std::int64_t countFeeds(std::string_view bytes)
{
    std::int64_t n = 0;
    forEachFeed(bytes, [&n](std::size_t) { ++n; });
    return n;
}

int saturatedLine(std::int64_t line)
{
    // A 64-bit line number beyond int comes out as INT_MAX instead of wrapping to a negative one.
    return line > INT_MAX ? INT_MAX : static_cast<int>(line);
}

}  // namespace

RyTextBuffer::~RyTextBuffer()
{
    releaseMappedBase();
}

// A source number other than 1 means the base. The view lasts only until the next change: an
// append can move the bytes of `added`, and setText or a compaction replaces the base.
std::string_view RyTextBuffer::sourceData(std::int32_t source) const
{
    if (source == 1)
        return added;
    if (baseData == nullptr)
        return {};
    return {baseData, baseLength};
}

char RyTextBuffer::sourceCharAt(std::int32_t source, std::size_t offset) const
{
    const std::string_view data = sourceData(source);
    return offset < data.size() ? data[offset] : 0;
}

std::int64_t RyTextBuffer::countLineBreaks(std::int32_t source, std::size_t offset, std::size_t count) const
{
    const std::string_view data = sourceData(source);
    // substr throws for an offset past the end, so that case is answered first; a count that runs
    // past the end is clipped by substr itself.
    if (offset >= data.size())
        return 0;
    return countFeeds(data.substr(offset, count));
}

std::string_view RyTextBuffer::pieceBytes_(const RyTextPiece& piece) const
{
    // The offset is capped because substr throws beyond the source size; a piece that did not fit
    // its source would give fewer bytes, not an exception.
    return sourceData(piece.source).substr(std::min(piece.offset, sourceData(piece.source).size()), piece.length);
}

// The view is released while baseData and baseLength still describe it, and the fields are reset
// afterwards. The base then reads as empty, so setText and compactIfOversized_ install a new one
// straight after the call.
void RyTextBuffer::releaseMappedBase()
{
    if (!mapped)
        return;
    if (baseData != nullptr)
        (void)ry::plat::releaseFileView(baseData, baseLength);
    mappingHandle = nullptr;
    if (fileHandle != -1) {
        ry::plat::UniqueFd closer(fileHandle);
        fileHandle = -1;
    }
    baseData = nullptr;
    baseLength = 0;
    mapped = false;
}

void RyTextBuffer::setText(std::string_view text)
{
    // The text may be a view of this buffer's own sources; take it before
    // the mapped view goes.
    std::string copy(text);
    releaseMappedBase();
    baseText = std::move(copy);
    // The pointer is taken after the move, since a short std::string keeps its bytes inside the
    // object and they change address when it is moved.
    baseData = baseText.empty() ? nullptr : baseText.data();
    baseLength = baseText.size();
    added.clear();
    mapped = false;
    pieces.clear();
    lineStarts.clear();
    indexValid = false;
    pieceStarts_.clear();
    pieceStartsValid_ = 0;
    newlineCount = 0;
    if (!baseText.empty()) {
        const std::int64_t n = countFeeds(baseText);
        // One piece spans the whole base: "a\nb" gives source 0, offset 0, length 3 and one feed.
        // An empty text gets no piece, because a zero-length one would break the strictly
        // ascending starts that pieceIndexAt_ searches.
        pieces.push_back({0, 0, baseText.size(), n});
        pieceStarts_.push_back(0);
        pieceStartsValid_ = 1;
        newlineCount = n;
    }
    totalLength = baseText.size();
    rebuildLineIndex();
}

// Extends the current prefix of pieceStarts_ to the whole list. Each start is the previous start
// plus the previous length, so pieces of 5, 4 and 2 bytes start at 0, 5 and 9.
void RyTextBuffer::refreshPieceStarts_() const
{
    pieceStarts_.resize(pieces.size());
    for (std::size_t i = pieceStartsValid_; i < pieces.size(); ++i)
        pieceStarts_[i] = i == 0 ? 0 : pieceStarts_[i - 1] + pieces[i - 1].length;
    pieceStartsValid_ = pieces.size();
}

// Finds the last piece that starts at or before `position`: with starts 0, 5, 9, position 5 has
// its upper bound at index 2, so the answer is 1. The list must not be empty, or there is no piece
// to return; callers make sure by testing the position against totalLength first.
std::size_t RyTextBuffer::pieceIndexAt_(std::size_t position) const
{
    refreshPieceStarts_();
    // Pieces are never empty, so the starts ascend strictly.
    const auto after = std::upper_bound(pieceStarts_.begin(), pieceStarts_.end(), position);
    return static_cast<std::size_t>(after - pieceStarts_.begin()) - 1;
}

// A position on a boundary returns the piece starting there, and the text end returns
// pieces.size(). Otherwise the covering piece is cut in two over the same source bytes: offset 0,
// length 11, cut at 5, becomes offset 0, length 5 and offset 5, length 6, and the index of the
// second part is returned.
std::size_t RyTextBuffer::splitAt_(std::size_t position)
{
    if (position >= totalLength || pieces.empty())
        return pieces.size();
    const std::size_t i = pieceIndexAt_(position);
    const std::size_t s = pieceStarts_[i];
    if (position == s)
        return i;
    const std::size_t k = position - s;
    RyTextPiece& head = pieces[i];
    RyTextPiece tail{head.source, head.offset + k, head.length - k, 0};
    // Only the tail is scanned for feeds; the head's count follows by subtraction, so the two add
    // up to the old count.
    tail.newlineCount = countLineBreaks(tail.source, tail.offset, tail.length);
    head.length = k;
    head.newlineCount -= tail.newlineCount;
    // `head` refers into `pieces`, and this insert can move the elements, so the head has to be
    // finished before it.
    pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(i) + 1, tail);
    // A split moves no text, so every other start stays current.
    pieceStarts_.insert(pieceStarts_.begin() + static_cast<std::ptrdiff_t>(i) + 1, position);
    ++pieceStartsValid_;
    return i + 1;
}

void RyTextBuffer::insert(std::size_t position, std::string_view text)
{
    if (text.empty())
        return;
    const std::size_t p = std::min(position, totalLength);
    const std::size_t o = added.size();
    const std::size_t length = text.size();
    // `text` may be a view into `added` itself, which the append can move,
    // so everything after it reads the appended copy.
    added.append(text);
    const std::int64_t n = countFeeds(std::string_view(added).substr(o));
    const RyTextPiece piece{1, o, length, n};
    if (p == totalLength) {
        // Appending needs no walk, which keeps a growing log linear.
        const bool startsCurrent = pieceStartsValid_ == pieces.size();
        pieces.push_back(piece);
        pieceStarts_.resize(pieces.size());
        // If the starts were already stale, the new slot is a mere placeholder and
        // pieceStartsValid_ stays put, so the next lookup fills it in.
        if (startsCurrent) {
            pieceStarts_.back() = p;
            pieceStartsValid_ = pieces.size();
        }
    } else {
        const std::size_t at = splitAt_(p);
        pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(at), piece);
        pieceStarts_.insert(pieceStarts_.begin() + static_cast<std::ptrdiff_t>(at), p);
        // The new piece starts at p and those before it have not moved, but all behind it now
        // start `length` bytes later. splitAt_ has refreshed the whole cache, so the entries up to
        // here are current.
        pieceStartsValid_ = at + 1;
    }
    totalLength += length;
    newlineCount += n;
    // The index update reads the inserted bytes from the end of `added`, which a compaction
    // clears, so the update must come first.
    updateLineIndexAfterInsert_(p, length, n);
    compactIfOversized_();
}

void RyTextBuffer::erase(std::size_t position, std::size_t count)
{
    if (count == 0 || totalLength == 0)
        return;
    const std::size_t a = std::min(totalLength, position);
    // Comparing with the bytes left keeps a + count from wrapping when a caller passes a huge
    // count to mean the rest of the text.
    const std::size_t b = count > totalLength - a ? totalLength : a + count;
    if (a >= b)
        return;
    // The first split shifts the indices the second one sees.
    const std::size_t d = splitAt_(a);
    const std::size_t e = splitAt_(b);
    std::int64_t r = 0;
    // After both splits the pieces in [d, e) hold exactly the erased bytes, so their stored counts
    // give the feeds lost without reading any text.
    for (std::size_t i = d; i < e; ++i)
        r += pieces[i].newlineCount;
    pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(d), pieces.begin() + static_cast<std::ptrdiff_t>(e));
    pieceStarts_.resize(pieces.size());
    pieceStartsValid_ = std::min(pieceStartsValid_, d);
    totalLength -= b - a;
    newlineCount -= r;
    updateLineIndexAfterErase_(a, b - a, r);
    compactIfOversized_();
}

void RyTextBuffer::compactIfOversized_()
{
    // A text of 300 KiB compacts once `added` exceeds 1 MiB, one of 3 MiB once it exceeds 6 MiB.
    // `added` restarts at zero, so that much must be appended again before the next full copy.
    if (added.size() <= std::max(kCompactFloor, 2 * totalLength))
        return;
    // The text does not change, so the line index (valid or not) still
    // describes it and is left as it is.
    std::string whole = text();
    releaseMappedBase();
    baseText = std::move(whole);
    baseData = baseText.empty() ? nullptr : baseText.data();
    baseLength = baseText.size();
    // The capacity is kept: it is within the bound and the next appends reuse it.
    added.clear();
    pieces.clear();
    pieceStarts_.clear();
    pieceStartsValid_ = 0;
    if (!baseText.empty()) {
        pieces.push_back({0, 0, baseText.size(), newlineCount});
        pieceStarts_.push_back(0);
        pieceStartsValid_ = 1;
    }
}

char RyTextBuffer::charAt(std::size_t position) const
{
    if (position >= totalLength)
        return 0;
    const std::size_t i = pieceIndexAt_(position);
    const RyTextPiece& piece = pieces[i];
    return sourceCharAt(piece.source, piece.offset + (position - pieceStarts_[i]));
}

std::string RyTextBuffer::slice(std::size_t position, std::size_t count) const
{
    std::string out;
    if (count == 0 || position >= totalLength)
        return out;
    const std::size_t end = count > totalLength - position ? totalLength : position + count;
    out.reserve(end - position);
    std::size_t i = pieceIndexAt_(position);
    // Only the first piece is entered partway; the loop sets skip to 0 so that later pieces are
    // read from their beginning.
    std::size_t skip = position - pieceStarts_[i];
    for (; i < pieces.size() && out.size() < end - position; ++i) {
        const std::string_view bytes = pieceBytes_(pieces[i]);
        const std::size_t from = std::min(skip, bytes.size());
        out.append(bytes.substr(from, end - position - out.size()));
        skip = 0;
    }
    return out;
}

std::string RyTextBuffer::text() const
{
    if (totalLength == 0)
        return {};
    // One piece over the whole owned base, as after setText or a compaction, means baseText
    // already is the text. A mapped base has no such string and is copied below.
    if (pieces.size() == 1 && pieces[0].source == 0 && pieces[0].offset == 0 && pieces[0].length == baseLength
        && !mapped)
        return baseText;
    std::string out;
    out.reserve(totalLength);
    for (const RyTextPiece& piece : pieces)
        out.append(pieceBytes_(piece));
    return out;
}

bool RyTextBuffer::equals(std::string_view text) const
{
    // The size test also keeps `at` within `text` in the loop, where substr would throw past the
    // end. Pieces are compared in place, without joining them.
    if (text.size() != totalLength)
        return false;
    std::size_t at = 0;
    for (const RyTextPiece& piece : pieces) {
        const std::string_view bytes = pieceBytes_(piece);
        if (text.substr(at, bytes.size()) != bytes)
            return false;
        at += piece.length;
    }
    return true;
}

int RyTextBuffer::lineCount() const
{
    if (indexValid)
        return saturatedLine(static_cast<std::int64_t>(lineStarts.size()));
    return saturatedLine(newlineCount + 1);
}

int RyTextBuffer::lineAtPosition(std::size_t position) const
{
    const std::size_t q = std::min(position, totalLength);
    if (indexValid && !lineStarts.empty()) {
        const auto after = std::upper_bound(lineStarts.begin(), lineStarts.end(), q);
        return saturatedLine(static_cast<std::int64_t>(after - lineStarts.begin()) - 1);
    }
    return saturatedLine(lineAtPositionByScan_(q));
}

// Pieces ending at or before q add their stored feed counts; only the piece holding q is read, and
// only up to q.
std::int64_t RyTextBuffer::lineAtPositionByScan_(std::size_t q) const
{
    std::int64_t line = 0;
    std::size_t start = 0;
    for (const RyTextPiece& piece : pieces) {
        if (start + piece.length <= q) {
            line += piece.newlineCount;
            start += piece.length;
            continue;
        }
        line += countFeeds(pieceBytes_(piece).substr(0, q - start));
        break;
    }
    return line;
}

std::size_t RyTextBuffer::lineStart(int line) const
{
    if (line < 1)
        return 0;
    if (indexValid) {
        const auto entry = static_cast<std::size_t>(line);
        return entry < lineStarts.size() ? lineStarts[entry] : totalLength;
    }
    return lineStartByScan_(line);
}

// Line k starts right after the k-th feed. Pieces are skipped by their counts until the one
// holding that feed, which is then searched byte by byte. When the text has fewer feeds, every
// piece is skipped and the text end is returned.
std::size_t RyTextBuffer::lineStartByScan_(std::int64_t line) const
{
    std::int64_t seen = 0;
    std::size_t start = 0;
    for (const RyTextPiece& piece : pieces) {
        if (seen + piece.newlineCount < line) {
            seen += piece.newlineCount;
            start += piece.length;
            continue;
        }
        const std::string_view bytes = pieceBytes_(piece);
        for (std::size_t j = 0; j < bytes.size(); ++j) {
            if (bytes[j] == '\n' && ++seen == line)
                return start + j + 1;
        }
        break;
    }
    return totalLength;
}

std::size_t RyTextBuffer::lineLength(int line) const
{
    const std::size_t s = lineStart(line);
    // line + 1 would overflow for INT_MAX.
    const std::size_t e = line == INT_MAX ? totalLength : lineStart(line + 1);
    if (s >= e)
        return totalLength - s;
    std::size_t length = e - s;
    if (e <= totalLength && charAt(e - 1) == '\n')
        --length;
    return length;
}

std::string RyTextBuffer::lineText(int line) const
{
    const std::size_t length = lineLength(line);
    if (length == 0)
        return {};
    return slice(lineStart(line), length);
}

void RyTextBuffer::forEachLine(const std::function<void(std::size_t start, std::size_t length)>& visit) const
{
    // lineBegin is carried from piece to piece, so a line spread over several is reported once
    // with its full length. The last visit covers what follows the final feed and happens even for
    // an empty buffer, as (0, 0).
    std::size_t lineBegin = 0;
    std::size_t position = 0;
    for (const RyTextPiece& piece : pieces) {
        if (piece.newlineCount > 0) {
            forEachFeed(pieceBytes_(piece), [&](std::size_t j) {
                visit(lineBegin, position + j - lineBegin);
                lineBegin = position + j + 1;
            });
        }
        position += piece.length;
    }
    visit(lineBegin, totalLength - lineBegin);
}

void RyTextBuffer::rebuildLineIndex()
{
    lineStarts.assign(1, 0);
    std::size_t position = 0;
    for (const RyTextPiece& piece : pieces) {
        forEachFeed(pieceBytes_(piece), [this, position](std::size_t j) { lineStarts.push_back(position + j + 1); });
        position += piece.length;
    }
    newlineCount = static_cast<std::int64_t>(lineStarts.size()) - 1;
    indexValid = true;
}

// A line starting exactly at `position` keeps its start, because the new bytes become part of it;
// later starts move by `length`. Inserting "x\n" at 3 into starts 0, 3, 6 first moves 6 to 8, then
// adds 3 + 1 + 1 = 5, giving 0, 3, 5, 8.
void RyTextBuffer::updateLineIndexAfterInsert_(std::size_t position, std::size_t length, std::int64_t newlines)
{
    if (!indexValid)
        return;
    // An insert on the last line moves nothing and needs no search.
    const std::size_t firstMoved =
        position >= lineStarts.back()
            ? lineStarts.size()
            : static_cast<std::size_t>(std::upper_bound(lineStarts.begin(), lineStarts.end(), position)
                                       - lineStarts.begin());
    for (std::size_t i = firstMoved; i < lineStarts.size(); ++i)
        lineStarts[i] += length;
    if (newlines == 0)
        return;
    const std::string_view inserted = std::string_view(added).substr(added.size() - length);
    auto at = lineStarts.insert(lineStarts.begin() + static_cast<std::ptrdiff_t>(firstMoved),
                                static_cast<std::size_t>(newlines), 0);
    forEachFeed(inserted, [&at, position](std::size_t j) { *at++ = position + j + 1; });
}

// A start goes when the feed just before it was erased, that is, when it lies above `position` and
// at most at position + length. Erasing 2 bytes at 2 from starts 0, 3, 6 drops 3 and moves 6 to 4.
// Without erased feeds no start lies in that range, and the shift alone is enough.
void RyTextBuffer::updateLineIndexAfterErase_(std::size_t position, std::size_t length, std::int64_t newlines)
{
    if (!indexValid)
        return;
    if (newlines > 0) {
        const auto first = std::upper_bound(lineStarts.begin(), lineStarts.end(), position);
        const auto last = std::upper_bound(first, lineStarts.end(), position + length);
        lineStarts.erase(first, last);
    }
    const auto after = std::upper_bound(lineStarts.begin(), lineStarts.end(), position);
    for (auto it = after; it != lineStarts.end(); ++it)
        *it -= length;
}
