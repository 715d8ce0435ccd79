/*
 * Runs the admin commands against a real SQLite store in a temporary folder and checks exit code,
 * both output streams and the audit log. Words and options go through the fixture's run, which
 * builds a new AdminCommand on the shared store, so whatever one command leaves for the next
 * passes through that store. Ids printed by creating commands are fed into later ones, which makes
 * the order of calls matter. One test covers commands that succeed, one covers failures that must
 * leave no audit entry, and one covers where passwords come from and that they stay out of the
 * audit log.
 */
#include "CoordTestSupport.h"

#include "server/coord/AdminCommand.h"
#include "server/coord/CoordIdentity.h"
#include "server/coord/store/sqlite/SqliteCoordStore.h"
#include "support/tls/TlsTestSupport.h"

#include <regex>
#include <sstream>

using namespace coordtest;

namespace {

// Gives each test its own folder, store and clock, so audit counts and listings start from
// nothing.
class AdminCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SqliteCoordStore::Options options;
        options.dataDir = temp_.path() + "/data";
        CoordResult<std::unique_ptr<SqliteCoordStore>> opened = SqliteCoordStore::open(options);
        // A failed open ends SetUp here, before the empty store pointer could be used by a test.
        ASSERT_TRUE(opened.ok()) << opened.message;
        store_ = std::move(opened.value);
        config_ = CoordConfig::parse({{"data_dir", options.dataDir}}).value;
    }

    // Passes input as standard input and captures both output streams apart, so a test can require
    // that one of them is empty.
    Outcome run(const std::vector<std::string>& words, const std::map<std::string, std::string>& options = {},
        const std::string& input = "")
    {
        std::istringstream in(input);
        std::ostringstream out;
        std::ostringstream err;
        // Each command a millisecond later: listings sort by creation time.
        clock_.advance(1);
        AdminCommand command(*store_, clock_, config_);
        Outcome outcome;
        outcome.code = command.run(words, options, in, out, err);
        outcome.out = out.str();
        outcome.err = err.str();
        return outcome;
    }

    // The id a creating command printed: the second word of its line.
    static std::string idOf(const Outcome& outcome)
    {
        // Output of "hotspot hs-1 subnet ..." gives "hs-1". A failed command prints nothing to
        // standard output, so both reads fail and the id stays empty.
        std::istringstream line(outcome.out);
        std::string kind;
        std::string id;
        line >> kind >> id;
        return id;
    }

    // Tests compare this count before and after a command, which works only while the log holds
    // fewer than 1000 entries.
    std::size_t auditCount() { return store_->listAudit(1000).value.size(); }

    // Declared before the store, so it is destroyed after it and the folder outlives the open
    // database.
    ry::test::TempDir temp_;
    FakeClock clock_;
    std::unique_ptr<SqliteCoordStore> store_;
    CoordConfig config_;
};

}  // namespace

