/*
 * Signs users in, checks their bearer tokens and manages their accounts on top of the store. A
 * sign-in passes the attempt limiter, the user lookup and the password check before a session is
 * written, and the caller gets a token of which the store sees only the hash. Later calls hash the
 * presented token again to find the session and then load its user afresh. me and workspaces take
 * the user record that authenticate returns. The limiter is the only state that changes inside the
 * object; everything lasting is in the store.
 */
#include "server/coord/CoordIdentity.h"

#include "core/base/RyLogStream.h"
#include "server/coord/CoordTokens.h"

CoordIdentity::CoordIdentity(CoordStore& store, const CoordClock& clock, Settings settings)
    : store_(store), clock_(clock), settings_(settings)
{
}

// Expects the normalized e-mail; otherwise two spellings of one address would get different tags.
std::string CoordIdentity::emailTag_(const std::string& normalizedEmail)
{
    // Enough to tell repeated attempts apart in a log, too little to look up.
    return CoordTokens::hashToken(normalizedEmail).substr(0, 12);
}

CoordResult<CoordIdentity::SignedIn> CoordIdentity::signIn(const std::string& email, const std::string& password,
    const std::string& sourceAddress)
{
    using Result = CoordResult<SignedIn>;
    const std::string normalized = CoordStore::normalizeEmail(email);
    const std::int64_t now = clock_.nowMs();
    // Comes before the lookup and the password check, so a blocked attempt costs no hashing. It is
    // not recorded as another failure either.
    if (limiter_.isBlocked(normalized, sourceAddress, now)) {
        RY_LOG_DEBUG(nullptr) << "sign-in refused " << emailTag_(normalized) << " (too many attempts)";
        return Result::failure(CoordCode::Unavailable, kTooManyAttempts);
    }
    // Shared by the unknown e-mail and the wrong password, which keeps their code, text and
    // failure count identical.
    auto refuse = [&] {
        limiter_.recordFailure(normalized, sourceAddress, now);
        RY_LOG_DEBUG(nullptr) << "sign-in refused " << emailTag_(normalized);
        return Result::failure(CoordCode::Invalid, kBadCredentials);
    };
    const CoordResult<UserRecord> user = store_.findUserByEmail(normalized);
    if (user.code == CoordCode::NotFound) {
        (void)settings_.passwordHasher.verifyDummy(password);
        return refuse();
    }
    // A store error is passed on as it is and does not count against the user or the address.
    if (!user.ok())
        return Result::from(user);
    if (!settings_.passwordHasher.verify(password, user.value.passwordHash))
        return refuse();
    // Tested only after the password matched, so the distinct answer reaches nobody who merely
    // guesses e-mails. It records no failure, but does not clear earlier ones.
    if (user.value.disabled) {
        RY_LOG_DEBUG(nullptr) << "sign-in refused " << user.value.id << " (disabled)";
        return Result::failure(CoordCode::Invalid, kDisabled);
    }
    SignedIn signedIn;
    signedIn.token = CoordTokens::newToken();
    // Must come before the token is hashed: an empty token would still give a hash, and a session
    // would be stored under it.
    if (signedIn.token.empty())
        return Result::failure(CoordCode::Failed, "No random bytes for a session token");
    // Counted from the time read at the start of the call. The default lifetime of 14 days adds
    // 1209600000 ms.
    signedIn.expiresAtMs = now + settings_.sessionLifetimeMs;
    signedIn.user = user.value;
    const CoordResult<SessionRecord> session = store_.createSession(
        SessionRecord{CoordTokens::hashToken(signedIn.token), user.value.id, now, signedIn.expiresAtMs, false, now},
        settings_.maxSessionsPerUser);
    if (!session.ok())
        return Result::from(session);
    // Earlier failures are forgotten only once the session exists, so a sign-in that fails in the
    // store leaves the count standing.
    limiter_.clear(normalized);
    RY_LOG_DEBUG(nullptr) << "sign-in ok " << user.value.id;
    return Result::success(std::move(signedIn));
}

// Finds the session by the token's hash, then its user. A missing session, a missing user and a
// disabled user all get the same answer, while store errors keep their own code.
CoordResult<CoordIdentity::Caller> CoordIdentity::authenticate(const std::string& token)
{
    using Result = CoordResult<Caller>;
    if (token.empty())
        return Result::failure(CoordCode::NotFound, kSessionInvalid);
    const CoordResult<SessionRecord> session = store_.findSession(CoordTokens::hashToken(token), clock_.nowMs());
    if (session.code == CoordCode::NotFound)
        return Result::failure(CoordCode::NotFound, kSessionInvalid);
    if (!session.ok())
        return Result::from(session);
    const CoordResult<UserRecord> user = store_.findUser(session.value.userId);
    // The user is read on each call, so disabling an account takes effect at the next request even
    // if its session is still live.
    if (user.code == CoordCode::NotFound || (user.ok() && user.value.disabled))
        return Result::failure(CoordCode::NotFound, kSessionInvalid);
    if (!user.ok())
        return Result::from(user);
    // A failed mark only makes the session look idler than it is.
    const std::int64_t now = clock_.nowMs();
    // With the last mark 59999 ms old nothing is written; at 60000 ms the session is marked again.
    // The returned record still holds the earlier time.
    if (now - session.value.usedAtMs >= kSessionUseStepMs)
        (void)store_.touchSession(session.value.tokenHash, now);
    return Result::success(Caller{user.value, session.value});
}

