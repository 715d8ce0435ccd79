// RyHeaderView: the strip of section titles above a table, and the owner of
// its column geometry.
//
// A Horizontal header lays its sections along x and takes them from the
// model's columns, a Vertical one along y from the model's rows. Without a
// model the header keeps a section count of its own (raised by
// resizeSection). Every section has an explicit size (0 = the default size)
// and, in stretch mode, a stretched size that scales all sections to fill
// the viewport length exactly; outside stretch mode the last section grows
// to fill it when stretch-last is on (it never shrinks below its own size).
// The size lists follow the section count lazily: every query that reads
// them resizes them first, so a model that grows or shrinks needs no
// notification beyond a repaint.
//
// Sums over sections (offsets, the length, the fill of the last section)
// are worked out in 64 bits and clamped to 2147483647, so a header with
// hundreds of thousands of wide sections answers large positions instead of
// wrapping.
//
// Input: a left press within 4 pixels of a section's trailing edge starts a
// resize drag that follows every move until the release; a left press
// elsewhere on a section emits "sectionClicked". A move sets the resize
// cursor over a handle and the section's tool tip (the model's ToolTip
// header data, asked once per section change).
//
// Painting (RyHeaderViewPaint.cpp) reads its colours, radii, border width
// and padding from the header's effective style sheet, the most basic class
// of the hierarchy winning (a "RyWidget" rule beats a "RyHeaderView" one); a
// colour with alpha 0 is passed over, since the header paints opaque.
//
// Signals (by name, then by member key): "sectionClicked"(int section),
// "sectionResized"(int section, int old, int new) with the stored explicit
// values (0 standing for the default size). A slot may delete the header;
// nothing of it is touched after an emission that did.
//
// The model is not owned. GUI thread only.
#pragma once

#include "core/gui/itemviews/RyItemEnums.h"
#include "core/gui/base/RyWidget.h"

#include <vector>

class RyAbstractItemModel;
class RyStyleSheet;

class RyHeaderView : public RyWidget {
public:
    RY_OBJECT_CLASS(RyHeaderView, RyWidget)

    // The header's own sheet, byte for byte: the console's theme code
    // replaces it and compares against it.
    static constexpr const char* kOwnStyleSheet =
        "\n"
        "            RyHeaderView {\n"
        "                background-color: rgb(248, 250, 252);\n"
        "                border-color: rgb(226, 232, 240);\n"
        "                border-width: 1px;\n"
        "                border-top-left-radius: 12px;\n"
        "                border-top-right-radius: 12px;\n"
        "                border-bottom-left-radius: 0px;\n"
        "                border-bottom-right-radius: 0px;\n"
        "                padding: 0px 10px;\n"
        "                color: rgb(15, 23, 42);\n"
        "                divider-color: rgb(226, 232, 240);\n"
        "                indicator-color: rgb(100, 116, 139);\n"
        "            }\n"
        "        ";

    static constexpr int kDefaultSectionSize = 160;
    static constexpr int kMinimumSectionSize = 24;
    static constexpr int kMaximumSectionSize = 10000;
    // Distance from a trailing edge below which a point is on its handle.
    static constexpr int kHandleReach = 5;

    // Four insets of a padding value, in CSS order.
    struct Insets {
        int top = 0;
        int right = 0;
        int bottom = 0;
        int left = 0;
        friend bool operator==(const Insets&, const Insets&) = default;
    };

    // `orientation` RyOrientation::Horizontal (0) or Vertical (1; any other
    // value counts as vertical). Font "Segoe UI" 9 pt weight 600, the own
    // sheet kOwnStyleSheet, focus policy NoFocus, cursor Arrow (each through
    // its property, with hook and signal when it changes).
    explicit RyHeaderView(int orientation = RyOrientation::Horizontal, RyWidget* parent = nullptr);
    ~RyHeaderView() override;

    int orientation() const noexcept { return orientation_; }
    bool isHorizontal() const noexcept { return orientation_ == RyOrientation::Horizontal; }
    RyAbstractItemModel* model() const noexcept { return model_; }
    // The same model: only ensureSectionCount. Another: the old model's
    // connections to the header are removed, the new one stored and its
    // "modelReset" connected to a resize of the lists and a repaint. Always
    // repaints.
    void setModel(RyAbstractItemModel* model);

