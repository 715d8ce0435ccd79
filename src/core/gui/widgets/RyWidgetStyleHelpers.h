// Style lookups for widgets that read their sheet key by key instead of
// through the resolved style (the scroll bar, the combo box and its
// drop-down): one property over a class list, and a colour read that never
// throws.
//
// Threads: the GUI thread, like the sheets they read.
#pragma once

#include "core/gui/painting/RyPaintColor.h"
#include "core/types/RyList.h"
#include "core/types/RyString.h"

class RyStyleSheet;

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
