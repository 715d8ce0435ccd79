// The device identity over real stores in a private home: first start,
// restart, and what each kind of damage to the stored parts leads to.
#include "client/agent/mesh/MeshIdentity.h"

#include "client/agent/mesh/MeshPlane.h"
#include "support/fs/FsTestSupport.h"
#include "core/platform/fake/crypto/FaultyCryptoProvider.h"
#include "core/types/RyBase64.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "mesh/wire/MeshHashes.h"
#include "support/mesh/FakeMeshContext.h"
#include "support/net/PeerProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// The repair tests expect this exact text, once, whenever public fields are rebuilt from the
// private keys.
const char* const kRepairLine = "Mesh V2 identity repaired: public keys re-derived from the stored private keys";

// Every file below a folder with its bytes.
std::map<std::string, std::string> filesBelow(const std::string& root)
{
    // Keyed by full path, so comparing two of these maps shows added and removed files as well as
    // changed bytes.
    std::map<std::string, std::string> files;
    // With an error code, a root that cannot be opened gives an empty map instead of an exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec)) {
        if (entry.is_regular_file())
            files[entry.path().string()] = readWholeFile(entry.path().string());
    }
    return files;
}

// Write times reveal a file that was rewritten with the same bytes, which filesBelow cannot show.
std::map<std::string, std::filesystem::file_time_type> timesBelow(const std::string& root)
{
    std::map<std::string, std::filesystem::file_time_type> times;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec)) {
        if (entry.is_regular_file())
            times[entry.path().string()] = std::filesystem::last_write_time(entry.path());
    }
    return times;
}

// The row lambdas of the tables reach the helpers, so they are public.
class MeshIdentityTest : public ::testing::Test {
public:
    // Settings and secret files lie below the config folder, the master key below the data folder,
    // so a test can damage each on its own.
    std::string settingsPath() const { return home_->config() + "/HALVO/HalvoVpnAgent/settings.json"; }
    std::string voltFolder() const { return home_->config() + "/HALVO/HalvoVpnAgent/volt/meshV2Identity"; }
    std::string masterKey() const { return home_->data() + "/RyVolt/master.key"; }
    // The secret file of a key, or empty when there is none.
    std::string secretFile(const std::string& key) const
    {
        for (const std::string& name : namesIn(voltFolder())) {
            // A secret's file name is its key, a dash and a further part that the tests do not
            // know, so the file is found by its start.
            if (name.rfind(key + "-", 0) == 0)
                return voltFolder() + "/" + name;
        }
        return std::string();
    }
    // Parses the file on disk on each call, so it shows what was really written and not what an
    // identity object holds in memory.
    RyJsonObject storedGroup() const
    {
        const RyJsonObject root = RyJsonDocument::fromJson(RyString(readWholeFile(settingsPath()))).object();
        return root.at("meshV2Identity").toObject();
    }
    // Edits the stored group behind the back of the settings store. Call it when no identity
    // object is in use, as the damage table does, so that the next one reads the change from disk.
    void writeGroup(const std::function<void(RyJsonObject&)>& change) const
    {
        RyJsonObject root = RyJsonDocument::fromJson(RyString(readWholeFile(settingsPath()))).object();
        RyJsonObject group = root.at("meshV2Identity").toObject();
        change(group);
        // The group was taken out as a separate object and must be put back; the other settings in
        // the root stay as they were.
        root.insert("meshV2Identity", group);
        writeWholeFile(settingsPath(), RyJsonDocument(root).toJson(0).toStdString());
    }

    void SetUp() override { freshHome(); }
    // The old home goes first, so its variables are restored before the new
    // one remembers them.
    void freshHome()
    {
        home_.reset();
        home_ = std::make_unique<ScopedHome>("ry_mesh_identity");
    }

    // Must be in place before an identity is created, because the home variables decide where its
    // stores live.
    std::unique_ptr<ScopedHome> home_;
};

// Plain copies of the values, so they can be compared after the identity they came from has been
// destroyed.
struct Keys {
    std::string identityPublic;
    std::string staticPublic;
    std::string identityPrivate;
    std::string staticPrivate;
    std::string fingerprint;
    int keyVersion = 0;
};

