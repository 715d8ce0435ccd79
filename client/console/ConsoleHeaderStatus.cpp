/*
 * Turns the session state into what the console shows: status labels, sign-in fields, the status
 * bar line and one of three windows. refreshHeaderStatus is the centre; it writes to its widgets
 * only where a value differs, then switches windows when the page worked out from the state is not
 * the stored one. State, widgets and windows are shared through ConsoleScope, and ConsoleMonitor
 * handles the connection announcement. Each show method hides the other two windows before it
 * brings its own forward. showWindowForState picks a window directly from the state, whatever page
 * is stored.
 */
#include "client/console/ConsoleHeaderStatus.h"

#include "client/console/ConsoleUi.h"
#include "client/console/ConsoleMonitor.h"
#include "client/console/ConsoleSessionState.h"
#include "client/console/ConsoleTexts.h"
#include "client/console/ConsoleTheme.h"
#include "client/console/TrayWindow.h"
#include "core/gui/itemviews/RyCompleter.h"
#include "core/gui/widgets/RyCheckBox.h"
#include "core/gui/widgets/RyLabel.h"
#include "core/gui/widgets/RyLineEdit.h"
#include "core/gui/widgets/RyLoadingOverlay.h"
#include "core/gui/widgets/RyPushButton.h"
#include "core/gui/platform/RyPlatformWindow.h"
#include "core/gui/widgets/RyStatusBar.h"
#include "core/gui/base/RyWidgetPlatform.h"
#include "core/runtime/RyTimer.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace {

// Text and style are compared separately, so a refresh that changes nothing leaves the label
// alone, and a new tone does not set the text again.
void setHeaderStatusLabel(RyLabel* label, const RyString& text, int tone)
{
    if (label == nullptr)
        return;
    if (label->getText() != text)
        label->setText(text);
    const RyString style = statusLabelStyleSheet(tone, 12);
    if (label->getStyleSheet() != style)
        label->setStyleSheet(style);
}

void setHeaderReadOnly(RyLineEdit* edit, bool readOnly)
{
    if (edit != nullptr && edit->getReadOnly() != readOnly)
        edit->setReadOnly(readOnly);
}

}  // namespace

RyPoint centredTopLeft(const RyRect& workArea, int width, int height)
{
    // In 64 bits: a manager's or a caller's numbers may be anything.
    const auto half = [](std::int32_t whole, int part) {
        // A window larger than the area gets offset 0 and so starts at the area's edge: width 1000
        // in 800 gives 0, not -100. An area at x 100 and 1920 wide places a window of 800 at 100 +
        // 560 = 660.
        return std::max<std::int64_t>(0, (std::int64_t(whole) - part) / 2);
    };
    const auto clamp = [](std::int64_t v) {
        // The sum of position and offset can leave the 32-bit range, so it is limited before the
        // narrowing cast.
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
    };
    return RyPoint(clamp(workArea.x + half(workArea.width, width)), clamp(workArea.y + half(workArea.height, height)));
}

ConsoleHeaderStatus::ConsoleHeaderStatus(ConsoleScope& scope, ConsoleMonitor& monitor)
    : scope_(scope), monitor_(monitor)
{
}

