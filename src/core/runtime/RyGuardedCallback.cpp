/*
 * Binds a callable to an object's lifetime, as a queued lane item or, with no application
 * instance, a direct call.
 */
#include "core/runtime/RyGuardedCallback.h"

#include "core/object/RyPointer.h"
#include "core/runtime/RyCoreApplication.h"

void postGuardedCallback(RyObject* object, std::function<void(RyObject*)> callable, int lane)
{
    if (!callable) {
        return;
    }
    RyCoreApplication* app = RyCoreApplication::instance();
    if (app == nullptr) {
        if (object != nullptr && RyObject::isAlive(object)) {
            callable(object);
        }
        return;
    }
    app->postEventOnLane(
        [guard = RyPointer<RyObject>(object), callable = std::move(callable)] {
            // Checked when the item runs, not when posted, since the object may be destroyed while
            // it is queued.
            if (RyObject* alive = guard.get(); alive != nullptr) {
                callable(alive);
            }
        },
        lane);
}
