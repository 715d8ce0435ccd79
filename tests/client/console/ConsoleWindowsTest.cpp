// The console's window builders over a fake window layer: geometry
// relations of the main window's tabs at 1260 x 820, the sign-in and
// connecting windows' panels and frames, and the e-mail completer's pop-up.
#include "client/console/ConsoleTheme.h"
#include "client/console/ConsoleUi.h"
#include "client/console/ConsoleWindows.h"
#include "client/console/TrayWindow.h"
#include "client/console/VpnEndpointList.h"
#include "client/console/VpnHotspotList.h"
#include "client/console/VpnRangeRules.h"
#include "client/console/VpnRangeRulesEditor.h"

#include "core/gui/itemviews/RyCompleter.h"
#include "core/gui/itemviews/RyListView.h"
#include "core/gui/text/RyCodeEditor.h"
#include "core/gui/widgets/RyCheckBox.h"
#include "core/gui/widgets/RyComboBox.h"
#include "core/gui/widgets/RyLabel.h"
#include "core/gui/widgets/RyLineEdit.h"
#include "core/gui/widgets/RyLoadingOverlay.h"
#include "core/gui/widgets/RyMenu.h"
#include "core/gui/widgets/RyMenuBar.h"
#include "core/gui/widgets/RyPushButton.h"
#include "core/gui/widgets/RySpinBox.h"
#include "core/gui/widgets/RyStatusBar.h"
#include "core/gui/widgets/RyStatusLight.h"
#include "core/gui/widgets/RyTabWidget.h"
#include "core/gui/events/PaintEvent.h"
#include "support/gui/FakeWindowIntegration.h"
#include "support/gui/PinnedFonts.h"
#include "support/gui/RelationCanvas.h"

#include <gtest/gtest.h>

#include <cmath>

#include <algorithm>
#include <string>