void ConsoleHeaderStatus::refreshHeaderStatus()
{
    ConsoleSessionState& state = *scope_.state;
    ConsoleUi& ui = scope_.ui;
    const bool signedIn = isSignedIn(state.backendConnected, state.authState);
    const RyString sessionText = authStatusText(state.backendConnected, state.authState, state.authMessage);
    const RyString catalogText = catalogStatusText(state.catalogState, state.catalogMessage);
    const RyString usersText = endpointStatusText(state.selectedHotspotId, state.endpointState, state.endpointMessage);

    setHeaderStatusLabel(ui.signInStatusLabel, sessionText, statusTone(!state.authMessage.isEmpty(), signedIn));
    setHeaderStatusLabel(ui.catalogStatusLabel, catalogText,
                   statusTone(!state.catalogMessage.isEmpty(), state.catalogState == "ready"));
    setHeaderStatusLabel(ui.vpnUsersStatusLabel, usersText,
                   statusTone(!state.endpointMessage.isEmpty(), state.endpointState == "ready"));

    if (ui.signInButton != nullptr) {
        // The button is off while the backend is disconnected or a sign-in, restore or sign-out is
        // running. Being signed in does not disable it.
        const bool enable = state.backendConnected && state.authState != "authenticating" &&
                            state.authState != "restoring" && state.authState != "logging_out";
        if (ui.signInButton->isEnabled() != enable)
            ui.signInButton->setEnabled(enable);
    }
    setHeaderReadOnly(ui.emailEdit, signedIn);
    setHeaderReadOnly(ui.passwordEdit, signedIn);
    // The base address can be edited only when signed out and with the check box in state 2.
    // Without a check box it stays read-only.
    const bool custom = ui.customBaseUrlCheck != nullptr && ui.customBaseUrlCheck->checkState() == 2;
    setHeaderReadOnly(ui.baseUrlEdit, signedIn || !custom);
    // The state wins over the field: text typed here survives the next refresh only if it has
    // reached state.baseUrl by then.
    if (ui.baseUrlEdit != nullptr && ui.baseUrlEdit->getText() != state.baseUrl)
        ui.baseUrlEdit->setText(state.baseUrl);
    if (ui.emailEdit != nullptr) {
        // The signed-in address always replaces the field's text. The last used one only fills a
        // blank field, so a refresh does not overwrite an address being typed.
        if (!state.signedInEmail.isEmpty()) {
            if (ui.emailEdit->getText() != state.signedInEmail)
                ui.emailEdit->setText(state.signedInEmail);
        } else if (ui.emailEdit->getText().trimmed().isEmpty() && !state.lastEmail.isEmpty()) {
            ui.emailEdit->setText(state.lastEmail);
        }
    }
    updateProgressText();

    if (scope_.mainWindow != nullptr && scope_.mainWindow->hasChrome()) {
        RyString message = sessionText + "  |  " + catalogText + "  |  " + usersText;
        if (!state.activeHotspotId.isEmpty())
            message += "  |  Local VPN " + state.activeHotspotId;
        RyStatusBar* bar = scope_.mainWindow->statusBar();
        // The bar is repainted only when the joined message changed; a missing bar or label is
        // skipped.
        RyLabel* messageLabel = bar != nullptr ? bar->messageLabel() : nullptr;
        if (messageLabel != nullptr && messageLabel->getText() != message) {
            messageLabel->setText(message);
            bar->update();
        }
    }
    monitor_.updateMonitorStatus();

    const std::int32_t page = pageForState(state);
    // Windows move only on a change of page, so repeated refreshes do not raise a window that the
    // user has hidden.
    if (page != state.currentPage) {
        // Stored even when starting hidden. Later refreshes on the same page then show nothing,
        // and the window waits for showWindowForState.
        state.currentPage = page;
        if (!state.startingHidden) {
            if (page == kConsolePageConnecting)
                showConnectingWindow();
            else if (page == kConsolePageSignIn)
                showSignInWindow();
            else if (!monitor_.shouldAnnounceConnection())
                showMainWindow();
        }
    }
    monitor_.announceConnection();
}

void ConsoleHeaderStatus::updateProgressText()
{
    const ConsoleSessionState& state = *scope_.state;
    RyLoadingOverlay* overlay = scope_.ui.connectingOverlay;
    if (overlay == nullptr)
        return;
    const RyString text = progressText(state.backendConnected, state.authState, state.progressTick);
    if (overlay->text() != text)
        overlay->setText(text);
}

void ConsoleHeaderStatus::advanceProgressTick()
{
    ConsoleSessionState& state = *scope_.state;
    // Runs 0, 1, 2, 3 and back to 0. It advances even while the overlay is idle, but the text is
    // rebuilt only while it is active.
    state.progressTick = (state.progressTick + 1) % 4;
    if (scope_.ui.connectingOverlay != nullptr && scope_.ui.connectingOverlay->active())
        updateProgressText();
}

void ConsoleHeaderStatus::settleWindowChoice()
{
    // Set before the refresh, because the page is worked out from the state that holds this flag.
    scope_.state->windowChoiceSettled = true;
    refreshHeaderStatus();
}

// Signed in is tested before busy, and sign-in is what remains. Unlike a refresh, this shows the
// window even if the page is unchanged, ignores startingHidden and leaves currentPage as it is.
void ConsoleHeaderStatus::showWindowForState()
{
    const ConsoleSessionState& state = *scope_.state;
    if (isSignedIn(state.backendConnected, state.authState))
        showMainWindow();
    else if (isBusy(state.backendConnected, state.authState, state.windowChoiceSettled))
        showConnectingWindow();
    else
        showSignInWindow();
}