TEST_F(AdminCommandTest, EachCommandPrintsItsLineAndAudits)
{
    // A workspace needs an owner who already exists, so this command fails and leaves no workspace
    // behind; the list row below expects a single Demo.
    const std::string ws = idOf(run({"workspace", "add", "Demo"}, {{"owner", "nobody@example.test"}}));
    EXPECT_EQ(ws, "");  // no such owner yet
    ASSERT_EQ(run({"user", "add", "ada@example.test"}, {{"password_stdin", "true"}, {"display_name", "Ada"}}, "pw\n").code, 0);
    ASSERT_EQ(run({"user", "add", "bob@example.test"}, {{"password_stdin", "true"}}, "pw2\n").code, 0);
    const std::string workspace = idOf(run({"workspace", "add", "Demo"}, {{"owner", "ada@example.test"}}));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(workspace.rfind("ws-", 0), 0u);
    const std::string hotspot = idOf(run({"hotspot", "add", workspace, "Office"}));
    ASSERT_EQ(hotspot.rfind("hs-", 0), 0u);
    const UserRecord ada = store_->findUserByEmail("ada@example.test").value;
    // The device goes straight into the store, with no command involved, so the rows below can
    // take it from unassigned to revoked.
    addDevice(*store_, "dev-1", ada.id, workspace);

    struct Row {
        std::vector<std::string> words;
        std::map<std::string, std::string> options;
        const char* pattern;  // the whole standard output
        bool audited;
    };
    // The rows run in order on one store and build on each other. "device list" comes after the
    // assign and before the verify, so it shows an address but still "unverified", and "hotspot
    // list" shows the Lab added two rows above it. The last two audited rows are also the ones the
    // audit check below expects.
    const Row rows[] = {
        {{"user", "list"}, {}, "u-[0-9a-f]{16} ada@example.test\nu-[0-9a-f]{16} bob@example.test\n", false},
        {{"user", "disable", "bob@example.test"}, {}, "user u-[0-9a-f]{16} disabled\n", true},
        {{"user", "enable", "bob@example.test"}, {}, "user u-[0-9a-f]{16} enabled\n", true},
        {{"workspace", "list"}, {}, "ws-[0-9a-f]{16} Demo owner u-[0-9a-f]{16}\n", false},
        {{"member", "add", workspace, "bob@example.test"}, {{"role", "admin"}},
            "member u-[0-9a-f]{16} admin in ws-[0-9a-f]{16}\n", true},
        {{"hotspot", "add", workspace, "Lab"}, {{"subnet", "10.9.8.0/29"}, {"mtu", "1400"}, {"gateway", "10.9.8.1"},
                                                   {"auto_verify", "false"}},
            "hotspot hs-[0-9a-f]{16} subnet 10.9.8.0/29\n", true},
        {{"hotspot", "list", workspace}, {},
            "hs-[0-9a-f]{16} Office 10.77.0.0/24 mtu 1320 auto_verify\n"
            "hs-[0-9a-f]{16} Lab 10.9.8.0/29 mtu 1400 gateway 10.9.8.1\n",
            false},
        // The first rotation makes the hotspot's second signer: the first is
        // made at once when none exists.
        {{"hotspot", "rotate-signer", hotspot}, {}, "hotspot hs-[0-9a-f]{16} signer hs-[0-9a-f]{16}:1\n", true},
        {{"hotspot", "rotate-signer", hotspot}, {}, "hotspot hs-[0-9a-f]{16} signer hs-[0-9a-f]{16}:2\n", true},
        {{"device", "assign", "dev-1", hotspot}, {}, "device dev-1 assigned hs-[0-9a-f]{16} 10.77.0.2 on\n", true},
        {{"device", "list"}, {}, "dev-1 ws-[0-9a-f]{16} hs-[0-9a-f]{16} 10.77.0.2 on unverified\n", false},
        {{"device", "verify", "dev-1"}, {}, "device dev-1 verified\n", true},
        {{"device", "gateway", "dev-1"}, {{"enabled", "true"}, {"routes", "[\"192.168.50.0/24\"]"}},
            "device dev-1 gateway on routes 1\n", true},
        {{"token", "rotate", "dev-1"}, {}, "token of dev-1 rotated\n", true},
        {{"token", "revoke", "dev-1"}, {}, "token of dev-1 revoked\n", true},
        {{"transfer", "list"}, {}, "", false},
        {{"device", "unassign", "dev-1"}, {}, "device dev-1 unassigned\n", true},
        {{"device", "revoke", "dev-1"}, {}, "device dev-1 revoked\n", true},
        {{"user", "password", "bob@example.test"}, {{"password_stdin", "true"}}, "password changed u-[0-9a-f]{16}\n", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.words[0] + " " + row.words[1]);
        const std::size_t before = auditCount();
        // Every row gets the same input line, though only the password row asks for a password on
        // standard input.
        const Outcome outcome = run(row.words, row.options, "new-password\n");
        EXPECT_EQ(outcome.code, 0) << outcome.err;
        EXPECT_EQ(outcome.err, "");
        // regex_match must cover the whole output, so an extra or missing line fails the row.
        EXPECT_TRUE(std::regex_match(outcome.out, std::regex(row.pattern))) << outcome.out;
        EXPECT_EQ(auditCount(), before + (row.audited ? 1 : 0));
    }
    // The log lists the newest entry first, so the password change comes before the device revoke.
    // Each run moves the clock by one millisecond, which keeps both entries within the same
    // second, and only the fraction is left open in the pattern.
    const Outcome audit = run({"audit"}, {{"limit", "2"}});
    EXPECT_EQ(audit.code, 0);
    EXPECT_TRUE(std::regex_match(audit.out,
        std::regex("[0-9]+ 2026-05-09T07:35:25\\.[0-9]{3}Z admin user password u-[0-9a-f]{16}\n"
                   "[0-9]+ 2026-05-09T07:35:25\\.[0-9]{3}Z admin device revoke dev-1\n")))
        << audit.out;
    // With nobody holding the device's control channel the answer is at once.
    const Outcome control = run({"control", "send", "dev-1", "apply-config"}, {{"config", "{\"mtu\": 1300}"}});
    // An offline device gives exit code 1, but the answer goes to standard output and the attempt
    // is audited, unlike the failures in the next test.
    EXPECT_EQ(control.code, 1);
    EXPECT_EQ(control.out, "device offline\n");
    EXPECT_EQ(store_->listAudit(1).value.at(0).action, "control send");
}

