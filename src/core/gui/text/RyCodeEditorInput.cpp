// The code editor's mouse and key handling: fold-marker clicks, drag
// selection with auto-scroll, hover tool tips, tab stops and the automatic
// indentation on Enter and on a closing brace.
#include "core/gui/text/RyCodeEditor.h"

#include "core/gui/events/KeyCharacters.h"
#include "core/gui/events/KeyCodes.h"
#include "core/gui/events/KeyEvent.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/itemviews/RyCompleter.h"
#include "core/gui/itemviews/RyStandardItem.h"
#include "core/gui/itemviews/RyStandardItemModel.h"
#include "core/gui/widgets/RyAliveGuard.h"
#include "core/gui/widgets/RyScrollBar.h"
#include "core/runtime/RyTimer.h"

#include <algorithm>
#include <climits>
#include <vector>

namespace {

// Turns mouse and key events into cursor moves, selections, edits and folds. A press sets
// selecting_, moves extend the selection and store dragPoint_, and the auto-scroll timer repeats
// the last step from that point until a step changes nothing or the drag is over. Keys are offered
// to the completer first, then to the editor's own shortcuts and indentation rules, and what is
// left goes to the plain text edit. Handlers save the old cursor and anchor before acting, because
// notifyCursorChanges() needs them afterwards. Calls that can run outside code are followed by
// alive checks before members are used again.
constexpr std::int32_t kCodeEditorTabKey = 9;

}  // namespace

// ---- helpers -------------------------------------------------------------------------

bool RyCodeEditor::scrollBarTakes_(int x, int y) const
{
    for (RyScrollBar* bar : {verticalScrollBar_.data(), horizontalScrollBar_.data()}) {
        if (bar == nullptr)
            continue;
        // A bar being dragged keeps the mouse even when the pointer has left its rectangle, so a
        // scroll drag does not turn into a text selection.
        if (bar->isDragging())
            return true;
        const RyRect g = bar->geometry();
        // The right and bottom edges are excluded, so a point on them belongs to the neighbouring
        // area.
        if (bar->getVisible() && x >= g.x && y >= g.y && x < g.x + g.width && y < g.y + g.height)
            return true;
    }
    return false;
}

void RyCodeEditor::replaceWithUndo_(std::string_view text)
{
    // replaceSelection records the step (kind 0) and emits textChanged.
    replaceSelection(text, EditOther);
}

void RyCodeEditor::setCompleter(RyCompleter* completer)
{
    // Null turns completion off: the methods that use the completer test the pointer first.
    completer_ = completer;
}

RyCompleter* RyCodeEditor::completer() const noexcept
{
    return completer_.data();
}

void RyCodeEditor::hideCompletionPopup_()
{
    if (RyCompleter* completer = completer_.data())
        completer->hidePopup();
}

void RyCodeEditor::updateCompletion(bool forced)
{
    RyCompleter* completer = completer_.data();
    if (completer == nullptr)
        return;
    const std::string prefix = completionPrefix();
    // With a minimum of 3, "st" hides the pop-up and "str" goes on to complete, while a forced
    // call skips the test. The lower bound of 0 keeps a negative setting from becoming a huge
    // unsigned number.
    if (!forced && !(autoCompletion_ && prefix.size() >= static_cast<std::size_t>(std::max(minCompletionPrefix_, 0)))) {
        completer->hidePopup();
        return;
    }
    RyAliveGuard alive(this);
    const RyPointer<RyCompleter> held(completer);
    // Without a provider, or with a model of another type, the completer works on whatever its
    // model already holds.
    if (completionProvider_) {
        if (auto* model = dynamic_cast<RyStandardItemModel*>(completer->model())) {
            const RyPointer<RyStandardItemModel> modelAlive(model);
            model->clear();
            const std::vector<RyCompletionItem> items =
                completionProvider_(this, RyString(prefix), static_cast<int>(std::min<std::size_t>(cursorPosition(), INT_MAX)),
                                    forced);
            // The provider may have deleted the editor, the completer or the model.
            if (alive.gone() || held.isNull() || modelAlive.isNull())
                return;
            for (const RyCompletionItem& entry : items) {
                auto* item = new RyStandardItem(entry.label);
                // The label is what the list shows, and the edit text is what goes into the
                // document. A missing insert text falls back to the label.
                item->setEditText(entry.insertText.isEmpty() ? entry.label : entry.insertText);
                if (!entry.detail.isEmpty())
                    item->setToolTip(entry.detail);
                model->appendRow(item);
                // Checked after each row, because appending can notify others who may delete the
                // editor, the completer or the model.
                if (alive.gone() || held.isNull() || modelAlive.isNull())
                    return;
            }
        }
    }
    // The completer needs its widget and prefix before complete() opens the list at the cursor.
    completer->setWidget(this);
    completer->setCompletionPrefix(RyString(prefix));
    if (alive.gone() || held.isNull())
        return;
    completer->complete(cursorRect());
}

