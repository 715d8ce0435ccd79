// The main window's chrome over a fake window layer: the chrome made by any
// accessor, the About box in its own window and on the overlay when no
// window can be made, its texts, the frame flags handed to the window, the
// two title forms, picture icons and the code editor's dark theme.
#include "core/gui/RyMainWindow.h"

#include "core/gui/layout/RyVerticalLayout.h"
#include "core/gui/layout/RyWidgetItem.h"
#include "core/gui/text/RyCodeEditorTypes.h"
#include "core/gui/text/RyTextEdit.h"
#include "core/gui/widgets/RyAction.h"
#include "core/gui/widgets/RyDialog.h"
#include "core/gui/widgets/RyLabel.h"
#include "core/gui/widgets/RyMenu.h"
#include "core/gui/widgets/RyMenuBar.h"
#include "core/gui/widgets/RyPushButton.h"
#include "core/gui/widgets/RyStatusBar.h"
#include "support/gui/FakeWindowIntegration.h"

#include <gtest/gtest.h>

#include <cmath>

#include <memory>
#include <string>
#include <vector>

namespace {

using ry::test::FakeWindowApp;
using ry::test::FakeWindowRecord;

// Searches depth first: a child is tested before its own descendants, and its whole subtree before
// the next sibling. The parent itself is not tested and must not be null; the result is null when
// nothing matches. The cast also accepts classes derived from T, so the first match need not be
// exactly a T.
template <typename T>
T* firstChildOf(RyObject* parent)
{
    for (RyObject* child : parent->children()) {
        if (auto* typed = dynamic_cast<T*>(child)) {
            return typed;
        }
        if (T* deeper = firstChildOf<T>(child)) {
            return deeper;
        }
    }
    return nullptr;
}

// Looks at direct children only, unlike firstChildOf, and keeps their order. Children that are not
// widgets, such as the window's layout, are left out.
std::vector<RyWidget*> childWidgets(RyObject& parent)
{
    std::vector<RyWidget*> widgets;
    for (RyObject* child : parent.children()) {
        if (auto* widget = dynamic_cast<RyWidget*>(child)) {
            widgets.push_back(widget);
        }
    }
    return widgets;
}

// Asking for the help menu makes the chrome if it isn't there yet, so the tests can call this on a
// fresh window. The action still belongs to the menu; null means the menu is empty.
RyAction* aboutAction(RyMainWindow& window)
{
    const auto& actions = window.helpMenu()->actions();
    return actions.isEmpty() ? nullptr : actions[0].data();
}

// Fills the square with one opaque colour, side x side pixels. The tests tell such pictures apart
// by their side alone. The casts come before the multiplication so that it is done in size_t and
// not in int.
ry::plat::gui::NativeIcon squarePicture(int side)
{
    ry::plat::gui::NativeIcon picture;
    picture.width = side;
    picture.height = side;
    picture.argb.assign(static_cast<std::size_t>(side) * static_cast<std::size_t>(side), 0xFF102030u);
    return picture;
}

}  // namespace

