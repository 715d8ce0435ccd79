// RyWidget: the base of every visible element of the desktop toolkit.
//
// A widget is an RyObject: its object parent is its container, its children
// are drawn inside it and die with it. One native window hosts a widget
// tree; every widget of the tree records that window (setNativeWindow hands
// the reference down) and keeps its position in the window's client
// coordinates ("window coordinates": windowX/windowY), so hit testing and
// retargeting need no walk up the tree. Parent-relative positions are
// worked out on the fly.
//
// State is held in properties (FocusPolicy, ToolTips, Enable, Focus, Hover,
// Visible, Cursor, StyleSheet), each readable by name (RyObject::property),
// settable by name through the checked RyObject::setProperty, and announced
// in the order compare, store, virtual hook, notify signal ("<Name>Changed",
// by name first, then by member key). The font is not a property: font() and
// setFont() follow the same order with "FontChanged".
//
// Widgets never talk to the window system: repaints, wake-ups, screen
// positions and cursors go through RyWidgetPlatform (RyWidgetPlatform.h).
//
// Anything that sends an event or emits a signal may see the receiver
// deleted by a handler; every such step re-checks the widget by address and
// serial and stops once it is gone.
//
// Keyboard focus: one focused widget per window, kept in the process-wide
// focus table of RyFocusTracking.h (entries carry serials, so a new widget at
// a dead one's address is never taken for it). Hover: the window root keeps
// the chain of widgets under the pointer (RyHoverTracking.h).
//
// Threads: the GUI thread only; no widget state is locked.
#pragma once

#include "core/gui/events/RyPlatformRecords.h"
#include "core/gui/layout/RyAbstractLayout.h"
#include "core/gui/routing/RyHoverTracking.h"
#include "core/gui/widgets/RyNativeWindowRef.h"
#include "core/gui/style/RyStyleClassNameCache.h"
#include "core/gui/style/RyStyleSheet.h"
#include "core/gui/style/RyStyleValues.h"
#include "core/gui/style/RyResolvedStyle.h"
#include "core/gui/base/RyWidgetInterface.h"
#include "core/gui/base/RyWidgetLook.h"
#include "core/object/RyPointer.h"
#include "core/types/RyEnums.h"

#include <cstdint>
#include <memory>
#include <vector>

class RyEvent;
class RyPlatformWindow;
class RyPainter;
class RyOffsetPainter;
class MoveEvent;
class ResizeEvent;
class CloseEvent;
class Event;

class RyWidget : public RyWidgetInterface {
public:
    RY_OBJECT_CLASS(RyWidget, RyObject)

    struct Point {
        std::int32_t x = 0;
        std::int32_t y = 0;
        friend bool operator==(const Point&, const Point&) = default;
    };

    // What a widget paints with for one paint event: the painter in force,
    // the area in the widget's own coordinates, and an offset painter owned
    // by the context when it had to translate.
    struct PaintContext {
        RyPainter* painter = nullptr;
        RyRect area;
        std::unique_ptr<RyOffsetPainter> ownedPainter;
        PaintContext();
        PaintContext(PaintContext&&) noexcept;
        ~PaintContext();
    };

    // Parent may be null. A new widget is visible, enabled, 100 x 100, at its
    // parent widget's top-left corner (window position (0, 0) without one),
    // shares the parent's native window, and has gone once through the
    // Cursor set path from Default to Arrow (hook and "CursorChanged").
    explicit RyWidget(RyWidget* parent = nullptr);
    // Removes the widget's focus-table entries, clears the root's grab when
    // this widget holds it and drops it from the hover chain; then the object
    // base deletes the children.
    ~RyWidget() override;

