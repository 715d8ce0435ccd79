// RyLoadingOverlay: a busy indicator lying over its parent widget.
//
// While "Active" it covers the parent (when "AutoFillParent"), can dim it
// with a translucent backdrop, shows a rounded panel with an animated
// spinner and a one-paragraph caption, and (when "BlockInput") swallows
// mouse, wheel and key input and holds the keyboard focus, giving it back
// to the widget that had it when it goes. Activation raises the overlay
// above its siblings, so pages built after it stay covered.
//
// Look values are resolved at every paint: a style-sheet key of the same
// meaning first (the overlay installs a sheet naming every one), else the
// property, else a built-in default, then clamped. styleValue asks the
// most general class name first, so a "RyWidget" rule of the merged sheet
// wins over the overlay's own "RyLoadingOverlay" rule.
//
// Painting: through RyGdiPlusFacade (anti-aliased, with alpha) when the
// painter carries a cairo surface, else with the painter's primitives and
// colours pre-multiplied against black; the caption always through the
// painter, clipped to its box. An animation tick repaints only the
// spinner's area.
//
// Threads: the GUI thread only.
#pragma once

#include "core/gui/widgets/RyDeclaredProperty.h"
#include "core/gui/base/RyWidget.h"
#include "core/object/RyPointer.h"

class RyPainter;
class RyTimer;

class RyLoadingOverlay : public RyWidget {
public:
    RY_OBJECT_CLASS(RyLoadingOverlay, RyWidget)

    RY_PROPERTY_HOOKED(bool, Active, false)
    RY_PROPERTY_HOOKED(bool, AutoFillParent, true)
    RY_PROPERTY_HOOKED(bool, BlockInput, true)
    RY_PROPERTY_HOOKED(bool, ShowBackdrop, true)
    RY_PROPERTY_HOOKED(bool, ShowPanel, true)
    RY_PROPERTY_HOOKED(RyString, Text, RyString("Loading..."))
    RY_PROPERTY_HOOKED(RyString, OverlayColor, RyString("rgba(7, 11, 19, 0.42)"))
    RY_PROPERTY_HOOKED(RyString, PanelColor, RyString("rgba(15, 23, 42, 0.92)"))
    RY_PROPERTY_HOOKED(RyString, PanelBorderColor, RyString("rgba(148, 163, 184, 0.28)"))
    RY_PROPERTY_HOOKED(RyString, PanelShadowColor, RyString("rgba(2, 6, 23, 0.40)"))
    RY_PROPERTY_HOOKED(RyString, SpinnerColor, RyString("rgb(125, 211, 252)"))
    RY_PROPERTY_HOOKED(RyString, SpinnerTrailColor, RyString("rgba(148, 163, 184, 0.18)"))
    RY_PROPERTY_HOOKED(RyString, SpinnerGlowColor, RyString("rgba(56, 189, 248, 0.34)"))
    RY_PROPERTY_HOOKED(RyString, SpinnerStyle, RyString("segments"))
    RY_PROPERTY_HOOKED(RyString, TextColor, RyString("rgb(241, 245, 249)"))
    RY_PROPERTY_HOOKED(int, SpinnerSize, 68)
    RY_PROPERTY_HOOKED(int, SpinnerThickness, 6)
    RY_PROPERTY_HOOKED(int, SegmentCount, 12)
    RY_PROPERTY_HOOKED(int, SegmentLength, 18)
    RY_PROPERTY_HOOKED(int, SpinnerSweepDegrees, 220)
    RY_PROPERTY_HOOKED(int, AnimationInterval, 28)
    RY_PROPERTY_HOOKED(int, AnimationStep, 1)
    RY_PROPERTY_HOOKED(int, BoxWidth, 178)
    RY_PROPERTY_HOOKED(int, BoxMinHeight, 154)
    RY_PROPERTY_HOOKED(int, BoxPadding, 26)
    RY_PROPERTY_HOOKED(int, BoxSpacing, 16)
    RY_PROPERTY_HOOKED(int, BoxRadius, 26)

public:
    struct RgbaColor {
        int red = 0;
        int green = 0;
        int blue = 0;
        float alpha = 1.0f;
        friend bool operator==(const RgbaColor&, const RgbaColor&) = default;
    };
    struct OverlayLayout {
        RyRect panelRect;
        RyRect spinnerRect;
        RyRect textRect;
        bool hasText = false;
    };

