#include "core/gui/text/RyPlainTextEdit.h"

#include "core/gui/style/RyStyleSheet.h"
#include "core/gui/text/RyPangoTextMeasurer.h"
#include "core/gui/text/RyUtf8Boundaries.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyTimer.h"

#include <algorithm>
#include <utility>

RyPlainTextEdit::RyPlainTextEdit(RyWidget* parent)
    : RyFrame(parent), measurer_(std::make_shared<RyPangoTextMeasurer>())
{
    setFrameShape(RyFrame::kBox);
    resize(420, 160);
    setCursor(CursorType::IBeam);
    setFocusPolicy(FocusPolicyEnum::Strong);
    RyFont editFont("Segoe UI", 11, 500);
    editFont.setPixelSize(14);
    setFont(editFont);

    ensureCaretTimer_();
}

// The caret timer is a child object and goes with the object tree.
RyPlainTextEdit::~RyPlainTextEdit() = default;

void RyPlainTextEdit::textChanged()
{
    emitSignalByNameAndKey("textChanged", RySignalKey::of(&RyPlainTextEdit::textChanged));
}

// ---- caret -----------------------------------------------------------------------------

void RyPlainTextEdit::onCaretTimeout_()
{
    if (!hasFocus())
        return;
    caretVisible_ = !caretVisible_;
    update();
}

// The blink runs on the loop of the thread the edit is used on. Without an
// application there the edit is no object of that thread (the framework
// gives it the fallback core thread), and a timer made then would post its
// start and stop to that other thread, where they race the edit's own
// destruction; no timer is made until an application runs here, and the
// caret stays steady meanwhile.
bool RyPlainTextEdit::ensureCaretTimer_()
{
    if (caretTimer_)
        return true;
    if (RyCoreApplication::instance() == nullptr)
        return false;
    caretTimer_ = new RyTimer(500, this);
    RyObject::connectLambda(caretTimer_.get(), &RyTimer::timeout, [this] { onCaretTimeout_(); });
    return true;
}

void RyPlainTextEdit::startCaretTimer_()
{
    // A timer made while an earlier application ran must not make a new
    // application of its own when none runs now.
    if (RyCoreApplication::instance() != nullptr && ensureCaretTimer_())
        caretTimer_->start();
}

void RyPlainTextEdit::stopCaretTimer_()
{
    if (caretTimer_)
        caretTimer_->stop();
}

void RyPlainTextEdit::onFocusChanged(const bool& focus)
{
    RyFrame::onFocusChanged(focus);
    caretVisible_ = true;
    if (focus && isVisible())
        startCaretTimer_();
    else
        stopCaretTimer_();
    update();
}

void RyPlainTextEdit::onVisibleChanged(const bool& visible)
{
    RyFrame::onVisibleChanged(visible);
    if (!visible)
        stopCaretTimer_();
    else if (hasFocus())
        startCaretTimer_();
}

// ---- settings --------------------------------------------------------------------------

void RyPlainTextEdit::setPlaceholderText(std::string_view text)
{
    if (placeholderText_ == text)
        return;
    placeholderText_.assign(text);
    update();
}

void RyPlainTextEdit::setTextMeasurer(std::shared_ptr<const RyTextMeasurer> measurer)
{
    measurer_ = measurer ? std::move(measurer) : std::make_shared<RyPangoTextMeasurer>();
    rewrap();
    ensureCursorVisible();
    update();
}

// ---- text ------------------------------------------------------------------------------

std::size_t RyPlainTextEdit::lineStart(int line) const
{
    return line < 0 ? 0 : buffer_.lineStart(line);
}

void RyPlainTextEdit::setPlainText(std::string_view text)
{
    if (buffer_.equals(text))
        return;
    buffer_.setText(text);
    cursorPosition_ = std::min(cursorPosition_, buffer_.length());
    // A kept position may now fall inside a character of the new text.
    cursorPosition_ = charStartAtOrBefore(cursorPosition_);
    anchor_ = selectionEnd_ = cursorPosition_;
    clearUndoRedo();
    rewrap();
    ensureCursorVisible();
    textChanged();
    update();
}