    // ---- queries (they resize the lists to the section count) -----------------
    // The model's columnCount (horizontal) or rowCount (vertical) of the
    // root, else the count kept without a model; below 0 read as 0.
    int sectionCount() const;
    // Stretch mode: the stretched size when above 0. Otherwise the explicit
    // size when 1 or more, else the default; the last section grows by
    // L - T outside stretch mode with stretch-last on (L the viewport
    // length, T the sum of the unstretched sizes). The default for a
    // negative section or no sections.
    int sectionSize(int section) const;
    // Sum of the sizes of the sections before `section`; 0 for section 0 or
    // less. Saturates at 2147483647.
    int sectionOffset(int section) const;
    // Sum of all section sizes, saturating.
    int length() const;
    // The section covering content position `position`; -1 when it is
    // negative or at or beyond the length.
    int sectionAtPosition(int position) const;
    // -1 without a model; else sectionAtPosition of the point's content
    // position along the header.
    int sectionAt(int x, int y) const;
    // offset (0 when negative) + x (horizontal) or + y (vertical).
    int contentPosition(int x, int y) const;
    // The first section whose trailing edge lies less than kHandleReach
    // pixels from the point's content position; -1 without a model, for an
    // empty header (width or height 0) or with no sections.
    int handleAt(int x, int y) const;
    // The explicit size when above 0, else the default (also for a
    // negative section); ignores stretching, leaves the lists alone.
    int storedSectionSize(int section) const;

    bool stretchSections() const noexcept { return stretchSections_; }
    bool stretchLastSection() const noexcept { return stretchLastSection_; }
    int defaultSectionSize() const noexcept { return defaultSectionSize_; }
    int minimumSectionSize() const noexcept { return minimumSectionSize_; }
    int maximumSectionSize() const noexcept { return maximumSectionSize_; }
    bool sectionsClickable() const noexcept { return sectionsClickable_; }
    // The length the header fills; below 0 its own width or height is used.
    int viewportLength() const noexcept { return viewportLength_; }
    // Below 0 the effective length is the widget's width or height.
    int effectiveViewportLength() const;

    // ---- changes ---------------------------------------------------------------
    // Nothing for a negative section. Without a model, a section at or
    // beyond the count raises it to section + 1. A size of 0 or less stores
    // 0 (the default shown again), others are clamped to the minimum and
    // maximum. Outside stretch mode an unchanged value does nothing. In
    // stretch mode the sizes shown are frozen into explicit sizes and
    // stretch mode switches off first. Then "sectionResized" and a repaint.
    void resizeSection(int section, int size);
    // Clamped to 24..10000; when it differs: stored, lists resized, repaint.
    void setDefaultSectionSize(int size);
    // Below 0 becomes 0; when it differs: stored, updateSectionSizes,
    // repaint.
    void setViewportLength(int length);
    // Sizes the lists to sectionCount: the explicit sizes grow with zeros or
    // are cut; in stretch mode the stretched sizes grow with the default
    // size or are cut. No sections empty both.
    void ensureSectionCount() const;
    // Stretch mode only: scales the sections to the viewport length by
    // their current sizes (64-bit products), clamped to the minimum and
    // maximum; an excess is taken back from the last section towards the
    // first down to the minimum, a shortfall goes to the last section.
    void updateSectionSizes();
    // Explicit size = stretched size clamped to minimum..maximum, for every
    // section that has both entries.
    void applyStretchedSizes();
    // The press steps on a handle of `section` at (x, y); answers the start
    // size.
    int beginSectionResize(int section, int x, int y);
    // When it changes: stored; switching off drops the stretched sizes;
    // updateSectionSizes; repaint.
    void setStretchSections(bool on);
    // When it changes: stored, repaint.
    void setStretchLastSection(bool on);

    // The state the table view writes; each repaints when it changed.
    int offset() const noexcept { return offset_; }
    void setOffset(int offset);
    bool showDividers() const noexcept { return showDividers_; }
    void setShowDividers(bool show);
    bool isSortIndicatorShown() const noexcept { return sortIndicatorShown_; }
    void setSortIndicatorShown(bool shown);
    int sortIndicatorSection() const noexcept { return sortIndicatorSection_; }
    int sortIndicatorOrder() const noexcept { return sortIndicatorOrder_; }
    // Both fields; one repaint when either changed.
    void setSortIndicator(int section, int order);

