// RyFrame: a widget that paints a styled box, or a separator line, behind
// its children. The dialogs, the message box, the text fields, the spin box
// and the menu and status bars derive from it.
//
// A new frame carries its look as its own StyleSheet (kDefaultStyleSheet,
// byte for byte: callers read the property and compare it), so a subclass or
// a caller replaces the whole look by setting another text. The shape picks
// what is painted: 0 only the children, 4 a horizontal line through the
// middle, 5 a vertical one, any other value the box with the children on it.
// The shadow and the mid-line width are stored for subclasses; the frame's
// own painting reads neither.
//
// Threads: the GUI thread only, like every widget.
#pragma once

#include "core/gui/base/RyWidget.h"

#include <string_view>

class RyFrame : public RyWidget {
public:
    RY_OBJECT_CLASS(RyFrame, RyWidget)

    // The StyleSheet text of a new frame: its exact blanks and newlines are
    // what callers comparing the property expect.
    static constexpr std::string_view kDefaultStyleSheet =
        "\n            RyFrame {\n"
        "                background-color: rgb(255, 255, 255);\n"
        "                border-color: rgb(220, 224, 232);\n"
        "                border-width: 1px;\n"
        "                border-radius: 12px;\n"
        "            }\n        ";

    static constexpr int kNoFrame = 0;
    static constexpr int kBox = 1;
    static constexpr int kHorizontalLine = 4;
    static constexpr int kVerticalLine = 5;
    static constexpr int kMaxLineWidth = 20;

    // The widget part with `parent` (may be null), then initFrameStyle.
    explicit RyFrame(RyWidget* parent = nullptr);
    ~RyFrame() override;

    // The construction step: the StyleSheet becomes kDefaultStyleSheet (hook
    // and "StyleSheetChanged" only when it differs); shape and shadow 0 (a
    // repaint when either changes), line width 1 and mid-line width 0 (a
    // repaint each).
    void initFrameStyle();

    int frameShape() const noexcept { return frameShape_; }
    int frameShadow() const noexcept { return frameShadow_; }
    int lineWidth() const noexcept { return lineWidth_; }
    int midLineWidth() const noexcept { return midLineWidth_; }
    // A different value is stored and repainted; an equal one does nothing.
    void setFrameShape(int shape);
    void setFrameShadow(int shadow);
    // Clamped to 0 ... 20, stored and repainted every time, also unchanged.
    void setLineWidth(int width);
    void setMidLineWidth(int width);

    // The width the frame's border takes from its content: 0 for shape 0.
    // With a style sheet in force (one rule or more): the resolved
    // "border-width" of the current state, else 1; 0 with border style none.
    // With no rule at all: line width + mid-line width, or 1 when that sum is
    // below 2. So a style that sets no width gives 1 whatever the line width,
    // although the painting draws the border with the line width.
    int frameWidth() const;

protected:
    // Nothing while not effectively visible or without a painter. The box is
    // (0, 0, width, height): white, border (220, 224, 232) of the line width
    // (at least 1) and corner radius 10, each replaced by what the resolved
    // style of the current state sets (a transparent background is not
    // filled; border style none gives width 0). Equal radii go to
    // fillRoundedRect as they are, unequal ones through paintRoundedBox; an
    // unfilled box only draws its outline. Lines (shapes 4 and 5) paint no
    // children; the box and shape 0 end with paintChildren.
    void paintEvent(PaintEvent* event) override;

private:
    int frameShape_ = 0;
    int frameShadow_ = 0;
    int lineWidth_ = 1;
    int midLineWidth_ = 0;
};