    // ---- RyObject ------------------------------------------------------------------
    // Type codes to handlers: 2 deletes the widget; 3, 4 child events; 5-7
    // and 15-16 (accepted) paint, resize, move, show, hide (16 first releases
    // a grab held inside the widget and clears hover); 8-14 (acceptance left
    // to the handler) key, mouse and wheel. True for those; false for a null
    // event and any other type (17 included).
    bool event(RyEvent* event) override;
    void addChild(RyObject* child) override;
    void removeChild(RyObject* child) override;
    void onParentChanged(RyObject* newParent) override;

    // ---- RyWidgetInterface ---------------------------------------------------------
    void setFont(const RyFont& font) override;
    RyFont font() const override { return font_; }
    void show() override { setVisible(true); }
    void hide() override { setVisible(false); }
    // Counts "update"; nothing for a widget that is not effectively visible;
    // during its own resize dispatch counts "update.suppressedDuringResize"
    // only; else invalidateRect() and a wake-up.
    void update() override;
    void move(int x, int y) override { setGeometry(x, y, width_(), height_()); }
    void resize(int width, int height) override;
    using RyWidgetInterface::setGeometry;
    // Parent-relative rectangle, clamped to the size bounds (a minimum above
    // the maximum wins); moves the descendants with it, repaints the old and
    // new area grown by 8, sends MoveEvent then "moved", ResizeEvent (under
    // the resize-dispatch flag) then "resized". Same rectangle: only the
    // "setGeometry.calls" count.
    void setGeometry(int x, int y, int width, int height) override;
    bool styleBackground(int stateMask, RyPaintColor& color, float& alpha, bool& drawable) override;
    bool styleBorder(int stateMask, RyPaintColor& color, int& width, int& radius) override;
    void styleCornerRadii(int stateMask, int& topLeft, int& topRight, int& bottomRight, int& bottomLeft) override;
    RyPaintColor styleTextColor(int stateMask, const RyPaintColor& defaultColor) override;
    Padding stylePadding(int stateMask) override;
    RyFont styleFont(int stateMask) override;
    RyString styleBoxShadow(int stateMask) override;
    bool hasStyleProperty(int stateMask, const RyString& name) override;
    // With a parent widget geometry(); else the window's outer frame when it
    // has positive extents; else (screenPosition, width, height).
    RyRect frameGeometry() const override;
    RySize size() const override { return {geometry_.width, geometry_.height}; }
    RyRect rect() const override { return {0, 0, geometry_.width, geometry_.height}; }
    // With a layout, the layout's sizeHint. Otherwise (width, height)
    // bounded by the style's and the widget's own minimum and then maximum
    // (the maximum applied last wins).
    RySize sizeHint() const override;
    // The style minimum raised to the widget's minimum, then lowered to the
    // maximum bounds, then raised to the layout's minimumSizeHint when a
    // layout is installed; sums saturate.
    RySize minimumSizeHint() const override;

    // ---- properties ----------------------------------------------------------------
    FocusPolicyEnum getFocusPolicy() const noexcept { return focusPolicy_; }
    const RyString& getToolTips() const noexcept { return toolTips_; }
    bool getEnable() const noexcept { return enable_; }
    bool getFocus() const noexcept { return focus_; }
    bool getHover() const noexcept { return hover_; }
    bool getVisible() const noexcept { return visible_; }
    CursorType getCursor() const noexcept { return cursor_; }
    const RyString& getStyleSheet() const noexcept { return styleSheet_; }

    void setFocusPolicy(FocusPolicyEnum policy);
    void setToolTips(const RyString& text);
    void setEnable(bool enable);
    void setHover(bool hover);
    void setVisible(bool visible);
    void setCursor(CursorType cursor);
    void setStyleSheet(const RyString& text);
    // The Focus flag alone (hook and signal when it changes), without the
    // focus table.
    void setFocusState(bool focus);

    // Older names of the same state.
    FocusPolicyEnum focusPolicy() const noexcept { return focusPolicy_; }
    bool isEnabled() const noexcept { return enable_; }
    void setEnabled(bool enable) { setEnable(enable); }
    bool hasFocus() const noexcept { return focus_; }

