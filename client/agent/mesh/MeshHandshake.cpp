/*
 * Carries out the three Noise XX computations that follow a session-open, and turns the result
 * into transport keys. respond and finalize are the responder's two halves, joined by the state
 * saved on the session; answerAck is the initiator's single step between them and hands its state
 * back to the caller. Both ends must feed the same values into the state in the same order, since
 * each encryption depends on everything mixed before it. Failures leave through fail as a reason
 * and a log line, and establishMeshSession ends the exchange on either side.
 */
#include "client/agent/mesh/MeshHandshake.h"

#include "client/agent/mesh/MeshContext.h"
#include "client/agent/mesh/MeshIdentity.h"
#include "client/agent/mesh/MeshPeerDirectory.h"
#include "client/agent/mesh/MeshSession.h"
#include "client/agent/mesh/MeshWipe.h"
#include "client/agent/mesh/NoiseHandshakeState.h"
#include "mesh/wire/MeshV2Crypto.h"
#include "mesh/wire/MeshV2KeyPair.h"
#include "mesh/wire/MeshV2SignalMessage.h"

namespace {

// Returns false so that a step can record its failure and leave in one return statement. Both
// fields are overwritten, so an empty line clears an earlier one.
bool fail(MeshHandshakeFailure& failure, const char* reason, const RyString& line)
{
    failure.reason = reason;
    failure.logLine = line;
    return false;
}

RyString lineOf(const char* text, const RyString& peer, const RyString& error)
{
    return RyString(text) + peer + ": " + error;
}

// mixKey of one agreement; the shared secret never outlives the call.
template <typename OwnKey>
bool mixAgreement(NoiseHandshakeState& state, const OwnKey& ownPrivate, const RyString& peerPublic, RyString& error)
{
    RyByteArray shared;
    // A failed agreement skips mixKey, but the result is held in ok so that the wipe below runs on
    // both paths.
    const bool ok = MeshV2Crypto::x25519(ownPrivate, peerPublic, shared, &error) && state.mixKey(shared, &error);
    meshWipe(shared);
    return ok;
}

// Decodes and decrypts a received static-key ciphertext and compares the key
// text with the one the directory publishes.
enum class StaticCheck { Ok, Undecodable, Undecryptable, Mismatch };

// Decryption advances the state, so this may run only once per message and at its place in the
// sequence. A key that decrypts correctly is still refused when it differs from the published one,
// which ties the session to the peer the directory names.
StaticCheck readStaticKey(NoiseHandshakeState& state, const RyString& text, const RyString& published,
                          RyString& error)
{
    RyByteArray bytes;
    if (!decodeHandshakeCiphertext(text, bytes, &error))
        return StaticCheck::Undecodable;
    RyByteArray plain;
    if (!state.decryptAndHash(bytes, plain, &error))
        return StaticCheck::Undecryptable;
    return RyString(plain).trimmed() == published.trimmed() ? StaticCheck::Ok : StaticCheck::Mismatch;
}

// Rejected covers two cases, a payload that fails to decrypt and one that decrypts to something
// other than nothing; the error text tells them apart.
enum class PayloadCheck { Ok, Undecodable, Rejected };

PayloadCheck readEmptyPayload(NoiseHandshakeState& state, const RyString& text, RyString& error)
{
    RyByteArray bytes;
    if (!decodeHandshakeCiphertext(text, bytes, &error))
        return PayloadCheck::Undecodable;
    RyByteArray plain;
    if (!state.decryptAndHash(bytes, plain, &error))
        return PayloadCheck::Rejected;
    if (!plain.isEmpty()) {
        // With no error text, rejectedLine ends the log line after the peer id instead of adding a
        // colon and an empty reason.
        error.clear();
        return PayloadCheck::Rejected;
    }
    return PayloadCheck::Ok;
}

RyString rejectedLine(const char* text, const RyString& peer, const RyString& error)
{
    return error.isEmpty() ? RyString(text) + peer : lineOf(text, peer, error);
}

}  // namespace

MeshHandshake::MeshHandshake(MeshContext& context, const MeshIdentity& identity)
    : context_(context), identity_(identity)
{
}

bool MeshHandshake::generateEphemeral(MeshV2KeyPair& pair, RyString* error)
{
    // An empty std::function tests false, so the real generator is used unless a source was set.
    if (ephemeralSource_)
        return ephemeralSource_(pair, error);
    return MeshV2Crypto::generateX25519KeyPair(pair, error);
}