namespace {

using ry::test::FakeWindowApp;

// Passes null through, so a label that a builder left unset gives a null parent for the caller's
// ASSERT_NE to report. The tests use this to reach cards and holders by way of a child that
// ConsoleUi does point to.
RyWidget* parentOf(RyWidget* widget)
{
    return widget == nullptr ? nullptr : widget->parentWidget();
}

// The first column past the widget, in window coordinates: x 10 and width 320 give 330. Two
// widgets that touch therefore have equal values here, and a gap is a plain difference. The widget
// must not be null.
int rightEdge(const RyWidget* widget)
{
    return widget->windowRect().x + widget->windowRect().width;
}

TEST(ConsoleWindowsTest, MainWindowTabsKeepTheirGeometryAt1260By820)
{
    // Declared before the window so that it is destroyed after it; the window and its widgets need
    // the fake window layer for as long as they exist.
    FakeWindowApp fake;
    TrayWindow window("HALVO VPN Console", 1260, 820, true);
    ConsoleUi ui;
    // The builder creates the widgets and stores pointers to them in ui. All later checks go
    // through those pointers, so nothing in ui may be read before this call.
    buildMainWindowContent(&window, ui);
    window.resize(1260, 820);

    ASSERT_NE(ui.tabs, nullptr);
    // ASSERT, not EXPECT, because the next lines index tabs 0 to 2 and must not run with fewer.
    ASSERT_EQ(ui.tabs->count(), 3);
    EXPECT_EQ(ui.tabs->tabs()[0].title.toStdString(), "VPNs");
    EXPECT_EQ(ui.tabs->tabs()[1].title.toStdString(), "Filtering");
    EXPECT_EQ(ui.tabs->tabs()[2].title.toStdString(), "Monitor");
    EXPECT_EQ(ui.tabs->currentIndex(), 0);
    EXPECT_EQ(ui.tabs->getStyleSheet(), darkTabWidgetStyle());
    EXPECT_EQ(ui.centralWidget, window.centralWidget());
    EXPECT_EQ(window.getStyleSheet(), windowBackgroundStyle());

    RyWidget* catalogCard = parentOf(ui.catalogStatusLabel);
    RyWidget* usersCard = parentOf(ui.vpnUsersStatusLabel);
    ASSERT_NE(catalogCard, nullptr);
    ASSERT_NE(usersCard, nullptr);
    // Also confirms that the label's direct parent is the card itself. If a container were put
    // between the two, the width and edge checks below would measure the wrong widget.
    EXPECT_EQ(catalogCard->getStyleSheet(), cardStyle());
    EXPECT_EQ(catalogCard->width(), 320);
    EXPECT_EQ(catalogCard->windowRect().y, usersCard->windowRect().y);
    // The users card takes the rest of the page (margins 0), past the
    // catalogue card and the row's spacing (8); the page sits inside the
    // central widget's margins (6).
    RyWidget* page = parentOf(ui.vpnUsersPanel);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(rightEdge(usersCard), rightEdge(page));
    // Bounds, not equalities: the page may lie further in than the 6 px margin, but must not reach
    // into it on either side.
    EXPECT_LE(rightEdge(page), rightEdge(ui.centralWidget) - 6);
    EXPECT_GE(page->windowRect().x, ui.centralWidget->windowRect().x + 6);
    // With the catalogue card at x = 6, for example, its right edge is 6 + 320 = 326 and the users
    // card has to start at 334.
    EXPECT_EQ(usersCard->windowRect().x, rightEdge(catalogCard) + 8);
    EXPECT_EQ(rightEdge(ui.vpnUsersPanel), rightEdge(usersCard));

    // The style is held by value because the style functions return temporaries, while the text
    // can stay a pointer to a literal.
    struct TextRow {
        RyLabel* label;
        const char* text;
        RyString style;
    };
    // Built only now because each row copies a label pointer out of ui, which the builder has to
    // have filled first.
    const TextRow texts[] = {
        {ui.catalogStatusLabel, "No VPN catalog loaded", labelStyleSheet(147, 167, 174, 11)},
        {ui.selectedVpnTitleLabel, "Select a VPN", labelStyle(17, 241, 245, 246)},
        {ui.selectedVpnDetailLabel, "", labelStyleSheet(147, 167, 174, 11)},
        {ui.vpnUsersStatusLabel, "Select a VPN to inspect its users", labelStyleSheet(147, 167, 174, 11)},
        {ui.relayStateLabel, "UDP relay state: unknown", labelStyleSheet(147, 167, 174, 11)},
        {ui.monitorStatusLabel, "No local VPN  |  TUN down  |  RX 0  |  TX 0  |  DROP 0",
         labelStyleSheet(214, 224, 227, 12)},
    };
    for (const TextRow& row : texts) {
        // Stops at an unset label before the next line would dereference it; the expected text
        // tells which row it was.
        ASSERT_NE(row.label, nullptr) << row.text;
        EXPECT_EQ(row.label->getText().toStdString(), row.text);
        EXPECT_EQ(row.label->getStyleSheet(), row.style) << row.text;
    }
    // A lower bound, so the layout is free to give the 17px title more room than this.
    EXPECT_GE(ui.selectedVpnTitleLabel->height(), 26);

    // Menu bar "?" then "Session"; status bar text and light.
    RyMenuBar* menuBar = window.menuBar();
    // Guards the item(0), item(1) and menuAt(1) calls that follow.
    ASSERT_EQ(menuBar->itemCount(), 2);
    EXPECT_EQ(menuBar->item(0)->title.toStdString(), "?");
    EXPECT_EQ(menuBar->item(1)->title.toStdString(), "Session");
    EXPECT_EQ(menuBar->menuAt(1), ui.sessionMenu);
    EXPECT_EQ(menuBar->getStyleSheet(), menuBarStyle());
    EXPECT_EQ(window.statusBar()->messageLabel()->getText().toStdString(), "Native console ready");
    ASSERT_NE(ui.statusLight, nullptr);
    EXPECT_EQ(ui.statusLight->diameter(), 14);
    EXPECT_EQ(ui.statusLight->state(), 0);
    // The size is asserted first because the next line reads element 0. Together they say that the
    // light is the status bar's only permanent widget.
    ASSERT_EQ(window.statusBar()->permanentWidgets().size(), 1u);
    EXPECT_EQ(window.statusBar()->permanentWidgets()[0], ui.statusLight);
}

// Reads starting values and states rather than positions, so the window simply keeps the size it
// was constructed with.
TEST(ConsoleWindowsTest, FilteringAndMonitorWidgetsStartAtTheirDefaults)
{
    FakeWindowApp fake;
    TrayWindow window("HALVO VPN Console", 1260, 820, true);
    ConsoleUi ui;
    buildMainWindowContent(&window, ui);

    // The item list is a vector because the combo boxes offer different numbers of choices, from
    // two to four.
    struct ComboRow {
        RyComboBox* combo;
        std::vector<std::string> items;
    };
    const ComboRow combos[] = {
        {ui.protocolCombo, {"All", "TCP", "UDP", "ICMP"}},
        {ui.forwardModeCombo, {"Bridge", "Log only"}},
        {ui.meshTransportCombo, {"Auto (UDP preferred)", "UDP only", "WSS only"}},
        {ui.rangeModeCombo, {"Allow All", "Allow Only listed", "Block Only listed"}},
    };
    for (const ComboRow& row : combos) {
        ASSERT_NE(row.combo, nullptr);
        // A wrong count ends the test here, which keeps the loop below from indexing past the end
        // of row.items. The cast matches the int that count() returns.
        ASSERT_EQ(row.combo->count(), static_cast<int>(row.items.size()));
        for (int i = 0; i < row.combo->count(); ++i) {
            EXPECT_EQ(row.combo->itemText(i).toStdString(), row.items[static_cast<std::size_t>(i)]);
        }
        // Index 0 makes the first item of each list the default: "All", "Bridge", "Auto (UDP
        // preferred)" and "Allow All". Reordering the items would change the defaults too.
        EXPECT_EQ(row.combo->currentIndex(), 0);
        EXPECT_EQ(row.combo->getStyleSheet(), comboBoxStyleSheet());
    }
    EXPECT_EQ(ui.sourceIpEdit->getPlaceholder().toStdString(), "Any source IP");
    EXPECT_EQ(ui.destinationIpEdit->getPlaceholder().toStdString(), "Any destination IP");
    EXPECT_EQ(ui.sourceIpEdit->getStyleSheet(), darkLineEditStyle());
    // The starting pair 0 to 65535 spans the whole 16-bit port range, as 2^16 - 1 = 65535, so by
    // default no port lies outside it.
    EXPECT_EQ(ui.portMinSpin->value(), 0);
    EXPECT_EQ(ui.portMaxSpin->value(), 65535);
    EXPECT_EQ(ui.portMaxSpin->maximum(), 65535);
    EXPECT_EQ(ui.portMinSpin->getStyleSheet(), darkSpinBoxStyle());
    // The spin box contains a line edit with its own sheet. That sheet has a transparent
    // background and no border, so the outer box's ground and frame are what is seen.
    EXPECT_EQ(ui.portMinSpin->lineEdit()->getStyleSheet(), spinBoxInnerEditStyle());
    EXPECT_EQ(ui.routeAllCheck->getText().toStdString(), "Route all traffic through TUN");
    EXPECT_EQ(ui.filteringActiveCheck->getText().toStdString(), "Filtering active");
    EXPECT_EQ(ui.filteringActiveCheck->getStyleSheet(), darkCheckBoxStyle());
    // Both edits exist without being shown. They carry the range lists as text, and the next test
    // writes to them and reads them back.
    EXPECT_FALSE(ui.allowRangesEdit->isVisible());
    EXPECT_FALSE(ui.blockRangesEdit->isVisible());

    // Each grid field is wrapped in a captioned container of height 34.
    RyWidget* wrapper = parentOf(ui.protocolCombo);
    ASSERT_NE(wrapper, nullptr);
    EXPECT_EQ(wrapper->getStyleSheet(), transparentContainerStyle());
    // Keeps the wrapper from becoming a focus stop of its own in front of the field it holds.
    EXPECT_EQ(wrapper->focusPolicy(), FocusPolicyEnum::NoFocus);
    EXPECT_EQ(ui.protocolCombo->height(), 34);

    EXPECT_EQ(ui.clearLogButton->getText().toStdString(), "Clear Log");
    EXPECT_EQ(ui.clearLogButton->getStyleSheet(), secondaryButtonStyle());
    ASSERT_NE(ui.logView, nullptr);
    EXPECT_TRUE(ui.logView->isReadOnly());
    EXPECT_TRUE(ui.logView->lineNumbersVisible());
    EXPECT_FALSE(ui.logView->foldingEnabled());
    // The radius that logViewTheme returns.
    EXPECT_EQ(ui.logView->theme().cornerRadius, 12);
}

// Follows the link in both directions: the combo box and the edits' text change the rules model,
// and a change made in the model is written back to the edits.
TEST(ConsoleWindowsTest, RangeModeAndTheHiddenRangeEditsFollowTheRulesEditor)
{
    FakeWindowApp fake;
    TrayWindow window("HALVO VPN Console", 1260, 820, true);
    ConsoleUi ui;
    buildMainWindowContent(&window, ui);
    ASSERT_NE(ui.rangeRulesEditor, nullptr);
    // Pointer equality: ui and the editor share the same two line edits, so text set through ui
    // reaches the editor with no copying step between them.
    EXPECT_EQ(ui.rangeRulesEditor->allowRangesEdit(), ui.allowRangesEdit);
    EXPECT_EQ(ui.rangeRulesEditor->blockRangesEdit(), ui.blockRangesEdit);
    EXPECT_FALSE(ui.allowRangesEdit->isVisible());
    EXPECT_FALSE(ui.blockRangesEdit->isVisible());

    struct ModeRow {
        int comboIndex;
        int editorMode;
    };
    // Runs from 2 down to 0 because the combo box starts at index 0. Each step is then a real
    // change of index; beginning with 0 would select what is already selected.
    for (const ModeRow row : {ModeRow{2, 2}, ModeRow{1, 1}, ModeRow{0, 0}}) {
        ui.rangeModeCombo->setCurrentIndex(row.comboIndex);
        EXPECT_EQ(ui.rangeRulesEditor->rulesModel()->rangeMode(), row.editorMode) << row.comboIndex;
    }

    // Entries are separated by commas, so this text gives two rules and the block text one, which
    // makes the three rows expected below.
    ui.allowRangesEdit->setText("10.0.0.0/8, 192.168.1.5");
    ui.blockRangesEdit->setText("172.16.0.0/12");
    EXPECT_EQ(ui.rangeRulesEditor->rulesModel()->rowCount(RyModelIndex()), 3);
    ui.rangeRulesEditor->rulesModel()->removeRow(0);
    EXPECT_EQ(ui.allowRangesEdit->getText().toStdString(), "192.168.1.5/32");
    EXPECT_EQ(ui.blockRangesEdit->getText().toStdString(), "172.16.0.0/12");

    // The lists are the console's own views over their models.
    ASSERT_NE(ui.vpnView, nullptr);
    ASSERT_NE(ui.endpointView, nullptr);
    EXPECT_EQ(ui.vpnView->model(), ui.vpnModel);
    EXPECT_EQ(ui.endpointView->model(), ui.endpointModel);
}

TEST(ConsoleWindowsTest, SignInWindowPanelRowsAndFrame)
{
    FakeWindowApp fake;
    // The title differs from the expected "HALVO VPN", so the title checks below can pass only if
    // the builder sets it.
    TrayWindow window("placeholder", 440, 530, false);
    ConsoleUi ui;
    buildSignInWindow(&window, ui);
    window.resize(440, 530);

    EXPECT_EQ(window.windowTitle().toStdString(), "HALVO VPN");
    // Guards front() on the fake layer's window list. The record taken from it is a reference into
    // the fake, so it is valid only while the fake lives.
    ASSERT_FALSE(fake.integration->windows.empty());
    const auto& record = *fake.integration->windows.front();
    EXPECT_EQ(record.title.toStdString(), "HALVO VPN");
    // The frame is requested exactly once. The four flags below describe that request: a close
    // button and a resizable border, but neither minimise nor maximise.
    ASSERT_EQ(record.frameCalls, 1);
    EXPECT_FALSE(record.frame.minimizeButton);
    EXPECT_FALSE(record.frame.maximizeButton);
    EXPECT_TRUE(record.frame.closeButton);
    EXPECT_TRUE(record.frame.resizable);
    // This window carries panelStyle rather than signInWindowStyle, so its ground is rgb(10, 22,
    // 30), the body colour that the picture test looks for.
    EXPECT_EQ(window.getStyleSheet(), panelStyle());

    ASSERT_NE(ui.signInCard, nullptr);
    EXPECT_EQ(ui.signInCard->getStyleSheet(), signInCardStyle());
    EXPECT_EQ(ui.baseUrlEdit->getText(), defaultControlServerBaseUrl());
    EXPECT_EQ(ui.baseUrlEdit->getText().toStdString(), "https://127.0.0.1:9800");
    EXPECT_TRUE(ui.baseUrlEdit->getReadOnly());
    EXPECT_EQ(ui.customBaseUrlCheck->getText().toStdString(), "Custom base URL");
    EXPECT_EQ(ui.emailEdit->getPlaceholder().toStdString(), "name@example.com");
    EXPECT_EQ(ui.passwordEdit->getPlaceholder().toStdString(), "Password");
    EXPECT_EQ(ui.passwordEdit->getEchoMode(), EchoModeEnum::PasswordEcho);
    EXPECT_EQ(ui.signInButton->getText().toStdString(), "Sign In");
    EXPECT_EQ(ui.signInButton->defaultStyleSheetText(), signInButtonStyle());
    EXPECT_EQ(ui.signInStatusLabel->getText().toStdString(), "Sign in with your user account");

    // Header 42 at the top, the divider under it, the body's margins 28.
    RyWidget* body = parentOf(ui.signInCard);
    ASSERT_NE(body, nullptr);
    // The header takes rows 0 to 41 and the divider row 42, so the body starts at 42 + 1 = 43 and
    // has 530 - 43 = 487 rows left.
    EXPECT_EQ(body->windowRect().y, 43);
    EXPECT_EQ(body->windowRect().height, 530 - 43);
    EXPECT_EQ(ui.signInCard->windowRect().x, 28);
    EXPECT_EQ(rightEdge(ui.signInCard), 440 - 28);
    RyWidget* holder = parentOf(ui.signInButton);
    EXPECT_EQ(holder->height(), 40);
    EXPECT_EQ(ui.signInStatusLabel->height(), 28);
    // Counted up from the bottom margin: the status label ends at 530 - 28 = 502 and so starts at
    // 474. The next check puts the button holder directly above it, from 434 to 474 with no gap.
    EXPECT_EQ(ui.signInStatusLabel->windowRect().y + 28, 530 - 28);
    EXPECT_EQ(holder->windowRect().y + 40, ui.signInStatusLabel->windowRect().y);
    EXPECT_EQ(rightEdge(ui.signInButton), rightEdge(holder));
}

TEST(ConsoleWindowsTest, TheEmailCompleterShowsSixRowsOf28)
{
    FakeWindowApp fake;
    TrayWindow window("HALVO VPN", 440, 530, false);
    ConsoleUi ui;
    buildSignInWindow(&window, ui);
    window.resize(440, 530);
    RyList<RyString> history;
    // Seven addresses, one more than the pop-up shows at a time, so that the limit of six takes
    // effect.
    for (int i = 0; i < 7; ++i) {
        history.append(RyString("user" + std::to_string(i) + "@example.com"));
    }
    ui.emailCompleter->setCandidates(history);
    ui.emailCompleter->setCompletionPrefix(RyString("user"));
    // Called last because it opens the pop-up from the candidates and the prefix set just before;
    // all seven addresses begin with "user".
    ui.emailCompleter->complete();
    ASSERT_TRUE(ui.emailCompleter->isPopupVisible());
    EXPECT_EQ(ui.emailCompleter->maxVisibleItems(), 6);
    EXPECT_EQ(ui.emailCompleter->popup()->rowHeight(), 28);
    // Six rows of 28 plus 6 px beyond the rows give 174. If all seven rows were counted the height
    // would be 202.
    EXPECT_EQ(ui.emailCompleter->popup()->height(), 6 * 28 + 6);
}

TEST(ConsoleWindowsTest, ConnectingPanelRingProperties)
{
    FakeWindowApp fake;
    TrayWindow window("placeholder", 340, 300, false);
    ConsoleUi ui;
    buildConnectingWindow(&window, ui);
    EXPECT_EQ(window.windowTitle().toStdString(), "HALVO VPN");
    EXPECT_EQ(window.getStyleSheet(), connectingWindowStyle());
    RyLoadingOverlay* overlay = ui.connectingOverlay;
    ASSERT_NE(overlay, nullptr);
    // The overlay is a direct child of the window, so filling its parent means covering the whole
    // window.
    EXPECT_EQ(overlay->parentWidget(), &window);
    // Building the window does not start the ring. It has to be switched on with setActive(true),
    // as the picture test does.
    EXPECT_FALSE(overlay->active());
    EXPECT_TRUE(overlay->autoFillParent());
    EXPECT_TRUE(overlay->blockInput());
    // With no backdrop, no panel and a fully transparent overlay colour, the window's own
    // background is what stands behind the ring.
    EXPECT_FALSE(overlay->showBackdrop());
    EXPECT_FALSE(overlay->showPanel());
    EXPECT_EQ(overlay->overlayColor().toStdString(), "rgba(0, 0, 0, 0)");
    EXPECT_EQ(overlay->spinnerStyle().toStdString(), "ring");
    EXPECT_EQ(overlay->spinnerSize(), 112);
    EXPECT_EQ(overlay->spinnerThickness(), 8);
    EXPECT_EQ(overlay->segmentCount(), 18);
    EXPECT_EQ(overlay->spinnerSweepDegrees(), 260);
    EXPECT_EQ(overlay->animationInterval(), 18);
    // Ring, trail and glow are one accent colour at different strengths: opaque, 0.16 and 0.24. A
    // new accent has to be changed in all three.
    EXPECT_EQ(overlay->spinnerColor().toStdString(), "rgb(220, 154, 84)");
    EXPECT_EQ(overlay->spinnerTrailColor().toStdString(), "rgba(220, 154, 84, 0.16)");
    EXPECT_EQ(overlay->spinnerGlowColor().toStdString(), "rgba(220, 154, 84, 0.24)");
    EXPECT_EQ(overlay->textColor().toStdString(), "rgb(226, 232, 235)");
    EXPECT_EQ(overlay->text().toStdString(), "Connecting...");
    EXPECT_EQ(overlay->getBoxPadding(), 28);
    EXPECT_EQ(overlay->getBoxSpacing(), 20);

    // A plain host gets the panel colours under the widget class.
    RyWidget host;
    // A second ConsoleUi, so that building another panel does not overwrite the pointers that
    // belong to the first window.
    ConsoleUi plain;
    buildConnectingPanel(&host, plain);
    // The colours equal those of connectingWindowStyle; the sheets differ in their selector,
    // RyWidget here and RyMainWindow there.
    EXPECT_EQ(host.getStyleSheet(), connectingPanelStyle());
}

TEST(ConsoleWindowsTest, LabelHelpersAndCaptionedField)
{
    FakeWindowApp fake;
    RyWidget parent;
    struct HelperRow {
        RyLabel* label;
        RyString style;
        int minimumHeight;
    };
    // A minimum height of 0 in the last row means that the muted label reserves no height, unlike
    // the caption and the title.
    const HelperRow rows[] = {
        {makeSectionCaption("CAPTION", &parent), sectionLabelStyleSheet(), 18},
        {makeTitleLabel("Title", 17, &parent), labelStyle(17, 241, 245, 246), 25},
        {makeMutedLabel("Muted", &parent), labelStyleSheet(147, 167, 174, 11), 0},
    };
    for (const HelperRow& row : rows) {
        EXPECT_EQ(row.label->parentWidget(), &parent);
        EXPECT_EQ(row.label->getStyleSheet(), row.style);
        EXPECT_EQ(row.label->minimumSize().height, row.minimumHeight);
    }
    // Created without a parent, so the parent found below can only have been set by
    // makeCaptionedField.
    auto* field = new RyLineEdit();
    RyWidget* box = makeCaptionedField("Caption", field, &parent);
    EXPECT_EQ(box->parentWidget(), &parent);
    EXPECT_EQ(field->parentWidget(), box);
    // Equal minimum and maximum fix the height at 34, so a layout can neither stretch nor squeeze
    // the field.
    EXPECT_EQ(field->minimumSize().height, 34);
    EXPECT_EQ(field->maximumSize().height, 34);
    EXPECT_EQ(box->focusPolicy(), FocusPolicyEnum::NoFocus);

    applyStyleSheet(&parent, cardStyle());
    EXPECT_EQ(parent.getStyleSheet(), cardStyle());
}

// ---- pictures of the three windows, read by relations -------------------------------

std::unique_ptr<ry::test::RelationCanvas> windowsPicture(RyMainWindow& window, int width, int height)
{
    auto canvas = std::make_unique<ry::test::RelationCanvas>(width, height);
    // Fatal assertions return without a value and so compile only in void functions; here an
    // EXPECT has to do.
    EXPECT_TRUE(canvas->valid());
    // The paint event is sent straight to the window, so the picture is made at once without an
    // event loop. Its rectangle covers the full canvas, so nothing is left out of the repaint.
    canvas->paint([&](RyPainter& painter) {
        PaintEvent event(&painter, RyRect(0, 0, width, height));
        (void)RyObject::sendEvent(&window, &event);
    });
    return canvas;
}

// A pixel 3 px inside the left edge of `widget`, half way down.
std::pair<int, int> windowsInsideLeft(const RyWidget* widget)
{
    // Three pixels in clears the 1px border, and half way down stays away from the rounded
    // corners. A 100 px high card at (6, 50) gives the point (9, 100).
    const RyRect r = widget->windowRect();
    return {r.x + 3, r.y + r.height / 2};
}

TEST(ConsoleWindowsTest, PicturesOfTheThreeWindowsShowTheirColoursAndTexts)
{
    const std::string missing = ry::test::missingFontPackage();
    // The ink checks below depend on real glyph shapes. Without the expected fonts the test is
    // skipped before any window is built, instead of failing on other letter widths.
    if (!missing.empty()) {
        GTEST_SKIP() << "font not installed: " << missing;
    }
    ry::test::PinnedFonts pinned(RY_TEST_FONTS_CONF);
    ASSERT_TRUE(pinned.started()) << pinned.error();
    FakeWindowApp fake;

    {
        // Each window has its own block, so it is destroyed before the next one is built.
        TrayWindow window("HALVO VPN Console", 1260, 820, true);
        ConsoleUi ui;
        buildMainWindowContent(&window, ui);
        window.resize(1260, 820);
        // The check box is on the Filtering page, which has to be the current tab to appear in the
        // picture.
        ui.tabs->setCurrentIndex(1);
        ui.filteringActiveCheck->setChecked(true);
        const auto filtering = windowsPicture(window, 1260, 820);
        // The checked box takes the sheet's checked colours: an orange box.
        const RyRect check = ui.filteringActiveCheck->windowRect();
        int orange = 0;
        for (int y = check.y; y < check.y + check.height; ++y) {
            // Only the leftmost 30 columns are searched, where the box is drawn; min() keeps the
            // scan inside a narrower widget.
            for (int x = check.x; x < check.x + std::min(check.width, 30); ++x) {
                orange += filtering->near(x, y, RyPaintColor(220, 154, 84), 6) ? 1 : 0;
            }
        }
        EXPECT_GT(orange, 20);
        // Back to the first tab for the second picture, because both cards are on the VPNs page.
        ui.tabs->setCurrentIndex(0);
        const auto picture = windowsPicture(window, 1260, 820);
        RyWidget* catalogCard = parentOf(ui.catalogStatusLabel);
        RyWidget* usersCard = parentOf(ui.vpnUsersStatusLabel);
        const auto [cx, cy] = windowsInsideLeft(catalogCard);
        EXPECT_TRUE(picture->near(cx, cy, RyPaintColor(16, 31, 40), 2));
        const auto [ux, uy] = windowsInsideLeft(usersCard);
        EXPECT_TRUE(picture->near(ux, uy, RyPaintColor(16, 31, 40), 2));
        // The central widget's page colour in its margin, the status bar
        // light, the menu bar dark.
        const RyRect central = ui.centralWidget->windowRect();
        // Three pixels in is the middle of the 6 px margin, outside the tab widget.
        EXPECT_TRUE(picture->near(central.x + 3, central.y + central.height / 2, RyPaintColor(10, 22, 30), 2));
        const RyRect status = window.statusBar()->windowRect();
        EXPECT_TRUE(picture->near(status.x + status.width / 2, status.y + status.height / 2,
                                  RyPaintColor(243, 246, 247), 2));
        const RyRect menu = window.menuBar()->windowRect();
        EXPECT_TRUE(picture->near(menu.x + menu.width - 4, menu.y + menu.height / 2, RyPaintColor(12, 24, 31), 2));
        // "VPN CATALOG" in the accent colour inside the catalogue card.
        const RyRect caption = parentOf(ui.catalogStatusLabel)->windowRect();
        // The search area starts 8 px inside the card, so that its border does not count as ink.
        const RyRect ink = picture->inkBox(RyRect(caption.x + 8, caption.y + 8, 200, 20), RyPaintColor(16, 31, 40));
        EXPECT_GT(ink.width, 40);
        const auto colour = picture->meanInk(ink, RyPaintColor(16, 31, 40), 120);
        // The accent has 220 - 84 = 136 more red than blue, and the margin of 60 allows for
        // blended glyph edges. The muted label colour (147, 167, 174) would fail, having more blue
        // than red.
        EXPECT_GT(colour.red, colour.blue + 60);
    }
    {
        TrayWindow window("HALVO VPN", 440, 530, false);
        ConsoleUi ui;
        buildSignInWindow(&window, ui);
        window.resize(440, 530);
        const auto picture = windowsPicture(window, 440, 530);
        // Half way down the 42 px header, and to the right of the area from 18 to 118 in which the
        // title is looked for.
        EXPECT_TRUE(picture->near(300, 21, RyPaintColor(12, 24, 32), 2)) << "header";
        // Row 42 is the only row the divider has, so a shift of one pixel either way would fail
        // here.
        EXPECT_TRUE(picture->near(220, 42, RyPaintColor(26, 46, 56), 2)) << "divider";
        EXPECT_TRUE(picture->near(10, 200, RyPaintColor(10, 22, 30), 2)) << "body";
        const auto [kx, ky] = windowsInsideLeft(ui.signInCard);
        EXPECT_TRUE(picture->near(kx, ky, RyPaintColor(20, 37, 46), 2)) << "card";
        const auto [hx, hy] = windowsInsideLeft(parentOf(ui.signInButton));
        // The button's own background is transparent, so the orange comes from the holder behind
        // it.
        EXPECT_TRUE(picture->near(hx, hy, RyPaintColor(220, 154, 84), 2)) << "button holder";
        // "Sign In" in dark ink on the orange holder, centred.
        const RyRect holder = parentOf(ui.signInButton)->windowRect();
        // The inset of 12 and 6 px leaves the holder's 1px border and its 10px rounded corners out
        // of the search.
        const RyRect text = picture->inkBox(RyRect(holder.x + 12, holder.y + 6, holder.width - 24, holder.height - 12),
                                            RyPaintColor(220, 154, 84), 80);
        EXPECT_GT(text.width, 20);
        EXPECT_NEAR(text.x + text.width / 2, holder.x + holder.width / 2, 4);
        // "HALVO VPN" in the header.
        EXPECT_GT(picture->inkBox(RyRect(18, 8, 100, 28), RyPaintColor(12, 24, 32)).width, 40);
    }
    {
        TrayWindow window("HALVO VPN", 340, 300, false);
        ConsoleUi ui;
        buildConnectingWindow(&window, ui);
        window.resize(340, 300);
        // Must come before the picture, because the builder leaves the overlay inactive.
        ui.connectingOverlay->setActive(true);
        const auto picture = windowsPicture(window, 340, 300);
        // The sheet's rgba(8, 16, 22, 0.96) as it looks over black: 7.68, 15.36 and 21.12 round to
        // 8, 15 and 21.
        EXPECT_TRUE(picture->near(5, 5, RyPaintColor(8, 15, 21), 2)) << "background";
        // The orange ring (an arc of 260 degrees fading along its trail) of
        // 112 px centred left to right: its accent-coloured pixels lie in a
        // box of that side around the middle.
        int left = 340, right = -1, top = 300, bottom = -1, accentPixels = 0;
        for (int y = 0; y < 300; ++y) {
            for (int x = 0; x < 340; ++x) {
                if (picture->near(x, y, RyPaintColor(220, 154, 84), 12)) {
                    ++accentPixels;
                    left = std::min(left, x);
                    right = std::max(right, x);
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
            }
        }
        EXPECT_GT(accentPixels, 200);
        // Both end pixels belong to the ring, hence the + 1. The larger side is used because an
        // arc of 260 degrees need not reach all four sides of its circle.
        const int side = std::max(right - left + 1, bottom - top + 1);
        EXPECT_LE(side, 113) << left << "," << top << " " << right << "," << bottom;
        // The middle is 340 / 2 = 170 and the radius 112 / 2 = 56, with one pixel allowed for
        // smoothing, so the ring must lie between columns 113 and 227.
        EXPECT_GE(left, 170 - 57);
        EXPECT_LE(right, 170 + 57);
    }
}

}  // namespace

namespace {

// Relative luminance as WCAG defines it, from 0 for black to 1 for white. The three weights add up
// to 1, and green counts most.
double contrastLuminance(const RyPaintColor& c)
{
    const auto linear = [](int v) {
        const double x = v / 255.0;
        // Undoes the sRGB curve, which is linear near black: 10 / 255 = 0.0392 still takes the
        // first branch, 11 / 255 = 0.0431 the second.
        return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.red) + 0.7152 * linear(c.green) + 0.0722 * linear(c.blue);
}

// Every visible label's text colour against its own ground: its own
// background where its style draws one, else the nearest ancestor's.
void collectLowContrast(RyWidget* widget, const RyPaintColor& ground, std::vector<std::string>& out, int& checked)
{
    // A hidden widget ends the walk for its whole subtree, since nothing below it is seen either.
    if (widget == nullptr || !widget->getVisible())
        return;
    RyPaintColor here = ground;
    const RyResolvedStyle style = widget->resolvedStyle();
    // Only an opaque background replaces the ground. The labels' rgba(0,0,0,0) fails this test, so
    // their text is measured against the card or page behind them.
    if (style.hasBackground && style.backgroundVisible && style.backgroundAlpha >= 1.0f)
        here = style.background;
    // Blank labels have nothing to read and are left out, such as the main window's detail label,
    // which starts empty.
    if (auto* label = dynamic_cast<RyLabel*>(widget); label != nullptr && !label->getText().trimmed().isEmpty() &&
                                                      style.hasTextColor) {
        const double a = contrastLuminance(style.textColor);
        const double b = contrastLuminance(here);
        // The lighter colour goes on top, so the ratio is at least 1 whichever of the two is the
        // text. Black on white gives 1.05 / 0.05 = 21.
        const double ratio = (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
        // Counts passing and failing labels alike, so the caller can tell a clean result from a
        // walk that found nothing.
        ++checked;
        if (ratio < 4.5)
            out.push_back(label->getText().toStdString() + ": " + std::to_string(ratio));
    }
    for (RyWidget* child : widget->childWidgets())
        collectLowContrast(child, here, out, checked);
}

}  // namespace

// A text the user must read is readable: each window's labels against the
// ground they stand on, at 4.5:1 or better.
TEST(ConsoleWindowsTest, EveryLabelOfEachWindowReadsAtFourAndAHalfToOne)
{
    FakeWindowApp fake;
    struct Window {
        const char* what;
        int width;
        int height;
        int labels;  // at least this many styled labels are checked
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*build)(TrayWindow*, ConsoleUi&);
    };
    const Window windows[] = {
        {"main", 1260, 820, 3, [](TrayWindow* w, ConsoleUi& ui) { buildMainWindowContent(w, ui); }},
        {"sign-in", 440, 530, 3, [](TrayWindow* w, ConsoleUi& ui) { buildSignInWindow(w, ui); }},
        // The connecting window's texts are its overlay's, painted, not labels.
        {"connecting", 340, 300, 0, [](TrayWindow* w, ConsoleUi& ui) { buildConnectingWindow(w, ui); }},
    };
    for (const Window& w : windows) {
        TrayWindow window("placeholder", w.width, w.height, false);
        ConsoleUi ui;
        w.build(&window, ui);
        window.resize(w.width, w.height);
        std::vector<std::string> low;
        int checked = 0;
        // White is the ground only until the walk meets an opaque background, usually that of the
        // window itself.
        collectLowContrast(&window, RyPaintColor(255, 255, 255), low, checked);
        // Without this floor, a walk that reached no labels would leave the list empty and pass.
        EXPECT_GE(checked, w.labels) << w.what << ": the walk reached the labels";
        // Comparing with an empty vector, instead of calling empty(), makes a failure print the
        // offending texts with their ratios.
        EXPECT_EQ(low, std::vector<std::string>{}) << w.what;
    }
}
