/*
 * Gives card lists their row settings, works out where rows lie in view coordinates and defers
 * click handlers. For a release, cardHitAt finds the row, its id and its edges, and the view
 * compares its own hit areas with those edges. It then reads the wanted state with
 * cardToggledState and hands its handler to callAfterCardRelease.
 */
#include "client/console/VpnCardRows.h"

#include "core/gui/events/MouseEvent.h"
#include "core/gui/itemviews/RyListView.h"
#include "core/object/RyPointer.h"
#include "core/platform/text/TypeName.h"
#include "core/runtime/RyCoreApplication.h"

#include <algorithm>
#include <climits>
#include <utility>

namespace {

constexpr int kCardRowHeight = 60;
constexpr int kCardMargin = 5;
constexpr int kCardIdRole = 101;
constexpr int kCardStateRole = 102;

int clampCardCoordinate(std::int64_t value)
{
    // Clamping before the cast pins a far row at INT_MIN or INT_MAX, where a plain cast could wrap
    // to a position inside the view.
    return static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX));
}

std::int64_t cardRowTop(const RyListView& view, int row)
{
    // Widening row first makes the whole sum 64-bit. Row 3 with height 60, margin 5 and scroll
    // value 100 gives 180 + 5 - 100 = 85.
    return std::int64_t(row) * view.rowHeight() + view.viewportMargin() - view.scrollValue();
}

}  // namespace

void setUpCardList(RyListView& view)
{
    view.setRowHeight(kCardRowHeight);
    view.setSpacing(0);
    view.setViewportMargin(kCardMargin);
    view.setUniformRowHeights(true);
    view.setVerticalScrollBarPolicy(RyScrollBarPolicy::ScrollBarAsNeeded);
}

RyRect cardRowRect(const RyListView& view, const RyModelIndex& index)
{
    if (index.model() == nullptr || index.row() < 0 || index.column() < 0)
        return RyRect();
    const std::int64_t m = view.viewportMargin();
    return RyRect(static_cast<int>(m), clampCardCoordinate(cardRowTop(view, index.row())),
                  clampCardCoordinate(view.width() - 2 * m), view.rowHeight());
}

VpnCardHit cardHitAt(RyListView& view, const RyAbstractItemModel& model, const MouseEvent& event)
{
    VpnCardHit hit;
    hit.row = view.rowAt(event.x(), event.y());
    if (hit.row >= 0)
        hit.index = model.index(hit.row, 0, RyModelIndex());
    if (hit.index.isValid())
        hit.id = model.data(hit.index, kCardIdRole).toString();
    // For a negative row this top belongs to no card, so test index or id before using the edges.
    hit.top = cardRowTop(view, hit.row);
    const RyScrollBar* bar = view.verticalScrollBar();
    const std::int64_t barWidth = bar != nullptr && bar->getVisible() ? view.scrollBarWidth() : 0;
    hit.right = std::int64_t(view.width()) - view.viewportMargin() - barWidth;
    return hit;
}

bool cardToggledState(const RyAbstractItemModel& model, const RyModelIndex& index)
{
    const RyAny state = model.data(index, kCardStateRole);
    // The type is compared before get<bool>, so a missing or non-bool state counts as off and
    // toggles to true.
    return !(state.typeName() == ry::plat::typeNameOf<bool>() && state.get<bool>());
}

void callAfterCardRelease(RyListView& view, std::function<void()> call)
{
    if (!call)
        return;
    RyCoreApplication* app = RyCoreApplication::instance();
    if (app == nullptr) {
        call();
        return;
    }
    // The handler may rebuild the list; once the view is gone the click has
    // nothing left to act on.
    app->postEvent([guard = RyPointer<RyListView>(&view), call = std::move(call)] {
        if (!guard.isNull())
            call();
    });
}
