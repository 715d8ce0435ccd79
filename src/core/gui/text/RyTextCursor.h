// RyTextCursor: a position and an anchor in a RyTextDocument, with the
// moves and the selection removal that callers such as the console's log
// view use. A value holding a non-owning document pointer (null allowed;
// the document must outlive the cursor's use of it). The selection is the
// range between anchor and position.
//
// Every stored position is clamped to 0 .. characterCount of the document
// as it is at the time (0 without a document). GUI thread only.
#pragma once

#include "core/gui/text/RyTextDocument.h"

class RyTextCursor {
public:
    // Both enums have a fixed underlying type, so any int is a legal value;
    // values outside the lists move nothing.
    enum MoveMode : int { MoveAnchor = 0, KeepAnchor = 1 };
    enum MoveOperation : int {
        NoMove = 0,
        Start = 1,
        End = 2,
        Left = 3,
        Right = 4,
        Up = 5,
        Down = 6,
        StartOfLine = 7,
        EndOfLine = 8,
        StartOfBlock = 9,
        EndOfBlock = 10,
        NextBlock = 11,
        PreviousBlock = 12,
        WordLeft = 13,
        WordRight = 14,
    };

    RyTextCursor() = default;
    explicit RyTextCursor(RyTextDocument* document) : document_(document) {}
    RyTextCursor(const RyTextCursor&) = default;
    RyTextCursor(RyTextCursor&&) noexcept = default;
    RyTextCursor& operator=(const RyTextCursor&) = default;
    RyTextCursor& operator=(RyTextCursor&&) noexcept = default;

    RyTextDocument* document() const noexcept { return document_; }
    int position() const noexcept { return position_; }
    int anchor() const noexcept { return anchor_; }
    bool hasSelection() const noexcept { return position_ != anchor_; }
    int selectionStart() const noexcept { return position_ < anchor_ ? position_ : anchor_; }
    int selectionEnd() const noexcept { return position_ < anchor_ ? anchor_ : position_; }

    const RyCharFormat& charFormat() const noexcept { return charFormat_; }
    void setCharFormat(const RyCharFormat& format) { charFormat_ = format; }
    const RyTextBlockFormat& blockFormat() const noexcept { return blockFormat_; }
    void setBlockFormat(const RyTextBlockFormat& format) { blockFormat_ = format; }

    // Applies `operation` n times (StartOfLine and EndOfLine once; n <= 0
    // leaves the position); the anchor follows with MoveAnchor. Left and
    // Right stay inside the text as it was at the call; Up and Down keep the
    // offset, clamped to the target block; words are runs of bytes that are
    // not C-locale whitespace. False only without a document; other
    // operation values move nothing.
    bool movePosition(MoveOperation operation, MoveMode mode = MoveAnchor, int n = 1);
    void setPosition(int position, MoveMode mode = MoveAnchor);
    // Both clamped; both 0 without a document.
    void setSelection(int anchor, int position);
    // Removes the selection from the document (one cross-block removal); the
    // position and the anchor become the selection start.
    void removeSelectedText();
    int clampPosition(int position) const;

private:
    RyTextDocument* document_ = nullptr;
    int position_ = 0;
    int anchor_ = 0;
    RyCharFormat charFormat_;
    RyTextBlockFormat blockFormat_;
};
