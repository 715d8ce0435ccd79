// MeshSessionCrypto: what the packet threads need of one established Mesh V2
// session, kept for its whole life instead of made per packet: the two
// transport keys with a ChaCha20-Poly1305 context per direction and thread
// (keyed once, a nonce per packet), the frame header template (only counter
// and length change), the one send counter both paths take from, the
// receive window under its own lock, and the retired flag.
//
// Nonces: every seal takes its counter from takeSendCounter(), an atomic,
// whichever thread seals, so no key and nonce pair is used twice. Window:
// a receiver tests the counter read-only (counterAcceptable), opens the
// frame without the lock, then commits (commitCounter), a test-and-set under
// the lock; a counter another thread committed meanwhile is refused there
// and is a replay. Retirement: the agent's thread marks the object retired
// before it publishes a snapshot without the session; a thread checks
// retired() before each seal and hands the packet to the agent's thread
// instead. The object is shared (std::shared_ptr) by every snapshot holding
// it and lives until the last lets go; the keys are wiped in the destructor.
//
// Threads: sealFrame and openFrame with a slot from one thread per slot at a
// time (each slot's contexts belong to that slot's thread); everything else
// from any thread.
#pragma once

#include "core/base/RyMutex.h"
#include "core/platform/crypto/PeerCryptoProvider.h"
#include "core/platform/crypto/SecretBytes.h"
#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

class MeshReceiveSequencer;
class MeshSendSequencer;
class MeshSession;

// The threads that seal or open, each with contexts of its own: the named
// ones, then one per crypto worker (meshWorkerCryptoSlot).
enum class MeshCryptoSlot : std::uint8_t { Agent, Tun, Relay, Lan };
inline constexpr std::size_t kMeshCryptoNamedSlots = 4;
inline constexpr std::size_t kMeshCryptoWorkerSlots = 16;
inline constexpr std::size_t kMeshCryptoSlots = kMeshCryptoNamedSlots + kMeshCryptoWorkerSlots;
// Crypto worker `worker`'s slot (0 to kMeshCryptoWorkerSlots - 1).
constexpr MeshCryptoSlot meshWorkerCryptoSlot(std::size_t worker) noexcept
{
    return static_cast<MeshCryptoSlot>(kMeshCryptoNamedSlots + worker % kMeshCryptoWorkerSlots);
}

class MeshSessionCrypto {
public:
    // For the established session `session` (keys ready, both keys 32
    // bytes), its frames sent as `localClientId`. Null when the session is not
    // established or its header cannot be encoded; `error` then says why:
    // "Mesh V2 session is not established", "Invalid Mesh V2 session keys",
    // "Mesh V2 frame header encode failed".
    static std::shared_ptr<MeshSessionCrypto> create(const RyString& localClientId, const MeshSession& session,
                                                     ry::plat::PeerCryptoProvider& provider =
                                                         ry::plat::PeerCryptoProvider::system(),
                                                     RyString* error = nullptr);

    ~MeshSessionCrypto();
    MeshSessionCrypto(const MeshSessionCrypto&) = delete;
    MeshSessionCrypto& operator=(const MeshSessionCrypto&) = delete;

    const RyString& peerClientId() const noexcept { return peer_; }
    const RyString& sessionId() const noexcept { return sessionId_; }

    // The counter of the next seal, taken: each answer is handed out once.
    std::uint64_t takeSendCounter() noexcept { return nextSend_.fetch_add(1, std::memory_order_relaxed); }
    // The counter the next seal would take (what the rekey rule reads).
    std::uint64_t nextSendCounter() const noexcept { return nextSend_.load(std::memory_order_relaxed); }

    void retire() noexcept { retired_.store(true, std::memory_order_release); }
    bool retired() const noexcept { return retired_.load(std::memory_order_acquire); }

    // Bytes of the frame carrying a packet of `packetSize` bytes.
    std::size_t frameSize(std::size_t packetSize) const noexcept
    {
        return header_.size() + packetSize + ry::plat::AeadContext::kTagSize;
    }
    std::size_t headerSize() const noexcept { return header_.size(); }

