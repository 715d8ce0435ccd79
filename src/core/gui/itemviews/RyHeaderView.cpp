/*
 * Keeps the sizes of a header's sections along one axis, answers where each section lies, and lets
 * the mouse resize or click them. Explicit sizes and stretched sizes live in two lists, and
 * sectionSize decides which applies, so offsets, length and hit tests all build on it. Both lists
 * are fitted to the section count on demand, which comes from the model when there is one. A press
 * near a section's end starts a drag that later moves turn into resizeSection calls until the
 * release; a press elsewhere on a section emits sectionClicked. Handlers of the resize signal may
 * destroy the header, so a guard is checked after it.
 */
#include "core/gui/itemviews/RyHeaderView.h"

#include "core/gui/base/RySaturate.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/itemviews/RyAbstractItemModel.h"
#include "core/gui/painting/RyFont.h"
#include "core/gui/widgets/RyAliveGuard.h"

#include <algorithm>
#include <cstdlib>

RyHeaderView::RyHeaderView(int orientation, RyWidget* parent)
    : RyWidget(parent),
      orientation_(orientation == RyOrientation::Horizontal ? RyOrientation::Horizontal : RyOrientation::Vertical)
{
    setFont(RyFont(RyString("Segoe UI"), 9, 600));
    setStyleSheet(RyString(kOwnStyleSheet));
    setFocusPolicy(FocusPolicyEnum::NoFocus);
    setCursor(CursorType::Arrow);
}

RyHeaderView::~RyHeaderView() = default;

// ---- signals ---------------------------------------------------------------------------

void RyHeaderView::sectionClicked(int section)
{
    emitSignalByNameAndKey("sectionClicked", RySignalKey::of(&RyHeaderView::sectionClicked), section);
}

void RyHeaderView::sectionResized(int section, int oldSize, int newSize)
{
    emitSignalByNameAndKey("sectionResized", RySignalKey::of(&RyHeaderView::sectionResized), section, oldSize,
                           newSize);
}

// ---- model -----------------------------------------------------------------------------

void RyHeaderView::setModel(RyAbstractItemModel* model)
{
    if (model == model_) {
        // Setting the same model again still fits the lists to its current count.
        ensureSectionCount();
        update();
        return;
    }
    // Done before the pointer changes, so resets of the former model no longer reach this header.
    if (model_ != nullptr)
        RyObject::disconnect(model_, this);
    model_ = model;
    ensureSectionCount();
    if (model_ != nullptr)
        RyObject::connectWithContext(model_, &RyAbstractItemModel::modelReset, this, [this] { onModelReset_(); });
    update();
}

void RyHeaderView::onModelReset_()
{
    // Sizes belong to positions, not to the model's contents: after a reset section 2 keeps its
    // explicit size if it still exists.
    ensureSectionCount();
    update();
}

// ---- queries ---------------------------------------------------------------------------

int RyHeaderView::sectionCount() const
{
    int n = sectionCountWithoutModel_;
    // Columns for a horizontal header, rows for a vertical one. Without a model the count is the
    // one resizeSection has grown; a negative count is taken as 0.
    if (model_ != nullptr)
        n = isHorizontal() ? model_->columnCount(RyModelIndex()) : model_->rowCount(RyModelIndex());
    return n < 0 ? 0 : n;
}

void RyHeaderView::ensureSectionCount() const
{
    const int n = sectionCount();
    // With no sections all explicit sizes are forgotten, so they do not come back when the model
    // fills again.
    if (n == 0) {
        sectionSizes_.clear();
        stretchedSizes_.clear();
        return;
    }
    // Existing entries stay, those past the new count are dropped, and new ones are 0, which means
    // the default size. New stretched entries hold the default size until updateSectionSizes
    // computes them.
    sectionSizes_.resize(static_cast<std::size_t>(n), 0);
    if (stretchSections_)
        stretchedSizes_.resize(static_cast<std::size_t>(n), defaultSectionSize_);
}