    // Notify signals: by name, then by member key.
    void FocusPolicyChanged(FocusPolicyEnum policy);
    void ToolTipsChanged(const RyString& text);
    void EnableChanged(bool enable);
    void FocusChanged(bool focus);
    void HoverChanged(bool hover);
    void VisibleChanged(bool visible);
    void CursorChanged(CursorType cursor);
    void FontChanged(const RyFont& font);
    void StyleSheetChanged(const RyString& text);
    void moved(int x, int y);
    void resized(int width, int height);

    // ---- visibility ----------------------------------------------------------------
    // Effective visibility: the own Visible flag and every widget ancestor's
    // (non-widget parents skipped); cached until invalidateVisibilityCache.
    bool isVisible() const;
    // Marks the cache stale here and on every widget descendant.
    void invalidateVisibilityCache();

    // ---- focus ---------------------------------------------------------------------
    // true: an enabled widget whose policy is not NoFocus becomes its window's
    // focused widget; the previous one loses Focus first (its hook and
    // "FocusChanged" run before this widget's), and when its handler moved
    // the focus elsewhere this widget stays unfocused. false: the widget
    // leaves the table and loses Focus (hook and signal when it had it).
    void setFocus(bool focus = true);
    void requestFocus() { setFocus(true); }
    void clearFocus();
    // When Focus is set: the widget's entries leave the table and it is
    // recorded under its current window key, without hook or signal.
    void reregisterFocus();
    // Removes the widget from every table entry; Focus unchanged.
    void removeFocusRegistration();
    // Removes focus from this widget and every descendant, depth first; the
    // walk tolerates children added or removed by the handlers.
    void clearFocusTree();
    bool isFocusable() const noexcept { return enable_ && focusPolicy_ != FocusPolicyEnum::NoFocus; }
    // The focused widget of this widget's window when it lies in this
    // widget's subtree, else null.
    RyWidget* focusedDescendant() const;

    // ---- hover ---------------------------------------------------------------------
    // On a window root: every live hovered entry of its chain (deepest first)
    // loses Hover, then the chain empties. On another widget: it and its
    // descendants lose Hover.
    void clearHover();
    // The deepest live entry of the window root's hover chain, or null.
    RyWidget* hoveredWidget();

    // ---- geometry ------------------------------------------------------------------
    std::int32_t windowX() const noexcept { return geometry_.x; }
    std::int32_t windowY() const noexcept { return geometry_.y; }
    std::int32_t width() const noexcept { return geometry_.width; }
    std::int32_t height() const noexcept { return geometry_.height; }
    const RyRect& windowGeometry() const noexcept { return geometry_; }
    RyRect windowRect() const noexcept { return geometry_; }
    // Stores the window rectangle as it is: no clamping, no event, no
    // repaint, descendants stay. For the window layer and tests that build a
    // tree directly.
    void setWindowGeometry(const RyRect& geometry) noexcept { geometry_ = geometry; }
    // Parent-relative rectangle; without a parent widget the client origin on
    // the screen ((0, 0) when unknown) with the size when there is a native
    // window, else the window rectangle.
    RyRect geometry() const;
    // Parent-relative position; without a parent widget screenPosition().
    Point pos() const;
    // Window position with a parent widget; else the outer frame's corner
    // when it has positive extents; else the client origin with a native
    // window, else the window position.
    Point screenPosition() const;
    RySize minimumSize() const noexcept { return {minimumWidth_, minimumHeight_}; }
    RySize maximumSize() const noexcept { return {maximumWidth_, maximumHeight_}; }
    void setMinimumSize(int width, int height) noexcept;
    void setMaximumSize(int width, int height) noexcept;
    // The style-derived bounds (0 and 2147483647 without a sheet).
    RySize styleMinimumSize() const;
    RySize styleMaximumSize() const;
    // Moves the widget and its descendants to (x, y) in window coordinates;
    // each moved widget gets its own MoveEvent and "moved", and the old and
    // new areas (grown by 8) are repainted while it is visible.
    void moveToWindowPos(int x, int y);
    // Adds (dx, dy) to the window position of this widget and its
    // descendants; no event, no repaint.
    void translateBy(int dx, int dy);
    // Repaints `oldRect` and the current window rectangle, both grown by 8,
    // while the widget is visible; counts "invalidateGeometryChange.calls".
    void invalidateGeometryChange(const RyRect& oldRect);
    bool containsPoint(int x, int y) const noexcept
    {
        return x >= 0 && y >= 0 && x < geometry_.width && y < geometry_.height;
    }
    // Screen position of the client-area origin of the outermost ancestor's
    // native window; (0, 0) when there is none.
    Point windowScreenOrigin() const;
    Point mapToGlobal(const Point& point) const;
    Point mapFromGlobal(const Point& point) const;
    // A point in `from`'s coordinates (a screen point when null) in this
    // widget's.
    Point mapFrom(const RyWidget* from, const Point& point) const;
    // A point of the parent widget's coordinates in this widget's (without a
    // parent: a screen point).
    Point mapFromParent(const Point& point) const;

