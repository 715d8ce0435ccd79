// RyAbstractLayout: arranges the child widgets of its owner widget inside
// the owner's area less four margins. The concrete layouts (box, grid) place
// items; this base keeps the owner, spacing and margins and decides when a
// layout pass is due.
//
// A pass runs from updateGeometry when the contents size changed or the
// layout is dirty (every change marks it dirty); a moved owner or a repeated
// resize to the same size costs nothing. The owner's resize handler calls
// updateGeometry; RyWidget::setLayout installs a layout (see there).
//
// Ownership: the layout is a child object of its owner and dies with it;
// it owns its items, never its widgets. A layout belongs to one widget at a
// time. GUI thread only; nothing is locked.
#pragma once

#include "core/gui/events/RyPlatformRecords.h"
#include "core/gui/widgets/RySize.h"
#include "core/object/RyObject.h"

#include <cstdint>
#include <functional>

class RyWidget;

class RyAbstractLayout : public RyObject {
public:
    RY_OBJECT_CLASS(RyAbstractLayout, RyObject)

    // `parent` (may be null) becomes the parent object and the owner;
    // constructing does not install the layout (RyWidget::setLayout does).
    explicit RyAbstractLayout(RyWidget* parent = nullptr);
    ~RyAbstractLayout() override;

    virtual RySize sizeHint() const { return {0, 0}; }
    virtual RySize minimumSizeHint() const { return {0, 0}; }
    // Calls `callback` with every widget the layout holds, in order.
    virtual void forEachWidget(const std::function<void(RyWidget*)>& callback) const;
    // Places the items inside `contents` (owner coordinates).
    virtual void setGeometry(const RyRect& contents) = 0;

    // The owner's rect less the margins, width and height at least 0; all
    // zeros without an owner.
    RyRect contentsRect() const;
    // Without an owner, or with a contents width or height of 0, nothing.
    // Otherwise, when the layout is dirty or the contents size differs from
    // the last pass (the position is not compared): clears the flag, keeps
    // the contents as lastGeometry and calls setGeometry.
    void updateGeometry();
    // Stores max(pixels, 0), marks dirty, runs updateGeometry (a pass even
    // for the current value).
    void setSpacing(std::int32_t pixels);
    std::int32_t spacing() const noexcept { return spacing_; }
    // All four margins to max(pixels, 0); marks dirty; runs updateGeometry.
    void setMargin(std::int32_t pixels);
    std::int32_t leftMargin() const noexcept { return left_; }
    std::int32_t topMargin() const noexcept { return top_; }
    std::int32_t rightMargin() const noexcept { return right_; }
    std::int32_t bottomMargin() const noexcept { return bottom_; }
    // Marks dirty without a pass.
    void invalidate() noexcept { dirty_ = true; }
    bool isDirty() const noexcept { return dirty_; }
    RyRect lastGeometry() const noexcept { return lastGeometry_; }

    RyWidget* parentWidget() const noexcept { return parentWidget_; }
    // Stores the owner only: no reparenting, no pass.
    void setParentWidget(RyWidget* widget) noexcept { parentWidget_ = widget; }

    // Makes the owner the widget's parent (old parent's removeChild, parent
    // link, owner's addChild, onParentChanged). Nothing for null, without an
    // owner, or when the owner already is the parent. The owner itself or
    // one of its ancestors is refused with a warning (the tree would loop):
    // answers false then, true otherwise.
    bool adoptWidget(RyWidget* widget);
    // Whether putting `widget` under the owner would make the tree cyclic
    // (it is the owner or an ancestor of it); logs the warning when so.
    bool refusesAsCycle(const RyWidget* widget) const;

    // True while setGeometry of a pass runs.
    bool inPass() const noexcept { return passDepth_ > 0; }
    // Asks for the layout to be deleted once its running pass returns; at
    // once when no pass runs.
    void destroyAfterPass();

protected:
    // Not part of the public contract: for the concrete layouts.
    void markDirty() noexcept { dirty_ = true; }

private:
    RyWidget* parentWidget_ = nullptr;
    std::int32_t spacing_ = 8;
    std::int32_t left_ = 8;
    std::int32_t top_ = 8;
    std::int32_t right_ = 8;
    std::int32_t bottom_ = 8;
    RyRect lastGeometry_{0, 0, -1, -1};
    bool dirty_ = true;
    int passDepth_ = 0;
    bool deletePending_ = false;
};

// widget->setLayout(layout); nothing for a null widget.
void setWidgetLayout(RyWidget* widget, RyAbstractLayout* layout);
// Runs the adoption step of RyWidget::setLayout for `owner` over the
// layout's widgets; nothing for a null owner or layout.
void adoptLayoutWidgets(RyWidget* owner, RyAbstractLayout* layout);
// (x + dx, y + dy, width - 2 dx, height - 2 dy), not clamped, saturating.
RyRect insetRect(const RyRect& rect, std::int32_t dx, std::int32_t dy);
// (x + left, y + top, width - left - right, height - top - bottom).
RyRect insetRect(const RyRect& rect, std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom);
