/*
 * Checks how BundleSigner issues signed offline bundles for a device in a hotspot, and how it
 * keeps, seals and rotates the signing keys behind them. The fixture puts a store and a signer on
 * one temporary folder, and tests pass in hotspot and device records built in memory. A bundle's
 * canonical text is what gets signed, so the tests compare that text, verify the signature over
 * it, and read the stored JSON back to see that it still verifies. Refusals must leave the stored
 * bundles as they were. Several tests depend on call order, because the epoch and the signer
 * number grow with what was issued or rotated before.
 */
#include "server/coord/signer/BundleSigner.h"

#include "CoordTestSupport.h"

#include "core/base/RyLogger.h"
#include "core/platform/crypto/SecretProtector.h"
#include "core/types/RyBase64.h"
#include "core/types/RyByteArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "mesh/wire/MeshV2Crypto.h"
#include "server/coord/store/sqlite/SqliteCoordStore.h"
#include "support/tls/TlsTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace coordtest;

namespace {

// The same instant as verifiedAt in signerDevice. Bundles carry whole seconds, so the last 123
// milliseconds drop out of the signed time.
constexpr std::int64_t kIssueMs = 1778312125123;  // issuedAt 1778312125

std::unique_ptr<SqliteCoordStore> openSignerStore(const std::string& folder)
{
    SqliteCoordStore::Options options;
    options.dataDir = folder;
    CoordResult<std::unique_ptr<SqliteCoordStore>> opened = SqliteCoordStore::open(options);
    EXPECT_TRUE(opened.ok()) << opened.message;
    // The explicit move is needed: a member of a local object is not moved by a plain return, and
    // a unique_ptr cannot be copied.
    return std::move(opened.value);
}

HotspotRecord signerHotspot(const std::string& id = "hs-1", const std::string& gateway = "")
{
    HotspotRecord hotspot;
    hotspot.id = id;
    hotspot.workspaceId = "ws-1";
    hotspot.subnet = "10.77.3.0";
    hotspot.prefix = 24;
    hotspot.gateway = gateway;
    hotspot.mtu = 1320;
    hotspot.instance = "default";
    return hotspot;
}

// The defaults meet the conditions for a bundle: verified, not revoked, holding a lease, with a
// usable identity and assigned to the same hotspot. EligibilityAndEpoch starts from this record
// and breaks one condition at a time.
DeviceRecord signerDevice(const std::string& id = "dev-a", const std::string& hotspot = "hs-1")
{
    DeviceRecord device;
    device.id = id;
    device.hotspotId = hotspot;
    device.leaseIp = "10.77.3.7";
    device.verifiedAt = "2026-05-09T07:35:25.123Z";
    device.identity.capable = true;
    device.identity.identityPublicKey = "aWRlbnRpdHkta2V5LW9mLWRldmljZS1hLTMyYnl0ZXM=";
    device.identity.staticEncryptionPublicKey = "c3RhdGljLWtleS1vZi1kZXZpY2UtYS0zMi1ieXRlcyE=";
    device.identity.fingerprint = "fp-dev-a";
    device.identity.keyVersion = 2;
    device.identity.dataTransportPreference = "udp";
    device.identity.supportedTransports = "udp,wss";
    return device;
}

// "hs-1" becomes "4:hs-1" and an empty text becomes "0:". The length fixes where a value ends, so
// a "|" inside it cannot be taken for a separator.
std::string lengthText(const std::string& text)
{
    return std::to_string(text.size()) + ":" + text;
}

// Binary mode keeps the bytes unchanged, and the file is closed on return, before openssl opens
// it.
bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// ERROR lines of the signer while alive.
class SignerLog {
public:
    SignerLog()
    {
        // The callback holds a pointer to this object, so the object has to stay in place until
        // the destructor removes the callback.
        id_ = RyLogger::instance().addCallback([this](const std::string& line) {
            if (line.find("[BundleSigner]") == std::string::npos)
                return;
            // The lock keeps the list whole if a line is logged on another thread while a test
            // reads it.
            std::lock_guard<std::mutex> hold(mutex_);
            lines_.push_back(line);
        });
    }
    ~SignerLog() { RyLogger::instance().removeCallback(id_); }
    std::vector<std::string> lines()
    {
        // Returns a copy, so the caller can look through it without holding the lock.
        std::lock_guard<std::mutex> hold(mutex_);
        return lines_;
    }

private:
    std::int64_t id_ = 0;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Each test gets a new folder and so a new signing key, which is why expected texts take the key
// from the bundle and do not spell it out.
class BundleSignerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        store_ = openSignerStore(temp_.path());
        signer_ = std::make_unique<BundleSigner>(*store_, options());
    }
    // Returned by value so that a test can start a second signer on the same folder.
    BundleSigner::Options options() const
    {
        BundleSigner::Options options;
        options.dataDir = temp_.path();
        return options;
    }
    // For calls that must succeed. Tests that expect a refusal call the signer directly and look
    // at the result code.
    MeshOfflineBundle issue(const DeviceRecord& device = signerDevice(), std::int64_t nowMs = kIssueMs)
    {
        CoordResult<MeshOfflineBundle> issued = signer_->issue(signerHotspot(), device, nowMs);
        EXPECT_TRUE(issued.ok()) << issued.message;
        return issued.value;
    }

