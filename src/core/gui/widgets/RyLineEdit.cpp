/*
 * Holds the text, selection and caret state of a single-line field and keeps the shown text in
 * step with the stored one. setText stores, moves the cursor and refreshes the display through its
 * hook, then emits TextChanged. The editing methods change the text and positions silently; their
 * caller emits TextChanged, and the connection made in the constructor then refreshes the display.
 * Outside NormalEcho the old bytes are wiped before a new value replaces them. Gaining focus
 * starts the caret timer, losing it stops the timer.
 */
#include "core/gui/widgets/RyLineEdit.h"

#include "core/fs/RyVolt.h"

#include "core/gui/app/RyGuiApplication.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/painting/RyFont.h"
#include "core/gui/platform/RyPlatformIntegration.h"
#include "core/gui/text/RyTextMeasurer.h"
#include "core/gui/text/RyUtf8Offsets.h"
#include "core/gui/widgets/RyAliveGuard.h"
#include "core/platform/clock/Clock.h"
#include "core/platform/gui/XClipboard.h"
#include "core/runtime/RyTimer.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Null without an application; the clipboard methods then do nothing.
RyPlatformIntegration* lineEditIntegration()
{
    RyGuiApplication* application = RyGuiApplication::instance();
    return application != nullptr ? application->platformIntegration() : nullptr;
}

}  // namespace

RyLineEdit::RyLineEdit(RyWidget* parent) : RyLineEdit(RyString(), parent) {}

RyLineEdit::RyLineEdit(const RyString& placeholder, RyWidget* parent) : RyFrame(parent)
{
    resize(300, 30);
    setCursor(CursorType::IBeam);
    // The base constructor leaves shape 0, which paints no box and makes frameWidth return 0.
    setFrameShape(1);
    RyFont editFont(RyString("Segoe UI"), 10, 500);
    editFont.setPixelSize(14);
    if (!(font() == editFont)) {
        setFont(editFont);
    }
    setPlaceholder(placeholder.isEmpty() ? RyString(kDefaultPlaceholder) : placeholder);
    // Needed for edits that bypass setText. After setText it runs a second time, which is
    // harmless: NormalEcho finds an equal value, and PasswordEcho builds the same mask again.
    RyObject::connectWithContext(this, &RyLineEdit::TextChanged, this,
                                 [this](const RyString& text) { showText_(text); });
    setFocusPolicy(FocusPolicyEnum::Strong);
    caretTimer_ = new RyTimer(kCaretBlinkMs, this);
    RyObject::connectWithContext(caretTimer_, &RyTimer::timeout, this, [this] { blink_(); });
    RyObject::connectWithContext(this, &RyWidget::FocusChanged, this, [this](bool focus) { focusChanged_(focus); });
}

RyLineEdit::~RyLineEdit()
{
    if (caretTimer_ != nullptr) {
        caretTimer_->stop();
    }
    if (getEchoMode() != EchoModeEnum::NormalEcho) {
        wipe_(TextValue_);
        wipe_(DisplayTextValue_);
    }
}

void RyLineEdit::wipe_(RyString& text) noexcept
{
    secureClear(text);
}

// Counts bytes, not characters: "é" takes two bytes in UTF-8 and gives "**".
RyString RyLineEdit::maskOf_(const RyString& text)
{
    return RyString(std::string(text.size(), '*'));
}

// In "aé", 3 bytes long, offset 2 lies inside the second character and moves back to 1, while
// offset 9 is first lowered to 3.
std::uint64_t RyLineEdit::clip_(std::uint64_t offset) const noexcept
{
    const std::string_view text = TextValue_.view();
    return ry::gui::utf8CharStart(text, static_cast<std::size_t>(std::min<std::uint64_t>(offset, text.size())));
}

// ---- properties ------------------------------------------------------------------

void RyLineEdit::setText(const RyString& text)
{
    // Also covers a caller handing getText() back: the method returns before the wipe below could
    // empty its own argument. The cursor and selection then stay where they are.
    if (::ry::gui::declaredPropertyEquals(TextValue_, text)) {
        return;
    }
    if (getEchoMode() != EchoModeEnum::NormalEcho) {
        wipe_(TextValue_);
    }
    TextValue_ = text;
    // The hook is virtual and leads to DisplayTextChanged, so code run from it may destroy the
    // field. The guard is taken before the hook and checked before members are touched again.
    const RyAliveGuard self(this);
    onTextChanged(TextValue_);
    if (self.alive()) {
        TextChanged(TextValue_);
    }
}

void RyLineEdit::TextChanged(const RyString& text)
{
    emitSignalByNameAndKey("TextChanged", RySignalKey::of(&RyLineEdit::TextChanged), text);
}

void RyLineEdit::onTextChanged(const RyString&)
{
    // Set before the display changes, so receivers of DisplayTextChanged already find positions
    // that fit the new text.
    cursor_ = anchor_ = selectionEnd_ = TextValue_.size();
    showText_(TextValue_);
}