    // ---- input state -------------------------------------------------------------
    bool isResizing() const noexcept { return resizing_; }
    int resizingSection() const noexcept { return resizeSection_; }
    int hoverSection() const noexcept { return hoverSection_; }

    // ---- painting helpers ----------------------------------------------------------
    // The value of `property` over `classes` (most derived first): every
    // class's non-empty value replaces the one found before, walking towards
    // the most basic class, so the most basic class that sets it wins. Empty
    // without a sheet or a name.
    static RyString styleValue(const RyStyleSheet* sheet, const RyList<RyString>& classes, const RyString& property);
    // The colour the header paints for `property`: the most basic class's
    // value as in styleValue, passing over values with alpha 0; `fallback`
    // when nothing is set or the winning value is no colour.
    static RyPaintColor styleColor(const RyStyleSheet* sheet, const RyList<RyString>& classes,
                                   const RyString& property, const RyPaintColor& fallback);
    // False without a sheet or for an empty text, and when the sheet's
    // colour reader rejects the text; else the colour, each component
    // clamped to 0..255, and true.
    static bool tryParseColor(const RyStyleSheet* sheet, const RyString& text, RyPaintColor& colour);
    // Blank-separated words: none 0,0,0,0; v -> v,v,v,v; a b -> a,b,a,b;
    // a b c -> a,b,c,b; four or more: the first four. Each through
    // leadingInteger.
    static Insets parsePaddingShorthand(const RyString& text);
    // The decimal integer before the first ASCII letter or "%", leading
    // blanks and one sign allowed ("12px" 12, "8.5px" 8, "-3px" -3); 0 for
    // no number ("px") and for one outside the int range.
    static int leadingInteger(const RyString& text);
    // A box whose corners are square or share the largest radius (limited
    // to half the smaller side); square corners are filled over after the
    // rounded box and the straight border runs redrawn. Nothing without a
    // painter.
    static void paintCornerBox(RyPainter* painter, const RyRect& rect, int topLeft, int topRight, int bottomRight,
                               int bottomLeft, const RyPaintColor& fill, const RyPaintColor& border, int borderWidth);

    // ---- signals -------------------------------------------------------------------
    void sectionClicked(int section);
    void sectionResized(int section, int oldSize, int newSize);

protected:
    void paintEvent(PaintEvent* event) override;
    void mousePressEvent(MouseEvent* event) override;
    void mouseReleaseEvent(MouseEvent* event) override;
    void mouseMoveEvent(MouseEvent* event) override;
    void resizeEvent(ResizeEvent* event) override;

private:
    // offset_ with a negative value read as 0.
    int scrollOffset_() const noexcept { return offset_ < 0 ? 0 : offset_; }
    // The explicit size when 1 or more, else the default.
    int unstretchedSize_(int section) const;
    // Sum of sizes over [0, end) in 64 bits.
    long long sumSizes_(int end) const;
    void onModelReset_();

    int orientation_;
    RyAbstractItemModel* model_ = nullptr;
    bool showDividers_ = true;
    bool sectionsClickable_ = true;
    int offset_ = 0;
    int defaultSectionSize_ = kDefaultSectionSize;
    int minimumSectionSize_ = kMinimumSectionSize;
    int maximumSectionSize_ = kMaximumSectionSize;
    bool stretchSections_ = false;
    bool stretchLastSection_ = true;
    int viewportLength_ = -1;
    mutable std::vector<int> sectionSizes_;
    std::vector<int> stretchWeights_;
    mutable std::vector<int> stretchedSizes_;
    int sectionCountWithoutModel_ = 0;
    bool sortIndicatorShown_ = false;
    int sortIndicatorSection_ = -1;
    int sortIndicatorOrder_ = RySortOrder::Ascending;
    bool resizing_ = false;
    int resizeSection_ = -1;
    int resizeStartPosition_ = 0;
    int resizeStartSize_ = 0;
    int hoverSection_ = -1;
};
