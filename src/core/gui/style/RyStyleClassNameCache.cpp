/*
 * Keeps the style class names of the last class asked for, rebuilding them only when the class
 * name changes or after a reset.
 */
#include "core/gui/style/RyStyleClassNameCache.h"

#include "core/gui/style/RyStyleResolution.h"
#include "core/object/RyObject.h"

const RyList<RyString>& RyStyleClassNameCache::namesFor(const RyObject& object, bool* rebuilt)
{
    RyString current = object.className();
    const bool stale = !built_ || current != builtFor_;
    if (stale) {
        names_ = styleClassNamesFor(object.classHierarchy());
        builtFor_ = std::move(current);
        built_ = true;
        ++builds_;
    }
    if (rebuilt)
        *rebuilt = stale;
    return names_;
}

void RyStyleClassNameCache::reset()
{
    // Clearing builtFor_ alone would not do: an empty class name would still match it.
    built_ = false;
    builtFor_.clear();
    names_ = RyList<RyString>();
}
