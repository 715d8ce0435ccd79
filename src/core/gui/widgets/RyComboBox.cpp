// The combo box's closed field: items, the current index and its signals,
// keys, wheel and mouse on the field, its painting and size hint, and the
// highlight model and look values its drop-downs share.
#include "core/gui/widgets/RyComboBox.h"

#include "core/gui/base/RySaturate.h"
#include "core/gui/events/KeyEvent.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/events/WheelEvent.h"
#include "core/gui/painting/RyFont.h"
#include "core/gui/painting/RyPainter.h"
#include "core/gui/style/RyStyleText.h"
#include "core/gui/style/RyStyleValues.h"
#include "core/gui/text/RyKeyText.h"
#include "core/gui/text/RyUtf8Offsets.h"
#include "core/gui/widgets/RyAliveGuard.h"
#include "core/gui/widgets/RyPopupSurface.h"
#include "core/gui/base/RyWidgetStyleHelpers.h"
#include "core/platform/clock/Clock.h"

#include <algorithm>

namespace {

// Key codes as KeyEvent::key() delivers them; typedCharacter_ hands the same codes to
// virtualKeyToChar.
constexpr std::int32_t kComboKeyEnter = 13;
constexpr std::int32_t kComboKeyEscape = 27;
constexpr std::int32_t kComboKeyEnd = 35;
constexpr std::int32_t kComboKeyHome = 36;
constexpr std::int32_t kComboKeyUp = 38;
constexpr std::int32_t kComboKeyDown = 40;
constexpr std::int32_t kComboKeyCapsLock = 20;

char32_t comboFoldAscii(char32_t c) noexcept
{
    // Only A to Z are folded, so type-ahead ignores case for ASCII letters, while other letters
    // must match exactly.
    return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c;
}

// The first code point of a UTF-8 text; 0 for an empty one.
char32_t comboFirstCodePoint(const RyString& text)
{
    const std::string_view view = text.view();
    if (view.empty())
        return 0;
    // Four bytes hold the longest UTF-8 sequence, so a long item text is not split as a whole just
    // to read its first character.
    const std::vector<ry::gui::Utf8Character> first = ry::gui::splitUtf8Characters(view.substr(0, 4));
    return first.empty() ? 0 : static_cast<char32_t>(first.front().codePoint);
}

bool comboIsLight(const RyPaintColor& c) noexcept
{
    // 384 is three times 128: an average channel of 128 or more counts as light.
    return c.red + c.green + c.blue >= 384;
}

RyPaintColor comboBrighter(const RyPaintColor& c, int amount) noexcept
{
    // Only the upper end is bounded, so the amount must not be negative; paintEvent passes 5 and
    // 10.
    return {std::min(255, c.red + amount), std::min(255, c.green + amount), std::min(255, c.blue + amount)};
}

// Wheel notches toward 0, at least one step for any non-zero delta.
int comboWheelSteps(int delta) noexcept
{
    // 120 units make one notch, and division drops the rest: 300 gives 2 steps, -240 gives -2.
    const int steps = delta / 120;
    if (steps != 0)
        return steps;
    // Smaller deltas still move one step: 40 gives 1 and -40 gives -1. A delta of 0 would give -1
    // here, so wheelEvent turns it away beforehand.
    return delta > 0 ? 1 : -1;
}

}  // namespace

RyComboBox::RyComboBox(RyWidget* parent) : RyWidget(parent)
{
    resize(220, 34);
    setCursor(CursorType::Hand);
    setFocusPolicy(FocusPolicyEnum::Strong);
    RyFont look(RyString("Segoe UI"), 11, 500);
    look.setPixelSize(14);
    setFont(look);
}

RyComboBox::~RyComboBox()
{
    closeNativePopup_();
    // The overlay lives under the top-level widget, not under the box: take
    // it (and the list inside it) down now, or it would outlive the box.
    if (RyWidget* overlay = popupOverlay_.data()) {
        // Hidden (its area repainted) only while its parent is still a
        // widget: when the whole window is going, the parent is past its
        // widget part already.
        if (dynamic_cast<RyWidget*>(overlay->parent()) != nullptr)
            overlay->hide();
        delete overlay;
    }
    // Asked for only after the overlay is gone: a list that went down with the overlay must read
    // as null here, or it would be deleted twice.
    if (RyWidget* list = popupList_.data()) {
        delete list;
    }
}