std::string RyCodeEditor::completionPrefix() const
{
    // The prefix runs from the start of the word to the cursor and ignores the rest of the word
    // behind it. It is empty when no word ends at the cursor.
    const std::size_t end = std::min(cursorPosition(), length());
    const std::size_t start = wordStartBefore(end);
    return start < end ? textRange(start, end - start) : std::string();
}

std::string RyCodeEditor::indentationOfLine(int line) const
{
    if (line < 0 || line >= lineCount())
        return {};
    const std::string text = lineText(line);
    const int tab = std::max(tabWidth_, 1);
    // Measured in columns, and the result is made of spaces even where the line uses tabs. With a
    // tab width of 4, a space and a tab give 1 and then 4. A line of blanks only counts in full.
    std::size_t width = 0;
    for (const char c : text) {
        if (c == ' ')
            ++width;
        else if (c == '\t')
            width += static_cast<std::size_t>(tab) - width % static_cast<std::size_t>(tab);
        else
            break;
    }
    return std::string(width, ' ');
}

std::string RyCodeEditor::indentationAtPosition(std::size_t position) const
{
    return indentationOfLine(lineAtPosition(position));
}

std::string RyCodeEditor::braceIndentation() const
{
    // The fold lexer's rules, up to the cursor, keeping the open braces.
    const std::string before = textRange(0, std::min(cursorPosition(), length()));
    enum class Scan { Normal, LineComment, BlockComment, DoubleQuoted, SingleQuoted };
    Scan state = Scan::Normal;
    bool escaped = false;
    // Offsets rather than line numbers, because indentationAtPosition() takes a position. The
    // states must stay in step with scanFoldRegions(), or a brace would be indented after an
    // opener that folding does not see.
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < before.size(); ++i) {
        const char c = before[i];
        switch (state) {
        case Scan::Normal:
            if (c == '"' || c == '\'') {
                state = c == '"' ? Scan::DoubleQuoted : Scan::SingleQuoted;
                escaped = false;
            } else if (c == '/' && i + 1 < before.size() && (before[i + 1] == '/' || before[i + 1] == '*')) {
                state = before[i + 1] == '/' ? Scan::LineComment : Scan::BlockComment;
                ++i;
            } else if (c == '{') {
                open.push_back(i);
            } else if (c == '}' && !open.empty()) {
                open.pop_back();
            }
            break;
        case Scan::LineComment:
            if (c == '\n')
                state = Scan::Normal;
            break;
        case Scan::BlockComment:
            if (c == '*' && i + 1 < before.size() && before[i + 1] == '/') {
                state = Scan::Normal;
                ++i;
            }
            break;
        case Scan::DoubleQuoted:
        case Scan::SingleQuoted:
            if (escaped)
                escaped = false;
            else if (c == (state == Scan::DoubleQuoted ? '"' : '\''))
                state = Scan::Normal;
            else if (c == '\\')
                escaped = true;
            break;
        }
    }
    // No brace is open, so the line gives up one tab width of its own indentation: with a width of
    // 4, six columns become 2, and four or fewer become none.
    if (open.empty()) {
        const std::string own = indentationAtPosition(cursorPosition());
        const auto tab = static_cast<std::size_t>(std::max(tabWidth_, 0));
        return own.size() > tab ? own.substr(0, own.size() - tab) : std::string();
    }
    // The innermost open brace decides, and the closing brace gets the indentation of the line
    // that brace stands on.
    return indentationAtPosition(open.back());
}

