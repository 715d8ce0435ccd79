/*
 * Exercises CoordIdentity over a real SQLite store in a temporary folder, with a fake clock that
 * moves only when a test moves it. Each test starts with one user, ada, and drives the service
 * through sign-in, then hands the returned token to authenticate or signOut. Results are compared
 * with the service's own message constants, so different kinds of refusal are told apart. Some
 * tests also look past the service, into the store's records and bytes or the log output, to check
 * what a sign-in leaves behind.
 */
#include "CoordTestSupport.h"

#include "core/base/RyLogger.h"
#include "server/coord/CoordIdentity.h"
#include "server/coord/CoordTokens.h"
#include "server/coord/store/sqlite/SqliteCoordStore.h"
#include "support/tls/TlsTestSupport.h"

#include <mutex>

using namespace coordtest;

namespace {

class CoordIdentityTest : public ::testing::Test {
protected:
    // A failed ASSERT here makes GoogleTest skip the test body, so the tests can use store_ and
    // identity_ without null checks.
    void SetUp() override
    {
        SqliteCoordStore::Options options;
        options.dataDir = folder();
        CoordResult<std::unique_ptr<SqliteCoordStore>> opened = SqliteCoordStore::open(options);
        ASSERT_TRUE(opened.ok()) << opened.message;
        store_ = std::move(opened.value);
        CoordIdentity::Settings settings;
        // This cost has to differ from the one in default Settings, because the first test expects
        // ada's hash to be refused by a default service.
        settings.passwordHasher = PasswordHasher(PasswordHasher::Cost{kTestPasswordCostN, 8, 1});
        identity_ = std::make_unique<CoordIdentity>(*store_, clock_, settings);
        const CoordResult<UserRecord> ada = identity_->createUser(" Ada@Example.test", "Ada", "secret", false);
        ASSERT_TRUE(ada.ok()) << ada.message;
        ada_ = ada.value;
    }

    // Shared by SetUp and the storage test, so the bytes searched there come from the same folder
    // the store was opened on.
    std::string folder() const { return temp_.path() + "/data"; }

    // The order of these members matters. They are destroyed in reverse, so identity_ goes before
    // the store and clock it was built on, and the store goes before its folder.
    ry::test::TempDir temp_;
    FakeClock clock_;
    std::unique_ptr<SqliteCoordStore> store_;
    std::unique_ptr<CoordIdentity> identity_;
    UserRecord ada_;
};

}  // namespace

// The service's own cost: what a real sign-in pays and stores.
TEST_F(CoordIdentityTest, TheServicesCostHashesAndSignsIn)
{
    // A second service over the same store: it finds ada's record, but that hash was made by
    // identity_ with the test cost.
    CoordIdentity service(*store_, clock_, CoordIdentity::Settings{});
    const CoordResult<UserRecord> bob = service.createUser("bob@example.test", "Bob", "hunter2", false);
    ASSERT_TRUE(bob.ok()) << bob.message;
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // rest of the hash free.
    EXPECT_EQ(bob.value.passwordHash.rfind("scrypt$32768$8$1$", 0), 0u) << bob.value.passwordHash;
    EXPECT_TRUE(service.signIn("bob@example.test", "hunter2", "").ok());
    EXPECT_EQ(service.signIn("bob@example.test", "hunter3", "").message, CoordIdentity::kBadCredentials);
    // A hash of another cost is no match for the service.
    EXPECT_EQ(service.signIn("ada@example.test", "secret", "").message, CoordIdentity::kBadCredentials);
}

