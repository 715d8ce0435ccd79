/*
 * Builds the widget trees of the console's main, sign-in and connecting windows on window objects
 * the caller passes in. Each builder creates widgets under their parents, gives them sheets and
 * start values, and stores in ConsoleUi the pointers that later code needs. The main window gets
 * its chrome first, then the tab widget, then one page per tab. The sign-in and connecting
 * builders set up the window itself and leave its content to a panel builder, which accepts any
 * widget as host. The only signals connected directly here are the range mode and the log repaint.
 */
#include "client/console/ConsoleWindows.h"

#include "client/console/ConsoleMain.h"
#include "client/console/CompleterKeyFilter.h"
#include "client/console/ConsoleTheme.h"
#include "client/console/HalvoVpnLogView.h"
#include "client/console/VpnEndpointList.h"
#include "client/console/VpnHotspotList.h"
#include "client/console/VpnRangeRulesEditor.h"
#include "core/gui/RyMainWindow.h"
#include "core/gui/RyWindowFlag.h"
#include "core/gui/itemviews/RyCompleter.h"
#include "core/gui/itemviews/RyListView.h"
#include "core/gui/text/RySyntaxHighlighter.h"
#include "core/gui/layout/RyGridLayout.h"
#include "core/gui/layout/RyHorizontalLayout.h"
#include "core/gui/layout/RyVerticalLayout.h"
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

#include <initializer_list>