int RyHeaderView::effectiveViewportLength() const
{
    // A length given through setViewportLength wins, 0 included; a negative value means none was
    // given, and the header's own extent is used.
    if (viewportLength_ >= 0)
        return viewportLength_;
    return isHorizontal() ? width() : height();
}

int RyHeaderView::unstretchedSize_(int section) const
{
    if (section >= 0 && static_cast<std::size_t>(section) < sectionSizes_.size()) {
        // Sizes below 1 stand for the default, so such a section follows later changes of the
        // default size.
        const int explicitSize = sectionSizes_[static_cast<std::size_t>(section)];
        if (explicitSize >= 1)
            return explicitSize;
    }
    return defaultSectionSize_;
}

int RyHeaderView::sectionSize(int section) const
{
    ensureSectionCount();
    const int n = sectionCount();
    if (section < 0 || n == 0)
        return defaultSectionSize_;
    // A stretched size takes precedence over an explicit one, and stretching all sections switches
    // off the filling by the last one.
    if (stretchSections_ && static_cast<std::size_t>(section) < stretchedSizes_.size()) {
        const int stretched = stretchedSizes_[static_cast<std::size_t>(section)];
        if (stretched > 0)
            return stretched;
    }
    const int own = unstretchedSize_(section);
    if (stretchSections_ || !stretchLastSection_ || section != n - 1)
        return own;
    const int fill = effectiveViewportLength();
    if (fill <= 0)
        return own;
    // The last section takes up the space left over: three sections of 100 in a viewport of 400
    // give it 100 + (400 - 300) = 200. If the sections already fill the viewport it keeps its own
    // size.
    long long total = 0;
    for (int i = 0; i < n; ++i)
        total += unstretchedSize_(i);
    if (total >= fill)
        return own;
    return ry::gui::satClamp(own + (fill - total));
}

long long RyHeaderView::sumSizes_(int end) const
{
    // Added in 64 bits, so many large sections cannot overflow before the callers narrow the
    // result to int.
    long long total = 0;
    for (int i = 0; i < end; ++i)
        total += sectionSize(i);
    return total;
}

int RyHeaderView::sectionOffset(int section) const
{
    // The first section, like a negative one, starts at 0. With sizes 100, 80 and 60, section 2
    // starts at 180.
    if (section <= 0)
        return 0;
    return ry::gui::satClampExtent(sumSizes_(section));
}

int RyHeaderView::length() const
{
    return ry::gui::satClampExtent(sumSizes_(sectionCount()));
}

int RyHeaderView::sectionAtPosition(int position) const
{
    if (position < 0)
        return -1;
    const int n = sectionCount();
    // A section owns its first position but not its end: with sizes 100 and 80, position 99 is
    // section 0, 100 is section 1, and 180 is past the end and gives -1.
    long long end = 0;
    for (int i = 0; i < n; ++i) {
        end += sectionSize(i);
        if (end > position)
            return i;
    }
    return -1;
}

int RyHeaderView::contentPosition(int x, int y) const
{
    // Mouse coordinates are relative to the widget, section offsets to the unscrolled content, so
    // the scroll offset is added. Only the coordinate along the header matters.
    return ry::gui::satAdd(scrollOffset_(), isHorizontal() ? x : y);
}

int RyHeaderView::sectionAt(int x, int y) const
{
    if (model_ == nullptr)
        return -1;
    return sectionAtPosition(contentPosition(x, y));
}

int RyHeaderView::handleAt(int x, int y) const
{
    if (model_ == nullptr || width() <= 0 || height() <= 0)
        return -1;
    const int n = sectionCount();
    if (n == 0)
        return -1;
    const long long p = static_cast<long long>(scrollOffset_()) + (isHorizontal() ? x : y);
    long long edge = 0;
    for (int i = 0; i < n; ++i) {
        edge += sectionSize(i);
        // The edge tested is the end of section i, so a grab on either side of a border resizes
        // the section before it. Where two edges are within reach, the first one wins.
        if (std::llabs(p - edge) < kHandleReach)
            return i;
    }
    return -1;
}

