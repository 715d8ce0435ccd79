/*
 * Places a bar of tabs and the pages beside it, and turns mouse and wheel input into page
 * switches, reordering, close requests and scrolling. Geometry is derived in steps from the
 * widget's rectangle: frame, then bar and pane, then the strip of tabs, whose rectangles are
 * stored in tabs_ with the scroll offset applied. Input handlers run layoutTabBar before they
 * hit-test, because stored rectangles go stale when tabs, size or offset change. Switches from
 * code and from clicks share changeCurrent_, and code that continues after a signal first checks
 * that the widget still exists.
 */
#include "core/gui/widgets/RyTabWidget.h"

#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/events/WheelEvent.h"
#include "core/gui/painting/RyPainter.h"
#include "core/gui/text/RyTextMeasurer.h"
#include "core/gui/base/RyWidgetPlatform.h"

#include <algorithm>
#include <cstdlib>

namespace {

// Width and height stop at 0 while the origin still moves by d: a rectangle 10 wide inset by 6
// gives width 0, not -2.
RyRect tabInset(const RyRect& r, int d)
{
    return {r.x + d, r.y + d, std::max(0, r.width - 2 * d), std::max(0, r.height - 2 * d)};
}

}  // namespace

RyTabWidget::RyTabWidget(RyWidget* parent) : RyWidget(parent)
{
    const RyRect g = geometry();
    setGeometry(parent != nullptr ? g.x : 0, parent != nullptr ? g.y : 0, 560, 360);
    setStyleSheet("RyTabWidget { background-color: rgba(0,0,0,0); border-width: 0px; }");
    setFont(RyFont("Segoe UI", 10, 500));
}

RyTabWidget::~RyTabWidget() = default;

void RyTabWidget::onTabsClosableChanged(const bool&)
{
    // A repaint is enough because stripLayout_ adds no width for the close button; tabTextRect
    // takes its room out of the title instead.
    update();
}

void RyTabWidget::onMovableChanged(const bool&)
{
    update();
}

void RyTabWidget::setTextMeasurer(std::shared_ptr<const RyTextMeasurer> measurer)
{
    measurer_ = std::move(measurer);
    layoutPages();
    update();
}

void RyTabWidget::currentChanged(int index)
{
    emitSignalByNameAndKey("currentChanged", RySignalKey::of(&RyTabWidget::currentChanged), index);
}

void RyTabWidget::tabCloseRequested(int index)
{
    emitSignalByNameAndKey("tabCloseRequested", RySignalKey::of(&RyTabWidget::tabCloseRequested), index);
}

void RyTabWidget::tabMoved(int from, int to)
{
    emitSignalByNameAndKey("tabMoved", RySignalKey::of(&RyTabWidget::tabMoved), from, to);
}

// ---- geometry ---------------------------------------------------------------------

RyRect RyTabWidget::frameRect(const RyRect& r) const
{
    return tabInset(r, look_.fullBleed ? 1 : look_.outerPadding);
}

RyRect RyTabWidget::insetByOuterPadding(const RyRect& r) const
{
    return tabInset(r, look_.outerPadding);
}

// With the default look a 560 x 360 widget has the frame {1, 1, 558, 358}; the North bar is then
// {1, 1, 558, 25}, and a South bar would start at y = 1 + 358 - 25 = 334.
RyRect RyTabWidget::tabBarRect(const RyRect& r) const
{
    const RyRect f = frameRect(r);
    switch (tabPosition_) {
    case TabPosition::North: return {f.x, f.y, f.width, look_.tabBarHeight};
    case TabPosition::South: return {f.x, f.y + f.height - look_.tabBarHeight, f.width, look_.tabBarHeight};
    case TabPosition::West: return {f.x, f.y, look_.tabBarWidth, f.height};
    case TabPosition::East: return {f.x + f.width - look_.tabBarWidth, f.y, look_.tabBarWidth, f.height};
    }
    return f;
}

int RyTabWidget::tabBarThickness() const
{
    return horizontal_() ? look_.tabBarHeight : look_.tabBarWidth;
}