// Builds the second XX message in the order e, ee, s, es, then an empty payload. A failure after
// key generation leaves the new ephemeral pair on the session, but handshakeState is assigned only
// once every step has succeeded.
bool MeshHandshake::respond(MeshSession& session, const MeshPeerEntry& peer, MeshV2SignalMessage& ack,
                            MeshHandshakeFailure& failure)
{
    const RyString peerId = session.peerClientId;
    if (session.peerEphemeralPublicKey.trimmed().isEmpty())
        return fail(failure, "missing-initiator-ephemeral", RyString());

    RyString error;
    MeshV2KeyPair pair;
    if (!generateEphemeral(pair, &error) || !pair.isValid())
        return fail(failure, "ephemeral-keygen-failed",
                    lineOf("Mesh V2 could not generate response key for peer ", peerId, error));
    // Stored before the state is built, because the hashing, the ee agreement and the later
    // finalize read the pair from the session.
    session.localEphemeralPublicKey = pair.publicKey;
    session.localEphemeralPrivateKey = pair.privateKey;

    const MeshE2eeInfo& own = identity_.info();
    NoiseHandshakeState state;
    // The initiator comes first in the prologue and in the two hashes. Here that is the peer, so
    // its id, key version and ephemeral key precede the local ones; answerAck passes the local
    // ones first. When A opens to B, both sides therefore hash A, B, A's version, B's version.
    // Swapping a pair on one side makes the transcripts differ, and the first decryption fails.
    if (!state.initialize(meshV2NoisePrologue(session.sessionId, peerId, context_.localClientId(),
                                              peer.meshV2.keyVersion, own.keyVersion),
                          &error)
        || !state.mixHash(trimmedTextBytes(session.peerEphemeralPublicKey), &error)
        || !state.mixHash(trimmedTextBytes(session.localEphemeralPublicKey), &error))
        return fail(failure, "noise-init-failed",
                    lineOf("Mesh V2 could not initialize responder Noise state for peer ", peerId, error));
    // Has to precede the static key below, which is encrypted under the key this agreement mixes
    // in.
    if (!mixAgreement(state, session.localEphemeralPrivateKey, session.peerEphemeralPublicKey, error))
        return fail(failure, "noise-ee-failed",
                    lineOf("Mesh V2 could not derive responder ee for peer ", peerId, error));
    RyByteArray staticCiphertext;
    if (!state.encryptAndHash(trimmedTextBytes(own.staticEncryptionPublicKey), staticCiphertext, &error))
        return fail(failure, "noise-static-encrypt-failed",
                    lineOf("Mesh V2 could not encrypt responder static key for peer ", peerId, error));
    // Own static key with the initiator's ephemeral key. The initiator reaches the same secret in
    // answerAck from its ephemeral private key and the published static key.
    if (!mixAgreement(state, identity_.staticKey(), session.peerEphemeralPublicKey, error))
        return fail(failure, "noise-es-failed",
                    lineOf("Mesh V2 could not derive responder es for peer ", peerId, error));
    RyByteArray payloadCiphertext;
    // The payload is empty, but its ciphertext still carries an authentication tag. That tag
    // depends on the es agreement, so it shows the initiator that the responder holds the static
    // private key.
    if (!state.encryptAndHash(RyByteArray(), payloadCiphertext, &error))
        return fail(failure, "noise-payload-encrypt-failed",
                    lineOf("Mesh V2 could not encrypt responder payload for peer ", peerId, error));

    // finalize resumes from exactly this point, after the payload was hashed; nothing more may be
    // mixed in before it is saved.
    session.handshakeState = std::move(state);
    ack = MeshV2SignalMessage();
    ack.action = MeshV2SignalAction::SessionAck;
    ack.sourceClientId = context_.localClientId();
    ack.targetClientId = peerId;
    ack.sessionId = session.sessionId;
    ack.ephemeralPubKey = session.localEphemeralPublicKey;
    ack.staticKeyCiphertext = handshakeCiphertextText(staticCiphertext);
    ack.payloadCiphertext = handshakeCiphertextText(payloadCiphertext);
    ack.keyVersion = own.keyVersion;
    return true;
}

