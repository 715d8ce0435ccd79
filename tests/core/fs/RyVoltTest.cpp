/*
 * Tests a store that seals secrets into files, one file for a key, in a folder built from the
 * handle's three names, with one master key kept in a separate data folder. The fixture supplies
 * the home and a handle; the tests then compare the return value, the error text and what is on
 * disk. Failures come from damaged files, from a hook in the file replacement steps, or from a
 * swapped protector. The hook and the protector are global settings, so small scope objects take
 * them out again. Outputs often start as junk such as "stale" or "x", which catches a call that
 * leaves them untouched.
 */
#include "core/fs/RyVolt.h"

#include "core/platform/crypto/SecretProtector.h"
#include "core/platform/fs/DurableReplace.h"
#include "support/fs/FsTestSupport.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

class RyVoltTest : public ::testing::Test {
protected:
    // Declared before volt, so the home is in place when the handle is constructed and is torn
    // down after it.
    ScopedHome home{"ry_volt"};
    RyVolt volt{"HALVO", "HalvoVpnAgent", "userSession"};

    std::string serviceFolder(const std::string& service = "userSession") const
    {
        // The first two constructor arguments become the outer folders and the third the innermost
        // one, below a fixed "volt" level. A handle with another third name therefore works in a
        // sibling folder.
        return home.config() + "/HALVO/HalvoVpnAgent/volt/" + service;
    }
    // The hex part is the one that the FileNames test pins for the key "token". A change to the
    // naming scheme has to be carried over to both places, and to the file names spelled out in
    // other tests.
    std::string tokenFile() const { return serviceFolder() + "/token-c4046337ff0f1ac0.volt"; }
    std::string masterKey() const { return home.data() + "/RyVolt/master.key"; }
};

}  // namespace