    // The whole "HM2D" frame for `packet` at `counter` into `out` (at least
    // frameSize bytes): the header, then the packet sealed with the header
    // as associated data, byte for byte what MeshV2Crypto::sealPacket and
    // encodeMeshV2DataFrame make of the same key, counter and header.
    // Answers the frame's size, 0 when `capacity` is too small, the counter
    // is 0 or the cipher fails.
    std::size_t sealFrame(MeshCryptoSlot slot, std::uint64_t counter, const std::uint8_t* packet, std::size_t size,
                          std::uint8_t* out, std::size_t capacity);
    // Opens `ciphertext` (tag included, at least 16 bytes) of a frame with
    // `counter` and associated data `aad` into `out` (size - 16 bytes).
    ry::plat::AeadOpenResult openFrame(MeshCryptoSlot slot, std::uint64_t counter, const std::uint8_t* aad,
                                       std::size_t aadSize, const std::uint8_t* ciphertext, std::size_t size,
                                       std::uint8_t* out);

    // The packet a frame sealFrame made on this session carried, opened
    // again with the send key into `out` (size - header - 16 bytes); its
    // size, 0 when the frame is not one of this session's or does not open.
    // For the rare path that must hand a sent packet on after the frame
    // took its place (a hard send error): a context of its own, made per
    // call, so any thread may use it.
    std::size_t reopenSentFrame(const std::uint8_t* frame, std::size_t size, std::uint8_t* out);

    // The ordering of the crypto workers (more than one worker): the peer's
    // send sequencer (owned by the data plane, which outlives the session's
    // jobs) and the session's own receive sequencer. Set once on the agent's
    // thread before the first snapshot holding this object is published;
    // read from any thread afterwards. Null without workers.
    void attachSequencers(std::weak_ptr<MeshSendSequencer> sender, std::unique_ptr<MeshReceiveSequencer> receiver);
    std::shared_ptr<MeshSendSequencer> sendSequencer() const noexcept { return sender_.lock(); }
    MeshReceiveSequencer* receiveSequencer() const noexcept { return receiver_.get(); }
    bool sequenced() const noexcept { return receiver_ != nullptr; }

    // The receive window, read-only.
    bool counterAcceptable(std::uint64_t counter) const;
    // Records `counter` when the window still takes it; false when it does
    // not (taken by another frame meanwhile, or out of the window).
    bool commitCounter(std::uint64_t counter);
    // The window as it stands (highest accepted, bitmap).
    void window(std::uint64_t& highest, std::uint64_t& bitmap) const;

    // The steady second of the last frame on the offline path; kept for
    // display, nothing decides on it.
    void noteOfflineActivity(std::int64_t steadySecond) noexcept
    {
        lastOfflineActivity_.store(steadySecond, std::memory_order_relaxed);
    }
    std::int64_t lastOfflineActivity() const noexcept { return lastOfflineActivity_.load(std::memory_order_relaxed); }

private:
    explicit MeshSessionCrypto(ry::plat::PeerCryptoProvider& provider);
    ry::plat::AeadContext* context_(MeshCryptoSlot slot, bool send);

    // Fixed at creation.
    ry::plat::PeerCryptoProvider& provider_;
    RyString peer_;
    RyString sessionId_;
    RyByteArray header_;  // counter 0, length 0: patched per frame
    ry::plat::SecretBytes sendKey_;
    ry::plat::SecretBytes receiveKey_;

    // Set before publication (attachSequencers).
    std::weak_ptr<MeshSendSequencer> sender_;
    std::unique_ptr<MeshReceiveSequencer> receiver_;

    // Each slot's contexts: made and used by that slot's thread only.
    std::array<std::unique_ptr<ry::plat::AeadContext>, kMeshCryptoSlots> sendContexts_;
    std::array<std::unique_ptr<ry::plat::AeadContext>, kMeshCryptoSlots> receiveContexts_;

    // Lock-free.
    std::atomic<std::uint64_t> nextSend_{1};
    std::atomic<bool> retired_{false};
    std::atomic<std::int64_t> lastOfflineActivity_{0};

    // Under windowLock_.
    mutable RyMutex windowLock_{0};
    std::uint64_t replayHighest_ = 0;
    std::uint64_t replayBitmap_ = 0;
};