int RyHeaderView::storedSectionSize(int section) const
{
    // The size kept for the section, or the default, without regard to any stretching, unlike
    // sectionSize.
    if (section >= 0 && static_cast<std::size_t>(section) < sectionSizes_.size() &&
        sectionSizes_[static_cast<std::size_t>(section)] > 0)
        return sectionSizes_[static_cast<std::size_t>(section)];
    return defaultSectionSize_;
}

// ---- changes ---------------------------------------------------------------------------

void RyHeaderView::resizeSection(int section, int size)
{
    if (section < 0)
        return;
    // Without a model, sizing a section past the end creates the ones up to it: resizing section 4
    // makes the count 5.
    if (model_ == nullptr && section >= sectionCountWithoutModel_)
        sectionCountWithoutModel_ = ry::gui::satAdd(section, 1);
    ensureSectionCount();
    if (static_cast<std::size_t>(section) >= sectionSizes_.size())
        return;
    // 0 or less is stored as 0 and returns the section to the default size; other values are held
    // to the limits. With limits of 20 and 500, 5 becomes 20 and 900 becomes 500.
    const int value = size <= 0 ? 0 : std::clamp(size, minimumSectionSize_, maximumSectionSize_);
    // An unchanged size ends the call only when sections are not stretched. In stretch mode the
    // call goes on, because it also has to leave that mode.
    if (!stretchSections_) {
        if (value == sectionSizes_[static_cast<std::size_t>(section)])
            return;
    } else {
        // Freeze what the user sees before one section changes, so the
        // others keep the widths they showed.
        ensureSectionCount();
        if (!stretchedSizes_.empty())
            applyStretchedSizes();
        stretchSections_ = false;
        stretchedSizes_.clear();
    }
    // Read after the freeze, so a stretched section reports the size copied from the stretched
    // layout. Both sizes in the signal are stored values, where 0 means the default.
    const int old = sectionSizes_[static_cast<std::size_t>(section)];
    sectionSizes_[static_cast<std::size_t>(section)] = value;
    // The new size is stored before the signal, so handlers that query the header already see it.
    RyAliveGuard alive(this);
    sectionResized(section, old, value);
    if (alive.gone())
        return;
    update();
}

void RyHeaderView::setDefaultSectionSize(int size)
{
    const int value = std::clamp(size, kMinimumSectionSize, kMaximumSectionSize);
    if (value == defaultSectionSize_)
        return;
    defaultSectionSize_ = value;
    // Only sections without an explicit size follow the new default.
    ensureSectionCount();
    update();
}

void RyHeaderView::setViewportLength(int length)
{
    const int value = length < 0 ? 0 : length;
    if (value == viewportLength_)
        return;
    viewportLength_ = value;
    // Matters only in stretch mode; the filling by the last section is worked out at each query.
    updateSectionSizes();
    update();
}

void RyHeaderView::applyStretchedSizes()
{
    const std::size_t n = std::min(sectionSizes_.size(), stretchedSizes_.size());
    // The limits apply here, so a last section that was stretched past the maximum comes back to
    // it when the sizes are frozen.
    for (std::size_t i = 0; i < n; ++i)
        sectionSizes_[i] = std::clamp(stretchedSizes_[i], minimumSectionSize_, maximumSectionSize_);
}

