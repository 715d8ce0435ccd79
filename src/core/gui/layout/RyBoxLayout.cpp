/*
 * Lines items up along one axis and computes both the size they ask for and the rectangles they
 * get. Insertions funnel into insertItem, which adopts the widget, stores the entry and triggers a
 * pass through the base class. In a pass, distribute starts from the preferred extents, shrinks
 * them towards the minimums or hands out spare room, and only then places the items one after
 * another. The axis comes from primaryOrientation, so the same arithmetic serves both directions,
 * with the other axis handled per item.
 */
#include "core/gui/layout/RyBoxLayout.h"

#include "core/base/RyLogStream.h"
#include "core/gui/base/RySaturate.h"
#include "core/gui/layout/RySizePolicy.h"
#include "core/gui/layout/RySpacerItem.h"
#include "core/gui/layout/RyWidgetItem.h"
#include "core/gui/base/RyWidget.h"

#include <algorithm>

using ry::gui::satClamp;
using ry::gui::satClampExtent;

namespace {

constexpr const char* kBoxLayoutCategory = "ry.core.gui.layout";

// Reads one axis of a size and turns a negative value into 0, so a hint without a usable value
// adds nothing to the sums.
std::int32_t extentOf(const RySize& size, bool horizontal)
{
    const std::int32_t v = horizontal ? size.width : size.height;
    return v < 0 ? 0 : v;
}

}  // namespace

RyBoxLayout::RyBoxLayout(RyWidget* parent) : RyAbstractLayout(parent) {}

RyBoxLayout::~RyBoxLayout()
{
    // The entries hold raw pointers, so the items have to be deleted here; the vector would only
    // drop the pointers.
    for (Entry& entry : entries_) {
        delete entry.item;
        entry.item = nullptr;
    }
}

void RyBoxLayout::forEachWidget(const std::function<void(RyWidget*)>& callback) const
{
    if (!callback) {
        return;
    }
    for (const Entry& entry : entries_) {
        if (RyWidget* w = entry.item->widget()) {
            callback(w);
        }
    }
}

bool RyBoxLayout::containsWidget(const RyWidget* widget) const
{
    // An item can answer null for widget(), as forEachWidget allows for, so a null argument would
    // otherwise match such an item.
    if (widget == nullptr) {
        return false;
    }
    return std::any_of(entries_.begin(), entries_.end(),
                       [widget](const Entry& e) { return e.item->widget() == widget; });
}

int RyBoxLayout::clampInsertIndex(int index) const
{
    const int count = static_cast<int>(entries_.size());
    // With 3 entries, index 9 becomes 3 (append) and index -1 becomes 0 (front), so the iterator
    // built from it stays in range.
    return std::max(std::min(index, count), 0);
}

void RyBoxLayout::insertItem(int index, RyLayoutItem* item, int stretch, int fixedExtent)
{
    if (item == nullptr) {
        return;
    }
    // The layout deletes its items once each: an item handed in twice would
    // be deleted twice.
    if (std::any_of(entries_.begin(), entries_.end(), [item](const Entry& e) { return e.item == item; })) {
        RY_LOG_WARNING(kBoxLayoutCategory) << "Ignoring a layout item the box layout already holds";
        return;
    }
    if (RyWidget* w = item->widget()) {
        // Adoption comes before the insertion, so a refused widget leaves the entries untouched
        // and the item with the caller.
        if (!adoptWidget(w)) {
            return;
        }
    }
    entries_.insert(entries_.begin() + clampInsertIndex(index), Entry{item, stretch < 0 ? 0 : stretch, fixedExtent});
    // The contents size is usually unchanged by an insertion, so without the dirty flag
    // updateGeometry would skip the pass.
    markDirty();
    updateGeometry();
}

void RyBoxLayout::insertWidget(int index, RyWidget* widget, int stretch, int fixedExtent)
{
    if (widget == nullptr || containsWidget(widget)) {
        return;
    }
    // insertItem does not take an item whose widget it refuses, so the cycle test has to come
    // before the wrapper is allocated.
    if (refusesAsCycle(widget)) {
        return;
    }
    insertItem(index, new RyWidgetItem(widget), stretch, fixedExtent);
}

void RyBoxLayout::addWidget(RyWidget* widget, int stretch, int fixedExtent)
{
    insertWidget(static_cast<int>(entries_.size()), widget, stretch, fixedExtent);
}

void RyBoxLayout::addStretch(int stretch)
{
    // With stretch 0 the spacer has no factor of its own, but its expanding policy still puts it
    // first in line for spare room when no entry has a stretch factor.
    insertItem(static_cast<int>(entries_.size()), makeStretchSpacer(), stretch, -1);
}

void RyBoxLayout::insertStretch(int index, int stretch)
{
    insertItem(index, makeStretchSpacer(), stretch, -1);
}