// Checks the responder's message and builds the third one. The keys are not split here: the
// session is not yet established on return, and state is passed back for establishMeshSession.
// After a failure state may be part-way through the sequence and must not be used to establish.
bool MeshHandshake::answerAck(MeshSession& session, const MeshPeerEntry& peer, const MeshV2SignalMessage& ack,
                              MeshV2SignalMessage& finalize, NoiseHandshakeState& state,
                              MeshHandshakeFailure& failure)
{
    const RyString peerId = session.peerClientId;
    const MeshE2eeInfo& own = identity_.info();
    session.peerEphemeralPublicKey = ack.ephemeralPubKey.trimmed();

    RyString error;
    if (!state.initialize(meshV2NoisePrologue(session.sessionId, context_.localClientId(), peerId, own.keyVersion,
                                              peer.meshV2.keyVersion),
                          &error)
        || !state.mixHash(trimmedTextBytes(session.localEphemeralPublicKey), &error)
        || !state.mixHash(trimmedTextBytes(session.peerEphemeralPublicKey), &error))
        return fail(failure, "noise-init-failed",
                    lineOf("Mesh V2 could not initialize initiator Noise state for peer ", peerId, error));
    if (!mixAgreement(state, session.localEphemeralPrivateKey, session.peerEphemeralPublicKey, error))
        return fail(failure, "noise-ee-failed",
                    lineOf("Mesh V2 could not derive initiator ee for peer ", peerId, error));
    // Mirrors the responder's order: its static key is opened under the ee key and compared before
    // the es agreement uses the published copy. Each outcome other than Ok ends the handshake with
    // its own reason.
    switch (readStaticKey(state, ack.staticKeyCiphertext, peer.meshV2.staticEncryptionPublicKey, error)) {
    case StaticCheck::Undecodable:
        return fail(failure, "invalid-static-ciphertext",
                    lineOf("Mesh V2 could not decode responder static ciphertext from peer ", peerId, error));
    case StaticCheck::Undecryptable:
        return fail(failure, "noise-static-decrypt-failed",
                    lineOf("Mesh V2 could not decrypt responder static key from peer ", peerId, error));
    case StaticCheck::Mismatch:
        return fail(failure, "peer-static-key-mismatch", RyString());
    case StaticCheck::Ok:
        break;
    }
    if (!mixAgreement(state, session.localEphemeralPrivateKey, peer.meshV2.staticEncryptionPublicKey, error))
        return fail(failure, "noise-es-failed",
                    lineOf("Mesh V2 could not derive initiator es for peer ", peerId, error));
    // The payload is opened only after es was mixed in, as the responder encrypted it under that
    // key.
    switch (readEmptyPayload(state, ack.payloadCiphertext, error)) {
    case PayloadCheck::Undecodable:
        return fail(failure, "invalid-payload-ciphertext",
                    lineOf("Mesh V2 could not decode responder payload ciphertext from peer ", peerId, error));
    case PayloadCheck::Rejected:
        return fail(failure, "invalid-handshake-payload",
                    rejectedLine("Mesh V2 rejected responder handshake payload from peer ", peerId, error));
    case PayloadCheck::Ok:
        break;
    }
    RyByteArray staticCiphertext;
    // The initiator's static key is sent only after the responder's key and payload have passed,
    // so a responder that fails them does not receive it, even encrypted.
    if (!state.encryptAndHash(trimmedTextBytes(own.staticEncryptionPublicKey), staticCiphertext, &error))
        return fail(failure, "noise-static-encrypt-failed",
                    lineOf("Mesh V2 could not encrypt initiator static key for peer ", peerId, error));
    // Own static key with the responder's ephemeral key; finalize computes the same secret from
    // its ephemeral private key and the published static key.
    if (!mixAgreement(state, identity_.staticKey(), session.peerEphemeralPublicKey, error))
        return fail(failure, "noise-se-failed",
                    lineOf("Mesh V2 could not derive initiator se for peer ", peerId, error));
    RyByteArray payloadCiphertext;
    if (!state.encryptAndHash(RyByteArray(), payloadCiphertext, &error))
        return fail(failure, "noise-payload-encrypt-failed",
                    lineOf("Mesh V2 could not encrypt initiator payload for peer ", peerId, error));

    // No ephemeral key is set in this message: the responder already has the initiator's from the
    // opening and hashed it in respond.
    finalize = MeshV2SignalMessage();
    finalize.action = MeshV2SignalAction::SessionFinalize;
    finalize.sourceClientId = context_.localClientId();
    finalize.targetClientId = peerId;
    finalize.sessionId = session.sessionId;
    finalize.staticKeyCiphertext = handshakeCiphertextText(staticCiphertext);
    finalize.payloadCiphertext = handshakeCiphertextText(payloadCiphertext);
    finalize.keyVersion = own.keyVersion;
    return true;
}