int RyCodeEditor::visualColumn() const
{
    const int line = lineAtPosition(cursorPosition());
    const std::size_t start = lineStart(line);
    const std::size_t end = std::min(cursorPosition(), start + lineLength(line));
    const int tab = std::max(tabWidth_, 1);
    int column = 0;
    // A tab jumps to the next multiple of the tab width. With a width of 4, "a", a tab and "b"
    // lead to columns 1, 4 and 5.
    for (std::size_t i = start; i < end; ++i)
        column = charAt(i) == '\t' ? column + tab - column % tab : column + 1;
    return column;
}

void RyCodeEditor::insertTabStop()
{
    const int tab = std::max(tabWidth_, 1);
    // Fills up to the next tab stop: at column 6 with a width of 4 it inserts 2 spaces, and at
    // column 8 a full 4.
    int n = tab - visualColumn() % tab;
    if (n == 0)
        n = tab;
    replaceWithUndo_(std::string(static_cast<std::size_t>(n), ' '));
}

void RyCodeEditor::unindentCurrentLine()
{
    if (isReadOnly())
        return;
    const int line = lineAtPosition(cursorPosition());
    const std::size_t start = lineStart(line);
    const std::size_t n = lineLength(line);
    std::size_t removed = 0;
    // One leading tab counts as a whole step. Otherwise up to one tab width of spaces goes, and
    // the count ends early at the first other character.
    if (n > 0 && charAt(start) == '\t') {
        removed = 1;
    } else {
        while (removed < n && removed < static_cast<std::size_t>(std::max(tabWidth_, 0)) &&
               charAt(start + removed) == ' ')
            ++removed;
    }
    if (removed == 0)
        return;
    // Taken before the selection below moves the cursor.
    const std::size_t cursor = cursorPosition();
    // One undo step of its own: the leading blanks replaced by nothing.
    setSelection(start, start + removed);
    replaceWithUndo_({});
    // The cursor stays on its character, or goes to the line start if it stood in the removed
    // blanks. With 4 removed, column 6 becomes 2 and column 3 becomes 0.
    setCursorPosition(cursor >= start + removed ? cursor - removed : start);
}

void RyCodeEditor::newlineWithAutoIndent()
{
    // The indentation and both neighbouring characters are read before the edit, since they
    // describe the line as it was before the break.
    const std::string indent = indentationOfLine(lineAtPosition(cursorPosition()));
    const char before = previousNonBlankOnCursorRow(cursorPosition());
    const char after = nextNonBlankOnCursorRow(cursorPosition());
    std::string text = "\n" + indent;
    if (before == '{') {
        text += std::string(static_cast<std::size_t>(std::max(tabWidth_, 0)), ' ');
        if (after == '}') {
            // Between two braces the closing one moves to a line of its own at the old
            // indentation, and a deeper empty line is left between them. Both breaks go in with
            // one replacement.
            text += "\n" + indent;
            replaceWithUndo_(text);
            // Steps back over the last break and its indentation to the end of the deeper line:
            // with 4 columns of indentation that is 5 characters. The cap keeps the unsigned
            // subtraction from wrapping.
            const std::size_t back = std::min(cursorPosition(), indent.size() + 1);
            setCursorPosition(cursorPosition() - back);
            return;
        }
    }
    replaceWithUndo_(text);
}

