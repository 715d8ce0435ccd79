// VpnCardRows: what the console's card lists (the catalogue and the device
// list) share: their set-up, their row geometry and the common part of a
// release on a row. The views keep their own hit areas and handlers.
//
// Card geometry (view coordinates): row top = row x row height + margin -
// scroll value; the painted row ends at width - margin - b, b being the
// scroll bar's width while it is shown, else 0. Coordinates are worked out
// in 64 bits, so a far scrolled or huge view gives no overflow.
//
// Threads: the GUI thread, with the view that is passed.
#pragma once

#include "core/gui/itemviews/RyModelIndex.h"
#include "core/gui/events/RyPlatformRecords.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <functional>

class MouseEvent;
class RyAbstractItemModel;
class RyListView;

// The row under a release and the edges its hit areas are measured from.
struct VpnCardHit {
    int row = -1;
    // Invalid outside the rows.
    RyModelIndex index;
    // The row's id (role 101); empty outside the rows or for a row without.
    RyString id;
    std::int64_t top = 0;
    // The painted row's right edge.
    std::int64_t right = 0;
};

// 60 px rows, margin 5, no spacing, uniform rows, the scroll bar as needed.
void setUpCardList(RyListView& view);

// The plain row rectangle (x = margin, width = width - 2 x margin), without
// the scroll bar, its top and width clamped to int; (0, 0, 0, 0) for an
// index without model or with a negative row or column.
RyRect cardRowRect(const RyListView& view, const RyModelIndex& index);

// The row under the release's position in `model`, shown by `view`.
VpnCardHit cardHitAt(RyListView& view, const RyAbstractItemModel& model, const MouseEvent& event);

// The opposite of the row's state (role 102): true unless the state is the
// bool true.
bool cardToggledState(const RyAbstractItemModel& model, const RyModelIndex& index);

// Runs `call` once the release has been handled. With an application on
// the thread it is posted to the loop (lane 2) and does nothing once `view`
// is gone, so it may refill the model or delete the view; without one it
// runs at once, and the caller must not touch the view after it. A null
// call does nothing.
void callAfterCardRelease(RyListView& view, std::function<void()> call);