RySpacerItem* RyBoxLayout::makeStretchSpacer() const
{
    if (primaryOrientation() == 1) {
        return new RySpacerItem(0, 0, RySizePolicy::Expanding, RySizePolicy::Minimum);
    }
    return new RySpacerItem(0, 0, RySizePolicy::Minimum, RySizePolicy::Expanding);
}

std::int32_t RyBoxLayout::entryPreferredExtent(const Entry& entry, bool horizontal) const
{
    if (entry.item == nullptr) {
        return 0;
    }
    return entry.fixedExtent >= 1 ? entry.fixedExtent : extentOf(entry.item->sizeHint(), horizontal);
}

std::int32_t RyBoxLayout::entryMinimumExtent(const Entry& entry, bool horizontal) const
{
    if (entry.item == nullptr) {
        return 0;
    }
    return entry.fixedExtent >= 1 ? entry.fixedExtent : extentOf(entry.item->minimumSize(), horizontal);
}

std::int32_t RyBoxLayout::entryFittedExtent(const Entry& entry, bool horizontal, std::int32_t room) const
{
    if (entry.item == nullptr) {
        return 0;
    }
    const std::int32_t m = extentOf(entry.item->minimumSize(), horizontal);
    const std::int32_t p = std::max(m, extentOf(entry.item->sizeHint(), horizontal));
    const std::int32_t fitted = itemCanGrow(entry.item, horizontal) ? room : std::min(room, p);
    // The minimum wins over the room. With minimum 20 and hint 50, an item that cannot grow takes
    // 50 of a room of 100, and 20 of a room of 10, running past the edge.
    return std::max(fitted, m);
}

RySize RyBoxLayout::sizeHint() const
{
    return computeSize_(false);
}

RySize RyBoxLayout::minimumSizeHint() const
{
    return computeSize_(true);
}

// Adds extents along the main axis and takes the largest across it. Two items of 30 and 40 with
// spacing 8 and margins of 8 on both ends ask for 16 + 30 + 40 + 8 = 94. A fixedExtent counts on
// the main axis only.
RySize RyBoxLayout::computeSize_(bool minimumMode) const
{
    const bool horizontal = primaryOrientation() == 1;
    const std::int64_t marginsX = std::int64_t{leftMargin()} + rightMargin();
    const std::int64_t marginsY = std::int64_t{topMargin()} + bottomMargin();
    std::int64_t mainSum = 0;
    std::int32_t cross = 0;
    std::int64_t count = 0;
    for (const Entry& entry : entries_) {
        const std::int32_t minimum = entryMinimumExtent(entry, horizontal);
        const std::int32_t main = minimumMode ? minimum : std::max(minimum, entryPreferredExtent(entry, horizontal));
        const RySize crossSource = minimumMode ? entry.item->minimumSize() : entry.item->sizeHint();
        mainSum += main;
        cross = std::max(cross, extentOf(crossSource, !horizontal));
        ++count;
    }
    if (count > 1) {
        mainSum += (count - 1) * spacing();
    }
    if (horizontal) {
        return {satClamp(marginsX + mainSum), satClamp(marginsY + cross)};
    }
    return {satClamp(marginsX + cross), satClamp(marginsY + mainSum)};
}

