// RyHorizontalLayout: a box layout whose main axis runs left to right.
// See RyBoxLayout.h. GUI thread only.
#pragma once

#include "core/gui/layout/RyBoxLayout.h"

class RyHorizontalLayout : public RyBoxLayout {
public:
    RY_OBJECT_CLASS(RyHorizontalLayout, RyBoxLayout)

    explicit RyHorizontalLayout(RyWidget* parent = nullptr) : RyBoxLayout(parent) {}

    void setGeometry(const RyRect& contents) override { distribute(contents); }
    std::int32_t primaryOrientation() const override { return 1; }
};
