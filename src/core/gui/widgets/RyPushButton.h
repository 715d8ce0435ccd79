// RyPushButton: a clickable button, optionally checkable, painted through
// RyWidgetLook::paintTextWidget (kind 1) with the class look in
// kDefaultStyleSheet (built-in rules, so a theme's own sheet outranks it).
//
// Declared properties (RY_PROPERTY), in order: Text ("PushButton" until
// set), Pressed, Checkable, Alignment (37: centred both ways, single line).
// Checked is a plain member announced by "toggled". Signals, each emitted by
// name and then by member key: "clicked" (), "toggled" (bool) and the
// properties' "<Name>Changed".
//
// Input: a press inside (any button) makes the button pressed and is
// accepted, also when it already was. A release inside while pressed emits
// "clicked" (a slot sees Pressed still true and Checked unchanged), then,
// when checkable, flips Checked and emits "toggled"; any release then ends
// the press ("PressedChanged" (false)). A slot may delete the button: the
// release stops at once.
//
// Threads: the GUI thread only.
#pragma once

#include "core/gui/painting/DrawTextFormat.h"
#include "core/gui/widgets/RyDeclaredProperty.h"
#include "core/gui/base/RyWidget.h"

#include <string_view>

class RyPushButton : public RyWidget {
public:
    RY_OBJECT_CLASS(RyPushButton, RyWidget)

    // The class look: the plain state and the hover, pressed, checked and
    // disabled states.
    static constexpr std::string_view kDefaultStyleSheet =
        "RyPushButton { background-color: rgb(243, 243, 243); border-color: rgb(173, 173, 173); color: rgb(18, 18, "
        "18); border-radius: 4px; padding: 8px 14px; border-width: 1px; font-size: 14px; }\n"
        "RyPushButton:hover { background-color: rgb(229, 241, 251); border-color: rgb(0, 120, 215); }\n"
        "RyPushButton:pressed { background-color: rgb(204, 228, 247); border-color: rgb(0, 84, 153); color: rgb(18, "
        "18, 18); }\n"
        "RyPushButton:checked { background-color: rgb(214, 231, 248); border-color: rgb(0, 120, 215); color: rgb(18, "
        "18, 18); }\n"
        "RyPushButton:disabled { background-color: rgb(244, 244, 244); border-color: rgb(205, 205, 205); color: "
        "rgb(122, 122, 122); }\n";

    // Parent may be null. The widget part and the properties, the size
    // 150 x 50 at the current position, `text`, then the class look.
    explicit RyPushButton(const RyString& text, RyWidget* parent = nullptr);
    explicit RyPushButton(RyWidget* parent = nullptr);
    ~RyPushButton() override;

    bool isChecked() const noexcept { return checked_; }
    // Counts as false while not checkable; an equal value does nothing;
    // otherwise stores it, emits "toggled" and repaints.
    void setChecked(bool checked);

    void clicked();
    void toggled(bool checked);

    // The measured Text with padding and border (1 unless the style sets
    // "border-width"), within the widget's and the style's bounds
    // (textWidgetSizeHint).
    RySize sizeHint() const override;
    RySize minimumSizeHint() const override { return sizeHint(); }

protected:
    // With an event and its painter: paintTextWidget with kind 1 over the
    // whole button, for pressed, hover, checked (checkable and checked),
    // disabled and focus.
    void paintEvent(PaintEvent* event) override;
    void mousePressEvent(MouseEvent* event) override;
    void mouseReleaseEvent(MouseEvent* event) override;
    void mouseMoveEvent(MouseEvent* event) override { RyWidget::mouseMoveEvent(event); }

    RY_PROPERTY_HOOKED(RyString, Text, RyString("PushButton"))
    RY_PROPERTY_HOOKED(bool, Pressed, false)
    // No longer checkable while checked: Checked false with "toggled"
    // (false), before "CheckableChanged".
    RY_PROPERTY_HOOKED(bool, Checkable, false)
    RY_PROPERTY_HOOKED(DrawTextFormats, Alignment, DrawTextFormats::fromBits(37))

private:
    // Announces a new Checked; false when a slot deleted the button.
    bool announceChecked_();

    bool checked_ = false;
};