TEST(RyMainWindowChromeTest, AnyAccessorOfAFreshWindowMakesTheWholeChromeOnce)
{
    FakeWindowApp fake;
    RyMainWindow window("Chrome", 800, 600);
    EXPECT_FALSE(window.hasChrome());
    EXPECT_EQ(window.layout(), nullptr);

    // The status bar is asked for first on purpose: it is neither the first part made nor the top
    // one, yet the bar and the central widget must come into being with it.
    RyStatusBar* status = window.statusBar();
    ASSERT_NE(status, nullptr);
    ASSERT_TRUE(window.hasChrome());
    RyMenuBar* bar = window.menuBar();
    RyWidget* central = window.centralWidget();
    ASSERT_NE(bar, nullptr);
    ASSERT_NE(central, nullptr);
    // Made in that order, all children of the window (beside its layout).
    EXPECT_EQ(childWidgets(window), (std::vector<RyWidget*>{bar, status, central}));
    EXPECT_EQ(bar->getHoverIndex(), -1);
    ASSERT_EQ(bar->itemCount(), 1);
    EXPECT_EQ(bar->menuAt(0), window.helpMenu());
    EXPECT_EQ(bar->item(0)->title.toStdString(), "?");
    ASSERT_NE(aboutAction(window), nullptr);
    EXPECT_EQ(aboutAction(window)->text().toStdString(), "About...");
    EXPECT_EQ(central->getStyleSheet().toStdString(),
              "RyWidget { background-color: rgba(0,0,0,0); border-width: 0px; }");
    EXPECT_EQ(window.contentWidget(), central);

    // Stacked top to bottom: bar, central (stretch 1), status bar.
    RyVerticalLayout* layout = window.chromeLayout();
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(window.layout(), layout);
    EXPECT_EQ(layout->leftMargin(), 0);
    EXPECT_EQ(layout->spacing(), 0);
    ASSERT_EQ(layout->items().size(), 3u);
    EXPECT_EQ(layout->items()[1].stretch, 1);
    // The layout's order differs from the order of the children: the status bar is made second but
    // stacked last.
    std::vector<RyWidget*> order;
    layout->forEachWidget([&order](RyWidget* widget) { order.push_back(widget); });
    EXPECT_EQ(order, (std::vector<RyWidget*>{bar, central, status}));

    // The bars keep their heights whatever the window's size.
    for (const RySize size : {RySize{800, 600}, RySize{1260, 820}, RySize{300, 200}, RySize{800, 600}}) {
        SCOPED_TRACE(size.height);
        window.resize(size.width, size.height);
        // The layout is run by hand, so the geometry can be read at once without waiting for the
        // event loop. The bars take 28 and 26, together 54, and the central widget gets the rest:
        // 546 of 600, and 146 of 200. The list ends at its first size to show that shrinking
        // leaves nothing behind.
        layout->updateGeometry();
        EXPECT_EQ(bar->geometry(), RyRect(0, 0, size.width, 28));
        EXPECT_EQ(central->geometry(), RyRect(0, 28, size.width, size.height - 54));
        EXPECT_EQ(status->geometry(), RyRect(0, size.height - 26, size.width, 26));
    }

    // Asked again: nothing new.
    window.ensureChrome();
    EXPECT_EQ(window.menuBar(), bar);
    // A second build would show up as extra children or a second menu in the bar, so both counts
    // are checked.
    EXPECT_EQ(childWidgets(window).size(), 3u);
    EXPECT_EQ(bar->itemCount(), 1);
}

TEST(RyMainWindowChromeTest, AboutOpensOneDialogInItsOwnWindowAndCloseEndsItWithOne)
{
    FakeWindowApp fake;
    RyMainWindow window("Chrome", 800, 600);
    window.show();
    // The record is shared and outlives the native window it describes, which lets the tests look
    // at a window after it was destroyed.
    const std::shared_ptr<FakeWindowRecord> mainRecord = fake.integration->windows.at(0);

    aboutAction(window)->trigger();
    RyDialog* about = window.aboutDialog();
    ASSERT_NE(about, nullptr);
    // Mode 2 is the dialog in a window of its own; mode 1, further below, is the dialog on the
    // overlay inside the main window.
    EXPECT_EQ(about->presentationMode(), 2);
    ASSERT_EQ(fake.integration->windows.size(), 2u);
    const std::shared_ptr<FakeWindowRecord> own = fake.integration->windows[1];
    EXPECT_EQ(own->title.toStdString(), "About Ryvane");
    EXPECT_EQ(own->flags.type, 1) << "a dialog window";
    EXPECT_EQ(own->flags.parent, mainRecord->handle) << "transient for the main window";
    EXPECT_TRUE(own->flags.programClass);
    EXPECT_EQ(own->size, RyPlatformSize(460, 380));
    EXPECT_TRUE(own->shown);
    EXPECT_EQ(about->minimumSize(), (RySize{460, 380}));

    // A second request while it is open reuses it and only brings it forward.
    aboutAction(window)->trigger();
    EXPECT_EQ(window.aboutDialog(), about);
    EXPECT_EQ(fake.integration->windows.size(), 2u);
    // One activation after two requests: the first one shows the window and does not count as
    // bringing it forward.
    EXPECT_EQ(own->activations, 1);

    // Starts at -1, a value the close button does not send, so a signal that never came cannot be
    // taken for a result.
    int finished = -1;
    RyObject context;
    // The direct connection runs the handler inside the emission, so the code is already there
    // when clicked() returns below.
    RyObject::connectWithContext(about, &RyDialog::finished, &context, [&finished](int code) { finished = code; },
                                 RyConnectionType::Direct);
    RyPushButton* close = firstChildOf<RyPushButton>(about->buttonBarWidget());
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->getText().toStdString(), "Close");
    EXPECT_EQ(close->minimumSize(), (RySize{90, 32}));
    EXPECT_EQ(close->maximumSize(), (RySize{90, 32}));
    // The button's signal is called in place of a mouse press, so the test depends on what the
    // button is wired to and not on routing or geometry.
    close->clicked();
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(about->result(), 1);
    EXPECT_FALSE(about->isVisible());
    EXPECT_TRUE(own->destroyed);
    EXPECT_EQ(about->parent(), &window) << "kept under the window after it closed";

    // Shown again on the next request: the same dialog, a new window.
    window.showAbout();
    EXPECT_EQ(window.aboutDialog(), about);
    EXPECT_EQ(window.buildAboutDialog(), about);
    EXPECT_EQ(about->presentationMode(), 2);
    // Three and not two, because the fake keeps the records of destroyed windows in its list: the
    // main window, the first About window and the new one.
    EXPECT_EQ(fake.integration->windows.size(), 3u);
}

