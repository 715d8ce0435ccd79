/*
 * Checks the symmetric part of the Noise XX handshake: the running hash, the chaining key, the
 * cipher key and its nonce. The vector test runs an initiator and a responder state side by side,
 * compares each message with the expected bytes, then compares the split keys and the transport
 * messages. Both states must take the same steps in the same order, because every step changes the
 * hash or key that the next one depends on. The smaller tests pin the starting values, the
 * behaviour without a key, what a failed decryption leaves behind, the refusals and the text
 * helpers.
 */
#include "client/agent/mesh/NoiseHandshakeState.h"

#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "mesh/wire/MeshV2Crypto.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Turns two hex digits at a time into one byte, so "0aff" gives 0x0a and 0xff. A single digit left
// at the end is ignored, and an empty text gives an empty array.
RyByteArray noiseVectorHex(const RyString& text)
{
    const std::string hex = text.toStdString();
    RyByteArray out;
    out.ensureNotNull_();
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.append(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string noiseVectorsPath()
{
    // A directory in the environment wins over the one compiled in; a variable that is set but
    // empty counts as not set.
    const char* overridden = std::getenv("RY_TEST_VECTORS_DIR");
    const std::string dir = overridden != nullptr && *overridden != '\0' ? overridden : RY_TEST_VECTORS_DIR;
    return dir + "/noise-xx.json";
}

// The static and ephemeral keys of one side: private bytes from the vector,
// the public half derived here, both as the texts MeshV2Crypto takes.
struct NoiseVectorParty {
    RyString staticPrivate;
    RyString staticPublic;
    RyString ephemeralPrivate;
    RyString ephemeralPublic;
};

// The side is "init" or "resp" and is joined to the key names, as in "init_static". The vector
// holds hex, so the private keys pass through raw bytes to base64. A failed derivation marks the
// test failed but still returns the party.
NoiseVectorParty noiseVectorParty(const RyJsonObject& entry, const char* side)
{
    NoiseVectorParty party;
    party.staticPrivate
        = RyString(noiseVectorHex(entry.at(std::string(side) + "_static").toString()).toBase64());
    party.ephemeralPrivate
        = RyString(noiseVectorHex(entry.at(std::string(side) + "_ephemeral").toString()).toBase64());
    EXPECT_TRUE(MeshV2Crypto::derivePublicKey(MeshV2KeyAlgorithm::X25519, party.staticPrivate, party.staticPublic));
    EXPECT_TRUE(
        MeshV2Crypto::derivePublicKey(MeshV2KeyAlgorithm::X25519, party.ephemeralPrivate, party.ephemeralPublic));
    return party;
}

// The handshake hashes and sends the raw key bytes, not their base64 text.
RyByteArray noiseRawKey(const RyString& text)
{
    RyByteArray out;
    EXPECT_TRUE(MeshV2Crypto::decodeBase64(text, out));
    return out;
}

// Each side combines its own private key with the other's public key and gets the same secret,
// which is why both states can be given the matching mixKey step from opposite keys.
RyByteArray noiseDh(const RyString& ownPrivate, const RyString& peerPublic)
{
    RyByteArray shared;
    EXPECT_TRUE(MeshV2Crypto::x25519(ownPrivate, peerPublic, shared));
    return shared;
}

RyByteArray noiseBytesOf(const char* text)
{
    return RyByteArray(RyString(text));
}

}  // namespace

// The stock XX order over the symmetric layer: the three published vectors
// pin hashing, HKDF, the Noise nonce and the AEAD underneath the Mesh V2 flow.
TEST(NoiseHandshakeStateTest, PublicVectors)
{
    std::ifstream file(noiseVectorsPath());
    // A missing vector file skips the test, while a file without the expected vectors fails at the
    // count at the end.
    if (!file)
        GTEST_SKIP() << "no Noise vectors at " << noiseVectorsPath();
    std::stringstream buffer;
    buffer << file.rdbuf();
    const RyJsonArray vectors = RyJsonDocument::fromJson(RyString(buffer.str())).object().at("vectors").toArray();
    int checked = 0;
    for (std::size_t v = 0; v < vectors.size(); ++v) {
        const RyJsonObject entry = vectors.at(v).toObject();
        const RyString protocol
            = entry.contains("protocol_name") ? entry.at("protocol_name").toString() : entry.at("name").toString();
        if (protocol != RyString(kNoiseProtocolName))
            continue;
        // Vectors with pre-shared keys mix extra key material that the steps below do not contain.
        if (entry.contains("init_psks") && entry.at("init_psks").toArray().size() > 0)
            continue;
        SCOPED_TRACE(entry.at("source").toString().toStdString());
        const NoiseVectorParty init = noiseVectorParty(entry, "init");
        const NoiseVectorParty resp = noiseVectorParty(entry, "resp");
        const RyJsonArray messages = entry.at("messages").toArray();
        // XX has three handshake messages; whatever follows them in the vector is transport
        // traffic.
        ASSERT_GE(messages.size(), 3u);
        auto payloadOf
            = [&](std::size_t i) { return noiseVectorHex(messages.at(i).toObject().at("payload").toString()); };
        auto cipherOf
            = [&](std::size_t i) { return noiseVectorHex(messages.at(i).toObject().at("ciphertext").toString()); };

        NoiseHandshakeState a;
        NoiseHandshakeState b;
        ASSERT_TRUE(a.initialize(noiseVectorHex(entry.at("init_prologue").toString())));
        ASSERT_TRUE(b.initialize(noiseVectorHex(entry.at("resp_prologue").toString())));

        // -> e
        RyByteArray wire = noiseRawKey(init.ephemeralPublic);
        RyByteArray sealed;
        RyByteArray opened;
        // No key exists yet, so the ephemeral key goes out in clear and is only hashed, and
        // encryptAndHash hands the payload through unchanged. The first message is therefore 32
        // key bytes followed by the plain payload.
        ASSERT_TRUE(a.mixHash(noiseRawKey(init.ephemeralPublic)));
        ASSERT_TRUE(a.encryptAndHash(payloadOf(0), sealed));
        wire.append(sealed.data(), sealed.size());
        EXPECT_EQ(wire, cipherOf(0));
        ASSERT_TRUE(b.mixHash(noiseRawKey(init.ephemeralPublic)));
        ASSERT_TRUE(b.decryptAndHash(sealed, opened));
        EXPECT_EQ(opened, payloadOf(0));

        // <- e, ee, s, es
        wire = noiseRawKey(resp.ephemeralPublic);
        ASSERT_TRUE(b.mixHash(noiseRawKey(resp.ephemeralPublic)));
        // The first shared secret sets the cipher key, so from here on the static key and the
        // payloads are sealed. It has to be mixed before the static key is encrypted, or that key
        // would go out readable.
        ASSERT_TRUE(b.mixKey(noiseDh(resp.ephemeralPrivate, init.ephemeralPublic)));
        ASSERT_TRUE(b.encryptAndHash(noiseRawKey(resp.staticPublic), sealed));
        wire.append(sealed.data(), sealed.size());
        ASSERT_TRUE(b.mixKey(noiseDh(resp.staticPrivate, init.ephemeralPublic)));
        ASSERT_TRUE(b.encryptAndHash(payloadOf(1), sealed));
        wire.append(sealed.data(), sealed.size());
        EXPECT_EQ(wire, cipherOf(1));
        const RyByteArray message2 = cipherOf(1);
        // The second message is cut at fixed places: bytes 0 to 31 are the ephemeral key, the next
        // 48 are the sealed static key (32 plus a 16-byte tag), and the payload with its tag
        // starts at 80.
        ASSERT_TRUE(a.mixHash(message2.left(32)));
        ASSERT_TRUE(a.mixKey(noiseDh(init.ephemeralPrivate, resp.ephemeralPublic)));
        ASSERT_TRUE(a.decryptAndHash(message2.mid(32, 48), opened));
        EXPECT_EQ(opened, noiseRawKey(resp.staticPublic));
        ASSERT_TRUE(a.mixKey(noiseDh(init.ephemeralPrivate, resp.staticPublic)));
        ASSERT_TRUE(a.decryptAndHash(message2.mid(80), opened));
        EXPECT_EQ(opened, payloadOf(1));

        // -> s, se
        ASSERT_TRUE(a.encryptAndHash(noiseRawKey(init.staticPublic), sealed));
        wire = sealed;
        ASSERT_TRUE(a.mixKey(noiseDh(init.staticPrivate, resp.ephemeralPublic)));
        ASSERT_TRUE(a.encryptAndHash(payloadOf(2), sealed));
        wire.append(sealed.data(), sealed.size());
        EXPECT_EQ(wire, cipherOf(2));
        const RyByteArray message3 = cipherOf(2);
        ASSERT_TRUE(b.decryptAndHash(message3.left(48), opened));
        EXPECT_EQ(opened, noiseRawKey(init.staticPublic));
        ASSERT_TRUE(b.mixKey(noiseDh(resp.ephemeralPrivate, init.staticPublic)));
        ASSERT_TRUE(b.decryptAndHash(message3.mid(48), opened));
        EXPECT_EQ(opened, payloadOf(2));

        if (entry.contains("handshake_hash")) {
            EXPECT_EQ(a.handshakeHash, noiseVectorHex(entry.at("handshake_hash").toString()));
            EXPECT_EQ(b.handshakeHash, noiseVectorHex(entry.at("handshake_hash").toString()));
        }

        RyByteArray aSend;
        RyByteArray aReceive;
        RyByteArray bSend;
        RyByteArray bReceive;
        // The flag names the initiator. The two sides must pass opposite values, so that what one
        // sends with is what the other receives with.
        ASSERT_TRUE(a.split(true, aSend, aReceive));
        ASSERT_TRUE(b.split(false, bSend, bReceive));
        EXPECT_EQ(aSend, bReceive);
        EXPECT_EQ(aReceive, bSend);
        std::uint64_t initiatorNonce = 0;
        std::uint64_t responderNonce = 0;
        for (std::size_t i = 3; i < messages.size(); ++i) {
            // The initiator sent messages 0 and 2, so the responder speaks next and the odd
            // indexes are its own. Each direction counts for itself: messages 3 and 5 use
            // responder nonces 0 and 1, message 4 uses initiator nonce 0.
            const bool fromResponder = (i % 2) == 1;
            const RyByteArray& key = fromResponder ? bSend : aSend;
            std::uint64_t& nonce = fromResponder ? responderNonce : initiatorNonce;
            RyByteArray transport;
            ASSERT_TRUE(MeshV2Crypto::seal(key, noiseNonce(nonce++), RyByteArray(), payloadOf(i), transport));
            EXPECT_EQ(transport, cipherOf(i)) << "transport message " << i;
        }
        ++checked;
    }
    // Without this count, filters that match nothing would let the test pass with no vector
    // checked.
    EXPECT_EQ(checked, 3);
}

TEST(NoiseHandshakeStateTest, PrologueIsTheTwentyNineByteText)
{
    // The blanks around "s1" and the newline after "b" are trimmed before joining; left in, they
    // would add three bytes and give the two sides different hashes.
    const RyByteArray prologue = meshV2NoisePrologue(" s1 ", "a", "b\n", 3, 4);
    EXPECT_EQ(prologue, noiseBytesOf("mesh-v2|noise-xx|2|s1|a|b|3|4"));
    EXPECT_EQ(prologue.size(), 29u);
}

TEST(NoiseHandshakeStateTest, InitializeUsesTheNameAsHashAndChainingKey)
{
    NoiseHandshakeState state;
    ASSERT_TRUE(state.initialize(RyByteArray()));
    const RyByteArray name = noiseBytesOf(kNoiseProtocolName);
    // At exactly 32 bytes the name fills a SHA-256 value and is taken as it stands. Mixing in the
    // empty prologue then hashes the name followed by nothing, so the hash becomes sha256(name)
    // while the chaining key stays the name.
    ASSERT_EQ(name.size(), 32u);
    EXPECT_EQ(state.chainingKey, name);
    EXPECT_EQ(state.handshakeHash, MeshV2Crypto::sha256(name));
    EXPECT_TRUE(state.cipherKey.isEmpty());
    EXPECT_EQ(state.nonce, 0u);
}

TEST(NoiseHandshakeStateTest, EncryptWithoutKeyPassesThePlaintextAndStillHashes)
{
    NoiseHandshakeState state;
    ASSERT_TRUE(state.initialize(noiseBytesOf("p")));
    const RyByteArray before = state.handshakeHash;
    RyByteArray out;
    ASSERT_TRUE(state.encryptAndHash(noiseBytesOf("hello"), out));
    EXPECT_EQ(out, noiseBytesOf("hello"));
    EXPECT_NE(state.handshakeHash, before);
    EXPECT_EQ(state.nonce, 0u);
}

TEST(NoiseHandshakeStateTest, FailedDecryptLeavesNonceAndHash)
{
    NoiseHandshakeState sender;
    ASSERT_TRUE(sender.initialize(noiseBytesOf("p")));
    ASSERT_TRUE(sender.mixKey(noiseBytesOf("input key material")));
    // Copied after mixKey, so both states hold the same key, hash and nonce 0 before the sender
    // moves on.
    NoiseHandshakeState receiver = sender;
    RyByteArray sealed;
    ASSERT_TRUE(sender.encryptAndHash(noiseBytesOf("payload"), sealed));
    EXPECT_EQ(sealed.size(), 7u + 16u);
    EXPECT_EQ(sender.nonce, 1u);

    RyByteArray damaged = sealed;
    // One flipped bit in the ciphertext is enough to make the tag check fail.
    damaged[0] = static_cast<char>(damaged[0] ^ 1);
    const RyByteArray hashBefore = receiver.handshakeHash;
    RyByteArray plain;
    RyString error;
    EXPECT_FALSE(receiver.decryptAndHash(damaged, plain, &error));
    EXPECT_EQ(error, RyString("ChaCha20-Poly1305 authentication failed"));
    EXPECT_EQ(receiver.nonce, 0u);
    EXPECT_EQ(receiver.handshakeHash, hashBefore);
    EXPECT_TRUE(plain.isEmpty());

    // The intact message opens only because the failure changed neither nonce nor hash. The hash
    // is the associated data of the seal, so a moved value in either would make this fail as well.
    ASSERT_TRUE(receiver.decryptAndHash(sealed, plain, &error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(plain, noiseBytesOf("payload"));
    EXPECT_EQ(receiver.handshakeHash, sender.handshakeHash);
    EXPECT_EQ(receiver.nonce, 1u);
}

TEST(NoiseHandshakeStateTest, RefusesUninitialisedStatesAndEmptyMixKeyInput)
{
    NoiseHandshakeState blank;
    RyByteArray out;
    RyByteArray second;
    struct Case {
        const char* name;
        std::function<bool(NoiseHandshakeState&, RyString*)> call;
        const char* text;
    };
    const Case cases[] = {
        {"mixHash", [](NoiseHandshakeState& s, RyString* e) { return s.mixHash(RyByteArray(), e); },
         "Invalid Noise handshake state"},
        {"mixKey uninitialised", [](NoiseHandshakeState& s, RyString* e) { return s.mixKey(noiseBytesOf("k"), e); },
         "Invalid Noise mix key input"},
        {"encryptAndHash",
         [&](NoiseHandshakeState& s, RyString* e) { return s.encryptAndHash(RyByteArray(), out, e); },
         "Invalid Noise handshake state"},
        {"decryptAndHash",
         [&](NoiseHandshakeState& s, RyString* e) { return s.decryptAndHash(RyByteArray(), out, e); },
         "Invalid Noise handshake state"},
        {"split", [&](NoiseHandshakeState& s, RyString* e) { return s.split(true, out, second, e); },
         "Invalid Noise handshake state"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        RyString error;
        EXPECT_FALSE(row.call(blank, &error));
        EXPECT_EQ(error, RyString(row.text));
    }
    // With an initialised state, the empty input is the only reason left to refuse. The same text
    // as in the uninitialised mixKey row is expected.
    NoiseHandshakeState ready;
    ASSERT_TRUE(ready.initialize(RyByteArray()));
    RyString error;
    EXPECT_FALSE(ready.mixKey(RyByteArray(), &error));
    EXPECT_EQ(error, RyString("Invalid Noise mix key input"));
}

TEST(NoiseHandshakeStateTest, SmallFunctions)
{
    // Four zero bytes come first, then the counter with its lowest byte in front, so
    // 0x0102030405060708 ends as 08 07 down to 01. The expected bytes need their length of 12
    // given, since the literal begins with zeros.
    EXPECT_EQ(noiseNonce(0x0102030405060708ULL),
              RyByteArray("\0\0\0\0\x08\x07\x06\x05\x04\x03\x02\x01", 12));
    EXPECT_EQ(trimmedTextBytes(" \tkey=\r\n"), noiseBytesOf("key="));
    RyByteArray decoded;
    // Starts with a text so that the empty error below shows that success clears it.
    RyString error = "stale";
    EXPECT_TRUE(decodeHandshakeCiphertext(" aGVsbG8= ", decoded, &error));
    EXPECT_EQ(decoded, noiseBytesOf("hello"));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(handshakeCiphertextText(noiseBytesOf("hello")), RyString("aGVsbG8="));
    NoiseHandshakeState state;
    ASSERT_TRUE(state.initialize(RyByteArray()));
    state.reset();
    EXPECT_FALSE(state.isInitialized());
    EXPECT_TRUE(state.chainingKey.isNull());
}