// Only the store's NotFound is reworded, to match authenticate; other results pass through.
CoordResult<> CoordIdentity::signOut(const std::string& token)
{
    const CoordResult<> revoked = store_.revokeSession(CoordTokens::hashToken(token));
    if (revoked.code == CoordCode::NotFound)
        return CoordResult<>::failure(CoordCode::NotFound, kSessionInvalid);
    return revoked;
}

CoordResult<CoordIdentity::Me> CoordIdentity::me(const UserRecord& user)
{
    using Result = CoordResult<Me>;
    const CoordResult<std::vector<MembershipRecord>> memberships = store_.workspacesOfUser(user.id);
    if (!memberships.ok())
        return Result::from(memberships);
    Me data;
    data.email = user.email;
    data.displayName = user.displayName.empty() ? user.email : user.displayName;
    // Points into memberships.value, which stays unchanged until the function returns. The default
    // workspace wins; if it is unset or the user is no longer a member there, the first membership
    // is used.
    const MembershipRecord* chosen = nullptr;
    for (const MembershipRecord& membership : memberships.value) {
        if (membership.workspace.id == user.defaultWorkspaceId)
            chosen = &membership;
    }
    if (chosen == nullptr && !memberships.value.empty())
        chosen = &memberships.value.front();
    if (chosen == nullptr && !user.platformAdmin)
        return Result::failure(CoordCode::NotFound, kNoWorkspace);
    if (chosen != nullptr)
        data.workspaceId = chosen->workspace.id;
    // An administrator without memberships gets here with chosen null and an empty workspaceId, so
    // the administrator test must come first. For other users the check above ensures chosen is
    // set.
    data.role = user.platformAdmin ? "platform_admin" : chosen->role;
    return Result::success(std::move(data));
}

CoordResult<std::vector<MembershipRecord>> CoordIdentity::workspaces(const UserRecord& user)
{
    if (!user.platformAdmin)
        return store_.workspacesOfUser(user.id);
    // A platform administrator sees every workspace, with the own role where
    // there is one.
    const CoordResult<std::vector<MembershipRecord>> own = store_.workspacesOfUser(user.id);
    const CoordResult<std::vector<WorkspaceRecord>> all = store_.listWorkspaces();
    if (!own.ok())
        return own;
    if (!all.ok())
        return CoordResult<std::vector<MembershipRecord>>::from(all);
    std::vector<MembershipRecord> result;
    for (const WorkspaceRecord& workspace : all.value) {
        // Starts as platform_admin and is overwritten by an own membership, the reverse of me. An
        // administrator who belongs to one of three workspaces sees that role there and
        // platform_admin on the other two.
        MembershipRecord entry{workspace, user.id, "platform_admin", 0};
        for (const MembershipRecord& membership : own.value) {
            if (membership.workspace.id == workspace.id)
                entry.role = membership.role;
        }
        result.push_back(std::move(entry));
    }
    return CoordResult<std::vector<MembershipRecord>>::success(std::move(result));
}

CoordResult<UserRecord> CoordIdentity::createUser(const std::string& email, const std::string& displayName,
    const std::string& password, bool platformAdmin)
{
    const std::string normalized = CoordStore::normalizeEmail(email);
    // Runs on the normalized form, the one that is stored, and also refuses blanks, tabs and line
    // breaks within it.
    if (normalized.find('@') == std::string::npos || normalized.find_first_of(" \t\r\n") != std::string::npos)
        return CoordResult<UserRecord>::failure(CoordCode::Invalid, "Invalid e-mail: " + normalized);
    if (password.empty())
        return CoordResult<UserRecord>::failure(CoordCode::Invalid, "Password is empty");
    UserRecord user;
    user.id = CoordTokens::newId("u-");
    user.email = normalized;
    user.displayName = displayName;
    user.passwordHash = settings_.passwordHasher.hash(password);
    user.platformAdmin = platformAdmin;
    user.createdAtMs = clock_.nowMs();
    user.passwordChangedAtMs = user.createdAtMs;
    // An empty id or hash means random bytes were lacking. Nothing has been written yet, so no
    // half-made user remains. A taken e-mail is left for the store to detect.
    if (user.id.empty() || user.passwordHash.empty())
        return CoordResult<UserRecord>::failure(CoordCode::Failed, "No random bytes for a new user");
    return store_.createUser(user);
}

// The new hash is made and checked before the store is changed, so on failure the old password
// stays valid. No session is revoked here: ending them rests on setPasswordHash.
CoordResult<> CoordIdentity::setPassword(const std::string& email, const std::string& password)
{
    if (password.empty())
        return CoordResult<>::failure(CoordCode::Invalid, "Password is empty");
    const CoordResult<UserRecord> user = store_.findUserByEmail(email);
    if (!user.ok())
        return CoordResult<>::from(user);
    const std::string hash = settings_.passwordHasher.hash(password);
    if (hash.empty())
        return CoordResult<>::failure(CoordCode::Failed, "No random bytes for a password hash");
    return store_.setPasswordHash(user.value.id, hash, clock_.nowMs());
}
