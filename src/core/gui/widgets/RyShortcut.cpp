/*
 * Emits the signal unconditionally; checking enabled, key and modifiers is the caller's part.
 */
#include "core/gui/widgets/RyShortcut.h"

#include "core/object/RySignalKey.h"

void RyShortcut::activated()
{
    emitSignalByNameAndKey("activated", RySignalKey::of(&RyShortcut::activated));
}