void RyCodeEditor::closeBraceDedent()
{
    if (isReadOnly())
        return;
    // Worked out before the selection and the edit, because it reads the text up to the cursor.
    // The caller has checked that only blanks precede the cursor on this row, as everything
    // between the row start and the cursor is replaced.
    const std::string indent = braceIndentation();
    const int line = lineAtPosition(cursorPosition());
    const std::size_t rowStart = lineStart(line);
    const std::size_t cursor = std::min(cursorPosition(), length());
    // The blanks before the cursor become the brace's indentation and the
    // brace, as one undo step.
    setSelection(rowStart, cursor);
    replaceWithUndo_(indent + "}");
    // rowStart is still valid here, because the replacement began at that position and changed
    // nothing before it.
    setCursorPosition(rowStart + indent.size() + 1);
}

// ---- mouse -----------------------------------------------------------------------------

void RyCodeEditor::mousePressEvent(MouseEvent* event)
{
    hideCompletionPopup_();
    const std::size_t oldPosition = cursorPosition();
    const std::size_t oldAnchor = anchor();
    const std::size_t oldEnd = cursorPosition();
    const int x = event->x();
    const int y = event->y();
    if (event->button() == RyMouseButton::Left) {
        // The markers are tested before the scroll bars and the text, so a click on one neither
        // moves the cursor to the point nor starts a drag.
        const int marker = foldMarkerAt(x, y);
        if (marker >= 0) {
            // Accepted before the toggle, and the handler returns straight after it, because the
            // editor may not survive toggleFold().
            event->accept();
            (void)toggleFold(marker);
            return;
        }
    }
    // The view is noted here and restored below, so placing the cursor by mouse does not scroll
    // the text under the pointer.
    const int row = firstVisibleRow();
    const int offset = horizontalOffset_;
    RyAliveGuard alive(this);
    if (scrollBarTakes_(x, y)) {
        event->ignore();
    } else if (containsPoint(x, y)) {
        if (isEnabled())
            setFocus(true);
        // Taking the focus can run handlers that delete the editor.
        if (alive.gone())
            return;
        const bool extend = event->shift();
        // A shift press extends from the existing anchor, or from the old cursor when nothing was
        // selected. It must be read before moveCursorToPoint() changes the cursor.
        const std::size_t keepAnchor = extend && !hasSelection() ? cursorPosition() : anchor();
        moveCursorToPoint(x, y);
        setSelection(extend ? keepAnchor : cursorPosition(), cursorPosition());
        // From here on mouse moves extend the selection, and the auto-scroll may run.
        selecting_ = true;
        event->accept();
        update();
    }
    setScrollPosition(row, offset);
    if (RyTimer* timer = autoScrollTimer_.data())
        timer->stop();
    notifyCursorChanges(oldPosition, oldAnchor, oldEnd);
}

void RyCodeEditor::mouseReleaseEvent(MouseEvent* event)
{
    const std::size_t oldPosition = cursorPosition();
    const std::size_t oldAnchor = anchor();
    RyTimer* timer = autoScrollTimer_.data();
    if (scrollBarTakes_(event->x(), event->y())) {
        if (timer != nullptr)
            timer->stop();
        notifyCursorChanges(oldPosition, oldAnchor, oldPosition);
        return;
    }
    const int row = firstVisibleRow();
    const int offset = horizontalOffset_;
    if (selecting_) {
        // Cleared first, so a timer tick arriving during the calls below finds the drag finished.
        selecting_ = false;
        event->accept();
        offerMouseSelection();
        update();
    }
    setScrollPosition(row, offset);
    // Fetched again instead of reusing the pointer from the top, since the calls in between may
    // have run other code.
    if ((timer = autoScrollTimer_.data()) != nullptr)
        timer->stop();
    notifyCursorChanges(oldPosition, oldAnchor, oldPosition);
}

