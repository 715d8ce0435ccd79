// paintWindowContents: one frame of a native window that shows a widget
// tree, drawn with a fresh painter of the integration.
//
// Steps: nothing without an integration or for a width or height of 0 or
// less; the event completed (a null window becomes the window handle, the
// reserved handle the aux handle, a client size or dirty rectangle without
// positive sides the whole window; a null drawing context stays null, as a
// window id is no surface); a painter from
// createPainter (none: nothing), begun with that event; the clip (the
// dirty rectangle with x, y at least 0 and trimmed to the window; a side
// of 0 means the whole window) pushed; the background cleared with
// rgb(241, 245, 249) when asked; a PaintEvent (type 5) with the painter and
// the clip sent to the receiver while it lives (RyObject::sendEvent: the
// application's notify, or the filters then event()); the drag feedback
// overlay when asked; then popClip, flush, end, present, and the painter
// destroyed.
//
// Threads: the GUI thread. The receiver may destroy itself while handling
// the event; the frame still completes.
#pragma once

#include "core/gui/events/RyPlatformRecords.h"

class RyObject;
class RyPlatformIntegration;
class RyWidget;

struct RyNativeHandles {
    void* window = nullptr;
    void* aux = nullptr;
};

void paintWindowContents(RyWidget* widget, RyPlatformIntegration* integration, const RyPlatformPaintEvent& event,
                         const RyNativeHandles& handles, int width, int height, bool clearBackground,
                         bool paintDragFeedback, RyObject* receiver);

// The clip step alone: the rectangle pushed for `dirty` in a window of
// width x height.
RyRect paintClipRect(const RyRect& dirty, int width, int height);
