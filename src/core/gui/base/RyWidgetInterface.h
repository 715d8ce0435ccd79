// RyWidgetInterface: the operations the window layer, layouts, style sheets
// and painting call on any widget. An RyObject with no state of its own;
// RyWidget is its one direct implementation and gives every operation its
// default behaviour.
//
// Handlers are protected: events reach them through event() (RyWidget),
// never by direct calls from outside the widget.
//
// Threads: the GUI thread only, like every widget.
#pragma once

#include "core/gui/events/RyPlatformRecords.h"
#include "core/gui/painting/RyFont.h"
#include "core/gui/painting/RyPaintColor.h"
#include "core/gui/widgets/RySize.h"
#include "core/object/RyObject.h"

class KeyEvent;
class MouseEvent;
class WheelEvent;
class PaintEvent;
class RyWidget;

class RyWidgetInterface : public RyObject {
public:
    struct Padding {
        int top = 0;
        int right = 0;
        int bottom = 0;
        int left = 0;
        friend bool operator==(const Padding&, const Padding&) = default;
    };

    explicit RyWidgetInterface(RyObject* parent = nullptr) : RyObject(parent) {}

    virtual void setFont(const RyFont& font) = 0;
    // A copy of the widget font (never a native handle).
    virtual RyFont font() const = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void update() = 0;
    // Parent-relative position.
    virtual void move(int x, int y) = 0;
    virtual void resize(int width, int height) = 0;
    virtual void setGeometry(const RyRect& rect) { setGeometry(rect.x, rect.y, rect.width, rect.height); }
    virtual void setGeometry(int x, int y, int width, int height)
    {
        move(x, y);
        resize(width, height);
    }

    // Style queries for a state mask (hover 1, pressed 2, disabled 4, focus
    // 8, checked 16). The interface answers what a widget without any sheet
    // answers: nothing set.
    virtual bool styleBackground(int stateMask, RyPaintColor& color, float& alpha, bool& drawable)
    {
        (void)stateMask, (void)color, (void)alpha, (void)drawable;
        return false;
    }
    virtual bool styleBorder(int stateMask, RyPaintColor& color, int& width, int& radius)
    {
        (void)stateMask, (void)color, (void)width, (void)radius;
        return false;
    }
    virtual void styleCornerRadii(int stateMask, int& topLeft, int& topRight, int& bottomRight, int& bottomLeft)
    {
        (void)stateMask, (void)topLeft, (void)topRight, (void)bottomRight, (void)bottomLeft;
    }
    virtual RyPaintColor styleTextColor(int stateMask, const RyPaintColor& defaultColor)
    {
        (void)stateMask;
        return defaultColor;
    }
    virtual Padding stylePadding(int stateMask)
    {
        (void)stateMask;
        return {};
    }
    virtual RyFont styleFont(int stateMask)
    {
        (void)stateMask;
        return font();
    }
    virtual RyString styleBoxShadow(int stateMask)
    {
        (void)stateMask;
        return {};
    }
    virtual bool hasStyleProperty(int stateMask, const RyString& name)
    {
        (void)stateMask, (void)name;
        return false;
    }

    virtual RyRect frameGeometry() const = 0;
    virtual RySize size() const
    {
        const RyRect frame = frameGeometry();
        return {frame.width, frame.height};
    }
    // (0, 0, size), a negative extent taken as 0.
    virtual RyRect rect() const
    {
        const RySize s = size();
        return {0, 0, s.width < 0 ? 0 : s.width, s.height < 0 ? 0 : s.height};
    }
    virtual RySize sizeHint() const { return {}; }
    virtual RySize minimumSizeHint() const { return {}; }

protected:
    virtual void paintEvent(PaintEvent* event) = 0;
    virtual void mousePressEvent(MouseEvent* event) = 0;
    virtual void mouseReleaseEvent(MouseEvent* event) = 0;
    virtual void mouseDoubleClickEvent(MouseEvent* event) = 0;
    virtual void mouseMoveEvent(MouseEvent* event) = 0;
    virtual void keyPressEvent(KeyEvent* event) = 0;
    virtual void keyReleaseEvent(KeyEvent* event) { (void)event; }
    virtual void wheelEvent(WheelEvent* event) { (void)event; }
};