TEST(RyMainWindowChromeTest, WithoutAWindowOfItsOwnTheAboutBoxIsModalInsideTheWindow)
{
    FakeWindowApp fake;
    RyMainWindow window("Chrome", 800, 600);
    window.show();
    RyWidget* central = window.centralWidget();
    // The central widget needs a policy that accepts focus and then the focus itself, or there
    // would be nothing to give back when the box closes.
    central->setFocusPolicy(FocusPolicyEnum::Strong);
    central->setFocus(true);
    // Set after the main window exists, as that one needs a native window too; from here on a
    // further one is refused and the dialog has to fall back to the overlay.
    fake.integration->windowsLeft = 0;  // the system refuses the next window

    int shown = 0;
    RyObject context;
    // The dialog is built ahead of time so that the handler can be connected before showAbout
    // makes it appear; connected afterwards, it would miss the signal.
    window.buildAboutDialog();
    RyObject::connectWithContext(window.aboutDialog(), &RyDialog::shown, &context, [&shown] { ++shown; },
                                 RyConnectionType::Direct);
    window.showAbout();
    RyDialog* about = window.aboutDialog();
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(fake.integration->windows.size(), 1u);
    EXPECT_EQ(about->presentationMode(), 1);
    ASSERT_NE(about->overlay(), nullptr);
    EXPECT_TRUE(about->overlay()->isVisible());
    EXPECT_EQ(about->parent(), about->overlay());
    EXPECT_TRUE(about->isVisible());
    // The box is 460 x 380, so it lands at (800 - 460) / 2 = 170 and (600 - 380) / 2 = 110.
    EXPECT_EQ(about->pos(), (RyWidget::Point{170, 110})) << "centred on the 800 x 600 window";
    EXPECT_TRUE(about->getFocus());
    // The failed try at an own window must not announce the dialog as well: one request gives one
    // signal.
    EXPECT_EQ(shown, 1);

    RyPushButton* close = firstChildOf<RyPushButton>(about->buttonBarWidget());
    ASSERT_NE(close, nullptr);
    close->clicked();
    EXPECT_EQ(about->result(), 1);
    EXPECT_FALSE(about->isVisible());
    // While open the dialog is a child of the overlay; closing has to hand it back to the window,
    // where the next request finds it again.
    EXPECT_EQ(about->parent(), &window);
    EXPECT_TRUE(central->getFocus()) << "the focus comes back";
}