    // The order of these members matters: they are destroyed from the last to the first, so the
    // signer goes before the store it refers to, and the store before its folder.
    ry::test::TempDir temp_;
    std::unique_ptr<SqliteCoordStore> store_;
    std::unique_ptr<BundleSigner> signer_;
};

}  // namespace

TEST_F(BundleSignerTest, GoldenTextAndOpensslCrossCheck)
{
    const MeshOfflineBundle bundle = issue();
    ASSERT_EQ(bundle.signerKeyId, "hs-1:1");
    const std::string key = bundle.signerPublicKey.toStdString();
    // The hash depends on the hotspot id and on the signer's public key, so it has to be computed
    // here for the key just made.
    const std::string group = meshOfflineGroupHash(RyString("hs-1"), bundle.signerPublicKey).toStdString();
    ASSERT_EQ(group.size(), 64u);
    // Texts carry their length and numbers stand bare, in a fixed order. The expiry is 72 hours,
    // or 259200 seconds, after the issue time: 1778312125 becomes 1778571325. Any change in order
    // or format would break the signatures of bundles already issued.
    const std::string expected = "halvo-mesh-offline-bundle|1|" + lengthText("hs-1") + "|" + lengthText(group) + "|"
        + lengthText("dev-a") + "|" + lengthText("10.77.3.7") + "|" + lengthText("10.77.3.0/24") + "|0:|24|1320|1|"
        + lengthText("aWRlbnRpdHkta2V5LW9mLWRldmljZS1hLTMyYnl0ZXM=") + "|"
        + lengthText("c3RhdGljLWtleS1vZi1kZXZpY2UtYS0zMi1ieXRlcyE=") + "|" + lengthText("fp-dev-a") + "|"
        + lengthText("2026-05-09T07:35:25.123Z") + "|0:|" + lengthText("udp") + "|" + lengthText("udp,wss")
        + "|2|" + lengthText("mesh-v2-offline") + "|1778312125|" + std::to_string(1778312125 + 72 * 3600) + "|1|"
        + lengthText("hs-1:1") + "|" + lengthText(key);
    EXPECT_EQ(bundle.canonicalText().toStdString(), expected);
    const std::string message = bundle.canonicalText().toStdString();
    const RyByteArray messageBytes(message.data(), message.size());
    EXPECT_TRUE(MeshV2Crypto::verify(bundle.signerPublicKey, messageBytes, bundle.signature));

    // The same signature checked by another implementation of Ed25519.
    std::vector<std::uint8_t> der = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    const std::vector<std::uint8_t> raw = base64DecodeBytes(key);
    ASSERT_EQ(raw.size(), 32u);
    // The 12 fixed bytes go in front of the 32 raw key bytes, giving the 44 byte DER public key
    // that openssl is told to read.
    der.insert(der.end(), raw.begin(), raw.end());
    const std::string dir = temp_.path();
    ASSERT_TRUE(writeFile(dir + "/pub.der", der));
    ASSERT_TRUE(writeFile(dir + "/msg.bin", std::vector<std::uint8_t>(message.begin(), message.end())));
    ASSERT_TRUE(writeFile(dir + "/sig.bin", base64DecodeBytes(bundle.signature.toStdString())));
    // With -rawin openssl takes the message itself and not a digest, since Ed25519 signs the whole
    // message. The output goes to a file so that a failure can show it. The command needs openssl
    // on the path.
    const std::string verify = "openssl pkeyutl -verify -pubin -keyform DER -rawin -inkey " + dir + "/pub.der -in "
        + dir + "/msg.bin -sigfile " + dir + "/sig.bin > " + dir + "/out.txt 2>&1";
    EXPECT_EQ(std::system(verify.c_str()), 0) << fileBytes(dir + "/out.txt");
    // And a signature over other bytes is refused by it.
    std::string other = message;
    // Flips the lowest bit of the last byte, so the length stays the same. The command string is
    // used again as it is, because only the contents of msg.bin change.
    other.back() ^= 1;
    ASSERT_TRUE(writeFile(dir + "/msg.bin", std::vector<std::uint8_t>(other.begin(), other.end())));
    EXPECT_NE(std::system(verify.c_str()), 0);
}

