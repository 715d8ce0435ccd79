/*
 * Keeps the device's long-term Ed25519 and X25519 key pairs: private keys in a RyVolt, public
 * fields in the settings store. ensure drives the work: load_ reads and checks both stores, and
 * only its Absent outcome leads on to generate_ and persist_. Damaged ends in an error, so keys
 * that exist but cannot be read are not replaced. Either way a usable snapshot ends in adopt_,
 * which installs it together with the parsed static key. The private keys are the authority, and
 * public fields that disagree with them are derived again.
 */
#include "client/agent/mesh/MeshIdentity.h"

#include "core/fs/RySettingsStore.h"
#include "core/fs/RyVolt.h"
#include "core/platform/crypto/CryptoProvider.h"
#include "core/types/RyAny.h"
#include "core/types/RyCrypto.h"
#include "core/types/RyJsonObject.h"
#include "mesh/wire/MeshV2Crypto.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace {

const char* const kOrganisation = "HALVO";
const char* const kApplication = "HalvoVpnAgent";
const char* const kGroup = "meshV2Identity";
const char* const kIdentityPublic = "identityPublicKey";
const char* const kStaticPublic = "staticEncryptionPublicKey";
const char* const kFingerprint = "fingerprint";
const char* const kKeyVersion = "keyVersion";
const char* const kIdentityPrivate = "identityPrivateKey";
const char* const kStaticPrivate = "staticEncryptionPrivateKey";

const char* const kSettingsUnreadable = "Mesh V2 identity settings are unreadable";
const char* const kSettingsNotWritten = "Mesh V2 identity settings could not be written";
const char* const kRepaired = "Mesh V2 identity repaired: public keys re-derived from the stored private keys";

RyVolt identityVolt()
{
    return RyVolt(kOrganisation, kApplication, kGroup);
}

// A folder at the file's path holds nothing to lose; its write fails later.
bool settingsReadable(const RySettingsStore& store)
{
    return store.loadState() != RySettingsStore::LoadState::Unreadable;
}

void setLocalTransport(MeshE2eeInfo& info)
{
    info.capable = true;
    info.dataTransportPreference = "udp";
    info.supportedTransports = "udp";
}

}  // namespace

MeshIdentitySnapshot::MeshIdentitySnapshot(MeshIdentitySnapshot&& other) noexcept
    : info(std::move(other.info)),
      identityPrivateKey(std::move(other.identityPrivateKey)),
      staticEncryptionPrivateKey(std::move(other.staticEncryptionPrivateKey))
{
    // A moved-from string may still hold its bytes, so the source's secrets are cleared
    // explicitly.
    other.reset();
}

MeshIdentitySnapshot& MeshIdentitySnapshot::operator=(MeshIdentitySnapshot&& other) noexcept
{
    // Without this test a self-move would wipe the very keys it is meant to keep.
    if (this != &other) {
        reset();
        info = std::move(other.info);
        identityPrivateKey = std::move(other.identityPrivateKey);
        staticEncryptionPrivateKey = std::move(other.staticEncryptionPrivateKey);
        other.reset();
    }
    return *this;
}

// A private key made only of blanks counts as absent.
bool MeshIdentitySnapshot::isComplete() const
{
    return info.isUsable() && !identityPrivateKey.trimmed().isEmpty()
        && !staticEncryptionPrivateKey.trimmed().isEmpty();
}

void MeshIdentitySnapshot::reset() noexcept
{
    secureClear(identityPrivateKey);
    secureClear(staticEncryptionPrivateKey);
    info = MeshE2eeInfo();
}

MeshIdentity::MeshIdentity(std::function<void(const RyString&)> notice) : notice_(std::move(notice)) {}

bool MeshIdentity::isComplete() const
{
    // The parsed key is required too, since the handshake uses that object and not the snapshot's
    // text.
    return snapshot_.isComplete() && !staticKey_.isNull();
}

void MeshIdentity::e2eeJson(RyJsonObject& out) const
{
    out = snapshot_.info.toJson();
}

// SHA-256 over the two key texts joined by a bar, not over decoded key bytes, written as 64
// lowercase hex digits; a byte 0xA7 becomes "a7". The order and the bar are part of the stored
// format: after a change here, load_ would find every stored fingerprint different and rewrite it.
RyString MeshIdentity::computeFingerprint(const RyString& identityPublicKey, const RyString& staticPublicKey) const
{
    static const char kDigits[] = "0123456789abcdef";
    const RyString text = identityPublicKey + "|" + staticPublicKey;
    ry::plat::CryptoProvider& provider = hashProvider_ != nullptr ? *hashProvider_ : ry::plat::CryptoProvider::system();
    const std::vector<std::uint8_t> digest
        = RyCrypto::hash(std::vector<std::uint8_t>(text.begin(), text.end()), RyCrypto::Sha256, provider);
    std::string hex;
    hex.reserve(2 * digest.size());
    for (const std::uint8_t byte : digest) {
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0x0F]);
    }
    return RyString(std::move(hex));
}

