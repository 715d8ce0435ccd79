// The message box over a fake window layer: its buttons, their order,
// looks and places, the click and Escape results, a rebuild from a slot on
// finished, the height table with its cap, and the generated window icons.
#include "core/gui/widgets/RyMessageBox.h"

#include "core/gui/painting/RyGeneratedIcons.h"
#include "core/gui/widgets/RyLabel.h"
#include "core/gui/widgets/RyPushButton.h"
#include "core/runtime/RyCoreApplication.h"
#include "support/gui/FakeWindowIntegration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ry::test::FakeWindowApp;

// Collects the captions in the order buttons() gives them, so comparing the result checks which
// buttons exist and their order at once.
std::vector<std::string> buttonTexts(const RyMessageBox& box)
{
    std::vector<std::string> texts;
    for (RyPushButton* button : box.buttons()) {
        texts.push_back(button->getText().toStdString());
    }
    return texts;
}

// Queues the action on the application's timer. exec() blocks until the dialog is finished, so a
// test must call this before exec() and the action then runs inside that loop. It needs a living
// application, which is why the tests create a FakeWindowApp first.
void soon(std::function<void()> action)
{
    RyCoreApplication::instance()->addTimer(std::move(action), 1000, true, 1);
}

TEST(RyMessageBoxTest, Construction)
{
    FakeWindowApp fake;
    RyMessageBox box;
    EXPECT_EQ(box.width(), 380);
    EXPECT_EQ(box.height(), 140);
    EXPECT_EQ(box.className(), RyString("RyMessageBox"));
    EXPECT_EQ(box.iconWidget()->className(), RyString("RyMessageBox::IconWidget"));
    EXPECT_FALSE(box.iconWidget()->getVisible());
    EXPECT_EQ(box.iconWidget()->width(), 40);
    EXPECT_FALSE(box.informativeLabel()->getVisible());
    EXPECT_EQ(box.textLabel()->getAlignment().bits(), 20) << "the main text wraps";
    // A fresh box already has its OK button, without a call to setStandardButtons().
    EXPECT_EQ(buttonTexts(box), (std::vector<std::string>{"OK"}));
    ASSERT_EQ(box.windowPictures().size(), 1u) << "the envelope";
    EXPECT_EQ(box.windowPictures()[0].width, 32);
}

TEST(RyMessageBoxTest, ButtonsOrderLooksAndPlaces)
{
    FakeWindowApp fake;
    RyMessageBox box;
    // The flags are joined into one number, which carries no order, so the order Yes, No, Cancel
    // checked below comes from the box itself.
    box.setStandardButtons(RyMessageBox::kYes | RyMessageBox::kNo | RyMessageBox::kCancel);
    EXPECT_EQ(buttonTexts(box), (std::vector<std::string>{"Yes", "No", "Cancel"}));
    EXPECT_NE(box.buttons()[0]->getStyleSheet().toStdString().find("rgb(59, 130, 246)"), std::string::npos);
    EXPECT_NE(box.buttons()[1]->getStyleSheet().toStdString().find("rgb(241, 245, 249)"), std::string::npos);
    EXPECT_NE(box.buttons()[2]->getStyleSheet().toStdString().find("rgb(241, 245, 249)"), std::string::npos);
    // With a bar 400 wide and buttons 90 wide, the places step by 98, which leaves a gap of 8. The
    // last button ends at 306 + 90 = 396, so the row is aligned to the right with 4 left over.
    box.buttonBarWidget()->resize(400, 46);
    box.layoutButtons();
    std::vector<int> xs;
    for (RyPushButton* button : box.buttons()) {
        xs.push_back(button->pos().x);
        EXPECT_EQ(button->pos().y, 4);
        EXPECT_EQ(button->width(), 90);
        EXPECT_EQ(button->height(), 34);
    }
    EXPECT_EQ(xs, (std::vector<int>{110, 208, 306}));
}

TEST(RyMessageBoxTest, ClickAndEscapeResults)
{
    FakeWindowApp fake;
    RyMessageBox box;
    box.setStandardButtons(RyMessageBox::kYes | RyMessageBox::kNo);
    std::vector<std::string> seen;
    RyObject context;
    RyObject::connectWithContext(&box, &RyDialog::accepted, &context, [&seen] { seen.push_back("accepted"); });
    RyObject::connectWithContext(&box, &RyDialog::rejected, &context, [&seen] { seen.push_back("rejected"); });
    // The button at index 1 is No. Its click still makes exec() return 1 and emits accepted: the
    // result only tells that a button was clicked, and clickedButton() tells which one.
    soon([&] { box.buttons()[1]->clicked(); });
    EXPECT_EQ(box.exec(), 1);
    EXPECT_EQ(box.clickedButton(), RyMessageBox::kNo);
    EXPECT_EQ(seen, (std::vector<std::string>{"accepted"}));

    // The same box runs a second time, so the 0 expected from clickedButton() also shows that kNo
    // from the first run is not kept.
    seen.clear();
    soon([&] {
        RyKeyEvent escape;
        escape.key = 27;
        // The window is looked up when the action runs, not when it is queued, so the key reaches
        // the window that is the newest while the loop is running.
        fake.integration->windows.back()->callbacks.keyPress(escape);
    });
    EXPECT_EQ(box.exec(), 0);
    EXPECT_EQ(box.clickedButton(), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"rejected"}));
}