TEST_F(CoordIdentityTest, SignInTable)
{
    const CoordResult<UserRecord> bob = identity_->createUser("bob@example.test", "", "hunter2", false);
    ASSERT_TRUE(bob.ok());
    // Bob keeps a valid password while disabled, which lets the table separate the two refusals:
    // kDisabled is given only after the right password, and a wrong one gets the same answer as an
    // unknown e-mail.
    ASSERT_TRUE(store_->setUserDisabled(bob.value.id, true, kT0).ok());
    struct Row {
        const char* name;
        const char* email;
        const char* password;
        CoordCode code;
        const char* message;
    };
    // Four rows fail, one fewer than the five failures that lock an e-mail or address in the next
    // test. Further failing rows could be refused for too many attempts instead of the expected
    // reason.
    const Row rows[] = {
        {"right password", "ada@example.test", "secret", CoordCode::Ok, ""},
        {"e-mail in another case, with blanks", "  ADA@example.TEST ", "secret", CoordCode::Ok, ""},
        {"wrong password", "ada@example.test", "Secret", CoordCode::Invalid, CoordIdentity::kBadCredentials},
        {"unknown e-mail", "eve@example.test", "secret", CoordCode::Invalid, CoordIdentity::kBadCredentials},
        {"disabled, right password", "bob@example.test", "hunter2", CoordCode::Invalid, CoordIdentity::kDisabled},
        {"disabled, wrong password", "bob@example.test", "nope", CoordCode::Invalid, CoordIdentity::kBadCredentials},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const CoordResult<CoordIdentity::SignedIn> result = identity_->signIn(row.email, row.password, "");
        EXPECT_EQ(result.code, row.code);
        EXPECT_EQ(result.message, row.message);
        if (result.ok()) {
            EXPECT_EQ(result.value.token.size(), 43u);
            // The clock has not moved since the fixture was built, so the lifetime counts from
            // kT0.
            EXPECT_EQ(result.value.expiresAtMs, kT0 + 14 * kDay);
            EXPECT_EQ(result.value.user.id, ada_.id);
            const CoordResult<CoordIdentity::Caller> caller = identity_->authenticate(result.value.token);
            ASSERT_TRUE(caller.ok());
            EXPECT_EQ(caller.value.user.email, "ada@example.test");
        }
    }
}

TEST_F(CoordIdentityTest, SixthFailureIsRefusedUntilTheWindowPasses)
{
    // The failures fall at kT0 + 1000, 2000, 3000, 4000 and 5000, all for one e-mail and one
    // address.
    for (int i = 0; i < 5; ++i) {
        clock_.advance(1000);
        EXPECT_EQ(identity_->signIn("ada@example.test", "guess", "192.0.2.7").message, CoordIdentity::kBadCredentials);
    }
    // The password is right and the address is new, so only the count kept for the e-mail can
    // cause this refusal.
    const CoordResult<CoordIdentity::SignedIn> locked = identity_->signIn("ada@example.test", "secret", "192.0.2.9");
    EXPECT_EQ(locked.code, CoordCode::Unavailable);
    EXPECT_EQ(locked.message, CoordIdentity::kTooManyAttempts);
    // The source address is locked too, whatever e-mail it tries next.
    const CoordResult<UserRecord> bob = identity_->createUser("bob@example.test", "", "hunter2", false);
    ASSERT_TRUE(bob.ok());
    EXPECT_EQ(identity_->signIn("bob@example.test", "hunter2", "192.0.2.7").message, CoordIdentity::kTooManyAttempts);
    // The same login passes from a fresh address, so the refusal just before came from the address
    // and not from bob's account.
    EXPECT_TRUE(identity_->signIn("bob@example.test", "hunter2", "192.0.2.8").ok());
    // Once the first failure is 15 minutes old, the right password works again.
    clock_.set(kT0 + 1000 + 15 * 60 * 1000);
    // At kT0 + 901000 the failure from kT0 + 1000 has just left the window and four remain. The
    // refused attempt at kT0 + 5000 must not count as a failure, or there would still be five.
    EXPECT_TRUE(identity_->signIn("ada@example.test", "secret", "192.0.2.9").ok());
}

