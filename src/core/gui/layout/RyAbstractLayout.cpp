/*
 * Decides when an owner's widgets are laid out again, and moves widgets under that owner without
 * letting the parent chain loop. A change to spacing or margins sets the dirty flag and enters
 * updateGeometry, which measures the contents and hands them to the subclass's setGeometry. Widget
 * handlers can call back in while that runs, so a depth counter tracks nested passes, and a
 * deletion asked for meanwhile waits for the outermost one. The free functions at the end adopt a
 * whole layout's widgets and inset rectangles.
 */
#include "core/gui/layout/RyAbstractLayout.h"

#include "core/base/RyLogStream.h"
#include "core/gui/base/RySaturate.h"
#include "core/gui/base/RyWidget.h"

#include <vector>

using ry::gui::satClamp;
using ry::gui::satSub;

namespace {

constexpr const char* kAbstractLayoutCategory = "ry.core.gui.layout";

// A descendant's offset from its parent and its size, noted before a reparenting so that both can
// be put back.
struct SubtreeRecord {
    RyWidget* widget;
    std::int32_t x;
    std::int32_t y;
    std::int32_t width;
    std::int32_t height;
};

// Walks depth first and lists each parent before its children, so a replay from the front places a
// parent before anything inside it. The root itself is not recorded.
void recordSubtree(RyWidget* widget, std::vector<SubtreeRecord>& out)
{
    for (RyWidget* child : widget->childWidgets()) {
        out.push_back({child, satSub(child->windowX(), widget->windowX()), satSub(child->windowY(), widget->windowY()),
                       child->width(), child->height()});
        recordSubtree(child, out);
    }
}

}  // namespace

RyAbstractLayout::RyAbstractLayout(RyWidget* parent) : RyObject(parent), parentWidget_(parent) {}

RyAbstractLayout::~RyAbstractLayout() = default;

void RyAbstractLayout::forEachWidget(const std::function<void(RyWidget*)>&) const {}

void RyAbstractLayout::updateGeometry()
{
    if (parentWidget_ == nullptr) {
        return;
    }
    const RyRect contents = contentsRect();
    // An empty area leaves dirty_ as it was, so a pending pass is kept until the owner has room.
    if (contents.width == 0 || contents.height == 0) {
        return;
    }
    if (!dirty_ && contents.width == lastGeometry_.width && contents.height == lastGeometry_.height) {
        return;
    }
    // Cleared and stored before setGeometry, so a handler that calls updateGeometry again at the
    // same size returns at the test above instead of recursing.
    dirty_ = false;
    lastGeometry_ = contents;
    ++passDepth_;
    setGeometry(contents);
    --passDepth_;
    // A widget's handler replaced this layout during the pass: the frames
    // above still run inside it, so it goes only now.
    if (passDepth_ == 0 && deletePending_) {
        delete this;
    }
}

RyRect RyAbstractLayout::contentsRect() const
{
    if (parentWidget_ == nullptr) {
        return {0, 0, 0, 0};
    }
    const RyRect area = parentWidget_->rect();
    // Subtracted in 64 bits, so large margins cannot wrap. An owner 10 wide with margins of 8 and
    // 8 gives -6, reported as 0.
    const std::int64_t w = std::int64_t{area.width} - left_ - right_;
    const std::int64_t h = std::int64_t{area.height} - top_ - bottom_;
    return {left_, top_, w < 1 ? 0 : satClamp(w), h < 1 ? 0 : satClamp(h)};
}

void RyAbstractLayout::setSpacing(std::int32_t pixels)
{
    spacing_ = pixels < 0 ? 0 : pixels;
    dirty_ = true;
    // This call can end by deleting the layout, so no member may be touched after it.
    updateGeometry();
}

void RyAbstractLayout::setMargin(std::int32_t pixels)
{
    const std::int32_t m = pixels < 0 ? 0 : pixels;
    left_ = top_ = right_ = bottom_ = m;
    dirty_ = true;
    updateGeometry();
}

bool RyAbstractLayout::refusesAsCycle(const RyWidget* widget) const
{
    if (widget == nullptr || parentWidget_ == nullptr) {
        return false;
    }
    for (const RyObject* o = parentWidget_; o != nullptr; o = o->parent()) {
        if (o == widget) {
            RY_LOG_WARNING(kAbstractLayoutCategory)
                << "Refusing to lay out " << widget->className().toStdString()
                << ": it is the layout's owner or an ancestor of it";
            return true;
        }
    }
    return false;
}

bool RyAbstractLayout::adoptWidget(RyWidget* widget)
{
    if (widget == nullptr || parentWidget_ == nullptr) {
        return true;
    }
    if (refusesAsCycle(widget)) {
        return false;
    }
    if (widget->parent() != parentWidget_) {
        widget->setParent(parentWidget_);
    }
    return true;
}

void RyAbstractLayout::destroyAfterPass()
{
    if (passDepth_ > 0) {
        deletePending_ = true;
        return;
    }
    delete this;
}

void setWidgetLayout(RyWidget* widget, RyAbstractLayout* layout)
{
    if (widget != nullptr) {
        widget->setLayout(layout);
    }
}

void adoptLayoutWidgets(RyWidget* owner, RyAbstractLayout* layout)
{
    if (owner == nullptr || layout == nullptr) {
        return;
    }
    // The widgets are copied out first, so setParent does not run while forEachWidget is still
    // walking the layout's own entries.
    std::vector<RyWidget*> widgets;
    layout->forEachWidget([&widgets](RyWidget* w) { widgets.push_back(w); });
    for (RyWidget* w : widgets) {
        if (w == owner || w->parent() == owner) {
            continue;
        }
        // An ancestor of the owner under the owner would close a loop.
        bool ancestor = false;
        for (const RyObject* o = owner; o != nullptr; o = o->parent()) {
            ancestor = ancestor || o == w;
        }
        if (ancestor) {
            RY_LOG_WARNING(kAbstractLayoutCategory) << "Refusing to adopt an ancestor of the layout's owner";
            continue;
        }
        // Reparenting moves w to the owner's position plus its own offset,
        // and its descendants follow by window coordinates; put every one
        // back at the offset it had from its parent.
        std::vector<SubtreeRecord> records;
        recordSubtree(w, records);
        w->setParent(owner);
        for (const SubtreeRecord& r : records) {
            r.widget->move(r.x, r.y);
            r.widget->resize(r.width, r.height);
        }
    }
}

// Width 10 with dx 8 gives -6, and that is what comes back: a caller that needs an extent of at
// least 0 has to clamp it.
RyRect insetRect(const RyRect& rect, std::int32_t dx, std::int32_t dy)
{
    return {satClamp(std::int64_t{rect.x} + dx), satClamp(std::int64_t{rect.y} + dy),
            satClamp(std::int64_t{rect.width} - 2 * std::int64_t{dx}),
            satClamp(std::int64_t{rect.height} - 2 * std::int64_t{dy})};
}

RyRect insetRect(const RyRect& rect, std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom)
{
    return {satClamp(std::int64_t{rect.x} + left), satClamp(std::int64_t{rect.y} + top),
            satClamp(std::int64_t{rect.width} - left - right), satClamp(std::int64_t{rect.height} - top - bottom)};
}
