// ConsoleLoginFlow: sign-in, the agent's session reports and sign-out, with
// the login settings kept on disk (organisation "HALVO", application
// "HalvoVpnConsole", group "login": "baseUrl", "lastEmail", "emailHistory").
//
// The console never talks to the control server: it hands the form to the
// agent ("loginUser") and learns the outcome from "authState". A call that
// fails on the way (no answer, a full queue) puts the session back where it
// was before the click with "Client agent did not answer"; a refusal from
// the agent's handler is answered by "authState" as usual.
//
// Stored texts are bounded (2048 bytes) and an address or base URL holding
// control characters is not stored: a line feed would split the history.
//
// Main thread only.
#pragma once

#include "core/types/RyList.h"
#include "core/types/RyString.h"

#include <functional>

class ConsoleScope;

class ConsoleLoginFlow {
public:
    static constexpr int kMaxHistory = 8;
    static constexpr int kMaxStoredBytes = 2048;

    explicit ConsoleLoginFlow(ConsoleScope& scope);

    // Trimmed; the default base URL when that is empty.
    static RyString normalizeBaseUrl(const RyString& text);
    // Trimmed entries, empty ones dropped, ASCII case-insensitive repeats
    // dropped (the first as written wins), at most eight.
    static RyList<RyString> normalizeEmailHistory(const RyList<RyString>& entries);
    // Whether a text may be stored: within the byte bound, no control
    // characters.
    static bool storable(const RyString& text);

    static RyString loadBaseUrl();
    static RyString loadLastEmail();
    static RyList<RyString> loadEmailHistory();
    // Nothing for an empty (trimmed) or unstorable e-mail; an unstorable
    // base URL stores the default instead.
    static void saveLogin(const RyString& baseUrl, const RyString& email);

    void syncLoginSettings(const RyString& baseUrl, const RyString& email);
    void signIn();
    void applyLoginReply(const RyString& payload);
    void signOut();

    // The sign-in window's focus step (preferring the password field).
    std::function<void(bool)> focusSignInField;

private:
    ConsoleScope& scope_;
};
