/*
 * Turns packets into the encrypted frames of one established session and back. create() checks the
 * session record, encodes the frame header once and copies keys, send counter and receive window
 * out of the record, which later calls no longer read. sealFrame copies that header, patches
 * counter and length into it and seals the packet behind it. openFrame decrypts but leaves the
 * receive window alone, so the caller has to test the counter before it and commit the counter
 * after it succeeds.
 */
#include "client/agent/mesh/MeshSessionCrypto.h"

#include "client/agent/mesh/MeshReceiveSequencer.h"
#include "client/agent/mesh/MeshSendSequencer.h"
#include "client/agent/mesh/MeshSession.h"
#include "core/base/RyMutexLocker.h"
#include "mesh/wire/MeshV2DataFrame.h"
#include "mesh/wire/MeshV2FrameCounter.h"

#include <cstring>

namespace {

using ry::plat::AeadContext;

// Offsets in the frame's fixed header (see MeshV2DataFrame.h).
constexpr std::size_t kCounterOffset = 11;
constexpr std::size_t kLengthOffset = 19;

// Fills from the last byte backwards, so the most significant byte comes first: 0x0102 with
// `bytes` 4 gives 00 00 01 02. Bits that do not fit are dropped silently, so the caller has to
// check the range first, as sealFrame does for the length.
void putBigEndian(std::uint8_t* at, std::uint64_t value, int bytes) noexcept
{
    for (int i = bytes - 1; i >= 0; --i) {
        at[i] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
    }
}

void setCryptoError(RyString* error, const char* text)
{
    if (error != nullptr)
        *error = text;
}

}  // namespace

std::shared_ptr<MeshSessionCrypto> MeshSessionCrypto::create(const RyString& localClientId, const MeshSession& session,
                                                             ry::plat::PeerCryptoProvider& provider, RyString* error)
{
    // keysReady alone is not enough: an initiator already holds keys while it waits for the peer's
    // confirmation, with `established` still false.
    if (!session.keysReady || !session.established) {
        setCryptoError(error, "Mesh V2 session is not established");
        return nullptr;
    }
    if (session.sendKey.size() != AeadContext::kKeySize || session.receiveKey.size() != AeadContext::kKeySize) {
        setCryptoError(error, "Invalid Mesh V2 session keys");
        return nullptr;
    }
    MeshV2DataFrame frame;
    frame.sourceClientId = localClientId;
    frame.targetClientId = session.peerClientId;
    frame.sessionId = session.sessionId;
    RyByteArray header = encodeMeshV2DataFrameHeader(frame, 0);
    if (header.isEmpty() || localClientId.trimmed().isEmpty() || session.peerClientId.trimmed().isEmpty()
        || session.sessionId.trimmed().isEmpty()) {
        setCryptoError(error, "Mesh V2 frame header encode failed");
        return nullptr;
    }
    std::shared_ptr<MeshSessionCrypto> crypto(new MeshSessionCrypto(provider));
    crypto->peer_ = session.peerClientId;
    crypto->sessionId_ = session.sessionId;
    crypto->header_ = std::move(header);
    crypto->sendKey_ = ry::plat::SecretBytes(session.sendKey.data(), static_cast<std::size_t>(session.sendKey.size()));
    crypto->receiveKey_ =
        ry::plat::SecretBytes(session.receiveKey.data(), static_cast<std::size_t>(session.receiveKey.size()));
    // Sending goes on from the record's counter. The nonce is built from the counter, so starting
    // again at 1 under the same key would repeat nonces.
    crypto->nextSend_.store(session.sendCounter);
    crypto->replayHighest_ = session.replayHighest;
    crypto->replayBitmap_ = session.replayBitmap;
    if (error != nullptr)
        *error = RyString();
    return crypto;
}

MeshSessionCrypto::MeshSessionCrypto(ry::plat::PeerCryptoProvider& provider) : provider_(provider) {}

MeshSessionCrypto::~MeshSessionCrypto() = default;

void MeshSessionCrypto::attachSequencers(std::weak_ptr<MeshSendSequencer> sender,
                                         std::unique_ptr<MeshReceiveSequencer> receiver)
{
    sender_ = std::move(sender);
    receiver_ = std::move(receiver);
}