    // ---- tree ----------------------------------------------------------------------
    // The object parent when it is a widget, else null.
    RyWidget* parentWidget() const noexcept { return parentWidget_; }
    // The top-most ancestor sharing this widget's native window.
    RyWidget* windowRoot();
    const RyWidget* windowRoot() const;
    // The top-most widget ancestor regardless of windows.
    RyWidget* topLevelWidget();
    // The children that are widgets, in child order (a cache, rebuilt after
    // a change of children).
    const std::vector<RyWidget*>& childWidgets() const;
    // Puts this widget last among its parent's children, so it paints over
    // its siblings and is hit first, and repaints it. Nothing without a
    // parent widget or when it already is the last child.
    void raise();

    // ---- hit testing (the point in this widget's coordinates) ----------------------
    // The deepest effectively visible descendant containing the point, the
    // front-most (last) child first, skipping `excluded` and its subtree;
    // null when no child contains it. The widget's own bounds are not tested.
    RyWidget* childAt(int x, int y, const RyWidget* excluded = nullptr) const;
    RyWidget* childAtOrSelf(int x, int y);
    // The deepest visible widget under the point, appending the path from
    // this widget down to it (root first); null (nothing appended) when this
    // widget is hidden or the point lies outside it.
    RyWidget* collectWidgetsAt(const Point& point, std::vector<RyWidget*>& chain);

    // ---- painting ------------------------------------------------------------------
    // Adapts an incoming paint event to this widget. A window root (no parent
    // widget) takes the event as it comes. A child takes it unchanged when
    // the area fits its own rectangle; otherwise the area is taken to be in
    // the parent's coordinates, is cut to this widget's rectangle there and
    // translated, with an offset painter. The fit test cannot tell an area
    // in the parent's coordinates that happens to fit (0, 0, width, height)
    // from one already in the widget's: such an area is taken as the
    // widget's own.
    PaintContext paintContextFor(PaintEvent* event);
    // Sends `child` a paint event for the part of `event`'s area it covers,
    // through an offset painter; nothing when they do not overlap.
    void paintChild(PaintEvent* event, RyWidget* child);
    // Paints the children into `event`'s painter and area (this widget's
    // coordinates): every child widget, in child order, that is effectively
    // visible (its cached visibility refreshed first) and whose rectangle
    // touches or overlaps the area, through paintChild. A child's handler may
    // delete other children or this widget; the walk checks each child and
    // stops once this widget is gone.
    void paintChildren(PaintEvent* event);

    // The least client size a native window asks of its root widget:
    // minimumSizeHint with each extent of 0 or less taken as 0.
    RySize windowMinimumSize() const;