TEST_F(CoordIdentityTest, SessionEndsExactlyAtItsExpiry)
{
    const CoordResult<CoordIdentity::SignedIn> signedIn = identity_->signIn("ada@example.test", "secret", "");
    ASSERT_TRUE(signedIn.ok());
    // The last valid millisecond is expiresAtMs - 1. Using the session at that moment doesn't
    // extend it, as the next check at expiresAtMs fails.
    clock_.set(signedIn.value.expiresAtMs - 1);
    EXPECT_TRUE(identity_->authenticate(signedIn.value.token).ok());
    clock_.set(signedIn.value.expiresAtMs);
    const CoordResult<CoordIdentity::Caller> expired = identity_->authenticate(signedIn.value.token);
    EXPECT_EQ(expired.code, CoordCode::NotFound);
    EXPECT_EQ(expired.message, CoordIdentity::kSessionInvalid);
}

TEST_F(CoordIdentityTest, SignOutAndPasswordChangeEndSessions)
{
    const std::string first = identity_->signIn("ada@example.test", "secret", "").value.token;
    const std::string second = identity_->signIn("ada@example.test", "secret", "").value.token;
    // Signing out ends one session by its token and leaves the user's other one alive; setPassword
    // then ends that one too.
    ASSERT_TRUE(identity_->signOut(first).ok());
    EXPECT_FALSE(identity_->authenticate(first).ok());
    EXPECT_TRUE(identity_->authenticate(second).ok());
    ASSERT_TRUE(identity_->setPassword("ada@example.test", "better").ok());
    EXPECT_FALSE(identity_->authenticate(second).ok());
    EXPECT_FALSE(identity_->signIn("ada@example.test", "secret", "").ok());
    EXPECT_TRUE(identity_->signIn("ada@example.test", "better", "").ok());
    EXPECT_FALSE(identity_->authenticate("").ok());
}

TEST_F(CoordIdentityTest, MeAndWorkspaces)
{
    EXPECT_EQ(identity_->me(ada_).message, CoordIdentity::kNoWorkspace);
    addUser(*store_, "u-owner", "owner@example.test");
    addWorkspace(*store_, "ws-1", "u-owner");
    addWorkspace(*store_, "ws-2", "u-owner");
    // ada joins ws-2 at kT0 + 1 and ws-1 at kT0 + 2, the reverse of both id and creation order, so
    // only ordering by join time makes ws-2 the first membership.
    ASSERT_TRUE(store_->setMember("ws-2", ada_.id, "member", kT0 + 1).ok());
    ASSERT_TRUE(store_->setMember("ws-1", ada_.id, "admin", kT0 + 2).ok());
    CoordResult<CoordIdentity::Me> me = identity_->me(ada_);
    ASSERT_TRUE(me.ok());
    EXPECT_EQ(me.value.email, "ada@example.test");
    EXPECT_EQ(me.value.displayName, "Ada");
    EXPECT_EQ(me.value.workspaceId, "ws-2") << "the first membership";
    EXPECT_EQ(me.value.role, "member");
    UserRecord admin = addUser(*store_, "u-root", "root@example.test");
    // The flag is set on this local copy and not written to the store, so me and workspaces must
    // take it from the record passed in. This user has no membership, yet gets a role and sees
    // both workspaces.
    admin.platformAdmin = true;
    me = identity_->me(admin);
    ASSERT_TRUE(me.ok());
    EXPECT_EQ(me.value.role, "platform_admin");
    EXPECT_EQ(me.value.displayName, "root@example.test");
    EXPECT_EQ(identity_->workspaces(admin).value.size(), 2u);
    EXPECT_EQ(identity_->workspaces(ada_).value.size(), 2u);
}