// Rebuilds the nonce from the counter in the frame's own header and passes that header as
// associated data, so a frame whose header was altered fails to open. A frame that carried an
// empty packet also answers 0.
std::size_t MeshSessionCrypto::reopenSentFrame(const std::uint8_t* frame, std::size_t size, std::uint8_t* out)
{
    const std::size_t headerSize = header_.size();
    if (size < headerSize + AeadContext::kTagSize)
        return 0;
    std::uint64_t counter = 0;
    for (std::size_t i = 0; i < 8; ++i)
        counter = (counter << 8) | frame[kCounterOffset + i];
    std::unique_ptr<AeadContext> context = provider_.createAead();
    if (!context || !context->setKey(sendKey_.data(), sendKey_.size()))
        return 0;
    // The first four bytes stay zero and the counter fills the next eight. sealFrame, openFrame
    // and this method must build the nonce alike, or nothing opens.
    std::uint8_t nonce[AeadContext::kNonceSize] = {};
    putBigEndian(nonce + 4, counter, 8);
    const std::size_t ciphertextSize = size - headerSize;
    if (context->open(nonce, sizeof nonce, frame, headerSize, frame + headerSize, ciphertextSize, out)
        != ry::plat::AeadOpenResult::Ok)
        return 0;
    return ciphertextSize - AeadContext::kTagSize;
}

AeadContext* MeshSessionCrypto::context_(MeshCryptoSlot slot, bool send)
{
    const std::size_t index = static_cast<std::size_t>(slot);
    if (index >= kMeshCryptoSlots)
        return nullptr;
    std::unique_ptr<AeadContext>& held = send ? sendContexts_[index] : receiveContexts_[index];
    if (!held) {
        std::unique_ptr<AeadContext> made = provider_.createAead();
        const ry::plat::SecretBytes& key = send ? sendKey_ : receiveKey_;
        if (!made || !made->setKey(key.data(), key.size()))
            return nullptr;
        // Kept only once it is keyed: after a failure the slot stays empty and the next call tries
        // again.
        held = std::move(made);
    }
    return held.get();
}

std::size_t MeshSessionCrypto::sealFrame(MeshCryptoSlot slot, std::uint64_t counter, const std::uint8_t* packet,
                                         std::size_t size, std::uint8_t* out, std::size_t capacity)
{
    const std::size_t total = frameSize(size);
    // The length field has four bytes and counts the tag too, so packet and tag together must fit
    // in 32 bits. These checks come before the first write to `out`.
    if (counter == 0 || capacity < total || size + AeadContext::kTagSize > 0xFFFFFFFFull)
        return 0;
    AeadContext* context = context_(slot, true);
    if (context == nullptr)
        return 0;
    const std::size_t headerSize = header_.size();
    std::memcpy(out, header_.data(), headerSize);
    // Both fields must be in place before seal(), which authenticates the header as it stands in
    // `out`. With a 16-byte tag, a 100-byte packet gets the length 116, and the frame is the
    // header plus 116 bytes.
    putBigEndian(out + kCounterOffset, counter, 8);
    putBigEndian(out + kLengthOffset, size + AeadContext::kTagSize, 4);
    std::uint8_t nonce[AeadContext::kNonceSize] = {};
    putBigEndian(nonce + 4, counter, 8);
    if (!context->seal(nonce, sizeof nonce, out, headerSize, packet, size, out + headerSize))
        return 0;
    return total;
}

ry::plat::AeadOpenResult MeshSessionCrypto::openFrame(MeshCryptoSlot slot, std::uint64_t counter,
                                                      const std::uint8_t* aad, std::size_t aadSize,
                                                      const std::uint8_t* ciphertext, std::size_t size,
                                                      std::uint8_t* out)
{
    if (size < AeadContext::kTagSize)
        return ry::plat::AeadOpenResult::Error;
    AeadContext* context = context_(slot, false);
    if (context == nullptr)
        return ry::plat::AeadOpenResult::Error;
    std::uint8_t nonce[AeadContext::kNonceSize] = {};
    putBigEndian(nonce + 4, counter, 8);
    return context->open(nonce, sizeof nonce, aad, aadSize, ciphertext, size, out);
}

bool MeshSessionCrypto::counterAcceptable(std::uint64_t counter) const
{
    RyMutexLocker hold(&windowLock_);
    return frameCounterAcceptable(replayHighest_, replayBitmap_, counter);
}

bool MeshSessionCrypto::commitCounter(std::uint64_t counter)
{
    RyMutexLocker hold(&windowLock_);
    return acceptFrameCounter(replayHighest_, replayBitmap_, counter);
}

void MeshSessionCrypto::window(std::uint64_t& highest, std::uint64_t& bitmap) const
{
    // Both values are read under one lock, so the bitmap belongs to the highest counter returned
    // with it.
    RyMutexLocker hold(&windowLock_);
    highest = replayHighest_;
    bitmap = replayBitmap_;
}