// ---- signals ---------------------------------------------------------------------------

void RyComboBox::currentIndexChanged(int index)
{
    // Reaches slots connected by name and by member key. As with the other signals here, a slot
    // may delete the box, so callers that go on afterwards need a RyAliveGuard.
    emitSignalByNameAndKey("currentIndexChanged", RySignalKey::of(&RyComboBox::currentIndexChanged), index);
}

void RyComboBox::currentTextChanged(const RyString& text)
{
    emitSignalByNameAndKey("currentTextChanged", RySignalKey::of(&RyComboBox::currentTextChanged), text);
}

void RyComboBox::activated(int index)
{
    emitSignalByNameAndKey("activated", RySignalKey::of(&RyComboBox::activated), index);
}

void RyComboBox::highlighted(int index)
{
    emitSignalByNameAndKey("highlighted", RySignalKey::of(&RyComboBox::highlighted), index);
}

void RyComboBox::onPressedChanged(const bool&)
{
    update();
}

// ---- items -----------------------------------------------------------------------------

void RyComboBox::addItem(const RyString& text)
{
    items_.append(text);
    // A box without a current item takes the first one, so adding to an empty box emits the index
    // and text signals and may run slots.
    if (currentIndex_ < 0) {
        const RyAliveGuard self(this);
        setCurrentIndex(0);
        if (self.gone())
            return;
    }
    // popupHeight grows with the item count up to kMaxVisibleItems, so the drop-down has to be
    // placed again after an item is added.
    positionPopup();
    update();
}

void RyComboBox::setCurrentIndex(int index)
{
    // With three items, 7 becomes 2 and -5 becomes -1. In an empty box count() - 1 is -1, so each
    // index ends as "no current item".
    const int clamped = index < -1 ? -1 : std::min(index, count() - 1);
    if (clamped == currentIndex_)
        return;
    currentIndex_ = clamped;
    // Done before the signals, so slots already find the highlight of an open drop-down in step
    // with the new index.
    if (popupVisible_)
        syncHighlightedIndex();
    const RyAliveGuard self(this);
    // A slot of the first signal may change currentIndex_ again; the copy keeps the text signal
    // tied to the index announced here.
    const int announced = currentIndex_;
    currentIndexChanged(announced);
    if (self.gone())
        return;
    currentTextChanged(itemText(announced));
    if (self.gone())
        return;
    update();
}

RyString RyComboBox::currentText() const
{
    return itemText(currentIndex_);
}

RyString RyComboBox::itemText(int index) const
{
    // Out-of-range indices give an empty text, which currentText relies on when the current index
    // is -1.
    if (index < 0 || index >= count())
        return RyString();
    return items_[static_cast<std::size_t>(index)];
}

void RyComboBox::stepCurrentIndex(int delta)
{
    if (items_.isEmpty() || delta == 0)
        return;
    // With no valid current item, a step forward starts at the first item and a step back at the
    // last, whatever the size of the step.
    if (currentIndex_ < 0 || currentIndex_ >= count()) {
        setCurrentIndex(delta < 0 ? count() - 1 : 0);
        return;
    }
    // The sum is made in 64 bits so a huge delta cannot overflow. Steps stop at the ends and do
    // not wrap: index 3 of 5 items plus 4 gives 4.
    const std::int64_t n = std::int64_t(currentIndex_) + delta;
    setCurrentIndex(static_cast<int>(std::clamp<std::int64_t>(n, 0, count() - 1)));
}

int RyComboBox::findItemByFirstChar(char32_t character, int start) const
{
    const int n = count();
    if (n == 0)
        return -1;
    // Callers pass the index after the current one, which is one too far when the last item is
    // current; the search then begins at 0.
    if (start < 0 || start >= n)
        start = 0;
    const char32_t wanted = comboFoldAscii(character);
    for (int i = 0; i < n; ++i) {
        // Goes once around the list: with 4 items and start 3 the order is 3, 0, 1, 2. The item
        // just before start is tried last, so a lone match finds itself again.
        const int index = static_cast<int>((std::int64_t(start) + i) % n);
        const RyString& text = items_[static_cast<std::size_t>(index)];
        if (!text.isEmpty() && comboFoldAscii(comboFirstCodePoint(text)) == wanted)
            return index;
    }
    return -1;
}