namespace {

// Installs a vertical or horizontal box layout with `margin` and `spacing`.
template <typename Layout>
Layout* windowsBox(RyWidget* owner, int margin, int spacing)
{
    // The template argument chooses the direction. The typed pointer is returned so that the
    // caller can go on adding widgets after the layout is installed.
    auto* layout = new Layout();
    layout->setMargin(margin);
    layout->setSpacing(spacing);
    owner->setLayout(layout);
    return layout;
}

// The parent owns the new widget, so callers hold a plain pointer and have nothing to delete.
// Being a child does not place it: the caller still has to add it to a layout.
RyWidget* windowsStyledWidget(RyWidget* parent, const RyString& style)
{
    auto* widget = new RyWidget(parent);
    applyStyleSheet(widget, style);
    return widget;
}

// Pins the height by making minimum and maximum equal, while both width limits keep their values,
// so a layout can still stretch the widget sideways. The resize makes the height right at once,
// without waiting for a layout pass.
void windowsFixHeight(RyWidget* widget, int height)
{
    widget->setMinimumSize(widget->minimumSize().width, height);
    widget->setMaximumSize(widget->maximumSize().width, height);
    widget->resize(widget->width(), height);
}

// Sets a floor, not a fixed height: the maximum is untouched, and the widget is resized only when
// it is too low. With height 26, a label 20 high grows to 26 and one 40 high stays at 40.
void windowsMinimumHeight(RyWidget* widget, int height)
{
    widget->setMinimumSize(widget->minimumSize().width, height);
    if (widget->height() < height) {
        widget->resize(widget->width(), height);
    }
}

// An item's index is its position in the braces. For the range mode combo, 0 is "Allow All", 1
// "Allow Only listed" and 2 "Block Only listed". Reordering the texts or inserting one changes
// what an index means to code that reads it.
RyComboBox* windowsCombo(RyWidget* parent, std::initializer_list<const char*> items)
{
    auto* combo = new RyComboBox(parent);
    for (const char* item : items) {
        combo->addItem(RyString(item));
    }
    applyStyleSheet(combo, comboBoxStyleSheet());
    return combo;
}

RyLineEdit* windowsLineEdit(RyWidget* parent, const char* placeholder)
{
    auto* edit = new RyLineEdit(parent);
    edit->setPlaceholder(RyString(placeholder));
    applyStyleSheet(edit, darkLineEditStyle());
    return edit;
}

RyCheckBox* windowsCheckBox(RyWidget* parent, const char* text)
{
    auto* check = new RyCheckBox(parent);
    check->setText(RyString(text));
    applyStyleSheet(check, darkCheckBoxStyle());
    return check;
}

RySpinBox* windowsSpinBox(RyWidget* parent, int value)
{
    auto* spin = new RySpinBox(parent);
    // The range goes in before the value, so that a start value such as 65535 is set with the port
    // limits already in force.
    spin->setRange(0, 65535);
    spin->setValue(value);
    styleSpinBox(spin);
    return spin;
}

RyLabel* windowsLabel(RyWidget* parent, const char* text, const RyString& style)
{
    auto* label = new RyLabel(RyString(text), parent);
    applyStyleSheet(label, style);
    return label;
}

// Nests page, panel and row, then puts two cards side by side: the VPN catalog on the left and the
// users of the selected VPN on the right. ui.vpnUsersPanel holds both cards, so hiding or
// disabling it takes the catalog with it. The page is returned, not added to the tabs;
// buildMainWindowContent does that.
RyWidget* buildVpnsPage(RyTabWidget* tabs, ConsoleUi& ui)
{
    RyWidget* page = windowsStyledWidget(tabs, panelStyle());
    auto* pageLayout = windowsBox<RyVerticalLayout>(page, 0, 6);

    ui.vpnUsersPanel = windowsStyledWidget(page, panelStyle());
    auto* panelLayout = windowsBox<RyVerticalLayout>(ui.vpnUsersPanel, 0, 0);
    pageLayout->addWidget(ui.vpnUsersPanel, 1);

    RyWidget* row = windowsStyledWidget(ui.vpnUsersPanel, panelStyle());
    auto* rowLayout = windowsBox<RyHorizontalLayout>(row, 0, 8);
    panelLayout->addWidget(row, 1);

    RyWidget* catalogCard = windowsStyledWidget(row, cardStyle());
    auto* catalogLayout = windowsBox<RyVerticalLayout>(catalogCard, 10, 6);
    catalogLayout->addWidget(makeSectionCaption("VPN CATALOG", catalogCard));
    catalogLayout->addWidget(makeTitleLabel("Visible VPNs", 17, catalogCard));
    ui.catalogStatusLabel = windowsLabel(catalogCard, "No VPN catalog loaded", labelStyleSheet(147, 167, 174, 11));
    catalogLayout->addWidget(ui.catalogStatusLabel);
    ui.vpnView = new VpnHotspotListView(catalogCard);
    ui.vpnModel = new VpnHotspotListModel(ui.vpnView);
    ui.vpnView->setItemDelegate(new VpnHotspotItemDelegate());
    ui.vpnView->setModel(ui.vpnModel);
    applyStyleSheet(ui.vpnView, listViewStyle());
    catalogLayout->addWidget(ui.vpnView, 1);
    // The catalog has stretch 0 and a width of 320, the users card stretch 1, so extra width goes
    // to the users. In a row 1000 wide, the spacing of 8 leaves them 1000 - 320 - 8 = 672.
    rowLayout->addWidget(catalogCard, 0, 320);

    RyWidget* usersCard = windowsStyledWidget(row, cardStyle());
    auto* usersLayout = windowsBox<RyVerticalLayout>(usersCard, 10, 6);
    usersLayout->addWidget(makeSectionCaption("VPN USERS", usersCard));
    // labelStyle takes the size first, labelStyleSheet takes it last. Both take four ints, so a
    // mix-up compiles: here 17 is the size and (241, 245, 246) the colour.
    ui.selectedVpnTitleLabel = windowsLabel(usersCard, "Select a VPN", labelStyle(17, 241, 245, 246));
    windowsMinimumHeight(ui.selectedVpnTitleLabel, 26);
    usersLayout->addWidget(ui.selectedVpnTitleLabel);
    ui.selectedVpnDetailLabel = windowsLabel(usersCard, "", labelStyleSheet(147, 167, 174, 11));
    // The floor keeps room for this line whatever text it holds, so the list below does not shift
    // when a one-line text is set or cleared.
    windowsMinimumHeight(ui.selectedVpnDetailLabel, 18);
    usersLayout->addWidget(ui.selectedVpnDetailLabel);
    ui.vpnUsersStatusLabel =
        windowsLabel(usersCard, "Select a VPN to inspect its users", labelStyleSheet(147, 167, 174, 11));
    windowsMinimumHeight(ui.vpnUsersStatusLabel, 18);
    usersLayout->addWidget(ui.vpnUsersStatusLabel);
    ui.endpointView = new VpnEndpointListView(usersCard);
    ui.endpointModel = new VpnEndpointListModel(ui.endpointView);
    ui.endpointView->setItemDelegate(new VpnEndpointItemDelegate());
    ui.endpointView->setModel(ui.endpointModel);
    applyStyleSheet(ui.endpointView, listViewStyle());
    usersLayout->addWidget(ui.endpointView, 1);
    rowLayout->addWidget(usersCard, 1);
    return page;
}

// Stacks three cards: the header with the filtering switch, the form with the traffic fields, and
// the destination ranges, which get the spare height. The input fields of the last two are made
// first as children of the form card. They can start there because makeCaptionedField re-parents
// the field it is given.
RyWidget* buildFilteringPage(RyTabWidget* tabs, ConsoleUi& ui)
{
    RyWidget* page = windowsStyledWidget(tabs, panelStyle());
    auto* pageLayout = windowsBox<RyVerticalLayout>(page, 0, 6);

    RyWidget* headerCard = windowsStyledWidget(page, cardStyle());
    auto* headerLayout = windowsBox<RyHorizontalLayout>(headerCard, 10, 8);
    RyWidget* headerBlock = windowsStyledWidget(headerCard, transparentContainerStyle());
    auto* headerBlockLayout = windowsBox<RyVerticalLayout>(headerBlock, 0, 2);
    headerBlockLayout->addWidget(makeSectionCaption("LOCAL FILTERING", headerBlock));
    headerBlockLayout->addWidget(makeTitleLabel("Traffic policy", 18, headerBlock));
    headerBlockLayout->addWidget(makeMutedLabel("These rules only affect the local HalvoVpnAgent.", headerBlock));
    headerLayout->addWidget(headerBlock, 1);
    ui.filteringActiveCheck = windowsCheckBox(headerCard, "Filtering active");
    headerLayout->addWidget(ui.filteringActiveCheck, 0, 180);
    pageLayout->addWidget(headerCard);

    RyWidget* formCard = windowsStyledWidget(page, cardStyle());
    auto* formLayout = windowsBox<RyVerticalLayout>(formCard, 10, 8);
    ui.protocolCombo = windowsCombo(formCard, {"All", "TCP", "UDP", "ICMP"});
    ui.forwardModeCombo = windowsCombo(formCard, {"Bridge", "Log only"});
    ui.sourceIpEdit = windowsLineEdit(formCard, "Any source IP");
    ui.destinationIpEdit = windowsLineEdit(formCard, "Any destination IP");
    // The two start values are the ends of the range set by windowsSpinBox, so the pair begins
    // with the widest span, 0 to 65535.
    ui.portMinSpin = windowsSpinBox(formCard, 0);
    ui.portMaxSpin = windowsSpinBox(formCard, 65535);
    ui.routeAllCheck = windowsCheckBox(formCard, "Route all traffic through TUN");
    ui.meshTransportCombo = windowsCombo(formCard, {"Auto (UDP preferred)", "UDP only", "WSS only"});
    ui.relayStateLabel = makeMutedLabel("UDP relay state: unknown", formCard);
    // Made with the form's fields but shown in the ranges card: its makeCaptionedField call
    // further down moves it there.
    ui.rangeModeCombo = windowsCombo(formCard, {"Allow All", "Allow Only listed", "Block Only listed"});
    // These two edits get no cell in the grid and no caption. They are handed to the range rules
    // editor through setRangeEdits, and the pointers in ui reach the same two objects.
    ui.allowRangesEdit = windowsLineEdit(formCard, "");
    ui.blockRangesEdit = windowsLineEdit(formCard, "");

    RyWidget* grid = windowsStyledWidget(formCard, transparentContainerStyle());
    auto* gridLayout = new RyGridLayout();
    gridLayout->setMargin(0);
    gridLayout->setHorizontalSpacing(10);
    gridLayout->setVerticalSpacing(8);
    // Equal stretch shares the width evenly between the columns. A grid 410 wide has 400 left
    // after the spacing of 10, so 200 for each column, as long as the minimum widths allow it.
    gridLayout->setColumnStretch(0, 1);
    gridLayout->setColumnStretch(1, 1);
    grid->setLayout(gridLayout);
    struct GridCell {
        const char* caption;
        RyWidget* field;
    };
    // A position in the table is the position in the grid: cells[2][1] puts "Port maximum" in row
    // 2, column 1. The bounds 4 and 2 are repeated in the loops and must change with the table.
    // The entries copy the pointers from ui, so the fields have to exist before this point.
    const GridCell cells[4][2] = {
        {{"Protocol", ui.protocolCombo}, {"Forward mode", ui.forwardModeCombo}},
        {{"Source IP", ui.sourceIpEdit}, {"Destination IP", ui.destinationIpEdit}},
        {{"Port minimum", ui.portMinSpin}, {"Port maximum", ui.portMaxSpin}},
        {{"Routing mode", ui.routeAllCheck}, {"Mesh transport", ui.meshTransportCombo}},
    };
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 2; ++column) {
            const GridCell& cell = cells[row][column];
            // The grid receives the caption container, not the field. Hiding a field through its
            // ui pointer therefore leaves its caption visible; to hide both, hide the field's
            // parent.
            gridLayout->addWidget(makeCaptionedField(RyString(cell.caption), cell.field, grid), row, column);
        }
    }
    formLayout->addWidget(grid, 1);
    formLayout->addWidget(ui.relayStateLabel);
    pageLayout->addWidget(formCard);

    RyWidget* rangesCard = windowsStyledWidget(page, cardStyle());
    auto* rangesLayout = windowsBox<RyVerticalLayout>(rangesCard, 10, 8);
    RyWidget* rangesRow = windowsStyledWidget(rangesCard, transparentContainerStyle());
    auto* rangesRowLayout = windowsBox<RyHorizontalLayout>(rangesRow, 0, 10);
    RyWidget* rangesBlock = windowsStyledWidget(rangesRow, transparentContainerStyle());
    auto* rangesBlockLayout = windowsBox<RyVerticalLayout>(rangesBlock, 0, 2);
    rangesBlockLayout->addWidget(makeSectionCaption("DESTINATION RANGES", rangesBlock));
    rangesBlockLayout->addWidget(makeTitleLabel("Allow / block list", 17, rangesBlock));
    rangesBlockLayout->addWidget(
        makeMutedLabel("Use explicit rows instead of comma-separated text to manage the stored network list.", rangesBlock));
    rangesRowLayout->addWidget(rangesBlock, 1);
    rangesRowLayout->addWidget(makeCaptionedField("Range mode", ui.rangeModeCombo, rangesRow), 0, 280);
    rangesLayout->addWidget(rangesRow);
    ui.rangeRulesEditor = new VpnRangeRulesEditor(rangesCard);
    ui.rangeRulesEditor->setRangeEdits(ui.allowRangesEdit, ui.blockRangesEdit);
    // The editor's rule mode follows "Range mode" (clamped by the editor).
    VpnRangeRulesEditor* editor = ui.rangeRulesEditor;
    // Copies the combo's start index once, because the signal below reports only later changes.
    // Without this call the editor and the combo could disagree until the user picks another mode.
    editor->setRangeMode(ui.rangeModeCombo->currentIndex());
    // The editor is both the context and the captured pointer, which ties the connection to the
    // object the lambda uses. Picking "Block Only listed" sends index 2, and the editor is given
    // 2.
    RyObject::connectWithContext(ui.rangeModeCombo, &RyComboBox::currentIndexChanged, editor,
                                 [editor](int index) { editor->setRangeMode(index); });
    rangesLayout->addWidget(ui.rangeRulesEditor, 1);
    pageLayout->addWidget(rangesCard, 1);
    return page;
}