void RyCodeEditor::mouseDoubleClickEvent(MouseEvent* event)
{
    const std::size_t oldPosition = cursorPosition();
    const std::size_t oldAnchor = anchor();
    // A double click on a scroll bar leaves the selection and the cursor alone.
    if (scrollBarTakes_(event->x(), event->y()))
        return;
    const int row = firstVisibleRow();
    const int offset = horizontalOffset_;
    if (containsPoint(event->x(), event->y())) {
        RyAliveGuard alive(this);
        if (isEnabled())
            setFocus(true);
        if (alive.gone())
            return;
        moveCursorToPoint(event->x(), event->y());
        // The word is searched in both directions from the click: in "foo bar" a click at position
        // 5 selects 4 to 7. Where no word touches the point, both ends meet and the selection is
        // empty.
        std::size_t start = wordStartBefore(cursorPosition());
        std::size_t end = cursorPosition();
        while (end < length() && isWordChar(charAt(end)))
            ++end;
        if (start == end)
            start = end = cursorPosition();
        setSelection(start, end);
        event->accept();
        offerMouseSelection();
        update();
    }
    setScrollPosition(row, offset);
    if (RyTimer* timer = autoScrollTimer_.data())
        timer->stop();
    notifyCursorChanges(oldPosition, oldAnchor, oldPosition);
}

void RyCodeEditor::mouseMoveEvent(MouseEvent* event)
{
    const std::size_t oldPosition = cursorPosition();
    const std::size_t oldAnchor = anchor();
    RyTimer* timer = autoScrollTimer_.data();
    if (scrollBarTakes_(event->x(), event->y())) {
        // The base class handles moves over a scroll bar, and the text auto-scroll stops
        // meanwhile.
        RyWidget::mouseMoveEvent(event);
        if (timer != nullptr)
            timer->stop();
        return;
    }
    RyAliveGuard alive(this);
    if (selecting_) {
        const int row = firstVisibleRow();
        const int offset = horizontalOffset_;
        const std::size_t before = cursorPosition();
        moveCursorToPoint(event->x(), event->y());
        // The anchor stays where the press put it, and only the cursor end follows the pointer.
        setSelection(anchor(), cursorPosition());
        event->accept();
        if (cursorPosition() != before)
            update();
        setHover(containsPoint(event->x(), event->y()));
        if (alive.gone())
            return;
        // The saved view is restored before autoScrollStep(), so that scrolling during a drag
        // comes from that step alone. Done afterwards, it would undo the step.
        setScrollPosition(row, offset);
        // Kept for the timer, which has to go on scrolling while the pointer rests outside the
        // viewport and sends no moves.
        dragPoint_ = RyPoint(event->x(), event->y());
        if (autoScrollStep(dragPoint_.x, dragPoint_.y))
            event->accept();
        if ((timer = autoScrollTimer_.data()) != nullptr) {
            // The timer runs only while the pointer is above or below the viewport; back inside,
            // the moves themselves are enough.
            if (verticalSideOfPoint(dragPoint_.x, dragPoint_.y) != 0)
                timer->start();
            else
                timer->stop();
        }
    } else if (timer != nullptr) {
        timer->stop();
    }
    updateHoverAndToolTip(event);
    if (alive.alive())
        notifyCursorChanges(oldPosition, oldAnchor, oldPosition);
}

bool RyCodeEditor::autoScrollStep(int x, int y)
{
    const RyRect v = viewportRect();
    if (!selecting_ || v.height <= 0)
        return false;
    int direction = 0;
    std::int64_t distance = 0;
    if (y < v.y) {
        direction = -1;
        distance = std::int64_t(v.y) - y;
    } else if (y >= v.y + v.height) {
        direction = 1;
        // The first pixel below the viewport counts as distance 1. The sums are 64-bit, so extreme
        // coordinates cannot overflow.
        distance = std::int64_t(y) - (std::int64_t(v.y) + v.height) + 1;
    } else {
        return false;
    }
    // The speed grows with the distance: at a line height of 20, a pointer 45 pixels outside
    // scrolls 45 / 20 + 1 = 3 rows, and one just outside scrolls 1.
    const std::int64_t steps = std::max<std::int64_t>(distance / std::max(lineHeight(), 1) + 1, 1);
    const int rowBefore = firstVisibleRow();
    const std::size_t cursorBefore = cursorPosition();
    const std::int64_t row = std::int64_t(rowBefore) + direction * steps;
    // The target row is held between 0 and the last full page, or to 0 when the whole text fits on
    // one page.
    setFirstVisibleRow(static_cast<int>(
        std::clamp<std::int64_t>(row, 0, std::max(visibleRowCount() - rowsPerPage(), 0))));
    // The cursor follows after the scroll, because the same point now lies over another row.
    moveCursorToPoint(x, y);
    setSelection(anchor(), cursorPosition());
    RyPointer<RyCodeEditor> alive(this);
    updateScrollBars();
    if (alive.isNull())
        return true;
    // False means that neither the view nor the cursor moved, as at the end of the text, which
    // lets onAutoScrollTick_() stop the timer.
    if (firstVisibleRow() == rowBefore && cursorPosition() == cursorBefore)
        return false;
    update();
    return true;
}

