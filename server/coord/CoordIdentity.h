// CoordIdentity: users, passwords and sessions of the coordination service:
// sign-in, the bearer-session check, sign-out, the "me" data and the
// workspace list.
//
// Any thread; the store and the clock must outlive it. Sessions last a
// fixed time from sign-in and are never extended by use (agents keep the
// first expiry and would drop a session that was prolonged). Tokens are
// handed out once and kept only as hashes.
//
// Sign-in never tells which e-mails exist: an unknown e-mail costs the same
// scrypt work as a wrong password and gets the same answer, and "Account
// disabled" comes only after the password matched. Five failures per
// e-mail or per source address (per network past a flood of sources, see
// SignInLimiter) within 15 minutes refuse further attempts until the window
// passes. Log lines carry user ids or a hash prefix of
// the e-mail, never a password, token or hash.
#pragma once

#include "server/coord/CoordClock.h"
#include "server/coord/PasswordHasher.h"
#include "server/coord/SignInLimiter.h"
#include "server/coord/store/CoordStore.h"

#include <cstdint>
#include <string>
#include <vector>

class CoordIdentity {
public:
    static constexpr const char* kBadCredentials = "Invalid email or password";
    static constexpr const char* kDisabled = "Account disabled";
    static constexpr const char* kTooManyAttempts = "Too many sign-in attempts, try again later";
    static constexpr const char* kSessionInvalid = "Session expired";
    static constexpr const char* kNoWorkspace = "No workspace available";

    // A session's use is written at most once per step, so a busy agent
    // costs no write per call; the cap's choice of the idle needs no finer.
    static constexpr std::int64_t kSessionUseStepMs = 60000;

    struct Settings {
        std::int64_t sessionLifetimeMs = 14ll * 24 * 3600 * 1000;
        int maxSessionsPerUser = CoordStore::kDefaultMaxSessionsPerUser;
        // Hashes new passwords and checks sign-ins; the service's cost
        // unless a test sets a cheaper one.
        PasswordHasher passwordHasher;
    };

    struct SignedIn {
        std::string token;  // the bearer token, only here
        std::int64_t expiresAtMs = 0;
        UserRecord user;
    };

    // What a valid bearer session names.
    struct Caller {
        UserRecord user;
        SessionRecord session;
    };

    // The "me" data.
    struct Me {
        std::string email;
        std::string displayName;
        std::string workspaceId;
        std::string role;  // "platform_admin" for such users, else the workspace role
    };

    CoordIdentity(CoordStore& store, const CoordClock& clock, Settings settings);

    // Invalid kBadCredentials for a wrong password or an unknown e-mail,
    // Invalid kDisabled for a disabled user with the right password,
    // Unavailable kTooManyAttempts past the limit (before any check).
    CoordResult<SignedIn> signIn(const std::string& email, const std::string& password,
        const std::string& sourceAddress);
    // NotFound kSessionInvalid unless the token names a live session of an
    // enabled user.
    CoordResult<Caller> authenticate(const std::string& token);
    CoordResult<> signOut(const std::string& token);

    // NotFound kNoWorkspace for a user who is no member anywhere (a platform
    // administrator excepted).
    CoordResult<Me> me(const UserRecord& user);
    CoordResult<std::vector<MembershipRecord>> workspaces(const UserRecord& user);

    // A new user with a fresh id and the password's hash; Conflict "User
    // already exists" for a taken e-mail, Invalid for an e-mail without '@'.
    CoordResult<UserRecord> createUser(const std::string& email, const std::string& displayName,
        const std::string& password, bool platformAdmin);
    // Replaces the password; every session of the user ends.
    CoordResult<> setPassword(const std::string& email, const std::string& password);

private:
    static std::string emailTag_(const std::string& normalizedEmail);

    CoordStore& store_;
    const CoordClock& clock_;
    const Settings settings_;
    SignInLimiter limiter_;
};