    // ---- layout --------------------------------------------------------------------
    // Installs, replaces or removes (null) the widget's layout. The installed
    // layout again: one pass when due, nothing deleted. Otherwise the old
    // layout is detached (owner cleared, no longer a child) and deleted, at
    // once or, when its own pass is running, as soon as that pass returns;
    // its widgets stay where they are. Null stops there. A new layout
    // belonging to another widget is first taken away from it; then it
    // becomes this widget's child object and owner, its widgets are adopted
    // keeping every descendant's offset (the widget itself and its ancestors
    // are refused), and a pass runs.
    void setLayout(RyAbstractLayout* layout);
    // The installed layout, or null.
    RyAbstractLayout* layout() const noexcept { return layout_.data(); }
    // The area the widget's content goes in, in its own coordinates: the
    // installed layout's contentsRect (the rect less the layout's margins),
    // else rect().
    RyRect contentsRect() const;

    // ---- native window -------------------------------------------------------------
    const RyNativeWindowRef& nativeWindow() const noexcept { return nativeWindow_; }
    // Gives this widget and every descendant `ref`; a focused widget's focus
    // entry moves to the new window key without any focus signal. The walk
    // re-reads the child list after each call and keeps its index when the
    // child at it changed, so a child removing itself skips no sibling.
    // Virtual so a widget can follow its window (and may leave the tree).
    virtual void setNativeWindow(const RyNativeWindowRef& ref);
    // This widget only.
    void setNativeWindowHandle(const RyNativeWindowRef& ref) noexcept { nativeWindow_ = ref; }

    // ---- grab (kept on the window root) --------------------------------------------
    // The window root's grabbing widget while it lives (address plus serial).
    RyWidget* mouseGrabber() const;
    void setMouseGrabber(RyWidget* grabber);
    std::uint32_t grabButtons() const;
    void setGrabButtons(std::uint32_t buttons);
    // Clears the window root's grab when this widget is the root, the grabber
    // or an ancestor of it; answers the window root.
    RyWidget* releaseMouseGrab();

    // ---- style ---------------------------------------------------------------------
    // Three sheets per widget: the class default (setDefaultStyleSheet), the
    // own one (the StyleSheet property) and the effective one, merged from
    // the default and own sheets of the widget and its widget ancestors.
    //
    // The resolved record for `stateMask` (-1: styleStateMask()). One entry
    // is cached, keyed by the mask, the font, the object name and a stale
    // flag; the reference holds until the next call on this widget.
    const RyResolvedStyle& resolvedStyle(int stateMask = -1);
    // The same for const readers such as size hints (the cache is shared).
    const RyResolvedStyle& resolvedStyle(int stateMask = -1) const;
    void markResolvedStyleStale() noexcept
    {
        resolvedStyleStale_ = true;
        ++styleRevision_;
    }
    // hover 1, pressed 2 (a bool "Pressed" property that is true), disabled
    // 4, focus 8, checked 16 (a bool "Checked" property that is true).
    int styleStateMask() const;
    int currentStateMask() const { return styleStateMask(); }
    // classHierarchy() with "RyWidget" appended when missing; rebuilt when
    // className() answers differently from the list's (a read in a base
    // constructor sees the base's name).
    const RyList<RyString>& styleClassNames() const;
    // Rebuilt when stale.
    const RyStyleSheet& effectiveStyleSheet() const;
    const RyStyleSheet& defaultStyleSheet() const noexcept { return defaultSheet_; }
    const RyStyleSheet& ownStyleSheet() const noexcept { return ownSheet_; }
    const RyString& defaultStyleSheetText() const noexcept { return defaultSheetText_; }
    // The class look: equal text does nothing; else the text (a bare
    // declaration list wrapped for className()) is parsed as built-in rules,
    // then invalidateStyleTreeAndUpdate().
    void setDefaultStyleSheet(const RyString& text);
    // Effective sheet and resolved style stale here and on every widget
    // descendant, depth first; the second form also repaints each.
    void invalidateStyleTree();
    void invalidateStyleTreeAndUpdate();
    // A text field's padding: 6, 10, 6, 10 unless the sheet sets padding.
    RyStyleBox textPadding();
    // Border width (1) and the right-hand radii (12 each); answers the top-right one.
    int rightCornerMetrics(int& borderWidth, int& topRight, int& bottomRight);