// Puts a status card above the log card. Only the log card has stretch, so a taller window gives
// its extra height to the log. The label's text is a start value, replaced later through
// ui.monitorStatusLabel.
RyWidget* buildMonitorPage(RyTabWidget* tabs, ConsoleUi& ui)
{
    RyWidget* page = windowsStyledWidget(tabs, panelStyle());
    auto* pageLayout = windowsBox<RyVerticalLayout>(page, 0, 4);

    RyWidget* statusCard = windowsStyledWidget(page, cardStyle());
    windowsMinimumHeight(statusCard, 40);
    auto* statusLayout = windowsBox<RyHorizontalLayout>(statusCard, 8, 6);
    ui.monitorStatusLabel = windowsLabel(statusCard, "No local VPN  |  TUN down  |  RX 0  |  TX 0  |  DROP 0",
                                         labelStyleSheet(214, 224, 227, 12));
    windowsMinimumHeight(ui.monitorStatusLabel, 22);
    statusLayout->addWidget(ui.monitorStatusLabel, 1);
    RyWidget* buttons = windowsStyledWidget(statusCard, transparentContainerStyle());
    auto* buttonsLayout = windowsBox<RyHorizontalLayout>(buttons, 0, 6);
    ui.clearLogButton = new RyPushButton(RyString("Clear Log"), buttons);
    applyStyleSheet(ui.clearLogButton, secondaryButtonStyle());
    windowsMinimumHeight(ui.clearLogButton, 30);
    buttonsLayout->addWidget(ui.clearLogButton, 0, 82);
    statusLayout->addWidget(buttons);
    pageLayout->addWidget(statusCard);

    RyWidget* logCard = windowsStyledWidget(page, cardStyle());
    auto* logLayout = windowsBox<RyVerticalLayout>(logCard, 8, 2);
    ui.logView = new RyCodeEditor(logCard);
    // A null result skips only the repaint connection; the view is still placed in the card.
    if (HalvoVpnLogSyntaxHighlighter* highlighter = setUpLogView(ui.logView, logViewTheme())) {
        RyCodeEditor* view = ui.logView;
        // Asks for a repaint when the formatting changes, so that new colours show without waiting
        // for another event to redraw the view.
        RyObject::connectWithContext(highlighter, &RySyntaxHighlighter::formattingChanged, view,
                                     [view] { view->update(); });
    }
    logLayout->addWidget(ui.logView, 1);
    pageLayout->addWidget(logCard, 1);
    return page;
}

}  // namespace