// ---- highlight model -------------------------------------------------------------------

int RyComboBox::visibleItemCount() const noexcept
{
    return std::min(kMaxVisibleItems, count());
}

int RyComboBox::popupHeight() const noexcept
{
    // Rows plus padding above and below; rowAt undoes the same layout, so a change to one needs
    // the other changed too.
    return visibleItemCount() * kItemHeight + 2 * kPopupPadding;
}

void RyComboBox::clampFirstVisibleRow() noexcept
{
    if (firstVisibleRow_ < 0) {
        firstVisibleRow_ = 0;
        return;
    }
    // The last allowed first row still fills the view: with 12 items and 5 visible it is 7. When
    // the items all fit it is 0.
    firstVisibleRow_ = std::min(firstVisibleRow_, std::max(count() - visibleItemCount(), 0));
}

void RyComboBox::syncHighlightedIndex()
{
    const int n = count();
    if (n == 0) {
        highlightedIndex_ = -1;
        firstVisibleRow_ = 0;
    } else {
        // The current item takes the highlight. Without one, the old highlight is kept within
        // range, or row 0 is taken. Unlike setHighlightedIndex, this emits no "highlighted".
        if (currentIndex_ >= 0 && currentIndex_ < n)
            highlightedIndex_ = currentIndex_;
        else
            highlightedIndex_ = highlightedIndex_ < 0 ? 0 : std::min(highlightedIndex_, n - 1);
        ensureHighlightedVisible();
    }
    if (RyWidget* list = popupList_.data())
        list->update();
}

void RyComboBox::ensureHighlightedVisible()
{
    const int n = count();
    const int visible = visibleItemCount();
    if (n == 0 || visible == 0 || highlightedIndex_ < 0) {
        firstVisibleRow_ = 0;
        return;
    }
    // Scrolls only as far as needed. With 12 items, 5 visible and first row 2, rows 2 to 6 show:
    // highlighting 9 moves the first row to 5, highlighting 1 moves it to 1, and highlighting 4
    // leaves it.
    const int top = std::max(0, n - visible);
    int f = std::clamp(firstVisibleRow_, 0, top);
    if (highlightedIndex_ < f)
        f = highlightedIndex_;
    else if (highlightedIndex_ >= f + visible)
        f = highlightedIndex_ - visible + 1;
    firstVisibleRow_ = std::clamp(f, 0, top);
}

void RyComboBox::setHighlightedIndex(int row)
{
    const int n = count();
    if (n == 0) {
        highlightedIndex_ = -1;
        firstVisibleRow_ = 0;
        return;
    }
    // Callers may step past an end: -1 becomes 0 and n becomes n - 1. At the end of the list the
    // row is then unchanged, and no signal is sent.
    row = std::clamp(row, 0, n - 1);
    if (row == highlightedIndex_)
        return;
    highlightedIndex_ = row;
    // The highlight and scroll position are both settled before the signal, so a slot sees a
    // consistent pair.
    ensureHighlightedVisible();
    const RyAliveGuard self(this);
    highlighted(row);
    if (self.gone())
        return;
    if (RyWidget* list = popupList_.data())
        list->update();
}

void RyComboBox::moveHighlight(int delta)
{
    const int n = count();
    if (n == 0)
        return;
    // 64-bit sum for the same reason as in stepCurrentIndex; from no highlight (-1), one step down
    // lands on row 0.
    const std::int64_t target = std::clamp<std::int64_t>(std::int64_t(highlightedIndex_) + delta, 0, n - 1);
    setHighlightedIndex(static_cast<int>(target));
}