    // The style queries with the sheet to consult first; without a mask
    // they answer for the current state. Only sheetStyleValue reads the
    // sheet itself; the others answer from the resolved style (none given:
    // outputs untouched).
    void sheetBackground(const RyStyleSheet* sheet, RyPaintColor& color, float& alpha, bool& visible);
    void sheetBorder(const RyStyleSheet* sheet, RyPaintColor& color, int& width, int& radius);
    void sheetCornerRadii(const RyStyleSheet* sheet, int& topLeft, int& topRight, int& bottomRight,
                          int& bottomLeft);
    RyPaintColor sheetTextColor(const RyStyleSheet* sheet, const RyPaintColor& fallback);
    Padding sheetPadding(const RyStyleSheet* sheet, int stateMask = -1);
    RyFont sheetFont(const RyStyleSheet* sheet, int stateMask = -1);
    RyString sheetStyleValue(const RyStyleSheet* sheet, const RyString& property, int stateMask = -1) const;

    // Changes whenever the effective sheet or the resolved style may have
    // changed (a sheet here or on an ancestor, a re-parenting, a class
    // re-wrap, the font): a key for what a subclass keeps derived from its
    // style.
    std::uint64_t styleRevision() const noexcept { return styleRevision_; }
    // How many times the resolved record was rebuilt (tests).
    int TEST_styleRebuilds() const noexcept { return styleRebuilds_; }

    RyWidgetLook& look() noexcept { return *look_; }

    // Whether a ResizeEvent from setGeometry is being delivered right now.
    bool inResizeDispatch() const noexcept { return resizeDispatch_; }

protected:
    // Property hooks: run after the value changed and before its signal.
    virtual void onFocusPolicyChanged(const FocusPolicyEnum& policy);
    virtual void onToolTipsChanged(const RyString& text);
    virtual void onEnableChanged(const bool& enable);
    virtual void onFocusChanged(const bool& focus);
    virtual void onHoverChanged(const bool& hover);
    virtual void onVisibleChanged(const bool& visible);
    virtual void onCursorChanged(const CursorType& cursor);
    virtual void onFontChanged(const RyFont& font);
    virtual void onStyleSheetChanged(const RyString& text);

    void paintEvent(PaintEvent* event) override;
    void mousePressEvent(MouseEvent*) override {}
    void mouseReleaseEvent(MouseEvent*) override {}
    void mouseDoubleClickEvent(MouseEvent*) override {}
    // Only for a move delivered through the application: Hover follows
    // whether the point lies inside; inside, the widget's cursor is applied
    // and the event accepted (it stops bubbling).
    void mouseMoveEvent(MouseEvent* event) override;
    void keyPressEvent(KeyEvent*) override {}
    virtual void resizeEvent(ResizeEvent* event);
    virtual void moveEvent(MoveEvent*) {}
    virtual void closeEvent(CloseEvent*) {}
    virtual void showEvent(Event*) {}
    virtual void hideEvent(Event*) {}
    // Adds the window rectangle to the window's dirty region; counts
    // "invalidateRect".
    virtual void invalidateRect();

private:
    friend RyWidget* ry::gui::updateHoverPath(RyWidget* widget, std::int32_t x, std::int32_t y);

    struct HoverEntry {
        RyWidget* widget = nullptr;
        std::uint64_t serial = 0;
        bool alive() const;
    };