void RyLineEdit::showText_(const RyString& text)
{
    if (getEchoMode() == EchoModeEnum::NormalEcho || ::ry::gui::declaredPropertyEquals(DisplayTextValue_, text)) {
        setDisplayText(text);
        return;
    }
    // The property's own set rule, with the old value overwritten first: it
    // may be the clear text of a secret.
    wipe_(DisplayTextValue_);
    DisplayTextValue_ = text;
    const RyAliveGuard self(this);
    onDisplayTextChanged(DisplayTextValue_);
    if (self.alive()) {
        DisplayTextChanged(DisplayTextValue_);
    }
}

void RyLineEdit::onDisplayTextChanged(const RyString&)
{
    // The value arrives here as clear text. Replacing the member inside the hook lets showText_
    // emit the mask afterwards. The mask is built before the wipe, which empties the string and
    // would lose its length.
    if (getEchoMode() == EchoModeEnum::PasswordEcho) {
        RyString mask = maskOf_(DisplayTextValue_);
        wipe_(DisplayTextValue_);
        DisplayTextValue_ = std::move(mask);
    }
    update();
}

void RyLineEdit::onEchoModeChanged(const EchoModeEnum& mode)
{
    // Every mode shows its own form of the current text at once: a mask must
    // not outlive PasswordEcho, nor the clear text stay shown after a switch
    // into it.
    RyString shown = mode == EchoModeEnum::PasswordEcho ? maskOf_(TextValue_) : TextValue_;
    // Only the new mode is known here, so the old shown text is wiped whatever mode it came from.
    // The member is written directly, and no DisplayTextChanged is emitted.
    wipe_(DisplayTextValue_);
    DisplayTextValue_ = std::move(shown);
    scrollOffset_ = std::min<std::uint64_t>(scrollOffset_, DisplayTextValue_.size());
    update();
}

void RyLineEdit::onPlaceholderChanged(const RyString&)
{
    update();
}

void RyLineEdit::onReadOnlyChanged(const bool& readOnly)
{
    if (readOnly) {
        cursor_ = anchor_ = selectionEnd_ = TextValue_.size();
        update();
    }
}

// ---- editing ---------------------------------------------------------------------

void RyLineEdit::storeEditedText_(std::string text)
{
    if (getEchoMode() != EchoModeEnum::NormalEcho) {
        wipe_(TextValue_);
    }
    TextValue_ = RyString(std::move(text));
}

void RyLineEdit::clipScrollOffset_() noexcept
{
    scrollOffset_ = std::min<std::uint64_t>(scrollOffset_, TextValue_.size());
}

void RyLineEdit::insertAtCursor_(const std::string& bytes)
{
    if (anchor_ != selectionEnd_) {
        removeSelectedText();
    }
    // Read after the selection is gone, because removeSelectedText moves the cursor. With "hello",
    // selection 1 to 4 and "XY" inserted, the rest is "ho", the offset 1, the result "hXYo" and
    // the new cursor 3.
    const std::uint64_t at = clip_(cursor_);
    // Room for the result first: a copy that grows would leave the old
    // bytes in freed memory.
    std::string text;
    text.reserve(TextValue_.size() + bytes.size());
    text.assign(TextValue_.view());
    text.insert(static_cast<std::size_t>(at), bytes);
    storeEditedText_(std::move(text));
    cursor_ = anchor_ = selectionEnd_ = at + bytes.size();
    clipScrollOffset_();
}

void RyLineEdit::removeSelectedText()
{
    const std::uint64_t length = TextValue_.size();
    // The anchor may lie behind the end, so 4 and 1 are ordered to 1 and 4. Limiting both to the
    // length matters because erase throws for a start past the end of the string.
    const std::uint64_t lo = std::min({anchor_, selectionEnd_, length});
    const std::uint64_t hi = std::min(std::max(anchor_, selectionEnd_), length);
    std::string text = TextValue_.toStdString();
    text.erase(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi - lo));
    storeEditedText_(std::move(text));
    cursor_ = anchor_ = selectionEnd_ = lo;
    clipScrollOffset_();
}

void RyLineEdit::copySelection()
{
    if (anchor_ == selectionEnd_ || getEchoMode() != EchoModeEnum::NormalEcho) {
        return;
    }
    const std::uint64_t length = TextValue_.size();
    const std::uint64_t lo = std::min({anchor_, selectionEnd_, length});
    const std::uint64_t hi = std::min(std::max(anchor_, selectionEnd_), length);
    const RyString text(TextValue_.view().substr(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi - lo)));
    if (RyPlatformIntegration* integration = lineEditIntegration()) {
        integration->setClipboardText(text);
    }
}

