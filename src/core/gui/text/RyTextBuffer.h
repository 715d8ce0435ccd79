// RyTextBuffer: the piece table behind every plain-text edit.
//
// The text is never rewritten in place: an edit appends its bytes to an
// append buffer and rearranges a list of pieces that point into the base
// text (set by setText) or into that append buffer. Positions are byte
// offsets into UTF-8 text and counts are byte counts; keeping positions on
// character boundaries is the caller's job (RyUtf8Boundaries.h helps). Only
// the line feed (10) separates lines; a carriage return is an ordinary byte.
//
// Nothing fails: positions and counts are clamped, lines out of range give
// the text end or 0, charAt past the end gives 0. Allocation failure
// propagates as std::bad_alloc.
//
// Line lookups: every setText ends with a valid line-start index, which
// insert and erase keep up to date; a buffer that has only ever been
// inserted into keeps no index and answers line queries by walking its
// pieces. Callers that visit every line use forEachLine, one walk, rather
// than lineStart per line (which scans without an index).
//
// Line numbers are 32-bit: lineCount and lineAtPosition saturate at
// INT_MAX for texts with more lines; nothing is refused.
//
// Memory: the bytes of erased pieces stay in the append buffer until it
// outgrows max(1 MiB, 2 x length); the buffer then compacts itself to one
// base piece. Compaction changes only the piece count, never the text or
// whether the index is valid.
//
// Threads: a value with one owner; const use from several threads is not
// safe (const lookups refresh a cache of piece start positions).
// Not copyable or movable: the base pointer refers into the buffer itself.
#pragma once

#include "core/gui/text/RyTextPiece.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class RyTextBuffer {
public:
    RyTextBuffer() = default;
    ~RyTextBuffer();
    RyTextBuffer(const RyTextBuffer&) = delete;
    RyTextBuffer& operator=(const RyTextBuffer&) = delete;

    // Replaces the whole content; the line index is valid afterwards.
    void setText(std::string_view text);
    // Inserts `text` before `position` (clamped to length()); an empty text
    // does nothing.
    void insert(std::size_t position, std::string_view text);
    // Removes up to `count` bytes from `position` (both clamped).
    void erase(std::size_t position, std::size_t count);

    // The byte at `position`; 0 at or past length().
    char charAt(std::size_t position) const;
    // Up to `count` bytes from `position`, clipped at the text end.
    std::string slice(std::size_t position, std::size_t count) const;
    std::string text() const;
    bool equals(std::string_view text) const;
    std::size_t length() const { return totalLength; }

    // Lines counted from 0; the last line is the one after the last line
    // feed, so a text ending in a line feed has an empty last line.
    int lineCount() const;
    // The line holding `position` (clamped); length() is on the last line.
    int lineAtPosition(std::size_t position) const;
    // First byte of `line`: 0 below 1, length() past the last line.
    std::size_t lineStart(int line) const;
    // Length of `line` without its line feed; 0 past the last line.
    std::size_t lineLength(int line) const;
    std::string lineText(int line) const;

    // Calls `visit(start, length)` for every line in order (length without
    // the line feed), walking the pieces once whatever the index state.
    void forEachLine(const std::function<void(std::size_t start, std::size_t length)>& visit) const;

    // The bytes of one source: the append buffer for 1, else the base.
    std::string_view sourceData(std::int32_t source) const;
    // One byte of a source; 0 at or past its length.
    char sourceCharAt(std::int32_t source, std::size_t offset) const;
    // Line feeds among `count` bytes at `offset` of a source (clamped to the
    // source); 0 for an empty source.
    std::int64_t countLineBreaks(std::int32_t source, std::size_t offset, std::size_t count) const;

    // Recomputes the line-start index from the pieces and marks it valid.
    void rebuildLineIndex();
    // Drops a mapped base source (unmaps the view, closes the file); does
    // nothing unless one is attached.
    void releaseMappedBase();

    // Inspection for tests and benchmarks.
    bool isIndexValid() const { return indexValid; }
    const std::vector<RyTextPiece>& pieceList() const { return pieces; }
    std::size_t appendBufferLength() const { return added.size(); }
    const std::vector<std::size_t>& lineStartsForTest() const { return lineStarts; }

private:
    // Returns the index of the piece that starts at `position` (clamped by
    // the caller), splitting the piece that covers it when needed.
    std::size_t splitAt_(std::size_t position);
    // The piece covering `position` (< totalLength) and its start.
    std::size_t pieceIndexAt_(std::size_t position) const;
    void refreshPieceStarts_() const;
    void updateLineIndexAfterInsert_(std::size_t position, std::size_t length, std::int64_t newlines);
    void updateLineIndexAfterErase_(std::size_t position, std::size_t length, std::int64_t newlines);
    std::size_t lineStartByScan_(std::int64_t line) const;
    std::int64_t lineAtPositionByScan_(std::size_t position) const;
    void compactIfOversized_();
    std::string_view pieceBytes_(const RyTextPiece& piece) const;

    std::string baseText;
    const char* baseData = nullptr;
    std::size_t baseLength = 0;
    bool mapped = false;
    int fileHandle = -1;
    void* mappingHandle = nullptr;  // no counterpart on Linux; stays null
    std::string added;
    std::vector<RyTextPiece> pieces;
    std::size_t totalLength = 0;
    // Newline counts are kept exact in 64 bits; only the int-valued line
    // answers saturate.
    std::int64_t newlineCount = 0;
    std::vector<std::size_t> lineStarts;
    bool indexValid = false;

    // Start position of each piece; entries below pieceStartsValid_ are
    // current. An edit marks the entries behind it stale, and the next
    // lookup that needs them recomputes only that tail, so a run of appends
    // never walks the list.
    mutable std::vector<std::size_t> pieceStarts_;
    mutable std::size_t pieceStartsValid_ = 0;
};