    std::int32_t width_() const noexcept { return geometry_.width; }
    std::int32_t height_() const noexcept { return geometry_.height; }
    // Drops Focus with hook and signal when set.
    void dropFocus_();
    void invalidateGrown_(const RyRect& rect);
    void wakeUp_();
    void clearFocusTreeWalk_();
    void clearHoverTree_();
    // Answers false when the widget died during the delivery.
    bool sendMoveAndEmit_(int x, int y);

    // Properties, each followed by its registration flag.
    FocusPolicyEnum focusPolicy_ = FocusPolicyEnum::Accept;
    bool focusPolicyRegistered_ = false;
    RyString toolTips_;
    bool toolTipsRegistered_ = false;
    bool enable_ = true;
    bool enableRegistered_ = false;
    bool focus_ = false;
    bool focusRegistered_ = false;
    bool hover_ = false;
    bool hoverRegistered_ = false;
    bool visible_ = true;
    bool visibleRegistered_ = false;
    CursorType cursor_ = CursorType::Default;
    bool cursorRegistered_ = false;
    RyFont font_;
    RyString styleSheet_;
    bool styleSheetRegistered_ = false;

    RyRect geometry_{0, 0, 100, 100};  // window coordinates
    std::int32_t minimumWidth_ = 0;
    std::int32_t minimumHeight_ = 0;
    std::int32_t maximumWidth_ = 2147483647;
    std::int32_t maximumHeight_ = 2147483647;
    std::unique_ptr<RyWidgetLook> look_;
    RyNativeWindowRef nativeWindow_;
    RyWidget* parentWidget_ = nullptr;
    RyPointer<RyAbstractLayout> layout_;

    // Window root only.
    RyWidget* grabber_ = nullptr;
    std::uint64_t grabberSerial_ = 0;
    std::uint32_t grabButtons_ = 0;
    std::vector<HoverEntry> hoverChain_;

    bool visibilityEventGuard_ = false;
    bool resizeDispatch_ = false;
    // Style: the sheets, the class names and the resolved record are caches
    // a const size read may fill.
    const RyResolvedStyle& resolveStyle_(int stateMask) const;
    // Reads the class-name list; when it was rebuilt for another
    // className(), re-wraps bare sheet texts for the new name and marks the
    // style caches stale.
    const RyList<RyString>& checkedClassNames_() const;
    void parseOwnSheet_() const;
    void parseDefaultSheet_() const;
    // Effective sheet and resolved style stale here and below.
    void markStyleTreeStale_() const;
    RyString defaultSheetText_;
    mutable RyStyleSheet defaultSheet_;
    mutable RyStyleSheet ownSheet_;
    // The className() a bare text was wrapped with (empty: not wrapped).
    mutable RyString defaultSheetWrappedFor_;
    mutable RyString ownSheetWrappedFor_;
    mutable RyStyleSheet effectiveSheet_;
    mutable bool effectiveSheetStale_ = true;
    mutable RyStyleClassNameCache classNames_;
    mutable RyResolvedStyle resolvedStyle_;
    mutable bool resolvedStyleStale_ = true;
    mutable std::uint64_t styleRevision_ = 0;
    mutable int styleRebuilds_ = 0;
    mutable bool effectiveVisible_ = true;
    mutable bool visibilityStale_ = true;
    mutable bool childrenChanged_ = true;
    mutable std::vector<RyWidget*> childWidgets_;
};

// True when both widgets are set and refer to the same native window.
bool sameNativeWindow(const RyWidget* a, const RyWidget* b);

// The first widget from `widget` up through its parent widgets that is
// effectively visible and has a non-empty ToolTips text; null when none.
RyWidget* toolTipOwnerOf(RyWidget* widget);

// A widget whose policy is not NoFocus gets the focus (setFocus(true)) and
// null is answered; otherwise the widget itself (null stays null).
RyWidget* focusIfAccepting(RyWidget* widget);
