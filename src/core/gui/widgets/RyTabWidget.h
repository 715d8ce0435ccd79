// RyTabWidget: shows one page at a time beside a bar of tabs, one tab per
// page. A click on a tab shows its page; with "Movable" tabs are dragged
// into another order; with "TabsClosable" each tab carries a close button
// whose click asks the owner ("tabCloseRequested") to close it; tabs that
// do not fit scroll, by two arrow buttons at the ends of the bar or the
// wheel.
//
// The look comes from style-sheet keys of the class (and of its "pane"
// sub-control), read again at every paint (applyTabStyle): three styles,
// "segmented", "underline" and "pills", a palette, paddings, radii, bar and
// tab sizes, the selection indicator and a per-side frame border.
//
// Handlers of "currentChanged", "tabMoved" and "tabCloseRequested" may
// delete the widget: nothing of it is touched after an emission once it is
// gone.
//
// Threads: the GUI thread only.
#pragma once

#include "core/gui/widgets/RyDeclaredProperty.h"
#include "core/gui/base/RyWidget.h"

#include <memory>
#include <vector>

class RyPainter;
class RyTextMeasurer;

class RyTabWidget : public RyWidget {
public:
    RY_OBJECT_CLASS(RyTabWidget, RyWidget)

    RY_PROPERTY_HOOKED(bool, TabsClosable, false)
    RY_PROPERTY_HOOKED(bool, Movable, false)

public:
    enum class TabPosition { North = 0, South = 1, West = 2, East = 3 };
    enum class TabStyle { Segmented = 0, Underline = 1, Pills = 2 };

    struct Tab {
        RyString title;
        RyWidget* page = nullptr;
        RyRect rect;
    };

    // The look values, with the defaults a new widget has.
    struct Look {
        TabStyle tabStyle = TabStyle::Underline;
        bool fullBleed = true;
        int indicatorPadding = 0;
        bool tabsFillSpace = true;
        RyPaintColor surface{255, 255, 255};
        RyPaintColor border{226, 232, 240};
        RyPaintColor tabBar{243, 244, 246};
        float tabBarAlpha = 1.0f;
        RyPaintColor accent{59, 130, 246};
        RyPaintColor text{17, 24, 39};
        RyPaintColor mutedText{107, 114, 128};
        int outerPadding = 0;
        int pagePadding = 0;
        int cornerRadius = 0;
        int tabBarRadius = 0;
        int tabItemRadius = 6;
        int indicatorThickness = 3;
        int tabBarHeight = 25;
        int tabBarWidth = 180;
        int barPadding = 0;
        int tabPaddingX = 12;
        int tabTextIndent = 10;
        int tabSpacing = 0;
        int tabItemHeight = 24;
        int minTabWidth = 68;
        int minTabHeight = 24;
        int tabContentGap = 0;  // read and kept; nothing uses it
        RyPaintColor shadow1{226, 230, 238};  // under the panel, which covers it
        RyPaintColor shadow2{214, 219, 230};
        int borderWidths[4] = {0, 0, 0, 0};  // top, right, bottom, left
        RyPaintColor borderColors[4] = {{226, 232, 240}, {226, 232, 240}, {226, 232, 240}, {226, 232, 240}};
    };

    explicit RyTabWidget(RyWidget* parent = nullptr);
    ~RyTabWidget() override;

    // Appends a tab (the page becomes a child); its index, -1 for null.
    int addTab(RyWidget* page, const RyString& title);
    RyWidget* currentWidget() const;
    int currentIndex() const noexcept { return currentIndex_; }
    int count() const noexcept { return static_cast<int>(tabs_.size()); }
    const std::vector<Tab>& tabs() const noexcept { return tabs_; }
    void setCurrentIndex(int index);
    void moveTab(int from, int to);
    void ensureTabVisible(int index);
    void scrollTabsBy(int delta);
    void setTabStyle(TabStyle style);
    void setTabsFillSpace(bool fill);
    void setUsesScrollButtons(bool use);
    void setAccentColor(const RyPaintColor& color);
    bool tabsClosable() const noexcept { return getTabsClosable(); }
    bool isTabsClosable() const noexcept { return getTabsClosable(); }
    bool isMovable() const noexcept { return getMovable(); }