// Takes what tabBarRect leaves of the frame: North and West also push the origin past the bar,
// South and East only shorten the far side.
RyRect RyTabWidget::paneRect(const RyRect& r) const
{
    RyRect f = frameRect(r);
    switch (tabPosition_) {
    case TabPosition::North:
        f.y += look_.tabBarHeight;
        f.height = std::max(f.height - look_.tabBarHeight, 0);
        break;
    case TabPosition::South: f.height = std::max(f.height - look_.tabBarHeight, 0); break;
    case TabPosition::West:
        f.x += look_.tabBarWidth;
        f.width = std::max(f.width - look_.tabBarWidth, 0);
        break;
    case TabPosition::East: f.width = std::max(f.width - look_.tabBarWidth, 0); break;
    }
    return f;
}

RyRect RyTabWidget::pageRect(const RyRect& r) const
{
    return tabInset(paneRect(r), look_.pagePadding);
}

// Takes the first source that is there: the injected measurer, then the native window, then an
// estimate that needs neither, so tabs can be laid out before a window exists.
int RyTabWidget::titleWidth_(const RyString& title) const
{
    int w = 0;
    if (measurer_) {
        w = measurer_->width(font(), title.view(), title.size());
    } else if (nativeWindow().handle != nullptr) {
        w = windowTextWidth(nativeWindow().handle, title, font(), static_cast<int>(title.size()), 5000);
    } else {
        w = estimateTextWidth(title, static_cast<int>(title.size()), 8);
    }
    return std::max(0, w);
}

// Places the tabs from the start of s, without the scroll offset, and returns the length they take
// along the bar; a length beyond s is how layoutTabBar detects overflow. The rectangles are
// rewritten from scratch, so offsets subtracted earlier do not add up.
int RyTabWidget::stripLayout_(const RyRect& s)
{
    const int n = count();
    if (n == 0) {
        return 0;
    }
    if (horizontal_()) {
        const int e = std::clamp(std::max(look_.tabItemHeight, look_.minTabHeight), 0, std::max(0, s.height));
        // A tab shorter than the strip is set against the page side: the bottom for North, the top
        // for South. With a strip 25 high and tabs of 24, a North tab starts 1 pixel down.
        const int y = tabPosition_ == TabPosition::North ? s.y + (s.height - e) : s.y;
        int x = s.x;
        if (look_.tabsFillSpace) {
            const int base = s.width / n;
            // The first tabs get the pixels left by the division: 558 over 4 tabs gives base 139
            // and extra 2, so 140, 140, 139, 139. With 10 tabs the share of 55 or 56 is raised to
            // minTabWidth 68, and the total of 680 no longer fits.
            const int extra = s.width - n * base;
            for (int i = 0; i < n; ++i) {
                const int w = std::max(base + (i < extra ? 1 : 0), look_.minTabWidth);
                tabs_[static_cast<std::size_t>(i)].rect = RyRect(x, y, w, e);
                x += w;
            }
        } else {
            for (int i = 0; i < n; ++i) {
                Tab& t = tabs_[static_cast<std::size_t>(i)];
                const int w = std::max(titleWidth_(t.title) + 2 * look_.tabPaddingX, look_.minTabWidth);
                t.rect = RyRect(x, y, w, e);
                x += w + (i + 1 < n ? look_.tabSpacing : 0);
            }
        }
        const RyRect& last = tabs_.back().rect;
        return last.x + last.width - s.x;
    }
    int y = s.y;
    if (look_.tabsFillSpace) {
        const int base = s.height / n;
        const int extra = s.height - n * base;
        for (int i = 0; i < n; ++i) {
            const int h = std::max(base + (i < extra ? 1 : 0), look_.minTabHeight);
            tabs_[static_cast<std::size_t>(i)].rect = RyRect(s.x, y, s.width, h);
            y += h;
        }
    } else {
        const int h = std::max(look_.tabItemHeight, look_.minTabHeight);
        for (int i = 0; i < n; ++i) {
            tabs_[static_cast<std::size_t>(i)].rect = RyRect(s.x, y, s.width, h);
            y += h + (i + 1 < n ? look_.tabSpacing : 0);
        }
    }
    const RyRect& last = tabs_.back().rect;
    return last.y + last.height - s.y;
}

