// The main window's standard chrome (menu bar, central widget, status bar,
// "?" menu) and the framework's About box.
#include "core/gui/RyMainWindow.h"

#include "core/gui/layout/RyHorizontalLayout.h"
#include "core/gui/layout/RyVerticalLayout.h"
#include "core/gui/platform/RyPlatformWindow.h"
#include "core/gui/text/RyTextEdit.h"
#include "core/gui/widgets/RyDialog.h"
#include "core/gui/widgets/RyLabel.h"
#include "core/gui/widgets/RyMenu.h"
#include "core/gui/widgets/RyMenuBar.h"
#include "core/gui/widgets/RyPushButton.h"
#include "core/gui/widgets/RyStatusBar.h"

namespace {

constexpr const char* kCentralSheet = "RyWidget { background-color: rgba(0,0,0,0); border-width: 0px; }";
constexpr const char* kAboutTextSheet =
    "RyTextEdit { background-color: rgb(255, 255, 255); border-width: 0px; border-radius: 0px; "
    "padding: 2px 4px; color: rgb(31, 41, 55); } "
    "RyPlainTextEdit { background-color: rgb(255, 255, 255); border-width: 0px; border-radius: 0px; "
    "padding: 2px 4px; color: rgb(31, 41, 55); }";
constexpr const char* kAboutCaptionSheet =
    "RyLabel { background-color: rgba(0,0,0,0); border-width: 0px; color: rgb(107, 114, 128); }";
constexpr const char* kAboutSpacerSheet = "RyWidget { background-color: rgba(0,0,0,0); border-width: 0px; }";
constexpr const char* kAboutCloseSheet =
    "RyPushButton { background-color: rgb(55, 65, 81); color: rgb(255, 255, 255); border-radius: 6px; "
    "border-width: 0px; }";
constexpr const char* kAboutTitle = "About Ryvane";
constexpr const char* kAboutFooter = "Ryvane framework";
constexpr int kAboutWidth = 460;
constexpr int kAboutHeight = 380;

// Compares the sheet text first, so a widget that already carries the wanted sheet is not styled a
// second time.
void setSheetWhenDifferent(RyWidget* widget, const char* sheet)
{
    if (widget->getStyleSheet().view() != sheet) {
        widget->setStyleSheet(RyString(sheet));
    }
}

}  // namespace

// Builds the chrome at the first call. The accessors below each start here, which is why they
// return their members without a null check.
void RyMainWindow::ensureChrome()
{
    if (chromeCreated_) {
        return;
    }
    // Set before the first widget is made: an accessor called while the parts below are being
    // built then returns at once instead of starting a second set.
    chromeCreated_ = true;
    menuBar_ = new RyMenuBar(this);
    statusBar_ = new RyStatusBar(this);
    helpMenu_ = menuBar_->addMenu(RyString("?"));
    helpMenu_->addAction(RyString("About..."), [this] { showAbout(); });
    centralWidget_ = new RyWidget(this);
    setSheetWhenDifferent(centralWidget_, kCentralSheet);
    // The bars keep their heights while the window shrinks; the central
    // widget takes what is left.
    menuBar_->setMinimumSize(0, menuBar_->height());
    statusBar_->setMinimumSize(0, statusBar_->height());
    // Filled before it has an owner: no pass runs on a half-built stack.
    chromeLayout_ = new RyVerticalLayout();
    chromeLayout_->setMargin(0);
    chromeLayout_->setSpacing(0);
    chromeLayout_->addWidget(menuBar_);
    // The stretch of 1 goes to the central widget alone; the bars are added without one, so spare
    // height ends up in the centre. The order of these calls is the order from top to bottom.
    chromeLayout_->addWidget(centralWidget_, 1);
    chromeLayout_->addWidget(statusBar_);
    setLayout(chromeLayout_);
}

RyMenuBar* RyMainWindow::menuBar()
{
    ensureChrome();
    return menuBar_;
}

RyStatusBar* RyMainWindow::statusBar()
{
    ensureChrome();
    return statusBar_;
}

RyWidget* RyMainWindow::centralWidget()
{
    ensureChrome();
    return centralWidget_;
}

RyMenu* RyMainWindow::helpMenu()
{
    ensureChrome();
    return helpMenu_;
}

RyWidget* RyMainWindow::contentWidget()
{
    return centralWidget();
}

// Reports the held dialog without building one, so the answer is null until the About box is first
// opened.
RyDialog* RyMainWindow::aboutDialog() const noexcept
{
    return aboutDialog_.data();
}

RyString RyMainWindow::aboutText()
{
    return RyString(
        "<span style=\"color: #6B7280;\">version 1.0</span><br/><br/>"
        "<b>Ryvane</b><br/>"
        "Ryvane is the application framework of the HALVO VPN programs: windows and widgets, an event loop, "
        "and signals shared between local processes.<br/><br/>"
        "<b>What it includes</b><br/>"
        "- Widgets, layouts, dialogs, menus and status bars<br/>"
        "- Signals, slots, properties and style sheets<br/>"
        "- Inter-process signals and remote calls<br/>"
        "- Process launcher and supervision<br/>"
        "- Embedded key-value store<br/><br/>");
}

