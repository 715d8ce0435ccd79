// The plain-text edit's keys, mouse, selection and clipboard.
#include "core/gui/text/RyPlainTextEdit.h"

#include "core/base/RyLogStream.h"
#include "core/gui/app/RyGuiApplication.h"
#include "core/gui/events/KeyCharacters.h"
#include "core/gui/events/KeyCodes.h"
#include "core/gui/events/KeyEvent.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/platform/RyPlatformIntegration.h"
#include "core/platform/gui/XClipboard.h"

#include <algorithm>
#include <string>

namespace {

constexpr const char* kPlainEditInputCategory = "ry.core.gui.text.plaintextedit";
// Used only for the Shift test on a mouse press; key events bring their own shift flag.
constexpr std::int32_t kPlainEditShiftKey = 16;

// handleNavigation_ treats whatever key is left after its tests as Down, so a key added here needs
// its own branch there.
bool isPlainEditNavigationKey(std::int32_t key)
{
    using namespace ry::gui::keys;
    return key == kLeft || key == kRight || key == kHome || key == kEnd || key == kUp || key == kDown;
}

// CRLF first, then a lone CR: both become LF.
std::string plainEditLineFeeds(const std::string& text)
{
    // The result is never longer than the input, so one reserve is enough. "a\r\n\rb" becomes
    // "a\n\nb": the pair gives one line feed, the lone CR another.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

// Null without an application object. Callers test for it, so the edit also works where no
// platform is set up; the Shift test goes through here too.
RyPlatformIntegration* RyPlainTextEdit::clipboardIntegration_()
{
    RyGuiApplication* application = RyGuiApplication::instance();
    return application != nullptr ? application->platformIntegration() : nullptr;
}

// ---- cursor moves on display rows ------------------------------------------------------

void RyPlainTextEdit::moveCursorLeft()
{
    if (cursorPosition_ > 0)
        cursorPosition_ = previousCharPosition(cursorPosition_);
}

void RyPlainTextEdit::moveCursorRight()
{
    if (cursorPosition_ < buffer_.length())
        cursorPosition_ = nextCharPosition(cursorPosition_);
}

void RyPlainTextEdit::moveCursorUp()
{
    // Row and column are those of the display row, so with word wrap on this can stay inside one
    // logical line.
    const RyCursorLocation at = cursorLineColumn();
    if (at.row <= 0)
        return;
    moveCursorToRowColumn_(at.row - 1, at.column);
}

void RyPlainTextEdit::moveCursorDown()
{
    const RyCursorLocation at = cursorLineColumn();
    if (at.row >= rowCount() - 1)
        return;
    moveCursorToRowColumn_(at.row + 1, at.column);
}

void RyPlainTextEdit::moveCursorToRowColumn_(int row, int column)
{
    // The byte column carries over, not the pixel x.
    const std::string t = rowText(row);
    // A negative column counts as 0 and one past the row's end stops there: column 9 carried into
    // a row of 4 bytes gives 4.
    const std::size_t c = std::min<std::size_t>(t.size(), static_cast<std::size_t>(std::max(0, column)));
    // The carried column can fall inside a multi-byte character of the new row. In "aé" column 2
    // is the second byte of é, so the cursor goes back to 1.
    cursorPosition_ = std::min(buffer_.length(), rowStart(row) + charBoundaryAtOrBefore(t, c));
}

void RyPlainTextEdit::moveCursorToRowStart()
{
    cursorPosition_ = cursorLineColumn().rowStart;
}

std::size_t RyPlainTextEdit::moveCursorToRowEnd()
{
    const RyCursorLocation at = cursorLineColumn();
    cursorPosition_ = std::min(buffer_.length(), at.rowStart + rowLength(at.row));
    return cursorPosition_;
}

// ---- selection -------------------------------------------------------------------------

void RyPlainTextEdit::selectAll()
{
    // The anchor is at the start and the moving end at the end, so a following Shift+Left shortens
    // the selection from its end.
    anchor_ = 0;
    selectionEnd_ = cursorPosition_ = buffer_.length();
    update();
}

void RyPlainTextEdit::selectWordAtCursor()
{
    const std::size_t n = buffer_.length();
    if (n == 0)
        return;
    // At the very end there is no byte under the cursor, so the last one is taken. With "foo bar"
    // and the cursor at 7, i becomes 6 and the word found is 4 to 7.
    std::size_t i = std::min(n, cursorPosition_);
    if (i == n && i > 0)
        --i;
    // Off a word the whole text is selected, not the run of blanks or signs around the cursor.
    if (!isWordChar(buffer_.charAt(i))) {
        anchor_ = 0;
        selectionEnd_ = cursorPosition_ = n;
        return;
    }
    std::size_t start = i;
    while (start > 0 && isWordChar(buffer_.charAt(start - 1)))
        --start;
    // Byte i is already known to be a word byte, so the range holds at least that one.
    std::size_t end = i;
    while (end < n && isWordChar(buffer_.charAt(end)))
        ++end;
    anchor_ = start;
    selectionEnd_ = cursorPosition_ = end;
}

// ---- clipboard -------------------------------------------------------------------------

void RyPlainTextEdit::copy()
{
    // With nothing selected the clipboard keeps what it had.
    if (!hasSelection())
        return;
    RyPlatformIntegration* integration = clipboardIntegration_();
    if (integration == nullptr)
        return;
    integration->setClipboardText(RyString(selectedText()));
}

void RyPlainTextEdit::offerMouseSelection()
{
    if (!readOnly_ || !hasSelection())
        return;
    if (RyPlatformIntegration* integration = clipboardIntegration_())
        integration->setSelectionText(RyString(selectedText()));
}

void RyPlainTextEdit::cut()
{
    if (readOnly_)
        return;
    // The copy comes first because replaceSelection takes away the text that it reads.
    copy();
    replaceSelection({}, EditOther);
    ensureCursorVisible();
    update();
}

void RyPlainTextEdit::paste()
{
    if (readOnly_)
        return;
    RyPlatformIntegration* integration = clipboardIntegration_();
    if (integration == nullptr)
        return;
    bool tooLarge = false;
    const std::string offered = integration->clipboardText(kMaxPasteBytes, &tooLarge).toStdString();
    // Tested before the empty check, so that a refused offer is logged whatever string came back
    // with it.
    if (tooLarge) {
        // Another program's offer: hundreds of megabytes would land in the
        // buffer and again in an undo snapshot.
        RY_LOG_WARNING(kPlainEditInputCategory)
            << "Paste refused: the clipboard offers more than " << (kMaxPasteBytes >> 20) << " MiB";
        return;
    }
    // Replacing with empty text is how cut deletes, so an empty clipboard must not get that far or
    // the selection would be lost.
    if (offered.empty())
        return;
    // The platform hands UTF-8 with invalid sequences replaced; a platform
    // that does not is no reason to put them into the buffer.
    replaceSelection(plainEditLineFeeds(ry::plat::gui::sanitizeUtf8(offered)), EditOther);
    ensureCursorVisible();
    update();
}

// ---- keys ------------------------------------------------------------------------------

void RyPlainTextEdit::keyPressEvent(KeyEvent* event)
{
    using namespace ry::gui::keys;
    if (event == nullptr || !isEnabled() || !hasFocus())
        return;
    const char16_t typed = typedCharacter(*event);
    const std::int32_t key = event->key();
    // A half of a surrogate pair waits only for the very next unit.
    if (typed == 0 || event->ctrl())
        interruptTyping();

    // The steps below are tried in turn, and the first that takes the key sets this and shuts out
    // the rest. Shortcuts come before navigation, editing keys, and last of all plain typing.
    bool accepted = false;
    // Ctrl with Alt that yields a character is how AltGr arrives on some layouts. It is not a
    // shortcut and goes on to be typed.
    if (event->ctrl() && (!event->alt() || event->text() == 0))
        accepted = handleShortcut_(key, event->shift());
    if (!accepted && isPlainEditNavigationKey(key))
        accepted = handleNavigation_(key, event->shift());
    // A read-only edit leaves these keys unaccepted.
    if (!accepted && !readOnly_ && (key == kBackspace || key == kDelete || key == kReturn)) {
        if (key == kBackspace)
            backspace();
        else if (key == kDelete)
            deleteForward();
        else
            insertChar('\n');
        accepted = true;
    }
    if (!accepted && key == kEscape)
        accepted = true;
    // Line ends are kept out here; the Return key has already put in its '\n' above.
    if (!accepted && !readOnly_ && typed != 0 && typed != '\r' && typed != '\n') {
        typeUnit(typed);
        accepted = true;
    }
    if (!accepted)
        return;
    event->accept();
    ensureCursorVisible();
    update();
}

// True means the key is taken, even when nothing changed, as with Ctrl+X in a read-only edit.
// Letters are compared as capitals whatever the shift state; shift matters only for Z.
bool RyPlainTextEdit::handleShortcut_(std::int32_t key, bool shift)
{
    switch (key) {
    case 'C':
        copy();
        return true;
    case 'X':
        if (!readOnly_) {
            copy();
            replaceSelection({}, EditOther);
            ensureCursorVisible();
            update();
        }
        return true;
    case 'V':
        paste();
        return true;
    case 'A':
        selectAll();
        return true;
    case 'Z':
        if (shift)
            redo();
        else
            undo();
        return true;
    case 'Y':
        redo();
        return true;
    default:
        return false;
    }
}

bool RyPlainTextEdit::handleNavigation_(std::int32_t key, bool shift)
{
    using namespace ry::gui::keys;
    // The anchor must be fixed before the cursor moves, or the selection would start at the new
    // place.
    if (shift && anchor_ == selectionEnd_)
        anchor_ = cursorPosition_;
    // Without Shift a selection collapses to one edge and the cursor goes no further. From a
    // selection of 3 to 8, Left, Home and Up give 3, while Right, End and Down give 8.
    if (!shift && anchor_ != selectionEnd_) {
        const bool toSmaller = key == kLeft || key == kHome || key == kUp;
        cursorPosition_ = anchor_ = selectionEnd_ =
            toSmaller ? std::min(anchor_, selectionEnd_) : std::max(anchor_, selectionEnd_);
        return true;
    }
    if (key == kLeft)
        moveCursorLeft();
    else if (key == kRight)
        moveCursorRight();
    else if (key == kHome)
        moveCursorToRowStart();
    else if (key == kEnd)
        moveCursorToRowEnd();
    else if (key == kUp)
        moveCursorUp();
    else
        moveCursorDown();
    // Without Shift the anchor follows and the selection stays empty; with Shift it remains behind
    // and the selection grows or shrinks.
    if (!shift)
        anchor_ = cursorPosition_;
    selectionEnd_ = cursorPosition_;
    return true;
}

// ---- mouse -----------------------------------------------------------------------------

bool RyPlainTextEdit::shiftHeldNow_() const
{
    // Without a platform Shift counts as not held, so a click just places the cursor.
    RyPlatformIntegration* integration = clipboardIntegration_();
    return integration != nullptr && integration->keyDown(kPlainEditShiftKey);
}

void RyPlainTextEdit::mousePressEvent(MouseEvent* event)
{
    if (event == nullptr)
        return;
    // A press outside the widget goes to the base class and starts no drag.
    if (event->x() < 0 || event->x() >= width() || event->y() < 0 || event->y() >= height()) {
        RyFrame::mousePressEvent(event);
        return;
    }
    // Must run before the cursor moves: giving up a waiting surrogate half may insert a character,
    // which belongs at the old place.
    interruptTyping();
    if (isEnabled())
        setFocus(true);
    // The key held now, not the modifiers the event carries.
    const bool shift = shiftHeldNow_();
    if (shift && anchor_ == selectionEnd_)
        anchor_ = cursorPosition_;
    moveCursorToPoint(event->x(), event->y());
    if (!shift)
        anchor_ = cursorPosition_;
    selectionEnd_ = cursorPosition_;
    // Move and release events act on the selection only while this is set.
    dragging_ = true;
    ensureCursorVisible();
    event->accept();
    update();
}

void RyPlainTextEdit::mouseMoveEvent(MouseEvent* event)
{
    if (event == nullptr)
        return;
    if (dragging_) {
        // Many moves stay on the same character; comparing with the old position spares a repaint
        // for those.
        const std::size_t old = cursorPosition_;
        moveCursorToPoint(event->x(), event->y());
        selectionEnd_ = cursorPosition_;
        ensureCursorVisible();
        event->accept();
        if (cursorPosition_ != old)
            update();
    }
    RyFrame::mouseMoveEvent(event);
}

void RyPlainTextEdit::mouseReleaseEvent(MouseEvent* event)
{
    // A release that ends no drag is ignored, so it offers no selection either.
    if (event == nullptr || !dragging_)
        return;
    dragging_ = false;
    event->accept();
    offerMouseSelection();
    update();
}

void RyPlainTextEdit::mouseDoubleClickEvent(MouseEvent* event)
{
    if (event == nullptr)
        return;
    if (event->x() < 0 || event->x() >= width() || event->y() < 0 || event->y() >= height())
        return;
    interruptTyping();
    if (isEnabled())
        setFocus(true);
    moveCursorToPoint(event->x(), event->y());
    // Reads the cursor that the line above has just placed, then sets all three positions unless
    // the text is empty.
    selectWordAtCursor();
    ensureCursorVisible();
    event->accept();
    // A double click does not set dragging_, so the release after it cannot be relied on to make
    // this offer.
    offerMouseSelection();
    update();
}
