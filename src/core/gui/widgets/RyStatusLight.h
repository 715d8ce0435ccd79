// RyStatusLight: a small round indicator with four coloured states (0 grey,
// 1 green, 2 amber, 3 red; any other state paints as 0), used as a
// permanent widget of a status bar.
//
// The light is diameter + 4 square at least (minimum size, maximum raised
// to it, grown to it); the diameter is kept within 10 ... 48 so a caller's
// value can neither hide the light nor swallow the bar. It takes no focus.
//
// Threads: the GUI thread only.
#pragma once

#include "core/gui/base/RyWidget.h"

#include <string_view>

class RyStatusLight : public RyWidget {
public:
    RY_OBJECT_CLASS(RyStatusLight, RyWidget)

    static constexpr std::string_view kDefaultStyleSheet =
        "\n            RyStatusLight {\n"
        "                background-color: rgba(0, 0, 0, 0);\n"
        "                border-width: 0px;\n"
        "            }\n        ";
    static constexpr int kMinDiameter = 10;
    static constexpr int kMaxDiameter = 48;

    // Parent may be null. State 0, diameter 12 (16 x 16 at least), Arrow
    // cursor, no focus, the StyleSheet kDefaultStyleSheet.
    explicit RyStatusLight(RyWidget* parent = nullptr);
    ~RyStatusLight() override;

    int state() const noexcept { return state_; }
    int diameter() const noexcept { return diameter_; }
    // A different state is stored and repainted.
    void setState(int state);
    // Clamped to 10 ... 48; a different value is stored, the size bounds
    // follow (diameter + 4) and the light repaints.
    void setDiameter(int diameter);

    // (diameter + 4) square.
    RySize sizeHint() const override;

protected:
    // With a painter: the outer disc, ring, core and highlight, centred, the
    // disc at least 8 px across (it may reach past a smaller light's edges).
    void paintEvent(PaintEvent* event) override;

private:
    // Minimum size diameter + 4, maximum raised to it, the light grown to it.
    void applyDiameterBounds_();

    int state_ = 0;
    int diameter_ = 12;
};