// Returns the dialog still held from an earlier opening, or builds a new one and leaves it hidden;
// showAbout() decides how it gets on screen. A reused dialog keeps the window icon picked when it
// was built.
RyDialog* RyMainWindow::buildAboutDialog()
{
    if (RyDialog* existing = aboutDialog_.data()) {
        return existing;
    }
    auto* dialog = new RyDialog(this);
    aboutDialog_ = dialog;
    dialog->setUseNativeWindow(true);
    dialog->setMinimumSize(kAboutWidth, kAboutHeight);
    dialog->resize(kAboutWidth, kAboutHeight);
    dialog->setWindowTitle(RyString(kAboutTitle));

    // Layouts are filled first and installed last, so no pass runs on a
    // half-built row.
    RyWidget* content = dialog->contentArea();
    auto* contentLayout = new RyVerticalLayout();
    contentLayout->setMargin(0);
    contentLayout->setSpacing(0);
    auto* text = new RyTextEdit(content);
    text->setReadOnly(true);
    text->setFocusPolicy(FocusPolicyEnum::NoFocus);
    text->setFont(RyFont(RyString("Segoe UI"), 10, 400));
    text->setStyleSheet(RyString(kAboutTextSheet));
    text->setHtml(aboutText().view());
    contentLayout->addWidget(text, 1);
    content->setLayout(contentLayout);

    RyWidget* buttons = dialog->buttonBarWidget();
    auto* buttonLayout = new RyHorizontalLayout();
    buttonLayout->setMargin(0);
    buttonLayout->setSpacing(0);
    auto* caption = new RyLabel(RyString(kAboutFooter), buttons);
    caption->setFont(RyFont(RyString("Segoe UI"), 9, 400));
    caption->setStyleSheet(RyString(kAboutCaptionSheet));
    caption->setMinimumSize(140, 0);
    // Equal minimum and maximum fix the caption at 140 wide. The maximum height is read back and
    // passed through, so just the width is limited.
    caption->setMaximumSize(140, caption->maximumSize().height);
    buttonLayout->addWidget(caption, 0, 140);
    auto* spacer = new RyWidget(buttons);
    spacer->setStyleSheet(RyString(kAboutSpacerSheet));
    // The spacer is the one stretching item of the row and so pushes the Close button to the far
    // end. With no margin or spacing, a bar 460 wide leaves it 460 - 140 - 90 = 230.
    buttonLayout->addWidget(spacer, 1);
    auto* close = new RyPushButton(RyString("Close"), buttons);
    close->setStyleSheet(RyString(kAboutCloseSheet));
    close->setMinimumSize(90, 32);
    close->setMaximumSize(90, 32);
    close->resize(90, 32);
    buttonLayout->addWidget(close, 0, 90);
    buttons->setLayout(buttonLayout);
    // The handler asks the window again: it ends only the dialog the window
    // still holds.
    RyObject::connectWithContext(close, &RyPushButton::clicked, this, [this] {
        if (RyDialog* about = aboutDialog_.data()) {
            about->done(1);
        }
    });
    // The last entry of pictures_ wins over icon_; with neither, the dialog's icon is left as it
    // was.
    if (!pictures_.empty()) {
        dialog->setWindowIcon(pictures_.back());
    } else if (icon_.isSet()) {
        dialog->setWindowIcon(icon_);
    }
    dialog->hide();
    return dialog;
}

// Opens the About box by the first way that works: a dialog already presented is activated, else
// it gets a native window of its own, else it is shown as a modal overlay inside this window.
void RyMainWindow::showAbout()
{
    ensureChrome();
    RyDialog* dialog = buildAboutDialog();
    // A second request while the box is up must not open it again. Without a platform window of
    // its own there is nothing to activate, and the call just returns.
    if (dialog->presentationMode() != 0) {
        if (RyPlatformWindow* own = dialog->ownWindow()) {
            own->activate();
        }
        return;
    }
    dialog->setUseNativeWindow(true);
    // Taken before the opening steps, which may run other code: the plain pointer could not tell
    // that the dialog was deleted meanwhile, so the steps below ask this one before they go on.
    const RyPointer<RyDialog> alive(dialog);
    if (dialog->openNativeWindow()) {
        return;
    }
    if (alive.isNull()) {
        return;
    }
    // No window of its own: modal inside this window.
    dialog->rememberFocus();
    dialog->attachModalOverlay();
    if (RyDialog::ModalOverlay* overlay = dialog->overlay()) {
        overlay->setVisible(true);
        overlay->update();
    }
    if (alive.isNull()) {
        return;
    }
    dialog->show();
    dialog->centerOnParent();
    dialog->update();
    dialog->setFocus(true);
    // The focus change may run handlers too, so the guard is asked once more before shown().
    if (!alive.isNull()) {
        dialog->shown();
    }
}