// Must run before tab rectangles, arrows or strip are read. It measures on the full bar first;
// only when the tabs do not fit does it give both ends to the arrows and lay the tabs out again in
// the rest.
void RyTabWidget::layoutTabBar(const RyRect& r)
{
    overflowing_ = false;
    maxScroll_ = 0;
    prevArrowRect_ = nextArrowRect_ = stripRect_ = RyRect();
    if (tabs_.empty()) {
        scrollOffset_ = 0;
        return;
    }
    RyRect s = tabInset(tabBarRect(r), look_.barPadding);
    const int extent = stripLayout_(s);
    const bool horizontal = horizontal_();
    if (usesScrollButtons_ && extent > (horizontal ? s.width : s.height)) {
        overflowing_ = true;
        const int k = std::clamp(horizontal ? s.height : look_.tabItemHeight, 20, 56);
        if (horizontal) {
            prevArrowRect_ = RyRect(s.x, s.y, k, s.height);
            nextArrowRect_ = RyRect(s.x + s.width - k, s.y, k, s.height);
            s = RyRect(s.x + k, s.y, std::max(s.width - 2 * k, 0), s.height);
        } else {
            prevArrowRect_ = RyRect(s.x, s.y, s.width, k);
            nextArrowRect_ = RyRect(s.x, s.y + s.height - k, s.width, k);
            s = RyRect(s.x, s.y + k, s.width, std::max(s.height - 2 * k, 0));
        }
        // The strip has moved and shrunk, so the first result is void. Ten tabs of 68 in a strip
        // of 558 with arrows of 25 leave 508 visible, so maxScroll_ is 680 - 508 = 172.
        const int extent2 = stripLayout_(s);
        const int length = horizontal ? s.width : s.height;
        maxScroll_ = std::max(0, extent2 - length);
        scrollOffset_ = std::clamp(scrollOffset_, 0, maxScroll_);
        for (Tab& t : tabs_) {
            (horizontal ? t.rect.x : t.rect.y) -= scrollOffset_;
        }
    } else {
        scrollOffset_ = 0;
    }
    stripRect_ = s;
}