// Works out every main extent before the first item is moved. An entry's fixedExtent sets only its
// starting size: a stretch factor or a growing policy can still enlarge it below.
void RyBoxLayout::distribute(const RyRect& contents)
{
    if (entries_.empty()) {
        return;
    }
    const bool horizontal = primaryOrientation() == 1;
    const std::int64_t n = static_cast<std::int64_t>(entries_.size());
    const std::int64_t mainRoom = horizontal ? contents.width : contents.height;
    const std::int64_t available = std::max<std::int64_t>(0, mainRoom - (n - 1) * spacing());

    const std::size_t count = entries_.size();
    std::vector<std::int64_t> minimum(count);
    std::vector<std::int64_t> preferred(count);
    std::vector<std::int64_t> size(count);
    std::int64_t minimumSum = 0;
    std::int64_t preferredSum = 0;
    std::int64_t stretchSum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        minimum[i] = entryMinimumExtent(entries_[i], horizontal);
        // Raised to the minimum, so the shrinkable part, preferred less minimum, is never
        // negative.
        preferred[i] = std::max<std::int64_t>(minimum[i], entryPreferredExtent(entries_[i], horizontal));
        size[i] = preferred[i];
        minimumSum += minimum[i];
        preferredSum += preferred[i];
        if (entries_[i].stretch >= 1) {
            stretchSum += entries_[i].stretch;
        }
    }

    // Not even the minimums fit: each item keeps its minimum and the last ones run past the
    // contents.
    if (minimumSum > available && minimumSum > 0) {
        size = minimum;
    } else if (preferredSum > available) {
        // Each entry gives up room in proportion to what it has above its minimum. Preferred 50,
        // 30, 20 with minimums of 20 and 85 available: the deficit is 15 and 40 can be shrunk, so
        // the first loses 30 * 15 / 40 = 11, the second takes the remaining 4, the third has
        // nothing to give. The result is 39, 26, 20, exactly 85.
        std::int64_t deficit = preferredSum - available;
        std::int64_t remaining = preferredSum - minimumSum;
        for (std::size_t i = 0; i < count && remaining > 0; ++i) {
            const std::int64_t shrinkable = preferred[i] - minimum[i];
            if (shrinkable <= 0 || deficit <= 0) {
                continue;
            }
            // The last shrinkable entry takes the whole rest, so truncation
            // loses no pixel.
            const std::int64_t cut = shrinkable == remaining ? deficit : shrinkable * deficit / remaining;
            size[i] = std::max(minimum[i], size[i] - cut);
            deficit -= cut;
            remaining -= shrinkable;
        }
    }

    std::int64_t sizeSum = 0;
    for (const std::int64_t s : size) {
        sizeSum += s;
    }
    std::int64_t extra = available - sizeSum;
    if (extra >= 1) {
        // Stretch factors divide the spare room, not the final sizes, and while one is set the
        // size policies are not consulted. Taking shares from what remains loses no pixel: 10
        // spare over factors 1, 1, 1 gives 3, then 7 / 2 = 3, then the last 4.
        if (stretchSum > 0) {
            std::int64_t remaining = stretchSum;
            for (std::size_t i = 0; i < count && extra > 0 && remaining > 0; ++i) {
                const std::int64_t stretch = entries_[i].stretch;
                if (stretch <= 0) {
                    continue;
                }
                const std::int64_t add = stretch == remaining ? extra : stretch * extra / remaining;
                size[i] += add;
                extra -= add;
                remaining -= stretch;
            }
        } else {
            const auto mainPolicy = [horizontal](const RyLayoutItem* item) {
                const RySizePolicyPair pair = itemSizePolicy(item);
                return horizontal ? pair.horizontal : pair.vertical;
            };
            // Candidates by rank: expanding spacers, expanding items, growing
            // spacers, growing items; the first rank that is not empty wins.
            std::vector<std::size_t> candidates;
            for (int rank = 0; rank < 4 && candidates.empty(); ++rank) {
                const bool wantSpacer = rank % 2 == 0;
                for (std::size_t i = 0; i < count; ++i) {
                    const RyLayoutItem* item = entries_[i].item;
                    if ((item->spacerItem() != nullptr) != wantSpacer) {
                        continue;
                    }
                    const RySizePolicy policy = mainPolicy(item);
                    const bool fits = rank < 2 ? sizePolicyHasBit(policy, 2)
                                               : (sizePolicyHasBit(policy, 1) || sizePolicyHasBit(policy, 8));
                    if (fits) {
                        candidates.push_back(i);
                    }
                }
            }
            // 11 spare pixels over 3 candidates make shares of 4, 4 and 3. Without a candidate the
            // room stays empty behind the last item.
            if (!candidates.empty()) {
                const std::int64_t k = static_cast<std::int64_t>(candidates.size());
                const std::int64_t share = extra / k;
                const std::int64_t rest = extra % k;
                for (std::int64_t c = 0; c < k; ++c) {
                    size[candidates[static_cast<std::size_t>(c)]] += share + (c < rest ? 1 : 0);
                }
            }
        }
    }

    const std::int32_t crossRoom = std::max<std::int32_t>(0, horizontal ? contents.height : contents.width);
    std::int64_t position = horizontal ? contents.x : contents.y;
    for (std::size_t i = 0; i < count; ++i) {
        RyLayoutItem* item = entries_[i].item;
        const std::int32_t crossSize = entryFittedExtent(entries_[i], !horizontal, crossRoom);
        // Centres the item: 40 in a room of 100 starts at 30. One larger than the room starts at
        // the edge, not before it.
        const std::int32_t crossOffset = std::max<std::int32_t>(0, (crossRoom - crossSize) / 2);
        const std::int32_t mainSize = satClampExtent(size[i]);
        const std::int32_t pos = satClamp(position);
        if (horizontal) {
            item->setGeometry(RyRect(pos, ry::gui::satAdd(contents.y, crossOffset), mainSize, crossSize));
        } else {
            item->setGeometry(RyRect(ry::gui::satAdd(contents.x, crossOffset), pos, crossSize, mainSize));
        }
        // Advances by the 64-bit size, so the running position cannot wrap; it is saturated only
        // where a rectangle is built.
        position += size[i] + spacing();
    }
}
