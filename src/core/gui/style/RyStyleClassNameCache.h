// RyStyleClassNameCache: a widget's style class-name list (its class
// hierarchy, most derived first, with "RyWidget" appended when missing),
// kept together with the className() it was built for.
//
// A style read inside a base-class constructor sees the base's className();
// a list built then and kept would never match the subclass's selectors.
// Each read therefore compares the object's current className() with the
// one the list was built for (one string compare) and rebuilds on a
// difference, telling the caller so that it can mark the effective sheet
// and the resolved style stale.
//
// Belongs to one widget; the GUI thread only.
#pragma once

#include "core/types/RyList.h"
#include "core/types/RyString.h"

class RyObject;

class RyStyleClassNameCache {
public:
    // The list for `object` as it answers now; *rebuilt (when given) is true
    // when the list was built by this call (the first read, or className()
    // changed since the last one).
    const RyList<RyString>& namesFor(const RyObject& object, bool* rebuilt = nullptr);
    // Forgets the list; the next read rebuilds it.
    void reset();
    // How many times a list was built; for tests.
    int TEST_buildCount() const noexcept { return builds_; }

private:
    RyString builtFor_;
    RyList<RyString> names_;
    bool built_ = false;
    int builds_ = 0;
};