    // Hidden, inactive, 180 x 160, with its default sheet and an idle timer.
    explicit RyLoadingOverlay(RyWidget* parent = nullptr);
    ~RyLoadingOverlay() override;

    bool active() const { return getActive(); }
    bool autoFillParent() const { return getAutoFillParent(); }
    bool blockInput() const { return getBlockInput(); }
    bool showBackdrop() const { return getShowBackdrop(); }
    bool showPanel() const { return getShowPanel(); }
    RyString text() const { return getText(); }
    RyString overlayColor() const { return getOverlayColor(); }
    RyString panelColor() const { return getPanelColor(); }
    RyString panelBorderColor() const { return getPanelBorderColor(); }
    RyString panelShadowColor() const { return getPanelShadowColor(); }
    RyString spinnerColor() const { return getSpinnerColor(); }
    RyString spinnerTrailColor() const { return getSpinnerTrailColor(); }
    RyString spinnerGlowColor() const { return getSpinnerGlowColor(); }
    RyString spinnerStyle() const { return getSpinnerStyle(); }
    RyString textColor() const { return getTextColor(); }
    int spinnerSize() const { return getSpinnerSize(); }
    int spinnerThickness() const { return getSpinnerThickness(); }
    int segmentCount() const { return getSegmentCount(); }
    int segmentLength() const { return getSegmentLength(); }
    int spinnerSweepDegrees() const { return getSpinnerSweepDegrees(); }
    int animationInterval() const { return getAnimationInterval(); }
    int animationStep() const { return getAnimationStep(); }
    int boxWidth() const { return getBoxWidth(); }
    int boxMinHeight() const { return getBoxMinHeight(); }
    int boxPadding() const { return getBoxPadding(); }
    int boxSpacing() const { return getBoxSpacing(); }
    int boxRadius() const { return getBoxRadius(); }

    bool isActive() const noexcept { return getActive(); }
    // The Active setter with true / false.
    void start() { setActive(true); }
    void stop() { setActive(false); }
    // Active, BlockInput and effectively visible.
    bool blocksInput() const;
    // Moves to the parent's origin with its size while AutoFillParent.
    void fillParent();

    RyTimer* animationTimer() const noexcept;
    int animationPhase() const noexcept { return animationPhase_; }
    // The timer's tick: the phase moves on by the step and the spinner's
    // area is repainted.
    void advanceAnimation();

    // ---- look values -----------------------------------------------------
    // The default overlay sheet, as the constructor installs it.
    static RyString defaultStyleSheetText();
    RyString styleValue(const RyString& key) const;
    RyString firstStyleValue(const RyString& a, const RyString& b = RyString(), const RyString& c = RyString()) const;
    RgbaColor styleColor(const RyString& text, const RgbaColor& fallback) const;
    int effectiveSpinnerSize() const;
    int effectiveSpinnerThickness() const;
    int effectiveSegmentCount() const;
    int effectiveSegmentLength() const;
    int effectiveSweepDegrees() const;
    int effectiveBoxPadding() const;
    int effectiveBoxSpacing() const;
    int effectiveBoxMinHeight() const;
    int effectiveBoxRadius() const;
    int effectiveBoxWidth(int spinnerSize, int boxPadding) const;
    RgbaColor effectiveOverlayColor() const;
    RgbaColor effectivePanelColor() const;
    RgbaColor effectivePanelBorderColor() const;
    RgbaColor effectivePanelShadowColor() const;
    RgbaColor effectiveSpinnerColor() const;
    RgbaColor effectiveSpinnerTrailColor() const;
    RgbaColor effectiveSpinnerGlowColor() const;
    RgbaColor effectiveTextColor() const;
    // "segments", "ring" or "minimal-ring".
    RyString effectiveSpinnerStyle() const;
    OverlayLayout computeLayout() const;