// The single source of the hint in the e-mail field. Unlike the helpers above it has external
// linkage, so other code can use the same text.
RyString emailPlaceholderText()
{
    return RyString("name@example.com");
}

// Meant to run once per window: a second call would add another menu, status light and tab widget,
// and leave ui pointing at the newer ones. A null window returns before ui is touched.
void buildMainWindowContent(RyMainWindow* window, ConsoleUi& ui)
{
    if (window == nullptr) {
        return;
    }
    applyStyleSheet(window, windowBackgroundStyle());
    // The code below relies on the menu bar, the status bar and the central widget being there, so
    // the chrome has to be in place before the first of them is fetched.
    window->ensureChrome();

    RyMenuBar* menuBar = window->menuBar();
    applyStyleSheet(menuBar, menuBarStyle());
    windowsMinimumHeight(menuBar, 24);
    ui.sessionMenu = menuBar->addMenu(RyString("Session"));
    // A negative index means that no menu is open. If adding the menu left one open, it is closed,
    // so the window does not start with a menu dropped down.
    if (menuBar->openIndex() >= 0) {
        menuBar->closeMenu();
    }

    RyStatusBar* statusBar = window->statusBar();
    applyStyleSheet(statusBar, statusBarStyle());
    statusBar->showMessage(RyString("Native console ready"));
    ui.statusLight = new RyStatusLight(statusBar);
    ui.statusLight->setDiameter(14);
    // The minimum is 4 px more than the diameter each way, so a centred light has (18 - 14) / 2 =
    // 2 px clear on each side.
    ui.statusLight->setMinimumSize(18, 18);
    ui.statusLight->setState(0);
    statusBar->addPermanentWidget(ui.statusLight);

    // Also the parent of the proxy browser and the timers in ConsoleScope, so this pointer must be
    // set before those are made.
    ui.centralWidget = window->centralWidget();
    applyStyleSheet(ui.centralWidget, panelStyle());
    auto* centralLayout = windowsBox<RyVerticalLayout>(ui.centralWidget, 6, 6);
    ui.tabs = new RyTabWidget(ui.centralWidget);
    applyStyleSheet(ui.tabs, darkTabWidgetStyle());
    ui.tabs->setAccentColor(accentColor());
    centralLayout->addWidget(ui.tabs, 1);

    RyWidget* vpns = buildVpnsPage(ui.tabs, ui);
    RyWidget* filtering = buildFilteringPage(ui.tabs, ui);
    RyWidget* monitor = buildMonitorPage(ui.tabs, ui);
    // The order of these calls fixes the tab indices: 0 for VPNs, 1 for Filtering, 2 for Monitor.
    // Code that selects a tab by index depends on it.
    ui.tabs->addTab(vpns, RyString("VPNs"));
    ui.tabs->addTab(filtering, RyString("Filtering"));
    ui.tabs->addTab(monitor, RyString("Monitor"));
}