void RyCodeEditor::onAutoScrollTick_()
{
    RyTimer* timer = autoScrollTimer_.data();
    // A tick can still arrive after the drag has ended, and it then only stops the timer.
    if (!selecting_) {
        if (timer != nullptr)
            timer->stop();
        return;
    }
    const std::size_t oldPosition = cursorPosition();
    const std::size_t oldAnchor = anchor();
    // Repeats the step with the last drag point, as there is no mouse event to take one from.
    if (autoScrollStep(dragPoint_.x, dragPoint_.y)) {
        notifyCursorChanges(oldPosition, oldAnchor, oldPosition);
    } else if ((timer = autoScrollTimer_.data()) != nullptr) {
        timer->stop();
    }
}

void RyCodeEditor::updateAutoScrollTimer()
{
    RyTimer* timer = autoScrollTimer_.data();
    if (timer == nullptr)
        return;
    // The same rule as in mouseMoveEvent(), for use where there is no event at hand.
    if (selecting_ && verticalSideOfPoint(dragPoint_.x, dragPoint_.y) != 0)
        timer->start();
    else
        timer->stop();
}

void RyCodeEditor::updateHoverAndToolTip(const MouseEvent* event)
{
    const int before = hoveredFoldLine_;
    RyString tip;
    // A null event stands for no pointer position: the hover is cleared and the tip stays empty.
    if (event == nullptr) {
        hoveredFoldLine_ = -1;
    } else {
        const int marker = foldMarkerAt(event->x(), event->y());
        if (marker >= 0) {
            hoveredFoldLine_ = marker;
            // The index needs no test, since foldMarkerAt() returns a line only when a region
            // starts there.
            tip = foldToolTip(foldRegions_[static_cast<std::size_t>(foldRegionStartingAt(marker))]);
        } else {
            hoveredFoldLine_ = -1;
            const int position = positionAtPoint(event->x(), event->y());
            if (position >= 0) {
                for (const RyCodeDiagnostic& d : diagnostics_) {
                    // The end is excluded: start 10 and length 3 cover 10 to 12, and a length of 0
                    // or less covers nothing. Where diagnostics overlap, the first in the list
                    // gives the tip.
                    if (d.start <= position && position < std::int64_t(d.start) + std::max(d.length, 0)) {
                        tip = d.message;
                        break;
                    }
                }
            }
        }
    }
    RyAliveGuard alive(this);
    if (hoveredFoldLine_ != before)
        update();
    // Also called with an empty tip, so that an earlier one does not stay behind.
    setToolTips(tip);
    (void)alive;
}

// ---- keys ------------------------------------------------------------------------------

void RyCodeEditor::paste()
{
    const RyAliveGuard alive(this);
    RyPlainTextEdit::paste();
    // Pasting changes the text and can run handlers that delete the editor, so nothing is scrolled
    // before this check.
    if (alive.gone())
        return;
    ensureCursorVisible();
}

