// RyStatusBar: the strip at the bottom of a window: a message label on the
// left, which may show a message for a limited time, and permanent widgets
// aligned to the right in the order added.
//
// Layout (layoutWidgets, run on every resize and after every change): the
// contents are inset by padding 4 plus the border (the resolved
// "border-width", else 1; 0 with border style none); permanent widgets are
// placed from the right, each max(its size hint width, 24) wide and 6 px
// apart; the label takes what is left. A permanent widget that is deleted
// while the bar lives leaves the list (the bar keeps weak references) and
// the others close up at the next layout.
//
// Painting: a visible background-color of the sheet fills the bar, then
// the top line and the children.
//
// Messages: showMessage always ends an earlier time-out first, so a message
// is only ever cleared at its own deadline, and one without a time-out stays
// until replaced or cleared.
//
// Threads: the GUI thread only; the message timer fires there.
#pragma once

#include "core/gui/widgets/RyFrame.h"
#include "core/object/RyPointer.h"

#include <string_view>
#include <vector>

class RyLabel;
class RyTimer;

class RyStatusBar : public RyFrame {
public:
    RY_OBJECT_CLASS(RyStatusBar, RyFrame)

    static constexpr std::string_view kDefaultStyleSheet =
        "\n            RyStatusBar {\n"
        "                background-color: rgba(0, 0, 0, 0);\n"
        "                border-color: rgb(218, 218, 218);\n"
        "                border-width: 0px;\n"
        "                border-radius: 0px;\n"
        "            }\n        ";
    static constexpr std::string_view kMessageLabelStyleSheet =
        "\n            RyLabel {\n"
        "                background-color: rgba(0,0,0,0);\n"
        "                border-width: 0px;\n"
        "                color: rgb(51, 65, 85);\n"
        "                font-size: 12px;\n"
        "            }\n        ";
    static constexpr int kPadding = 4;
    static constexpr int kSpacing = 6;
    static constexpr int kMinPermanentWidth = 24;

    // Parent may be null. 520 x 26, Arrow cursor, no focus, no frame, the
    // StyleSheet kDefaultStyleSheet, and the message label (empty,
    // alignment 36, kMessageLabelStyleSheet); then a layout.
    explicit RyStatusBar(RyWidget* parent = nullptr);
    ~RyStatusBar() override;

    // Shows `text`; the running time-out, if any, ends first, and with
    // timeoutMs > 0 the message is cleared that many milliseconds later.
    void showMessage(const RyString& text, int timeoutMs = 0);
    // Empties the message and stops the time-out.
    void clearMessage();
    // Nothing for null. A widget without a parent becomes the bar's child.
    void addPermanentWidget(RyWidget* widget);
    void layoutWidgets();

    RyLabel* messageLabel() const noexcept { return messageLabel_; }
    // The permanent widgets still alive, in order.
    std::vector<RyWidget*> permanentWidgets() const;
    // The message timer once a timed message made it, else null.
    RyTimer* TEST_messageTimer() const noexcept { return messageTimer_; }

protected:
    // Visible and with a painter: a 1 px line (218, 218, 218) along the top,
    // the children, then flush. The style's box is not painted.
    void paintEvent(PaintEvent* event) override;
    void resizeEvent(ResizeEvent* event) override;

private:
    RyLabel* messageLabel_ = nullptr;
    std::vector<RyPointer<RyWidget>> permanentWidgets_;
    RyTimer* messageTimer_ = nullptr;
    int padding_ = kPadding;
    int spacing_ = kSpacing;
};
