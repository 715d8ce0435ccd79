// MeshSendSequencer: one peer's sealed frames, sent strictly in counter
// order however the crypto workers finish them. A reader takes, in one step
// under the peer's send lock, the session's next counter and the next slot
// of a bounded ordered ring (MeshSlotRing), its packet already in a pooled
// buffer; any worker seals the slot's frame in place; whoever then finds the
// sender's role free sends the finished slots from the head, in order, in
// runs, and stops at the first slot not yet sealed.
//
// Sessions: one sequencer serves every session of its peer. A promoted
// session's first frame is reserved after the old session's last, so the
// old session's frames still in flight leave first and sessions never
// interleave; within a session, counters were taken in slot order, so they
// leave rising.
//
// Every slot ends: sealed (sent by the drainer), handed over (its session
// was retired before the seal: the packet, untouched, goes to the agent's
// thread in its turn), or dropped (a failed seal, or a job the shared queue
// dropped as its oldest: Sink::dropped in its turn). The drainer gives each
// popped slot's buffer back to the pool, whatever became of it.
//
// A full ring refuses reserve() without taking a counter: the reader helps
// with crypto jobs until a slot frees, so nothing is dropped for it.
//
// Threads: reserve from any reader (the send lock orders them); seal,
// abandon and drain from any thread, each job's seal or abandon once. The
// Sink runs on the draining thread, outside every lock, one drainer at a
// time.
#pragma once

#include "client/agent/mesh/MeshPacketPool.h"
#include "client/agent/mesh/MeshSessionCrypto.h"
#include "client/agent/mesh/MeshSlotRing.h"
#include "core/base/RyMutex.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class MeshSendSequencer {
public:
    // Frames handed to Sink::send at once, at most (one gathered send).
    static constexpr std::size_t kRunLimit = 64;

    enum class Outcome : std::uint8_t { Pending, Sealed, HandOver, SealFailed, Abandoned };

    struct Destination {
        bool relay = true;
        std::uint32_t address = 0;  // local-network endpoint (relay false)
        std::uint16_t port = 0;
    };

    // One slot's job. Sealed: the frame is buffer->data[0, frameSize).
    // Otherwise the packet is buffer->data[packetOffset, +packetSize).
    struct Job {
        std::shared_ptr<MeshSessionCrypto> crypto;
        std::uint64_t sequence = 0;
        std::uint64_t counter = 0;
        MeshPacketPool::Buffer* buffer = nullptr;
        std::size_t packetOffset = 0;
        std::size_t packetSize = 0;
        std::size_t frameSize = 0;
        Destination destination;
        Outcome outcome = Outcome::Pending;
    };

    struct Ticket {
        std::uint64_t sequence = 0;
        std::uint64_t counter = 0;
    };

    class Sink {
    public:
        virtual ~Sink() = default;
        // Sealed frames in counter order, the oldest first (`count` from 1
        // to kRunLimit).
        virtual void send(Job* const* jobs, std::size_t count) = 0;
        // A job whose session was retired before its seal: its packet goes
        // to the agent's thread.
        virtual void handOver(Job& job) = 0;
        // A failed seal or a job the shared queue dropped (job.outcome).
        virtual void dropped(Job& job) = 0;
    };

    explicit MeshSendSequencer(MeshPacketPool& pool, std::size_t slots = MeshSlotRing::kDefaultSlots);
    ~MeshSendSequencer();
    MeshSendSequencer(const MeshSendSequencer&) = delete;
    MeshSendSequencer& operator=(const MeshSendSequencer&) = delete;

    // Takes `crypto`'s next counter and the next slot for the packet in
    // `buffer` at [packetOffset, +packetSize), now owned by the slot.
    // Nothing when the ring is full (no counter taken, the buffer still the
    // caller's), or when `crypto` or `buffer` is null.
    std::optional<Ticket> reserve(const std::shared_ptr<MeshSessionCrypto>& crypto, MeshPacketPool::Buffer* buffer,
                                  std::size_t packetOffset, std::size_t packetSize, Destination destination);

    // Seals `sequence`'s frame in place with `slot`'s contexts and finishes
    // the slot: Sealed, HandOver when its session is retired, SealFailed
    // when the frame does not fit its buffer or the cipher fails. False
    // when `sequence` is not a reserved, unfinished slot.
    bool seal(std::uint64_t sequence, MeshCryptoSlot slot);
    // The shared queue dropped `sequence`'s job: the slot ends Abandoned.
    bool abandon(std::uint64_t sequence);

    // Becomes the sender when nobody is and sends what is finished from the
    // head; answers the slots it took (0 also when another thread sends).
    std::size_t drain(Sink& sink);

    std::size_t inFlight() const noexcept { return ring_.inFlight(); }
    std::size_t capacity() const noexcept { return ring_.capacity(); }

private:
    // `sequence`'s job while it is reserved and unfinished, else null.
    Job* pendingJob_(std::uint64_t sequence) noexcept;
    bool finish_(Job& job, Outcome outcome, std::size_t frameSize);
    std::size_t drainRuns_(Sink& sink);

    // Fixed at construction.
    MeshPacketPool& pool_;

    // reserve() under sendLock_; each job then by its sealing thread, and
    // by the drainer once the ring shows it finished.
    mutable RyMutex sendLock_{0};
    MeshSlotRing ring_;
    std::vector<Job> jobs_;
};
