// RyLineEdit's keyboard and mouse input.
#include "core/gui/base/RySaturate.h"
#include "core/gui/events/KeyEvent.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/painting/RyFont.h"
#include "core/gui/style/RyStyleQueries.h"
#include "core/gui/text/RyKeyText.h"
#include "core/gui/text/RyTextMeasurer.h"
#include "core/gui/text/RyUtf8Offsets.h"
#include "core/gui/widgets/RyAliveGuard.h"
#include "core/gui/widgets/RyLineEdit.h"
#include "core/platform/clock/Clock.h"
#include "core/platform/gui/InputModifiers.h"

#include <algorithm>
#include <cstdlib>

namespace {

constexpr std::int32_t kKeyBackspace = 8;
constexpr std::int32_t kKeyCapsLock = 20;
constexpr std::int32_t kKeyEnd = 35;
constexpr std::int32_t kKeyHome = 36;
constexpr std::int32_t kKeyLeft = 37;
constexpr std::int32_t kKeyRight = 39;
constexpr std::int32_t kKeyDelete = 46;
constexpr std::int32_t kKeyA = 65;
constexpr std::int32_t kKeyC = 67;
constexpr std::int32_t kKeyV = 86;
constexpr std::int32_t kKeyX = 88;

// The press handler divides both this and the elapsed time by 1000000, so the test runs in whole
// milliseconds: 500.9 ms truncates to 500 and still counts.
constexpr std::int64_t kThirdClickNs = 500LL * 1000 * 1000;
constexpr int kThirdClickSlop = 6;

}  // namespace

// Turns a widget x into a byte index of the shown text: padding and frame come off, the
// scrolled-away width goes on, and the sum is looked up among the boundaries. With left padding 8,
// frame 1 and 40 px scrolled away, x = 29 gives r = 20 and looks up 60. An x left of the text
// counts as r = 0.
std::uint64_t RyLineEdit::cursorIndexAt(int x)
{
    const RyStyleBox pad = textPadding();
    const int fw = frameWidth();
    const int w = std::max<std::int64_t>(1, std::int64_t{width()} - 2 * std::int64_t{fw} - pad.right - pad.left);
    const int r = std::max<std::int64_t>(0, std::int64_t{x} - pad.left - fw);
    const RyFont font = resolvedStyle(-1).font;
    // The click is measured on what is shown: in PasswordEcho the mask, so
    // the widths of the hidden characters never decide where it lands.
    const RyString& shown = getDisplayText();
    const std::string_view view = shown.view();
    // The offset may date from a longer text, since only the scrolling code brings it back into
    // range; it is capped here before it serves as an index.
    const std::uint64_t s = ry::gui::utf8CharStart(view, static_cast<std::size_t>(std::min<std::uint64_t>(scrollOffset_, view.size())));
    if (measurer_ == nullptr && nativeWindow().handle == nullptr) {
        // With neither measurer nor window, the width is spread evenly over the bytes: offset 5 of
        // 20 bytes in 200 px gives 50.
        const int sx = s == 0 || view.empty() ? 0 : static_cast<int>(std::int64_t(s) * w / std::int64_t(view.size()));
        return clip_(ry::gui::textIndexAtX(nullptr, shown, font,
                                           ry::gui::satAdd(r, sx), w));
    }
    // One layout gives the scrolled-away width and every boundary, the
    // same widths the paint placed the caret by.
    const std::vector<int> widths = prefixWidths_(shown, font, w);
    const int sx = widths[static_cast<std::size_t>(s)];
    return clip_(RyTextMeasurer::indexAtX(view, widths, ry::gui::satAdd(r, sx)));
}