TEST_F(BundleSignerTest, TamperingTable)
{
    const MeshOfflineBundle good = issue();
    ASSERT_TRUE(good.isValid());
    // The untouched bundle must verify first, or the refusals below would prove nothing.
    ASSERT_TRUE(good.verifySignature(good.signerPublicKey));
    struct Row {
        const char* name;
        std::function<void(MeshOfflineBundle&)> change;
    };
    // Each row changes one value that is part of the canonical text, so the text no longer matches
    // what was signed. Even one second on the issue time is enough.
    const Row rows[] = {
        {"hotspot", [](MeshOfflineBundle& b) { b.hotspot = "hs-2"; }},
        {"client id", [](MeshOfflineBundle& b) { b.clientId = "dev-b"; }},
        {"reserved address", [](MeshOfflineBundle& b) { b.reservedIp = "10.77.3.8"; }},
        {"subnet", [](MeshOfflineBundle& b) { b.subnet = "10.77.4.0/24"; }},
        {"gateway", [](MeshOfflineBundle& b) { b.gateway = "10.77.3.1"; }},
        {"prefix", [](MeshOfflineBundle& b) { b.prefix = 16; }},
        {"mtu", [](MeshOfflineBundle& b) { b.mtu = 1400; }},
        {"identity key", [](MeshOfflineBundle& b) { b.meshV2.identityPublicKey = "other"; }},
        {"fingerprint", [](MeshOfflineBundle& b) { b.meshV2.fingerprint = "fp-other"; }},
        {"transport preference", [](MeshOfflineBundle& b) { b.meshV2.dataTransportPreference = "wss"; }},
        {"key version", [](MeshOfflineBundle& b) { b.meshV2.keyVersion = 3; }},
        {"issued at", [](MeshOfflineBundle& b) { b.issuedAt += 1; }},
        {"expires at", [](MeshOfflineBundle& b) { b.expiresAt += 3600; }},
        {"epoch", [](MeshOfflineBundle& b) { b.epoch = 2; }},
        {"signer key id", [](MeshOfflineBundle& b) { b.signerKeyId = "hs-1:2"; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new copy for each row, so that changes do not add up.
        MeshOfflineBundle changed = good;
        row.change(changed);
        EXPECT_FALSE(changed.verifySignature(good.signerPublicKey));
    }
    // The written-form extras are not signed: a reader ignores them.
    RyJsonObject written = good.toSignedJson();
    written["version"] = RyJsonValue(7);
    written["bundleHash"] = RyJsonValue(RyString("0000"));
    const MeshOfflineBundle reread =
        MeshOfflineBundle::fromJson(RyJsonDocument::fromJson(RyJsonDocument(written).toJson()).object());
    EXPECT_TRUE(reread.isValid());
    EXPECT_TRUE(reread.verifySignature(good.signerPublicKey));
    MeshOfflineBundle upper = good;
    std::string hash = good.groupHash.toStdString();
    // Only the letters a to f change, so "3b" becomes "3B"; digits stay as they are.
    for (char& c : hash)
        c = (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
    upper.groupHash = RyString(hash);
    // A hash made only of digits would come out unchanged, and the check below would then mean
    // nothing.
    ASSERT_NE(upper.groupHash, good.groupHash);
    // The same hash value in capitals is not accepted: a valid bundle has exactly one spelling of
    // it.
    EXPECT_FALSE(upper.isValid());
}

TEST_F(BundleSignerTest, EligibilityAndEpoch)
{
    struct Row {
        const char* name;
        std::function<void(DeviceRecord&)> change;
    };
    const Row refused[] = {
        {"unverified", [](DeviceRecord& d) { d.verifiedAt.clear(); }},
        {"revoked", [](DeviceRecord& d) { d.revokedAt = "2026-05-10T00:00:00Z"; }},
        {"no lease", [](DeviceRecord& d) { d.leaseIp.clear(); }},
        {"no usable identity", [](DeviceRecord& d) { d.identity.fingerprint.clear(); }},
        {"assigned elsewhere", [](DeviceRecord& d) { d.hotspotId = "hs-2"; }},
    };
    // These rows have to run before the first successful issue. Once a bundle for dev-a is stored,
    // the lookup that expects NotFound would find it.
    for (const Row& row : refused) {
        SCOPED_TRACE(row.name);
        DeviceRecord device = signerDevice();
        row.change(device);
        const CoordResult<MeshOfflineBundle> issued = signer_->issue(signerHotspot(), device, kIssueMs);
        EXPECT_EQ(issued.code, CoordCode::NotFound);
        EXPECT_EQ(store_->findBundle("hs-1", "dev-a").code, CoordCode::NotFound);
    }
    const MeshOfflineBundle first = issue();
    EXPECT_EQ(first.epoch, 1);
    // Only the times moved: the epoch stays.
    const MeshOfflineBundle again = issue(signerDevice(), kIssueMs + kHour);
    EXPECT_EQ(again.epoch, 1);
    EXPECT_EQ(again.issuedAt, first.issuedAt + 3600);
    // A lease change raises it, and the stored bundle is the latest.
    DeviceRecord moved = signerDevice();
    moved.leaseIp = "10.77.3.9";
    const MeshOfflineBundle third = issue(moved, kIssueMs + 2 * kHour);
    // The epoch counts changes of content and not calls: this is the third issue but only the
    // second epoch.
    EXPECT_EQ(third.epoch, 2);
    const CoordResult<BundleRecord> stored = store_->findBundle("hs-1", "dev-a");
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored.value.signerKeyId, "hs-1:1");
    EXPECT_EQ(stored.value.issuedAt, third.issuedAt);
    const MeshOfflineBundle reread =
        MeshOfflineBundle::fromJson(RyJsonDocument::fromJson(RyString(stored.value.bodyJson)).object());
    // The stored JSON must give back exactly the signed text, or a device that receives it could
    // not verify the signature.
    EXPECT_EQ(reread.canonicalText(), third.canonicalText());
    EXPECT_TRUE(reread.verifySignature(third.signerPublicKey));
}

TEST_F(BundleSignerTest, PersistenceRotationAndAMasterKeyRefused)
{
    const MeshOfflineBundle first = issue();
    // A new process on the same folder: same signer, same key.
    {
        // The fixture's own store stays open meanwhile, so two stores work on the same folder at
        // once.
        std::unique_ptr<SqliteCoordStore> store = openSignerStore(temp_.path());
        BundleSigner again(*store, options());
        // Another device gets the same signer, because keys belong to the hotspot and not to the
        // device.
        const CoordResult<MeshOfflineBundle> issued = again.issue(signerHotspot(), signerDevice("dev-b"), kIssueMs);
        ASSERT_TRUE(issued.ok()) << issued.message;
        EXPECT_EQ(issued.value.signerKeyId, first.signerKeyId);
        EXPECT_EQ(issued.value.signerPublicKey, first.signerPublicKey);
        EXPECT_EQ(issued.value.groupHash, first.groupHash);
    }
    // The sealed key opens only under its own hotspot and key id.
    const CoordResult<std::vector<SignerKeyRecord>> keys = store_->listSignerKeys("hs-1");
    ASSERT_TRUE(keys.ok());
    ASSERT_EQ(keys.value.size(), 1u);
    // The public key must not appear in the sealed text. The text is base64 and has to be decoded
    // before it can be opened.
    EXPECT_EQ(keys.value[0].sealedPrivateKey.find(first.signerPublicKey.toStdString()), std::string::npos);
    const std::vector<std::uint8_t> blob = base64DecodeBytes(keys.value[0].sealedPrivateKey);
    const std::string blobText(blob.begin(), blob.end());
    std::string plain;
    // The entropy is built from the hotspot id and key id and must match what was used for
    // sealing. The second attempt differs only in the hotspot, "hs-2" for "hs-1", and fails, so a
    // sealed key copied to another hotspot's record would not open.
    EXPECT_EQ(ry::plat::SecretProtector::system().unprotect(temp_.path(), blobText,
                  BundleSigner::sealEntropy("hs-1", "hs-1:1"), plain),
        ry::plat::SecretOutcome::Ok);
    // The opened private key is wiped as soon as the check is done, before the variable is used
    // again.
    ry::plat::secureWipe(plain);
    EXPECT_EQ(ry::plat::SecretProtector::system().unprotect(temp_.path(), blobText,
                  BundleSigner::sealEntropy("hs-2", "hs-1:1"), plain),
        ry::plat::SecretOutcome::Failed);
    // A failed attempt must leave nothing of the key in the output.
    EXPECT_TRUE(plain.empty());

    // Rotation retires the key and makes the next.
    const CoordResult<SignerKeyRecord> rotated = signer_->rotate("hs-1", kIssueMs + kHour);
    ASSERT_TRUE(rotated.ok()) << rotated.message;
    EXPECT_EQ(rotated.value.id, "hs-1:2");
    const MeshOfflineBundle after = issue(signerDevice(), kIssueMs + kHour);
    EXPECT_EQ(after.signerKeyId, "hs-1:2");
    EXPECT_NE(after.signerPublicKey, first.signerPublicKey);
    EXPECT_NE(after.groupHash, first.groupHash);
    // The device is the same as before, but the new signer changes the content and so raises the
    // epoch from 1 to 2.
    EXPECT_EQ(after.epoch, 2);
    const CoordResult<std::vector<SignerKeyRecord>> both = store_->listSignerKeys("hs-1");
    ASSERT_EQ(both.value.size(), 2u);
    // Keys are listed oldest first. The retired one stays in the list, and only the newest is
    // still in use.
    EXPECT_TRUE(both.value[0].retired);
    EXPECT_FALSE(both.value[1].retired);

    // A master key readable by others is refused, not repaired: one ERROR
    // line, no bundle.
    const std::string masterKey = temp_.path() + "/RyVolt/master.key";
    namespace fs = std::filesystem;
    // Replaces the permissions with 0644, which lets the group and others read the key file.
    fs::permissions(masterKey, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read
            | fs::perms::others_read, fs::perm_options::replace);
    // Created only now, so it collects none of the lines logged by earlier steps.
    SignerLog log;
    BundleSigner refused(*store_, options());
    // Two refused calls must still give a single log line, so a signer that keeps failing does not
    // fill the log.
    for (int i = 0; i < 2; ++i) {
        const CoordResult<MeshOfflineBundle> issued = refused.issue(signerHotspot(), signerDevice(), kIssueMs + 2 * kHour);
        EXPECT_EQ(issued.code, CoordCode::Unavailable);
    }
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("master key"), std::string::npos);
    // The mode is still 0644, which shows that the signer did not tighten it by itself.
    EXPECT_EQ(static_cast<unsigned>(fs::status(masterKey).permissions()) & 0777u, 0644u);
    // The stored bundle is still the one issued at one hour; the refused calls at two hours did
    // not replace it.
    EXPECT_EQ(store_->findBundle("hs-1", "dev-a").value.issuedAt, after.issuedAt);
}

TEST_F(BundleSignerTest, ABundleThatDoesNotReadBackIsNeverIssued)
{
    // The JSON reader takes a quoted text of digits with one dot for a
    // number, so such a client id or fingerprint would come back changed
    // and the signature would no longer verify for anyone.
    struct Row {
        const char* name;
        std::function<void(DeviceRecord&)> change;
    };
    // "2026.1" and "12.5" are digits with a single dot, one in the client id and one in the
    // fingerprint, so both places are covered.
    const Row rows[] = {
        {"client id", [](DeviceRecord& d) { d.id = "2026.1"; }},
        {"fingerprint", [](DeviceRecord& d) { d.identity.fingerprint = "12.5"; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DeviceRecord device = signerDevice();
        row.change(device);
        // A new log for each row, so that exactly one line can be required each time.
        SignerLog log;
        const CoordResult<MeshOfflineBundle> issued = signer_->issue(signerHotspot(), device, kIssueMs);
        EXPECT_EQ(issued.code, CoordCode::Failed);
        // The bundle is read back before it is stored, so a refused one leaves no record under
        // that client id.
        EXPECT_EQ(store_->findBundle("hs-1", device.id).code, CoordCode::NotFound);
        const std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("does not read back"), std::string::npos) << lines[0];
    }
    // Digits with two dots, or with letters, read back as written.
    DeviceRecord fine = signerDevice("2026.1.5");
    // "v12.5" has a single dot too, but its letter keeps it from being read as a number.
    fine.identity.fingerprint = "v12.5";
    const CoordResult<MeshOfflineBundle> issued = signer_->issue(signerHotspot(), fine, kIssueMs);
    ASSERT_TRUE(issued.ok()) << issued.message;
    // Reads the copy in the store and not the returned bundle, since the stored JSON is where a
    // changed value would show.
    const MeshOfflineBundle reread = MeshOfflineBundle::fromJson(
        RyJsonDocument::fromJson(RyString(store_->findBundle("hs-1", "2026.1.5").value.bodyJson)).object());
    EXPECT_TRUE(reread.verifySignature(issued.value.signerPublicKey));
}