TEST(RyMessageBoxTest, RebuildFromASlotOnFinishedInsideTheClickedButtonsSignal)
{
    FakeWindowApp fake;
    RyMessageBox box;
    RyObject context;
    // The slot replaces the buttons while the clicked signal of the old OK button is still on the
    // call stack. Destroying that button at once would pull it away under its own signal.
    RyObject::connectWithContext(&box, &RyDialog::finished, &context,
                                 [&box](const int&) { box.setStandardButtons(RyMessageBox::kCancel); });
    soon([&] { box.buttons()[0]->clicked(); });
    EXPECT_EQ(box.exec(), 1);
    EXPECT_EQ(buttonTexts(box), (std::vector<std::string>{"Cancel"}));
    EXPECT_EQ(box.clickedButton(), 0) << "rebuilding resets the clicked button";
    // The old button goes with the next pass.
    bool drained = false;
    // The posted event quits the loop it runs in, so exec() returns, and the flag proves that the
    // loop really got that far.
    RyCoreApplication::instance()->postEvent([&] {
        drained = true;
        RyCoreApplication::instance()->quit();
    });
    RyCoreApplication::instance()->exec();
    EXPECT_TRUE(drained);
}

TEST(RyMessageBoxTest, AdjustHeight)
{
    // The expected heights are sums: 86 for the fixed part, 22 for a line of the main text, then
    // 28 for one informative line or 48 for two. The warning row matches 86 + 2 * 22 = 130. A
    // single line gives only 108, and the box comes out at 120 instead.
    struct Case {
        const char* name;
        int icon;
        std::string text;
        std::string informative;
        int height;
    };
    const Case cases[] = {
        {"warning icon, 60 bytes", 2, std::string(60, 'w'), "", 130},
        {"empty texts", 0, "", "", 120},
        {"no icon, 41 bytes", 0, std::string(41, 'n'), "", 120},
        {"with an informative line", 0, "Short", "Details", 86 + 22 + 28},
        {"two informative lines", 0, "Short", std::string(50, 'd'), 86 + 22 + 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWindowApp fake;
        RyMessageBox box;
        // No call adjusts the height here: the setters themselves must leave the box at the right
        // height.
        box.setIcon(c.icon);
        box.setText(RyString(c.text));
        box.setInformativeText(RyString(c.informative));
        EXPECT_EQ(box.height(), c.height);
        EXPECT_EQ(box.informativeLabel()->getVisible(), !c.informative.empty());
    }
}

TEST(RyMessageBoxTest, AHugeReportStaysWithinTheCapAndEndsWithAnEllipsis)
{
    FakeWindowApp fake;
    RyMessageBox box;
    box.setText(RyString("The program stopped unexpectedly."));
    std::string report;
    // Each piece is 16 bytes long and holds one two-byte character, so the loop ends at exactly
    // 102400 bytes and the report has more bytes than characters.
    while (report.size() < 100 * 1024) {
        report += "frame \xc3\xa9 0x7f3a ";
    }
    box.setInformativeText(RyString(report));
    EXPECT_LE(box.height(), RyMessageBox::kDefaultHeightCap);
    EXPECT_GE(box.height(), 120);
    const std::string shown = box.informativeLabel()->getText().toStdString();
    EXPECT_LT(shown.size(), report.size());
    // The ellipsis takes three bytes in UTF-8. The check must stop the test on a shorter text, as
    // the subtraction in the next line would wrap around and substr would throw.
    ASSERT_GE(shown.size(), 3u);
    EXPECT_EQ(shown.substr(shown.size() - 3), "\xe2\x80\xa6");
    EXPECT_EQ(box.informativeText().toStdString(), report) << "the stored text stays whole";
}

TEST(RyMessageBoxTest, IconKinds)
{
    FakeWindowApp fake;
    RyMessageBox box;
    box.setIcon(4);
    EXPECT_FALSE(box.iconWidget()->getVisible()) << "the question badge is for the window only";
    EXPECT_EQ(box.iconWidget()->iconKind(), 4);
    box.setIcon(3);
    EXPECT_TRUE(box.iconWidget()->getVisible());
    // The text moves right by the icon's width of 40 plus a gap of 14, and goes back to 0 once the
    // icon is gone.
    EXPECT_EQ(box.textLabel()->pos().x, 54);
    box.setIcon(0);
    EXPECT_FALSE(box.iconWidget()->getVisible());
    EXPECT_EQ(box.textLabel()->pos().x, 0);
}

TEST(RyMessageBoxTest, WindowIconsAreStraightAlpha)
{
    const ry::plat::gui::NativeIcon envelope = RyGeneratedIcons::envelopeIcon();
    ASSERT_EQ(envelope.width, 32);
    EXPECT_EQ(envelope.argb[0] >> 24, 0u) << "the corner stays transparent";
    // Pixels are stored row by row, so this is row 22, column 16. The index holds only for a width
    // of 32, which is asserted above.
    EXPECT_EQ(envelope.argb[22 * 32 + 16], 0xFFFFFFFFu) << "the letter is opaque white inside";
    const ry::plat::gui::NativeIcon error = RyGeneratedIcons::errorBadge();
    ASSERT_EQ(error.width, 32);
    // Every partly covered pixel keeps the badge's colour at its own alpha:
    // premultiplied pixels would show darker channels at low alpha.
    int edges = 0;
    for (const std::uint32_t pixel : error.argb) {
        const std::uint32_t alpha = pixel >> 24;
        // A premultiplied channel can't exceed its alpha, so below alpha 200 such a pixel would
        // always fail the red check: a red of 220 at alpha 64 would be stored as about 55. Nearer
        // to full alpha the two forms could no longer be told apart.
        if (alpha > 0 && alpha < 200) {
            ++edges;
            EXPECT_GE((pixel >> 16) & 0xFF, 200u) << std::hex << pixel;
        }
    }
    // Without this count the loop would also pass on an image with no partly covered pixel at all.
    EXPECT_GT(edges, 0) << "the circle's edge is antialiased";
}

}  // namespace