// A dump of the store, and the log, give nothing that signs in.
TEST_F(CoordIdentityTest, TokensAndPasswordsAreNeverStoredOrLogged)
{
    std::mutex linesLock;
    std::string lines;
    const std::int64_t sink = RyLogger::instance().addCallback([&](const std::string& line) {
        // Guards lines, which the callback appends to and the checks below read, should a log line
        // arrive on another thread.
        std::lock_guard<std::mutex> locked(linesLock);
        lines += line;
    });
    const CoordResult<CoordIdentity::SignedIn> signedIn = identity_->signIn("ada@example.test", "secret", "");
    ASSERT_TRUE(signedIn.ok());
    (void)identity_->signIn("ada@example.test", "wrong-guess", "");
    RyLogger::instance().removeCallback(sink);
    const std::string bytes = storeBytes(folder());
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.find(signedIn.value.token), std::string::npos);
    EXPECT_EQ(bytes.find("secret"), std::string::npos);
    // Finding the token's hash proves that the search covers the session data, which gives the two
    // absence checks above their meaning.
    EXPECT_NE(bytes.find(CoordTokens::hashToken(signedIn.value.token)), std::string::npos);
    std::lock_guard<std::mutex> locked(linesLock);
    // These two matches show that both attempts were captured, so the secrets missing below are
    // not just missing output. The successful one is logged by user id, since the e-mail must not
    // appear either.
    EXPECT_NE(lines.find("sign-in ok " + ada_.id), std::string::npos) << lines;
    EXPECT_NE(lines.find("sign-in refused "), std::string::npos) << lines;
    for (const std::string& secret : {signedIn.value.token, std::string("secret"), std::string("wrong-guess"),
             std::string("ada@example.test")})
        EXPECT_EQ(lines.find(secret), std::string::npos) << secret;
}

// With a cap, further sign-ins end the sessions left idle, not the one an
// agent keeps using; its use is written once per step, not on every call.
TEST_F(CoordIdentityTest, SignInsPastTheCapEndTheIdleSessionsFirst)
{
    CoordIdentity::Settings settings;
    // With room for two sessions, the third sign-in below has to end one of them.
    settings.maxSessionsPerUser = 2;
    settings.passwordHasher = PasswordHasher(PasswordHasher::Cost{kTestPasswordCostN, 8, 1});
    CoordIdentity capped(*store_, clock_, settings);
    const CoordResult<CoordIdentity::SignedIn> inUse = capped.signIn("ada@example.test", "secret", "");
    ASSERT_TRUE(inUse.ok()) << inUse.message;
    clock_.advance(1000);
    const CoordResult<CoordIdentity::SignedIn> idle = capped.signIn("ada@example.test", "secret", "");
    ASSERT_TRUE(idle.ok()) << idle.message;
    const std::string inUseHash = CoordTokens::hashToken(inUse.value.token);

    clock_.advance(CoordIdentity::kSessionUseStepMs / 2);
    ASSERT_TRUE(capped.authenticate(inUse.value.token).ok());
    // The last recorded use is still the sign-in at kT0, although authenticate has just succeeded
    // 1000 ms plus half a step later.
    EXPECT_EQ(store_->findSession(inUseHash, clock_.nowMs()).value.usedAtMs, kT0) << "used within the step";
    clock_.advance(CoordIdentity::kSessionUseStepMs);
    ASSERT_TRUE(capped.authenticate(inUse.value.token).ok());
    // Now one and a half steps plus 1000 ms have passed since kT0, so this call does write the
    // current time.
    EXPECT_EQ(store_->findSession(inUseHash, clock_.nowMs()).value.usedAtMs, clock_.nowMs());

    clock_.advance(1000);
    // The idle session was last used at kT0 + 1000, the other one over a step later. Trimming by
    // sign-in time would end the wrong one, because the session in use is the older of the two.
    ASSERT_TRUE(capped.signIn("ada@example.test", "secret", "").ok());
    EXPECT_TRUE(capped.authenticate(inUse.value.token).ok()) << "the session in use was trimmed";
    EXPECT_EQ(capped.authenticate(idle.value.token).message, CoordIdentity::kSessionInvalid);
}