    // The spinner's measures on its rectangle for a thickness, segment
    // length and count, shared by both paint paths.
    struct SpinnerGeometry {
        int centerX = 0;
        int centerY = 0;
        double outer = 0;      // segment outer end
        double inner = 0;      // segment inner end
        double glowOuter = 0;  // end of a segment's glow stroke
        int glowDiameters[3] = {0, 0, 0};
        int tipRadius = 0;
        int hubRadius = 0;
        double ringRadius = 0;  // at least 1
        int chordCount = 0;
        int headDotRadius = 0;
    };
    static SpinnerGeometry spinnerGeometry(const RyRect& rect, int thickness, int segmentLength, int segmentCount);
    // The ring styles' measures and colours at the current phase, shared by
    // both paint paths.
    struct RingParts {
        int thickness = 0;
        int segments = 0;
        RgbaColor spinner;
        RgbaColor trail;
        RgbaColor glow;
        SpinnerGeometry geo;
        double radius = 0;
        int chords = 0;
        double sweep = 0;  // radians
        double head = 0;   // radians
    };
    RingParts ringParts_(const RyRect& rect) const;

    // The brightness of segment i at step s of n: the segment at the step
    // is 1, k places behind it (1 - k / n) cubed, never below 0.08.
    static double segmentIntensity(int step, int index, int count);

    // ---- painting (public for the paint tests) ---------------------------
    bool paintWithGdiPlus(RyPainter* painter);
    void paintWithPainter(RyPainter* painter);
    void paintCaption(RyPainter* painter);

protected:
    void onParentChanged(RyObject* newParent) override;
    void paintEvent(PaintEvent* event) override;
    void mousePressEvent(MouseEvent* event) override;
    void mouseReleaseEvent(MouseEvent* event) override;
    void mouseDoubleClickEvent(MouseEvent* event) override;
    void mouseMoveEvent(MouseEvent* event) override;
    void keyPressEvent(KeyEvent* event) override;
    void keyReleaseEvent(KeyEvent* event) override;
    void wheelEvent(WheelEvent* event) override;
    void resizeEvent(ResizeEvent* event) override;
    void showEvent(Event* event) override;
    void hideEvent(Event* event) override;

    // The parent's "resized": fills the parent while the sender is still
    // the tracked one.
    void onWatchedWidgetResized(RyWidget* widget);

private:
    int styleInt_(const RyString& key1, const RyString& key2, int property, int fallback, int low, int high) const;
    RgbaColor styleColorFor_(const RyString& key1, const RyString& key2, const RyString& property,
                             const RgbaColor& fallback) const;
    void startAnimation_();
    void stopAnimation_();
    void captureInputFocus_();
    void releaseInputFocus_();
    void trackParent_(RyWidget* widget);
    void acceptWhileBlocking_(Event* event);
    void updateSpinnerArea_();

    void paintGdiPlusPanel_(class RyGdiPlusFacade& g, const RyRect& rect, int radius);
    void paintGdiPlusSegments_(class RyGdiPlusFacade& g, const RyRect& rect);
    void paintGdiPlusRing_(class RyGdiPlusFacade& g, const RyRect& rect, bool minimal);
    void paintPainterSegments_(RyPainter& p, const RyRect& rect);
    void paintPainterRing_(RyPainter& p, const RyRect& rect, bool minimal);

    RyPointer<RyObject> animationTimer_;
    int animationPhase_ = 0;
    RyPointer<RyWidget> trackedParent_;
    RyPointer<RyWidget> previousFocus_;
    bool constructed_ = false;
};