// Can be called repeatedly: once an identity is adopted it returns without touching storage.
// Exceptions derived from std::exception become the error text, and error, which may be null, is
// emptied on success.
bool MeshIdentity::ensure(RyString* error)
{
    RyString failure;
    bool ok = false;
    try {
        if (loaded_ && isComplete()) {
            ok = true;
        } else {
            MeshIdentitySnapshot snapshot;
            const LoadOutcome outcome = load_(snapshot, failure);
            // Damaged has no branch: ok stays false and the text from load_ is what the caller
            // gets.
            if (outcome == LoadOutcome::Loaded) {
                ok = adopt_(std::move(snapshot), failure);
            } else if (outcome == LoadOutcome::Absent) {
                MeshIdentitySnapshot fresh;
                // generate_ asks OpenSSL for a text only when error is empty, so an older message
                // would hide the real cause.
                failure.clear();
                // Stored before it is adopted, so the device does not start using an identity that
                // a restart would lose.
                ok = generate_(fresh, failure) && persist_(fresh, failure) && adopt_(std::move(fresh), failure);
            }
        }
    } catch (const std::exception& e) {
        failure = RyString(e.what() != nullptr ? e.what() : "");
        ok = false;
    }
    if (ok)
        failure.clear();
    if (error != nullptr)
        *error = failure;
    return ok;
}

// Besides reading, this can write: public fields that do not match the private keys are repaired
// in the settings. The snapshot is wiped on each return other than Loaded, apart from the
// unreadable-settings case, where nothing was read into it yet.
MeshIdentity::LoadOutcome MeshIdentity::load_(MeshIdentitySnapshot& snapshot, RyString& error) const
{
    snapshot.reset();
    bool anyPublic = false;
    {
        RySettingsStore settings(kOrganisation, kApplication);
        if (!settingsReadable(settings)) {
            error = kSettingsUnreadable;
            return LoadOutcome::Damaged;
        }
        settings.beginGroup(kGroup);
        // Presence is recorded separately because a missing value and a stored empty one look
        // alike once read as text. The difference decides below between rebuilding and Absent.
        for (const char* key : {kIdentityPublic, kStaticPublic, kFingerprint, kKeyVersion})
            anyPublic = anyPublic || settings.contains(key);
        snapshot.info.identityPublicKey = settings.value(kIdentityPublic).toString().trimmed();
        snapshot.info.staticEncryptionPublicKey = settings.value(kStaticPublic).toString().trimmed();
        snapshot.info.fingerprint = settings.value(kFingerprint).toString().trimmed();
        // The default 0 makes a missing version fail the keyVersion <= 0 test below.
        snapshot.info.keyVersion = settings.value(kKeyVersion, RyAny(0)).toInt();
        settings.endGroup();
    }
    setLocalTransport(snapshot.info);

    // Every secret that is there must open before anything may be made new:
    // a refused master key would otherwise replace the device's identity.
    const RyVolt volt = identityVolt();
    bool secretMissing = false;
    const std::pair<const char*, RyString*> secrets[] = {
        {kIdentityPrivate, &snapshot.identityPrivateKey},
        {kStaticPrivate, &snapshot.staticEncryptionPrivateKey},
    };
    for (const auto& [key, target] : secrets) {
        RyString storeError;
        const RyVolt::LoadStatus status = volt.loadChecked(key, *target, &storeError);
        if (status == RyVolt::LoadStatus::Unreadable) {
            snapshot.reset();
            error = RyString("Mesh V2 identity secret ") + key + " is unreadable: " + storeError;
            return LoadOutcome::Damaged;
        }
        // The loop goes on after a missing secret so that the other one is still tried: identity
        // key missing and static key unreadable gives Damaged, not Absent.
        if (status == RyVolt::LoadStatus::Missing)
            secretMissing = true;
    }
    if (secretMissing) {
        snapshot.reset();
        return LoadOutcome::Absent;
    }

    // Settings lost as a whole (a damaged file moved aside) with both
    // secrets in place: the identity is rebuilt from the private keys.
    if (!anyPublic)
        snapshot.info.keyVersion = 1;
    else if (snapshot.info.identityPublicKey.isEmpty() || snapshot.info.staticEncryptionPublicKey.isEmpty()
             || snapshot.info.fingerprint.isEmpty() || snapshot.info.keyVersion <= 0) {
        // Public fields that survive only in part, such as an empty fingerprint beside good keys,
        // count as Absent, and ensure then makes a new identity. Only their complete loss is
        // rebuilt.
        snapshot.reset();
        return LoadOutcome::Absent;
    }

    RyString identityPublic;
    RyString staticPublic;
    RyString deriveError;
    // Deriving also catches a secret that opened but does not hold a usable key, which is reported
    // as Damaged.
    if (!MeshV2Crypto::derivePublicKey(MeshV2KeyAlgorithm::Ed25519, snapshot.identityPrivateKey, identityPublic,
                                       &deriveError)) {
        snapshot.reset();
        error = RyString("Mesh V2 identity secret ") + kIdentityPrivate + " is unreadable: " + deriveError;
        return LoadOutcome::Damaged;
    }
    if (!MeshV2Crypto::derivePublicKey(MeshV2KeyAlgorithm::X25519, snapshot.staticEncryptionPrivateKey, staticPublic,
                                       &deriveError)) {
        snapshot.reset();
        error = RyString("Mesh V2 identity secret ") + kStaticPrivate + " is unreadable: " + deriveError;
        return LoadOutcome::Damaged;
    }
    const RyString fingerprint = computeFingerprint(identityPublic, staticPublic);
    // A rebuild after lost settings passes here as well: the stored texts are empty, so they
    // differ, and version 1 is written with the derived fields.
    if (identityPublic != snapshot.info.identityPublicKey || staticPublic != snapshot.info.staticEncryptionPublicKey
        || fingerprint != snapshot.info.fingerprint) {
        snapshot.info.identityPublicKey = identityPublic;
        snapshot.info.staticEncryptionPublicKey = staticPublic;
        snapshot.info.fingerprint = fingerprint;
        // A repair that cannot be stored fails the load, so the corrected fields are not used
        // while the settings still hold others.
        if (!writePublicFields_(snapshot.info, error)) {
            snapshot.reset();
            return LoadOutcome::Damaged;
        }
        if (notice_)
            notice_(kRepaired);
    }
    return LoadOutcome::Loaded;
}