void RyHeaderView::updateSectionSizes()
{
    if (!stretchSections_)
        return;
    ensureSectionCount();
    if (model_ == nullptr)
        return;
    const int n = sectionCount();
    if (n == 0) {
        stretchedSizes_.clear();
        return;
    }
    const long long fill = effectiveViewportLength();
    // With no room known yet the previous stretched sizes stay.
    if (fill <= 0)
        return;

    std::vector<long long> weights(static_cast<std::size_t>(n), 1);
    bool anyWeight = false;
    // One positive weight is enough to use weights; a section whose weight is missing or not
    // positive then counts as 1.
    for (int i = 0; i < n && static_cast<std::size_t>(i) < stretchWeights_.size(); ++i)
        anyWeight = anyWeight || stretchWeights_[static_cast<std::size_t>(i)] > 0;
    long long total = 0;
    for (int i = 0; i < n; ++i) {
        long long w = 1;
        if (anyWeight) {
            if (static_cast<std::size_t>(i) < stretchWeights_.size() && stretchWeights_[static_cast<std::size_t>(i)] > 0)
                w = stretchWeights_[static_cast<std::size_t>(i)];
        } else {
            // Without weights the current sizes set the proportions: 100 and 300 in a viewport of
            // 800 become 200 and 600. Just after stretching is switched on, the list holds the
            // default size throughout, so the sections start out equal.
            w = std::max(1, sectionSize(i));
        }
        weights[static_cast<std::size_t>(i)] = w;
        total += w;
    }
    if (total <= 0) {
        std::fill(weights.begin(), weights.end(), 1);
        total = n;
    }

    std::vector<int> sizes(static_cast<std::size_t>(n));
    long long sum = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // The division rounds down: a length of 100 over three equal weights gives 33 each, and
        // the missing 1 goes to the last section below.
        const long long share = fill * weights[i] / total;
        sizes[i] = static_cast<int>(std::clamp<long long>(share, minimumSectionSize_, maximumSectionSize_));
        sum += sizes[i];
    }
    if (sum > fill) {
        // Raising small shares to the minimum can overshoot. With a minimum of 40, a length of 200
        // and weights 1, 1 and 8, the shares 20, 20 and 160 become 40, 40 and 160; the excess of
        // 40 is taken from the end, leaving 120 in the last. If all sections reach the minimum,
        // the rest of the excess stays.
        long long excess = sum - fill;
        for (std::size_t i = sizes.size(); i-- > 0 && excess > 0;) {
            const long long room = std::max(0, sizes[i] - minimumSectionSize_);
            const long long take = std::min(room, excess);
            sizes[i] = static_cast<int>(sizes[i] - take);
            excess -= take;
        }
    } else if (sum < fill) {
        // The whole shortfall goes to the last section, even past the
        // maximum, so the sections always reach the viewport's end.
        sizes.back() = ry::gui::satClamp(sizes.back() + (fill - sum));
    }
    // Replaced only now, since sectionSize read the old sizes for the proportions above.
    stretchedSizes_ = std::move(sizes);
}

int RyHeaderView::beginSectionResize(int section, int x, int y)
{
    ensureSectionCount();
    resizing_ = true;
    resizeSection_ = section;
    // Kept in content coordinates, so scrolling during the drag counts as movement too. The start
    // size is the one shown, stretched or not.
    resizeStartPosition_ = contentPosition(x, y);
    resizeStartSize_ = sectionSize(section);
    return resizeStartSize_;
}

void RyHeaderView::setStretchSections(bool on)
{
    if (on == stretchSections_)
        return;
    stretchSections_ = on;
    // Without the stretched sizes the sections fall back to their explicit or default ones.
    if (!on)
        stretchedSizes_.clear();
    updateSectionSizes();
    update();
}

void RyHeaderView::setStretchLastSection(bool on)
{
    if (on == stretchLastSection_)
        return;
    stretchLastSection_ = on;
    // A repaint is enough, because sectionSize works out the filling when asked.
    update();
}

void RyHeaderView::setOffset(int offset)
{
    if (offset == offset_)
        return;
    offset_ = offset;
    update();
}

void RyHeaderView::setShowDividers(bool show)
{
    if (show == showDividers_)
        return;
    showDividers_ = show;
    update();
}