TEST(RyVoltNamesTest, FileNames)
{
    // Only names are computed here, so this test needs no home and writes nothing.
    const RyVolt volt("o", "a", "s");
    struct Row {
        const char* key;
        const char* file;
    };
    // A name is a readable form of the key, a dash, 16 hex digits and ".volt". The last two rows
    // show why the digits are needed: "a/b" and "a_b" both read as "a_b", and only digits taken
    // from the key before its slash is replaced keep their files apart.
    const Row rows[] = {
        {"sessionToken", "sessionToken-12d177f31a051efa.volt"},
        {"token", "token-c4046337ff0f1ac0.volt"},
        {"a/b", "a_b-e09ffa510d0f158b.volt"},
        {"a_b", "a_b-e1431a510d99ad3b.volt"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(volt.fileName_(row.key), row.file);
    }

    // Both keys have 60 characters and differ only at index 54, beyond the 48 characters that the
    // readable part keeps. The names share those 48 characters, so the hex digits alone must tell
    // them apart.
    const std::string first = std::string(54, 'k') + "A" + "xxxxx";
    const std::string second = std::string(54, 'k') + "B" + "xxxxx";
    const RyString one = volt.fileName_(RyString(first));
    const RyString two = volt.fileName_(RyString(second));
    EXPECT_EQ(one.toStdString().substr(0, 49), std::string(48, 'k') + "-");
    // 48 characters of key, the dash, 16 hex digits and the 5 characters of ".volt" make 70, which
    // bounds the file name however long the key is.
    EXPECT_EQ(one.size(), 48u + 1 + 16 + 5);
    EXPECT_NE(one, two);
    EXPECT_EQ(one.toStdString().substr(0, 48), two.toStdString().substr(0, 48));
}

TEST(RyVoltNamesTest, SanitizeComponent)
{
    struct Row {
        const char* name;
        const char* input;
        const char* expected;
    };
    // The order of the steps shows in the first row: trimming gives "..my key/1", replacing gives
    // "..my_key_1", and dropping the leading dots gives "my_key_1". A trailing dot stays, as
    // "a..b." shows. A name with nothing left becomes "default", so the result is not an empty
    // path component. Replacement goes byte by byte, hence two underscores for one two-byte
    // character.
    const Row rows[] = {
        {"trimmed, blanks and slash replaced, dots dropped", "  ..my key/1  ", "my_key_1"},
        {"only dots", "...", "default"},
        {"empty", "", "default"},
        {"two-byte character", "\xc3\xa9", "__"},
        {"inner dots stay", "a..b.", "a..b."},
        {"tab and newline inside", "a\tb\nc", "a_b_c"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(RyVolt::sanitizeComponent_(row.input), row.expected);
    }
    // The value is padded with zeros to 16 digits, which keeps the hex part of a file name at a
    // fixed width.
    EXPECT_EQ(toHex16(0x12ab), "00000000000012ab");
}

TEST_F(RyVoltTest, StoresWhereTheAgentExpectsAndLoadsBack)
{
    // A successful call must clear the error text as well as return true, so the old text has to
    // be gone afterwards.
    RyString error = "stale";
    ASSERT_TRUE(volt.store("token", "s3cr3t-value", &error)) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    // The whole listing is compared, so a temporary file left behind by the store would fail here
    // too.
    EXPECT_EQ(namesIn(serviceFolder()), std::vector<std::string>{"token-c4046337ff0f1ac0.volt"});
    EXPECT_EQ(modeOf(tokenFile()), 0600u);
    EXPECT_EQ(modeOf(serviceFolder()), 0700u);
    const std::string bytes = readWholeFile(tokenFile());
    // The sealed form adds 32 bytes to the 12 bytes of the secret. The next check makes sure that
    // the plain text does not appear among them.
    EXPECT_EQ(bytes.size(), 32u + 12);
    EXPECT_EQ(bytes.find("s3cr3t-value"), std::string::npos);

    RyString secret;
    error = "stale";
    ASSERT_TRUE(volt.load("token", secret, &error));
    EXPECT_EQ(secret, "s3cr3t-value");
    EXPECT_TRUE(error.isEmpty());

    // A handle built later from the same three names must find the same file, so nothing needed
    // for loading may live in the first handle alone.
    const RyVolt second("HALVO", "HalvoVpnAgent", "userSession");
    RyString again;
    ASSERT_TRUE(second.load("token", again));
    EXPECT_EQ(again, "s3cr3t-value");
}

TEST_F(RyVoltTest, EmptySecretRoundTrip)
{
    ASSERT_TRUE(volt.store("empty", ""));
    // An empty secret is a valid value. The true result is what sets it apart from a failed load,
    // which also leaves the secret empty, and the old content must be gone.
    RyString secret = "old";
    RyString error;
    ASSERT_TRUE(volt.load("empty", secret, &error));
    EXPECT_TRUE(secret.isEmpty());
}

TEST_F(RyVoltTest, AStoreReplacesTheEarlierSecret)
{
    ASSERT_TRUE(volt.store("token", "first"));
    ASSERT_TRUE(volt.store("token", "second, longer"));
    RyString secret;
    ASSERT_TRUE(volt.load("token", secret));
    EXPECT_EQ(secret, "second, longer");
    // The second store lands on the same file name, so the folder still holds one file.
    EXPECT_EQ(namesIn(serviceFolder()).size(), 1u);
}

TEST_F(RyVoltTest, FilesThatDoNotOpen)
{
    ASSERT_TRUE(volt.store("token", "the secret"));
    // The sealed bytes are kept so that each case below starts from a file known to open.
    const std::string good = readWholeFile(tokenFile());

    // Moved to another service of the same application.
    const RyVolt other("HALVO", "HalvoVpnAgent", "otherService");
    ASSERT_TRUE(ensureVoltDirectory(RyString(serviceFolder("otherService"))));
    // The file name depends on the key and not on the service, so the other handle does find this
    // file. It fails at opening because the sealed bytes are tied to the service they were stored
    // under.
    writeWholeFile(serviceFolder("otherService") + "/token-c4046337ff0f1ac0.volt", good);
    RyString secret = "x";
    RyString error;
    EXPECT_FALSE(other.load("token", secret, &error));
    EXPECT_EQ(error, "CryptUnprotectData failed");
    EXPECT_TRUE(secret.isEmpty());

    struct Row {
        const char* name;
        std::string bytes;
    };
    // Works on a copy, so the changes do not add up. XOR with 0x80 changes one bit whatever the
    // byte holds, and the length stays the same.
    auto flipped = [&](std::size_t at) {
        std::string b = good;
        b[at] = static_cast<char>(b[at] ^ 0x80);
        return b;
    };
    // The secret has 10 bytes, so the sealed file has 42 and the tag row flips the byte at index
    // 40. A cut to 20 bytes leaves less than the 32 bytes that sealing adds, which no valid file
    // can have. All rows must give the same message, whichever part is damaged.
    const Row rows[] = {
        {"nonce byte flipped", flipped(5)},
        {"ciphertext byte flipped", flipped(17)},
        {"tag byte flipped", flipped(good.size() - 2)},
        {"cut to 20 bytes", good.substr(0, 20)},
        {"empty file", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writeWholeFile(tokenFile(), row.bytes);
        // Filled anew for each row, because the row before left it empty and a load that forgot to
        // clear it would go unnoticed.
        secret = "x";
        error.clear();
        EXPECT_FALSE(volt.load("token", secret, &error));
        EXPECT_EQ(error, "CryptUnprotectData failed");
        EXPECT_TRUE(secret.isEmpty());
    }
}

TEST_F(RyVoltTest, MissingAndRemovedKeys)
{
    RyString secret = "old";
    RyString error;
    EXPECT_FALSE(volt.load("never", secret, &error));
    EXPECT_EQ(error, "Unable to open Windows secret file");
    EXPECT_TRUE(secret.isEmpty());
    // The failed load has already created the service folder: looking for a key makes the folder
    // but no file.
    EXPECT_TRUE(fs::is_directory(serviceFolder()));

    error = "stale";
    // Removing a key that was never stored counts as success, so callers may remove without asking
    // first.
    EXPECT_TRUE(volt.remove("never", &error));
    EXPECT_TRUE(error.isEmpty());

    // The error pointer is optional. These calls pass null on the paths that succeed and on a
    // failing load.
    ASSERT_TRUE(volt.store("token", "v", nullptr));
    EXPECT_TRUE(volt.remove("token", nullptr));
    EXPECT_FALSE(fs::exists(tokenFile()));
    EXPECT_FALSE(volt.load("token", secret, nullptr));

    // A directory where the file would be cannot be removed.
    ASSERT_TRUE(fs::create_directory(tokenFile()));
    // The directory is empty, so the refusal comes from its being a directory and not from
    // anything inside it.
    EXPECT_FALSE(volt.remove("token", &error));
    EXPECT_EQ(error, "Unable to remove Windows secret file");
}

TEST_F(RyVoltTest, FileAtTheServiceFolderPath)
{
    // Creates only the parents, by cutting the path at its last slash, so that a plain file can
    // then take the name of the service folder.
    fs::create_directories(serviceFolder().substr(0, serviceFolder().rfind('/')));
    writeWholeFile(serviceFolder(), "not a folder");
    RyString error;
    EXPECT_FALSE(volt.store("token", "v", &error));
    EXPECT_EQ(error, "Unable to create RyVolt directory");
    RyString secret;
    // Cleared before each call, so that the message checked next was set by that call and not left
    // by the one before.
    error.clear();
    EXPECT_FALSE(volt.load("token", secret, &error));
    EXPECT_EQ(error, "Unable to create RyVolt directory");
    error.clear();
    EXPECT_FALSE(volt.remove("token", &error));
    EXPECT_EQ(error, "Unable to create RyVolt directory");
    EXPECT_FALSE(ensureVoltDirectory(RyString(serviceFolder()), &error));
    EXPECT_EQ(error, "Unable to create RyVolt directory");
    // The store gave up at the folder before it reached the protector, so no master key was made
    // for a secret that could not be saved.
    EXPECT_FALSE(fs::exists(masterKey()));
}

TEST_F(RyVoltTest, MasterKeyMadeByTheFirstStoreOnly)
{
    RyString secret;
    // Loading must not make a key: a fresh key could not open anything that was sealed earlier.
    EXPECT_FALSE(volt.load("token", secret));
    EXPECT_FALSE(fs::exists(masterKey()));

    ASSERT_TRUE(volt.store("token", "v"));
    EXPECT_EQ(modeOf(masterKey()), 0600u);
    EXPECT_EQ(modeOf(home.data() + "/RyVolt"), 0700u);
    EXPECT_EQ(fs::file_size(masterKey()), 32u);

    // A blob whose key is gone reads like one of another user.
    ASSERT_TRUE(fs::remove(masterKey()));
    RyString error;
    EXPECT_FALSE(volt.load("token", secret, &error));
    EXPECT_EQ(error, "CryptUnprotectData failed");
    // A load with the key gone reports "failed" and leaves the key missing. The next test has the
    // other case, a key that is present but refused, which reports "unavailable".
    EXPECT_FALSE(fs::exists(masterKey()));
}

TEST_F(RyVoltTest, MasterKeyFailingTheChecksIsRefused)
{
    struct Row {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing. The ASSERT in
        // the last one returns from the lambda only, not from the test.
        void (*spoil)(const std::string& key);
        bool needsRoot;
    };
    // Each row breaks one condition and leaves the others intact. Cutting the key from 32 to 31
    // bytes keeps its mode at 0600, and changing the owner keeps both mode and size, so each check
    // has to work by itself.
    const Row rows[] = {
        {"readable by others (0644)", [](const std::string& key) { ::chmod(key.c_str(), 0644); }, false},
        {"31 bytes", [](const std::string& key) { ::truncate(key.c_str(), 31); }, false},
        {"owned by another user", [](const std::string& key) { ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0); },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Giving a file to another user takes root, so that row is passed over for ordinary users.
        if (row.needsRoot && ::geteuid() != 0)
            continue;
        // Each row gets its own home, and so its own new key, because a spoiled key would make the
        // next row's first store fail.
        ScopedHome fresh{"ry_volt"};
        const RyVolt handle("HALVO", "HalvoVpnAgent", "userSession");
        ASSERT_TRUE(handle.store("token", "v"));
        const std::string key = fresh.data() + "/RyVolt/master.key";
        const std::string folder = fresh.config() + "/HALVO/HalvoVpnAgent/volt/userSession";
        row.spoil(key);
        // Taken after the spoiling, so the last check of the row compares with the broken state
        // and would notice a mode put back to 0600.
        const mode_t spoiledMode = modeOf(key);

        RyString error;
        EXPECT_FALSE(handle.store("other", "v", &error));
        EXPECT_EQ(error, "CryptProtectData unavailable");
        // The refused store left no file for "other", not even an empty one.
        EXPECT_EQ(namesIn(folder), std::vector<std::string>{"token-c4046337ff0f1ac0.volt"});
        RyString secret = "x";
        EXPECT_FALSE(handle.load("token", secret, &error));
        EXPECT_EQ(error, "CryptUnprotectData unavailable");
        EXPECT_TRUE(secret.isEmpty());
        EXPECT_EQ(modeOf(key), spoiledMode);  // never repaired
    }
}

namespace {

// The hook is installed as a plain function pointer and cannot carry data, so the step to fail and
// its errno are kept in globals.
std::atomic<ry::plat::DurableReplaceStep> gFailingStep{ry::plat::DurableReplaceStep::Rename};
std::atomic<int> gFailingErrno{0};

int failStep(ry::plat::DurableReplaceStep step, std::string_view)
{
    // Zero means no fault, so the steps ahead of the chosen one run as usual.
    return step == gFailingStep.load() ? gFailingErrno.load() : 0;
}

// Sets the step and the errno before it installs the hook, so the hook cannot run with the values
// of an earlier row. The destructor takes the hook out even if a check leaves the block early.
struct FaultHook {
    FaultHook(ry::plat::DurableReplaceStep step, int err)
    {
        gFailingStep = step;
        gFailingErrno = err;
        ry::plat::TEST_setDurableReplaceFaultHook(&failStep);
    }
    ~FaultHook() { ry::plat::TEST_setDurableReplaceFaultHook(nullptr); }
};

}  // namespace

TEST_F(RyVoltTest, AFailedStoreKeepsTheEarlierSecret)
{
    ASSERT_TRUE(volt.store("token", "earlier"));
    const std::string before = readWholeFile(tokenFile());
    struct Row {
        const char* name;
        ry::plat::DurableReplaceStep step;
        int err;
        const char* message;
    };
    // Only a failure to create the new file is reported as "open". Writing, flushing and renaming
    // share the "write" message, so the text does not depend on the errno.
    const Row rows[] = {
        {"before the rename", ry::plat::DurableReplaceStep::Rename, EIO, "Unable to write Windows secret file"},
        {"writing, disk full", ry::plat::DurableReplaceStep::Write, ENOSPC, "Unable to write Windows secret file"},
        {"flushing", ry::plat::DurableReplaceStep::Sync, EIO, "Unable to write Windows secret file"},
        {"making the new file", ry::plat::DurableReplaceStep::Create, EACCES, "Unable to open Windows secret file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RyString error;
        {
            // The inner block ends the fault before the checks, so the files are read and the
            // secret is loaded with no hook in place.
            FaultHook hook(row.step, row.err);
            EXPECT_FALSE(volt.store("token", "later", &error));
        }
        EXPECT_EQ(error, row.message);
        // The sealed bytes are compared as well as the loaded secret, which shows that the old
        // file was left alone and not sealed again.
        EXPECT_EQ(readWholeFile(tokenFile()), before);
        EXPECT_EQ(namesIn(serviceFolder()), std::vector<std::string>{"token-c4046337ff0f1ac0.volt"});
        RyString secret;
        ASSERT_TRUE(volt.load("token", secret));
        EXPECT_EQ(secret, "earlier");
    }
}

TEST_F(RyVoltTest, ChildrenStoringAtOnceShareOneMasterKey)
{
    constexpr int kChildren = 5;
    // A starting gate: the children block on reading the pipe, and nothing is ever written to it.
    // They are let go together when the last write end is closed.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // Each child first closes its own copy of the write end. While any copy is open the pipe
        // has no end of file, and the read would wait for ever.
        if (pid == 0) {
            ::close(gate[1]);
            char go;
            // End of file gives 0 and is the signal to start. Anything else is an error and gets
            // its own exit code, 3, apart from the 1 of a failed store. Leaving through _exit
            // skips destructors, so the child does not tear down its copy of the fixture.
            if (::read(gate[0], &go, 1) != 0)
                ::_exit(3);
            const RyVolt own("HALVO", "HalvoVpnAgent", "userSession");
            const RyString key = RyString("key") + RyString::number(i);
            ::_exit(own.store(key, RyString("secret ") + RyString::number(i)) ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    // Every child is waited for, so all stores are finished before the files are looked at.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // The children raced to make the key, and one file must remain, with no leftovers of the
    // attempts that lost.
    EXPECT_EQ(namesIn(home.data() + "/RyVolt"), std::vector<std::string>{"master.key"});
    for (int i = 0; i < kChildren; ++i) {
        SCOPED_TRACE(i);
        RyString secret;
        RyString error;
        // This is the real test of sharing: if a child had sealed with a key that was then
        // replaced, its secret would not open here.
        ASSERT_TRUE(volt.load(RyString("key") + RyString::number(i), secret, &error)) << error.toStdString();
        EXPECT_EQ(secret, RyString("secret ") + RyString::number(i));
    }
}

TEST_F(RyVoltTest, SecretStoredByAnotherProcessLoadsHere)
{
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The parent has stored nothing yet, so the child makes the master key and the parent has
        // to pick it up from disk.
        const RyVolt own("HALVO", "HalvoVpnAgent", "userSession");
        ::_exit(own.store("token", "from the child") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    RyString secret;
    ASSERT_TRUE(volt.load("token", secret));
    EXPECT_EQ(secret, "from the child");
}

namespace {

// The system's protector with one outcome forced for each direction.
class ForcedProtector : public ry::plat::ForwardingSecretProtector {
public:
    // Ok means that nothing is forced and the call goes on to the real protector.
    ry::plat::SecretOutcome sealOutcome = ry::plat::SecretOutcome::Ok;
    ry::plat::SecretOutcome openOutcome = ry::plat::SecretOutcome::Ok;

    ry::plat::SecretOutcome protect(std::string_view folder, std::string_view plain, std::string_view entropy,
                                    std::string& blob) noexcept override
    {
        // A forced failure empties the output, so no earlier bytes can pass for a sealed result.
        if (sealOutcome != ry::plat::SecretOutcome::Ok) {
            blob.clear();
            return sealOutcome;
        }
        return target_.protect(folder, plain, entropy, blob);
    }
    ry::plat::SecretOutcome unprotect(std::string_view folder, std::string_view blob, std::string_view entropy,
                                      std::string& plain) noexcept override
    {
        // The counterpart for opening: the plain text is emptied and the real protector is not
        // asked.
        if (openOutcome != ry::plat::SecretOutcome::Ok) {
            plain.clear();
            return openOutcome;
        }
        return target_.unprotect(folder, blob, entropy, plain);
    }
};

// The protector is set through a static function, so it applies beyond one handle. The destructor
// sets null to end that.
struct ProtectorScope {
    explicit ProtectorScope(ry::plat::SecretProtector& p) { RyVolt::TEST_setProtector(&p); }
    ~ProtectorScope() { RyVolt::TEST_setProtector(nullptr); }
};

}  // namespace

TEST_F(RyVoltTest, ProtectorOutcomesAndTheirMessages)
{
    // Stored before the swap, so the real protector sealed it and the last load can open it.
    ASSERT_TRUE(volt.store("token", "kept"));
    ForcedProtector forced;
    // Declared after forced and so destroyed first: the protector is taken out while the object
    // still exists.
    ProtectorScope scope(forced);
    struct Row {
        const char* name;
        bool storing;
        ry::plat::SecretOutcome outcome;
        const char* message;
    };
    const Row rows[] = {
        {"sealing fails", true, ry::plat::SecretOutcome::Failed, "CryptProtectData failed"},
        {"no key to seal with", true, ry::plat::SecretOutcome::Unavailable, "CryptProtectData unavailable"},
        {"opening fails", false, ry::plat::SecretOutcome::Failed, "CryptUnprotectData failed"},
        {"no key to open with", false, ry::plat::SecretOutcome::Unavailable, "CryptUnprotectData unavailable"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Only the direction under test is forced and the other is set back to Ok, so no outcome
        // carries over from the row before.
        forced.sealOutcome = row.storing ? row.outcome : ry::plat::SecretOutcome::Ok;
        forced.openOutcome = row.storing ? ry::plat::SecretOutcome::Ok : row.outcome;
        RyString error;
        if (row.storing) {
            EXPECT_FALSE(volt.store("token", "replacement", &error));
        } else {
            RyString secret = "x";
            EXPECT_FALSE(volt.load("token", secret, &error));
            EXPECT_TRUE(secret.isEmpty());
        }
        EXPECT_EQ(error, row.message);
    }
    forced.sealOutcome = forced.openOutcome = ry::plat::SecretOutcome::Ok;
    RyString secret;
    ASSERT_TRUE(volt.load("token", secret));
    // The failed stores tried to write "replacement". Finding "kept" shows that a failed sealing
    // does not touch the file.
    EXPECT_EQ(secret, "kept");
}

TEST(RyVoltSecureClearTest, ZeroesAndEmpties)
{
    RyString text = "sensitive";
    // The address is taken before clearing, since the zeroes have to be looked for in the same
    // memory that held the text.
    char* buffer = text.data();
    secureClear(text);
    EXPECT_TRUE(text.isEmpty());
    // Must stop the test when it fails: if the text had moved to another buffer, the old pointer
    // could not be read on the next line.
    ASSERT_EQ(text.data(), buffer);
    EXPECT_EQ(std::string(buffer, 9), std::string(9, '\0'));
}

TEST_F(RyVoltTest, LoadCheckedTellsAMissingFileFromOneThatDoesNotOpen)
{
    ASSERT_TRUE(volt.store("token", "the secret"));
    const std::string good = readWholeFile(tokenFile());
    struct Row {
        const char* name;
        // These lambdas capture the sealed bytes and the fixture, so a plain function pointer
        // would not do.
        std::function<void()> prepare;
        RyVolt::LoadStatus status;
        const char* error;
    };
    // Missing is kept for a file that is not there, and whatever exists but cannot be read is
    // Unreadable. The folder row reports the size step and not the opening, so the status cannot
    // be told from the "open" message alone.
    const Row rows[] = {
        {"stored", [&] { writeWholeFile(tokenFile(), good); }, RyVolt::LoadStatus::Loaded, ""},
        {"never stored", [&] { fs::remove(tokenFile()); }, RyVolt::LoadStatus::Missing,
         "Unable to open Windows secret file"},
        {"damaged", [&] { writeWholeFile(tokenFile(), good.substr(0, 20)); }, RyVolt::LoadStatus::Unreadable,
         "CryptUnprotectData failed"},
        {"a folder in its place",
         [&] {
             fs::remove(tokenFile());
             fs::create_directory(tokenFile());
         },
         RyVolt::LoadStatus::Unreadable, "Unable to read Windows secret file size"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the path whatever the row before left there, a file or a folder, so each row sets
        // up its own state.
        fs::remove_all(tokenFile());
        row.prepare();
        RyString secret = "x";
        RyString error = "stale";
        EXPECT_EQ(volt.loadChecked("token", secret, &error), row.status);
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(secret, row.status == RyVolt::LoadStatus::Loaded ? "the secret" : "");
    }

    // The master key gone: the file is there, so nothing may replace it.
    writeWholeFile(tokenFile(), good);
    fs::remove(masterKey());
    RyString secret;
    EXPECT_EQ(volt.loadChecked("token", secret), RyVolt::LoadStatus::Unreadable);
}

TEST_F(RyVoltTest, ContainsSeesTheFileWithoutOpeningIt)
{
    EXPECT_FALSE(volt.contains("token"));
    ASSERT_TRUE(volt.store("token", "v", nullptr));
    EXPECT_TRUE(volt.contains("token"));
    EXPECT_FALSE(volt.contains("other"));
    // A file that no longer opens is still there.
    writeWholeFile(tokenFile(), "damaged");
    EXPECT_TRUE(volt.contains("token"));
    RyString secret;
    // The pair of checks marks the limit of contains: true says that a file is there, not that
    // loading it will work.
    EXPECT_EQ(volt.loadChecked("token", secret, nullptr), RyVolt::LoadStatus::Unreadable);
    ASSERT_TRUE(volt.remove("token", nullptr));
    EXPECT_FALSE(volt.contains("token"));
}