// The values are listed in the order of the fields of Keys. Five of them are strings, so a swapped
// pair would still compile. It is also called on an identity that failed to load.
Keys keysOf(const MeshIdentity& identity)
{
    const MeshIdentitySnapshot& snapshot = identity.snapshot();
    return {snapshot.info.identityPublicKey.toStdString(), snapshot.info.staticEncryptionPublicKey.toStdString(),
            snapshot.identityPrivateKey.toStdString(), snapshot.staticEncryptionPrivateKey.toStdString(),
            snapshot.info.fingerprint.toStdString(), snapshot.info.keyVersion};
}

}  // namespace

TEST_F(MeshIdentityTest, FirstStartCreatesAndStoresTheIdentity)
{
    FakeMeshContext context;
    MeshPlane plane(context);
    ASSERT_TRUE(plane.ensureMeshIdentity()) << plane.lastMeshError();
    const Keys keys = keysOf(plane.meshIdentity());
    // 32 key bytes give 44 base64 characters, padding included; a SHA-256 digest gives 64 hex
    // digits.
    EXPECT_EQ(keys.identityPublic.size(), 44u);
    EXPECT_EQ(keys.staticPublic.size(), 44u);
    EXPECT_EQ(keys.fingerprint.size(), 64u);
    EXPECT_EQ(keys.fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The fingerprint covers the base64 texts, not the raw key bytes, with the identity key first
    // and a bar between them.
    EXPECT_EQ(keys.fingerprint, sha256Hex(RyString(keys.identityPublic + "|" + keys.staticPublic)).toStdString());
    EXPECT_EQ(keys.keyVersion, 1);
    EXPECT_FALSE(plane.meshIdentity().staticKey().isNull());

    const RyJsonObject group = storedGroup();
    EXPECT_EQ(group.at("identityPublicKey").toString().toStdString(), keys.identityPublic);
    EXPECT_EQ(group.at("staticEncryptionPublicKey").toString().toStdString(), keys.staticPublic);
    EXPECT_EQ(group.at("fingerprint").toString().toStdString(), keys.fingerprint);
    EXPECT_EQ(group.at("keyVersion").toInt(), 1);
    EXPECT_EQ(modeOf(settingsPath()), 0600u);
    for (const char* key : {"identityPrivateKey", "staticEncryptionPrivateKey"}) {
        const std::string file = secretFile(key);
        // Without this stop, the mode check would run on an empty path.
        ASSERT_FALSE(file.empty()) << key;
        EXPECT_EQ(modeOf(file), 0600u) << key;
    }

    // The private keys appear nowhere in the clear: no file, no log line.
    for (const std::string& secret : {keys.identityPrivate, keys.staticPrivate}) {
        // A key could also leak in decoded form, so the files are searched for the raw bytes as
        // well as for the base64 text.
        const std::vector<std::uint8_t> raw = base64DecodeBytes(secret);
        const std::string rawText(raw.begin(), raw.end());
        for (const auto& [path, bytes] : filesBelow(home_->root())) {
            EXPECT_EQ(bytes.find(secret), std::string::npos) << path;
            EXPECT_EQ(bytes.find(rawText), std::string::npos) << path;
        }
        for (const RyString& line : context.lines)
            EXPECT_EQ(line.toStdString().find(secret), std::string::npos) << line;
    }

    // An independent implementation agrees that each private key gives its
    // published public key.
    ry::test::PeerProcess oracle(RY_TEST_PEERS_DIR "/mesh_oracle.py", {});
    // The exchange below waits for answers, so it makes sense only if the helper process has
    // started.
    ASSERT_GT(oracle.pid(), 0);
    const std::pair<const char*, std::pair<std::string, std::string>> pairs[] = {
        {"ed25519", {keys.identityPrivate, keys.identityPublic}},
        {"x25519", {keys.staticPrivate, keys.staticPublic}},
    };
    for (const auto& [kind, pair] : pairs) {
        // One JSON request per line, and its answer is read before the next request goes out.
        ASSERT_TRUE(oracle.writeLine(std::string(R"({"op": "public-of", "kind": ")") + kind + R"(", "private": ")"
                                     + pair.first + R"("})"));
        const RyJsonObject answer = RyJsonDocument::fromJson(RyString(oracle.readLine())).object();
        EXPECT_EQ(answer.at("public").toString().toStdString(), pair.second) << kind;
    }

    // A second call touches nothing.
    const auto before = timesBelow(home_->root());
    const auto bytesBefore = filesBelow(home_->root());
    EXPECT_TRUE(plane.ensureMeshIdentity());
    EXPECT_EQ(timesBelow(home_->root()), before);
    EXPECT_EQ(filesBelow(home_->root()), bytesBefore);

    // A restart loads the same identity and writes nothing.
    FakeMeshContext restartContext;
    // It gets a context of its own, so the empty log at the end proves that loading needed no
    // repair.
    MeshPlane restarted(restartContext);
    ASSERT_TRUE(restarted.ensureMeshIdentity()) << restarted.lastMeshError();
    const Keys again = keysOf(restarted.meshIdentity());
    EXPECT_EQ(again.identityPublic, keys.identityPublic);
    EXPECT_EQ(again.staticPublic, keys.staticPublic);
    EXPECT_EQ(again.identityPrivate, keys.identityPrivate);
    EXPECT_EQ(again.fingerprint, keys.fingerprint);
    EXPECT_EQ(filesBelow(home_->root()), bytesBefore);
    EXPECT_TRUE(restartContext.lines.empty());
}

// The rule behind the rows: a missing part leads to a new identity, a part that is there but
// unreadable leads to a refusal, and public fields that disagree with the private keys are derived
// again. Refusing keeps the files intact, so an identity whose secrets become readable later is
// not lost.
TEST_F(MeshIdentityTest, DamageDecisionTable)
{
    enum class Expect { NewIdentity, RefusedUntouched, Repaired };
    struct Row {
        const char* name;
        std::function<void(MeshIdentityTest&)> change;
        // Selects the block of checks in the switch below.
        Expect expect;
        std::string error;  // for refusals: the whole text, or its start when it ends in ": "
    };
    const Row rows[] = {
        {"static secret file removed",
         [](MeshIdentityTest& t) { std::filesystem::remove(t.secretFile("staticEncryptionPrivateKey")); },
         Expect::NewIdentity, ""},
        {"key version removed", [](MeshIdentityTest& t) { t.writeGroup([](RyJsonObject& g) { g.remove("keyVersion"); }); },
         Expect::NewIdentity, ""},
        {"key version 0",
         [](MeshIdentityTest& t) { t.writeGroup([](RyJsonObject& g) { g.insert("keyVersion", RyJsonValue(0)); }); },
         Expect::NewIdentity, ""},
        {"master key readable by others",
         [](MeshIdentityTest& t) { std::filesystem::permissions(t.masterKey(), std::filesystem::perms(0644)); },
         Expect::RefusedUntouched,
         "Mesh V2 identity secret identityPrivateKey is unreadable: CryptUnprotectData unavailable"},
        {"a secret file's bytes flipped",
         [](MeshIdentityTest& t) {
             const std::string file = t.secretFile("staticEncryptionPrivateKey");
             std::string bytes = readWholeFile(file);
             // The file still exists with its old length, so it counts as unreadable and not as
             // missing, which would have led to a new identity.
             for (char& byte : bytes)
                 byte = static_cast<char>(~byte);
             writeWholeFile(file, bytes);
         },
         Expect::RefusedUntouched, "Mesh V2 identity secret staticEncryptionPrivateKey is unreadable: "},
        {"public fields of another identity",
         [](MeshIdentityTest& t) {
             // All three values have the usual length, so their form gives nothing away; only a
             // comparison with the private keys shows that they do not belong here.
             t.writeGroup([](RyJsonObject& g) {
                 g.insert("identityPublicKey", RyJsonValue("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="));
                 g.insert("staticEncryptionPublicKey", RyJsonValue("3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08="));
                 g.insert("fingerprint", RyJsonValue(std::string(64, 'a')));
             });
         },
         Expect::Repaired, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs an undamaged home, or the damage of the row before would decide the
        // result.
        freshHome();
        Keys first;
        {
            // The inner block destroys this identity before the files are changed, so the plane
            // below has to start from disk, as after a restart.
            MeshIdentity identity;
            ASSERT_TRUE(identity.ensure());
            first = keysOf(identity);
        }
        row.change(*this);
        // Taken after the damage, so a refusal is measured against the damaged files: it may
        // neither repair nor remove anything.
        const auto before = filesBelow(home_->root());

        FakeMeshContext context;
        MeshPlane plane(context);
        const bool ok = plane.ensureMeshIdentity();
        const Keys after = keysOf(plane.meshIdentity());
        switch (row.expect) {
        case Expect::NewIdentity:
            ASSERT_TRUE(ok) << plane.lastMeshError();
            // Both key pairs are replaced together, even when only one secret or just the version
            // was missing.
            EXPECT_NE(after.identityPublic, first.identityPublic);
            EXPECT_NE(after.staticPrivate, first.staticPrivate);
            EXPECT_EQ(after.keyVersion, 1);
            EXPECT_EQ(storedGroup().at("identityPublicKey").toString().toStdString(), after.identityPublic);
            break;
        case Expect::RefusedUntouched:
            EXPECT_FALSE(ok);
            // A second failing call must not log again: the line count below is still 1 after two
            // refusals.
            EXPECT_FALSE(plane.ensureMeshIdentity());
            // The flipped-bytes text ends in ": ", so only the start is compared; the master key
            // text ends in "unavailable" and must match whole. The size check comes first because
            // the subtraction would wrap around for a shorter text.
            if (row.error.size() >= 2 && row.error.compare(row.error.size() - 2, 2, ": ") == 0)
                EXPECT_EQ(plane.lastMeshError().toStdString().rfind(row.error, 0), 0u) << plane.lastMeshError();
            else
                EXPECT_EQ(plane.lastMeshError().toStdString(), row.error);
            EXPECT_EQ(context.lines.size(), 1u);
            EXPECT_EQ(context.countStartingWith("Mesh V2 identity error: " + RyString(row.error)), 1);
            EXPECT_EQ(filesBelow(home_->root()), before);
            EXPECT_FALSE(plane.meshIdentity().isLoaded());
            break;
        case Expect::Repaired:
            ASSERT_TRUE(ok) << plane.lastMeshError();
            // The private keys decide: the foreign public fields give way to the original ones,
            // first in memory and then in the stored group.
            EXPECT_EQ(after.identityPublic, first.identityPublic);
            EXPECT_EQ(after.staticPublic, first.staticPublic);
            EXPECT_EQ(after.fingerprint, first.fingerprint);
            EXPECT_EQ(after.staticPrivate, first.staticPrivate);
            EXPECT_EQ(context.lines, std::vector<RyString>{RyString(kRepairLine)});
            EXPECT_EQ(storedGroup().at("identityPublicKey").toString().toStdString(), first.identityPublic);
            EXPECT_EQ(storedGroup().at("fingerprint").toString().toStdString(), first.fingerprint);
            break;
        }
    }
}

// A refusal is not remembered. The same object that failed succeeds once the mode is right again,
// with the old keys and not with new ones.
TEST_F(MeshIdentityTest, RepairedMasterKeyModeBringsTheStoredIdentityBack)
{
    Keys first;
    {
        MeshIdentity identity;
        ASSERT_TRUE(identity.ensure());
        first = keysOf(identity);
    }
    // Only the mode changes; the content of the master key stays whole, so the secrets can be read
    // again later.
    std::filesystem::permissions(masterKey(), std::filesystem::perms(0644));
    MeshIdentity identity;
    RyString error;
    EXPECT_FALSE(identity.ensure(&error));
    std::filesystem::permissions(masterKey(), std::filesystem::perms(0600));
    ASSERT_TRUE(identity.ensure(&error)) << error;
    // The text left by the failed call must be cleared by the successful one.
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(keysOf(identity).identityPublic, first.identityPublic);
    EXPECT_EQ(keysOf(identity).staticPrivate, first.staticPrivate);
}

// Takes two calls on one plane: the first reports the damaged settings, the second rebuilds them.
// Having no settings at all differs from settings that lack the key version, which lead to a new
// identity in the damage table.
TEST_F(MeshIdentityTest, UnparsableSettingsAreRefusedThenRebuiltFromTheSecrets)
{
    Keys first;
    {
        MeshIdentity identity;
        ASSERT_TRUE(identity.ensure());
        first = keysOf(identity);
    }
    writeWholeFile(settingsPath(), "{broken");
    // Read before the first call, to show afterwards that the refusal did not rewrite the secrets.
    const std::string identitySecret = readWholeFile(secretFile("identityPrivateKey"));
    const std::string staticSecret = readWholeFile(secretFile("staticEncryptionPrivateKey"));

    FakeMeshContext context;
    MeshPlane plane(context);
    EXPECT_FALSE(plane.ensureMeshIdentity());
    EXPECT_EQ(plane.lastMeshError(), RyString("Mesh V2 identity settings are unreadable"));
    // The settings store moved the damaged file aside whole; nothing was
    // written in its place and the secrets are as they were.
    EXPECT_FALSE(std::filesystem::exists(settingsPath()));
    int asideFiles = 0;
    for (const std::string& name : namesIn(home_->config() + "/HALVO/HalvoVpnAgent")) {
        // The store adds a varying ending to the name, so the file is matched by its start. The
        // count must be exactly 1, or the content check inside the loop might never have run.
        if (name.rfind("settings.json.corrupt-", 0) == 0) {
            ++asideFiles;
            EXPECT_EQ(readWholeFile(home_->config() + "/HALVO/HalvoVpnAgent/" + name), "{broken");
        }
    }
    EXPECT_EQ(asideFiles, 1);
    EXPECT_EQ(readWholeFile(secretFile("identityPrivateKey")), identitySecret);
    EXPECT_EQ(readWholeFile(secretFile("staticEncryptionPrivateKey")), staticSecret);

    // The next call finds no settings but both secrets: the same identity.
    ASSERT_TRUE(plane.ensureMeshIdentity()) << plane.lastMeshError();
    EXPECT_EQ(keysOf(plane.meshIdentity()).identityPublic, first.identityPublic);
    EXPECT_EQ(keysOf(plane.meshIdentity()).fingerprint, first.fingerprint);
    // The stored version was lost with the settings, so a rebuilt identity gets version 1.
    EXPECT_EQ(keysOf(plane.meshIdentity()).keyVersion, 1);
    // One error line from the first call and one repair line from the second.
    EXPECT_EQ(context.countStartingWith("Mesh V2 identity error: "), 1);
    EXPECT_EQ(context.countStartingWith(kRepairLine), 1);
    EXPECT_EQ(storedGroup().at("staticEncryptionPublicKey").toString().toStdString(), first.staticPublic);
}

// A failed first start must not leave secrets without settings, because the next start would take
// such a pair for an existing identity, as the test above shows.
TEST_F(MeshIdentityTest, UnwritableSettingsLeaveNoSecretBehind)
{
    struct Row {
        const char* name;
        // Puts an obstacle in the empty home before any identity object exists.
        std::function<void(MeshIdentityTest&)> block;
        const char* error;
    };
    const Row rows[] = {
        // Nothing to lose there, so a new identity is made, but its settings
        // cannot be written, even by root.
        {"a folder where the settings file goes",
         [](MeshIdentityTest& t) { std::filesystem::create_directories(t.settingsPath()); },
         "Mesh V2 identity settings could not be written"},
        // The secret store lives below the same folder: nothing is stored.
        {"a file where the settings folder goes",
         [](MeshIdentityTest& t) { writeWholeFile(t.home_->config() + "/HALVO", "not a folder"); },
         "Mesh V2 identity secret identityPrivateKey is unreadable: Unable to create RyVolt directory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        freshHome();
        // The second row writes a file straight into this folder, so the folder has to exist.
        std::filesystem::create_directories(home_->config());
        row.block(*this);
        MeshIdentity identity;
        RyString error;
        EXPECT_FALSE(identity.ensure(&error));
        EXPECT_EQ(error, RyString(row.error));
        EXPECT_FALSE(identity.isLoaded());
        // In the second row the path to the secrets leads through a plain file, so there is
        // nothing to list and the result is empty as well.
        EXPECT_TRUE(secretFile("identityPrivateKey").empty());
        EXPECT_TRUE(secretFile("staticEncryptionPrivateKey").empty());
    }
}

TEST_F(MeshIdentityTest, DigestFailureIsAnErrorNotAnException)
{
    // Declared before the identity, so it is still alive when the identity is destroyed.
    ry::plat::fake::FaultyCryptoProvider failing(ry::plat::fake::FaultyCryptoProvider::Fault::FinishDigest);
    MeshIdentity identity;
    identity.TEST_setHashProvider(&failing);
    RyString error;
    // The digest throws, and ensure turns the exception into a false result with its message. No
    // private key may have been stored by then.
    EXPECT_FALSE(identity.ensure(&error));
    EXPECT_EQ(error, RyString("Failed to finish hash."));
    EXPECT_TRUE(secretFile("identityPrivateKey").empty());
    // Called directly, the same failure does come out as an exception, so other callers have to be
    // ready for it.
    EXPECT_THROW(identity.computeFingerprint("abc", "def"), std::exception);

    // Null brings back the normal provider, and the same object can then create its identity.
    identity.TEST_setHashProvider(nullptr);
    EXPECT_TRUE(identity.ensure(&error)) << error;
}

TEST_F(MeshIdentityTest, FingerprintAndLocalMetadata)
{
    MeshIdentity identity;
    // Works before ensure, since it uses only its two arguments.
    EXPECT_EQ(identity.computeFingerprint("abc", "def"), sha256Hex("abc|def"));
    // Python's hashlib over the seven bytes "abc|def".
    EXPECT_EQ(identity.computeFingerprint("abc", "def"), RyString("0def6826e591afbb7b4431daaa6f2a78c1e5af533cb94b6db1635efbf255cb16"));
    ASSERT_TRUE(identity.ensure());
    RyJsonObject json;
    identity.e2eeJson(json);
    // Seven of the nine fields are checked below. The total makes the test fail when a field is
    // added or dropped, so that such a change is deliberate.
    EXPECT_EQ(json.size(), 9u);
    EXPECT_TRUE(json.at("e2eeCapable").toBool());
    // An identity that has just been made carries no verification or revocation time.
    EXPECT_EQ(json.at("e2eeVerifiedAt").toString(), RyString());
    EXPECT_EQ(json.at("e2eeRevokedAt").toString(), RyString());
    EXPECT_EQ(json.at("e2eeDataTransportPreference").toString(), RyString("udp"));
    EXPECT_EQ(json.at("e2eeSupportedTransports").toString(), RyString("udp"));
    EXPECT_EQ(json.at("e2eeKeyVersion").toInt(), 1);
    EXPECT_EQ(json.at("e2eeFingerprint").toString(), identity.info().fingerprint);
}

// The private keys must exist in one place only, so moving has to clear the source, which the
// language does not promise for a moved-from string.
TEST(MeshIdentitySnapshotTest, MoveLeavesTheSourceEmpty)
{
    MeshIdentitySnapshot source;
    source.identityPrivateKey = "secret-one";
    source.staticEncryptionPrivateKey = "secret-two";
    source.info.keyVersion = 4;
    MeshIdentitySnapshot target(std::move(source));
    EXPECT_EQ(target.identityPrivateKey, RyString("secret-one"));
    EXPECT_EQ(target.info.keyVersion, 4);
    EXPECT_TRUE(source.identityPrivateKey.isEmpty());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(source.staticEncryptionPrivateKey.isEmpty());
    target.reset();
    EXPECT_TRUE(target.identityPrivateKey.isEmpty());
    // Version 0 marks an empty snapshot; a stored version of 0 is likewise not accepted as an
    // identity.
    EXPECT_EQ(target.info.keyVersion, 0);
}
