// Style lookups for widgets that read their sheet key by key instead of
// through the resolved style (the scroll bar, the combo box and its
// drop-down): one property over a class list, and a colour read that never
// throws. Beside them the two tree walks the combo box's in-window
// drop-down places itself with.
//
// Threads: the GUI thread, like the sheets they read.
#pragma once

#include "core/gui/painting/RyPaintColor.h"
#include "core/types/RyList.h"
#include "core/types/RyString.h"

class RyObject;
class RyStyleSheet;
class RyWidget;

// The value of `property` for the most derived class of `classNames` (most
// derived first, as RyObject::classHierarchy lists them) that sets it: the
// list is walked from its last (most general) name to its first, and each
// non-empty per-class value (RyStyleSheet::valueFor, which also tries the
// name's alias) replaces the one found so far. Empty when `sheet` is null,
// `property` is empty or no class sets it. Only plain class selectors count.
RyString styleValueForClasses(const RyStyleSheet* sheet, const RyList<RyString>& classNames, const RyString& property);

// Reads `text` with the sheet's colour parser into `colour` (each component
// clamped to 0..255) and answers true. False, `colour` untouched, when
// `sheet` is null, `text` is empty or the parser rejects the text.
bool parseStyleColor(const RyStyleSheet* sheet, const RyString& text, RyPaintColor& colour);

// The outermost widget among `object` and its ancestors: the whole parent
// chain is walked (through objects that are not widgets too) and the last
// widget met wins; `object` itself counts. Null for null or when no object
// on the chain is a widget.
RyWidget* topLevelWidgetOf(RyObject* object);

// Walks up from `widget` only while the parent is a widget and answers the
// last widget reached (`widget` itself when its parent is not one). Null for
// null. Unlike topLevelWidgetOf it stops at the first parent that is not a
// widget.
RyWidget* windowRootWidgetOf(RyWidget* widget);
