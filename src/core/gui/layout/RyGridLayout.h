// RyGridLayout: places items in the cells of a grid; an item may span rows
// and columns and no two items share a cell. Column widths and row heights
// come from the items' preferred sizes; extra room goes to tracks by their
// stretch factors or, without any, to used tracks that hold an expanding
// item; too little room shrinks every track in proportion. An item sits at
// its cell's left edge, vertically centred.
//
// The base spacing is read once, at construction: the grid's own
// horizontal and vertical spacings set its gaps. Rows have no stretch
// setter, so every row's factor is 0.
//
// Bounds: an area must start at row and column 0 or more, span 1 or more
// and end at row and column 4096 at most (kMaxTracks); setColumnStretch
// takes columns 0..4095. Anything else is refused. An item already held is
// ignored (neither taken again nor deleted). Sums and products run in 64
// bits. The grid owns its items, never their widgets. GUI thread only.
#pragma once

#include "core/gui/layout/RyAbstractLayout.h"

#include <vector>

class RyLayoutItem;

class RyGridLayout : public RyAbstractLayout {
public:
    RY_OBJECT_CLASS(RyGridLayout, RyAbstractLayout)

    static constexpr std::int32_t kMaxTracks = 4096;

    struct CellEntry {
        RyLayoutItem* item = nullptr;
        std::int32_t row = 0;
        std::int32_t column = 0;
        std::int32_t rowSpan = 1;
        std::int32_t columnSpan = 1;
    };

    // What one geometry computation yields and placement reads.
    struct Metrics {
        std::int32_t rows = 0;
        std::int32_t columns = 0;
        RyRect contents;
        std::vector<std::int32_t> rowHeights;
        std::vector<std::int32_t> columnWidths;
        std::vector<std::int32_t> rowTops;
        std::vector<std::int32_t> columnLefts;
    };

    explicit RyGridLayout(RyWidget* parent = nullptr);
    // Deletes every item in entry order.
    ~RyGridLayout() override;

    RySize sizeHint() const override;
    RySize minimumSizeHint() const override;
    void forEachWidget(const std::function<void(RyWidget*)>& callback) const override;
    void setGeometry(const RyRect& contents) override;

    // Ignored, item not taken: null, a negative cell, a span below 1, an
    // area past kMaxTracks, an item already held, or a widget that is the
    // owner or an ancestor. An area that is taken deletes the item. Else
    // adopts its widget, appends, marks dirty, runs updateGeometry.
    void addItem(RyLayoutItem* item, int row, int column, int rowSpan = 1, int columnSpan = 1);
    // A widget already held is moved (setWidgetPosition); else it is adopted
    // by the owner, wrapped and added (a taken area leaves it a child of the
    // owner outside the grid).
    void addWidget(RyWidget* widget, int row, int column, int rowSpan = 1, int columnSpan = 1);
    // Moves a held widget to a free area (its own area does not count), or
    // adds an unheld one; false for null, an invalid area or an overlap.
    bool setWidgetPosition(RyWidget* widget, int row, int column, int rowSpan = 1, int columnSpan = 1);
    // False for an invalid area, or one overlapping an entry whose widget is
    // not `ignoredWidget`.
    bool isAreaFree(int row, int column, int rowSpan, int columnSpan, const RyWidget* ignoredWidget) const;
    const CellEntry* entryForWidget(const RyWidget* widget) const;

    void setHorizontalSpacing(int pixels);
    void setVerticalSpacing(int pixels);
    std::int32_t horizontalSpacing() const noexcept { return horizontalSpacing_; }
    std::int32_t verticalSpacing() const noexcept { return verticalSpacing_; }
    // Ignored for a column outside 0..kMaxTracks-1; stores max(stretch, 0),
    // marks dirty, runs updateGeometry.
    void setColumnStretch(int column, int stretch);

    const std::vector<CellEntry>& items() const noexcept { return entries_; }
    // Largest row + rowSpan and column + columnSpan; 0 and 0 when empty.
    void extent(std::int32_t& rows, std::int32_t& columns) const;
    // The metrics for `contents`; rows and columns 0 without entries.
    Metrics computeMetrics(const RyRect& contents) const;
    // The whole area of an entry; (0, 0, 0, 0) outside the metrics.
    RyRect cellRect(const Metrics& metrics, const CellEntry& entry) const;

private:
    static bool validArea_(int row, int column, int rowSpan, int columnSpan);
    RySize computeSize_(bool minimumMode) const;

    std::vector<CellEntry> entries_;
    std::vector<std::int32_t> columnStretch_;
    std::vector<std::int32_t> rowStretch_;
    std::int32_t horizontalSpacing_;
    std::int32_t verticalSpacing_;
};

// Whether two areas share a cell.
bool cellAreasOverlap(const RyGridLayout::CellEntry& a, const RyGridLayout::CellEntry& b);