TEST(RyMainWindowChromeTest, TheAboutBoxCarriesItsTextsAsSet)
{
    FakeWindowApp fake;
    RyMainWindow window("Chrome", 800, 600);
    RyDialog* about = window.buildAboutDialog();
    ASSERT_NE(about, nullptr);
    EXPECT_FALSE(about->isVisible()) << "built hidden";
    EXPECT_EQ(about->windowTitle().toStdString(), "About Ryvane");
    EXPECT_EQ(about->width(), 460);
    EXPECT_EQ(about->height(), 380);

    // The same lines are looked up twice, in the markup and in the plain text read back from the
    // widget, so a line lost while the markup is turned into text is noticed too.
    const std::string html = RyMainWindow::aboutText().toStdString();
    RyTextEdit* text = firstChildOf<RyTextEdit>(about->contentArea());
    ASSERT_NE(text, nullptr);
    // Without focus the text cannot take the keyboard away from the dialog.
    EXPECT_EQ(text->focusPolicy(), FocusPolicyEnum::NoFocus);
    EXPECT_EQ(text->font().family().toStdString(), "Segoe UI");
    EXPECT_EQ(text->font().pointSize(), 10);
    const std::string plain = text->toPlainText();
    // The long entry is two adjacent literals joined into one line; the parentheses show that no
    // comma is missing between them.
    const char* const lines[] = {
        "version 1.0",
        "Ryvane",
        ("Ryvane is the application framework of the HALVO VPN programs: windows and widgets, an event loop, "
         "and signals shared between local processes."),
        "What it includes",
        "- Widgets, layouts, dialogs, menus and status bars",
        "- Signals, slots, properties and style sheets",
        "- Inter-process signals and remote calls",
        "- Process launcher and supervision",
        "- Embedded key-value store",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        // The character after the line matters: a tag must follow in the markup and a newline in
        // the shown text. Two lines run together, or a longer wording, would fail even though the
        // words are there.
        EXPECT_NE(html.find(std::string(line) + "<"), std::string::npos) << "one line of the markup";
        EXPECT_NE(plain.find(std::string(line) + "\n"), std::string::npos) << "one line of the shown text";
    }
    // Grey that still reads on the white ground (4.8:1; the lighter grey it
    // replaced gave 2.5:1).
    EXPECT_NE(html.find("color: #6B7280;\">version 1.0<"), std::string::npos);
    EXPECT_NE(html.find("<b>What it includes</b><br/>"), std::string::npos);
    EXPECT_NE(html.find("- Embedded key-value store<br/><br/>"), std::string::npos);

    // The rows: the text fills the content area; caption left, "Close" at
    // the right end of the button bar.
    EXPECT_EQ(text->geometry(), RyRect(0, 0, about->contentArea()->width(), about->contentArea()->height()));
    RyPushButton* close = firstChildOf<RyPushButton>(about->buttonBarWidget());
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->width(), 90);
    // Left edge plus the fixed width of 90 must meet the bar's right edge exactly, so no margin is
    // left there.
    EXPECT_EQ(close->geometry().x + 90, about->buttonBarWidget()->width());

    RyLabel* footer = firstChildOf<RyLabel>(about->buttonBarWidget());
    ASSERT_NE(footer, nullptr);
    EXPECT_EQ(footer->getText().toStdString(), "Ryvane framework");
    EXPECT_EQ(footer->font().pointSize(), 9);
    EXPECT_EQ(footer->minimumSize().width, 140);
    EXPECT_EQ(footer->geometry().x, 0);
    EXPECT_EQ(footer->width(), 140);
    // Minimum and maximum are equal, which fixes the caption at 140 whatever room the bar has
    // left.
    EXPECT_EQ(footer->maximumSize().width, 140);
    // The caption's grey against the dialog's white: 4.5:1 at least.
    const RyResolvedStyle& captionStyle = footer->resolvedStyle();
    // The colour below means something only when the style really sets one, so the test stops here
    // if it does not.
    ASSERT_TRUE(captionStyle.hasTextColor);
    // Turns one sRGB channel of 0 to 255 into linear light between 0 and 1. Dark values up to
    // 0.03928 lie on the straight part of the curve, the others on the power part; 255 gives 1.
    const auto linear = [](int v) {
        const double c = v / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    const RyPaintColor& ink = captionStyle.textColor;
    // The weights add up to 1, so white has the luminance 1.0 used in the ratio below.
    const double luminance = 0.2126 * linear(ink.red) + 0.7152 * linear(ink.green) + 0.0722 * linear(ink.blue);
    // The lighter colour goes on top of the ratio, here the white ground. For 4.5 the ink's
    // luminance may be at most 1.05 / 4.5 - 0.05, about 0.183; a neutral grey passes up to 118 per
    // channel and fails from 119.
    EXPECT_GE((1.0 + 0.05) / (luminance + 0.05), 4.5);
}