// Uses the window itself as the panel's host. There is no ensureChrome call, so the content sits
// in a layout on the window and not in a central widget. A null window leaves ui as it was.
void buildSignInWindow(RyMainWindow* window, ConsoleUi& ui)
{
    if (window == nullptr) {
        return;
    }
    window->setWindowTitle(RyString("HALVO VPN"));
    window->setWindowFlags(WindowFlags::fromBits(6));
    applyStyleSheet(window, signInWindowStyle());
    buildSignInPanel(window, ui);
}

// Takes the same steps as buildSignInWindow, with the loading overlay as content. The sheet set
// here is the one buildConnectingPanel picks for a main-window host, so its applyStyleSheet call
// finds the same text and does nothing.
void buildConnectingWindow(RyMainWindow* window, ConsoleUi& ui)
{
    if (window == nullptr) {
        return;
    }
    window->setWindowTitle(RyString("HALVO VPN"));
    window->setWindowFlags(WindowFlags::fromBits(6));
    applyStyleSheet(window, connectingWindowStyle());
    buildConnectingPanel(window, ui);
}

// Stacks the header, a 1 px divider and the body; inside the body only the card stretches. On a
// host 600 high, header and divider leave 557 for the body. Its margins take 56, and title,
// subtitle, button holder and status line take 28 + 20 + 40 + 28 = 116, so the card gets 385.
void buildSignInPanel(RyWidget* host, ConsoleUi& ui)
{
    if (host == nullptr) {
        return;
    }
    applyStyleSheet(host, panelStyle());
    // The host and the frames inside it refuse focus, so that it goes to the input controls and
    // not to the areas around them.
    host->setFocusPolicy(FocusPolicyEnum::NoFocus);
    auto* hostLayout = windowsBox<RyVerticalLayout>(host, 0, 0);

    RyWidget* header = windowsStyledWidget(host, signInHeaderStyle());
    header->setFocusPolicy(FocusPolicyEnum::NoFocus);
    // The height is given twice, here and as the last argument when the header is added to the
    // layout. Keep both numbers equal when changing one. The same holds for the divider, title,
    // subtitle, button holder and status line.
    windowsFixHeight(header, 42);
    auto* headerLayout = windowsBox<RyHorizontalLayout>(header, 18, 6);
    headerLayout->addWidget(windowsLabel(header, "HALVO VPN", sectionLabelStyleSheet()));
    headerLayout->addWidget(windowsLabel(header, "Console", labelStyleSheet(147, 167, 174, 11)));
    // The stretch at the end takes the free width, which keeps both labels together at the left.
    headerLayout->addStretch(1);
    hostLayout->addWidget(header, 0, 42);

    RyWidget* divider = windowsStyledWidget(host, signInDividerStyle());
    divider->setFocusPolicy(FocusPolicyEnum::NoFocus);
    windowsFixHeight(divider, 1);
    hostLayout->addWidget(divider, 0, 1);

    RyWidget* body = windowsStyledWidget(host, panelStyle());
    body->setFocusPolicy(FocusPolicyEnum::NoFocus);
    auto* bodyLayout = windowsBox<RyVerticalLayout>(body, 28, 0);
    RyLabel* title = makeTitleLabel("Sign in", 20, body);
    windowsFixHeight(title, 28);
    bodyLayout->addWidget(title, 0, 28);
    RyLabel* subtitle = windowsLabel(body, "Connect to your HALVO workspace to manage VPN networks.",
                                     labelStyleSheet(147, 167, 174, 11));
    windowsFixHeight(subtitle, 20);
    bodyLayout->addWidget(subtitle, 0, 20);

    ui.signInCard = windowsStyledWidget(body, signInCardStyle());
    ui.signInCard->setFocusPolicy(FocusPolicyEnum::NoFocus);
    auto* cardLayout = windowsBox<RyVerticalLayout>(ui.signInCard, 18, 10);
    ui.baseUrlEdit = windowsLineEdit(ui.signInCard, "");
    ui.baseUrlEdit->setText(defaultControlServerBaseUrl());
    // Read-only, not disabled, so the field keeps its normal look instead of the sheet's
    // ":disabled" block. customBaseUrlCheck is not connected in this builder, so ticking it does
    // not unlock the field by itself.
    ui.baseUrlEdit->setReadOnly(true);
    cardLayout->addWidget(makeCaptionedField("Base URL", ui.baseUrlEdit, ui.signInCard));
    ui.customBaseUrlCheck = windowsCheckBox(ui.signInCard, "Custom base URL");
    cardLayout->addWidget(ui.customBaseUrlCheck);
    ui.emailEdit = windowsLineEdit(ui.signInCard, "");
    ui.emailEdit->setPlaceholder(emailPlaceholderText());
    cardLayout->addWidget(makeCaptionedField("Email", ui.emailEdit, ui.signInCard));
    // Only the target, the limits and the look are set here. The completer is given no entries;
    // ui.emailCompleter is the way to supply them later.
    ui.emailCompleter = new RyCompleter(ui.emailEdit);
    ui.emailCompleter->setWidget(ui.emailEdit);
    ui.emailCompleter->setMaxVisibleItems(6);
    (void)CompleterKeyFilter::attach(ui.emailEdit, ui.emailCompleter);
    // The look is set only if the completer has a pop-up. Six visible rows of 28 px come to 168
    // px, and the viewport margin is on top of that.
    if (RyListView* popup = ui.emailCompleter->popup()) {
        applyStyleSheet(popup, emailCompleterPopupStyle());
        popup->setRowHeight(28);
        popup->setViewportMargin(2);
    }
    ui.passwordEdit = windowsLineEdit(ui.signInCard, "Password");
    ui.passwordEdit->setEchoMode(EchoModeEnum::PasswordEcho);
    cardLayout->addWidget(makeCaptionedField("Password", ui.passwordEdit, ui.signInCard));
    bodyLayout->addWidget(ui.signInCard, 1);

    RyWidget* holder = windowsStyledWidget(body, signInButtonHolderStyle());
    holder->setFocusPolicy(FocusPolicyEnum::NoFocus);
    windowsFixHeight(holder, 40);
    auto* holderLayout = windowsBox<RyHorizontalLayout>(holder, 0, 0);
    ui.signInButton = new RyPushButton(RyString("Sign In"), holder);
    ui.signInButton->setDefaultStyleSheet(signInButtonStyle());
    // Stretch 1 in a holder without margins lets the button fill the whole bar, with the holder's
    // orange directly behind it.
    holderLayout->addWidget(ui.signInButton, 1);
    bodyLayout->addWidget(holder, 0, 40);

    ui.signInStatusLabel = windowsLabel(body, "Sign in with your user account", labelStyleSheet(147, 167, 174, 11));
    windowsFixHeight(ui.signInStatusLabel, 28);
    bodyLayout->addWidget(ui.signInStatusLabel, 0, 28);
    hostLayout->addWidget(body, 1);
}

