#include "core/gui/paint/RyPaintWindowContents.h"

#include "core/gui/events/PaintEvent.h"
#include "core/gui/platform/RyPlatformIntegration.h"
#include "core/gui/platform/RyPlatformPainter.h"
#include "core/gui/tooltip/RyDragFeedback.h"
#include "core/object/RyPointer.h"

#include <algorithm>

RyRect paintClipRect(const RyRect& dirty, int width, int height)
{
    const int x = std::max(dirty.x, 0);
    const int y = std::max(dirty.y, 0);
    // 64 bits: a window edge minus a far-away origin must not wrap.
    const int w = static_cast<int>(std::max<std::int64_t>(std::min<std::int64_t>(dirty.width, std::int64_t(width) - x), 0));
    const int h = static_cast<int>(std::max<std::int64_t>(std::min<std::int64_t>(dirty.height, std::int64_t(height) - y), 0));
    if (w == 0 || h == 0) {
        return RyRect(0, 0, width, height);
    }
    return RyRect(x, y, w, h);
}

void paintWindowContents(RyWidget* widget, RyPlatformIntegration* integration, const RyPlatformPaintEvent& event,
                         const RyNativeHandles& handles, int width, int height, bool clearBackground,
                         bool paintDragFeedback, RyObject* receiver)
{
    (void)widget;
    if (integration == nullptr || width <= 0 || height <= 0) {
        return;
    }
    // Taken first: the receiver may die while the painter is made or begun.
    const RyPointer<RyObject> target(receiver);
    RyPlatformPaintEvent completed = event;
    // A window id is no drawing surface here (a painter reads the context
    // as its surface description), so a missing context stays missing and
    // the window handle is only the event's window.
    if (completed.nativeWindow == nullptr) {
        completed.nativeWindow = handles.window;
    }
    if (completed.reserved == nullptr) {
        completed.reserved = handles.aux;
    }
    if (completed.clientSize.width <= 0 || completed.clientSize.height <= 0) {
        completed.clientSize = RyPlatformSize(width, height);
    }
    if (completed.dirty.width <= 0 || completed.dirty.height <= 0) {
        completed.dirty = RyRect(0, 0, completed.clientSize.width, completed.clientSize.height);
    }
    std::unique_ptr<RyPlatformPainter> painter = integration->createPainter();
    if (painter == nullptr) {
        return;
    }
    painter->begin(completed);
    const RyRect clip = paintClipRect(completed.dirty, width, height);
    painter->pushClip(clip);
    if (clearBackground) {
        painter->clear(RyPaintColor(241, 245, 249));
    }
    if (RyObject* alive = target.get(); alive != nullptr) {
        PaintEvent paint(painter.get(), clip);
        (void)RyObject::sendEvent(alive, &paint);
    }
    if (paintDragFeedback) {
        dragFeedbackOverlay().paint(painter.get());
    }
    painter->popClip();
    painter->flush();
    painter->end();
    painter->present();
}
