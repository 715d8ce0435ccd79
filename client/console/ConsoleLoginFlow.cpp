/*
 * Carries the sign-in form to the agent and folds the agent's session reports back into the
 * session state. signIn and signOut set a provisional auth state, refresh the header and then call
 * the agent; applyLoginReply replaces that state with the reported one and is the step that saves
 * the login settings. The loaders and saveLogin each open their own settings store and share the
 * same normalisation for reading and writing. The session state and the scope both hold a copy of
 * these settings, so syncLoginSettings updates the two together.
 */
#include "client/console/ConsoleLoginFlow.h"

#include "client/common/HalvoAgentApi.h"
#include "client/common/HalvoVpnAgentProxy.h"
#include "client/console/ConsoleSessionState.h"
#include "client/console/ConsoleUi.h"
#include "core/fs/RySettingsStore.h"
#include "core/gui/itemviews/RyCompleter.h"
#include "core/gui/widgets/RyLineEdit.h"
#include "core/types/RyAny.h"

#include <memory>
#include <string>

namespace api = halvo::api;

namespace {

const char* const kLoginOrganisation = "HALVO";
const char* const kLoginApplication = "HalvoVpnConsole";
const char* const kLoginNoAnswer = "Client agent did not answer";

// Folds only A to Z, so the result does not depend on the locale. Bytes outside ASCII pass
// unchanged: two addresses that differ in the case of an accented letter count as different.
std::string loginAsciiLower(const RyString& text)
{
    std::string out = text.toStdString();
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

RyString loginGroupText(RySettingsStore& store, const char* key)
{
    return store.value(RyString(key)).toString();
}

template <typename F>
void runLoginHandler(const F& handler)
{
    if (handler)
        handler();
}

}  // namespace

ConsoleLoginFlow::ConsoleLoginFlow(ConsoleScope& scope) : scope_(scope) {}

RyString ConsoleLoginFlow::normalizeBaseUrl(const RyString& text)
{
    const RyString trimmed = text.trimmed();
    return trimmed.isEmpty() ? defaultControlServerBaseUrl() : trimmed;
}

RyList<RyString> ConsoleLoginFlow::normalizeEmailHistory(const RyList<RyString>& entries)
{
    RyList<RyString> kept;
    std::vector<std::string> folded;
    for (const RyString& entry : entries) {
        // The bound counts kept entries, so blanks and repeats do not use up places.
        if (static_cast<int>(kept.size()) >= kMaxHistory)
            break;
        const RyString trimmed = entry.trimmed();
        if (trimmed.isEmpty())
            continue;
        const std::string key = loginAsciiLower(trimmed);
        bool repeat = false;
        for (const std::string& seen : folded)
            repeat = repeat || seen == key;
        if (repeat)
            continue;
        folded.push_back(key);
        kept.append(trimmed);
    }
    return kept;
}

bool ConsoleLoginFlow::storable(const RyString& text)
{
    if (text.size() > kMaxStoredBytes)
        return false;
    // The cast matters where char is signed: the bytes of a non-ASCII letter would be negative
    // there, compare below 0x20 and be refused as control characters.
    for (const char c : text.toStdString())
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    return true;
}

RyString ConsoleLoginFlow::loadBaseUrl()
{
    RySettingsStore store{RyString(kLoginOrganisation), RyString(kLoginApplication)};
    store.beginGroup("login");
    return normalizeBaseUrl(loginGroupText(store, "baseUrl"));
}

RyString ConsoleLoginFlow::loadLastEmail()
{
    RySettingsStore store{RyString(kLoginOrganisation), RyString(kLoginApplication)};
    store.beginGroup("login");
    return loginGroupText(store, "lastEmail").trimmed();
}

RyList<RyString> ConsoleLoginFlow::loadEmailHistory()
{
    RySettingsStore store{RyString(kLoginOrganisation), RyString(kLoginApplication)};
    store.beginGroup("login");
    return normalizeEmailHistory(loginGroupText(store, "emailHistory").split('\n'));
}

void ConsoleLoginFlow::saveLogin(const RyString& baseUrl, const RyString& email)
{
    const RyString trimmed = email.trimmed();
    if (trimmed.isEmpty() || !storable(trimmed))
        return;
    // The new address goes in front of the stored ones, so normalisation keeps its spelling and
    // drops an older repeat. With eight other addresses stored, the last of them falls off.
    RyList<RyString> history;
    history.append(trimmed);
    for (const RyString& entry : loadEmailHistory())
        history.append(entry);
    RyString joined;
    for (const RyString& entry : normalizeEmailHistory(history)) {
        if (!joined.isEmpty())
            joined += "\n";
        joined += entry;
    }
    const RyString url = normalizeBaseUrl(baseUrl);
    RySettingsStore store{RyString(kLoginOrganisation), RyString(kLoginApplication)};
    store.beginGroup("login");
    store.setValue("baseUrl", RyAny(storable(url) ? url : defaultControlServerBaseUrl()));
    store.setValue("lastEmail", RyAny(trimmed));
    store.setValue("emailHistory", RyAny(joined));
    store.endGroup();
    // Written out here because syncLoginSettings reads the values back through stores of its own
    // right after this call.
    store.sync();
}

// Reads the settings back after saving instead of copying the arguments, so both copies hold the
// normalised form. An e-mail that saveLogin refuses leaves them at what the store already holds.
void ConsoleLoginFlow::syncLoginSettings(const RyString& baseUrl, const RyString& email)
{
    if (email.trimmed().isEmpty())
        return;
    saveLogin(baseUrl, email);
    ConsoleSessionState& state = *scope_.state;
    state.storedBaseUrl = loadBaseUrl();
    state.lastEmail = loadLastEmail();
    state.emailHistory = loadEmailHistory();
    scope_.storedBaseUrl = state.storedBaseUrl;
    scope_.lastEmail = state.lastEmail;
    scope_.emailHistory.assign(state.emailHistory.begin(), state.emailHistory.end());
    if (scope_.ui.emailCompleter != nullptr)
        scope_.ui.emailCompleter->setCandidates(state.emailHistory);
}

void ConsoleLoginFlow::signIn()
{
    ConsoleSessionState& state = *scope_.state;
    ConsoleUi& ui = scope_.ui;
    if (!state.agentProxy || !state.backendConnected)
        return;
    const RyString baseUrl = ui.baseUrlEdit != nullptr ? ui.baseUrlEdit->getText() : state.baseUrl;
    const RyString email = ui.emailEdit != nullptr ? ui.emailEdit->getText() : RyString();
    const RyString password = ui.passwordEdit != nullptr ? ui.passwordEdit->getText() : RyString();
    // Nothing is stored yet: a mistyped address would head the suggestions
    // for good. The agent's report of a signed-in session stores it.
    if (ui.emailCompleter != nullptr && ui.emailCompleter->isPopupVisible())
        ui.emailCompleter->hidePopup();
    // Signing in settles the window choice at once, without waiting for the settle timer.
    state.windowChoiceSettled = true;
    const RyString previousState = state.authState;
    state.authState = "authenticating";
    state.authMessage.clear();
    runLoginHandler(scope_.handlers.refreshHeaderStatus);

    // The local pointer keeps this proxy alive should state.agentProxy be replaced while the call
    // runs. The generation shows afterwards whether the binding is still the one that was called.
    const std::shared_ptr<halvo::HalvoVpnAgentProxy> proxy = state.agentProxy;
    const std::uint64_t generation = state.bindingGeneration;
    const bool answered = proxy->loginUser(baseUrl, email, password, api::kAgentCallTimeoutMs);
    if (ui.passwordEdit != nullptr && !ui.passwordEdit->getText().isEmpty())
        ui.passwordEdit->setText(RyString());
    // A request that never reached the agent gets no "authState" answer.
    if (!answered && !proxy->lastError().isEmpty() && state.bindingGeneration == generation &&
        state.authState == "authenticating") {
        state.authState = previousState;
        state.authMessage = kLoginNoAnswer;
        runLoginHandler(scope_.handlers.refreshHeaderStatus);
    }
}

void ConsoleLoginFlow::applyLoginReply(const RyString& payload)
{
    ConsoleSessionState& state = *scope_.state;
    const RyJsonObject object = halvo::parseJsonObject(payload);
    state.authState = halvo::jsonText(object, "status");
    // An agent without the user's base URL (a fresh start, a session restored
    // without one) reports its default; the custom URL the user saved stays,
    // in the form and in the store. A sign-in against the default stores
    // the default first (signIn), so this never keeps a URL the user left.
    const RyString reported = normalizeBaseUrl(halvo::jsonText(object, "baseUrl"));
    const RyString& fallback = defaultControlServerBaseUrl();
    const bool savedCustom = !state.storedBaseUrl.isEmpty() && state.storedBaseUrl != fallback;
    state.baseUrl = reported == fallback && savedCustom ? state.storedBaseUrl : reported;
    state.signedInEmail = halvo::jsonText(object, "email");
    state.displayName = halvo::jsonText(object, "displayName");
    state.workspaceId = halvo::jsonText(object, "workspaceId");
    state.role = halvo::jsonText(object, "role");
    state.activeHotspotId = halvo::jsonText(object, "activeHotspotId");
    state.authMessage = halvo::jsonText(object, "error");
    // A report without an e-mail saves nothing, so the last address stays stored for the form.
    if (!state.signedInEmail.isEmpty())
        syncLoginSettings(state.baseUrl, state.signedInEmail);
    runLoginHandler(scope_.handlers.refreshCatalogView);
    runLoginHandler(scope_.handlers.refreshSelectedVpnPanel);
    runLoginHandler(scope_.handlers.refreshHeaderStatus);
    // The argument prefers the password field, which signIn empties on each attempt.
    if (!state.authMessage.isEmpty() && focusSignInField)
        focusSignInField(true);
}

void ConsoleLoginFlow::signOut()
{
    ConsoleSessionState& state = *scope_.state;
    if (!state.agentProxy || !state.backendConnected)
        return;
    state.announcedHotspotId.clear();
    state.requestedHotspotId.clear();
    const RyString previousState = state.authState;
    state.authState = "logging_out";
    state.authMessage.clear();
    runLoginHandler(scope_.handlers.refreshHeaderStatus);
    const std::shared_ptr<halvo::HalvoVpnAgentProxy> proxy = state.agentProxy;
    const std::uint64_t generation = state.bindingGeneration;
    // The same test as in signIn: false with an empty lastError is the agent's own refusal, so the
    // old state comes back only after a call that failed on the way.
    if (!proxy->logoutUser(api::kAgentCallTimeoutMs) && !proxy->lastError().isEmpty() &&
        state.bindingGeneration == generation && state.authState == "logging_out") {
        state.authState = previousState;
        state.authMessage = kLoginNoAnswer;
        runLoginHandler(scope_.handlers.refreshHeaderStatus);
    }
}
