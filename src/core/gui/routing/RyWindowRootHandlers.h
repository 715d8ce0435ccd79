// The handlers a native window's root widget gets its platform records
// through: each builds the widget event and routes it (see
// RyInputRouting.h). Mouse events carry the record's position and, as
// global position, that position plus the root's window position plus its
// window's screen origin.
//
// Threads: the GUI thread.
#pragma once

#include "core/gui/events/RyPlatformRecords.h"

#include <functional>

class RyObject;
class RyWidget;

namespace ry::gui {

void handleWindowKeyPress(RyWidget* root, const RyKeyEvent& record);
void handleWindowKeyRelease(RyWidget* root, const RyKeyEvent& record);
void handleWindowMousePress(RyWidget* root, const RyMouseEvent& record);
void handleWindowMouseDoubleClick(RyWidget* root, const RyMouseEvent& record);
void handleWindowMouseRelease(RyWidget* root, const RyMouseEvent& record);
void handleWindowMouseMove(RyWidget* root, const RyMouseEvent& record);
void handleWindowMouseLeave(RyWidget* root);
void handleWindowWheel(RyWidget* root, const RyMouseEvent& record);

// Posts `callable` on lane 1 of the thread's application, holding `object`
// weakly: when it runs and the object is gone it does nothing, else it is
// called with the object. Without an application it runs at once.
void postGuardedCallback(RyObject* object, std::function<void(RyObject*)> callable);

}  // namespace ry::gui