TEST(RyMainWindowChromeTest, WindowFlagsBecomeTheFrameOfTheNativeWindow)
{
    struct Case {
        const char* name;
        unsigned bits;
        bool frameless, minimize, maximize, close, tool, top;
    };
    // The bits add up: 6 is 2 + 4, no minimise and no maximise, and 7 adds the frameless bit 1. In
    // that row the buttons are reported as present again, because without a frame the two bits are
    // not applied.
    const Case cases[] = {
        {"none", 0, false, true, true, true, false, false},
        {"no minimise, no maximise", 6, false, false, false, true, false, false},
        {"frameless ignores the boxes", 7, true, true, true, true, false, false},
        {"no close", 8, false, true, true, false, false, false},
        {"tool window", 16, false, true, true, true, true, false},
        {"top-most", 32, false, true, true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh application and window for each row keep the flags and the call count of one row
        // out of the next.
        FakeWindowApp fake;
        RyMainWindow window("Flags", 400, 300);
        const std::shared_ptr<FakeWindowRecord> record = fake.integration->windows.at(0);
        window.setWindowFlags(WindowFlags::fromBits(c.bits));
        EXPECT_EQ(window.windowFlags().bits(), c.bits);
        // One call in all: making the window sends no frame, and setting the flags sends it once.
        ASSERT_EQ(record->frameCalls, 1);
        EXPECT_EQ(record->frame.type, 0);
        EXPECT_TRUE(record->frame.resizable) << "the window stays resizable";
        EXPECT_EQ(record->frame.frameless, c.frameless);
        EXPECT_EQ(record->frame.minimizeButton, c.minimize);
        EXPECT_EQ(record->frame.maximizeButton, c.maximize);
        EXPECT_EQ(record->frame.closeButton, c.close);
        EXPECT_EQ(record->frame.toolWindow, c.tool);
        // The taskbar entry has no bit of its own; it follows from the tool window flag and is its
        // opposite.
        EXPECT_EQ(record->frame.showInTaskbar, !c.tool);
        EXPECT_EQ(record->frame.topMost, c.top);
        EXPECT_TRUE(window.TEST_fullRepaintPending()) << "the whole window is painted again";
    }

    // Without a native window nothing happens, not even the stored flags.
    FakeWindowApp fake;
    RyMainWindow window("Flags", 400, 300);
    const std::shared_ptr<FakeWindowRecord> record = fake.integration->windows.at(0);
    // The window object lives on after its native window is gone, and that is the state in which
    // the flags are refused.
    window.platformWindow()->destroy();
    window.setWindowFlags(WindowFlags(WindowFlag::StaysOnTop));
    EXPECT_EQ(record->frameCalls, 0);
    // Still 0: flags kept here would make the object claim a frame that no native window ever got.
    EXPECT_EQ(window.windowFlags().bits(), 0u);
}

TEST(RyMainWindowChromeTest, TitleFormsAreReadByTheirTypeNeverByTheirBytes)
{
    struct Case {
        const char* name;
        RyString utf8;
        std::u16string utf16;
        std::string expected;
    };
    // Each row holds the same title in both encodings and must end as the same UTF-8. The last
    // row's lock sign is one code point but a surrogate pair in UTF-16 and four bytes in UTF-8, so
    // converting unit by unit would break it.
    const Case cases[] = {
        {"one byte", RyString("A"), u"A", "A"},
        {"empty", RyString(), u"", ""},
        {"accented", RyString("\xC3\xA9t\xC3\xA9"), u"\u00E9t\u00E9", "\xC3\xA9t\xC3\xA9"},
        {"beyond the basic plane", RyString("\xF0\x9F\x94\x92 VPN"), u"\U0001F512 VPN", "\xF0\x9F\x94\x92 VPN"},
    };
    FakeWindowApp fake;
    RyMainWindow window("start", 400, 300);
    const std::shared_ptr<FakeWindowRecord> record = fake.integration->windows.at(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Another title is set before each form. Without it the second form would find the
        // expected title already there from the first, and a call that did nothing would pass; the
        // empty row shows that an empty title is also really set.
        window.setWindowTitle(RyString("other"));
        window.setWindowTitle(c.utf8);
        EXPECT_EQ(record->title.toStdString(), c.expected);
        EXPECT_EQ(window.windowTitle().toStdString(), c.expected);
        window.setWindowTitle(RyString("other"));
        window.setWindowTitle(c.utf16);
        EXPECT_EQ(record->title.toStdString(), c.expected);
    }
}

TEST(RyMainWindowChromeTest, PictureIconsGoToTheWindowAsGivenAndToTheAboutBox)
{
    FakeWindowApp fake;
    RyMainWindow window("Icons", 400, 300);
    const std::shared_ptr<FakeWindowRecord> record = fake.integration->windows.at(0);
    window.setWindowIcon(std::vector<ry::plat::gui::NativeIcon>{});
    EXPECT_EQ(record->iconCalls, 0) << "no picture, nothing sent";

    // The second picture is empty, without size or pixels. It is dropped and the others keep their
    // order, so 16, 32 and 48 arrive in a single call.
    window.setWindowIcon({squarePicture(16), ry::plat::gui::NativeIcon{}, squarePicture(32), squarePicture(48)});
    ASSERT_EQ(record->iconCalls, 1);
    ASSERT_EQ(record->icons.size(), 3u);
    EXPECT_EQ(record->icons[0].width, 16);
    EXPECT_EQ(record->icons[1].width, 32);
    EXPECT_EQ(record->icons[2].width, 48);
    // The window also keeps the filtered list, from which the About box can get its icon later.
    EXPECT_EQ(window.windowPictures().size(), 3u);

    window.showAbout();
    ASSERT_EQ(fake.integration->windows.size(), 2u);
    const std::shared_ptr<FakeWindowRecord> own = fake.integration->windows[1];
    ASSERT_FALSE(own->icons.empty());
    // The About window gets the 48 picture first, although the main window's list starts with 16.
    EXPECT_EQ(own->icons[0].width, 48);
}

TEST(RyMainWindowChromeTest, DarkCodeEditorTheme)
{
    const RyCodeEditorTheme dark = RyCodeEditorTheme::dark();
    // The two arrays are matched by position alone, so an entry added or moved in one has to be
    // added or moved in the other at the same place.
    const RyPaintColor expected[18] = {
        {30, 30, 30},   {45, 45, 48},    {0, 122, 204},   {212, 212, 212}, {112, 112, 112}, {30, 30, 30},
        {133, 133, 133}, {198, 198, 198}, {51, 51, 51},    {42, 45, 46},    {38, 79, 120},   {106, 115, 125},
        {244, 71, 71},   {220, 180, 90},  {79, 154, 255},  {30, 30, 30},    {78, 78, 78},    {110, 110, 110},
    };
    const RyPaintColor actual[18] = {
        dark.background,       dark.border,          dark.focusBorder,     dark.text,
        dark.disabledText,     dark.gutterBackground, dark.lineNumber,     dark.currentLineNumber,
        dark.gutterSeparator,  dark.currentLineBackground, dark.selectionBackground, dark.placeholder,
        dark.errorColor,       dark.warningColor,    dark.infoColor,       dark.scrollTrack,
        dark.scrollThumb,      dark.scrollThumbHover,
    };
    for (int i = 0; i < 18; ++i) {
        // The trace counts from 1: a failure marked 13, for example, is errorColor, expected as
        // 244, 71, 71.
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(actual[i], expected[i]);
    }
    EXPECT_EQ(dark.cornerRadius, 0);
    EXPECT_EQ(dark.scrollBarThickness, 14);
}

TEST(RyMainWindowChromeTest, AnAboutBoxOpenInItsOwnWindowGoesWithTheWindow)
{
    FakeWindowApp fake;
    // Held on the heap so that the window can be destroyed in the middle of the test while the
    // fake application and its records stay alive.
    auto window = std::make_unique<RyMainWindow>("Chrome", 800, 600);
    window->showAbout();
    // This pointer turns null when the dialog is deleted, which makes the deletion visible without
    // touching freed memory.
    RyPointer<RyDialog> about(window->aboutDialog());
    ASSERT_FALSE(about.isNull());
    ASSERT_EQ(about->presentationMode(), 2);
    // While the dialog is open in its own window it is not a child of the main window, so deleting
    // the children would miss it. The window has to delete it explicitly.
    ASSERT_NE(about->parent(), window.get()) << "out of the widget tree while open";
    // Taken before the reset, since the record is the way to see afterwards that the native window
    // was closed too.
    const std::shared_ptr<FakeWindowRecord> own = fake.integration->windows.at(1);
    window.reset();
    EXPECT_TRUE(about.isNull()) << "deleted with the window (the leak checker sees the rest)";
    EXPECT_TRUE(own->destroyed);
}
