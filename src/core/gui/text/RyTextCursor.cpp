/*
 * Moves a position and its anchor through a document's block structure. Each move works on a local
 * position, asks the document for the block and offset at every step, and stores the clamped
 * result at the end. Positions are not adjusted when the document is edited elsewhere, so the
 * moves have to cope with one that now lies past the end.
 */
#include "core/gui/text/RyTextCursor.h"

#include <algorithm>
#include <cctype>

namespace {

bool isCursorBlank(char c)
{
    // isspace is undefined for negative values, which bytes of 0x80 and up are where char is
    // signed; hence the cast.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

int RyTextCursor::clampPosition(int position) const
{
    if (document_ == nullptr) {
        return 0;
    }
    return std::clamp(position, 0, document_->characterCount());
}

bool RyTextCursor::movePosition(MoveOperation operation, MoveMode mode, int n)
{
    if (document_ == nullptr) {
        return false;
    }
    RyTextDocument& doc = *document_;
    const int count = doc.characterCount();
    const int steps = (operation == StartOfLine || operation == EndOfLine) ? 1 : n;
    int p = position_;
    RyString text;
    if (operation == WordLeft || operation == WordRight) {
        // Word moves scan the joined text, whose byte indices match document positions. It is
        // fetched once, as no step changes the document.
        text = doc.toPlainText();
    }
    for (int step = 0; step < steps; ++step) {
        // Each step depends on p alone, so once a step leaves p where it was
        // every further one would too; a huge n costs no more than the text.
        const int before = p;
        const RyTextDocument::Location at = doc.findBlockByPosition(p);
        switch (operation) {
        case Start:
            p = 0;
            break;
        case End:
            p = count;
            break;
        case Left:
            // A position left beyond a shortened text counts as the end: with p 9 and count 5 the
            // result is 4.
            p = std::max(0, std::min(p, count) - 1);
            break;
        case Right:
            p = std::min(count, std::max(p, 0) + 1);
            break;
        case Up:
            if (at.block > 0) {
                const int target = at.block - 1;
                // From offset 7 into a block of length 3 this lands on 3. The old offset is not
                // remembered, so a further step into a longer block stays at 3.
                p = doc.blockStartPosition(target, std::min(at.offset, doc.block(target).length()));
            }
            break;
        case Down:
            if (at.block + 1 < doc.blockCount()) {
                const int target = at.block + 1;
                p = doc.blockStartPosition(target, std::min(at.offset, doc.block(target).length()));
            }
            break;
        case StartOfLine:
        case StartOfBlock:
            p = doc.blockStartPosition(at.block, 0);
            break;
        case EndOfLine:
        case EndOfBlock:
            p = doc.blockStartPosition(at.block, doc.block(at.block).length());
            break;
        case NextBlock:
            if (at.block + 1 < doc.blockCount()) {
                p = doc.blockStartPosition(at.block + 1, 0);
            }
            break;
        case PreviousBlock:
            if (at.block > 0) {
                p = doc.blockStartPosition(at.block - 1, 0);
            }
            break;
        case WordLeft: {
            std::size_t i = static_cast<std::size_t>(std::clamp<std::int64_t>(p, 0, std::int64_t(text.size())));
            // Blanks are passed first, then the word before them: in "foo bar  " position 9 goes
            // to 7 and then to 4. Line feeds are blanks too, so words are found across blocks.
            while (i > 0 && isCursorBlank(text[i - 1])) {
                --i;
            }
            while (i > 0 && !isCursorBlank(text[i - 1])) {
                --i;
            }
            p = static_cast<int>(i);
            break;
        }
        case WordRight: {
            std::size_t i = static_cast<std::size_t>(std::clamp<std::int64_t>(p, 0, std::int64_t(text.size())));
            // The order is reversed here, so the move ends at the start of the next word: in "foo
            // bar" 0 goes to 3, then to 4.
            while (i < text.size() && !isCursorBlank(text[i])) {
                ++i;
            }
            while (i < text.size() && isCursorBlank(text[i])) {
                ++i;
            }
            p = static_cast<int>(std::min<std::size_t>(i, static_cast<std::size_t>(count)));
            break;
        }
        default:
            break;
        }
        if (p == before) {
            break;
        }
    }
    position_ = clampPosition(p);
    // This runs even when nothing moved, so NoMove with MoveAnchor still drops the selection.
    if (mode == MoveAnchor) {
        anchor_ = position_;
    }
    return true;
}

void RyTextCursor::setPosition(int position, MoveMode mode)
{
    position_ = clampPosition(position);
    if (mode == MoveAnchor) {
        anchor_ = position_;
    }
}

void RyTextCursor::setSelection(int anchor, int position)
{
    anchor_ = clampPosition(anchor);
    position_ = clampPosition(position);
}

void RyTextCursor::removeSelectedText()
{
    if (document_ == nullptr || !hasSelection()) {
        return;
    }
    // The start is saved before the removal, since it depends on both fields reset below.
    const int start = selectionStart();
    document_->removeText(start, selectionEnd() - start);
    position_ = start;
    anchor_ = start;
}