int RyComboBox::rowAt(int y) const noexcept
{
    // Tested before the division, which rounds toward zero and would turn a point slightly above
    // the first row into row 0.
    if (y < kPopupPadding)
        return -1;
    const int r = (y - kPopupPadding) / std::max(1, kItemHeight);
    // Points in the lower padding or below it belong to no row.
    if (r >= visibleItemCount())
        return -1;
    // r counts from the top of the view, so the scroll position is added to get the item index.
    const int index = firstVisibleRow_ + r;
    return index >= 0 && index < count() ? index : -1;
}

void RyComboBox::activateHighlighted()
{
    // Remembers which opening this choice belongs to, since the slots below may close and reopen
    // the drop-down.
    const std::uint64_t opening = popupOpening_;
    const RyAliveGuard self(this);
    const int n = count();
    if (n > 0) {
        // Takes the highlighted row if valid, else the current item, else the first.
        const int i = highlightedIndex_ >= 0 && highlightedIndex_ < n ? highlightedIndex_
                      : currentIndex_ >= 0 && currentIndex_ < n      ? currentIndex_
                                                                      : 0;
        setCurrentIndex(i);
        if (self.gone())
            return;
        // Sent even when the chosen item was already current; setCurrentIndex stays silent in that
        // case, so this signal is what reports the choice.
        activated(i);
        if (self.gone())
            return;
    }
    // A slot that closed and reopened the drop-down keeps the new opening.
    if (popupOpening_ == opening)
        setPopupVisible(false);
}

void RyComboBox::setPopupVisible(bool show)
{
    if (show == popupVisible_)
        return;
    // Set before anything that can run slots, so a nested call asking for the same state returns
    // at the test above.
    popupVisible_ = show;
    const RyAliveGuard self(this);
    if (show) {
        // Gives each opening its own number; activateHighlighted compares it to tell this opening
        // from a later one.
        ++popupOpening_;
        // A focus change may run code that deletes the box, hence the check before the members are
        // used again.
        setFocus(true);
        if (self.gone())
            return;
        const int n = count();
        if (n > 0) {
            // An opening starts at the current item. Without one it keeps an earlier highlight
            // within range, or takes row 0.
            highlightedIndex_ = currentIndex_ >= 0 && currentIndex_ < n ? currentIndex_
                                : highlightedIndex_ < 0                  ? 0
                                                                         : std::min(highlightedIndex_, n - 1);
            ensureHighlightedVisible();
        } else {
            highlightedIndex_ = -1;
            firstVisibleRow_ = 0;
        }
        if (RyWidget* list = popupList_.data())
            list->update();
        // The native popup is tried first; the overlay and list widgets are built and shown only
        // when it does not open.
        if (openNativePopup_()) {
            update();
            return;
        }
        ensurePopupWidgets();
        positionPopup();
        if (RyWidget* overlay = popupOverlay_.data()) {
            // Over every sibling added since it was made.
            overlay->raise();
            overlay->show();
            overlay->update();
        }
        if (RyWidget* list = popupList_.data()) {
            list->show();
            list->update();
        }
        update();
        return;
    }
    // Both kinds of drop-down are taken down, so closing need not know which one was opened.
    closeNativePopup_();
    if (RyWidget* list = popupList_.data())
        list->hide();
    if (RyWidget* overlay = popupOverlay_.data())
        overlay->hide();
    // Forgets the scroll position and highlight, so the next opening starts from the current item.
    firstVisibleRow_ = 0;
    highlightedIndex_ = -1;
    update();
    // The drop-down covered ground outside the box, so the parent is repainted as well.
    if (RyWidget* parent = parentWidget())
        parent->update();
}

// ---- input on the field ----------------------------------------------------------------

char32_t RyComboBox::typedCharacter_(const KeyEvent& event, char32_t limit)
{
    // The event's own text comes first, if it lies in 1 to limit; otherwise the key code is
    // translated below.
    const char32_t text = event.text();
    if (text >= 1 && text <= limit)
        return text;
    // An event that says its text comes separately gets no key translation; the 0 makes both
    // callers ignore it.
    if (event.separateText())
        return 0;
    char c = 0;
    if (!ry::gui::virtualKeyToChar(event.key(), event.shift(), event.key() == kComboKeyCapsLock, c))
        return 0;
    // Goes through unsigned char because char may be signed: the byte 0xE9 must become 233, not a
    // huge value made by sign extension.
    return static_cast<unsigned char>(c);
}