// Tabs are not clipped to stripRect_ here: one scrolled partly under an arrow still matches at
// that point, so the press and move handlers test the arrows first.
int RyTabWidget::tabAt(int x, int y) const
{
    for (std::size_t i = 0; i < tabs_.size(); ++i) {
        if (tabs_[i].rect.contains(x, y)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

RyRect RyTabWidget::closeButtonRect(const RyRect& t) const
{
    // The size follows the tab height within 12 to 18: a tab 24 high gets 12, one 42 high gets 18.
    const int c = std::clamp(t.height - 24, 12, 18);
    return {t.x + t.width - c - 10, t.y + (t.height - c) / 2, c, c};
}

RyRect RyTabWidget::tabTextRect(const RyRect& t) const
{
    RyRect r = horizontal_() ? t
                             : RyRect(t.x + look_.tabTextIndent, t.y,
                                      t.width - look_.tabPaddingX - look_.tabTextIndent, t.height);
    if (getTabsClosable()) {
        // The three cases meet without a jump: 20 up to a height of 36, height - 16 between, 26
        // from 42 on; a tab 38 high gives up 22.
        const int room = t.height < 36 ? 20 : (t.height > 42 ? 26 : t.height - 16);
        r.width = std::max(0, r.width - room);
    }
    return r;
}

int RyTabWidget::tabTextFormat() const
{
    return horizontal_() ? 37 : 36;
}

int RyTabWidget::scrollStep() const
{
    // Half the visible strip, within 20 to 200: a length of 300 gives 150, while 508 is held at
    // 200. stripRect_ must be current.
    return std::clamp((horizontal_() ? stripRect_.width : stripRect_.height) / 2, 20, 200);
}

// Only visible pages are placed; a hidden one gets its geometry when it is shown, since
// changeCurrent_ calls this after setVisible. The guard is checked after each placed page because
// resizing can run handlers that delete the widget.
void RyTabWidget::layoutPages()
{
    const RyRect r = pageRect(RyRect(0, 0, width(), height()));
    const RyAliveGuard self(this);
    for (std::size_t i = 0; i < tabs_.size(); ++i) {
        RyWidget* page = tabs_[i].page;
        if (page != nullptr && RyObject::isAlive(page) && page->getVisible()) {
            page->move(r.x, r.y);
            page->resize(r.width, r.height);
            if (self.gone()) {
                return;
            }
        }
    }
    layoutTabBar(RyRect(0, 0, width(), height()));
}

// ---- tabs -------------------------------------------------------------------------

int RyTabWidget::addTab(RyWidget* page, const RyString& title)
{
    if (page == nullptr) {
        return -1;
    }
    if (page->parent() != this) {
        page->setParent(this);
    }
    tabs_.push_back(Tab{title, page, RyRect()});
    // The first tab becomes current without a currentChanged signal; later ones start hidden.
    if (currentIndex_ < 0) {
        currentIndex_ = 0;
        page->setVisible(true);
    } else {
        page->setVisible(false);
    }
    layoutPages();
    update();
    return count() - 1;
}

RyWidget* RyTabWidget::currentWidget() const
{
    if (currentIndex_ < 0 || currentIndex_ >= count()) {
        return nullptr;
    }
    return tabs_[static_cast<std::size_t>(currentIndex_)].page;
}

// The caller must pass a valid index, as tabs_ is indexed without a check. Hiding, showing and the
// signal can each run outside code, hence the liveness tests; after false the caller must not
// touch a member.
bool RyTabWidget::changeCurrent_(int index)
{
    const std::uint64_t serial = this->serial();
    if (RyWidget* old = currentWidget(); old != nullptr && old->getVisible()) {
        old->setVisible(false);
        if (!RyObject::isAlive(this, serial)) {
            return false;
        }
    }
    // Set before the new page is shown and before the signal, so handlers already read the new
    // index.
    currentIndex_ = index;
    if (RyWidget* page = tabs_[static_cast<std::size_t>(index)].page) {
        page->setVisible(true);
        if (!RyObject::isAlive(this, serial)) {
            return false;
        }
    }
    // Comes after setVisible because layoutPages skips hidden pages.
    layoutPages();
    ensureTabVisible(index);
    currentChanged(index);
    if (!RyObject::isAlive(this, serial)) {
        return false;
    }
    update();
    return true;
}

void RyTabWidget::setCurrentIndex(int index)
{
    if (index < 0 || index >= count() || index == currentIndex_) {
        return;
    }
    (void)changeCurrent_(index);
}

void RyTabWidget::moveTab(int from, int to)
{
    const int n = count();
    if (from < 0 || from >= n || to < 0 || to >= n || from == to) {
        return;
    }
    Tab moved = tabs_[static_cast<std::size_t>(from)];
    tabs_.erase(tabs_.begin() + from);
    // After the erase, to is the final index in both directions: moving 0 to 2 in A B C D leaves B
    // C D, and inserting at 2 gives B C A D.
    tabs_.insert(tabs_.begin() + to, moved);
    // The same page stays current. Moving 0 to 2 shifts a current index of 1 down to 0; moving 3
    // to 1 shifts a current index of 2 up to 3.
    if (currentIndex_ == from) {
        currentIndex_ = to;
    } else if (from < to && from < currentIndex_ && currentIndex_ <= to) {
        --currentIndex_;
    } else if (to < from && to <= currentIndex_ && currentIndex_ < from) {
        ++currentIndex_;
    }
    const std::uint64_t serial = this->serial();
    // Handlers see the new order, but the rectangles are still those from before the move until
    // the next layout.
    tabMoved(from, to);
    if (!RyObject::isAlive(this, serial)) {
        return;
    }
    layoutPages();
    update();
}

// The first layout gives rectangles for the present offset, the second applies the corrected one.
// The offset moves no further than needed: with a strip from 26 to 534, a tab ending at 706 adds
// 172.
void RyTabWidget::ensureTabVisible(int index)
{
    if (index < 0 || index >= count()) {
        return;
    }
    layoutTabBar(RyRect(0, 0, width(), height()));
    if (!overflowing_ || maxScroll_ < 1) {
        return;
    }
    const RyRect& t = tabs_[static_cast<std::size_t>(index)].rect;
    const RyRect& s = stripRect_;
    if (horizontal_()) {
        if (t.x < s.x) {
            scrollOffset_ += t.x - s.x;
        } else if (t.x + t.width > s.x + s.width) {
            scrollOffset_ += (t.x + t.width) - (s.x + s.width);
        }
    } else {
        if (t.y < s.y) {
            scrollOffset_ += t.y - s.y;
        } else if (t.y + t.height > s.y + s.height) {
            scrollOffset_ += (t.y + t.height) - (s.y + s.height);
        }
    }
    scrollOffset_ = std::clamp(scrollOffset_, 0, maxScroll_);
    layoutTabBar(RyRect(0, 0, width(), height()));
}

void RyTabWidget::scrollTabsBy(int delta)
{
    if (!overflowing_ || maxScroll_ <= 0 || delta == 0) {
        return;
    }
    const int next = std::clamp(scrollOffset_ + delta, 0, maxScroll_);
    if (next != scrollOffset_) {
        // Only the offset changes here; the tabs move when paintEvent runs layoutTabBar again.
        scrollOffset_ = next;
        update();
    }
}

void RyTabWidget::setTabStyle(TabStyle style)
{
    if (style == look_.tabStyle) {
        return;
    }
    look_.tabStyle = style;
    // Pills switch off equal widths, and the other styles leave that flag as it is.
    if (style == TabStyle::Pills) {
        look_.tabsFillSpace = false;
    }
    look_.fullBleed = style == TabStyle::Underline;
    layoutPages();
    update();
}

void RyTabWidget::setTabsFillSpace(bool fill)
{
    if (fill == look_.tabsFillSpace) {
        return;
    }
    look_.tabsFillSpace = fill;
    layoutPages();
    update();
}

// With scrolling off layoutTabBar leaves overflowing_ false, so the wheel, the arrows and
// ensureTabVisible have no effect.
void RyTabWidget::setUsesScrollButtons(bool use)
{
    if (use == usesScrollButtons_) {
        return;
    }
    usesScrollButtons_ = use;
    if (!use) {
        scrollOffset_ = 0;
    }
    layoutPages();
    update();
}

void RyTabWidget::setAccentColor(const RyPaintColor& color)
{
    look_.accent = color;
    update();
}

// ---- input ------------------------------------------------------------------------

void RyTabWidget::setCursorShape_(CursorType cursor)
{
    applyCursorShape(nativeWindow(), cursor);
}

void RyTabWidget::mousePressEvent(MouseEvent* event)
{
    if (event == nullptr) {
        return;
    }
    layoutTabBar(RyRect(0, 0, width(), height()));
    const int x = event->x(), y = event->y();
    if (!tabBarRect(RyRect(0, 0, width(), height())).contains(x, y)) {
        RyWidget::mousePressEvent(event);
        return;
    }
    if (overflowing_ && (prevArrowRect_.contains(x, y) || nextArrowRect_.contains(x, y))) {
        const bool prev = prevArrowRect_.contains(x, y);
        (prev ? prevArrowPressed_ : nextArrowPressed_) = true;
        scrollTabsBy(prev ? -scrollStep() : scrollStep());
        event->accept();
        update();
        return;
    }
    const int i = tabAt(x, y);
    if (i < 0) {
        return;
    }
    // Tested before selection, so pressing the button does not switch pages. The request itself
    // waits for a release on the same button.
    if (getTabsClosable() && closeButtonRect(tabs_[static_cast<std::size_t>(i)].rect).contains(x, y)) {
        pressedCloseIndex_ = i;
        event->accept();
        update();
        return;
    }
    pressedIndex_ = i;
    pressX_ = x;
    pressY_ = y;
    // Arms a drag on each tab press; mouseMoveEvent starts it only after enough travel and only
    // when Movable is set.
    dragIndex_ = i;
    dragActive_ = false;
    // "currentChanged" may delete the widget: accept before.
    event->accept();
    if (i != currentIndex_ && !changeCurrent_(i)) {
        return;
    }
    update();
}

void RyTabWidget::mouseMoveEvent(MouseEvent* event)
{
    if (event == nullptr) {
        return;
    }
    layoutTabBar(RyRect(0, 0, width(), height()));
    const int x = event->x(), y = event->y();
    bool changed = false;
    const auto set = [&changed](auto& field, auto value) {
        if (field != value) {
            field = value;
            changed = true;
        }
    };
    if (!tabBarRect(RyRect(0, 0, width(), height())).contains(x, y)) {
        set(hoverIndex_, -1);
        set(hoverCloseIndex_, -1);
        set(prevArrowHovered_, false);
        set(nextArrowHovered_, false);
        if (changed) {
            update();
        }
        RyWidget::mouseMoveEvent(event);
        return;
    }
    event->accept();
    if (overflowing_) {
        set(prevArrowHovered_, prevArrowRect_.contains(x, y));
        set(nextArrowHovered_, nextArrowRect_.contains(x, y));
        if (prevArrowHovered_ || nextArrowHovered_) {
            set(hoverIndex_, -1);
            set(hoverCloseIndex_, -1);
            setCursorShape_(CursorType::Hand);
            if (changed) {
                update();
            }
            return;
        }
    }
    set(prevArrowHovered_, false);
    set(nextArrowHovered_, false);
    set(hoverIndex_, tabAt(x, y));
    set(hoverCloseIndex_,
        getTabsClosable() && hoverIndex_ >= 0 &&
                closeButtonRect(tabs_[static_cast<std::size_t>(hoverIndex_)].rect).contains(x, y)
            ? hoverIndex_
            : -1);
    if (getMovable() && dragIndex_ != -1 && dragIndex_ == pressedIndex_) {
        // Travel is the sum of both axes: 3 + 2 = 5 still counts as a click, 3 + 3 = 6 starts the
        // drag.
        if (!dragActive_ && std::abs(x - pressX_) + std::abs(y - pressY_) < 6) {
            setCursorShape_(hoverIndex_ >= 0 ? CursorType::Hand : CursorType::Arrow);
            if (changed) {
                update();
            }
            return;
        }
        dragActive_ = true;
        const int over = tabAt(x, y);
        if (over >= 0 && over != dragIndex_) {
            const std::uint64_t serial = this->serial();
            moveTab(dragIndex_, over);
            if (!RyObject::isAlive(this, serial)) {
                return;
            }
            // The dragged tab now sits at over, so the indices must follow it or the next move
            // would drag its neighbour.
            dragIndex_ = pressedIndex_ = hoverIndex_ = over;
            ensureTabVisible(over);
            setCursorShape_(CursorType::Hand);
            update();
            return;
        }
    }
    setCursorShape_(hoverIndex_ >= 0 ? CursorType::Hand : CursorType::Arrow);
    if (changed) {
        update();
    }
}

void RyTabWidget::mouseReleaseEvent(MouseEvent* event)
{
    if (event == nullptr) {
        return;
    }
    pressedIndex_ = -1;
    bool handled = false;
    if (pressedCloseIndex_ != -1) {
        const int index = pressedCloseIndex_;
        pressedCloseIndex_ = -1;
        handled = true;
        // Tabs may have changed since the press, so the rectangles are renewed and the index is
        // checked against count.
        layoutTabBar(RyRect(0, 0, width(), height()));
        if (getTabsClosable() && index < count() &&
            closeButtonRect(tabs_[static_cast<std::size_t>(index)].rect).contains(event->x(), event->y())) {
            event->accept();
            const std::uint64_t serial = this->serial();
            tabCloseRequested(index);
            if (!RyObject::isAlive(this, serial)) {
                return;
            }
        }
    }
    if (prevArrowPressed_ || nextArrowPressed_) {
        prevArrowPressed_ = nextArrowPressed_ = false;
        handled = true;
    }
    // dragIndex_ is set by each press on a tab, so a plain click is handled here too, not only a
    // drag.
    if (dragIndex_ != -1 || dragActive_) {
        dragIndex_ = -1;
        dragActive_ = false;
        handled = true;
    }
    if (!handled) {
        RyWidget::mouseReleaseEvent(event);
        return;
    }
    update();
    event->accept();
}

void RyTabWidget::wheelEvent(WheelEvent* event)
{
    if (event == nullptr) {
        return;
    }
    layoutTabBar(RyRect(0, 0, width(), height()));
    if (!tabBarRect(RyRect(0, 0, width(), height())).contains(event->x(), event->y()) || !overflowing_ ||
        maxScroll_ <= 0) {
        return;
    }
    // A delta of 120 moves 40 pixels, and a positive one moves toward the first tab. Deltas below
    // 3 in size give step 0, which is accepted but does nothing.
    const int step = std::clamp(event->delta() / 3, -240, 240);
    event->accept();
    if (step == 0) {
        return;
    }
    const int next = std::clamp(scrollOffset_ - step, 0, maxScroll_);
    if (next != scrollOffset_) {
        scrollOffset_ = next;
        update();
    }
}

void RyTabWidget::resizeEvent(ResizeEvent* event)
{
    const RyAliveGuard self(this);
    RyWidget::resizeEvent(event);
    if (self.alive()) {
        layoutPages();
    }
}