void RyPlainTextEdit::appendPlainText(std::string_view text)
{
    const std::size_t n = buffer_.length();
    if (n > 0 && buffer_.charAt(n - 1) != '\n')
        buffer_.insert(n, "\n");
    buffer_.insert(buffer_.length(), text);
    cursorPosition_ = anchor_ = selectionEnd_ = buffer_.length();
    clearUndoRedo();
    rewrap();
    ensureCursorVisible();
    textChanged();
    update();
}

void RyPlainTextEdit::clear()
{
    if (buffer_.length() == 0)
        return;
    buffer_.setText({});
    cursorPosition_ = anchor_ = selectionEnd_ = 0;
    firstVisibleRow_ = 0;
    clearUndoRedo();
    rewrap();
    textChanged();
    update();
}

// ---- editing ---------------------------------------------------------------------------

void RyPlainTextEdit::insertText(std::size_t position, std::string_view text)
{
    buffer_.insert(charStartAtOrBefore(std::min(buffer_.length(), position)), text);
}

void RyPlainTextEdit::erase(std::size_t position, std::size_t count)
{
    const std::size_t n = buffer_.length();
    const std::size_t p = std::min(n, position);
    if (count == 0 || n == 0 || p == n)
        return;
    buffer_.erase(p, std::min(n - p, count));
}

void RyPlainTextEdit::insertChar(char byte)
{
    if (readOnly_)
        return;
    replaceSelection(std::string_view(&byte, 1), EditTyping);
}

void RyPlainTextEdit::insertPlainText(std::string_view text)
{
    if (readOnly_ || text.empty())
        return;
    replaceSelection(text, EditTyping);
}

void RyPlainTextEdit::replaceSelection(std::string_view text, std::int32_t kind)
{
    if (readOnly_)
        return;
    std::size_t s = cursorPosition_;
    std::size_t e = cursorPosition_;
    if (hasSelection()) {
        s = selectionStart();
        e = selectionEnd();
    }
    const std::size_t f = charStartAtOrBefore(std::min(buffer_.length(), s));
    const std::size_t g = charStartAtOrBefore(std::min(buffer_.length(), e));
    if (f < g) {
        kind = EditOther;
        recordUndo_(EditOther);
        erase(f, g - f);
    } else if (text.empty()) {
        return;
    } else {
        recordUndo_(kind);
    }
    if (!text.empty())
        insertText(f, text);
    cursorPosition_ = anchor_ = selectionEnd_ = std::min(buffer_.length(), f + text.size());
    if (wordWrap_)
        rewrap();
    lastEditPosition_ = cursorPosition_;
    lastEditKind_ = kind;
    textChanged();
}

void RyPlainTextEdit::backspace()
{
    if (readOnly_)
        return;
    if (hasSelection()) {
        replaceSelection({}, EditOther);
        return;
    }
    if (cursorPosition_ == 0 || buffer_.length() == 0)
        return;
    const std::size_t b = charStartAtOrBefore(std::min(buffer_.length(), cursorPosition_));
    const std::size_t c = previousCharPosition(b);
    if (b == c)
        return;
    recordUndo_(EditBackspace);
    erase(c, b - c);
    cursorPosition_ = anchor_ = selectionEnd_ = c;
    if (wordWrap_)
        rewrap();
    lastEditKind_ = EditBackspace;
    lastEditPosition_ = c;
    textChanged();
}