void RyComboBox::keyPressEvent(KeyEvent* event)
{
    if (event == nullptr)
        return;
    // Ignored, not accepted, so the key remains free for another handler.
    if (!getEnable() || !getFocus()) {
        event->ignore();
        return;
    }
    // With the drop-down open, the same keys move the highlight and leave the current item alone.
    if (popupVisible_) {
        keyOnOpenPopup_(event);
        return;
    }
    const int n = count();
    const bool valid = currentIndex_ >= 0 && currentIndex_ < n;
    // Accepted before acting: a slot may delete the box and the event.
    switch (event->key()) {
    case kComboKeyEnter:
        event->accept();
        setPopupVisible(true);
        return;
    case kComboKeyEnd:
        event->accept();
        if (n > 0)
            setCurrentIndex(n - 1);
        return;
    case kComboKeyHome:
        event->accept();
        if (n > 0)
            setCurrentIndex(0);
        return;
    case kComboKeyUp:
        event->accept();
        // Up stops at the first item; without a valid current item it starts from the last, as
        // Down below starts from the first.
        if (n > 0)
            setCurrentIndex(valid ? std::max(0, currentIndex_ - 1) : n - 1);
        return;
    case kComboKeyDown:
        event->accept();
        if (n > 0)
            setCurrentIndex(valid ? std::min(n - 1, currentIndex_ + 1) : 0);
        return;
    default:
        break;
    }
    const char32_t c = typedCharacter_(*event, 255);
    // Tab, line feed and carriage return are no type-ahead characters, so these events are left
    // unhandled.
    if (c == 0 || c == 9 || c == 10 || c == 13) {
        event->ignore();
        return;
    }
    // Starting after the current item lets a repeated letter walk through the matches: with Apple,
    // Avocado, Banana and Apple current, "a" selects Avocado, and a second "a" goes round to
    // Apple.
    const int found = findItemByFirstChar(c, currentIndex_ < 0 ? 0 : currentIndex_ + 1);
    if (found < 0) {
        event->ignore();
        return;
    }
    event->accept();
    setCurrentIndex(found);
}

void RyComboBox::keyOnOpenPopup_(KeyEvent* event)
{
    const int n = count();
    switch (event->key()) {
    case kComboKeyEnter:
        event->accept();
        // Enter is what makes the highlighted row current; the movement keys below change only the
        // highlight.
        activateHighlighted();
        return;
    case kComboKeyEscape:
        event->accept();
        // Closes without touching the current index, so the highlighted row is dropped.
        setPopupVisible(false);
        return;
    case kComboKeyHome:
        event->accept();
        if (n > 0)
            setHighlightedIndex(0);
        return;
    case kComboKeyEnd:
        event->accept();
        if (n > 0)
            setHighlightedIndex(n - 1);
        return;
    case kComboKeyUp:
        event->accept();
        // No range test is needed at either end, since setHighlightedIndex clamps the row.
        if (n > 0)
            setHighlightedIndex(highlightedIndex_ - 1);
        return;
    case kComboKeyDown:
        event->accept();
        if (n > 0)
            setHighlightedIndex(highlightedIndex_ + 1);
        return;
    default:
        break;
    }
    const char32_t c = typedCharacter_(*event, 127);
    if (c == 0 || c == 9 || c == 10 || c == 13) {
        event->ignore();
        return;
    }
    // The same type-ahead as on the closed field, but counted from the highlighted row.
    const int found = findItemByFirstChar(c, highlightedIndex_ < 0 ? 0 : highlightedIndex_ + 1);
    if (found < 0) {
        event->ignore();
        return;
    }
    event->accept();
    setHighlightedIndex(found);
}

void RyComboBox::wheelEvent(WheelEvent* event)
{
    if (event == nullptr)
        return;
    if (!getEnable() || event->shift() || event->delta() == 0) {
        RyWidget::wheelEvent(event);
        // Comes after the base class, so the event ends up ignored whatever the base did with it,
        // and an outer widget can still use the wheel.
        event->ignore();
        return;
    }
    const int steps = comboWheelSteps(event->delta());
    // Accepted before the step, whose slots may delete the box.
    event->accept();
    // The sign is turned because a positive delta moves toward the start: a delta of 240 takes
    // index 3 to 1.
    if (popupVisible_)
        moveHighlight(-steps);
    else
        stepCurrentIndex(-steps);
}