    // Title widths; null (the default) measures on the window.
    void setTextMeasurer(std::shared_ptr<const RyTextMeasurer> measurer);

    // ---- geometry, in widget coordinates -----------------------------------
    RyRect frameRect(const RyRect& r) const;
    RyRect insetByOuterPadding(const RyRect& r) const;
    RyRect tabBarRect(const RyRect& r) const;
    int tabBarThickness() const;
    RyRect pageRect(const RyRect& r) const;
    // The rectangle less the frame inset and the bar, without page padding.
    RyRect paneRect(const RyRect& r) const;
    void layoutTabBar(const RyRect& r);
    int tabAt(int x, int y) const;
    RyRect closeButtonRect(const RyRect& tabRect) const;
    RyRect tabTextRect(const RyRect& tabRect) const;
    int tabTextFormat() const;
    int scrollStep() const;
    void layoutPages();

    bool isOverflowing() const noexcept { return overflowing_; }
    int scrollOffset() const noexcept { return scrollOffset_; }
    int maxScroll() const noexcept { return maxScroll_; }
    const RyRect& stripRect() const noexcept { return stripRect_; }
    const RyRect& prevArrowRect() const noexcept { return prevArrowRect_; }
    const RyRect& nextArrowRect() const noexcept { return nextArrowRect_; }
    int hoverIndex() const noexcept { return hoverIndex_; }
    TabPosition tabPosition() const noexcept { return tabPosition_; }
    const Look& look() const noexcept { return look_; }

    // ---- style keys --------------------------------------------------------
    // Reads every key; true when a stored value changed.
    bool applyTabStyle();
    RyString styleValue(const RyString& key) const;
    RyString paneStyleValue(const RyString& key) const;
    static int parseStyleInt(const RyString& text, int fallback);
    static bool parseStyleBool(const RyString& text, bool fallback);
    bool parseStyleColor(const RyString& text, RyPaintColor& out, float* alpha = nullptr) const;

    // ---- painting ----------------------------------------------------------
    RyFont tabFont(bool current) const;
    void paintFrame(RyPainter& painter, const RyRect& r);
    void paintFrameBorders(RyPainter& painter, const RyRect& r, int radius);
    void paintTabBar(RyPainter& painter, const RyRect& r);
    void paintCloseButton(RyPainter& painter, int index, const RyPaintColor& text, const RyPaintColor& hover);
    void paintScrollArrows(RyPainter& painter, const RyPaintColor& text, const RyPaintColor& muted,
                           const RyPaintColor& hover);

    // ---- signals -------------------------------------------------------------
    void currentChanged(int index);
    void tabCloseRequested(int index);
    void tabMoved(int from, int to);

protected:
    void paintEvent(PaintEvent* event) override;
    void mousePressEvent(MouseEvent* event) override;
    void mouseReleaseEvent(MouseEvent* event) override;
    void mouseMoveEvent(MouseEvent* event) override;
    void wheelEvent(WheelEvent* event) override;
    void resizeEvent(ResizeEvent* event) override;

private:
    bool horizontal_() const noexcept { return tabPosition_ == TabPosition::North || tabPosition_ == TabPosition::South; }
    int stripLayout_(const RyRect& s);
    int titleWidth_(const RyString& title) const;
    // setCurrentIndex's body; false when the widget died on the way.
    bool changeCurrent_(int index);
    void setCursorShape_(CursorType cursor);

    std::vector<Tab> tabs_;
    int currentIndex_ = -1;
    int hoverIndex_ = -1;
    int pressedIndex_ = -1;
    int hoverCloseIndex_ = -1;
    int pressedCloseIndex_ = -1;
    int pressX_ = 0;
    int pressY_ = 0;
    int dragIndex_ = -1;
    bool dragActive_ = false;
    TabPosition tabPosition_ = TabPosition::North;
    bool usesScrollButtons_ = true;
    bool overflowing_ = false;
    int scrollOffset_ = 0;
    int maxScroll_ = 0;
    RyRect stripRect_;
    RyRect prevArrowRect_;
    RyRect nextArrowRect_;
    bool prevArrowHovered_ = false;
    bool nextArrowHovered_ = false;
    bool prevArrowPressed_ = false;
    bool nextArrowPressed_ = false;
    Look look_;
    std::shared_ptr<const RyTextMeasurer> measurer_;
};
