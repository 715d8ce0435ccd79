// RyCheckBox: a square check indicator followed by a text. Three states:
// unchecked (0), partially checked (1) and checked (2). A click makes a
// checked box unchecked and any other box checked; only the program sets
// the partial state. The keyboard does not toggle a box.
//
// Declared properties (RY_PROPERTY): Text ("CheckBox") and Pressed. Signals,
// each by name and then by member key: "stateChanged" (int), "toggled"
// (bool, true when the new state is 2), "clicked" (bool, true when the
// state after the click is 2), and "TextChanged", "PressedChanged". A slot
// of any of them may delete the box; a click then stops at once.
//
// The look: the StyleSheet kDefaultStyleSheet (exact blanks: callers compare
// the property), the indicator colours read from the keys
// "background-color-unchecked", "border-color-unchecked" and "color" under
// "RyCheckBox", else "RyWidget", of the effective sheet (no state rules);
// a checked box also reads "background-color-checked" (the inner square,
// else the accent rgb(0, 120, 215)), "border-color-checked" (the frame of
// an enabled box, else the unchecked one) and "indicator-color-checked"
// (the check mark, else white).
//
// Threads: the GUI thread only.
#pragma once

#include "core/gui/painting/RyPaintColor.h"
#include "core/gui/widgets/RyDeclaredProperty.h"
#include "core/gui/base/RyWidget.h"

#include <string_view>

class RyCheckBox : public RyWidget {
public:
    RY_OBJECT_CLASS(RyCheckBox, RyWidget)

    static constexpr std::string_view kDefaultStyleSheet =
        "\n            RyCheckBox {\n"
        "                background-color: rgba(0,0,0,0);\n"
        "                border-width: 0px;\n"
        "                color: rgb(30, 30, 30);\n"
        "                font-size: 14px;\n"
        "            }\n        ";

    static constexpr int kUnchecked = 0;
    static constexpr int kPartiallyChecked = 1;
    static constexpr int kChecked = 2;

    // Parent may be null. 200 x 28, Hand cursor, focus policy Strong, font
    // "Segoe UI" 10 pt weight 500, the StyleSheet kDefaultStyleSheet.
    explicit RyCheckBox(RyWidget* parent = nullptr);
    ~RyCheckBox() override;

    int checkState() const noexcept { return checkState_; }
    bool isChecked() const noexcept { return checkState_ == kChecked; }
    // setCheckState(2) or (0).
    void setChecked(bool checked);
    // A state outside 0 ... 2 counts as 0. An equal state does nothing;
    // otherwise stores it, emits "stateChanged", then "toggled" when the
    // checked-ness changed, and repaints.
    void setCheckState(int state);
    // The state change of a click: 2 becomes 0, anything else 2, with the
    // signals of setCheckState.
    void toggle();

    void stateChanged(int state);
    void toggled(bool checked);
    void clicked(bool checked);

    // (indicator + spacing + text width, max(indicator, line height)) in the
    // resolved font, the text "CheckBox" when Text is empty, the indicator
    // clamped to 12 ... 28; bounded like RyWidget::sizeHint.
    RySize sizeHint() const override;
    RySize minimumSizeHint() const override { return sizeHint(); }

protected:
    // Nothing without a painter. The indicator (side and radius from
    // indicatorSize: at most 11 gives 12 and 3, at least 29 gives 28 and 7,
    // else the side with a quarter of it) vertically centred at the left,
    // the check mark or the partial bar in the accent colour, then the text
    // in the widget's own font beside it.
    void paintEvent(PaintEvent* event) override;
    void mousePressEvent(MouseEvent* event) override;
    void mouseReleaseEvent(MouseEvent* event) override;
    void mouseMoveEvent(MouseEvent* event) override { RyWidget::mouseMoveEvent(event); }

    RY_PROPERTY_HOOKED(RyString, Text, RyString("CheckBox"))
    RY_PROPERTY_HOOKED(bool, Pressed, false)

protected:
    // Fixed at construction; a subclass may choose others.
    RyPaintColor accentColor_{0, 120, 215};
    int indicatorSize_ = 18;
    int spacing_ = 10;

private:
    // Stores `state` and announces it; false when a slot deleted the box.
    bool changeState_(int state);
    // The effective sheet's colour for `key` under "RyCheckBox", else
    // "RyWidget"; `fallback` when neither gives one that reads.
    RyPaintColor checkBoxStyleColor_(const RyString& key, const RyPaintColor& fallback) const;

    int checkState_ = kUnchecked;
};