void ConsoleHeaderStatus::focusSignInField(bool preferPassword)
{
    ConsoleScope* scope = &scope_;
    // Deferred to the event loop, so it runs after the caller has finished showing the window. The
    // lambda holds the scope and not this object, so the scope must outlive the pending shot.
    RyTimer::singleShot(0, [scope, preferPassword] {
        TrayWindow* window = scope->signInWindow.get();
        // Checked when the shot runs, as the window may have been hidden or released since the
        // request.
        if (window == nullptr || !window->isVisible())
            return;
        ConsoleUi& ui = scope->ui;
        if (ui.emailCompleter != nullptr && ui.emailCompleter->isPopupVisible())
            ui.emailCompleter->hidePopup();
        // A missing or read-only password field falls through to the email field. If neither can
        // be edited, the focus stays where it was.
        if (preferPassword && ui.passwordEdit != nullptr && !ui.passwordEdit->getReadOnly()) {
            ui.passwordEdit->setFocus(true);
        } else if (ui.emailEdit != nullptr && !ui.emailEdit->getReadOnly()) {
            ui.emailEdit->setFocus(true);
            if (ui.emailCompleter != nullptr)
                ui.emailCompleter->refreshForWidget(ui.emailEdit, scope->state->emailHistory);
        }
    });
}

void ConsoleHeaderStatus::setOverlayActive_(bool active)
{
    RyLoadingOverlay* overlay = scope_.ui.connectingOverlay;
    if (overlay != nullptr && overlay->active() != active)
        overlay->setActive(active);
}

void ConsoleHeaderStatus::hideSuggestions_()
{
    if (scope_.ui.emailCompleter != nullptr && scope_.ui.emailCompleter->isPopupVisible())
        scope_.ui.emailCompleter->hidePopup();
}

void ConsoleHeaderStatus::hideIfVisible_(TrayWindow* window)
{
    if (window != nullptr && window->isVisible())
        window->hide();
}

// The window must not be null; bringForward_ checks that before calling.
void ConsoleHeaderStatus::centreInWorkArea_(TrayWindow* window)
{
    RyPlatformWindow* native = window->platformWindow();
    if (native == nullptr)
        return;
    RyWidgetPlatform& platform = widgetPlatform();
    int width = window->width();
    int height = window->height();
    std::optional<RyRect> area;
    // The outer frame is preferred to the widget's own size, so that the window is centred with
    // its decorations.
    if (const std::optional<RyRect> frame = platform.outerFrame(window->nativeWindow())) {
        width = frame->width;
        height = frame->height;
        // The frame's middle selects the work area: a frame at x 2000 and 400 wide asks for the
        // area at 2200. A window across two screens is thus centred on the one that holds its
        // middle.
        area = platform.workAreaAt(frame->x + frame->width / 2, frame->y + frame->height / 2);
    } else {
        // Without a frame the widget's own size is used, with the work area at the origin.
        area = platform.workAreaAt(0, 0);
    }
    if (!area)
        return;
    const RyPoint at = centredTopLeft(*area, width, height);
    native->move(at.x, at.y);
}

void ConsoleHeaderStatus::bringForward_(TrayWindow* window, bool centre)
{
    if (window == nullptr)
        return;
    // A minimised window is restored before and after it is shown: the
    // manager may have kept it iconic across the map.
    window->activateWindow();
    if (!window->isVisible())
        window->show();
    // Placed between the show and the last activation. The main window passes false and keeps its
    // position.
    if (centre)
        centreInWorkArea_(window);
    window->activateWindow();
}

void ConsoleHeaderStatus::showMainWindow()
{
    setOverlayActive_(false);
    hideIfVisible_(scope_.connectingWindow.get());
    hideIfVisible_(scope_.signInWindow.get());
    hideSuggestions_();
    bringForward_(scope_.mainWindow.get(), false);
}

void ConsoleHeaderStatus::showConnectingWindow()
{
    // The tick does not update the text while the overlay is inactive, so it is brought up to date
    // before the overlay starts.
    updateProgressText();
    setOverlayActive_(true);
    hideIfVisible_(scope_.mainWindow.get());
    hideIfVisible_(scope_.signInWindow.get());
    hideSuggestions_();
    bringForward_(scope_.connectingWindow.get(), true);
}

void ConsoleHeaderStatus::showSignInWindow()
{
    setOverlayActive_(false);
    hideIfVisible_(scope_.mainWindow.get());
    hideIfVisible_(scope_.connectingWindow.get());
    hideSuggestions_();
    bringForward_(scope_.signInWindow.get(), true);
    // With an email already filled in, the focus goes to the password. It is requested last
    // because the deferred step gives up unless the window is visible.
    const bool haveEmail = scope_.ui.emailEdit != nullptr && !scope_.ui.emailEdit->getText().trimmed().isEmpty();
    focusSignInField(haveEmail);
}

// Leaves currentPage and the overlay unchanged, so a refresh on the same page does not bring a
// window back; showWindowForState does.
void ConsoleHeaderStatus::hideAllWindows()
{
    hideIfVisible_(scope_.mainWindow.get());
    hideIfVisible_(scope_.signInWindow.get());
    hideIfVisible_(scope_.connectingWindow.get());
}