void RyPlainTextEdit::deleteForward()
{
    if (readOnly_)
        return;
    if (hasSelection()) {
        replaceSelection({}, EditOther);
        return;
    }
    const std::size_t c = charStartAtOrBefore(std::min(buffer_.length(), cursorPosition_));
    if (c >= buffer_.length())
        return;
    const std::size_t d = nextCharPosition(c);
    if (d == c)
        return;
    recordUndo_(EditDelete);
    erase(c, d - c);
    // The cursor stays where the deleted character began (a position inside
    // a character is taken back to its start, so it never points mid-way).
    cursorPosition_ = anchor_ = selectionEnd_ = std::min(buffer_.length(), c);
    if (wordWrap_)
        rewrap();
    lastEditKind_ = EditDelete;
    lastEditPosition_ = cursorPosition_;
    textChanged();
}

void RyPlainTextEdit::typeUnit(char16_t unit)
{
    const std::string text = joiner_.feed(unit);
    if (!text.empty())
        insertPlainText(text);
}

void RyPlainTextEdit::interruptTyping()
{
    const std::string text = joiner_.interrupt();
    if (!text.empty())
        insertPlainText(text);
}

// ---- selection and cursor --------------------------------------------------------------

std::string RyPlainTextEdit::selectedText() const
{
    const std::size_t s = selectionStart();
    if (!hasSelection() || s >= buffer_.length())
        return {};
    return buffer_.slice(s, selectionEnd() - s);
}

void RyPlainTextEdit::setCursorPosition(std::size_t position)
{
    cursorPosition_ = anchor_ = selectionEnd_ = charStartAtOrBefore(std::min(buffer_.length(), position));
}

void RyPlainTextEdit::setSelection(std::size_t anchor, std::size_t position)
{
    anchor_ = charStartAtOrBefore(std::min(buffer_.length(), anchor));
    cursorPosition_ = selectionEnd_ = charStartAtOrBefore(std::min(buffer_.length(), position));
}

// ---- undo ------------------------------------------------------------------------------

bool RyPlainTextEdit::canGroupEdit_(std::int32_t kind) const
{
    return kind >= EditTyping && kind <= EditDelete && history_.undoCount() > 0 && kind == lastEditKind_ &&
           !hasSelection() && lastEditPosition_ != kNoPosition && lastEditPosition_ == cursorPosition_;
}

void RyPlainTextEdit::recordUndo_(std::int32_t kind)
{
    if (!undoEnabled_)
        return;
    if (canGroupEdit_(kind)) {
        history_.clearRedo();
        return;
    }
    pushUndoSnapshot_(captureState());
    history_.clearRedo();
    lastEditKind_ = kind;
}

void RyPlainTextEdit::pushUndoSnapshot_(RyEditSnapshot snapshot)
{
    if (undoEnabled_)
        history_.pushUndo(std::move(snapshot));
}

RyEditSnapshot RyPlainTextEdit::captureState() const
{
    RyEditSnapshot snapshot;
    snapshot.text = buffer_.text();
    snapshot.cursorPosition = cursorPosition_;
    snapshot.anchor = anchor_;
    snapshot.selectionEnd = selectionEnd_;
    snapshot.firstVisibleRow = firstVisibleRow_;
    return snapshot;
}

void RyPlainTextEdit::undo()
{
    if (readOnly_ || !undoEnabled_ || history_.undoCount() == 0)
        return;
    std::optional<RyEditSnapshot> previous = history_.takeUndo(captureState());
    if (previous)
        restoreState(*previous);
}

void RyPlainTextEdit::redo()
{
    if (readOnly_ || !undoEnabled_ || history_.redoCount() == 0)
        return;
    std::optional<RyEditSnapshot> next = history_.takeRedo(captureState());
    if (next)
        restoreState(*next);
}

void RyPlainTextEdit::restoreState(const RyEditSnapshot& snapshot)
{
    const bool same = buffer_.equals(snapshot.text);
    buffer_.setText(snapshot.text);
    const std::size_t n = buffer_.length();
    cursorPosition_ = charStartAtOrBefore(std::min(n, snapshot.cursorPosition));
    anchor_ = charStartAtOrBefore(std::min(n, snapshot.anchor));
    selectionEnd_ = charStartAtOrBefore(std::min(n, snapshot.selectionEnd));
    firstVisibleRow_ = snapshot.firstVisibleRow;
    if (snapshot.restoreHook)
        snapshot.restoreHook();
    rewrap();
    ensureCursorVisible();
    if (!same)
        textChanged();
    lastEditKind_ = EditOther;
    lastEditPosition_ = kNoPosition;
    update();
}