// The layout holds one transparent widget that fills the host. The overlay is a separate child
// outside the layout and follows the host's size through setAutoFillParent. A null host returns
// early and leaves ui.connectingOverlay unchanged.
void buildConnectingPanel(RyWidget* host, ConsoleUi& ui)
{
    if (host == nullptr) {
        return;
    }
    // A main-window host already carries the same colours under its own
    // class; its sheet stays as it is.
    applyStyleSheet(host, dynamic_cast<RyMainWindow*>(host) != nullptr ? connectingWindowStyle()
                                                                        : connectingPanelStyle());
    host->setFocusPolicy(FocusPolicyEnum::NoFocus);
    auto* hostLayout = windowsBox<RyVerticalLayout>(host, 0, 0);
    hostLayout->addWidget(windowsStyledWidget(host, transparentContainerStyle()), 1);

    auto* overlay = new RyLoadingOverlay(host);
    overlay->setAutoFillParent(true);
    overlay->setBlockInput(true);
    // With backdrop and panel off and a fully transparent overlay colour, the host's own
    // background stays visible behind the ring and the text.
    overlay->setShowBackdrop(false);
    overlay->setShowPanel(false);
    overlay->setOverlayColor(RyString("rgba(0, 0, 0, 0)"));
    overlay->setSpinnerStyle(RyString("ring"));
    overlay->setSpinnerSize(112);
    overlay->setSpinnerThickness(8);
    overlay->setSegmentCount(18);
    overlay->setSpinnerSweepDegrees(260);
    overlay->setAnimationInterval(18);
    // The three spinner colours repeat accentColor(), (220, 154, 84), as text: opaque for the
    // ring, alpha 0.16 for the trail and 0.24 for the glow. A changed accent has to be carried
    // over here by hand.
    overlay->setSpinnerColor(RyString("rgb(220, 154, 84)"));
    overlay->setSpinnerTrailColor(RyString("rgba(220, 154, 84, 0.16)"));
    overlay->setSpinnerGlowColor(RyString("rgba(220, 154, 84, 0.24)"));
    overlay->setTextColor(RyString("rgb(226, 232, 235)"));
    overlay->setText(RyString("Connecting..."));
    overlay->setBoxPadding(28);
    overlay->setBoxSpacing(20);
    // The overlay's own sheet names every look key with the built-in values
    // and a sheet key outranks the property: without it the properties
    // above decide.
    overlay->setStyleSheet(RyString());
    ui.connectingOverlay = overlay;
}
