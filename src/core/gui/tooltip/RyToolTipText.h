// RyToolTipText: where the tool-tip controller reads a widget's tip text
// (the widget's ToolTips property).
//
// The property lives with the widget base, which attaches its reader
// through setSource; until then every widget answers empty text and no tip
// is ever shown.
//
// Threads: the GUI thread. setSource answers the previous reader so a test
// can put it back.
#pragma once

#include "core/types/RyString.h"

#include <functional>

class RyWidget;

class RyToolTipText {
public:
    using Source = std::function<RyString(const RyWidget* widget)>;

    // Empty for null.
    static RyString of(const RyWidget* widget);
    static Source setSource(Source source);
};