bool MeshIdentity::generate_(MeshIdentitySnapshot& snapshot, RyString& error) const
{
    snapshot.reset();
    snapshot.info.keyVersion = 1;
    setLocalTransport(snapshot.info);
    if (!MeshV2Crypto::generateKeyPair(MeshV2KeyAlgorithm::Ed25519, snapshot.info.identityPublicKey,
                                       snapshot.identityPrivateKey, &error)
        || !MeshV2Crypto::generateKeyPair(MeshV2KeyAlgorithm::X25519, snapshot.info.staticEncryptionPublicKey,
                                          snapshot.staticEncryptionPrivateKey, &error)) {
        // The first pair may already exist when the second fails; the reset wipes its private key.
        snapshot.reset();
        if (error.isEmpty())
            error = MeshV2Crypto::openSslErrorText();
        return false;
    }
    snapshot.info.fingerprint
        = computeFingerprint(snapshot.info.identityPublicKey, snapshot.info.staticEncryptionPublicKey);
    return snapshot.isComplete();
}

// Writes the secrets first and the public fields last. If the process stops in between and no
// public fields existed before, load_ finds both secrets and rebuilds the rest.
bool MeshIdentity::persist_(const MeshIdentitySnapshot& snapshot, RyString& error) const
{
    if (!snapshot.isComplete()) {
        error = "Invalid Mesh V2 identity snapshot";
        return false;
    }
    const RyVolt volt = identityVolt();
    if (!volt.store(kIdentityPrivate, snapshot.identityPrivateKey, &error))
        return false;
    // Undoes the first store, so that no identity key stays behind without its static partner.
    if (!volt.store(kStaticPrivate, snapshot.staticEncryptionPrivateKey, &error)) {
        volt.remove(kIdentityPrivate);
        return false;
    }
    if (!writePublicFields_(snapshot.info, error)) {
        // New secrets beside old or missing public fields would be advertised
        // as keys this device cannot use.
        volt.remove(kIdentityPrivate);
        volt.remove(kStaticPrivate);
        return false;
    }
    return true;
}

bool MeshIdentity::writePublicFields_(const MeshE2eeInfo& info, RyString& error)
{
    RySettingsStore settings(kOrganisation, kApplication);
    // Stops before any value is set, so settings that could not be read are not overwritten from
    // here.
    if (!settingsReadable(settings)) {
        error = kSettingsUnreadable;
        return false;
    }
    settings.beginGroup(kGroup);
    settings.setValue(kIdentityPublic, RyAny(info.identityPublicKey));
    settings.setValue(kStaticPublic, RyAny(info.staticEncryptionPublicKey));
    settings.setValue(kFingerprint, RyAny(info.fingerprint));
    settings.setValue(kKeyVersion, RyAny(info.keyVersion));
    settings.endGroup();
    if (settings.isDirty())
        settings.sync();
    // Still dirty after sync is how a failed write shows.
    if (settings.isDirty()) {
        error = kSettingsNotWritten;
        return false;
    }
    return true;
}

// Installs all or nothing: the members change only after the key has parsed and the snapshot is
// complete, so a failure keeps the earlier identity.
bool MeshIdentity::adopt_(MeshIdentitySnapshot&& snapshot, RyString& error)
{
    ry::plat::CurveKey key = MeshV2Crypto::loadPrivateKey(MeshV2KeyAlgorithm::X25519,
                                                         snapshot.staticEncryptionPrivateKey, &error);
    // Both tests must run before the move below, which empties the snapshot.
    if (key.isNull() || !snapshot.isComplete()) {
        if (error.isEmpty())
            error = "Invalid Mesh V2 identity snapshot";
        return false;
    }
    snapshot_ = std::move(snapshot);
    staticKey_ = std::move(key);
    loaded_ = true;
    return true;
}