void RyLineEdit::selectWordAtCursor()
{
    const std::string_view text = TextValue_.view();
    if (text.empty()) {
        cursor_ = anchor_ = selectionEnd_ = 0;
        return;
    }
    const std::vector<ry::gui::Utf8Character> chars = ry::gui::splitUtf8Characters(text);
    std::size_t p = ry::gui::utf8CharStart(text, static_cast<std::size_t>(std::min<std::uint64_t>(cursor_, text.size())));
    // At the end of the text there is no character under the cursor, so the last one is taken: in
    // "foo bar", cursor 7 steps back to 6 and the selection becomes 4 to 7.
    if (p == text.size()) {
        p = ry::gui::utf8PrevCharBoundary(text, p);
    }
    if (p == text.size() || chars.empty()) {
        cursor_ = anchor_ = selectionEnd_ = text.size();
        return;
    }
    std::size_t n = chars.size() - 1;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        if (chars[i].start >= p) {
            n = i;
            break;
        }
    }
    // A cursor just behind a word still selects that word: in "foo bar", cursor 3 is on the blank,
    // so the search steps back to the last "o" and selects 0 to 3.
    if (chars[n].start == p && !ry::gui::isWordCharacter(chars[n].codePoint) && n > 0 &&
        ry::gui::isWordCharacter(chars[n - 1].codePoint)) {
        --n;
    }
    if (ry::gui::isWordCharacter(chars[n].codePoint)) {
        std::size_t first = n;
        std::size_t last = n;
        while (first > 0 && ry::gui::isWordCharacter(chars[first - 1].codePoint)) {
            --first;
        }
        while (last + 1 < chars.size() && ry::gui::isWordCharacter(chars[last + 1].codePoint)) {
            ++last;
        }
        anchor_ = chars[first].start;
        cursor_ = selectionEnd_ = chars[last].end;
        return;
    }
    anchor_ = chars[n].start;
    cursor_ = selectionEnd_ = chars[n].end;
}

void RyLineEdit::paste()
{
    RyPlatformIntegration* integration = lineEditIntegration();
    if (integration == nullptr) {
        return;
    }
    // The platform's own transfer cap bounds the read; of a larger text
    // only the first kMaxPasteBytes are inserted, so a huge offer still
    // pastes its beginning. NUL bytes stay bytes of the text.
    std::string clip = ry::plat::gui::sanitizeUtf8(integration->clipboardText().toStdString());
    // Measured after the clean-up, since replacing one invalid byte by U+FFFD makes it three. A
    // three-byte character starting at 1048575 would cross the limit of 1048576 and is dropped
    // whole.
    if (clip.size() > kMaxPasteBytes) {
        clip.resize(ry::gui::utf8CharStart(clip, kMaxPasteBytes));
    }
    // Returning here keeps the selection, which insertAtCursor_ would erase even for empty input.
    if (clip.empty()) {
        return;
    }
    insertAtCursor_(clip);
}

void RyLineEdit::setTextMeasurer(std::shared_ptr<const RyTextMeasurer> measurer)
{
    measurer_ = std::move(measurer);
    update();
}

void RyLineEdit::selectAll()
{
    selectionEnd_ = TextValue_.size();
    anchor_ = 0;
    cursor_ = 0;
    scrollOffset_ = 0;
    update();
}

void RyLineEdit::selectAllToEnd()
{
    anchor_ = 0;
    cursor_ = selectionEnd_ = TextValue_.size();
}

void RyLineEdit::clearSelection()
{
    anchor_ = selectionEnd_ = cursor_;
}

void RyLineEdit::setDoubleClickMarker(const MouseEvent* event)
{
    if (event == nullptr) {
        return;
    }
    // Keeps coordinates and time rather than the event, so the marker does not depend on the
    // event's lifetime.
    doubleClicked_ = true;
    doubleClickX_ = event->x();
    doubleClickY_ = event->y();
    doubleClickTimeNs_ = ry::plat::steadyNanoseconds();
}

void RyLineEdit::clearDoubleClickMarker()
{
    doubleClicked_ = false;
}

void RyLineEdit::setCursorPosition(std::uint64_t offset)
{
    cursor_ = anchor_ = selectionEnd_ = clip_(offset);
}

void RyLineEdit::setSelection(std::uint64_t anchor, std::uint64_t end)
{
    // The order is kept as given, so the anchor may be the larger offset; code that reads the
    // range sorts it first.
    anchor_ = clip_(anchor);
    cursor_ = selectionEnd_ = clip_(end);
}

// ---- caret -----------------------------------------------------------------------

void RyLineEdit::blink_()
{
    // A tick without focus must not flip the caret. With focus, each 500 ms tick flips it, so a
    // full cycle takes one second.
    if (!getFocus()) {
        return;
    }
    caretVisible_ = !caretVisible_;
    update();
}

void RyLineEdit::focusChanged_(bool focus)
{
    // Starts each focus period with the caret shown instead of leaving it hidden until the next
    // tick.
    caretVisible_ = true;
    if (focus) {
        caretTimer_->start();
    } else {
        caretTimer_->stop();
        // Losing focus drops the selection but keeps the cursor, so typing can resume there. A
        // drag or a remembered double click must not carry over into the next focus.
        anchor_ = selectionEnd_ = cursor_;
        dragging_ = false;
        doubleClicked_ = false;
    }
    update();
}