void RyHeaderView::setSortIndicatorShown(bool shown)
{
    if (shown == sortIndicatorShown_)
        return;
    sortIndicatorShown_ = shown;
    update();
}

void RyHeaderView::setSortIndicator(int section, int order)
{
    if (section == sortIndicatorSection_ && order == sortIndicatorOrder_)
        return;
    sortIndicatorSection_ = section;
    sortIndicatorOrder_ = order;
    update();
}

// ---- input -----------------------------------------------------------------------------

void RyHeaderView::mousePressEvent(MouseEvent* event)
{
    if (event == nullptr)
        return;
    const int x = event->x();
    const int y = event->y();
    if (containsPoint(x, y) && event->button() == RyMouseButton::Left) {
        // Tested before the click, so a press close to a border resizes and does not emit
        // sectionClicked.
        const int handle = handleAt(x, y);
        if (handle >= 0) {
            beginSectionResize(handle, x, y);
            event->accept();
            return;
        }
        const int section = sectionsClickable_ ? sectionAt(x, y) : -1;
        if (section >= 0) {
            event->accept();
            // The event is accepted first and nothing is touched after the signal, so a handler
            // may delete the header.
            sectionClicked(section);
            return;
        }
    }
    RyWidget::mousePressEvent(event);
    // Ignored after the base class has run, so whatever it left in the event, an unused press ends
    // up ignored.
    event->ignore();
}

void RyHeaderView::mouseMoveEvent(MouseEvent* event)
{
    if (event == nullptr)
        return;
    RyAliveGuard alive(this);
    RyWidget::mouseMoveEvent(event);
    if (alive.gone())
        return;
    const int x = event->x();
    const int y = event->y();
    if (resizing_ && resizeSection_ >= 0) {
        // Measured from the start of the drag, not from the last move, so rounding and clamping do
        // not add up. A section of 100 pressed at 150 and dragged to 190 becomes 140.
        const long long size = static_cast<long long>(resizeStartSize_) + contentPosition(x, y) - resizeStartPosition_;
        event->accept();
        // Dragging far back gives a negative size, which resizeSection would store as 0 for the
        // default; the clamp yields the minimum instead.
        resizeSection(resizeSection_, static_cast<int>(std::clamp<long long>(size, minimumSectionSize_,
                                                                               maximumSectionSize_)));
        return;
    }
    const int section = sectionAt(x, y);
    // The model is asked for a tooltip only when the pointer enters another section. Outside the
    // sections the tip becomes empty.
    if (section != hoverSection_) {
        hoverSection_ = section;
        RyString tip;
        if (model_ != nullptr && section >= 0)
            tip = model_->headerData(section, orientation_, RyItemRole::ToolTip).toString();
        if (tip != getToolTips()) {
            setToolTips(tip);
            if (alive.gone())
                return;
        }
    }
    // Shows the resize cursor wherever a left press would start a drag; moving away from the
    // border brings the arrow back below.
    if (handleAt(x, y) >= 0) {
        setCursor(isHorizontal() ? CursorType::SizeWE : CursorType::SizeNS);
        if (alive.gone())
            return;
        event->accept();
        return;
    }
    if (getCursor() != CursorType::Arrow)
        setCursor(CursorType::Arrow);
}

void RyHeaderView::mouseReleaseEvent(MouseEvent* event)
{
    RyWidget::mouseReleaseEvent(event);
    // The release of any button ends the drag. The size was already applied during the moves, so
    // nothing is left to commit.
    resizing_ = false;
    resizeSection_ = -1;
}

void RyHeaderView::resizeEvent(ResizeEvent* event)
{
    RyAliveGuard alive(this);
    RyWidget::resizeEvent(event);
    if (alive.gone())
        return;
    // Stretched sizes depend on the header's own extent while no viewport length has been given.
    updateSectionSizes();
}