bool MeshHandshake::finalize(MeshSession& session, const MeshPeerEntry& peer, const MeshV2SignalMessage& message,
                             MeshHandshakeFailure& failure)
{
    const RyString peerId = session.peerClientId;
    // The steps run on a copy, so a refused message does not advance the state saved on the
    // session.
    NoiseHandshakeState state = session.handshakeState;
    RyString error;
    switch (readStaticKey(state, message.staticKeyCiphertext, peer.meshV2.staticEncryptionPublicKey, error)) {
    case StaticCheck::Undecodable:
        return fail(failure, "invalid-static-ciphertext",
                    lineOf("Mesh V2 could not decode initiator static ciphertext from peer ", peerId, error));
    case StaticCheck::Undecryptable:
        return fail(failure, "noise-static-decrypt-failed",
                    lineOf("Mesh V2 could not decrypt initiator static key from peer ", peerId, error));
    case StaticCheck::Mismatch:
        return fail(failure, "peer-static-key-mismatch", RyString());
    case StaticCheck::Ok:
        break;
    }
    // Needs the ephemeral private key that respond left on the session, so the handshake fields
    // must survive until here; establishMeshSession wipes them.
    if (!mixAgreement(state, session.localEphemeralPrivateKey, peer.meshV2.staticEncryptionPublicKey, error))
        return fail(failure, "noise-se-failed",
                    lineOf("Mesh V2 could not derive responder se for peer ", peerId, error));
    switch (readEmptyPayload(state, message.payloadCiphertext, error)) {
    case PayloadCheck::Undecodable:
        return fail(failure, "invalid-payload-ciphertext",
                    lineOf("Mesh V2 could not decode initiator payload ciphertext from peer ", peerId, error));
    case PayloadCheck::Rejected:
        return fail(failure, "invalid-handshake-payload",
                    rejectedLine("Mesh V2 rejected initiator handshake payload from peer ", peerId, error));
    case PayloadCheck::Ok:
        break;
    }
    // false selects the responder's side of the split. If both ends passed the same value, their
    // send keys would be equal instead of each matching the other's receive key.
    if (!establishMeshSession(session, state, false, &error))
        return fail(failure, "session-establish-failed",
                    lineOf("Mesh V2 could not establish responder session for peer ", peerId, error));
    return true;
}

bool MeshHandshake::establishMeshSession(MeshSession& session, NoiseHandshakeState& state, bool isInitiator,
                                         RyString* error)
{
    RyByteArray sendKey;
    RyByteArray receiveKey;
    // Splitting into locals first means a failure returns before the session's present keys are
    // touched.
    if (!state.split(isInitiator, sendKey, receiveKey, error))
        return false;
    // In a rekey these hold the old keys. Move assignment alone may release the old buffers
    // without clearing them.
    meshWipe(session.sendKey);
    meshWipe(session.receiveKey);
    session.sendKey = std::move(sendKey);
    session.receiveKey = std::move(receiveKey);
    session.isInitiator = isInitiator;
    session.keysReady = true;
    // Both ends run this method, so the peer's counter also restarts at 1 and lies above a
    // replayHighest of 0. Keeping an old highest of 5000 would make the peer's first messages
    // under the new keys look long past. The restart goes with the new keys and must not be done
    // without them.
    session.sendCounter = 1;
    session.establishedAt = context_.wallSeconds();
    session.establishedSteady = context_.steadySeconds();
    session.replayHighest = 0;
    session.replayBitmap = 0;
    // Comes after the split, which is the last use of the handshake secrets. The session's saved
    // state and the caller's state are cleared separately, because finalize works on its own copy.
    session.wipeHandshake();
    state.reset();
    // Last of the steps on the session, so the keys and counters are already in place when the
    // context acts.
    if (session.offlineTransport && session.offlineEndpointKnown)
        context_.sendOfflineGossipTo(session.offlineHost, session.offlinePort);
    if (error != nullptr)
        error->clear();
    return true;
}