void RyCodeEditor::keyPressEvent(KeyEvent* event)
{
    const std::size_t oldPosition = cursorPosition();
    const std::size_t oldAnchor = anchor();
    const std::int32_t key = event->key();
    // The character as the plain edit will type it: the event's own, else
    // the one its key gives.
    const char16_t unit = ry::gui::keys::typedCharacter(*event);
    // AltGr reports as Ctrl and Alt together on some keyboards. When such a press yields a
    // character, it must not count as a Ctrl shortcut, so a brace typed with AltGr still reaches
    // the brace rule below.
    const bool altGr = event->ctrl() && event->alt() && unit != 0;
    const bool ctrl = event->ctrl() && !altGr;
    RyAliveGuard alive(this);
    // Common ending of the keys the editor handles itself. Branches that scrolled already pass
    // false.
    const auto finish = [&](bool ensureVisible) {
        if (ensureVisible)
            ensureCursorVisible();
        if (alive.gone())
            return;
        update();
        notifyCursorChanges(oldPosition, oldAnchor, oldPosition);
        event->accept();
    };
    if (RyCompleter* completer = completer_.data()) {
        // Asked first, so an open pop-up can take keys such as Enter or Tab before they indent or
        // break the line.
        if (completer->handleKeyPress(event)) {
            if (alive.gone())
                return;
            update();
            notifyCursorChanges(oldPosition, oldAnchor, oldPosition);
            return;
        }
        if (alive.gone())
            return;
    }
    // Ctrl+Space asks for completion by hand, with no regard to the prefix length or to
    // autoCompletion_.
    if (ctrl && (key == 0x20 || unit == u' ')) {
        updateCompletion(true);
        event->accept();
        return;
    }
    if (ctrl && key == 'V' && isEnabled() && hasFocus()) {
        paste();
        if (alive.gone())
            return;
        hideCompletionPopup_();
        // paste() has already brought the cursor into view.
        finish(false);
        return;
    }
    if (key == kCodeEditorTabKey && !ctrl && !event->alt()) {
        skipFoldRefresh_ = true;
        if (event->shift())
            unindentCurrentLine();
        else
            insertTabStop();
        hideCompletionPopup_();
        finish(true);
        return;
    }
    // Enter with Ctrl is left to the plain edit further down.
    if (ry::gui::keys::isReturn(key) && !ctrl) {
        newlineWithAutoIndent();
        hideCompletionPopup_();
        finish(true);
        return;
    }
    // Only a brace that is first on its row is re-indented. These tests are what
    // closeBraceDedent() relies on, because it replaces everything before the cursor on the row.
    // Other closing braces are typed as they are.
    if (unit == u'}' && !hasSelection() && isCursorRowBlankBefore()) {
        closeBraceDedent();
        hideCompletionPopup_();
        finish(true);
        return;
    }
    const bool editKey = ry::gui::keys::isBackspace(key) || ry::gui::keys::isDelete(key);
    const bool printable = unit >= 0x20 && unit != 0x7f && !ctrl && !event->alt();
    // One such character with nothing selected neither adds nor removes a line. Braces, erasing
    // keys and typing over a selection can change the regions and leave the flag alone.
    if (printable && !editKey && unit != u'{' && unit != u'}' && !hasSelection())
        skipFoldRefresh_ = true;
    // Whether completion follows this key: typing and erasing do; other
    // keys only keep a shown pop-up up to date.
    const bool popupShown = completer_.data() != nullptr && completer_.data()->isPopupVisible();
    // Typing "a" may open the pop-up, an arrow key only refreshes one already shown, and the same
    // holds for keys pressed with Ctrl or Alt.
    const bool completionFollows = (ctrl || event->alt()) ? popupShown : (printable || editKey || popupShown);
    RyPlainTextEdit::keyPressEvent(event);
    if (alive.gone())
        return;
    if (canFold()) {
        // The plain edit knows nothing of folds and may leave the cursor on a hidden line. Down
        // moves it past the fold, other keys to the header, and Shift keeps the anchor so that the
        // selection grows.
        moveCursorOutOfFold(ry::gui::keys::isUp(key) ? 1 : ry::gui::keys::isDown(key) ? 2 : 0, event->shift());
        ensureCursorVisible();
        if (alive.gone())
            return;
    }
    // Runs after the fold correction, because the prefix and the pop-up's place depend on the
    // final cursor.
    if (completionFollows && completer_.data() != nullptr) {
        updateCompletion(false);
        if (alive.gone())
            return;
    }
    notifyCursorChanges(oldPosition, oldAnchor, oldPosition);
}
