// RySpinBox: edits an int between a minimum and a maximum. A frame holding
// a line edit that shows and takes the value, and two ArrowButtons (up,
// down) stacked at its right edge.
//
// Typed text is cut to digits (and one leading sign while the minimum is
// negative) as it is typed; it becomes the value only when the field loses
// focus or Enter reaches the spin box itself. Values are clamped into the
// range, never wrapped: a step at either end of the full int range stays
// there. A button steps once per click, on its release inside it; there is
// no auto-repeat and the wheel does not step.
//
// Signals, by name then by member key: "valueChanged" (int), after the new
// value is stored and shown; the buttons' "clicked" and "PressedChanged".
// A "valueChanged" slot may delete the spin box: nothing of it is touched
// afterwards.
//
// Look: the frame's sheet, the state colours of the box, the divider in
// "divider-color" under "RySpinBox", and the buttons' "arrow-*" keys under
// "RySpinBox" in the spin box's effective sheet.
//
// Threads: the GUI thread only.
#pragma once

#include "core/gui/painting/RyPaintColor.h"
#include "core/gui/widgets/RyDeclaredProperty.h"
#include "core/gui/widgets/RyFrame.h"

#include <cstdint>

class KeyEvent;
class RyLineEdit;

class RySpinBox : public RyFrame {
public:
    RY_OBJECT_CLASS(RySpinBox, RyFrame)

    class ArrowButton;

    // Parent may be null. Range 0..99, value 0, single step 1; 160 x 34,
    // IBeam cursor, NoFocus, frame shape 1, font "Segoe UI" 14 px weight
    // 500; the line edit (frameless) and the two buttons, laid out.
    explicit RySpinBox(RyWidget* parent = nullptr);
    ~RySpinBox() override;

    int value() const noexcept { return value_; }
    int minimum() const noexcept { return minimum_; }
    int maximum() const noexcept { return maximum_; }
    int singleStep() const noexcept { return singleStep_; }
    // Clamped into the range. An unchanged value only rewrites the text (a
    // committed "007" shows as "7"); a new one is stored, shown, announced
    // and repainted.
    void setValue(int value);
    // minimum = min(a, b), maximum = max(a, b); a value outside moves to the
    // nearer end with "valueChanged", else only the text is rewritten.
    void setRange(int a, int b);
    // value ± single step in 64 bits, clamped (so never wrapped); then, while
    // the field has focus, its whole text is selected.
    void stepUp();
    void stepDown();

    // The value in decimal into the field, never seen as typing.
    void updateEditText();
    // The typing filter: digits, and '+' or '-' only first and only while
    // the minimum is negative. A changed text is written back (cursor at
    // the end); the value stays.
    void sanitizeEditText(const RyString& text);
    // The field's text, blanks trimmed: empty or a lone sign restores the
    // shown value; a number (RyString::toInt, which warns about what it
    // cannot read) goes to setValue; anything else restores.
    void commitEditText();
    // Line edit and buttons from the border width and the button column.
    void layoutChildren();
    // The button column: the button width clamped to 18..34.
    int buttonColumnWidth() const noexcept;

    RyLineEdit* lineEdit() const noexcept { return lineEdit_; }
    ArrowButton* upButton() const noexcept { return upButton_; }
    ArrowButton* downButton() const noexcept { return downButton_; }

    void valueChanged(int value);

    // The line edit's size hint ((56, 28) without one) with the button
    // column and twice the border, bounded like RyWidget::sizeHint.
    RySize sizeHint() const override;
    RySize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(PaintEvent* event) override;
    // Keys delivered to the spin box itself (the focused field takes every
    // key first): Enter commits, Escape restores the text, Up and Down step.
    void keyPressEvent(KeyEvent* event) override;
    void resizeEvent(ResizeEvent* event) override;

    // Fixed at construction; a subclass may choose others.
    int buttonWidth_ = 28;
    RyPaintColor accentColor_{59, 130, 246};

private:
    // The border width the layout and size hint use: 1, the style's
    // "border-width" when set, 0 with border style none.
    int borderWidth_() const;
    int clamp_(std::int64_t value) const noexcept;
    // setValue for a 64-bit target; false when a slot deleted the box.
    bool setValueChecked_(std::int64_t value);
    void step_(int direction);
    void selectFieldText_();

    RyLineEdit* lineEdit_ = nullptr;
    ArrowButton* upButton_ = nullptr;
    ArrowButton* downButton_ = nullptr;
    int minimum_ = 0;
    int maximum_ = 99;
    int value_ = 0;
    int singleStep_ = 1;
    bool updatingText_ = false;
};

// One of the two stepping buttons.
class RySpinBox::ArrowButton : public RyWidget {
public:
    RY_OBJECT_CLASS(RySpinBox::ArrowButton, RyWidget)

    static constexpr int kUp = 0;
    static constexpr int kDown = 1;

    // Hand cursor, NoFocus. The spin box is `parent` (may be null).
    ArrowButton(int direction, RySpinBox* parent);
    ~ArrowButton() override;

    int direction() const noexcept { return direction_; }
    RySpinBox* spinBox() const noexcept { return spinBox_; }

    void clicked();

protected:
    void paintEvent(PaintEvent* event) override;
    // Inside and enabled: focuses the field with its text selected, then
    // Pressed.
    void mousePressEvent(MouseEvent* event) override;
    // Ends Pressed; inside and enabled: "clicked".
    void mouseReleaseEvent(MouseEvent* event) override;

    RY_PROPERTY_HOOKED(bool, Pressed, false)

private:
    // The key's colour under "RySpinBox" in the spin box's sheet, with its
    // alpha; the default (alpha 1) when empty or unreadable.
    RyPaintColor arrowStyleColor_(const char* key, const RyPaintColor& fallback, float& alpha) const;

    int direction_ = kUp;
    RySpinBox* spinBox_ = nullptr;
};
