// RySpacerItem: an empty layout item of a given size with a size policy per
// direction, for fixed gaps and stretch. Placement is only stored. GUI
// thread only.
#pragma once

#include "core/gui/layout/RyLayoutItem.h"
#include "core/gui/layout/RySizePolicy.h"

class RySpacerItem : public RyLayoutItem {
public:
    // Negative extents are stored as 0; the policies are stored unchanged.
    RySpacerItem(std::int32_t width, std::int32_t height, RySizePolicy horizontalPolicy,
                 RySizePolicy verticalPolicy);

    // 1 when the horizontal policy has the expand bit, plus 2 for the
    // vertical one.
    std::int32_t expandingDirections() const override;
    RyRect geometry() const override { return geometry_; }
    bool isEmpty() const override { return true; }
    // Per direction the own extent for Fixed and Maximum, else 2147483647.
    RySize maximumSize() const override;
    // Per direction the own extent for Fixed, Minimum and MinimumExpanding,
    // else 0.
    RySize minimumSize() const override;
    RySize sizeHint() const override { return {width_, height_}; }
    void setGeometry(const RyRect& rect) override { geometry_ = rect; }
    const RySpacerItem* spacerItem() const override { return this; }

    RySizePolicy horizontalPolicy() const noexcept { return horizontalPolicy_; }
    RySizePolicy verticalPolicy() const noexcept { return verticalPolicy_; }

private:
    std::int32_t width_;
    std::int32_t height_;
    RySizePolicy horizontalPolicy_;
    RySizePolicy verticalPolicy_;
    RyRect geometry_{0, 0, 0, 0};
};