void RyComboBox::mousePressEvent(MouseEvent* event)
{
    if (event == nullptr || !containsPoint(event->x(), event->y())) {
        RyWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    // Remembers that the press began on the field; mouseReleaseEvent acts only when this is set.
    setPressed(true);
}

void RyComboBox::mouseReleaseEvent(MouseEvent* event)
{
    if (event == nullptr || !getPressed()) {
        RyWidget::mouseReleaseEvent(event);
        return;
    }
    // The position is judged and the event accepted before setPressed(false), which may run slots
    // that delete the box.
    const bool inside = containsPoint(event->x(), event->y());
    if (inside)
        event->accept();
    const RyAliveGuard self(this);
    setPressed(false);
    if (self.gone())
        return;
    if (!inside) {
        RyWidget::mouseReleaseEvent(event);
        return;
    }
    const std::uint64_t now = nowMs_();
    // A release within kReopenGuardMs of popupClosedAt_ does not toggle, or the click that closed
    // the drop-down could open it again. A clock reading earlier than popupClosedAt_ counts as
    // time enough.
    if (now < popupClosedAt_ || now - popupClosedAt_ >= kReopenGuardMs)
        setPopupVisible(!popupVisible_);
}

void RyComboBox::resizeEvent(ResizeEvent* event)
{
    const RyAliveGuard self(this);
    RyWidget::resizeEvent(event);
    if (self.gone())
        return;
    // The drop-down is placed by the field, so it follows once the base class has handled the new
    // size.
    positionPopup();
}

std::uint64_t RyComboBox::nowMs_() const
{
    // A clock set through setClockForTesting replaces the steady one; setting an empty function
    // brings the steady one back. The fallback turns nanoseconds into milliseconds.
    if (clock_)
        return clock_();
    return static_cast<std::uint64_t>(ry::plat::steadyNanoseconds() / 1000000);
}

void RyComboBox::setClockForTesting(std::function<std::uint64_t()> nowMs)
{
    clock_ = std::move(nowMs);
}

// ---- look ------------------------------------------------------------------------------

RyList<RyString> RyComboBox::checkedClassList_() const
{
    RyList<RyString> classes = classHierarchy();
    // Makes sure that rules written for RyWidget are searched too, adding the name at the end only
    // when the hierarchy lacks it.
    if (std::find(classes.begin(), classes.end(), RyString("RyWidget")) == classes.end())
        classes.append(RyString("RyWidget"));
    return classes;
}

RyString RyComboBox::styleKey_(const char* key) const
{
    // The lookup behind the look values here; callers take an empty result to mean that no rule
    // sets the key.
    return styleValueForClasses(&effectiveStyleSheet(), checkedClassList_(), RyString(key));
}

RyPaintColor RyComboBox::stateBorderColor() const
{
    const RyStyleSheet* sheet = &effectiveStyleSheet();
    // The variable holds the default before the parse, and the ignored result means that this
    // default must survive an absent or unreadable value.
    RyPaintColor border(172, 172, 172);
    (void)parseStyleColor(sheet, styleKey_("border-color"), border);
    RyPaintColor focus = accentColor_;
    // Falls back in steps: "focus-border-color", then "focus-color", then the accent colour.
    if (!parseStyleColor(sheet, styleKey_("focus-border-color"), focus))
        (void)parseStyleColor(sheet, styleKey_("focus-color"), focus);
    if (!getEnable())
        border = RyPaintColor(210, 210, 210);
    else if (getPressed() || popupVisible_)
        border = RyPaintColor(140, 140, 140);
    else if (getHover())
        border = RyPaintColor(150, 150, 150);
    // Comes last so that focus wins over pressed, open and hover; a disabled box keeps its grey
    // frame.
    if (getFocus() && getEnable())
        border = focus;
    return border;
}

RyPaintColor RyComboBox::popupBackgroundColor() const
{
    RyPaintColor colour(255, 255, 255);
    for (const char* key : {"popup-background-color", "background-color"}) {
        const RyString value = styleKey_(key);
        if (!value.isEmpty()) {
            (void)parseStyleColor(&effectiveStyleSheet(), value, colour);
            // The first key that has a value decides. If that value does not parse, the white
            // default is used and "background-color" is not tried.
            break;
        }
    }
    return colour;
}

RyPaintColor RyComboBox::popupBorderColor() const
{
    const RyString value = styleKey_("popup-border-color");
    // Without a colour of its own, the drop-down takes the field's present frame colour, focus and
    // open state included.
    if (value.isEmpty())
        return stateBorderColor();
    RyPaintColor colour(200, 200, 200);
    (void)parseStyleColor(&effectiveStyleSheet(), value, colour);
    return colour;
}

RyComboBox::CornerRadii RyComboBox::popupCornerRadii() const
{
    const RyString base = styleKey_("border-radius");
    // The common radius, also handed to the corner parses below as their default.
    const int radius = base.isEmpty() ? 10 : std::clamp(parseStyleLength(base.view(), 10), 0, 32);
    static constexpr const char* kCorners[4][2] = {
        {"popup-border-top-left-radius", "border-top-left-radius"},
        {"popup-border-top-right-radius", "border-top-right-radius"},
        {"popup-border-bottom-right-radius", "border-bottom-right-radius"},
        {"popup-border-bottom-left-radius", "border-bottom-left-radius"},
    };
    CornerRadii radii{radius, radius, radius, radius};
    for (int i = 0; i < 4; ++i) {
        // The popup key goes before the plain corner key, and the common radius fills the rest.
        // With "border-radius" 8 and "popup-border-top-left-radius" 0 the result is 0, 8, 8, 8, in
        // the order of kCorners.
        RyString value = styleKey_(kCorners[i][0]);
        if (value.isEmpty())
            value = styleKey_(kCorners[i][1]);
        if (!value.isEmpty())
            radii[i] = std::clamp(parseStyleLength(value.view(), radius), 0, 32);
    }
    return radii;
}

int RyComboBox::popupBorderWidth() const
{
    RyString value = styleKey_("popup-border-width");
    if (value.isEmpty())
        value = styleKey_("border-width");
    // Limited to 0 to 10, while paintEvent lets the field's own border go up to 20.
    return value.isEmpty() ? 1 : std::clamp(parseStyleLength(value.view(), 1), 0, 10);
}

int RyComboBox::popupOffset() const
{
    const RyString value = styleKey_("popup-offset");
    return value.isEmpty() ? 0 : std::clamp(parseStyleLength(value.view(), 0), 0, 20);
}

void RyComboBox::paintEvent(PaintEvent* event)
{
    RyPainter* painter = event != nullptr ? event->painter() : nullptr;
    if (painter == nullptr)
        return;
    const RyStyleSheet* sheet = &effectiveStyleSheet();
    const int w = width();
    const int h = height();
    const RyRect r(0, 0, w, h);

    RyPaintColor background(255, 255, 255);
    RyPaintColor border(172, 172, 172);
    RyPaintColor text(30, 30, 30);
    RyPaintColor chevron(60, 60, 60);
    RyPaintColor focus = accentColor_;
    int borderWidth = 1;
    int radius = 10;
    if (const RyString v = styleKey_("border-width"); !v.isEmpty())
        borderWidth = std::clamp(parseStyleLength(v.view(), 1), 0, 20);
    if (const RyString v = styleKey_("border-radius"); !v.isEmpty())
        radius = std::clamp(parseStyleLength(v.view(), 10), 0, 32);
    (void)parseStyleColor(sheet, styleKey_("background-color"), background);
    (void)parseStyleColor(sheet, styleKey_("border-color"), border);
    // The chevron follows the text colour only when the sheet gives a readable one; otherwise it
    // keeps its own lighter grey.
    if (parseStyleColor(sheet, styleKey_("color"), text))
        chevron = text;
    if (!parseStyleColor(sheet, styleKey_("focus-border-color"), focus))
        (void)parseStyleColor(sheet, styleKey_("focus-color"), focus);

    // Judged from the sheet's background before the state colours below replace it.
    const bool light = comboIsLight(background);
    if (!getEnable()) {
        background = light ? RyPaintColor(245, 245, 245) : RyPaintColor(50, 50, 50);
        border = light ? RyPaintColor(210, 210, 210) : RyPaintColor(55, 55, 55);
        text = chevron = RyPaintColor(150, 150, 150);
    } else if (getPressed() || popupVisible_) {
        // A dark background is lightened, not replaced: (40, 40, 40) becomes (50, 50, 50) while
        // pressed or open, and (45, 45, 45) under hover.
        background = light ? RyPaintColor(244, 246, 250) : comboBrighter(background, 10);
        border = light ? RyPaintColor(140, 140, 140) : RyPaintColor(90, 90, 90);
    } else if (getHover()) {
        background = light ? RyPaintColor(250, 251, 253) : comboBrighter(background, 5);
        border = light ? RyPaintColor(150, 150, 150) : RyPaintColor(85, 85, 85);
    }
    if (getFocus() && getEnable())
        border = focus;

    if (!popupVisible_) {
        painter->fillRoundedRect(r, radius, background, border, borderWidth);
    } else {
        // The bottom corners square off where the drop-down joins the box.
        const CornerRadii popup = popupCornerRadii();
        const int offset = popupOffset();
        // popup[0] and popup[1] are the drop-down's top corners. A field corner goes square only
        // if the one below it is square and no gap lies between: radius 10, popup corner 0 and
        // offset 0 give 0, while an offset of 4 keeps 10.
        const int bottomLeft = popup[0] != 0 || offset != 0 ? radius : 0;
        const int bottomRight = popup[1] != 0 || offset != 0 ? radius : 0;
        if (bottomLeft == radius && bottomRight == radius)
            painter->fillRoundedRect(r, radius, background, border, borderWidth);
        else
            painter->fillRoundedRectCorners(r, radius, radius, bottomRight, bottomLeft, background, border,
                                            borderWidth);
    }
    RyFont own = font();
    // Starts 12 pixels in and stays clear of the chevron: at width 220 the text area ends at 190
    // and the chevron begins at 200. The lower bound 0 covers very narrow boxes.
    painter->drawText(RyRect(12, 0, std::max(0, w - 42), h), currentText(), 36, text, own);
    const int mid = h / 2;
    // Two strokes form the downward chevron; at 220 by 34 they run from (200, 15) to (204, 19) and
    // up to (208, 15).
    painter->drawLine(w - 20, mid - 2, w - 16, mid + 2, chevron, 2);
    painter->drawLine(w - 16, mid + 2, w - 12, mid - 2, chevron, 2);
}

RySize RyComboBox::sizeHint() const
{
    const RyResolvedStyle& style = resolvedStyle(-1);
    // Measures the current text, else the first item, else a stand-by word, so an empty box still
    // gets a usable width. The longest item is not looked for, so the hint changes with the
    // selection.
    RyString text = currentText();
    if (text.isEmpty())
        text = items_.isEmpty() ? RyString("ComboBox") : items_[0];
    // 44 is two more than the 42 pixels paintEvent keeps back from the text area, so a change
    // there should be matched here.
    const std::int64_t baseW = std::int64_t{fontTextWidth(style.font, text)} + 44;
    const std::int64_t baseH = std::int64_t{fontLineHeight(style.font)} + 16;
    const RySize smin = styleMinimumSize();
    const RySize smax = styleMaximumSize();
    const RySize wmin = minimumSize();
    const RySize wmax = maximumSize();
    std::int64_t w = std::max<std::int64_t>(baseW, std::max(wmin.width, smin.width));
    std::int64_t h = std::max<std::int64_t>(baseH, std::max(wmin.height, smin.height));
    // Maxima come after minima and therefore win: a minimum of 100 with a maximum of 80 gives 80.
    w = std::min<std::int64_t>(w, std::min(wmax.width, smax.width));
    h = std::min<std::int64_t>(h, std::min(wmax.height, smax.height));
    return {ry::gui::satClamp(w), ry::gui::satClamp(h)};
}
