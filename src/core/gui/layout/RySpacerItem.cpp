/*
 * Derives a spacer's size limits and expanding directions from its stored extents and policies,
 * each direction on its own.
 */
#include "core/gui/layout/RySpacerItem.h"

namespace {

std::int32_t spacerMinimumExtent(std::int32_t extent, RySizePolicy policy)
{
    // These are the named policies without the shrink bit (4); with the others a spacer of 20 may
    // collapse to 0.
    const bool keepsExtent = policy == RySizePolicy::Fixed || policy == RySizePolicy::Minimum ||
                             policy == RySizePolicy::MinimumExpanding;
    return keepsExtent ? extent : 0;
}

}  // namespace

RySpacerItem::RySpacerItem(std::int32_t width, std::int32_t height, RySizePolicy horizontalPolicy,
                           RySizePolicy verticalPolicy)
    : width_(width < 0 ? 0 : width),
      height_(height < 0 ? 0 : height),
      horizontalPolicy_(horizontalPolicy),
      verticalPolicy_(verticalPolicy)
{
}

std::int32_t RySpacerItem::expandingDirections() const
{
    // Expanding across and Fixed down gives 1 + 0 = 1; Expanding both ways gives 1 + 2 = 3.
    return (sizePolicyHasBit(horizontalPolicy_, 2) ? 1 : 0) + (sizePolicyHasBit(verticalPolicy_, 2) ? 2 : 0);
}

RySize RySpacerItem::maximumSize() const
{
    return {maxExtentForPolicy(width_, horizontalPolicy_), maxExtentForPolicy(height_, verticalPolicy_)};
}

RySize RySpacerItem::minimumSize() const
{
    return {spacerMinimumExtent(width_, horizontalPolicy_), spacerMinimumExtent(height_, verticalPolicy_)};
}
