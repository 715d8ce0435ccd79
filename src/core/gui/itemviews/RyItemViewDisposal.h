// disposeItemWidget: how an item view lets go of a widget it placed over a
// cell (an index widget, an editor). The widget is hidden, gives up keyboard
// focus, leaves the view's list (the caller's `detach`) and is deleted on
// the next loop turn, never at once: the removal may run inside one of the
// widget's own handlers (a click that resets the model), and deleting it
// there would pull the object out from under its own stack.
//
// A null or dead widget is only detached.
#pragma once

#include "core/gui/widgets/RyAliveGuard.h"
#include "core/gui/base/RyWidget.h"

#include <utility>

template <typename Detach>
void disposeItemWidget(RyWidget* widget, Detach&& detach)
{
    if (widget == nullptr || !RyObject::isAlive(widget)) {
        std::forward<Detach>(detach)();
        return;
    }
    // Hiding and losing focus notify; a handler may delete the widget.
    const RyAliveGuard alive(widget);
    widget->hide();
    if (alive.alive())
        widget->clearFocus();
    std::forward<Detach>(detach)();
    if (alive.alive())
        widget->deleteLater();
}

inline void disposeItemWidget(RyWidget* widget)
{
    disposeItemWidget(widget, [] {});
}