// Works by elimination: control shortcuts, deletion, caret keys, Caps Lock, and what is left is
// typing. A focused field accepts the press even when it is read-only or the key does nothing.
void RyLineEdit::keyPressEvent(KeyEvent* event)
{
    if (event == nullptr || !getFocus()) {
        return;
    }
    event->accept();
    const RyAliveGuard self(this);
    const bool readOnly = getReadOnly();
    const std::uint64_t length = TextValue_.size();
    // AltGr arrives as Ctrl+Alt on Windows layouts, so that pair together with a character falls
    // through to typing; without a character it is handled as a shortcut.
    if (event->ctrl() && (!event->alt() || event->text() == 0)) {
        (void)surrogates_.interrupt();
        switch (event->key()) {
        case kKeyC:
            copySelection();
            break;
        case kKeyV:
            if (!readOnly) {
                paste();
                TextChanged(TextValue_);
            }
            break;
        case kKeyX:
            // A hidden text is neither copied nor cut: the selection stays.
            if (getEchoMode() != EchoModeEnum::NormalEcho) {
                break;
            }
            // Copying has to come before the removal, which takes the selection away. In a
            // read-only field a cut ends up as a plain copy.
            copySelection();
            if (!readOnly) {
                removeSelectedText();
                TextChanged(TextValue_);
            }
            break;
        case kKeyA:
            // anchor_ is the fixed end of the selection and selectionEnd_ the moving one that goes
            // with the cursor; equal values mean nothing is selected.
            anchor_ = 0;
            cursor_ = selectionEnd_ = length;
            update();
            break;
        default:
            break;
        }
        return;
    }
    const std::int32_t key = event->key();
    if (key == kKeyBackspace || key == kKeyDelete) {
        (void)surrogates_.interrupt();
        if (readOnly) {
            return;
        }
        if (anchor_ != selectionEnd_) {
            removeSelectedText();
            TextChanged(TextValue_);
        } else if (key == kKeyBackspace && cursor_ > 0) {
            const std::string_view view = TextValue_.view();
            // Offsets are bytes, so a whole character must go at once: in a three-byte text of "a"
            // and a two-byte letter, cursor 3 gives p = 1 and two bytes are erased.
            const std::uint64_t p = ry::gui::utf8PrevCharBoundary(view, static_cast<std::size_t>(cursor_));
            // The edit is made on a copy because view still looks into TextValue_, which is about
            // to be replaced.
            std::string text(view);
            text.erase(static_cast<std::size_t>(p), static_cast<std::size_t>(std::min(cursor_, length) - p));
            storeEditedText_(std::move(text));
            // All three positions are settled before TextChanged, so a handler never meets a
            // cursor beyond the shortened text.
            cursor_ = anchor_ = selectionEnd_ = p;
            TextChanged(TextValue_);
        } else if (key == kKeyDelete && cursor_ < length) {
            const std::string_view view = TextValue_.view();
            const std::uint64_t next = ry::gui::utf8NextCharBoundary(view, static_cast<std::size_t>(cursor_));
            std::string text(view);
            text.erase(static_cast<std::size_t>(cursor_), static_cast<std::size_t>(next - cursor_));
            // The removed bytes lie after the cursor, so no position has to move.
            storeEditedText_(std::move(text));
            TextChanged(TextValue_);
        }
        // A TextChanged handler may have destroyed the widget; members may be touched again only
        // after this test.
        if (self.alive()) {
            clipScrollOffset_();
        }
        return;
    }
    // Without Shift the anchor follows and the selection collapses. With Shift it stays: from 3,
    // one step right over a one-byte character selects 3 to 4.
    const auto moveTo = [&](std::uint64_t position) {
        cursor_ = position;
        if (!event->shift()) {
            anchor_ = cursor_;
        }
        selectionEnd_ = cursor_;
        update();
    };
    switch (key) {
    case kKeyLeft:
        (void)surrogates_.interrupt();
        if (cursor_ > 0) {
            moveTo(ry::gui::utf8PrevCharBoundary(TextValue_.view(), static_cast<std::size_t>(cursor_)));
        }
        return;
    case kKeyRight:
        (void)surrogates_.interrupt();
        if (cursor_ < length) {
            moveTo(ry::gui::utf8NextCharBoundary(TextValue_.view(), static_cast<std::size_t>(cursor_)));
        }
        return;
    case kKeyHome:
        (void)surrogates_.interrupt();
        moveTo(0);
        return;
    case kKeyEnd:
        (void)surrogates_.interrupt();
        moveTo(length);
        return;
    case kKeyCapsLock:
        capsLock_ = !capsLock_;
        return;
    default:
        break;
    }

    std::string bytes;
    if (event->text() != 0) {
        bytes = surrogates_.feed(event->text());
    } else {
        if (event->separateText()) {
            // The character follows as a press of its own.
            return;
        }
        char c = 0;
        if (!ry::gui::virtualKeyToChar(key, event->shift(), capsLock_, c) || c == 0) {
            return;
        }
        // Bytes handed back by the interrupted sequence go in ahead of the new character; the
        // editing keys above discard them.
        bytes = surrogates_.interrupt();
        bytes.push_back(c);
    }
    // No bytes means that this press completes no character. The read-only test waits until here
    // so that the sequence state advances in either case.
    if (bytes.empty() || readOnly) {
        return;
    }
    insertAtCursor_(bytes);
    TextChanged(TextValue_);
}