void RyPlainTextEdit::clearUndoRedo()
{
    history_.clear();
    lastEditPosition_ = kNoPosition;
    lastEditKind_ = EditOther;
}

void RyPlainTextEdit::markLastEdit(std::int32_t kind)
{
    lastEditPosition_ = cursorPosition_;
    lastEditKind_ = kind;
}

// ---- position utilities ----------------------------------------------------------------

std::size_t RyPlainTextEdit::charStartAtOrBefore(std::size_t position) const
{
    return ry::utf8::floorBoundary([this](std::size_t i) { return buffer_.charAt(i); }, buffer_.length(), position);
}

std::size_t RyPlainTextEdit::nextCharPosition(std::size_t position) const
{
    const std::size_t n = buffer_.length();
    return ry::utf8::nextBoundary([this](std::size_t i) { return buffer_.charAt(i); }, n,
                                  charStartAtOrBefore(std::min(n, position)));
}

std::size_t RyPlainTextEdit::previousCharPosition(std::size_t position) const
{
    const std::size_t q = std::min(buffer_.length(), position);
    if (q == 0)
        return 0;
    return ry::utf8::floorBoundary([this](std::size_t i) { return buffer_.charAt(i); }, buffer_.length(), q - 1);
}

std::size_t RyPlainTextEdit::charBoundaryAtOrBefore(std::string_view text, std::size_t offset)
{
    return ry::utf8::floorBoundary(text, std::min(offset, text.size()));
}

std::size_t RyPlainTextEdit::nextCharEnd(std::string_view text, std::size_t offset)
{
    if (offset >= text.size())
        return text.size();
    return ry::utf8::nextBoundary(text, charBoundaryAtOrBefore(text, offset));
}

bool RyPlainTextEdit::isWordChar(char byte)
{
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
           byte == '_';
}

std::size_t RyPlainTextEdit::wordStartBefore(std::size_t position) const
{
    std::size_t p = std::min(buffer_.length(), position);
    while (p > 0 && isWordChar(buffer_.charAt(p - 1)))
        --p;
    return p;
}

bool RyPlainTextEdit::isBlankRange(std::size_t a, std::size_t b) const
{
    const std::size_t n = buffer_.length();
    const std::size_t from = std::min(n, a);
    const std::size_t to = std::min(n, std::max(a, b));
    for (std::size_t i = from; i < to; ++i) {
        const char c = buffer_.charAt(i);
        if (c != ' ' && c != '\t')
            return false;
    }
    return true;
}

char RyPlainTextEdit::nextNonBlankOnCursorRow(std::size_t position) const
{
    const int row = cursorLineColumn().row;
    const std::size_t end = rowStart(row) + rowLength(row);
    for (std::size_t i = std::min(position, end); i < end; ++i) {
        const char c = buffer_.charAt(i);
        if (c != ' ' && c != '\t')
            return c;
    }
    return 0;
}

char RyPlainTextEdit::previousNonBlankOnCursorRow(std::size_t position) const
{
    const std::size_t start = rowStart(cursorLineColumn().row);
    for (std::size_t i = std::min(buffer_.length(), position); i > start; --i) {
        const char c = buffer_.charAt(i - 1);
        if (c != ' ' && c != '\t')
            return c;
    }
    return 0;
}

bool RyPlainTextEdit::isCursorRowBlankBefore() const
{
    if (hasSelection())
        return false;
    const RyCursorLocation at = cursorLineColumn();
    return isBlankRange(at.rowStart, at.rowStart + static_cast<std::size_t>(at.column));
}