TEST_F(AdminCommandTest, FailuresPrintOneErrorLineAndAuditNothing)
{
    ASSERT_EQ(run({"user", "add", "ada@example.test"}, {{"password_stdin", "true"}}, "pw\n").code, 0);
    const std::string workspace = idOf(run({"workspace", "add", "Demo"}, {{"owner", "ada@example.test"}}));
    addDevice(*store_, "dev-1", store_->findUserByEmail("ada@example.test").value.id, workspace);
    struct Row {
        const char* name;
        std::vector<std::string> words;
        std::map<std::string, std::string> options;
        int code;
        const char* err;  // the whole standard error, or a prefix ending in "…"
    };
    // Code 1 means a well-formed command was refused, code 2 that the command line itself was
    // wrong. The duplicate row spells the address with capitals, so it also shows that emails are
    // matched without regard to case.
    const Row rows[] = {
        {"duplicate user", {"user", "add", "ADA@example.test"}, {{"password_stdin", "true"}}, 1,
            "error: User already exists\n"},
        {"unknown workspace", {"hotspot", "add", "ws-0000000000000000", "X"}, {}, 1, "error: Workspace not found\n"},
        {"rotating the signer of no hotspot", {"hotspot", "rotate-signer", "hs-0000000000000000"}, {}, 1,
            "error: Hotspot not found\n"},
        {"subnet with host bits", {"hotspot", "add", workspace, "X"}, {{"subnet", "10.1.2.3/24"}}, 1,
            "error: Subnet has host bits set: 10.1.2.3/24\n"},
        {"routes not an array", {"device", "gateway", "dev-1"}, {{"enabled", "true"}, {"routes", "{\"a\": 1}"}}, 1,
            "error: Site routes must be a JSON array\n"},
        {"bad role", {"member", "add", workspace, "ada@example.test"}, {{"role", "boss"}}, 1,
            "error: Invalid role: boss\n"},
        {"unknown device", {"device", "verify", "nope"}, {}, 1, "error: Device not found\n"},
        {"no password on stdin", {"user", "add", "bob@example.test"}, {{"password_stdin", "true"}}, 1,
            "error: no password on standard input\n"},
        {"unknown command", {"frobnicate"}, {}, 2, "HalvoCoordService admin <command>:\n…"},
        {"missing argument", {"device", "assign", "dev-1"}, {}, 2, "usage: device assign …"},
        {"unknown option", {"user", "list"}, {{"colour", "red"}}, 2, "usage: unknown option --colour …"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t before = auditCount();
        // The duplicate row needs a password line to get as far as the check for an existing user,
        // while the row without a password depends on empty input. The std::string makes this a
        // comparison of text, not of pointers.
        const Outcome outcome = run(row.words, row.options, row.name == std::string("duplicate user") ? "pw\n" : "");
        EXPECT_EQ(outcome.code, row.code);
        EXPECT_EQ(outcome.out, "");
        std::string expected = row.err;
        // The ellipsis takes several bytes, but only its starting offset is used: for "usage:
        // device assign …" the first 21 bytes are compared and the rest of the output is free.
        const std::size_t ellipsis = expected.find("…");
        if (ellipsis == std::string::npos) {
            EXPECT_EQ(outcome.err, expected);
        } else {
            EXPECT_EQ(outcome.err.substr(0, ellipsis), expected.substr(0, ellipsis));
        }
        EXPECT_EQ(auditCount(), before);
    }
}

TEST_F(AdminCommandTest, PasswordsComeFromStdinOrAreGeneratedAndNeverAudited)
{
    const Outcome given = run({"user", "add", "ada@example.test"}, {{"password_stdin", "true"}}, "secret\n");
    ASSERT_EQ(given.code, 0);
    // A password that the caller supplied is not printed back; only a generated one is shown.
    EXPECT_EQ(given.out.find("password:"), std::string::npos);
    const Outcome generated = run({"user", "add", "bob@example.test"});
    ASSERT_EQ(generated.code, 0);
    const std::size_t at = generated.out.find("\npassword: ");
    ASSERT_NE(at, std::string::npos) << generated.out;
    // The marker is 11 characters long counting its leading newline, and one more is taken off for
    // the newline at the end. With a 24 character password the output is at + 36 long, so the
    // length works out as 24.
    const std::string password = generated.out.substr(at + 11, generated.out.size() - at - 12);
    EXPECT_EQ(password.size(), 24u);

    // Signing in through the same store proves that the stored credentials match the given and the
    // printed password, with no newline from standard input left in the first.
    CoordIdentity identity(*store_, clock_, CoordIdentity::Settings{});
    EXPECT_TRUE(identity.signIn("ada@example.test", "secret", "").ok());
    EXPECT_TRUE(identity.signIn("bob@example.test", password, "").ok());
    for (const AuditRecord& entry : store_->listAudit(100).value) {
        EXPECT_EQ(entry.detail.find("secret"), std::string::npos);
        EXPECT_EQ(entry.detail.find(password), std::string::npos);
    }
}