// In a read-only field a press only drops focus and selection, and the event is not accepted.
// Otherwise the field takes focus, then checks for a third click, and only then places the cursor.
void RyLineEdit::mousePressEvent(MouseEvent* event)
{
    if (event == nullptr) {
        return;
    }
    if (getReadOnly()) {
        clearFocus();
        anchor_ = selectionEnd_ = 0;
        return;
    }
    const RyAliveGuard self(this);
    setFocus(true);
    // Focus handlers may destroy the widget, so this comes before any further member access.
    if (self.gone()) {
        return;
    }
    // A third click must be near the double click in time and on both axes: 6 px off still selects
    // all, 7 px on either axis makes it an ordinary press.
    if (doubleClicked_ && event->button() == RyMouseButton::Left) {
        const std::int64_t elapsedMs = (ry::plat::steadyNanoseconds() - doubleClickTimeNs_) / 1000000;
        if (elapsedMs <= kThirdClickNs / 1000000 && std::abs(event->x() - doubleClickX_) <= kThirdClickSlop &&
            std::abs(event->y() - doubleClickY_) <= kThirdClickSlop) {
            doubleClicked_ = false;
            dragging_ = false;
            selectAllToEnd();
            event->accept();
            update();
            return;
        }
    }
    // Any press that gets here uses up the marker, so a later one cannot pass for the third click.
    doubleClicked_ = false;
    cursor_ = cursorIndexAt(event->x());
    // Shift as it was at this press, not as the keyboard is now.
    if (!ry::plat::gui::isShiftDown()) {
        anchor_ = cursor_;
    }
    selectionEnd_ = cursor_;
    dragging_ = true;
    event->accept();
}

void RyLineEdit::mouseReleaseEvent(MouseEvent* event)
{
    if (event == nullptr || !dragging_) {
        return;
    }
    event->accept();
    dragging_ = false;
    update();
}

// Also works in a read-only field, which selects the word without taking focus. The cursor has to
// be placed first, as the word is looked up around it.
void RyLineEdit::mouseDoubleClickEvent(MouseEvent* event)
{
    if (event == nullptr) {
        return;
    }
    const RyAliveGuard self(this);
    if (!getReadOnly()) {
        setFocus(true);
        if (self.gone()) {
            return;
        }
    }
    cursor_ = cursorIndexAt(event->x());
    selectWordAtCursor();
    setDoubleClickMarker(event);
    // Ends the drag begun by an earlier press; otherwise the next small move would replace the
    // word selection.
    dragging_ = false;
    event->accept();
    update();
}

void RyLineEdit::mouseMoveEvent(MouseEvent* event)
{
    if (event == nullptr) {
        return;
    }
    const RyAliveGuard self(this);
    if (dragging_) {
        const std::uint64_t p = cursorIndexAt(event->x());
        const bool moved = p != cursor_;
        // anchor_ is left alone, so the selection always runs from where the press put it.
        cursor_ = selectionEnd_ = p;
        event->accept();
        if (moved) {
            update();
        }
    }
    setCursor(getReadOnly() ? CursorType::Arrow : CursorType::IBeam);
    if (self.gone()) {
        return;
    }
    RyWidget::mouseMoveEvent(event);
}
