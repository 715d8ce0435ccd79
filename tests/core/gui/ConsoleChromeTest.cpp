// The console's chrome in one window: a dark menu bar with "Session" and
// "?", tabs "VPNs", "Filtering" and "Monitor" in the underline style, and a
// "Connecting..." overlay that takes every press and key until it goes;
// then "?" opens and "About..." runs once.
#include "core/gui/events/KeyEvent.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/routing/RyInputRouting.h"
#include "core/gui/widgets/RyLoadingOverlay.h"
#include "core/gui/widgets/RyMenu.h"
#include "core/gui/widgets/RyMenuBar.h"
#include "core/gui/widgets/RyTabWidget.h"
#include "core/runtime/RyCoreApplication.h"

#include "../../support/gui/FakeGuiPlatform.h"
#include "../../support/gui/FixedAdvanceTextMeasurer.h"
#include "../../support/gui/RecordingPainter.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Sends synthetic mouse and key events to one root widget that holds a menu bar, a tab widget and
// a loading overlay, and checks where they end up. While the overlay is active, clicks and keys
// are taken but menu, tabs and counter stay as they were. Once it is inactive, the same points
// open the menu and switch the tab. The click helper sends a press and then a release, and returns
// the result of the press alone.
bool chromeClick(RyWidget& root, int x, int y)
{
    const bool taken = ry::gui::dispatchMouseEvent(
        &root, MouseEvent(Event::MouseButtonPress, x, y, RyMouseButton::Left, false, false, false));
    (void)ry::gui::dispatchMouseEvent(
        &root, MouseEvent(Event::MouseButtonRelease, x, y, RyMouseButton::Left, false, false, false));
    return taken;
}

// Sends only the press, without modifiers or text, and returns whether the dispatch reports it as
// taken.
bool chromeKey(RyWidget& root, int key)
{
    return ry::gui::dispatchKeyEvent(&root, KeyEvent(key, false, false, false, 0, false, Event::KeyPress));
}

}  // namespace

TEST(RyConsoleChromeTest, OverlayBlocksUntilDeactivatedThenTheHelpMenuRuns)
{
    RyCoreApplication app;
    FakeGuiPlatform platform;
    RyWidget root;
    // Only the address matters: it gives the root a non-null native handle, while the platform
    // window beside it stays null.
    static int window = 0;
    root.setNativeWindow({&window, nullptr});
    root.setWindowGeometry({0, 0, 800, 600});
    const auto measurer = std::make_shared<FixedAdvanceTextMeasurer>(8, 8, 16);

    auto* bar = new RyMenuBar(&root);
    bar->setTextMeasurer(measurer);
    bar->setGeometry(0, 0, 800, 28);
    bar->setStyleSheet("RyMenuBar { background-color: rgb(12, 24, 31); border-color: rgb(33, 52, 61); "
                       "border-width: 0px; color: rgb(221, 229, 231); font-size: 12px; }");
    RyMenu* help = bar->addMenu("?");
    int about = 0;
    help->addAction("About...", [&about] { ++about; });
    RyMenu* session = bar->addMenu("Session");
    session->addAction("Sign out");
    // The menu added first sits rightmost: 746 + 46 = 792 leaves 8 px to the bar's right edge.
    // "Session" ends at 662 + 78 = 740, 6 px before it.
    ASSERT_EQ(bar->itemRects()[0], RyRect(746, 0, 46, 28));
    ASSERT_EQ(bar->itemRects()[1], RyRect(662, 0, 78, 28));

    auto* tabs = new RyTabWidget(&root);
    tabs->setTextMeasurer(measurer);
    tabs->setGeometry(0, 28, 800, 572);
    for (const char* title : {"VPNs", "Filtering", "Monitor"}) {
        tabs->addTab(new RyWidget, title);
    }
    tabs->setTabStyle(RyTabWidget::TabStyle::Underline);
    tabs->setAccentColor(RyPaintColor(0, 150, 136));
    tabs->setTabsFillSpace(false);
    tabs->setUsesScrollButtons(false);

    auto* overlay = new RyLoadingOverlay(&root);
    overlay->setText("Connecting...");
    overlay->setShowBackdrop(false);
    overlay->setShowPanel(false);
    overlay->setActive(true);
    ASSERT_TRUE(overlay->blocksInput());
    // No geometry was set on the overlay, so this size has to come from the root.
    EXPECT_EQ(overlay->windowGeometry(), RyRect(0, 0, 800, 600));

    // Everything goes to the overlay: the "?" title, the "Filtering" tab,
    // keys.
    EXPECT_TRUE(chromeClick(root, 760, 14));
    // A taken click does not tell which widget took it, so the state checks after the keys are
    // what prove the block.
    EXPECT_TRUE(chromeClick(root, 100, 38));
    EXPECT_TRUE(chromeKey(root, 27));
    EXPECT_TRUE(chromeKey(root, 13));
    EXPECT_FALSE(help->isOpen());
    EXPECT_EQ(bar->openIndex(), -1);
    EXPECT_EQ(tabs->currentIndex(), 0);
    EXPECT_EQ(about, 0);
    RecordingPainter painter;
    overlay->paintWithPainter(&painter);
    overlay->paintCaption(&painter);
    // The caption is looked up in the last line but one. With fewer than two lines, size() - 2
    // would wrap around, hence the ASSERT.
    ASSERT_GE(painter.lines().size(), 2u);
    EXPECT_NE(painter.lines()[painter.lines().size() - 2].find("Connecting..."), std::string::npos);

    overlay->setActive(false);
    EXPECT_TRUE(chromeClick(root, 760, 14));
    ASSERT_TRUE(help->isOpen());
    // The list is 220 wide: kept 2 px inside the root at x 578, below the bar.
    EXPECT_EQ(help->popupList()->windowGeometry(), RyRect(578, 28, 220, 36));
    // The list spans x 578 to 797 and y 28 to 63, so (600, 46) hits its only action.
    EXPECT_TRUE(chromeClick(root, 600, 46));
    EXPECT_EQ(about, 1);
    EXPECT_FALSE(help->isOpen());
    EXPECT_EQ(bar->openIndex(), -1);
    EXPECT_TRUE(chromeClick(root, 100, 38));
    EXPECT_EQ(tabs->currentIndex(), 1);
    EXPECT_EQ(about, 1);
}
