// RyVerticalLayout: a box layout whose main axis runs top to bottom.
// See RyBoxLayout.h. GUI thread only.
#pragma once

#include "core/gui/layout/RyBoxLayout.h"

class RyVerticalLayout : public RyBoxLayout {
public:
    RY_OBJECT_CLASS(RyVerticalLayout, RyBoxLayout)

    explicit RyVerticalLayout(RyWidget* parent = nullptr) : RyBoxLayout(parent) {}

    void setGeometry(const RyRect& contents) override { distribute(contents); }
    std::int32_t primaryOrientation() const override { return 2; }
};
